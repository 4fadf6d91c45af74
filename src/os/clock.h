// Time as the system sees it. Every delay, poll and timestamp goes through a
// Clock so that tests can run multi-second rules exactly and instantly on a
// ManualClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace os {

struct LocalTime {
    int year = 0, month = 0, day = 0;  // month 1-12
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    virtual TimePoint now() = 0;
    virtual WallTime wallNow() = 0;
    virtual void sleepUntil(TimePoint deadline) = 0;

    // Waits on cv (whose mutex lock holds) until pred() holds or the deadline
    // passes; returns pred(). Spurious wake-ups are absorbed.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           TimePoint deadline, const std::function<bool()>& pred) = 0;

    void sleepFor(Duration d) { sleepUntil(now() + d); }
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                 const std::function<bool()>& pred) {
        return waitUntil(lock, cv, now() + d, pred);
    }
    LocalTime localNow();
};

class SystemClock final : public Clock {
public:
    TimePoint now() override;
    WallTime wallNow() override;
    void sleepUntil(TimePoint deadline) override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                   const std::function<bool()>& pred) override;
};

// Time stands still until a test advances it. Sleepers wake when the time they
// wait for is reached; timed waits re-check their predicate every millisecond of
// real time, so a notify from another thread is seen at once and an advance
// within a millisecond.
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime wallStart = WallTime{} + std::chrono::hours(24 * 365 * 50));

    TimePoint now() override;
    WallTime wallNow() override;
    void sleepUntil(TimePoint deadline) override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                   const std::function<bool()>& pred) override;

    void advance(Duration d);
    // Threads currently inside sleepUntil or waitUntil: tests wait for a thread
    // to reach its sleep before advancing past it.
    int sleepers();
    // Blocks (in real time, at most timeout) until at least n threads sleep.
    bool awaitSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The earliest time a sleeper waits for (TimePoint::max() when none
    // sleeps): a test that stands in for passing time moves it only as far as
    // a short pause needs, not past the long waits it checks.
    TimePoint nextDeadline();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Duration elapsed_{};
    WallTime wallStart_;
    int sleepers_ = 0;
    std::multiset<TimePoint> deadlines_;
};

std::string formatLocalTime(const LocalTime& t);  // "2026-12-18 19:48:44:123"

}  // namespace os
