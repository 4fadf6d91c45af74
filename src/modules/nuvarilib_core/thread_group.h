// A set of threads that is started one by one and joined as a whole. Threads
// that have finished are joined when the next one is started, so a group that
// starts many short-lived threads does not grow without bound.
#pragma once

#include <atomic>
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
