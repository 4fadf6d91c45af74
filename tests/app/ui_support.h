// Helpers for tests that run the main thread's queue themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "os/clock.h"
#include "os/ui/main_queue.h"
#include "os/ui/timer.h"

// Runs the main queue until pred holds: at most 2000 rounds of about a
// millisecond each, so a test that waits for the timer thread ends either way.
inline bool runMainUntil(const std::function<bool()>& pred) {
    for (int round = 0; round < 2000; ++round) {
        os::ui::drainMainQueue();
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Runs the main queue for a number of rounds, to see that something does not happen.
inline void runMainRounds(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        os::ui::drainMainQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs on the main thread every timer that is due by the clock's present time,
// and what they post. The timer thread hands due timers over in deadline
// order, a timer due now that was scheduled last among them coming last: once
// that one has run, so have the others, however slowly the timer thread came
// round to them.
inline bool runDueTimers() {
    auto reached = std::make_shared<std::atomic<bool>>(false);
    const auto marker =
        os::ui::Timer::scheduled(os::Clock::Duration::zero(), false, [reached](os::ui::Timer&) { *reached = true; });
    const bool ran = runMainUntil([&] { return reached->load(); });
    marker->invalidate();
    return ran;
}

// Moves a manual clock on by d and runs every timer that came due by then.
inline bool advanceAndSettle(os::ManualClock& clock, os::Clock::Duration d) {
    clock.advance(d);
    return runDueTimers();
}
