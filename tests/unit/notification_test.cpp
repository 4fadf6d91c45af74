/*
 * Checks the path of a notification from any sending thread through the engine's queue to the
 * registered callback, which runs on the engine's notification thread. The fixture starts the
 * engine but leaves registration to each test, because one test needs the time before it. The
 * recorder keeps what the callback received, and tests wait on it since delivery is asynchronous.
 * Gate holds the callback so that clean-up can be observed while one notification is running and
 * others are queued.
 */
#include "notification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "global.h"
#include "support/engine_fixture.h"
#include "ui_request.h"

namespace {

using namespace std::chrono_literals;

class NotificationTest : public EngineFixture {
protected:
    // The fatal assertion keeps a test body from running on an engine that did not start.
    void SetUp() override {
        EngineFixture::SetUp();
        ASSERT_EQ(NuvariCore_Startup(), 0);
    }
    static void registerRecorder() { NuvariCore_RegisterNotification(&NotificationRecorder::callback); }
    static NotificationRecorder& recorder() { return NotificationRecorder::instance(); }

    // The block comes from malloc because its ownership passes on with the notification: to the
    // callback when delivered, to the engine when dropped. The test must not free it. block(1)
    // holds 1 to 8.
    static void* block(uint8_t first) {
        auto* data = static_cast<uint8_t*>(std::malloc(8));
        for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(first + i);
        return data;
    }
    // Queues one notification that carries its sequence number as client id.
    static void send(uint32_t seq) {
        NuvariCore_Notification_SendNoti(seq, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_START);
    }
};

// Blocks the callback inside one notification until released.
struct Gate {
    // Guards both flags. They are never reset, so a Gate serves one pass, and a release that comes
    // early lets the callback through at once.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    void enterAndWait() {
        std::unique_lock<std::mutex> g(m);
        entered = true;
        cv.notify_all();
        // Waiting gives up the mutex, which lets the test thread see entered and set released. The
        // limit of 10 seconds makes a broken test fail instead of hang.
        cv.wait_for(g, 10s, [&] { return released; });
    }
    bool awaitEntered() {
        std::unique_lock<std::mutex> g(m);
        // Returns false when the callback has not arrived in time.
        return cv.wait_for(g, 10s, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
};

// Expects 153 notifications: 3 from the threads joined one by one and 3 times 50 from the
// concurrent ones. Order between concurrent senders is left open; order within each is checked.
TEST_F(NotificationTest, DeliveredInQueueOrderOnTheEngineThread) {
    registerRecorder();
    // Three threads one after another, then three at once, each in its own order.
    for (uint32_t t = 0; t < 3; ++t) std::thread([t] { send(t); }).join();
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 3; ++t)
        senders.emplace_back([t] {
            for (uint32_t i = 0; i < 50; ++i) send(1000 * (t + 1) + i);
        });
    for (auto& s : senders) s.join();

    ASSERT_TRUE(recorder().waitFor(153));
    const auto got = recorder().received();
    ASSERT_EQ(got.size(), 153u);
    EXPECT_EQ(got[0].clientId, 0u);
    EXPECT_EQ(got[1].clientId, 1u);
    EXPECT_EQ(got[2].clientId, 2u);
    uint32_t next[3] = {1000, 2000, 3000};
    for (size_t i = 3; i < got.size(); ++i) {
        // Id 2037 gives 2037 / 1000 - 1 = 1, the second sender. An id below 1000 would wrap to a
        // huge unsigned number, which the next assertion catches before next is indexed.
        const uint32_t t = got[i].clientId / 1000 - 1;
        ASSERT_LT(t, 3u);
        EXPECT_EQ(got[i].clientId, next[t]++) << "each sender's notifications keep their order";
    }
    for (const auto& n : got) {
        // Compares with the engine's own thread, so a callback made directly from a sender would
        // fail.
        EXPECT_EQ(n.thread, Global.Noti.NotiThread.get_id());
        EXPECT_FALSE(n.hadData);
        EXPECT_EQ(n.size, 0u);
    }
}

TEST_F(NotificationTest, DataBlockReachesTheCallbackWhichOwnsIt) {
    registerRecorder();
    void* data = block(1);
    NuvariCore_Notification_SendNoti(0, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY, data, 8);
    ASSERT_TRUE(recorder().waitFor(1));
    const auto n = recorder().received().at(0);
    EXPECT_EQ(n.type, NUVARI_NOTI_TYPE_CHANGE);
    EXPECT_EQ(n.subType, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY);
    EXPECT_EQ(n.size, 8u);
    EXPECT_THAT(n.data, ::testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

TEST_F(NotificationTest, WhatCannotBeDeliveredIsDroppedWithItsData) {
    // Before registration: dropped, never delivered later.
    NuvariCore_Notification_SendNoti(7, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP, block(0), 8);
    const std::string dropped = "Notification Error. Global.NotiCallback : (nil), ClientID: 7, Type: 0, SubType: 1";
    // Registration has to wait until the engine has dropped number 7. The callback is looked up at
    // delivery, so registering sooner could get it delivered after all. The wait lasts about 5
    // seconds at least before it gives up.
    for (int i = 0; i < 5000 && !traced(dropped); ++i) std::this_thread::sleep_for(1ms);
    // An unknown type never reaches the application, registered or not.
    registerRecorder();
    NuvariCore_Notification_SendNoti(8, static_cast<NUVARI_NOTI_TYPE>(5), NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP, block(0),
                                     8);
    NuvariCore_Notification_SendNoti(9, static_cast<NUVARI_NOTI_TYPE>(-1), NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP);
    // Sent last on purpose: the queue keeps its order, so once 10 arrives, 8 and 9 have been dealt
    // with and a count of one is conclusive.
    send(10);
    ASSERT_TRUE(recorder().waitFor(1));
    const auto got = recorder().received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].clientId, 10u);
    EXPECT_TRUE(traced(dropped));
    EXPECT_TRUE(traced("Unknown NUVARI_NOTI_TYPE : 5"));
    EXPECT_TRUE(traced("Unknown NUVARI_NOTI_TYPE : -1"));
    // The blocks are freed by the engine: the sanitizer build reports a leak otherwise.
}

// Only the trace falls back to the invalid name; the callback still gets the number 7 as it was
// sent.
TEST_F(NotificationTest, SubtypeWithoutTraceNameIsStillDelivered) {
    registerRecorder();
    NuvariCore_Notification_SendNoti(NUVARI_NOTI_CLIENT_NONE, NUVARI_NOTI_TYPE_INITIALIZE,
                                     NUVARI_NOTI_SUBTYPE_ERROR_SOUND_MOJAVE);
    ASSERT_TRUE(recorder().waitFor(1));
    EXPECT_EQ(recorder().received().at(0).subType, 7);
    EXPECT_TRUE(traced("Failed to convert. return default error. (INVALID_NOTI_SUBTYPE => 7)"));
    EXPECT_TRUE(traced("Type: NUVARI_NOTI_TYPE_INITIALIZE, SubType : INVALID_NOTI_SUBTYPE"));
}

// The rows sit at the edges of the named values: 5 has a name and 6 has none, 6 and 259 have one
// but 7 and 8 between them do not, and 1285 is named while 1286 is not.
TEST_F(NotificationTest, NameConversion) {
    struct Case {
        int value;
        const char* name;
    };
    const Case types[] = {{0, "NUVARI_NOTI_TYPE_INITIALIZE"}, {4, "NUVARI_NOTI_TYPE_CHANGE"},
                          {5, "NUVARI_NOTI_TYPE_MAX"},        {99, "NUVARI_NOTI_TYPE_UNKNOWN"},
                          {6, "INVALID_NOTI_TYPE"},           {-3, "INVALID_NOTI_TYPE"}};
    for (const auto& c : types)
        EXPECT_STREQ(NuvariCore_Convert_NOTI_TYPE_to_STRING(static_cast<NUVARI_NOTI_TYPE>(c.value)), c.name);
    const Case subTypes[] = {{0, "NUVARI_NOTI_SUBTYPE_INITIALIZE_START"},
                             {6, "NUVARI_NOTI_SUBTYPE_ERROR_SOUND"},
                             {7, "INVALID_NOTI_SUBTYPE"},
                             {8, "INVALID_NOTI_SUBTYPE"},
                             {259, "NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR"},
                             {768, "NUVARI_NOTI_SUBTYPE_CONNECT_ERROR"},
                             {1283, "NUVARI_NOTI_SUBTYPE_AIRPLAY_MODE_SEPARATE_DISPLAY"},
                             {1285, "NUVARI_NOTI_SUBTYPE_UNKNOWN"},
                             {1286, "INVALID_NOTI_SUBTYPE"}};
    for (const auto& c : subTypes)
        EXPECT_STREQ(NuvariCore_Convert_NOTI_SUBTYPE_to_STRING(static_cast<NUVARI_NOTI_SUBTYPE>(c.value)), c.name);
    EXPECT_TRUE(traced("(INVALID_NOTI_TYPE => 6)"));
    EXPECT_TRUE(traced("[DISP:WARN]"));
}

TEST_F(NotificationTest, CallbackMayAskForClientInformation) {
    registerRecorder();
    // Written on the engine thread and read here, hence atomic. It starts at 99 so that -1 can
    // only come from the request.
    std::atomic<long> answer{99};
    // The request is made on the thread that empties the queue. If it waited for a queued
    // notification, it would wait for itself.
    recorder().setHook([&](const RecordedNotification& n) {
        _NUVARI_UI_REQUEST_CLIENT_INFO info{};
        info.ClientID = n.clientId;
        answer = NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info);
    });
    send(42);
    ASSERT_TRUE(recorder().waitFor(1));
    EXPECT_EQ(answer.load(), -1) << "no session 42; the request returned instead of waiting on the queue";
}

