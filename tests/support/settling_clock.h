// A clock for code that waits between attempts on one thread while other
// threads of the simulated Mac (the graphics stack, a framebuffer's timer, the
// application's answers to notifications) act in real time: a sleep of the
// thread that made the clock first lets the world settle (a test's function),
// then ends at once with the clock's time moved on to its deadline. Every other
// thread waits in real time; for them the clock runs at real speed plus the
// time skipped so far.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "os/clock.h"

class SettlingClock final : public os::Clock {
public:
    explicit SettlingClock(std::function<void()> settle)
        : settle_(std::move(settle)), skipper_(std::this_thread::get_id()) {}

    TimePoint now() override { return std::chrono::steady_clock::now() + skipped(); }
    WallTime wallNow() override {
        return std::chrono::system_clock::now() + std::chrono::duration_cast<WallTime::duration>(skipped());
    }
    void sleepUntil(TimePoint deadline) override {
        if (std::this_thread::get_id() != skipper_) {
            std::this_thread::sleep_until(deadline - skipped());
            return;
        }
        ++sleeps_;
        // What the sleeper asked for, to the millisecond (its own reading of
        // the time came a moment earlier).
        asked_.fetch_add(std::chrono::round<std::chrono::milliseconds>(deadline - now()).count());
        if (settle_) settle_();
        const Duration ahead = deadline - now();
        if (ahead > Duration::zero()) skipped_.fetch_add(ahead.count());
    }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                   const std::function<bool()>& pred) override {
        if (std::this_thread::get_id() != skipper_) return cv.wait_until(lock, deadline - skipped(), pred);
        if (pred()) return true;
        lock.unlock();
        sleepUntil(deadline);
        lock.lock();
        return pred();
    }

    // How long the thread under test asked to sleep, in all, and how many times.
    std::chrono::milliseconds slept() const { return std::chrono::milliseconds(asked_.load()); }
    int sleeps() const { return sleeps_.load(); }
    Duration skipped() const { return Duration(skipped_.load()); }

private:
    std::function<void()> settle_;
    const std::thread::id skipper_;
    std::atomic<Duration::rep> skipped_{0};
    std::atomic<int> sleeps_{0};
    std::atomic<std::chrono::milliseconds::rep> asked_{0};
};
