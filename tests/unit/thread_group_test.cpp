/*
 * Checks that a thread group waits for its threads, drops finished ones when another starts, and
 * lets a member call join_all() without waiting for itself. Futures hold threads back, so that a
 * test decides when they may end.
 */
#include "thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(ThreadGroupTest, JoinAllWaitsForEveryThread) {
    ThreadGroup group;
    std::atomic<int> done{0};
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(group.create_thread([&done, start] {
            // Held until the size has been read, so that no thread can finish early and be reaped
            // before the count of three.
            start.wait();
            ++done;
        }));
    EXPECT_EQ(group.size(), 3u);
    go.set_value();
    group.join_all();
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(group.size(), 0u);
}

TEST(ThreadGroupTest, FinishedThreadsAreReapedWhenTheNextStarts) {
    ThreadGroup group;
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    ASSERT_TRUE(group.create_thread([held] { held.wait(); }));
    // Short-lived threads do not pile up: a finished one goes when the next starts.
    size_t size = 0;
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(group.create_thread([] {}));
        size = group.size();
        // A thread may still be finishing when the next starts, so the size is sampled over many
        // rounds, at least 21, before it has to settle.
        if (i >= 20 && size <= 2) break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_LE(size, 2u) << "the running thread and the newest one";
    hold.set_value();
    group.join_all();
}

TEST(ThreadGroupTest, AMemberThatJoinsItsGroupDoesNotWaitForItself) {
    ThreadGroup group;
    std::promise<void> joined;
    auto f = joined.get_future();
    ASSERT_TRUE(group.create_thread([&group, &joined] {
        group.join_all();
        joined.set_value();
    }));
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    group.join_all();
}

}  // namespace
