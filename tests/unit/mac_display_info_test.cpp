/*
 * Builds small simulated desktops and checks what the Mac enumeration reports for them: order,
 * indexes, names, positions, and which screen is taken for the driver's. A test adds screens with
 * add(), whose order matters because the first screen is treated specially, then reads the list
 * back through enumerate() as plain entries. Two further calls, the driver display's description
 * and the clearing of its mirroring, run against the same simulated machine. That machine is
 * shared by the tests, so the fixture empties it before each one and restores screens, system
 * version and clock afterwards.
 */
#include "platform/mac/nuvarilib/mac_display_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/sim/sim_machine.h"
#include "support/skipping_clock.h"
#include "support/trace_capture.h"

namespace {

using ::testing::ElementsAre;

// One reported screen as a plain value, so that a whole list can be compared in a single
// expectation, with the order and every field counting.
struct Entry {
    uint16_t index;
    std::string name;
    int32_t x, y;
    uint16_t w, h;
    uint32_t id;
    uint8_t isVirtual;
    int32_t scale;
    bool operator==(const Entry&) const = default;
};
// Lets a failed comparison print readable entries. isVirtual is widened to int because a uint8_t
// would be streamed as a character.
std::ostream& operator<<(std::ostream& o, const Entry& e) {
    return o << "{" << e.index << " " << e.name << " " << e.x << "," << e.y << " " << e.w << "x" << e.h << " id "
             << e.id << " v" << int(e.isVirtual) << " @" << e.scale << "}";
}

class MacDisplayInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().displays().removeAllScreens();
        // Retries that sleep are counted on this clock, which lets a test assert both their number
        // and the time they span.
        sim().setClock(clock);
    }
    void TearDown() override {
        sim().displays().resetScreens();
        sim().configure("system_version", "10.12");
        sim().useSystemClock();
    }
    static os::sim::SimMachine& sim() { return os::sim::simMachine(); }
    // Returns the new screen's id. A setting that does not parse fails the test but does not end
    // it, and the id is then 0.
    static os::DisplayId add(const std::string& setting) {
        auto spec = os::sim::parseScreenSpec(setting);
        EXPECT_TRUE(spec) << setting;
        return spec ? sim().displays().addScreen(*spec) : 0;
    }
    // Runs one enumeration with a sink that copies each entry and returns 0 to keep it going. The
    // result is handed out only when asked for.
    std::vector<Entry> enumerate(long* result = nullptr) {
        std::vector<Entry> entries;
        const long r = NuvariCore_Mac_EnumerateScreens(
            [&](const MAC_SCREEN_ENTRY& e) {
                std::string name;
                for (int i = 0; i < e.MonitorNameLength; ++i) name += static_cast<char>(e.MonitorName[i]);
                // The length excludes the terminator, which has to follow the last unit directly.
                EXPECT_EQ(e.MonitorName[e.MonitorNameLength], 0);
                entries.push_back({e.MonitorIndex, name, e.PositionX, e.PositionY, e.Width, e.Height, e.DisplayID,
                                   e.IsVirtual, e.BackingScale});
                return 0L;
            },
            virtualDisplayId);
        if (result) *result = r;
        return entries;
    }

    TraceCapture trace;
    std::shared_ptr<SkippingClock> clock = std::make_shared<SkippingClock>();
    // Starts nonzero, so a 0 read later must have been written by an enumeration.
    std::atomic<uint32_t> virtualDisplayId{77};
};

TEST_F(MacDisplayInfoTest, ScreensInOrderWithTheDriverDisplayLast) {
    const auto a = add("1920x1080 location=IOService:/a/display0");
    const auto v = add("1280x800 location=IOService:/b/zkvdisp@0/display0");
    // Added last but reported second, since the driver display is held back to the end. Its
    // 2880x1800 is reported undivided, with the scale of 2 beside it.
    const auto c = add("2880x1800 scale=2 at=-1440,360 location=IOService:/c/display0");
    long result = 1;
    const auto entries = enumerate(&result);
    EXPECT_EQ(result, 0);
    EXPECT_THAT(entries, ElementsAre(Entry{0, "IOService:/a/display0", 0, 0, 1920, 1080, a, 0, 1},
                                     Entry{1, "IOService:/c/display0", -1440, 360, 2880, 1800, c, 0, 2},
                                     Entry{2, "zkvdisp", 1920, 0, 1280, 800, v, 1, 1}));
    EXPECT_EQ(virtualDisplayId.load(), v);

    // As the first screen the driver display keeps its place and its flag stays 0.
    sim().displays().removeAllScreens();
    const auto first = add("1024x768 location=IOService:/zkvdisp");
    // With a second screen present, staying first differs from being moved to the end.
    add("1024x768");
    const auto again = enumerate();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0], (Entry{0, "zkvdisp", 0, 0, 1024, 768, first, 0, 1}));
    EXPECT_EQ(virtualDisplayId.load(), 0u);
}

TEST_F(MacDisplayInfoTest, NamesKeepTheirEndAndIdenticalMonitorsShareTheFirstService) {
    const std::string location = "IOService:/" + std::string(60, 'p') + "/display9";  // 80 units
    ASSERT_EQ(location.size(), 80u);
    add("800x600 vendor=0x10 model=0x20 location=" + location);
    add("800x600 vendor=0x10 model=0x20 location=IOService:/second");
    const auto entries = enumerate();
    ASSERT_EQ(entries.size(), 2u);
    // A name holds at most the last 63 units: of the 80 here the first 17 are dropped.
    EXPECT_EQ(entries[0].name, location.substr(17));
    EXPECT_EQ(entries[1].name, entries[0].name) << "both match the first service of that vendor and model";
}

