// A clock whose sleeps end at once, moving its time to their deadline: code that
// waits between attempts runs instantly, and the time it would have taken can be
// read exactly. Meant for one thread of waiting code at a time.
#pragma once

#include <mutex>

#include "os/clock.h"

class SkippingClock final : public os::Clock {
public:
    TimePoint now() override {
        std::lock_guard<std::mutex> g(mutex_);
        return now_;
    }
    WallTime wallNow() override { return WallTime{} + std::chrono::duration_cast<WallTime::duration>(now() - start_); }
    void sleepUntil(TimePoint deadline) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (deadline > now_) now_ = deadline;
        ++sleeps_;
    }
    bool waitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, TimePoint deadline,
                   const std::function<bool()>& pred) override {
        if (pred()) return true;
        sleepUntil(deadline);
        return pred();
    }
    Duration elapsed() {
        std::lock_guard<std::mutex> g(mutex_);
        return now_ - start_;
    }
    int sleeps() {
        std::lock_guard<std::mutex> g(mutex_);
        return sleeps_;
    }

private:
    std::mutex mutex_;
    const TimePoint start_{};
    TimePoint now_{};
    int sleeps_ = 0;
};
