// The screen packets: both headers byte for byte, and the sending of one frame
// to the sessions that show a display, over a device's real connections.
#include "screen_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "display_list.h"
#include "global.h"
#include "connection.h"
#include "request_processor.h"
#include "status.h"
#include "support/session_fixture.h"

namespace {

using ::testing::ElementsAreArray;

TEST(ScreenPacketTest, BothHeadersByteForByte) {
    uint8_t out[kScreenHeaderBufferSize];
    ASSERT_EQ(NuvariCore_Display_WriteScreenHeader(out, sizeof out, true, 1280, 800, 4), 38u);
    const uint8_t extended[38] = {
        0x01, 0x02, 0x02, 0x00, 0x08, 0x00, 0x20, 0x00, 0x00, 0x00,  // header, 32 bytes follow
        0x00, 0x05, 0x00, 0x00, 0x20, 0x03, 0x00, 0x00,              // 1280 x 800
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0x04, 0x00, 0x00, 0x00};  // frame length
    EXPECT_THAT(std::vector<uint8_t>(out, out + 38), ElementsAreArray(extended));
    ASSERT_EQ(NuvariCore_Display_WriteScreenHeader(out, sizeof out, false, 1280, 800, 4), 10u);
    const uint8_t plain[10] = {0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
    EXPECT_THAT(std::vector<uint8_t>(out, out + 10), ElementsAreArray(plain));
    // No room, or a length whose packet size would not fit in 32 bits: nothing.
    EXPECT_EQ(NuvariCore_Display_WriteScreenHeader(out, 37, true, 1, 1, 4), 0u);
    EXPECT_EQ(NuvariCore_Display_WriteScreenHeader(out, sizeof out, true, 1, 1, 0xFFFFFFF0u), 0u);
}

class ScreenSendTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        if (HasFatalFailure()) return;
        session = confirmed(device);
        ASSERT_TRUE(session);
        ASSERT_EQ(NuvariCore_Display_New(display), 0);
        display->MonitorIndex = 0;
        display->Width = 1280;
        display->Height = 800;
        session->DispInfo.store(display);
        session->ClientState = CLIENT_STATE_CONNECTED;
        session->ClientScreenPage = MIRVEL_SCREEN_DISPLAY_PAGE;
    }
    void describe(uint8_t clientExtra) {
        SET_DEVICE_INFO d = deviceDescription();
        d.client_extra = clientExtra;
        expectAnswer(device, MIRVEL_MINOR_SET_DEVICE, encodeRecord(d), 1, 0);
    }
    std::optional<WirePacket> frameOnScreen() { return device.read(CLIENT_SOCKET_SCREEN); }

    TestDevice device;
    std::shared_ptr<_CLIENT_CONTEXT> session;
    std::shared_ptr<_DISP_INFO> display;
};

TEST_F(ScreenSendTest, EachDeviceGetsTheLayoutItAskedForOnItsScreenConnection) {
    const uint8_t frame[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(NuvariCore_Display_SendSync(display, frame, 4), 0);
    auto packet = frameOnScreen();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->major, MIRVEL_MAJOR_DATA);
    EXPECT_EQ(packet->minor, MIRVEL_DATA_SCREEN);
    EXPECT_THAT(packet->payload, ElementsAreArray(frame));

    describe(kClientExtraScreenEx);
    session->ClientState = CLIENT_STATE_CONNECTED;  // the description does not start the session again
    ASSERT_EQ(NuvariCore_Display_SendSync(display, frame, 4), 0);
    packet = frameOnScreen();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->minor, MIRVEL_DATA_SCREEN_EX);
    ASSERT_EQ(packet->payload.size(), 32u);
    ScreenExInfo info;
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(packet->payload), info));
    EXPECT_EQ(info.width, 1280u);
    EXPECT_EQ(info.height, 800u);
    EXPECT_EQ(info.frameLength, 4u);
    EXPECT_THAT(std::vector<uint8_t>(packet->payload.begin() + 28, packet->payload.end()), ElementsAreArray(frame));
}

TEST_F(ScreenSendTest, SessionsAwayFromTheirDisplayGetNoFrameAndNoLongerHoldThePacingBack) {
    const uint8_t skipped[2] = {1, 2}, sent[3] = {3, 4, 5};
    struct Case {
        uint32_t page;
        CLIENT_STATE state;
        long result;
    };
    const Case cases[] = {
        {0, CLIENT_STATE_CONNECTED, NUVARI_ERR_NOT_ON_DISPLAY_PAGE},
        {MIRVEL_SCREEN_DISPLAY_PAGE, CLIENT_STATE_READY, NUVARI_ERR_NOT_CONNECTED},
    };
    for (const Case& c : cases) {
        session->ClientScreenPage = c.page;
        session->ClientState = c.state;
        NuvariCore_Socket_SetQCount(session, 9);
        EXPECT_EQ(NuvariCore_Display_SendSync(display, skipped, 2), c.result);
        EXPECT_EQ(session->QCount, 0);
    }
    // The next packet on the screen connection is the frame sent once the device is back.
    session->ClientScreenPage = MIRVEL_SCREEN_DISPLAY_PAGE;
    session->ClientState = CLIENT_STATE_CONNECTED;
    ASSERT_EQ(NuvariCore_Display_SendSync(display, sent, 3), 0);
    const auto packet = frameOnScreen();
    ASSERT_TRUE(packet);
    EXPECT_THAT(packet->payload, ElementsAreArray(sent));

    // A session bound without a screen connection is reported, the others still served.
    std::shared_ptr<_CLIENT_CONTEXT> bare;
    ASSERT_EQ(NuvariCore_Client_New(bare), 0);
    bare->ClientState = CLIENT_STATE_CONNECTED;
    bare->DispInfo.store(display);
    NuvariCore_Client_Add(bare);
    EXPECT_EQ(NuvariCore_Display_SendSync(display, sent, 3), NUVARI_ERR_NO_SCREEN_CONNECTION);
    EXPECT_TRUE(frameOnScreen());
    EXPECT_TRUE(traced("pClientConnection == NULL. Monitorindex 0"));
}

// The frame is not waited for: a write that fails is reported by the next
// frame to the same session, with the write's code, and the thread goes on.
TEST_F(ScreenSendTest, AFailedFrameWriteIsReportedAtTheNextFrame) {
    const uint8_t first[2] = {1, 2}, second[2] = {3, 4};
    ASSERT_EQ(NuvariCore_Display_SendSync(display, first, 2), 0);
    ASSERT_TRUE(frameOnScreen());
    // A screen connection whose socket is not open: every write queued on it
    // fails. Nothing reads it, so no teardown takes the session away before
    // the next frame (closing the device's own socket would race one).
    std::shared_ptr<_CLIENT_TCP_CONNECTION> dead;
    ASSERT_EQ(NuvariCore_Socket_ConnectionNew(dead), 0);
    session->ClientConnectionArray[CLIENT_SOCKET_SCREEN].store(dead);
    EXPECT_EQ(NuvariCore_Display_SendSync(display, second, 2), 0) << "the failure is not known yet";
    EXPECT_EQ(NuvariCore_Display_SendSync(display, second, 2), NUVARI_ERR_SOCKET_WRITE);
    EXPECT_TRUE(traced("NuvariCore_Socket_SendPacket_Sync2, error: -24. Monitor index 0"));
}

}  // namespace
