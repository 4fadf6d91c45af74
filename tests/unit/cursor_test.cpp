/*
 * Follows the cursor from the simulated machine to the devices: its picture is read into a packet,
 * the display under the pointer is found, a session's share is worked out, and whole turns of the
 * watch are run. The tests set pointer and picture in the shared sim and parse the packets back
 * into fields. A turn builds on what earlier turns left in the watch and in the sessions'
 * CursorShown, so the order of turns within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "byte_order.h"
#include "cursor.h"
#include "global.h"
#include "os/sim/sim_machine.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

os::sim::SimMachine& sim() { return os::sim::simMachine(); }

// Two screens and the whole desktop: a 1920 x 1080 screen at the origin and a
// retina screen of 1440 x 900 points to its left.
const CursorDisplay kMain{0, 0, 0, 1920, 1080, 1};
const CursorDisplay kRetina{1, -1440, 360, 2880, 1800, 2};
// The box around both screens: 1440 + 1920 = 3360 points wide and 360 + 900 = 1260 high. The
// retina screen counts with half its pixels, 2880 x 1800 at scale 2.
const CursorDisplay kDesktop{100, -1440, 0, 3360, 1260, 1};
const std::vector<CursorDisplay> kDisplays{kMain, kRetina, kDesktop};

struct Payload {
    uint8_t found;
    int32_t x, y, type;
    uint32_t length;
    std::vector<uint8_t> image;
};

Payload parse(std::span<const uint8_t> packet) {
    le::ByteReader r(packet);
    // The fields follow a 10-byte header: found at 10, x at 11, y at 15, type at 19 and the
    // picture's length at 23. The picture starts at 27.
    Payload p{r.u8(10), r.i32(11), r.i32(15), r.i32(19), r.u32(23), {}};
    // The image stays empty when the packet is shorter than its length field claims, so a bad
    // length fails a comparison instead of reading past the end.
    if (r.has(27, p.length)) p.image.assign(packet.begin() + 27, packet.begin() + 27 + p.length);
    return p;
}

class CursorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sim is one shared object, so pointer and picture go back to their defaults before a
        // test. The packet must be allocated before its payload can be written.
        sim().simInput().reset();
        sim().simCursor().reset();
        ASSERT_EQ(packet_.allocate(), 0);
    }
    CursorPacket packet_;
};

TEST_F(CursorTest, PacketCarriesThePictureAndItsHotSpot) {
    const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    // 3 x 2 pixels of four bytes each make up the 24 bytes above. The fractional hot spot (1.7,
    // 0.2) is there to show truncation to (1, 0).
    ASSERT_TRUE(sim().simCursor().setPicturePixels(3, 2, rgba, {1.7, 0.2}));
    const auto png = sim().simCursor().currentSystemCursor()->png;
    ASSERT_THAT(std::vector<uint8_t>(png.begin(), png.begin() + 8), ElementsAre(0x89, 'P', 'N', 'G', 13, 10, 26, 10));

    ASSERT_EQ(NuvariCore_Get_MacoscursorImage(packet_.payload(), kCursorImageCapacity), 0);
    // Completes the packet once the picture is in the payload, because the header's length depends
    // on the picture's size.
    packet_.finish();
    const auto bytes = packet_.bytes();
    // Besides the picture there are 10 header bytes, 17 bytes of fields and one trailing byte. The
    // length in the header leaves out the header itself, hence the picture's size + 18.
    ASSERT_EQ(bytes.size(), 10 + png.size() + 18);
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6), ElementsAre(1, 2, 2, 0, 7, 0));
    EXPECT_EQ(le::get32(bytes.data() + 6), png.size() + 18);
    const Payload p = parse(bytes);
    EXPECT_EQ(p.x, 1) << "the hot spot, truncated";
    EXPECT_EQ(p.y, 0);
    EXPECT_EQ(p.type, 1);
    EXPECT_EQ(p.image, png);
    EXPECT_EQ(bytes.back(), 0) << "the trailing byte";
}

TEST_F(CursorTest, PictureTooLargeIsLeftOutNotTruncated) {
    ASSERT_EQ(NuvariCore_Get_MacoscursorImage(packet_.payload(), kCursorImageCapacity), 0);  // cursorType becomes 1
    struct Case {
        size_t size;
        long result;
    } cases[] = {{kCursorImageCapacity, 0}, {kCursorImageCapacity + 1, -10}, {100000, -10}};
    for (const auto& c : cases) {
        sim().simCursor().setPicture(std::vector<uint8_t>(c.size, 0xAB), {3, 3});
        EXPECT_EQ(NuvariCore_Get_MacoscursorImage(packet_.payload(), kCursorImageCapacity), c.result) << c.size;
        packet_.finish();
        const Payload p = parse(packet_.bytes());
        if (c.result == 0) {
            EXPECT_EQ(packet_.bytes().size(), size_t(kCursorSendBufferSize)) << "the largest picture fills the buffer";
            EXPECT_EQ(p.length, c.size);
        } else {
            // Only the header, the fields and the trailing byte remain, 28 bytes in all. The hot
            // spot (3, 3) is dropped along with the picture, so x reads 0.
            EXPECT_EQ(packet_.bytes().size(), 10u + 18u) << c.size;
            EXPECT_EQ(p.length, 0u);
            EXPECT_EQ(p.x, 0);
            EXPECT_EQ(p.type, 1) << "the kind of cursor stays";
        }
    }
    // A hidden cursor gives -1 and not the -10 of an oversized picture, but the packet still
    // finishes as a valid one without a picture.
    sim().simCursor().setVisible(false);
    EXPECT_EQ(NuvariCore_Get_MacoscursorImage(packet_.payload(), kCursorImageCapacity), -1);
    packet_.finish();
    EXPECT_EQ(parse(packet_.bytes()).length, 0u);
    std::vector<uint8_t> tiny(20);
    EXPECT_EQ(NuvariCore_Get_MacoscursorImage(tiny, kCursorImageCapacity), -1) << "capacity beyond the buffer";
}

TEST(CursorGeometryTest, DisplayHoldsPointsWithinTenPointsOfItsEdges) {
    // The margin is in points. The main screen ends at 1920, so 1930 is inside and 1931 outside.
    // The retina screen spans 2880 / 2 = 1440 points from -1440, so its right edge is 0, and 10 is
    // inside while 11 is not.
    struct Case {
        int x, y;
        const CursorDisplay* display;
        bool inside;
    } cases[] = {
        {-10, 0, &kMain, true},     {-11, 0, &kMain, false},   {1930, 1090, &kMain, true},
        {1931, 5, &kMain, false},   {5, -11, &kMain, false},   {10, 400, &kRetina, true},
        {11, 400, &kRetina, false}, {-1450, 350, &kRetina, true}, {0, 0, nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NuvariCore_Cursor_IsPositionInDisplay(c.x, c.y, c.display), c.inside) << c.x << "," << c.y;

    EXPECT_EQ(NuvariCore_Cursor_FindDisplay(kDisplays, 5, 5), &kDisplays[0]);
    // The point lies in the margin of the main screen and also on the retina screen, so the order
    // of the list decides.
    EXPECT_EQ(NuvariCore_Cursor_FindDisplay(kDisplays, -5, 400), &kDisplays[0]) << "first match wins";
    EXPECT_EQ(NuvariCore_Cursor_FindDisplay(kDisplays, -100, 100), nullptr) << "only the whole desktop holds it";
    // Nine entries lie far away and only the tenth holds the point (5, 5).
    std::vector<CursorDisplay> ten(10, CursorDisplay{0, 5000, 5000, 100, 100, 1});
    ten[9].PositionX = 0;
    ten[9].PositionY = 0;
    EXPECT_EQ(NuvariCore_Cursor_FindDisplay(ten, 5, 5), nullptr) << "only nine entries are looked at";
}

TEST(CursorSessionTest, WhatEachSessionGets) {
    const CursorDisplay scale2{0, 0, 0, 3840, 2160, 2};
    // A session lists its display, then ready, started, cursor connection, display page and
    // whether the cursor was shown. A delivery lists skipped, send, found, x and y. At scale 2 the
    // point 96 becomes pixel 192; on the whole desktop, x = -1000 becomes -1000 + 1440 = 440. Off
    // the display, a session that showed the cursor gets one hidden packet, and one that did not
    // gets none.
    struct Case {
        const char* name;
        CursorSession session;
        int px, py;
        bool drawn, sleeping;
        CursorDelivery expected;
    } cases[] = {
        {"scaled into pixels", {&scale2, true, true, true, true, 0}, 96, 96, false, false, {false, true, 1, 192, 192}},
        {"whole desktop in points", {&kDesktop, true, true, true, true, 0}, -1000, 500, false, false,
         {false, true, 1, 440, 500}},
        {"other page: not sent, but followed",
         {&kMain, true, true, true, false, 0}, 100, 100, false, false, {false, false, 1, 100, 100}},
        {"leaving: one last packet", {&kMain, true, true, true, true, 1}, 3000, 100, false, false,
         {false, true, 0, 3000, 100}},
        {"gone: nothing", {&kMain, true, true, true, true, 0}, 3000, 100, false, false, {false, false, 0, 3000, 100}},
        {"screens asleep", {&kMain, true, true, true, true, 1}, 10, 10, false, true, {false, true, 0, 10, 10}},
        {"drawn into the frames", {&kMain, true, true, true, true, 0}, 10, 10, true, false, {false, false, 0, 10, 10}},
        {"not started", {&kMain, true, false, true, true, 1}, 10, 10, false, false, {}},
        {"no cursor connection", {&kMain, true, true, false, true, 1}, 10, 10, false, false, {}},
        {"no display", {nullptr, true, true, true, true, 1}, 10, 10, false, false, {}},
        {"whole desktop, point on no screen", {&kDesktop, true, true, true, true, 1}, -100, 100, false, false, {}},
    };
    for (const auto& c : cases) {
        const CursorDelivery d = NuvariCore_Cursor_ForSession(c.session, kDisplays, c.px, c.py, c.drawn, c.sleeping);
        EXPECT_EQ(d.skipped, c.expected.skipped) << c.name;
        // The other fields are compared only for a session that was not skipped.
        if (d.skipped) continue;
        EXPECT_EQ(d.send, c.expected.send) << c.name;
        EXPECT_EQ(d.found, c.expected.found) << c.name;
        EXPECT_EQ(d.x, c.expected.x) << c.name;
        EXPECT_EQ(d.y, c.expected.y) << c.name;
    }
}

// The watch as its thread runs it: the pointer moves, the watch reads it and
// decides whether anybody hears of it.
class CursorWatchTest : public CursorTest {
protected:
    struct Turn {
        std::chrono::milliseconds wait;
        std::vector<Payload> sent;  // one per packet, in session order
    };
    Turn turn(uint8_t zoomed = 0, bool sleeping = false) {
        Turn t;
        // Packets are parsed inside the callback because a span does not own the bytes it shows.
        t.wait = NuvariCore_Cursor_WatchTurn(watch_, packet_, sessions_, kDisplays, zoomed, sleeping,
                                             [&](size_t, std::span<const uint8_t> bytes) { t.sent.push_back(parse(bytes)); });
        return t;
    }
    // Kept for the whole test, so that a turn can be compared with the one before it.
    CursorWatch watch_;
    std::vector<CursorSession> sessions_{{&kMain, true, true, true, true, 0}};
};

TEST_F(CursorWatchTest, RestingCursorIsSentOnlyWhenSomethingChanges) {
    // The position is rounded to (100, 201) and then moved back by the hot spot, giving (96, 197).
    // The picture's own hot spot is truncated instead.
    sim().simInput().warpPointer({100.4, 200.6});
    const Turn first = turn();
    ASSERT_EQ(first.sent.size(), 1u);
    EXPECT_EQ(first.wait, 20ms);
    EXPECT_EQ(first.sent[0].found, 1);
    EXPECT_EQ(first.sent[0].x, 100 - 4) << "the sim's arrow has its hot spot at (4, 4)";
    EXPECT_EQ(first.sent[0].y, 201 - 4);
    // A resting cursor is therefore sent twice before it falls silent, which is why other tests
    // take two turns before their real step.
    EXPECT_EQ(turn().sent.size(), 1u) << "the kind of cursor changed when the picture was first read";
    for (int i = 0; i < 3; ++i) {
        const Turn t = turn();
        EXPECT_TRUE(t.sent.empty());
        EXPECT_EQ(t.wait, 40ms);
    }
    sim().simInput().warpPointer({101, 201});
    EXPECT_EQ(turn().sent.size(), 1u) << "moved";
    EXPECT_TRUE(turn().sent.empty());
    // The pointer has not moved; the new zoom value alone causes the packet. The next turn with
    // the same value is silent again.
    EXPECT_EQ(turn(1).sent.size(), 1u) << "zoom changed";
    EXPECT_TRUE(turn(1).sent.empty());
}

TEST_F(CursorWatchTest, ThePacesComeFromTheEnginesCursorInterval) {
    // This is a global that the fixture does not reset, so the test puts 20 back at the end. A
    // turn that sends waits one interval, 35 ms, and a resting one waits two, 70 ms.
    Global.Cursor.CursorInterval = 35;
    sim().simInput().warpPointer({300, 300});
    EXPECT_EQ(turn().wait, 35ms) << "after a send pass";
    turn();
    EXPECT_EQ(turn().wait, 70ms) << "resting on a shown display";
    Global.Cursor.CursorInterval = 20;
}

TEST_F(CursorWatchTest, LeavingTheShownDisplaySendsOneHiddenPacket) {
    sim().simInput().warpPointer({500, 500});
    turn();
    turn();
    sim().simInput().warpPointer({-700, 800});  // onto the retina screen, which no device shows
    const Turn leaving = turn();
    ASSERT_EQ(leaving.sent.size(), 1u);
    EXPECT_EQ(leaving.sent[0].found, 0);
    // The cleared flag is what keeps the following turns from sending the hidden packet again.
    EXPECT_EQ(sessions_[0].CursorShown, 0);
    for (int i = 0; i < 3; ++i) {
        const Turn t = turn();
        EXPECT_TRUE(t.sent.empty());
        // With the cursor on no shown display the wait is 50 ms, longer than the 40 ms of a cursor
        // resting on one.
        EXPECT_EQ(t.wait, 50ms);
    }
    sim().simInput().warpPointer({600, 500});
    const Turn back = turn();
    ASSERT_EQ(back.sent.size(), 1u);
    EXPECT_EQ(back.sent[0].found, 1);
}

TEST_F(CursorWatchTest, ScreensAsleepGiveOneHiddenPacketThenNone) {
    sim().simInput().warpPointer({500, 500});
    turn();
    turn();
    // The pointer moves before both sleeping turns, so the silence of the second comes from the
    // cursor being hidden already, not from a lack of change.
    sim().simInput().warpPointer({510, 500});
    const Turn asleep = turn(0, true);
    ASSERT_EQ(asleep.sent.size(), 1u);
    EXPECT_EQ(asleep.sent[0].found, 0);
    sim().simInput().warpPointer({520, 500});
    EXPECT_TRUE(turn(0, true).sent.empty());
}

TEST_F(CursorWatchTest, OnlyStartedSessionsOnTheirDisplayPageHearOfIt) {
    sessions_ = {{&kMain, true, true, true, false, 0},    // another page
                 {&kMain, true, false, true, true, 0},    // ready, not started
                 {&kDesktop, true, true, true, true, 0}};  // the whole desktop
    sim().simInput().warpPointer({500, 500});
    // Collects the session indexes handed to the callback. Only index 2 may appear: the first
    // session is on another page and the second is not started.
    std::vector<size_t> receivers;
    NuvariCore_Cursor_WatchTurn(watch_, packet_, sessions_, kDisplays, 0, false,
                                [&](size_t i, std::span<const uint8_t>) { receivers.push_back(i); });
    EXPECT_THAT(receivers, ElementsAre(2));
    EXPECT_EQ(sessions_[0].CursorShown, 1) << "the other page still follows the cursor";

    std::vector<CursorSession> idle{{&kMain, false, false, false, false, 0}};
    // A fresh watch has sent nothing yet, so its first turn would normally send. With no session
    // ready it does not, and a null callback is enough.
    CursorWatch watch;
    EXPECT_EQ(NuvariCore_Cursor_WatchTurn(watch, packet_, idle, kDisplays, 0, false, nullptr), 50ms)
        << "no device ready";
}

}  // namespace
