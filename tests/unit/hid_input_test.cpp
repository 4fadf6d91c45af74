/*
 * Feeds keyboard and mouse reports to the HID functions and compares the events they inject into
 * the simulated machine, in order, as short strings. The HID code remembers the previous report,
 * so what a report posts depends on the ones before it, and the steps of a test cannot be
 * reordered freely. The fixture starts each test from initialised state on a stepping clock, which
 * makes the double-click timing exact. Its helpers send one report and return just the events
 * posted since the last look.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hid_input.h"
#include "os/sim/sim_machine.h"
#include "support/stepping_clock.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using os::EventType;
using os::sim::InjectedEvent;

// Turns an event into the text the tests expect, such as "ldown@102,98#2" for a left press with
// click state 2, or "kdown 8 40000" for key code 8 with hexadecimal flags. Zero flags and a zero
// click state are left out.
std::string describe(const InjectedEvent& e) {
    auto at = [&] {
        // The casts cut toward zero, so a pointer at -1000.5,400.7 reads as -1000,400.
        return "@" + std::to_string(static_cast<int>(e.location.x)) + "," + std::to_string(static_cast<int>(e.location.y)) +
               (e.clickState ? "#" + std::to_string(e.clickState) : "");
    };
    switch (e.type) {
        case EventType::KeyDown: {
            char flags[16];
            std::snprintf(flags, sizeof flags, "%llx", static_cast<unsigned long long>(e.flags));
            return "kdown " + std::to_string(e.keyCode) + (e.flags ? std::string(" ") + flags : "");
        }
        case EventType::KeyUp: return "kup " + std::to_string(e.keyCode);
        case EventType::LeftMouseDown: return "ldown" + at();
        case EventType::LeftMouseUp: return "lup" + at();
        case EventType::RightMouseDown: return "rdown" + at();
        case EventType::RightMouseUp: return "rup" + at();
        case EventType::MouseMoved: return "move" + at();
        case EventType::LeftMouseDragged: return "ldrag" + at();
        case EventType::RightMouseDragged: return "rdrag" + at();
        case EventType::ScrollWheel: return "scroll " + std::to_string(e.wheel1) + " " + std::to_string(e.wheel2);
    }
    return "?";
}

class HidTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().setClock(clock_);
        // The bounds are in points: the second screen is 1440x900 here, while retina_ below gives
        // the same screen as 2880x1800 pixels at scale 2.
        sim().simInput().setScreenBounds([] {
            return std::vector<os::sim::RectF>{{0, 0, 1920, 1080}, {-1440, 360, 1440, 900}};
        });
        // Empties the event list, which seen_ relies on as it starts at 0 for each test.
        sim().simInput().reset();
        NuvariCore_HID_Init();
    }
    // The simulated machine is shared and outlives the fixture, so the stepping clock must not
    // stay in it for later tests.
    void TearDown() override { sim().useSystemClock(); }

    static os::sim::SimMachine& sim() { return os::sim::simMachine(); }

    // What was posted since the last call.
    std::vector<std::string> posted() {
        std::vector<std::string> out;
        auto events = sim().simInput().events();
        for (size_t i = seen_; i < events.size(); ++i) out.push_back(describe(events[i]));
        // Moving the mark to the end means each event is returned once. A helper call whose result
        // is ignored still uses up its events, so they do not show up in the next comparison.
        seen_ = events.size();
        return out;
    }

    // Takes the report by value because the input function overwrites its keys with key codes; the
    // caller's report stays as written.
    std::vector<std::string> keys(__KEYBOARD_INPUT r) {
        NuvariCore_HID_Keyboard_Input(r);
        return posted();
    }
    std::vector<std::string> absolute(const HidDisplay& d, uint8_t left, uint8_t right, uint16_t x, uint16_t y) {
        NuvariCore_HID_AP_Mouse(&d, screens_, __AP_MOUSE_INPUT{left, right, x, y});
        return posted();
    }
    // The deltas are raw report bytes, so a step to the left is passed as 255, not as -1.
    std::vector<std::string> relative(uint8_t left, uint8_t right, uint8_t dx, uint8_t dy, int8_t wheel = 0) {
        NuvariCore_HID_RP_Mouse(screens_, __RP_MOUSE_INPUT{left, right, dx, dy, wheel});
        return posted();
    }

    // Usages past the sixth are dropped and unused slots stay 0, which stands for no key. The
    // modifiers follow in the order control, shift, option, command.
    static __KEYBOARD_INPUT report(std::vector<uint8_t> usages, uint8_t ctrl = 0, uint8_t shift = 0, uint8_t option = 0,
                                    uint8_t command = 0) {
        __KEYBOARD_INPUT r{ctrl, shift, option, command, {}};
        for (size_t i = 0; i < usages.size() && i < 6; ++i) r.keys[i] = usages[i];
        return r;
    }

    // Two screens as the Mac arranges them, and the whole desktop after them.
    const HidDisplay main_{0, 0, 0, 1920, 1080, 1};
    // The origin is in points but the size is in pixels: 2880 / 2 = 1440 points wide, so the
    // screen ends at x 0, where main_ begins.
    const HidDisplay retina_{1, -1440, 360, 2880, 1800, 2};
    // The box around both screens in points: from -1440 to 1920 is 3360 wide, and the lower edge
    // is 360 + 900 = 1260. It also covers areas that lie on neither screen.
    const HidDisplay desktop_{100, -1440, 0, 3360, 1260, 1};
    // Copies the three displays, so it has to stay declared after them: members are initialised in
    // declaration order.
    HidScreens screens_{3360, 1260, {main_, retina_, desktop_}};
    std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
    size_t seen_ = 0;
};

// Usages 4 and 103 are the ends of the table, with 3 and 104 just outside it. Code 0 is a real
// key, so 200 is what marks a usage without a key code, both outside the table and in gaps such as
// 57.
TEST(HidKeyCodeTest, UsageTable) {
    struct Case {
        uint8_t usage, code;
    } cases[] = {
        {4, 0},    {5, 11},   {29, 6},   {30, 18},  {39, 29},  {40, 36},  {41, 53},  {42, 51},   {43, 48},
        {44, 49},  {50, 50},  {53, 50},  {56, 44},  {57, 200}, {58, 122}, {69, 111}, {70, 200},  {73, 200},
        {74, 115}, {79, 124}, {80, 123}, {81, 125}, {82, 126}, {83, 71},  {99, 65},  {100, 200}, {102, 200},
        {103, 81}, {0, 200},  {3, 200},  {104, 200}, {255, 200},
    };
    for (const auto& c : cases) EXPECT_EQ(NuvariCore_HID_KeyCode(c.usage), c.code) << "usage " << int(c.usage);
}

TEST_F(HidTest, KeyReportsPostOnlyWhatChanged) {
    struct Step {
        __KEYBOARD_INPUT report;
        std::vector<std::string> expected;
    } steps[] = {
        {report({4}), {"kdown 0"}},                // the first report has nothing to release
        {report({4, 5}), {"kdown 11"}},            // 4 is still held
        {report({}), {"kup 0", "kup 11"}},         // an empty report releases both
        {report({6}, 1), {"kdown 8 40000"}},       // control travels as a flag only
        {report({}, 0), {"kup 59", "kup 8"}},      // its release is a key-up of the control key
        {report({57, 0, 1, 3, 104, 255}), {}},     // caps lock and usages outside the table post nothing
        {report({5, 4}, 1, 1, 1, 1), {"kdown 11 1e0000", "kdown 0 1e0000"}},  // slot order, all flags
        {report({}, 0, 0, 0, 0), {"kup 55", "kup 56", "kup 59", "kup 58", "kup 11", "kup 0"}},
    };
    // One pass over shared state: each step is compared with the report before it. When everything
    // is let go, the modifier key-ups come first (command, shift, control, option), then the keys
    // in slot order.
    for (size_t i = 0; i < std::size(steps); ++i) EXPECT_THAT(keys(steps[i].report), ElementsAreArray(steps[i].expected)) << "step " << i;
}

// Going from shift to option leaves the number of held modifiers at one, yet shift must still be
// released. Comparing only how many are down would miss that. A modifier going down posts nothing
// by itself, as no key is there to carry its flag.
TEST_F(HidTest, ModifiersAreComparedByName) {
    EXPECT_THAT(keys(report({}, 0, 1, 0, 0)), ElementsAre());          // shift down
    EXPECT_THAT(keys(report({}, 0, 0, 1, 0)), ElementsAre("kup 56"));  // shift up, option down
    EXPECT_THAT(keys(report({}, 0, 0, 0, 0)), ElementsAre("kup 58"));  // option up
    EXPECT_THAT(keys(report({}, 0, 0, 0, 1)), ElementsAre());          // command down
    EXPECT_THAT(keys(report({}, 1, 0, 0, 0)), ElementsAre("kup 55"));  // command up, control down
    EXPECT_EQ(NuvariCore_HID_State().PrevModifiers, (HidModifiers{1, 0, 0, 0}));
}

TEST_F(HidTest, KeyboardReportIsRewrittenIntoKeyCodes) {
    __KEYBOARD_INPUT r = report({4, 6, 57});
    // Called directly, since keys() works on a copy and would hide the rewriting. Usage 57 and the
    // empty slots all become 200, and the same codes are kept for comparing with the next report.
    NuvariCore_HID_Keyboard_Input(r);
    EXPECT_THAT(r.keys, ElementsAre(0, 8, 200, 200, 200, 200));
    EXPECT_THAT(NuvariCore_HID_State().PrevKeys, ElementsAre(0, 8, 200, 200, 200, 200));
}

// The waits between events are part of the behaviour: the sleeps move the
// stepping clock, so every event carries its exact time.
TEST_F(HidTest, AbsoluteDoubleClickSequenceAndTiming) {
    const auto t0 = clock_->now();
    EXPECT_THAT(absolute(main_, 1, 0, 100, 100), ElementsAre("move@100,100", "ldown@100,100"));
    EXPECT_THAT(absolute(main_, 0, 0, 100, 100), ElementsAre("lup@100,100", "lup@100,100", "move@100,100"));
    EXPECT_THAT(absolute(main_, 1, 0, 102, 98), ElementsAre("move@102,98", "ldown@102,98"));
    EXPECT_THAT(absolute(main_, 0, 0, 102, 98),
                ElementsAre("ldown@102,98#2", "lup@102,98#2", "ldown@102,98#2", "lup@102,98#2", "lup@102,98#2",
                            "lup@102,98#2"));
    std::vector<long> ms;
    for (const auto& e : sim().simInput().events())
        ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(e.time - t0).count());
    // The times group by report as 5, 10, then 15, 55, 65, then 75, 80, and six events at 85. The
    // two releases therefore begin 70 ms apart, and the whole double click goes out without waits
    // in between.
    EXPECT_THAT(ms, ElementsAre(5, 10, 15, 55, 65, 75, 80, 85, 85, 85, 85, 85, 85));
    // Events with click state 2 are posted at the HID tap, the rest at the session tap.
    for (const auto& e : sim().simInput().events())
        EXPECT_EQ(e.tap, e.clickState == 2 ? os::EventTap::Hid : os::EventTap::Session) << describe(e);
}

TEST_F(HidTest, DoubleClickWindowAndDistance) {
    // The first release is at 15 ms; the built-in waits bring the second to
    // 85 ms, and extra time then decides. 110 ms is too late.
    struct Case {
        std::chrono::microseconds extra;
        uint16_t secondX;
        bool isDoubleClick;
    } cases[] = {
        {0us, 100, true},   {39999us, 100, true}, {40000us, 100, false},
        {0us, 115, true},   {0us, 116, false},    {0us, 84, false},
    };
    // With 70 ms already between the releases, 39999 us more gives 109.999 ms and still counts,
    // while 40000 us gives exactly 110 ms and does not. For distance, x 115 is 15 away and
    // accepted; 116 and 84 are both 16 away and refused.
    for (const auto& c : cases) {
        // Forgets the clicks of the case before, which could otherwise pair with this one's first
        // release.
        NuvariCore_HID_Init();
        absolute(main_, 0, 0, 500, 500);
        absolute(main_, 1, 0, 100, 100);
        absolute(main_, 0, 0, 100, 100);
        absolute(main_, 1, 0, c.secondX, 100);
        // Added between the second press and its release because the window runs from release to
        // release.
        clock_->advance(c.extra);
        const auto events = absolute(main_, 0, 0, c.secondX, 100);
        const std::string at = "@" + std::to_string(c.secondX) + ",100";
        if (c.isDoubleClick)
            EXPECT_EQ(events.front(), "ldown" + at + "#2") << c.extra.count() << "us, x " << c.secondX;
        else
            EXPECT_THAT(events, ElementsAre("lup" + at, "lup" + at, "move" + at)) << c.extra.count() << "us, x " << c.secondX;
    }
}

// The release at 116 is 16 away from the one at 100, so it counts as a single click, but it
// becomes the new reference. The third release, at the same spot and soon after, then completes a
// double click.
TEST_F(HidTest, ReleaseFarAwayStartsANewDoubleClickWindow) {
    absolute(main_, 1, 0, 100, 100);
    absolute(main_, 0, 0, 100, 100);
    absolute(main_, 1, 0, 116, 100);
    EXPECT_THAT(absolute(main_, 0, 0, 116, 100), ElementsAre("lup@116,100", "lup@116,100", "move@116,100"));
    absolute(main_, 1, 0, 116, 100);
    EXPECT_EQ(absolute(main_, 0, 0, 116, 100).front(), "ldown@116,100#2");
}

// Limits are tested in the display's own pixels and include the width and height themselves. The
// position is then divided by the scale and moved by the origin: on the retina screen, 200 / 2 -
// 1440 = -1340 and 100 / 2 + 360 = 410.
TEST_F(HidTest, AbsoluteBoundsAndScale) {
    struct Case {
        const char* name;
        HidDisplay display;
        uint16_t x, y;
        std::vector<std::string> expected;
    } cases[] = {
        {"width is accepted", main_, 1920, 1080, {"move@1920,1080"}},
        {"width plus one is dropped", main_, 1921, 10, {}},
        {"height plus one is dropped", main_, 10, 1081, {}},
        {"pixels become points", retina_, 200, 100, {"move@-1340,410"}},
        {"retina right edge", retina_, 2880, 1800, {"move@0,1260"}},
        {"whole desktop in points", desktop_, 3360, 1260, {"move@1920,1260"}},
        {"whole desktop limit", desktop_, 3361, 0, {}},
    };
    for (const auto& c : cases) {
        NuvariCore_HID_Init();
        EXPECT_THAT(absolute(c.display, 0, 0, c.x, c.y), ElementsAreArray(c.expected)) << c.name;
    }
    NuvariCore_HID_AP_Mouse(nullptr, screens_, __AP_MOUSE_INPUT{1, 0, 10, 10});
    EXPECT_THAT(posted(), ElementsAre()) << "no display bound";
}

// A press posts a move first and then the button; with the button held, a changed position becomes
// a drag and an unchanged one posts nothing.
TEST_F(HidTest, AbsoluteDragsRightButtonAndStillReports) {
    EXPECT_THAT(absolute(main_, 1, 0, 10, 10), ElementsAre("move@10,10", "ldown@10,10"));
    EXPECT_THAT(absolute(main_, 1, 0, 20, 30), ElementsAre("ldrag@20,30"));
    EXPECT_THAT(absolute(main_, 1, 0, 20, 30), ElementsAre()) << "nothing changed";
    absolute(main_, 0, 0, 20, 30);
    EXPECT_THAT(absolute(main_, 0, 1, 40, 40), ElementsAre("move@40,40", "rdown@40,40"));
    EXPECT_THAT(absolute(main_, 0, 1, 50, 40), ElementsAre("rdrag@50,40"));
    // A right release posts three button-ups and no move, unlike the left one, which posts two and
    // then a move.
    EXPECT_THAT(absolute(main_, 0, 0, 50, 40), ElementsAre("rup@50,40", "rup@50,40", "rup@50,40"));
    EXPECT_THAT(absolute(main_, 0, 0, 60, 40), ElementsAre("move@60,40"));
    EXPECT_THAT(absolute(main_, 2, 0, 70, 40), ElementsAre("move@70,40")) << "an undefined button value is no button";
}

// Relative steps start from where the pointer stands, so each expected position builds on the
// last. 500 - 1 = 499, then 499 + 150 = 649: the byte 150 is a step to the right although it would
// be negative as a signed byte. The wheel byte is signed, which makes 0xFD -3.
TEST_F(HidTest, RelativeMovesWheelAndScreenTest) {
    sim().simInput().warpPointer({500, 500});
    EXPECT_THAT(relative(0, 0, 255, 0), ElementsAre("move@499,500")) << "255 is one point left";
    EXPECT_THAT(relative(0, 0, 150, 10), ElementsAre("move@649,510"));
    EXPECT_THAT(relative(0, 0, 0, 0, static_cast<int8_t>(0xFD)), ElementsAre("move@649,510", "scroll -3 0"));
    EXPECT_THAT(relative(1, 0, 0, 0), ElementsAre("move@649,510", "ldown@649,510"));
    EXPECT_THAT(relative(1, 0, 5, 0), ElementsAre("ldrag@654,510"));

    // Outside every screen: nothing is posted and nothing is remembered.
    const auto before = NuvariCore_HID_State();
    sim().simInput().warpPointer({1, 1});
    EXPECT_THAT(relative(1, 0, 255, 0, 3), ElementsAre()) << "x 0 is on the edge, not inside";
    sim().simInput().warpPointer({-100, 100});
    // The target -99,101 is left of the main screen and above the retina screen, whose top is at
    // 360.
    EXPECT_THAT(relative(0, 0, 1, 1), ElementsAre()) << "inside only the whole desktop";
    const auto after = NuvariCore_HID_State();
    EXPECT_EQ(after.LastMouseX, before.LastMouseX);
    EXPECT_EQ(after.LastMouseButton, before.LastMouseButton);

    sim().simInput().warpPointer({-1000.5, 400.7});
    // A drag rather than a new press shows that the left button is still remembered as held,
    // although the refused report just before had it up.
    EXPECT_THAT(relative(1, 0, 0, 0), ElementsAre("ldrag@-1000,400")) << "on the retina screen, truncated to points";
}

// The second release is 100 points from the first and still makes a double click, where an
// absolute report would be refused at 16. Only the time between the releases decides here.
TEST_F(HidTest, RelativeDoubleClickHasNoDistanceTest) {
    sim().simInput().warpPointer({300, 300});
    relative(1, 0, 0, 0);
    EXPECT_THAT(relative(0, 0, 0, 0), ElementsAre("lup@300,300", "lup@300,300", "move@300,300"));
    relative(1, 0, 100, 0);
    EXPECT_EQ(relative(0, 0, 0, 0).front(), "ldown@400,300#2");
    clock_->advance(200ms);
    relative(1, 0, 0, 0);
    EXPECT_THAT(relative(0, 0, 0, 0), ElementsAre("lup@400,300", "lup@400,300", "move@400,300")) << "too late";
}

// Releasing everything posts modifiers first, then keys, then the button at its last position,
// with a single button-up instead of a click's usual sequence. The remembered reports are cleared
// too; otherwise the same key and button sent again would count as still held and post no press.
TEST_F(HidTest, ReleaseAllLetsGoOfWhatADeviceHeld) {
    keys(report({4, 22}, 1, 0, 0, 1));
    absolute(main_, 1, 0, 10, 20);
    ASSERT_FALSE(sim().simInput().keysDown().empty());
    ASSERT_TRUE(sim().simInput().buttonDown(os::MouseButton::Left));
    NuvariCore_HID_ReleaseAll();
    EXPECT_THAT(posted(), ElementsAre("kup 55", "kup 59", "kup 0", "kup 1", "lup@10,20"));
    EXPECT_TRUE(sim().simInput().keysDown().empty());
    EXPECT_FALSE(sim().simInput().buttonDown(os::MouseButton::Left));
    NuvariCore_HID_ReleaseAll();
    EXPECT_THAT(posted(), ElementsAre()) << "nothing left to release";
    EXPECT_THAT(keys(report({4})), ElementsAre("kdown 0")) << "the next press is a fresh one";
    EXPECT_THAT(absolute(main_, 1, 0, 10, 20), ElementsAre("move@10,20", "ldown@10,20"));
}

// What one owner's reports hold is let go by its let-go; what another owner's
// reports took over since is not.
TEST_F(HidTest, AnOwnersLetGoTakesOnlyWhatItsReportsHold) {
    constexpr HidOwner kFirst = 1, kNext = 2;
    __KEYBOARD_INPUT a = report({4}), s = report({22});
    NuvariCore_HID_Keyboard_Input(a, kFirst);
    NuvariCore_HID_AP_Mouse(&main_, screens_, __AP_MOUSE_INPUT{1, 0, 10, 20}, kFirst);
    // The next owner's report is compared with the first owner's, so it releases key code 0 and
    // presses 1. From here the keyboard belongs to kNext, and kFirst holds just the left button.
    NuvariCore_HID_Keyboard_Input(s, kNext);
    EXPECT_THAT(posted(), ElementsAre("kdown 0", "move@10,20", "ldown@10,20", "kup 0", "kdown 1"));
    NuvariCore_HID_ReleaseHeldBy(kFirst);
    EXPECT_THAT(posted(), ElementsAre("lup@10,20")) << "the keys are the next owner's";
    NuvariCore_HID_ReleaseHeldBy(kFirst);
    EXPECT_THAT(posted(), ElementsAre());
    NuvariCore_HID_ReleaseHeldBy(kNext);
    EXPECT_THAT(posted(), ElementsAre("kup 1"));
    EXPECT_TRUE(sim().simInput().keysDown().empty());
}

// A relative move with the steps of the moves merged into it ends where they,
// one by one, would have taken the pointer: a step off every screen is not
// taken, and the steps after it go on from where the pointer stands.
TEST_F(HidTest, AMergedRelativeMoveTakesEachStepThatStaysOnAScreen) {
    struct Case {
        const char* what;
        os::PointF from;
        std::vector<HidStep> steps;
        std::vector<std::string> posted;
    };
    // In the first case 1800 goes to 1900, the step to 2000 is skipped, and -300 leads to 1600;
    // adding up all the steps would wrongly give 1700. In the second, -50,500 already lies on the
    // retina screen, so the next step goes on to -200. However many steps are taken, one move is
    // posted, and none if all are refused.
    const Case cases[] = {
        {"to the right edge and back", {1800, 500}, {{100, 0}, {100, 0}, {-300, 0}}, {"move@1600,500"}},
        {"onto the other screen", {100, 500}, {{-150, 0}, {-150, 0}}, {"move@-200,500"}},
        {"every step off", {1900, 500}, {{100, 0}, {100, 0}}, {}},
        {"from a point between whole ones", {100.5, 100.7}, {{1, 1}, {1, 1}}, {"move@102,102"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the start for each case, as the pointer otherwise stays where the last one left it.
        sim().simInput().warpPointer(c.from);
        HidRelativeMove move;
        // The first step travels in dx and dy and just the rest in later, so each case needs at
        // least one step.
        move.dx = c.steps.front().dx;
        move.dy = c.steps.front().dy;
        move.later.assign(c.steps.begin() + 1, c.steps.end());
        NuvariCore_HID_RP_Mouse(screens_, move);
        EXPECT_THAT(posted(), ElementsAreArray(c.posted));
    }
}

}  // namespace
