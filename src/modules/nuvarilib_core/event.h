// Auto-reset events: one signal wakes one waiter, a signal given while nobody
// waits is remembered until the next wait, and every completed wait resets it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

enum : int32_t {
    EVENT_STATE_IDLE = 0,
    EVENT_STATE_WAITING = 1,
    EVENT_STATE_SIGNALED = 2,
};

struct _EVENT_ITEM {
    std::mutex Mutex;
    std::condition_variable Condition;
    std::atomic<int32_t> State{EVENT_STATE_IDLE};
};

void NuvariCore_Event_InitEvent(_EVENT_ITEM* event);
// 0, or -131 when the event's mutex cannot be used.
long NuvariCore_Event_WaitSignal(_EVENT_ITEM* event);
void NuvariCore_Event_WaitSignal2(_EVENT_ITEM* event);
void NuvariCore_Event_WakeupSignal(_EVENT_ITEM* event);
void NuvariCore_Event_WakeupSignal2(_EVENT_ITEM* event);
