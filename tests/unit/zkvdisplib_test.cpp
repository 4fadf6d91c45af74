// The engine's client of the virtual display driver, against the driver the
// simulated Mac loads with personalities of the tests' own.
#include "platform/mac/zkvdisplib/zkvdisplib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/driver_bundle.h"
#include "support/zkvdisp_connection.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The driver numbers these from 1, so mode n is entry n - 1. Flag 0x4 marks the default mode and
// 0x800000 a HiDPI one.
const std::vector<DriverMode> kThreeModes = {{1024, 768, 0x4}, {1280, 800, 0}, {2560, 1600, 0x800000}};

class DriverClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& sim = os::sim::simMachine();
        sim.configure("system_version", "10.12");
        sim.systemLog().clearRecent();
    }
    void TearDown() override {
        // Connections are closed before the bundle is dropped, so none is still open when its
        // driver goes.
        for (auto h : handles_) ZKVDispCloseDevice(h);
        bundle_.reset();
    }
    // Only the first call in a test installs a driver; later calls ignore their modes and open one
    // more connection to it. Tests use this to watch one display through two handles.
    uint32_t open(const std::vector<DriverMode>& modes) {
        if (!bundle_) {
            DriverPersonality p;
            p.modes = modes;
            bundle_ = std::make_unique<TestDriverBundle>(p);
        }
        const uint32_t h = ZKVDispOpenDevice();
        EXPECT_NE(h, 0u);
        handles_.push_back(h);
        return h;
    }
    // The driver calls made over this one connection, in order; calls over other handles do not
    // show up.
    std::vector<uint32_t> selectors(uint32_t handle) {
        return os::sim::simMachine().simIOKit().calledSelectors(handle);
    }
    static bool systemLogHas(const std::string& text) {
        for (const auto& line : os::machine().systemLog().recent())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::unique_ptr<TestDriverBundle> bundle_;
    std::vector<uint32_t> handles_;
};

TEST_F(DriverClientTest, HandleZeroIsRefusedWithoutADriverCall) {
    uint32_t a = 7, b = 7, c = 7, d = 7;
    EXPECT_EQ(ZKVDispCloseDevice(0), ZKVDISP_ERROR_NO_HANDLE);
    EXPECT_EQ(ZKVDispEnable(0, 1024, 768, 0), ZKVDISP_ERROR_NO_HANDLE);
    EXPECT_EQ(ZKVDispDisable(0), ZKVDISP_ERROR_NO_HANDLE);
    EXPECT_EQ(ZKVDispGetModeCount(0, &a), ZKVDISP_ERROR_NO_HANDLE);
    EXPECT_EQ(ZKVDispGetModeInfo(0, 1, &a, &b, &c), ZKVDISP_ERROR_NO_HANDLE);
    EXPECT_EQ(ZKVDispGetCurrentMode2(0, &a, &b, &c, &d), ZKVDISP_ERROR_NO_HANDLE);
    // All four still hold 7, which makes 28: a refused call writes to none of its outputs.
    EXPECT_EQ(a + b + c + d, 28u);
}