TEST_F(NotificationTest, CleanupDiscardsPendingAfterTheRunningCallback) {
    registerRecorder();
    Gate gate;
    std::atomic<int> calls{0};
    recorder().setHook([&](const RecordedNotification&) {
        // Only the first call blocks. Later calls would still be counted, so a final count of 1
        // shows that the five queued ones were discarded.
        if (calls++ == 0) gate.enterAndWait();
    });
    send(1);
    ASSERT_TRUE(gate.awaitEntered());
    // Ids 2 to 6 pile up behind the blocked callback, each with a block that clean-up has to free.
    for (uint8_t i = 0; i < 5; ++i)
        NuvariCore_Notification_SendNoti(2 + i, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION,
                                         block(i), 8);
    // Clean-up needs a thread of its own: it blocks until the callback returns, and the test must
    // stay free to release the gate.
    auto cleanup = std::async(std::launch::async, [] { NuvariCore_Cleanup(); });
    EXPECT_EQ(cleanup.wait_for(100ms), std::future_status::timeout) << "clean-up waits for the running callback";
    gate.release();
    ASSERT_EQ(cleanup.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(calls.load(), 1);
    // The notification thread must be joined and the queue empty by the time clean-up returns.
    EXPECT_FALSE(Global.Noti.NotiThread.joinable());
    EXPECT_TRUE(Global.Noti.NotiQueue.empty());
    // Queued after clean-up: nothing runs to deliver it, so it goes at once.
    send(50);
    EXPECT_TRUE(traced("notification thread not running, ClientID: 50"));
}

}  // namespace
