// A page's status line: the text of an id, the label sized to it within its
// width, faded in, and faded out again after a while.
#pragma once

#include <memory>
#include <string>

#include "NPPChangeableLabel.h"

namespace os::ui {
class Fader;
class Timer;
}  // namespace os::ui

class NPPStatusLine {
public:
    explicit NPPStatusLine(NPPChangeableLabel* label);
    ~NPPStatusLine();
    NPPStatusLine(const NPPStatusLine&) = delete;
    NPPStatusLine& operator=(const NPPStatusLine&) = delete;

    // Stops a pending fade-out; a text the current language lacks shows nothing
    // more. seconds above 0 fades the line out after that long.
    void show(const std::string& id, double seconds);
    void fadeOut();
    void setAlpha(double alpha);
    double alpha() const;

private:
    NPPChangeableLabel* label_;
    std::unique_ptr<os::ui::Fader> fader_;
    std::shared_ptr<os::ui::Timer> timer_;
    // Lets a timer that fires after the line is gone do nothing.
    std::shared_ptr<NPPStatusLine*> self_ = std::make_shared<NPPStatusLine*>(this);
};
