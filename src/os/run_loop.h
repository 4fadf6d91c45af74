// A thread's run loop: work that a system service delivers to a thread (the
// IOKit notifications of a notification port) waits in the loop of that
// thread until the thread runs its loop. Nothing runs on a thread that never
// runs its loop, as on the Mac.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace os {

class RunLoop {
public:
    // The calling thread's loop, made on first use. Services keep it by weak
    // reference: work posted after the thread ended is dropped.
    static std::shared_ptr<RunLoop> current();

    // Any thread may post.
    void post(std::function<void()> work);
    // Runs what is queued now (and what that work posts) on the calling
    // thread; returns how many items ran.
    size_t runPending();
    // Waits, in real time and at most timeout, for work, then runs what is
    // queued; returns how many items ran.
    size_t runFor(std::chrono::milliseconds timeout);
    size_t pending();
    // Called after each post, on the posting thread: a thread that also runs
    // another event loop (the application's main thread) learns there that
    // work waits. Empty: nobody is told.
    void setWaker(std::function<void()> waker);

private:
    std::function<void()> waker_;
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace os
