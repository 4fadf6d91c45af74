/*
 * Lets one thread block until another signals, through a mutex, condition variable and state
 * shared by both sides. The public functions wrap waitOnce and wakeup; those ending in 2 leave out
 * the tracing.
 */
#include "event.h"

#include <system_error>

#include "status.h"
#include "trace/trace.h"

// Drops a remembered signal, but wakes nobody.
void NuvariCore_Event_InitEvent(_EVENT_ITEM* event) { event->State.store(EVENT_STATE_IDLE); }

namespace {

// A single blocking wait, not a loop on the state: callers re-check their own
// condition after every wake-up.
void waitOnce(_EVENT_ITEM* event, bool traced) {
    std::unique_lock<std::mutex> lock(event->Mutex);
    // An old value of SIGNALED means the signal came first and is used up without blocking.
    // Signals don't add up: after two, one wait returns at once and the next blocks.
    if (event->State.exchange(EVENT_STATE_WAITING) == EVENT_STATE_SIGNALED) {
        if (traced) NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_VERB, 0, "already signaled");
    } else {
        if (traced) NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_VERB, 0, "wait %p", static_cast<void*>(event));
        event->Condition.wait(lock);
        if (traced) NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_VERB, 0, "signaled %p", static_cast<void*>(event));
    }
    event->State.exchange(EVENT_STATE_IDLE);
}

void wakeup(_EVENT_ITEM* event, bool traced) {
    // Held while the state changes, so no signal falls between a waiter's check and its sleep.
    std::lock_guard<std::mutex> lock(event->Mutex);
    event->State.exchange(EVENT_STATE_SIGNALED);
    if (traced) NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_VERB, 0, "signal %p", static_cast<void*>(event));
    event->Condition.notify_one();
}

}  // namespace

long NuvariCore_Event_WaitSignal(_EVENT_ITEM* event) {
    try {
        waitOnce(event, true);
        return 0;
    } catch (const std::system_error& e) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 0, "error this %s", e.what());
        return NUVARI_ERR_EVENT_LOCK;
    }
}

// A failed lock returns just as a signal does.
void NuvariCore_Event_WaitSignal2(_EVENT_ITEM* event) {
    try {
        waitOnce(event, false);
    } catch (const std::system_error&) {
    }
}

void NuvariCore_Event_WakeupSignal(_EVENT_ITEM* event) {
    try {
        wakeup(event, true);
    } catch (const std::system_error& e) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 0, "error this %s", e.what());
    }
}

void NuvariCore_Event_WakeupSignal2(_EVENT_ITEM* event) {
    try {
        wakeup(event, false);
    } catch (const std::system_error&) {
    }
}
