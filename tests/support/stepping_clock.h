// A manual clock for code that sleeps on the calling thread: time stands still
// until the test advances it, and a sleep moves it straight to the sleeper's
// deadline, so a run of fixed pauses takes no real time and every timestamp
// taken between them is exact. Meant for one thread at a time; a timed wait
// whose condition does not hold also just moves time to its deadline.
#pragma once

#include <mutex>

#include "os/clock.h"

class SteppingClock final : public os::Clock {
public:
    TimePoint now() override {
        std::lock_guard<std::mutex> g(mutex_);
        return TimePoint{} + elapsed_;
    }
    WallTime wallNow() override {
        std::lock_guard<std::mutex> g(mutex_);
        return WallTime{} + std::chrono::hours(24 * 365 * 50) + std::chrono::duration_cast<WallTime::duration>(elapsed_);
    }
    void sleepUntil(TimePoint deadline) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (TimePoint{} + elapsed_ < deadline) elapsed_ = deadline - TimePoint{};
    }
    bool waitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, TimePoint deadline,
                   const std::function<bool()>& pred) override {
        if (pred()) return true;
        sleepUntil(deadline);
        return pred();
    }
    void advance(Duration d) {
        std::lock_guard<std::mutex> g(mutex_);
        elapsed_ += d;
    }

private:
    std::mutex mutex_;
    Duration elapsed_{};
};