TEST_F(MacDisplayInfoTest, ScreensWithoutAServiceBeforeAndFrom1013) {
    sim().configure("system_version", "10.12");
    const auto main = add("1920x1080 service=none");
    const auto right = add("1280x800 at=1920,100");
    const auto air = add("1280x720 service=none name=\"NuvariDisplay\"");
    auto entries = enumerate();
    ASSERT_EQ(entries.size(), 1u) << "below 10.13 a screen without a service is skipped";
    EXPECT_EQ(entries[0].id, right);
    EXPECT_EQ(entries[0].index, 0) << "skipped screens take no index";
    EXPECT_EQ(entries[0].y, 100) << "the flip uses the first screen's height even though it has no entry";

    sim().configure("system_version", "10.13");
    entries = enumerate();
    ASSERT_EQ(entries.size(), 2u) << "from 10.13 the AirPlay display counts, other screens without a service do not";
    EXPECT_EQ(entries[0].id, right);
    // Known by its name rather than a location, this screen is still reported as zkvdisp and
    // flagged virtual. Having no position in its setting, it sits right of the previous screen:
    // 1920 + 1280 = 3200.
    EXPECT_EQ(entries[1], (Entry{1, "zkvdisp", 3200, 0, 1280, 720, air, 1, 1}));
    EXPECT_EQ(virtualDisplayId.load(), air);
    // The trace runs from the start of the test, so the single line covers both enumerations,
    // although this screen is left out of each.
    EXPECT_EQ(trace.count("ignore display, displayId: 0x" + [&] {
                  char s[16];
                  std::snprintf(s, sizeof s, "%x", main);
                  return std::string(s);
              }()),
              1u);
}

// The third screen stops the scan, so the fourth is never reported. The driver display, already
// found but held back, is still delivered and takes the next free index, 1.
TEST_F(MacDisplayInfoTest, AnUnreadableLocationEndsTheListButTheDriverDisplayStillComes) {
    add("800x600");
    const auto v = add("800x600 location=IOService:/zkvdisp");
    add("800x600 service=nolocation");
    add("800x600");
    long result = 0;
    const auto entries = enumerate(&result);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].id, v);
    EXPECT_EQ(entries[1].index, 1);
    EXPECT_EQ(result, 0) << "the driver display's entry decides the result";
    EXPECT_EQ(trace.count("IODisplayLocation key not found"), 1u);

    // The sink's failure ends the enumeration with its result.
    int calls = 0;
    EXPECT_EQ(NuvariCore_Mac_EnumerateScreens(
                  [&](const MAC_SCREEN_ENTRY&) {
                      ++calls;
                      return -10L;
                  },
                  virtualDisplayId),
              -10);
    EXPECT_EQ(calls, 1) << "it ends at the first screen, before the driver display was seen";
    EXPECT_EQ(NuvariCore_Mac_EnumerateScreens(nullptr, virtualDisplayId), -124);
}

TEST_F(MacDisplayInfoTest, ExtendedDisplayDescription) {
    EXPECT_EQ(NuvariCore_Display_GetExtendDisplayInfo(nullptr), -124);
    add("1920x1080");
    _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO info{};
    // An ordinary screen alone does not satisfy the request, which fails with -1 until a driver
    // display exists.
    EXPECT_EQ(NuvariCore_Display_GetExtendDisplayInfo(&info), -1);
    const auto v = add("2048x1536 scale=2 at=-1024,200 location=IOService:/x/zkvdisp");
    ASSERT_EQ(NuvariCore_Display_GetExtendDisplayInfo(&info), 0);
    EXPECT_EQ(info.PositionX, -1024);
    EXPECT_EQ(info.PositionY, 200);
    EXPECT_EQ(info.Width, 2048);
    EXPECT_EQ(info.Height, 1536);
    EXPECT_EQ(info.DisplayID, v);
    EXPECT_EQ(info.BackingScale, 2);
}

TEST_F(MacDisplayInfoTest, MirrorClearing) {
    const auto main = add("1920x1080");
    const auto v = add("1280x800 location=IOService:/zkvdisp");
    ASSERT_TRUE(sim().displays().setMirror(v, main));
    EXPECT_EQ(NuvariCore_Display_ClearMirrorSetting(), 0);
    EXPECT_EQ(sim().displays().screen(v)->mirrorOf, 0u);
    EXPECT_EQ(clock->sleeps(), 0) << "found in the first scan";

    // The first call never slept, so the clock's totals below belong to the next call alone.
    ASSERT_TRUE(sim().displays().removeScreen(v));
    add("1280x800 service=none");
    EXPECT_EQ(NuvariCore_Display_ClearMirrorSetting(), 0) << "no driver display is no error";
    EXPECT_EQ(clock->sleeps(), 5) << "six scans, a second apart";
    EXPECT_EQ(clock->elapsed(), std::chrono::seconds(5));

    // A location that cannot be read is an error, unlike the absence of a driver display, which
    // ends in 0 after the retries.
    add("1280x800 service=nolocation");
    EXPECT_EQ(NuvariCore_Display_ClearMirrorSetting(), -1);
}

}  // namespace
