/*
 * Runs timer actions on one thread per work loop and serialises them with commands through the
 * loop's recursive gate. Arming, cancelling, adding and removing change shared state under
 * timerLock and wake the loop thread, which picks a due timer and calls its action with the gate
 * held but timerLock released. Where both locks are needed the gate is taken first, so code must
 * not wait for a gate while holding timerLock. LoopState is shared by the loop object, its sources
 * and its thread, so it can outlive the IOWorkLoop.
 */
#include "io_work_loop.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <vector>

#include "os/machine.h"

namespace os::kernel {
namespace {

// One lock for every loop's sources and every timer's state: the loops are
// few, and one lock keeps arming, cancelling and firing simple to reason about.
std::mutex& timerLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

// Signalled whenever a timer action returns.
std::condition_variable& timerIdle() {
    static std::condition_variable* cv = new std::condition_variable();
    return *cv;
}

}  // namespace

struct LoopState {
    std::recursive_mutex gate;
    std::condition_variable wake;  // with timerLock
    bool stopping = false;
    bool changed = false;
    std::vector<IOEventSource*> sources;  // each retained by the loop
    std::thread thread;
    std::thread::id threadId;

    void notify() {
        changed = true;
        wake.notify_all();
    }

    static void run(std::shared_ptr<LoopState> self) {
        pthread_setname_np(pthread_self(), "IOWorkLoop");
        std::unique_lock<std::mutex> l(timerLock());
        while (!self->stopping) {
            os::Clock& clock = os::machine().clock();
            const auto now = clock.now();
            IOTimerEventSource* due = nullptr;
            std::optional<os::Clock::TimePoint> earliest;
            for (IOEventSource* s : self->sources) {
                auto* t = dynamic_cast<IOTimerEventSource*>(s);
                if (!t || !t->armed_ || !t->enabled_) continue;
                if (t->deadline_ <= now) {
                    // The first due timer in source order is taken, not the one with the oldest
                    // deadline. The scan starts over after it fires, because the list may have
                    // changed while timerLock was released.
                    due = t;
                    break;
                }
                if (!earliest || t->deadline_ < *earliest) earliest = t->deadline_;
            }
            if (due) {
                self->fire(due, l);
                continue;
            }
            // Cleared under the same hold of timerLock as the scan above, so a change is either
            // seen by that scan or sets the flag again and ends the wait.
            self->changed = false;
            auto woken = [&] { return self->stopping || self->changed; };
            if (earliest)
                clock.waitUntil(l, self->wake, *earliest, woken);
            else
                self->wake.wait(l, woken);
        }
    }

    // Runs a due timer's action with the gate held. The timer may be cancelled,
    // re-armed or removed while this thread waits for the gate; its generation
    // tells, and the extra reference keeps it alive meanwhile.
    void fire(IOTimerEventSource* t, std::unique_lock<std::mutex>& l) {
        const UInt64 generation = t->generation_;
        t->retain();
        // timerLock goes before the gate is taken: a gate holder may be calling setTimeout or
        // cancelTimeout, which need timerLock, and the two threads would block each other.
        l.unlock();
        {
            std::lock_guard<std::recursive_mutex> g(gate);
            l.lock();
            IOTimerEventSource::Action action = nullptr;
            OSObject* owner = nullptr;
            // For instance, a timer picked at generation 5 and re-armed while the gate was busy is
            // now at 6, so this firing is dropped and the next scan sees the new deadline.
            const bool current = t->loop_.get() == this && t->armed_ && t->enabled_ && t->generation_ == generation;
            if (current) {
                // Disarmed before the action runs, so a setTimeout made inside the action arms the
                // timer afresh and is not wiped afterwards.
                t->armed_ = false;
                t->running_ = true;
                t->runningThread_ = std::this_thread::get_id();
                action = t->action_;
                owner = t->owner_;
            }
            l.unlock();
            if (action) action(owner, t);
            if (current) {
                l.lock();
                t->running_ = false;
                t->runningThread_ = {};
                timerIdle().notify_all();
                l.unlock();
            }
        }
        t->release();
        l.lock();
    }
};

}  // namespace os::kernel

using os::kernel::LoopState;
using os::kernel::timerIdle;
using os::kernel::timerLock;

OSDefineMetaClassAndStructors(IOEventSource, OSObject);
OSDefineMetaClassAndStructors(IOWorkLoop, OSObject);
OSDefineMetaClassAndStructors(IOCommandGate, IOEventSource);
OSDefineMetaClassAndStructors(IOTimerEventSource, IOEventSource);

bool IOEventSource::init(OSObject* owner) {
    owner_ = owner;
    return OSObject::init();
}

void IOEventSource::enable() {
    std::lock_guard<std::mutex> g(timerLock());
    enabled_ = true;
    if (loop_) loop_->notify();
}

void IOEventSource::disable() {
    std::lock_guard<std::mutex> g(timerLock());
    enabled_ = false;
}

bool IOEventSource::isEnabled() const {
    std::lock_guard<std::mutex> g(timerLock());
    return enabled_;
}

IOWorkLoop* IOEventSource::getWorkLoop() const {
    std::lock_guard<std::mutex> g(timerLock());
    return workLoop_;
}

IOWorkLoop* IOWorkLoop::workLoop() {
    auto* loop = new IOWorkLoop;
    loop->state_ = std::make_shared<LoopState>();
    try {
        // Holding timerLock keeps the new thread from entering its loop until its handle and id
        // are stored.
        std::lock_guard<std::mutex> g(timerLock());
        loop->state_->thread = std::thread(&LoopState::run, loop->state_);
        loop->state_->threadId = loop->state_->thread.get_id();
    } catch (const std::system_error&) {
        loop->release();
        return nullptr;
    }
    return loop;
}

