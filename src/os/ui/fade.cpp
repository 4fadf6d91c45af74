/*
 * Moves a widget's opacity in a straight line from its current value to a target, computed from
 * elapsed clock time, so late or lost ticks do not stretch a fade. fadeTo records both ends and
 * starts a repeating timer; its ticks call step, which stops the timer at the end and runs the
 * callback. fadeIn and fadeOutAndHide build on this and share a generation counter, which tells a
 * finished fade-out whether the widget was asked to show meanwhile.
 */
#include "fade.h"

#include <QGraphicsOpacityEffect>
#include <algorithm>

#include "os/machine.h"
#include "timer.h"

namespace os::ui {

namespace {
constexpr auto kFrame = std::chrono::milliseconds(16);
}

Fader::Fader(QWidget* widget) : widget_(widget) {}

Fader::~Fader() {
    // The tick callback captures this and the scheduler also holds the timer, so releasing the
    // pointer alone would leave ticks calling a destroyed Fader.
    if (timer_) timer_->invalidate();
}

double Fader::alpha() const {
    if (!widget_) return 0;
    if (widget_->isWindow()) return widget_->windowOpacity();
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget_->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

void Fader::setAlpha(double alpha) {
    if (!widget_) return;
    alpha = std::clamp(alpha, 0.0, 1.0);
    if (widget_->isWindow()) {
        widget_->setWindowOpacity(alpha);
        return;
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget_->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget_);
        widget_->setGraphicsEffect(effect);
    }
    effect->setOpacity(alpha);
}

bool Fader::animating() const { return timer_ && timer_->isValid(); }

void Fader::fadeTo(double alpha, Clock::Duration duration, std::function<void()> done) {
    if (timer_) timer_->invalidate();
    timer_.reset();
    // Starting from the current alpha lets a fade replace a half-finished one without a jump.
    from_ = this->alpha();
    to_ = alpha;
    start_ = os::machine().clock().now();
    duration_ = duration;
    done_ = std::move(done);
    // Without a duration the target is set and done runs before fadeTo returns.
    if (duration <= Clock::Duration::zero()) {
        step();
        return;
    }
    timer_ = Timer::scheduled(kFrame, true, [this](Timer&) { step(); });
}

void Fader::step() {
    const auto elapsed = os::machine().clock().now() - start_;
    const double t = duration_ <= Clock::Duration::zero()
                         ? 1.0
                         : std::clamp(std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(duration_),
                                      0.0, 1.0);
    // From 0.2 to 1.0 over 400 ms, a tick at 100 ms has t = 0.25 and sets 0.4.
    setAlpha(from_ + (to_ - from_) * t);
    if (t < 1.0) return;
    if (timer_) timer_->invalidate();
    timer_.reset();
    // Moved out before the call, so that done may start another fade and store its own callback.
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done();
}

void Fader::markShown() { ++showGeneration_; }

void Fader::fadeIn(Clock::Duration duration) {
    markShown();
    if (widget_ && !widget_->isVisible()) {
        // A fade still running keeps its alpha and is continued from there.
        if (!animating()) setAlpha(0);
        widget_->show();
    }
    fadeTo(1.0, duration);
}

void Fader::fadeOutAndHide(Clock::Duration duration, std::function<void()> hidden) {
    const uint64_t generation = showGeneration_;
    fadeTo(0.0, duration, [this, generation, hidden = std::move(hidden)] {
        // Asked to show again while fading out: the window stays.
        if (generation != showGeneration_) return;
        if (widget_) widget_->hide();
        if (hidden) hidden();
    });
}

}  // namespace os::ui
