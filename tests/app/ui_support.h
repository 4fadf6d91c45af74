// Helpers for tests that run the main thread's queue themselves.
#pragma once

#include <chrono>
#include <functional>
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

// Moves a manual clock on by d and runs the main queue until every timer
// that came due by then has run: a probe timer due at the new time runs
// after them, as due timers reach the main thread in the order of their
// deadlines. False when the probe never ran.
inline bool advanceAndSettle(os::ManualClock& clock, os::Clock::Duration d) {
    bool fired = false;
    auto probe = os::ui::Timer::scheduled(d, false, [&fired](os::ui::Timer&) { fired = true; });
    clock.advance(d);
    const bool ran = runMainUntil([&fired] { return fired; });
    probe->invalidate();
    return ran;
}
