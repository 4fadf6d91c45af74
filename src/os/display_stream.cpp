#include "display_stream.h"

namespace os {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool closing = false;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    thread_ = std::thread(&SerialQueue::run, state_);
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> g(state_->mutex);
        state_->closing = true;
    }
    state_->wake.notify_all();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // the worker holds the state and ends after its last task
    else if (thread_.joinable())
        thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> g(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

bool SerialQueue::isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

void SerialQueue::run(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->closing || !state->tasks.empty(); });
        if (state->tasks.empty()) return;  // closing and nothing left
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // whatever the task held is released on this thread, before the next
        lock.lock();
    }
}

}  // namespace os
