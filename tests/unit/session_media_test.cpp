// What started devices get from the Mac besides the screen: the key-state
// notice on their control connection, the Mac's sound as MP3 on their sound
// connection while they asked for sound and show the display page, and the
// cursor on their cursor connection while it is on the display they show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

#include "connection.h"
#include "display_list.h"
#include "hid_input.h"
#include "loop_socket.h"
#include "packet_sender.h"
#include "sound.h"
#include "support/mp3_decode.h"
#include "support/session_fixture.h"
#include "support/tone_detector.h"
#include "ui_request.h"

namespace {

using namespace std::chrono_literals;
constexpr int kControl = CLIENT_SOCKET_CONTROL;
constexpr int kSound = CLIENT_SOCKET_SOUND;
constexpr int kCursor = CLIENT_SOCKET_CURSOR;

class SessionMediaTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        if (HasFatalFailure()) return;
        NuvariCore_SetMaxClient(64);
    }

    // A confirmed session whose description asks for sound or not.
    std::shared_ptr<_CLIENT_CONTEXT> confirmedAsking(TestDevice& device, bool sound) {
        auto session = connect(device);
        if (!session) return nullptr;
        SET_DEVICE_INFO d = deviceDescription();
        d.sound.OnOff = sound ? 1 : 0;
        expectAnswer(device, MIRVEL_MINOR_SET_DEVICE, encodeRecord(d), 1, 0);
        expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"1234"), 1, 0);
        return session;
    }
    // Started, with the key-state notice of its own start read; every session
    // started before it hears of this start too.
    std::shared_ptr<_CLIENT_CONTEXT> started(TestDevice& device, bool sound,
                                             std::initializer_list<TestDevice*> startedBefore = {}) {
        auto session = confirmedAsking(device, sound);
        if (!session) return nullptr;
        expectStarted(device);
        for (TestDevice* other : startedBefore) expectKeyStateNotice(*other);
        return session;
    }
    std::unique_ptr<TestDevice> device() {
        return std::make_unique<TestDevice>("127.0.2." + std::to_string(++devices_));
    }

    // The next packet on the connection is the answer to a ping: nothing came before it.
    static bool nothingBeforeAPing(TestDevice& device) {
        const auto reply = device.request(kControl, MIRVEL_MINOR_CHKCONNECTION);
        return reply && reply->major == MIRVEL_MAJOR_RESPONSE && reply->minor == MIRVEL_MINOR_CHKCONNECTION;
    }
    // No byte is waiting on the connection now.
    static bool nothingWaiting(TestDevice& device, int role) {
        pollfd p{device.fd(role), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    // Puts a connection that cannot be written in the slot; the former one comes back.
    static std::shared_ptr<_CLIENT_TCP_CONNECTION> breakSlot(_CLIENT_CONTEXT& session, int role) {
        auto broken = std::make_shared<_CLIENT_TCP_CONNECTION>();
        broken->ConnectionType = 99;
        return session.ClientConnectionArray[role].exchange(broken);
    }
    static void askForSound(_CLIENT_CONTEXT& session) {
        std::lock_guard<std::mutex> g(session.ClientInfoLock);
        session.SetDeviceInfo->sound.OnOff = 1;
    }

    int devices_ = 0;
};

TEST_F(SessionMediaTest, TheKeyStateNoticeGoesToEveryStartedSessionPastAFailedOne) {
    auto first = device(), waiting = device(), last = device();
    auto a = started(*first, false);
    ASSERT_TRUE(a);
    ASSERT_TRUE(confirmedAsking(*waiting, false));
    auto c = started(*last, false, {first.get()});
    ASSERT_TRUE(c);

    NuvariCore_HID_SendNotification(1, 2, 1);
    for (TestDevice* d : {first.get(), last.get()}) {
        const auto notice = d->read(kControl);
        ASSERT_TRUE(notice);
        EXPECT_EQ(wireBytes(notice->major, notice->minor, notice->payload),
                  (std::vector<uint8_t>{1, 2, 3, 0, 4, 0, 4, 0, 0, 0, 1, 0, 1, 0}))
            << "only a flag of exactly 1 is set";
    }
    EXPECT_TRUE(nothingBeforeAPing(*waiting)) << "a session that has not started hears nothing";

    const auto control = breakSlot(*a, kControl);
    NuvariCore_HID_SendNotification(0, 0, 0);
    a->ClientConnectionArray[kControl].store(control);
    EXPECT_TRUE(traced("NuvariCore_Socket_SendPacket_Sync failed."));
    expectKeyStateNotice(*last);
    EXPECT_TRUE(nothingBeforeAPing(*first));
}

// The key-state notice is queued, never waited for: the START that sends it
// may be handled on a thread of its own with the packet lock held, while the
// loop that would write it waits for that lock with the device's next request.
// Here the loop is held up as it would be; the notice goes out once it runs.
TEST_F(SessionMediaTest, TheKeyStateNoticeNeverWaitsForTheLoopThatWritesIt) {
    auto device = this->device();
    auto session = started(*device, false);
    ASSERT_TRUE(session);
    boost::asio::io_context* loop = NuvariCore_Socket_ConnectionLoop(*NuvariCore_Client_Connection(*session, kControl));
    ASSERT_TRUE(loop);
    std::promise<void> held, letGo;
    NuvariCore_Loop_Run(*loop, [&held, gate = letGo.get_future().share()] {
        held.set_value();
        gate.wait();
    });
    held.get_future().wait();
    auto sent = std::async(std::launch::async, [] { NuvariCore_HID_SendNotification(0, 0, 0); });
    const bool returned = sent.wait_for(20s) == std::future_status::ready;
    letGo.set_value();
    ASSERT_TRUE(returned) << "the notice waits for the loop";
    sent.get();
    expectKeyStateNotice(*device);
    EXPECT_TRUE(nothingBeforeAPing(*device)) << "the connection was given up";
}

// One batch, as the sound thread hands it over; sound itself stays off, so
// the thread sends nothing of its own meanwhile.
TEST_F(SessionMediaTest, ASoundPacketGoesToStartedSessionsOnTheirDisplayPageThatAskedForSound) {
    auto quiet = device(), away = device(), notStarted = device(), one = device(), two = device();
    auto q = started(*quiet, false);
    auto w = started(*away, false, {quiet.get()});
    auto n = confirmedAsking(*notStarted, false);
    auto o = started(*one, false, {quiet.get(), away.get()});
    auto t = started(*two, false, {quiet.get(), away.get(), one.get()});
    ASSERT_TRUE(q && w && n && o && t);
    for (auto* s : {w.get(), n.get(), o.get(), t.get()}) askForSound(*s);
    ASSERT_TRUE(away->send(kControl, MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_VIEW_CHANGED, u32Bytes(2)));
    ASSERT_TRUE(nothingBeforeAPing(*away));  // the page is taken by now

    const std::vector<uint8_t> payload = {0xFF, 0xFB, 0x50, 0xC4, 7, 7};
    const auto packet = wireBytes(MIRVEL_MAJOR_DATA, MIRVEL_DATA_SOUND, payload);
    EXPECT_EQ(NuvariCore_Sound_SendToClients(packet), 2);
    for (TestDevice* d : {one.get(), two.get()}) {
        const auto got = d->read(kSound);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->major, MIRVEL_MAJOR_DATA);
        EXPECT_EQ(got->minor, MIRVEL_DATA_SOUND);
        EXPECT_EQ(got->payload, payload);
    }
    // The others come earlier in the list: had they been sent to, it would be there already.
    for (TestDevice* d : {quiet.get(), away.get(), notStarted.get()}) EXPECT_TRUE(nothingWaiting(*d, kSound));

    // A failed send ends the batch: the sessions after it get nothing this time.
    const auto sound = breakSlot(*o, kSound);
    EXPECT_LT(NuvariCore_Sound_SendToClients(packet), 0);
    o->ClientConnectionArray[kSound].store(sound);
    EXPECT_TRUE(traced("error: NuvariCore_Socket_SendPacket, error:"));
    EXPECT_TRUE(nothingWaiting(*two, kSound));
}

