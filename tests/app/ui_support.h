// Helpers for tests that run the main thread's queue themselves.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "os/ui/main_queue.h"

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
