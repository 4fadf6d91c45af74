// Keeps a manual clock moving at about real speed, on a thread of its own,
// until destroyed. A test that hands the engine back to the system's clock
// leaves its manual one behind, and a thread may still pause on it (or be
// about to): the pause ends as it would on the system's clock.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "os/clock.h"

class ClockMover {
public:
    explicit ClockMover(std::shared_ptr<os::ManualClock> clock)
        : thread_([clock = std::move(clock)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  clock->advance(std::chrono::milliseconds(1));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}

private:
    std::jthread thread_;
};