// The whole road of the Mac's sound: the loopback device's signal captured,
// encoded by the sound thread and received by the device that asked for it.
TEST_F(SessionMediaTest, TheMacsSoundReachesTheDeviceAsMp3WithBothTones) {
    // The thread has seen the application's callback and made its encoder.
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
        ready = traced("audio_frame_size: 9216");
        if (!ready) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ready);
    auto quiet = device(), away = device(), listener = device();
    ASSERT_TRUE(started(*quiet, false));
    ASSERT_TRUE(started(*away, true, {quiet.get()}));
    ASSERT_TRUE(away->send(kControl, MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_VIEW_CHANGED, u32Bytes(2)));
    ASSERT_TRUE(nothingBeforeAPing(*away));
    ASSERT_TRUE(started(*listener, true, {quiet.get(), away.get()}));

    std::vector<uint8_t> stream;
    size_t packets = 0;
    while (packets < 14) {
        const auto got = listener->read(kSound);
        ASSERT_TRUE(got) << "sound stopped after " << packets << " packets";
        ASSERT_EQ(got->minor, MIRVEL_DATA_SOUND);
        ASSERT_LE(got->payload.size(), SoundPacket::kMaxPayload);
        stream.insert(stream.end(), got->payload.begin(), got->payload.end());
        ++packets;
    }
    EXPECT_TRUE(nothingWaiting(*quiet, kSound)) << "asked for no sound";
    EXPECT_TRUE(nothingWaiting(*away, kSound)) << "on another page";

    const DecodedSound decoded = decodeMp3(stream);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.frames, static_cast<int>(4 * packets)) << "four whole MP3 frames a packet";
    ASSERT_EQ(decoded.channels, 2);
    // Past the encoder's delay each channel carries its own tone.
    const size_t skip = 4096 * 2;
    ASSERT_GT(decoded.samples.size(), skip + 16384);
    const std::span<const float> settled(decoded.samples.data() + skip, 16384);
    EXPECT_GT(toneShare(channel(settled, 2, 0), 1000, decoded.sampleRate), 0.8);
    EXPECT_GT(toneShare(channel(settled, 2, 1), 440, decoded.sampleRate), 0.8);
}

