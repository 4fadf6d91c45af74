// Timers whose callbacks run on the main thread, timed by the machine's clock
// (os::machine().clock()), so tests advance a manual clock instead of waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "os/clock.h"

namespace os::ui {

class Timer {
public:
    using Callback = std::function<void(Timer&)>;

    // Starts a timer that fires after interval, once or every interval.
    static std::shared_ptr<Timer> scheduled(Clock::Duration interval, bool repeats, Callback callback);

    // Stops the timer: its callback does not run again, not even when it was
    // already due.
    void invalidate();
    bool isValid() const;
    Clock::Duration interval() const { return interval_; }

    Timer(Clock::Duration interval, bool repeats, Callback callback);

private:
    friend class TimerScheduler;
    void fire();

    const Clock::Duration interval_;
    const bool repeats_;
    Callback callback_;
    std::atomic<bool> valid_{true};
};

}  // namespace os::ui
