// Work loops: one thread per loop that runs the timer actions of the loop's
// event sources, and a gate (a lock that the loop's thread holds while an
// action runs) that command gates use to run other code serialised with those
// actions. Timers run on the machine's clock, so a test on a manual clock
// decides when they fire.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "kernel_types.h"
#include "os/clock.h"
#include "os_object.h"

class IOWorkLoop;

namespace os::kernel {
struct LoopState;
}

class IOEventSource : public OSObject {
    OSDeclareDefaultStructors(IOEventSource);

public:
    virtual bool init(OSObject* owner);
    virtual void enable();
    virtual void disable();
    bool isEnabled() const;
    OSObject* getOwner() const { return owner_; }
    // Not retained; null while the source is in no loop.
    IOWorkLoop* getWorkLoop() const;

protected:
    OSObject* owner_ = nullptr;

private:
    friend class IOWorkLoop;
    friend class IOTimerEventSource;
    friend class IOCommandGate;
    friend struct os::kernel::LoopState;
    // Guarded by the kernel's timer lock.
    IOWorkLoop* workLoop_ = nullptr;
    std::shared_ptr<os::kernel::LoopState> loop_;
    bool enabled_ = true;
};

class IOWorkLoop : public OSObject {
    OSDeclareDefaultStructors(IOWorkLoop);

public:
    typedef IOReturn (*Action)(OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3);

    // A new loop with its thread running; null when the thread cannot start.
    static IOWorkLoop* workLoop();

    // The loop retains the source. kIOReturnBadArgument for null or a source
    // already in a loop.
    IOReturn addEventSource(IOEventSource* source);
    // Waits for an action of the source that runs on another thread, then
    // releases it. kIOReturnBadArgument when it is not in this loop.
    IOReturn removeEventSource(IOEventSource* source);

    // Runs the action with the gate held, on the calling thread.
    IOReturn runAction(Action action, OSObject* target, void* arg0 = nullptr, void* arg1 = nullptr,
                       void* arg2 = nullptr, void* arg3 = nullptr);
    void closeGate();
    void openGate();
    // The calling thread is the loop's own.
    bool onThread() const;

protected:
    void free() override;

private:
    // Shared with the thread, which may outlive this object when an action
    // releases the loop's last reference.
    std::shared_ptr<os::kernel::LoopState> state_;
};

class IOCommandGate : public IOEventSource {
    OSDeclareDefaultStructors(IOCommandGate);

public:
    typedef IOReturn (*Action)(OSObject* owner, void* arg0, void* arg1, void* arg2, void* arg3);

    static IOCommandGate* commandGate(OSObject* owner, Action action = nullptr);

    // Runs the action with the loop's gate held, on the calling thread;
    // kIOReturnNotReady while the gate is in no loop.
    IOReturn runAction(Action action, void* arg0 = nullptr, void* arg1 = nullptr, void* arg2 = nullptr,
                       void* arg3 = nullptr);
    IOReturn runCommand(void* arg0 = nullptr, void* arg1 = nullptr, void* arg2 = nullptr, void* arg3 = nullptr);

private:
    Action action_ = nullptr;
};

class IOTimerEventSource : public IOEventSource {
    OSDeclareDefaultStructors(IOTimerEventSource);

public:
    typedef void (*Action)(OSObject* owner, IOTimerEventSource* sender);

    static IOTimerEventSource* timerEventSource(OSObject* owner, Action action = nullptr);

    // Arms the timer to fire once, ms from now; a timer fires only while it is
    // enabled and in a loop.
    IOReturn setTimeoutMS(UInt32 ms);
    IOReturn setTimeout(os::Clock::Duration interval);
    // Disarms the timer and, unless called from its own action, waits until an
    // action that is running has returned.
    void cancelTimeout();
    void disable() override;
    bool isArmed() const;

private:
    friend class IOWorkLoop;
    friend struct os::kernel::LoopState;
    // Guarded by the kernel's timer lock.
    Action action_ = nullptr;
    bool armed_ = false;
    UInt64 generation_ = 0;
    os::Clock::TimePoint deadline_{};
    bool running_ = false;
    std::thread::id runningThread_;
};
