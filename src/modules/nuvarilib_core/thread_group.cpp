#include "thread_group.h"

#include <exception>

#include "trace/trace.h"

ThreadGroup::~ThreadGroup() {
    join_all();
}

bool ThreadGroup::create_thread(std::function<void()> body) {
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