TEST_F(DriverClientTest, EnableChoosesTheModeOfTheRequestedSizeOrTheDefault) {
    // The HiDPI wish is one-sided. A plain request for 2560x1600 accepts mode 3 although it is
    // HiDPI, while a HiDPI request for 1280x800 does not accept the plain mode 2 and falls back to
    // the default, mode 1.
    struct Case {
        uint32_t width, height, hidpi;
        uint32_t mode;
        const char* log;
    } cases[] = {
        {1280, 800, 0, 2, "using found_display_mode: 2, width: 1280, height: 800, flags: 0x0"},
        {2560, 1600, 1, 3, "using found_display_mode: 3, width: 2560, height: 1600, flags: 0x800000"},
        {2560, 1600, 0, 3, "using found_display_mode: 3"},
        {1920, 1080, 0, 1, "using default_display_mode: 1, width: 1024, height: 768, flags: 0x4"},
        {1280, 800, 1, 1, "using default_display_mode: 1"},  // mode 2 is not a HiDPI mode
    };
    const uint32_t engine = open(kThreeModes);
    const uint32_t application = open(kThreeModes);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " hidpi " + std::to_string(c.hidpi));
        // Without clearing, the last row's shorter text would already be matched by the line the
        // row before it logged.
        os::machine().systemLog().clearRecent();
        ASSERT_EQ(ZKVDispEnable(engine, c.width, c.height, c.hidpi), ZKVDISP_SUCCESS);
        EXPECT_TRUE(systemLogHas(c.log));
        // One driver serves both connections.
        uint32_t mode = 0, width = 0, height = 0, hidpi = 9;
        // Read over the other connection, which never enabled anything. Starting hidpi at 9 makes
        // a missed write visible.
        ASSERT_EQ(ZKVDispGetCurrentMode2(application, &mode, &width, &height, &hidpi), ZKVDISP_SUCCESS);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(width, kThreeModes[c.mode - 1].width);
        EXPECT_EQ(height, kThreeModes[c.mode - 1].height);
        EXPECT_EQ(hidpi, c.mode == 3 ? 1u : 0u);
    }
}

TEST_F(DriverClientTest, EnableSwitchesOffFirstAndPassesTheDriversRefusalOn) {
    // Neither mode carries the default flag, so a size that is not found leaves nothing to fall
    // back on.
    const uint32_t h = open({{1280, 800, 0}, {2560, 1600, 0x800000}});
    EXPECT_EQ(ZKVDispEnable(h, 1280, 800, 0), ZKVDISP_SUCCESS);
    // Mode 1 matches at once, so mode 2 is not read; the state shows the display off, so no stop
    // is sent before the start.
    EXPECT_THAT(selectors(h), ElementsAre(kZKVDispGetModeCount, kZKVDispGetModeInfo, kZKVDispCheckFramebufferState,
                                          kZKVDispStartFramebuffer));
    // No mode of that size and none flagged default: mode -1, which the driver refuses.
    const uint32_t again = open({{1280, 800, 0}, {2560, 1600, 0x800000}});
    // This second connection finds the display on, started by the first. Its start fails, and the
    // driver's own error code comes back unchanged instead of one of the library's.
    EXPECT_EQ(ZKVDispEnable(again, 1920, 1080, 0), kIOReturnBadArgument);
    EXPECT_TRUE(systemLogHas("using default_display_mode: -1, width: 0, height: 0, flags: 0x0"));
    // Both modes are read because neither matches, then the running display is stopped before the
    // start is tried.
    EXPECT_THAT(selectors(again),
                ElementsAre(kZKVDispGetModeCount, kZKVDispGetModeInfo, kZKVDispGetModeInfo,
                            kZKVDispCheckFramebufferState, kZKVDispStopFramebuffer, kZKVDispStartFramebuffer));
    uint32_t state = 0, w = 0, hgt = 0, hidpi = 0;
    EXPECT_EQ(ZKVDispGetCurrentMode2(again, &state, &w, &hgt, &hidpi), ZKVDISP_ERROR_NOT_ENABLED)
        << "the display is off after the refused start";
}

TEST_F(DriverClientTest, DisableAndCurrentModeOfADisplayThatIsOff) {
    const uint32_t h = open(kThreeModes);
    EXPECT_EQ(ZKVDispDisable(h), ZKVDISP_SUCCESS);
    EXPECT_THAT(selectors(h), ElementsAre(kZKVDispCheckFramebufferState)) << "only the state is read";
    uint32_t mode = 11, width = 12, height = 13, hidpi = 14;
    EXPECT_EQ(ZKVDispGetCurrentMode2(h, &mode, &width, &height, &hidpi), ZKVDISP_ERROR_NOT_ENABLED);
    // 11 + 12 + 13 + 14 = 50, so none of the four was written.
    EXPECT_EQ(mode + width + height + hidpi, 50u) << "outputs untouched";

    ASSERT_EQ(ZKVDispEnable(h, 2560, 1600, 1), ZKVDISP_SUCCESS);
    ASSERT_EQ(ZKVDispGetCurrentMode2(h, &mode, &width, &height, &hidpi), ZKVDISP_SUCCESS);
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(ZKVDispDisable(h), ZKVDISP_SUCCESS);
    EXPECT_EQ(displayState(h), 0u);
    EXPECT_THAT(selectors(h), Contains(kZKVDispStopFramebuffer));
}