// The Mac has a retina screen of 1280 x 800 points at the origin (display 0)
// and a second screen of 1920 x 1080 to its right (display 1); the device
// shows display 0.
class CursorThreadTest : public SessionMediaTest {
protected:
    void SetUp() override {
        // From the built-in screen alone, which the first screen given replaces.
        ASSERT_TRUE(os::sim::simMachine().configure("screens", "default"));
        ASSERT_TRUE(os::sim::simMachine().configure("screen", "2560x1600 scale=2"));
        ASSERT_TRUE(os::sim::simMachine().configure("screen", "1920x1080 at=1280,0"));
        os::sim::simMachine().simCursor().reset();
        SessionMediaTest::SetUp();
        if (HasFatalFailure()) return;
        viewer_ = device();
        session_ = started(*viewer_, false);
        ASSERT_TRUE(session_);
        auto shown = NuvariCore_Display_Find(uint16_t{0});
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->BackingScale, 2);
        session_->DispInfo.store(shown);
    }
    void TearDown() override {
        SessionMediaTest::TearDown();
        os::sim::simMachine().configure("screens", "default");
        os::sim::simMachine().simCursor().reset();
    }

    struct Seen {
        uint8_t found = 0;
        int32_t x = 0, y = 0, type = 0;
        std::vector<uint8_t> png;
    };
    std::optional<Seen> nextCursor() {
        const auto packet = viewer_->read(kCursor);
        if (!packet || packet->major != MIRVEL_MAJOR_DATA || packet->minor != MIRVEL_DATA_CURSOR_INPUT_EX)
            return std::nullopt;
        __CURSOR_INPUT_EX c;
        if (!decodeRecord(packet->payload, c) || packet->payload.size() != c.imageLength + 18) return std::nullopt;
        const auto image = packet->payload.begin() + __CURSOR_INPUT_EX::kSize;
        return Seen{c.bCursorFound, c.x, c.y, c.cursorType, std::vector<uint8_t>(image, image + c.imageLength)};
    }
    // The pointer moves; the next cursor packet the device gets must be this one.
    void expectNext(double x, double y, uint8_t found, int32_t wantX, int32_t wantY) {
        os::sim::simMachine().simInput().warpPointer({x, y});
        const auto seen = nextCursor();
        ASSERT_TRUE(seen) << "no cursor packet for " << x << "," << y;
        EXPECT_EQ(seen->found, found) << x << "," << y;
        EXPECT_EQ(seen->x, wantX) << x << "," << y;
        EXPECT_EQ(seen->y, wantY) << x << "," << y;
    }
    // The pass for the pointer's new place has run when the session's visibility changed.
    bool shownBecomes(uint8_t shown) {
        for (int i = 0; i < 500; ++i) {
            if (session_->CursorShown == shown) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::unique_ptr<TestDevice> viewer_;
    std::shared_ptr<_CLIENT_CONTEXT> session_;
};

// The picture's corner (the hot spot is 4, 4) in the display's pixels; one
// packet when the cursor leaves for the other screen, none while it stays away
// or while the device shows another page, whose visibility still follows it.
TEST_F(CursorThreadTest, TheDeviceSeesTheCursorOnItsDisplayAndOnePacketWhenItLeaves) {
    os::sim::simMachine().simInput().warpPointer({100, 100});
    std::optional<Seen> seen;
    for (int i = 0; i < 50; ++i) {  // packets for where the pointer was before may come first
        seen = nextCursor();
        if (!seen || (seen->x == 192 && seen->y == 192)) break;
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->x, 192);
    EXPECT_EQ(seen->found, 1);
    EXPECT_EQ(seen->type, 1);
    EXPECT_EQ(seen->png, os::sim::simMachine().simCursor().currentSystemCursor()->png);

    expectNext(1500, 500, 0, (1496 - 0) * 2, (496 - 0) * 2);
    os::sim::simMachine().simInput().warpPointer({1600, 600});
    expectNext(200, 100, 1, 392, 192);

    ASSERT_TRUE(viewer_->send(kControl, MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_VIEW_CHANGED, u32Bytes(2)));
    ASSERT_TRUE(nothingBeforeAPing(*viewer_));
    os::sim::simMachine().simInput().warpPointer({1500, 500});
    EXPECT_TRUE(shownBecomes(0));
    ASSERT_TRUE(viewer_->send(kControl, MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_VIEW_CHANGED, u32Bytes(1)));
    ASSERT_TRUE(nothingBeforeAPing(*viewer_));
    expectNext(300, 100, 1, 592, 192);
}

// Asleep, the screens show no cursor: one packet hides it, then none comes
// until they wake.
TEST_F(CursorThreadTest, SleepingScreensHideTheCursorOnce) {
    os::sim::simMachine().simInput().warpPointer({100, 100});
    ASSERT_TRUE(shownBecomes(1));
    ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SCREENS_SLEEP, nullptr), 0);
    std::optional<Seen> seen;
    os::sim::simMachine().simInput().warpPointer({120, 100});
    for (int i = 0; i < 50; ++i) {  // the packets of the first passes
        seen = nextCursor();
        if (!seen || seen->found == 0) break;
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->x, 232);
    // A pass while asleep sends nothing more; its trace tells that it ran.
    const size_t passes = tracedCount("screen_sleep_state: 1");
    os::sim::simMachine().simInput().warpPointer({140, 100});
    bool passed = false;
    for (int i = 0; i < 500 && !passed; ++i) {
        passed = tracedCount("screen_sleep_state: 1") > passes;
        if (!passed) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(passed);
    ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SCREENS_WAKE, nullptr), 0);
    expectNext(160, 100, 1, 312, 192);
}

}  // namespace
