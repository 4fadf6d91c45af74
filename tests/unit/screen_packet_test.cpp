// The screen packets: both headers byte for byte, the sending of one frame to
// the sessions that show a display, over a device's real connections, and the
// first frames a display thread sends the devices that start.
#include "screen_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "display_list.h"
#include "global.h"
#include "connection.h"
#include "os/sim/sim_machine.h"
#include "request_processor.h"
#include "status.h"
#include "support/clock_mover.h"
#include "support/session_fixture.h"
#include "video_decoder.h"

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

// A decoder begins only with a key frame: a session gets none of the
// predicted frames that come before its first one, and the coder is asked for
// one at once. So again once the session is ready anew (its link's next device).
TEST_F(ScreenSendTest, ASessionsFramesBeginWithAKeyFrame) {
    const uint8_t predicted[2] = {1, 2}, key[3] = {3, 4, 5};
    for (const char* life : {"a new session", "the session ready anew"}) {
        SCOPED_TRACE(life);
        clearTraces();
        bool wanted = false;
        EXPECT_EQ(NuvariCore_Display_SendSync(display, predicted, 2, false, &wanted), 0);
        EXPECT_TRUE(wanted) << "a key frame is asked for";
        EXPECT_TRUE(traced("waits for a key frame. Monitorindex 0"));
        wanted = false;
        ASSERT_EQ(NuvariCore_Display_SendSync(display, key, 3, true, &wanted), 0);
        ASSERT_EQ(NuvariCore_Display_SendSync(display, predicted, 2, false, &wanted), 0);
        EXPECT_FALSE(wanted) << "predicted frames follow the key frame";
        // The key frame is the first on the connection: had the predicted one
        // gone out, it would have been read here.
        auto packet = frameOnScreen();
        ASSERT_TRUE(packet);
        EXPECT_THAT(packet->payload, ElementsAreArray(key));
        packet = frameOnScreen();
        ASSERT_TRUE(packet);
        EXPECT_THAT(packet->payload, ElementsAreArray(predicted));

        NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_INITIALIZING);
        NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_READY);
        NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_CONNECTED);
    }
}

// What the display thread sends started devices, with the engine on a manual
// clock: between two frames the thread sleeps until the next one is due, so
// sessions that end and start meanwhile are what it finds once the test moves
// the clock on, however soon one followed the other.
class ScreenStreamTest : public SessionFixture {
protected:
    void SetUp() override {
        auto& displays = os::sim::simMachine().displays();
        displays.removeAllScreens();
        const auto spec = os::sim::parseScreenSpec("320x240");
        ASSERT_TRUE(spec);
        ASSERT_NE(displays.addScreen(*spec), 0u);
        SessionFixture::SetUp();
        if (HasFatalFailure()) return;
        NuvariCore_SetMaxClient(64);
        clock = os::sim::simMachine().useManualClock();
    }
    void TearDown() override {
        // A display thread whose sessions ended stops its stream, which pauses
        // on the clock: the engine ends on the system's, the test's moving on.
        os::sim::simMachine().useSystemClock();
        std::optional<ClockMover> moving;
        if (clock) moving.emplace(clock);
        SessionFixture::TearDown();
        os::sim::simMachine().displays().resetScreens();
    }
    // A device that passed confirmation, watches the screen and started.
    std::shared_ptr<_CLIENT_CONTEXT> started(TestDevice& device) {
        auto session = confirmed(device);
        if (!session) return nullptr;
        expectAnswer(device, MIRVEL_MINOR_SET_RESOLUTION, encodeRecord(__RESOLUTION_INFO{320, 240, 2, 0}), 1, 0);
        expectStarted(device);
        return session;
    }
    // The device's next screen frame; the clock moves on a frame period at a
    // time while none comes (a frame the device does not get still takes one).
    std::optional<std::vector<uint8_t>> nextFrame(TestDevice& device) {
        for (int i = 0; i < 50; ++i) {
            if (auto packet = device.read(CLIENT_SOCKET_SCREEN, std::chrono::milliseconds(100))) return packet->payload;
            clock->advance(std::chrono::milliseconds(34));
        }
        return std::nullopt;
    }
    // A fresh decoder, as the device's own, must take the frame as it comes.
    static void expectKeyFrame(const std::vector<uint8_t>& frame) {
        EXPECT_EQ(devicesim::isKeyFrame(frame), std::optional<bool>(true));
        devicesim::VideoDecoder decoder;
        int pictures = 0;
        std::string why;
        EXPECT_TRUE(decoder.decode(frame, pictures, why)) << why;
        EXPECT_EQ(pictures, 1);
    }
    // The first device gets its first frame, the display thread sleeps until
    // the next is due, and another device starts meanwhile.
    void nextSessionsFirstFrame(bool firstLeaves) {
        TestDevice first("127.0.3.1"), next("127.0.3.2");
        ASSERT_TRUE(started(first));
        // The first frame comes without the clock: nothing waits before it.
        const auto opening = first.read(CLIENT_SOCKET_SCREEN);
        ASSERT_TRUE(opening);
        expectKeyFrame(opening->payload);
        if (firstLeaves) expectAnswer(first, MIRVEL_MINOR_STOP, {}, 1, 0);
        ASSERT_TRUE(started(next));
        const auto frame = nextFrame(next);
        ASSERT_TRUE(frame);
        expectKeyFrame(*frame);
        if (!firstLeaves) {
            EXPECT_TRUE(nextFrame(first)) << "the first device is still sent frames";
        }
    }

    std::shared_ptr<os::ManualClock> clock;
};

TEST_F(ScreenStreamTest, TheFirstFrameOfASessionRightAfterTheLastOneIsAKeyFrame) {
    nextSessionsFirstFrame(true);
}

TEST_F(ScreenStreamTest, TheFirstFrameOfASessionBesideAnotherIsAKeyFrame) {
    nextSessionsFirstFrame(false);
}

}  // namespace