TEST_F(DriverClientTest, ModeCountAndModeRecords) {
    const uint32_t h = open(kThreeModes);
    uint32_t count = 0;
    ASSERT_EQ(ZKVDispGetModeCount(h, &count), ZKVDISP_SUCCESS);
    EXPECT_EQ(count, 3u);
    // A null output is an error of the caller's, reported differently from a call the driver
    // refuses.
    EXPECT_EQ(ZKVDispGetModeCount(h, nullptr), ZKVDISP_ERROR_GENERAL);
    uint32_t width = 0, height = 0, hidpi = 0;
    ASSERT_EQ(ZKVDispGetModeInfo(h, 3, &width, &height, &hidpi), ZKVDISP_SUCCESS);
    EXPECT_EQ(width, 2560u);
    EXPECT_EQ(height, 1600u);
    EXPECT_EQ(hidpi, 1u);
    // Valid numbers run from 1 to 3, so these are the nearest ones outside at either end. The
    // outputs keep their 5s, 15 in all.
    for (uint32_t bad : {0u, 4u}) {
        width = height = hidpi = 5;
        EXPECT_EQ(ZKVDispGetModeInfo(h, bad, &width, &height, &hidpi), ZKVDISP_ERROR_DRIVER_CALL) << bad;
        EXPECT_EQ(width + height + hidpi, 15u);
    }
}

TEST_F(DriverClientTest, ADriverClaimingTooManyModesIsNotScanned) {
    // Every mode has the size requested below, so a failing enable cannot be blamed on a size that
    // was not found.
    std::vector<DriverMode> many(1025, DriverMode{640, 480, 0});
    const uint32_t h = open(many);
    uint32_t count = 0;
    ASSERT_EQ(ZKVDispGetModeCount(h, &count), ZKVDISP_SUCCESS);
    EXPECT_EQ(count, 1025u);
    EXPECT_EQ(ZKVDispEnable(h, 640, 480, 0), ZKVDISP_ERROR_DRIVER_CALL);
    // One count call is the test's own and the other is made by the enable, which gives up on the
    // number alone: no mode is read, and the display is neither checked nor started.
    EXPECT_THAT(selectors(h), ElementsAre(kZKVDispGetModeCount, kZKVDispGetModeCount));
    EXPECT_TRUE(systemLogHas("the driver reports 1025 modes"));
}

TEST_F(DriverClientTest, OpenWithoutDriverGivesNoHandleAndCloseEndsTheConnection) {
    auto& sim = os::sim::simMachine();
    // On this system version there is no driver to connect to; the version is set back before the
    // rest of the test needs one.
    sim.configure("system_version", "10.13");
    EXPECT_EQ(ZKVDispOpenDevice(), 0u);
    sim.configure("system_version", "10.12");
    // Opened directly and not through open(), so the fixture does not close this handle a second
    // time.
    const uint32_t h = ZKVDispOpenDevice();
    ASSERT_NE(h, 0u);
    ASSERT_EQ(ZKVDispEnable(h, 1024, 768, 0), ZKVDISP_SUCCESS);
    const uint32_t observer = open(kThreeModes);
    EXPECT_EQ(ZKVDispCloseDevice(h), ZKVDISP_SUCCESS);
    EXPECT_EQ(displayState(observer), 0u) << "the connection that started the display stopped it on close";
    uint32_t count = 0;
    // A closed handle is not zero, so it passes the library's own check and fails only at the
    // driver call.
    EXPECT_EQ(ZKVDispGetModeCount(h, &count), ZKVDISP_ERROR_DRIVER_CALL);
    EXPECT_NE(ZKVDispCloseDevice(h), ZKVDISP_SUCCESS);
}

}  // namespace