IOReturn IOWorkLoop::addEventSource(IOEventSource* source) {
    if (!source) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> g(timerLock());
    if (source->loop_ || state_->stopping) return kIOReturnBadArgument;
    source->retain();
    source->loop_ = state_;
    source->workLoop_ = this;
    state_->sources.push_back(source);
    state_->notify();
    return kIOReturnSuccess;
}

IOReturn IOWorkLoop::removeEventSource(IOEventSource* source) {
    if (!source) return kIOReturnBadArgument;
    {
        std::unique_lock<std::mutex> l(timerLock());
        if (source->loop_ != state_) return kIOReturnBadArgument;
        auto& sources = state_->sources;
        sources.erase(std::remove(sources.begin(), sources.end(), source), sources.end());
        source->loop_.reset();
        source->workLoop_ = nullptr;
        if (auto* t = dynamic_cast<IOTimerEventSource*>(source)) {
            t->armed_ = false;
            ++t->generation_;
            // Waits until an action running on another thread has finished, so the caller can then
            // tear down what the action uses. Called from the action itself it must not wait, as
            // the action would be waiting for its own end.
            if (t->running_ && t->runningThread_ != std::this_thread::get_id())
                timerIdle().wait(l, [&] { return !t->running_; });
        }
        state_->notify();
    }
    source->release();
    return kIOReturnSuccess;
}

IOReturn IOWorkLoop::runAction(Action action, OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3) {
    if (!action) return kIOReturnBadArgument;
    std::lock_guard<std::recursive_mutex> g(state_->gate);
    return action(target, arg0, arg1, arg2, arg3);
}

// The gate is recursive: each closeGate needs its own openGate on the same thread, and that thread
// may call runAction in between.
void IOWorkLoop::closeGate() {
    state_->gate.lock();
}

void IOWorkLoop::openGate() {
    state_->gate.unlock();
}

bool IOWorkLoop::onThread() const {
    return state_ && state_->threadId == std::this_thread::get_id();
}

void IOWorkLoop::free() {
    std::vector<IOEventSource*> sources;
    if (state_) {
        {
            // The sources are unlinked under the lock but released after it. The join below also
            // needs it free, since the thread must take timerLock to see stopping.
            std::lock_guard<std::mutex> g(timerLock());
            state_->stopping = true;
            state_->notify();
            sources.swap(state_->sources);
            for (IOEventSource* s : sources) {
                s->loop_.reset();
                s->workLoop_ = nullptr;
            }
        }
        // Joining from the loop's own thread would never end, so there the thread is detached and
        // leaves when run next checks stopping; its own shared_ptr keeps the state alive until
        // then.
        if (state_->thread.joinable()) {
            // The last reference can go inside one of the loop's own actions.
            if (onThread())
                state_->thread.detach();
            else
                state_->thread.join();
        }
    }
    for (IOEventSource* s : sources) s->release();
    state_.reset();
    OSObject::free();
}

IOCommandGate* IOCommandGate::commandGate(OSObject* owner, Action action) {
    auto* gate = new IOCommandGate;
    gate->init(owner);
    gate->action_ = action;
    return gate;
}

IOReturn IOCommandGate::runAction(Action action, void* arg0, void* arg1, void* arg2, void* arg3) {
    if (!action) return kIOReturnBadArgument;
    std::shared_ptr<LoopState> loop;
    {
        std::lock_guard<std::mutex> g(timerLock());
        // The copy keeps the state and its gate alive if the source is removed meanwhile, and lets
        // timerLock go before the gate is taken.
        loop = loop_;
    }
    if (!loop) return kIOReturnNotReady;
    std::lock_guard<std::recursive_mutex> g(loop->gate);
    return action(owner_, arg0, arg1, arg2, arg3);
}

IOReturn IOCommandGate::runCommand(void* arg0, void* arg1, void* arg2, void* arg3) {
    return runAction(action_, arg0, arg1, arg2, arg3);
}

IOTimerEventSource* IOTimerEventSource::timerEventSource(OSObject* owner, Action action) {
    auto* timer = new IOTimerEventSource;
    timer->init(owner);
    timer->action_ = action;
    return timer;
}

IOReturn IOTimerEventSource::setTimeoutMS(UInt32 ms) {
    return setTimeout(std::chrono::milliseconds(ms));
}

IOReturn IOTimerEventSource::setTimeout(os::Clock::Duration interval) {
    std::lock_guard<std::mutex> g(timerLock());
    // A timer without a loop can be armed too: the deadline is kept, and addEventSource later
    // wakes the thread to see it. Arming again replaces the earlier deadline.
    deadline_ = os::machine().clock().now() + interval;
    armed_ = true;
    ++generation_;
    if (loop_) loop_->notify();
    return kIOReturnSuccess;
}

void IOTimerEventSource::cancelTimeout() {
    std::unique_lock<std::mutex> l(timerLock());
    armed_ = false;
    ++generation_;
    if (loop_) loop_->notify();
    // As in removeEventSource, this waits out an action on another thread but not the caller's
    // own.
    if (running_ && runningThread_ != std::this_thread::get_id()) timerIdle().wait(l, [&] { return !running_; });
}

void IOTimerEventSource::disable() {
    // Cancelling first means that enabling the timer later does not revive the old deadline; it
    // has to be set again.
    cancelTimeout();
    IOEventSource::disable();
}

bool IOTimerEventSource::isArmed() const {
    std::lock_guard<std::mutex> g(timerLock());
    return armed_;
}
