// Fading a window or a view in and out, timed by the machine's clock. A
// top-level window fades its opacity; a view inside a window fades through an
// opacity effect.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "os/clock.h"

namespace os::ui {

class Timer;

class Fader {
public:
    explicit Fader(QWidget* widget);
    ~Fader();

    // Animates the alpha to the value; done runs when the animation reached
    // it. A new animation replaces a running one, whose done never runs.
    void fadeTo(double alpha, Clock::Duration duration, std::function<void()> done = {});
    // Shows the widget and fades it to 1. Cancels a fade-out that would hide it.
    void fadeIn(Clock::Duration duration);
    // Fades to 0, then hides the widget, unless it was asked to show (fadeIn
    // or markShown) while the fade ran.
    void fadeOutAndHide(Clock::Duration duration, std::function<void()> hidden = {});
    // The widget was shown by other means: a running fade-out must not hide it.
    void markShown();

    double alpha() const;
    void setAlpha(double alpha);
    bool animating() const;

private:
    void step();

    QPointer<QWidget> widget_;
    std::shared_ptr<Timer> timer_;
    double from_ = 1, to_ = 1;
    Clock::TimePoint start_{};
    Clock::Duration duration_{};
    std::function<void()> done_;
    uint64_t showGeneration_ = 0;
};

}  // namespace os::ui
