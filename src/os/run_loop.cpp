/*
 * Queues work under mutex_ and runs it, oldest first, on whichever thread calls runPending or
 * runFor.
 */
#include "run_loop.h"

namespace os {

std::shared_ptr<RunLoop> RunLoop::current() {
    thread_local std::shared_ptr<RunLoop> loop = std::make_shared<RunLoop>();
    return loop;
}

void RunLoop::post(std::function<void()> work) {
    std::function<void()> waker;
    {
        std::lock_guard<std::mutex> g(mutex_);
        queue_.push_back(std::move(work));
        // Copied under the lock but called after it, so a waker may call pending or setWaker
        // without deadlock.
        waker = waker_;
    }
    posted_.notify_all();
    if (waker) waker();
}

void RunLoop::setWaker(std::function<void()> waker) {
    std::lock_guard<std::mutex> g(mutex_);
    waker_ = std::move(waker);
}

size_t RunLoop::runPending() {
    size_t ran = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (queue_.empty()) return ran;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs unlocked because work may post more. That work runs in this same call, so an item
        // that keeps reposting itself keeps runPending from returning.
        work();
        ++ran;
    }
}

size_t RunLoop::runFor(std::chrono::milliseconds timeout) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        posted_.wait_for(lock, timeout, [this] { return !queue_.empty(); });
    }
    return runPending();
}

size_t RunLoop::pending() {
    std::lock_guard<std::mutex> g(mutex_);
    return queue_.size();
}

}  // namespace os
