/*
 * Checks an event item that holds at most one pending signal: an early wakeup is kept for the next
 * wait, several merge into one, and a wait with none pending blocks. Blocking waits run on a
 * second thread, and the tests watch State to learn when that thread is waiting. Each test
 * initialises its own item before using it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "event.h"

namespace {

using namespace std::chrono_literals;

// Starts a wait on another thread; the future is ready once the wait returned.
std::future<long> waitAsync(_EVENT_ITEM& e) {
    // The async policy forces a real thread; a deferred wait would only start inside get(). The
    // item is captured by reference, so it must outlive the future.
    return std::async(std::launch::async, [&e] { return NuvariCore_Event_WaitSignal(&e); });
}

// Polls for about two seconds, then returns silently even if the state never came.
void awaitState(_EVENT_ITEM& e, int32_t state) {
    for (int i = 0; i < 2000 && e.State.load() != state; ++i) std::this_thread::sleep_for(1ms);
}

TEST(EventTest, WakeupBeforeWaitIsRemembered) {
    _EVENT_ITEM e;
    NuvariCore_Event_InitEvent(&e);
    NuvariCore_Event_WakeupSignal(&e);
    EXPECT_EQ(e.State.load(), EVENT_STATE_SIGNALED);
    EXPECT_EQ(NuvariCore_Event_WaitSignal(&e), 0);
    EXPECT_EQ(e.State.load(), EVENT_STATE_IDLE);
}

TEST(EventTest, SeveralWakeupsCountAsOne) {
    _EVENT_ITEM e;
    NuvariCore_Event_InitEvent(&e);
    NuvariCore_Event_WakeupSignal(&e);
    NuvariCore_Event_WakeupSignal2(&e);
    EXPECT_EQ(NuvariCore_Event_WaitSignal(&e), 0);

    auto second = waitAsync(e);
    awaitState(e, EVENT_STATE_WAITING);
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "second wait must block";
    NuvariCore_Event_WakeupSignal(&e);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get(), 0);
    EXPECT_EQ(e.State.load(), EVENT_STATE_IDLE);
}

TEST(EventTest, WaiterWakesOnSignalFromAnotherThread) {
    _EVENT_ITEM e;
    NuvariCore_Event_InitEvent(&e);
    auto waiter = waitAsync(e);
    awaitState(e, EVENT_STATE_WAITING);
    std::thread([&e] { NuvariCore_Event_WakeupSignal(&e); }).join();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_EQ(e.State.load(), EVENT_STATE_IDLE);
}

TEST(EventTest, StoppingOwnerEndsTheWaitersLoop) {
    _EVENT_ITEM e;
    NuvariCore_Event_InitEvent(&e);
    std::atomic<bool> run{true};
    std::atomic<int> rounds{0};
    std::thread worker([&] {
        while (run.load()) {
            NuvariCore_Event_WaitSignal2(&e);
            ++rounds;
        }
    });
    awaitState(e, EVENT_STATE_WAITING);
    // Cleared before the signal: in the other order the worker could wake, still read true and
    // wait again with no signal left to end it.
    run = false;
    NuvariCore_Event_WakeupSignal2(&e);
    worker.join();
    EXPECT_GE(rounds.load(), 1);
}

TEST(EventTest, NoSignalIsLostUnderContention) {
    // Every signal is given after the waiter announced it is waiting for it, so
    // each must end exactly one wait.
    _EVENT_ITEM e;
    NuvariCore_Event_InitEvent(&e);
    constexpr int kRounds = 500;
    std::atomic<int> done{0};
    std::thread waiter([&] {
        for (int i = 0; i < kRounds; ++i) {
            NuvariCore_Event_WaitSignal2(&e);
            done.store(i + 1);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        NuvariCore_Event_WakeupSignal2(&e);
        // Round i must be counted before the next signal is given, since two signals in a row
        // would merge and leave the waiter one round short.
        for (int spin = 0; spin < 5000 && done.load() <= i; ++spin) std::this_thread::sleep_for(100us);
        ASSERT_EQ(done.load(), i + 1) << "signal " << i << " was lost";
    }
    waiter.join();
}

}  // namespace
