// The keep-alive and the synchronous senders, on the machine's clock: a
// session on its display page is not disturbed, and a device that stops
// reading can hold up neither its sender nor the engine's sleep.
#include "packet_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "global.h"
#include "support/session_fixture.h"

namespace {

using namespace std::chrono_literals;
constexpr int kControl = CLIENT_SOCKET_CONTROL;

class PacketSenderTest : public SessionFixture {
protected:
    void SetUp() override {
        // The clock first: the keep-alive thread then paces itself by it.
        clock = os::sim::simMachine().useManualClock();
        SessionFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(clock->awaitSleepers(kIdleEngineSleepers));
    }
    // A pass of the keep-alive, then a ping: its answer comes after anything the pass sent.
    static int keepAlivesOfOnePass(TestDevice& device) {
        const int before = device.keepAlives(kControl);
        NuvariCore_Socket_SendReq_CheckConnectionPass();
        EXPECT_TRUE(device.request(kControl, MIRVEL_MINOR_CHKCONNECTION));
        return device.keepAlives(kControl) - before;
    }

    std::shared_ptr<os::ManualClock> clock;
};

TEST_F(PacketSenderTest, KeepAliveSkipsTheDisplayPageAndSessionsThatAreNotReady) {
    TestDevice device;
    auto session = confirmed(device);
    ASSERT_TRUE(session);
    EXPECT_EQ(keepAlivesOfOnePass(device), 1) << "a ready session";
    expectStarted(device);
    EXPECT_EQ(keepAlivesOfOnePass(device), 0) << "on its display page";
    ASSERT_TRUE(device.send(kControl, MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_VIEW_CHANGED, u32Bytes(2)));
    ASSERT_TRUE(device.request(kControl, MIRVEL_MINOR_CHKCONNECTION));  // the page is taken by now
    EXPECT_EQ(keepAlivesOfOnePass(device), 1) << "on another page";
    session->ClientState = CLIENT_STATE_USBC_OPENED;
    EXPECT_EQ(keepAlivesOfOnePass(device), 0);
    session->ClientState = CLIENT_STATE_CONNECTED;

    // The thread's own pace: one a second, exactly the ten bytes of the request.
    ASSERT_TRUE(clock->awaitSleepers(1));
    clock->advance(1s);
    EXPECT_TRUE(device.awaitKeepAlives(kControl, 1));
    EXPECT_TRUE(device.setAside().empty());
}

TEST_F(PacketSenderTest, ASyncSendToADeviceThatStopsReadingGivesUpAndClosesTheConnection) {
    TestDevice device;
    auto session = confirmed(device);
    ASSERT_TRUE(session);
    auto screen = NuvariCore_Client_Connection(*session, CLIENT_SOCKET_SCREEN);
    std::vector<uint8_t> frame(64u << 20, 0xAB);
    auto sending = std::async(std::launch::async, [&] {
        return NuvariCore_Socket_SendPacket_Sync2(session, screen, frame.data(), static_cast<int>(frame.size()));
    });
    // The engine's idle threads and the sender wait on the clock.
    ASSERT_TRUE(clock->awaitSleepers(kIdleEngineSleepers + 1));
    EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);
    clock->advance(kSyncSendTimeout);
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sending.get(), -24);
    EXPECT_TRUE(traced("write did not complete within 5000 ms; closing the connection"));
    // The stalled connection's close takes the whole session down.
    EXPECT_TRUE(device.closedByMac(kControl));
    ASSERT_TRUE(NotificationRecorder::instance().waitFor(2));
    EXPECT_GE(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u);
}

TEST_F(PacketSenderTest, SleepIsNotHeldUpByASendThatCannotFinish) {
    TestDevice device;
    auto session = confirmed(device);
    ASSERT_TRUE(session);
    expectStarted(device);
    auto screen = NuvariCore_Client_Connection(*session, CLIENT_SOCKET_SCREEN);
    std::vector<uint8_t> frame(64u << 20, 0xCD);
    auto sending = std::async(std::launch::async, [&] {
        return NuvariCore_Socket_SendPacket_Sync2(session, screen, frame.data(), static_cast<int>(frame.size()));
    });
    ASSERT_TRUE(clock->awaitSleepers(kIdleEngineSleepers + 1));
    EXPECT_EQ(NuvariCore_SystemSleep(), 0);
    // The sleep closed the connection under the write, which ends it.
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sending.get(), -24);
}

}  // namespace
