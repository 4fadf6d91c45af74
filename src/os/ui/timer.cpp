#include "timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "main_queue.h"
#include "os/machine.h"

namespace os::ui {

// One thread for every timer of the process. It looks at the machine's clock
// at least every few milliseconds of real time, so a manual clock's advance
// and a change of clock are both seen; due timers are handed to the main
// thread in deadline order.
class TimerScheduler {
public:
    static TimerScheduler& shared() {
        static TimerScheduler* scheduler = new TimerScheduler();  // never destroyed; its thread is detached
        return *scheduler;
    }

    void add(Clock::TimePoint deadline, std::shared_ptr<Timer> timer) {
        std::lock_guard<std::mutex> g(mutex_);
        due_.emplace(deadline, std::move(timer));
        if (!started_) {
            started_ = true;
            std::thread([this] { loop(); }).detach();
        }
        wake_.notify_all();
    }

private:
    void loop() {
        constexpr auto kLook = std::chrono::milliseconds(4);
        std::unique_lock<std::mutex> l(mutex_);
        for (;;) {
            if (due_.empty()) {
                wake_.wait(l, [&] { return !due_.empty(); });
                continue;
            }
            const auto now = os::machine().clock().now();
            std::vector<std::shared_ptr<Timer>> fired;
            while (!due_.empty() && due_.begin()->first <= now) {
                fired.push_back(due_.begin()->second);
                due_.erase(due_.begin());
            }
            if (fired.empty()) {
                wake_.wait_for(l, kLook);
                continue;
            }
            for (auto& timer : fired) {
                if (!timer->isValid()) continue;
                if (timer->repeats_) due_.emplace(now + timer->interval_, timer);
                postToMain([timer] { timer->fire(); });
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    // Held strongly, as a run loop holds its timers: a timer nobody keeps
    // still fires; invalidated ones are dropped when they come due.
    std::multimap<Clock::TimePoint, std::shared_ptr<Timer>> due_;
    bool started_ = false;
};

Timer::Timer(Clock::Duration interval, bool repeats, Callback callback)
    : interval_(interval), repeats_(repeats), callback_(std::move(callback)) {}

std::shared_ptr<Timer> Timer::scheduled(Clock::Duration interval, bool repeats, Callback callback) {
    if (repeats && interval <= Clock::Duration::zero()) interval = std::chrono::milliseconds(1);
    auto timer = std::make_shared<Timer>(interval, repeats, std::move(callback));
    TimerScheduler::shared().add(os::machine().clock().now() + interval, timer);
    return timer;
}

void Timer::invalidate() { valid_ = false; }

bool Timer::isValid() const { return valid_; }

void Timer::fire() {
    if (!valid_) return;
    if (!repeats_) valid_ = false;
    if (callback_) callback_(*this);
}

}  // namespace os::ui
