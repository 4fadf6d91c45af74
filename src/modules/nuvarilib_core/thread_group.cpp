/*
 * Runs callables on threads of their own and makes sure that each std::thread object is joined or
 * detached before it is destroyed. A group thread raises a shared flag as its last step, and
 * create_thread uses that flag to pick out members it can join quickly. TimedJoinThread does the
 * same with a flag under a mutex and a condition variable, so a caller can give up at a deadline.
 * Both flags are held by shared pointer, so a detached thread can still set its own.
 */
#include "thread_group.h"

#include <exception>

#include "os/machine.h"
#include "trace/trace.h"

ThreadGroup::~ThreadGroup() {
    join_all();
}

bool ThreadGroup::create_thread(std::function<void()> body) {
    // Declared outside the locked block, so the joins below run after the mutex is released.
    std::vector<Member> done;
    bool started = false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto it = members_.begin(); it != members_.end();) {
            if (it->finished->load()) {
                done.push_back(std::move(*it));
                it = members_.erase(it);
            } else {
                ++it;
            }
        }
        try {
            // Room first, so that a thread once started always finds its place.
            members_.reserve(members_.size() + 1);
            auto finished = std::make_shared<std::atomic<bool>>(false);
            std::thread thread([body = std::move(body), finished] {
                try {
                    body();
                } catch (const std::exception& e) {
                    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "thread ended by exception: %s", e.what());
                }
                finished->store(true);
            });
            // The lambda holds its own copy of the flag pointer, so moving this one into the
            // member leaves the thread's copy intact.
            members_.push_back({std::move(thread), std::move(finished)});
            started = true;
        } catch (const std::exception& e) {
            NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "cannot start a thread: %s", e.what());
        }
    }
    // A finished body leaves its thread within moments; joined outside the lock.
    for (auto& m : done) m.thread.join();
    return started;
}

void ThreadGroup::join_all() {
    std::vector<Member> all;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Taking the whole list at once lets group threads call size or create_thread while they
        // are being joined. A thread added after the swap waits for a later join.
        all.swap(members_);
    }
    for (auto& m : all) {
        if (!m.thread.joinable()) continue;
        if (m.thread.get_id() == std::this_thread::get_id())
            m.thread.detach();
        else
            m.thread.join();
    }
}

size_t ThreadGroup::size() {
    std::lock_guard<std::mutex> g(mutex_);
    return members_.size();
}

std::shared_ptr<TimedJoinThread> TimedJoinThread::start(std::function<void()> body) {
    try {
        // The constructor is private, which rules out make_shared here.
        std::shared_ptr<TimedJoinThread> t(new TimedJoinThread());
        t->state_ = std::make_shared<State>();
        t->thread_ = std::thread([body = std::move(body), state = t->state_] {
            try {
                body();
            } catch (const std::exception& e) {
                NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "thread exception: %s", e.what());
            } catch (...) {
                NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "thread exception");
            }
            // Set under the mutex, so a waiter cannot test done, miss the notification and then
            // sleep.
            std::lock_guard<std::mutex> g(state->mutex);
            state->done = true;
            state->finished.notify_all();
        });
        return t;
    } catch (const std::exception& e) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "thread start fail: %s", e.what());
        return nullptr;
    }
}

bool TimedJoinThread::timed_join(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return false;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return false;
    }
    bool done;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        done = os::machine().clock().waitUntil(lock, state_->finished, deadline, [&] { return state_->done; });
    }
    if (!done) {
        thread_.detach();
        return false;
    }
    thread_.join();
    return true;
}

// Never waits for a running body. If the body itself owned the last reference, this runs on its
// own thread after done was set, hence the identity check before joining.
TimedJoinThread::~TimedJoinThread() {
    if (!thread_.joinable()) return;
    bool done;
    {
        std::lock_guard<std::mutex> g(state_->mutex);
        done = state_->done;
    }
    if (done && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    else
        thread_.detach();
}
