// A set of threads that is started one by one and joined as a whole. Threads
// that have finished are joined when the next one is started, so a group that
// starts many short-lived threads does not grow without bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    // Joins what is left: a group never leaves a joinable thread behind.
    ~ThreadGroup();

    // Runs body on a new thread of the group; false when no thread could be made.
    bool create_thread(std::function<void()> body);
    // Joins every thread of the group; the group is empty afterwards. A thread
    // of the group that calls this is detached instead of joining itself.
    void join_all();
    // Threads started and not yet joined, finished or not.
    size_t size();

private:
    struct Member {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    std::mutex mutex_;
    std::vector<Member> members_;
};

// One thread that can be waited for with a deadline. A thread that outlives its
// wait is detached on purpose and ends by itself; destroying the object never
// meets a joinable thread.
class TimedJoinThread {
public:
    // Starts body on a new thread; null when no thread could be made.
    static std::shared_ptr<TimedJoinThread> start(std::function<void()> body);

    TimedJoinThread(const TimedJoinThread&) = delete;
    TimedJoinThread& operator=(const TimedJoinThread&) = delete;
    ~TimedJoinThread();

    // Not yet joined or detached.
    bool joinable() const { return thread_.joinable(); }
    // Waits, on the machine's clock, until the body has returned or the deadline
    // passed. true: the thread was joined. false: it still runs and is detached.
    // Called from the thread itself it detaches at once and gives false.
    bool timed_join(std::chrono::steady_clock::time_point deadline);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
    };
    TimedJoinThread() = default;

    std::shared_ptr<State> state_;
    std::thread thread_;
};