namespace {

// The display-mode change works on any display through the system's mode calls.
class ChangeResolutionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& sim = os::sim::simMachine();
        sim.configure("screens", "default");
        sim.systemLog().clearRecent();
    }
    void TearDown() override { os::sim::simMachine().configure("screens", "default"); }
    // Text that does not parse fails the test and gives 0, which the callers check before going
    // on.
    static os::DisplayId addScreen(const std::string& text) {
        auto spec = os::sim::parseScreenSpec(text);
        EXPECT_TRUE(spec.has_value()) << text;
        return spec ? os::sim::simMachine().displays().addScreen(*spec) : 0;
    }
    static bool systemLogHas(const std::string& text) {
        for (const auto& line : os::machine().systemLog().recent())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ChangeResolutionTest, PicksTheHiDPIModeOfHalfTheSizeThenAnOrdinaryOne) {
    auto& displays = os::sim::simMachine().displays();
    // A HiDPI request looks for half the size at density 2: 2880x1800 becomes 1440x900 points,
    // mode 2 in the first row. Without such a mode the second row takes plain 2880x1800. The
    // fourth row shows that a plain request never takes a HiDPI mode, unlike ZKVDispEnable, and a
    // failure leaves the screen at 1280.
    struct Case {
        const char* screen;
        uint32_t width, height;
        int hidpi;
        int result;
        int32_t pixelWidth;  // afterwards
        int32_t scale;
    } cases[] = {
        {"1280x800 modes=1280x800,2880x1800,2880x1800@2", 2880, 1800, 1, 0, 2880, 2},
        {"1280x800 modes=1280x800,2880x1800", 2880, 1800, 1, 0, 2880, 1},  // no HiDPI 1440x900
        {"2880x1800 scale=2 modes=2880x1800@2,1440x900", 1440, 900, 0, 0, 1440, 1},
        {"1280x800 modes=1280x800,2880x1800@2", 2880, 1800, 0, -1, 1280, 1},  // only a HiDPI mode of that size
        {"1280x800 modes=1280x800,1024x768", 1000, 1000, 0, -1, 1280, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen);
        const os::DisplayId id = addScreen(c.screen);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(ZKVDispChangeRes(0, c.width, c.height, c.hidpi, id), c.result) << "the handle is not used";
        const auto after = displays.screen(id);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->pixelWidth, c.pixelWidth);
        EXPECT_EQ(after->scale, c.scale);
        // Each row's screen goes before the next is added, so the rows do not affect each other.
        displays.removeScreen(id);
    }
    // The log is not cleared between rows, so these lines come from different ones: the first two
    // from the HiDPI match, the third from the plain fallback and the fourth from the last row.
    EXPECT_TRUE(
        systemLogHas("hidpiMode :1, currentWidth : 2880, currentHeight : 1800, hidpiWidth : 1440, hidpiHeight : 900"));
    EXPECT_TRUE(
        systemLogHas("[mode info] modeNumber : 2, width : 1440, height : 900, density : 2, flags : 0x00800000"));
    EXPECT_TRUE(systemLogHas("set display mode. modeNumber : 1, width : 2880, height : 1800, density : 1"));
    EXPECT_TRUE(systemLogHas("Error. Resolution not found. currentWidth : 1000, currentHeight : 1000"));
    EXPECT_TRUE(systemLogHas("ChangeDisplayResolution <=="));
}

TEST_F(ChangeResolutionTest, UnknownDisplayHasNoModeToSet) {
    EXPECT_EQ(ZKVDispChangeRes(0, 1280, 800, 0, 0xDEAD), ZKVDISP_ERROR_GENERAL);
    // 57005 is 0xDEAD in decimal. An unknown display is logged as having no modes and -1 as its
    // current one, and the call then fails.
    EXPECT_TRUE(systemLogHas("displayId : 57005, cgsModeCount : 0, cgsCurrentModeNum : -1"));
}

}  // namespace
