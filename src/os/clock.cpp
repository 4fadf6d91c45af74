/*
 * Supplies time either from the system's clocks or from a count that moves only by advance.
 * ManualClock derives both its steady and its wall time from elapsed_, which mutex_ guards
 * together with the sleeper count and deadlines. A wait registers there before it blocks, so a
 * test can call awaitSleepers first and then advance.
 */
#include "clock.h"

#include <cstdio>
#include <ctime>
#include <thread>

namespace os {

LocalTime Clock::localNow() {
    const WallTime wall = wallNow();
    const auto sinceEpoch = wall.time_since_epoch();
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count());
    // The milliseconds within the second: 1234567 ms gives 567.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    std::tm tm{};
    localtime_r(&seconds, &tm);
    LocalTime t;
    // tm counts years from 1900 and months from 0, so 126 and 11 become 2026 and 12.
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = static_cast<int>(millis < 0 ? millis + 1000 : millis);
    return t;
}

std::string formatLocalTime(const LocalTime& t) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    return text;
}

Clock::TimePoint SystemClock::now() { return std::chrono::steady_clock::now(); }

Clock::WallTime SystemClock::wallNow() { return std::chrono::system_clock::now(); }

void SystemClock::sleepUntil(TimePoint deadline) { std::this_thread::sleep_until(deadline); }

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            TimePoint deadline, const std::function<bool()>& pred) {
    return cv.wait_until(lock, deadline, pred);
}

ManualClock::ManualClock(WallTime wallStart) : wallStart_(wallStart) {}

Clock::TimePoint ManualClock::now() {
    std::lock_guard<std::mutex> g(mutex_);
    return TimePoint{} + elapsed_;
}

Clock::WallTime ManualClock::wallNow() {
    std::lock_guard<std::mutex> g(mutex_);
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

void ManualClock::sleepUntil(TimePoint deadline) {
    std::unique_lock<std::mutex> l(mutex_);
    ++sleepers_;
    // The iterator is kept so that, of several sleepers with the same deadline, each erases just
    // its own entry.
    const auto held = deadlines_.insert(deadline);
    // Wakes awaitSleepers, which waits on the same condition as the sleepers.
    changed_.notify_all();
    // Reads elapsed_ directly because mutex_ is already held here; now() would lock it a second
    // time.
    changed_.wait(l, [&] { return TimePoint{} + elapsed_ >= deadline; });
    deadlines_.erase(held);
    --sleepers_;
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            TimePoint deadline, const std::function<bool()>& pred) {
    std::multiset<TimePoint>::iterator held;
    {
        // Held only to register: now() in the loop below and advance on another thread both need
        // mutex_.
        std::lock_guard<std::mutex> g(mutex_);
        ++sleepers_;
        held = deadlines_.insert(deadline);
        changed_.notify_all();
    }
    // Tested before the time, so a condition that already holds returns true even when the
    // deadline has passed.
    bool satisfied = pred();
    while (!satisfied && now() < deadline) {
        // advance signals changed_, not the caller's cv, so the short timeout is what lets this
        // loop notice moved time.
        cv.wait_for(lock, std::chrono::milliseconds(1));
        satisfied = pred();
    }
    std::lock_guard<std::mutex> g(mutex_);
    deadlines_.erase(held);
    --sleepers_;
    return satisfied;
}

void ManualClock::advance(Duration d) {
    std::lock_guard<std::mutex> g(mutex_);
    elapsed_ += d;
    changed_.notify_all();
}

int ManualClock::sleepers() {
    std::lock_guard<std::mutex> g(mutex_);
    return sleepers_;
}

Clock::TimePoint ManualClock::nextDeadline() {
    std::lock_guard<std::mutex> g(mutex_);
    return deadlines_.empty() ? TimePoint::max() : *deadlines_.begin();
}

bool ManualClock::awaitSleepers(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace os
