// The extended desktop's virtual display: below 10.13 the driver's framebuffer,
// switched on at the device's size, resized through the system's mode calls,
// switched off and its connection closed; from 10.13 the application's AirPlay
// display, asked for with CHANGE notifications and watched for in the system's
// display listing. The application is played by a hook on the notification
// callback that changes the simulated Mac's screens as the real one would.
#include "virtual_display.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "global.h"
#include "notification.h"
#include "os/sim/sim_machine.h"
#include "platform/mac/zkvdisplib/zkvdisplib.h"
#include "support/engine_fixture.h"
#include "support/settling_clock.h"
#include "support/zkvdisp_connection.h"
#include "ui_request.h"
#include "user_setting.h"

namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Marks the notifications settle() sends to itself. It must differ from the client ids the tests
// pass or expect, such as 0, 3, 7 and 9.
constexpr uint32_t kFlushClient = 0xFFFFFFF0;

// A recorded notification cut down to what the tests compare. An empty block means that the
// request carried no data, which differs from a block of zeros.
struct ChangeRequest {
    uint32_t clientId;
    int32_t subType;
    std::optional<std::array<int, 3>> block;  // width, height, hidpi
    bool operator==(const ChangeRequest&) const = default;
};

// Lets a failed ElementsAre print the requests in readable form.
std::ostream& operator<<(std::ostream& out, const ChangeRequest& c) {
    out << "{client " << c.clientId << ", subtype " << c.subType;
    if (c.block) out << ", " << (*c.block)[0] << "x" << (*c.block)[1] << " hidpi " << (*c.block)[2];
    return out << "}";
}

ChangeRequest request(uint32_t clientId, int32_t subType) {
    return {clientId, subType, std::nullopt};
}
ChangeRequest request(uint32_t clientId, int32_t subType, int width, int height, int hidpi) {
    return {clientId, subType, std::array<int, 3>{width, height, hidpi}};
}

// No data gives an empty result, and data of the wrong size gives three times -1, so a malformed
// block can't pass for a missing one. The layout is a 16-bit width at 0, a 16-bit height at 2 and
// a 32-bit HiDPI flag at 4; memcpy avoids relying on the buffer's alignment.
std::optional<std::array<int, 3>> readBlock(const RecordedNotification& n) {
    if (!n.hadData) return std::nullopt;
    if (n.size != VirtualDisplayChangeRequest::kSize || n.data.size() != n.size) return std::array<int, 3>{-1, -1, -1};
    uint16_t w, h;
    int32_t hidpi;
    std::memcpy(&w, n.data.data(), 2);
    std::memcpy(&h, n.data.data() + 2, 2);
    std::memcpy(&hidpi, n.data.data() + 4, 4);
    return std::array<int, 3>{w, h, hidpi};
}

// What the application does with the engine's CHANGE requests on a Mac from
// 10.13: it makes, separates, resizes and removes its AirPlay display.
struct FakeApplication {
    // Clearing one of these flags makes the application ignore that request, which is how the
    // tests drive the engine to the end of its waiting loops.
    bool appears = true;           // ENABLE_AIRPLAY makes the display
    bool appearsMirroring = true;  // ... mirroring the main screen
    bool separates = true;
    bool resizes = true;
    bool removes = true;
    // -1 means no SEPARATE request has come. It is atomic because the hook writes it from the
    // notification callback while the test thread reads it.
    std::atomic<int> switchingSeen{-1};  // AirPlayModeSwitching when SEPARATE came

    // The size text goes straight into the screen spec, so a caller can add to it, as in
    // "2048x1536 scale=2". Returns 0 when the spec doesn't parse, which callers check.
    static os::DisplayId addAirPlayDisplay(const std::string& size, bool mirroring) {
        auto& displays = os::sim::simMachine().displays();
        std::string text = size +
                           " service=none name=\"NuvariDisplay\" label=AIRPLAY "
                           "modes=1024x768,1920x1080,2048x1536,1024x768@2,2048x1536@2";
        // The mirrored screen is the first one listed, looked up before the new display joins the
        // list.
        if (mirroring) text += " mirror=" + std::to_string(displays.screenIds().front());
        auto spec = os::sim::parseScreenSpec(text);
        EXPECT_TRUE(spec.has_value()) << text;
        return spec ? displays.addScreen(*spec) : 0;
    }
    // Looked up by name each time, because the display gets added and removed during a test. 0
    // means there is none.
    static os::DisplayId airPlayDisplay() {
        auto& displays = os::sim::simMachine().displays();
        for (os::DisplayId id : displays.screenIds())
            if (displays.screen(id)->name == "NuvariDisplay") return id;
        return 0;
    }

    // Acts at once inside the callback, so when a marker sent later has come back, the screens
    // already show the effect of the requests before it.
    void handle(const RecordedNotification& n) {
        if (n.type != NUVARI_NOTI_TYPE_CHANGE) return;
        auto& displays = os::sim::simMachine().displays();
        const os::DisplayId id = airPlayDisplay();
        switch (n.subType) {
            case NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY:
                // The requested size is ignored and the display starts at 1024x768. A second
                // ENABLE while one is listed adds nothing.
                if (appears && !id) addAirPlayDisplay("1024x768", appearsMirroring);
                break;
            case NUVARI_NOTI_SUBTYPE_AIRPLAY_MODE_SEPARATE_DISPLAY:
                // Has to be sampled here: the engine has reset the flag by the time its call
                // returns to the test.
                switchingSeen = Global.Display.AirPlayModeSwitching.load();
                if (separates && id) displays.setMirror(id, 0);
                break;
            case NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION:
                // The block's size is in pixels, for a HiDPI request too: the
                // display-settings page sets the HiDPI mode of half as many points.
                if (auto b = readBlock(n); resizes && id && b) ZKVDispChangeRes(0, (*b)[0], (*b)[1], (*b)[2], id);
                break;
            case NUVARI_NOTI_SUBTYPE_DISABLE_AIRPLAY:
                if (removes && id) displays.removeScreen(id);
                break;
            default:
                break;
        }
    }
};

// The notification thread and callback run, the rest of the engine does not.
class VirtualDisplayTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        auto& sim = os::sim::simMachine();
        sim.configure("screens", "default");
        // settle() runs whenever the engine sleeps, so a waiting loop finds the application's
        // answer at its next check without real time passing. The clock also counts the sleeps,
        // which tests compare with the loop limits.
        clock_ = std::make_shared<SettlingClock>([] { settle(); });
        sim.setClock(clock_);
        ASSERT_EQ(NuvariCore_GlobalsInit(), 0);
        NuvariCore_RegisterNotification(&NotificationRecorder::callback);
        // The hook uses this fixture's app_, so TearDown has to take it out before the fixture
        // goes away.
        NotificationRecorder::instance().setHook([this](const RecordedNotification& n) { app_.handle(n); });
    }
    void TearDown() override {
        NotificationRecorder::instance().setHook(nullptr);
        // exchange takes the handle and clears it in one step, so the connection is closed once
        // and the next test starts without one.
        if (const uint32_t h = Global.Driver.DeviceHandle.exchange(0)) ZKVDispCloseDevice(h);
        {
            // The notification thread has not been stopped yet, so the callback is cleared under
            // the queue's lock before the thread is cleaned up.
            std::lock_guard<std::mutex> g(Global.Noti.NotiQueueLock);
            Global.Noti.NotiCallback = nullptr;
        }
        NuvariCore_GlobalNotificationThread_Cleanup();
        auto& sim = os::sim::simMachine();
        // The graphics stack finishes its pending changes before the screens are reset, or a late
        // change could land on the next test's screens. The simulated machine outlives the test,
        // so its version and screens are put back here.
        sim.simIOKit().graphics().waitUntilIdle();
        sim.configure("system_version", "10.12");
        sim.configure("screens", "default");
        EngineFixture::TearDown();
    }

    // Everything the engine set going before it sleeps has happened: the
    // graphics stack has handled the framebuffer's changes, and every
    // notification queued so far has reached the application (a marker sent
    // after them comes back).
    static void settle() {
        os::sim::simMachine().simIOKit().graphics().waitUntilIdle();
        // Each call waits for its own number, so a marker left by an earlier call can't end the
        // wait too soon.
        static std::atomic<uint32_t> sequence{0};
        const uint32_t mine = ++sequence;
        auto* data = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
        ASSERT_NE(data, nullptr);
        *data = mine;
        // The type is INITIALIZE, so handle() ignores the marker and changes() leaves it out.
        NuvariCore_Notification_SendNoti(kFlushClient, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP,
                                         data, sizeof(uint32_t));
        EXPECT_TRUE(NotificationRecorder::instance().waitUntil([mine](const auto& all) {
            for (const auto& n : all) {
                // Numbers start at 1, so the 0 kept for notifications that are not markers never
                // matches.
                uint32_t v = 0;
                if (n.clientId == kFlushClient && n.data.size() == 4) std::memcpy(&v, n.data.data(), 4);
                if (v == mine) return true;
            }
            return false;
        }));
    }

    // Settling first lets late notifications arrive before the record is emptied; otherwise they
    // would count towards the next step. The hook is set again after reset() so that the
    // application goes on answering.
    void forgetNotifications() {
        settle();
        NotificationRecorder::instance().reset();
        NotificationRecorder::instance().setHook([this](const RecordedNotification& n) { app_.handle(n); });
    }
    // Settles first so that requests still in the queue are counted, then lists them in the order
    // received since the record was last emptied.
    static std::vector<ChangeRequest> changes() {
        settle();
        std::vector<ChangeRequest> out;
        for (const auto& n : NotificationRecorder::instance().received())
            if (n.type == NUVARI_NOTI_TYPE_CHANGE) out.push_back({n.clientId, n.subType, readBlock(n)});
        return out;
    }
    // Copies the current settings and changes one field, so the others keep their values.
    static void setHidpi(uint8_t hidpi) {
        _NUVARI_UI_REQUEST_USER_SETTING s = NuvariCore_CopyUserSetting();
        s.Hidpi = hidpi;
        bool changed = false;
        ASSERT_EQ(NuvariCore_SetUserSetting(&s, &changed), 0);
    }
    // Looks the screen up at the time of the call, so tests call it again after each resize. An
    // unknown id gives an empty result.
    static std::optional<os::sim::ScreenSpec> screen(os::DisplayId id) {
        return os::sim::simMachine().displays().screen(id);
    }
    // The driver's display as a screen, 0 when it is not plugged in.
    static os::DisplayId driverScreen() {
        // Switching the driver's display takes effect in the graphics stack later than the call,
        // so its list is read only once that is idle.
        EXPECT_TRUE(os::sim::simMachine().simIOKit().graphics().waitUntilIdle());
        const auto shown = os::sim::simMachine().simIOKit().graphics().displays();
        return shown.empty() ? 0 : shown.front().screen;
    }
    // Moves the engine to its AirPlay path, so it has to come before the calls under test.
    // TearDown goes back to 10.12.
    void useHighSierra() { os::sim::simMachine().configure("system_version", "10.13"); }
    // This fixture doesn't run the engine's start-up, so the connection start-up would open is
    // made here.
    void openDriver() {
        Global.Driver.DeviceHandle = ZKVDispOpenDevice();
        ASSERT_NE(Global.Driver.DeviceHandle.load(), 0u);
    }

    std::shared_ptr<SettlingClock> clock_;
    FakeApplication app_;
};

// ---- from 10.13: the application's AirPlay display ----

TEST_F(VirtualDisplayTest, PortraitRequestIsAskedForAsLandscapeAndWaitedFor) {
    useHighSierra();
    app_.appearsMirroring = false;
    NuvariCore_Display_DisplayChangeUseUIMainThread(7, 768, 1024, 0);
    // The ENABLE request goes out for client 0, not for the 7 passed in. The application's
    // 1024x768 display already has the swapped size, so no CHANGE_RESOLUTION follows.
    EXPECT_THAT(changes(), ElementsAre(request(0, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY, 1024, 768, 0)));
    EXPECT_TRUE(traced("width: 768, height: 1024 will be swapped"));
    EXPECT_TRUE(traced("resolution match; display change not required"));
    // No sleep if the display was there at the first check, one if it appeared while the engine
    // slept.
    EXPECT_LE(clock_->sleeps(), 1) << "the display showed up when the application had made it";
}

TEST_F(VirtualDisplayTest, AMirroringAirPlayDisplayIsMadeSeparateNotEnabledAgain) {
    useHighSierra();
    // The display keeps mirroring after the request, which the second half needs.
    app_.separates = false;
    const os::DisplayId id = FakeApplication::addAirPlayDisplay("1024x768", true);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(NuvariCore_Display_IsEnabledVirtualDisplay());
    EXPECT_EQ(NuvariCore_Display_EnableVirtualDisplayMac(1920, 1080), 0);
    // The request carries no size, although 1920x1080 was passed: a display that is already listed
    // only has to stop mirroring at this point.
    EXPECT_THAT(changes(), ElementsAre(request(0, NUVARI_NOTI_SUBTYPE_AIRPLAY_MODE_SEPARATE_DISPLAY)));

    // Still mirroring: no size to change.
    forgetNotifications();
    NuvariCore_Display_DisplayChangeUseUIMainThread(7, 1920, 1080, 0);
    EXPECT_THAT(changes(), ElementsAre(request(0, NUVARI_NOTI_SUBTYPE_AIRPLAY_MODE_SEPARATE_DISPLAY)));
    EXPECT_TRUE(traced("virtual display is mirror mode; no need to change display resolution"));
    EXPECT_EQ(clock_->sleeps(), 0);
}

TEST_F(VirtualDisplayTest, ASeparateAirPlayDisplayIsOnlyResizedWhenItsSizeDiffers) {
    useHighSierra();
    struct Case {
        const char* display;  // pixels, and @2 for HiDPI
        int width, height, hidpi;
        bool asked;                 // CHANGE_RESOLUTION sent
        int32_t pixelWidth, scale;  // afterwards
    } cases[] = {
        {"1920x1080", 1920, 1080, 0, false, 1920, 1},
        {"1024x768", 1920, 1080, 0, true, 1920, 1},
        {"2048x1536 scale=2", 2048, 1536, 1, false, 2048, 2},  // a HiDPI size is pixels
        {"2048x1536", 2048, 1536, 1, true, 2048, 2},          // the same pixels without HiDPI are not enough
        {"2048x1536 scale=2", 2048, 1536, 0, false, 2048, 2},  // an ordinary size asks for no scale
    };
    // In the fourth row the pixels match but the scale is 1, so HiDPI is asked for and the
    // application picks 1024x768@2: again 2048 pixels wide, now at scale 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.display << " asked " << c.width << "x" << c.height << " hidpi "
                                        << c.hidpi);
        forgetNotifications();
        const os::DisplayId id = FakeApplication::addAirPlayDisplay(c.display, false);
        ASSERT_NE(id, 0u);
        NuvariCore_Display_DisplayChangeUseUIMainThread(9, c.width, c.height, c.hidpi);
        if (c.asked) {
            // Unlike ENABLE, this request keeps the caller's client id, 9.
            EXPECT_THAT(changes(),
                        ElementsAre(request(9, NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION, c.width, c.height, c.hidpi)));
        } else {
            EXPECT_THAT(changes(), ElementsAre());
        }
        EXPECT_EQ(screen(id)->pixelWidth, c.pixelWidth);
        EXPECT_EQ(screen(id)->scale, c.scale);
        EXPECT_EQ(NuvariCore_Display_IsRequestedResolution(c.width, c.height, c.hidpi), true);
        // Each row needs the AirPlay display to itself, because airPlayDisplay() returns the first
        // one with that name.
        os::sim::simMachine().displays().removeScreen(id);
    }
    EXPECT_TRUE(traced("found match"));
}

TEST_F(VirtualDisplayTest, AnAirPlayDisplayThatNeverShowsUpIsWaitedForTenSeconds) {
    useHighSierra();
    app_.appears = false;
    NuvariCore_Display_DisplayChangeUseUIMainThread(7, 1920, 1080, 0);
    EXPECT_THAT(changes(), ElementsAre(request(0, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY, 1920, 1080, 0)));
    // Ten sleeps adding up to ten seconds make one second each. loop_count starts at 0, so the
    // last check is traced as 9 and a 10 would mean one round too many.
    EXPECT_EQ(clock_->sleeps(), 10);
    EXPECT_EQ(clock_->slept(), 10s);
    EXPECT_TRUE(traced("extend display not found; nuvari_error: -1, loop_count: 9"));
    EXPECT_FALSE(traced("loop_count: 10"));
}

TEST_F(VirtualDisplayTest, AnAirPlayDisplayThatKeepsItsSizeIsCheckedFiveTimes) {
    useHighSierra();
    app_.resizes = false;
    ASSERT_NE(FakeApplication::addAirPlayDisplay("1024x768", false), 0u);
    NuvariCore_Display_DisplayChangeUseUIMainThread(7, 1920, 1080, 0);
    // Sent once, not repeated on each check. The display stays at 1024x768, so all five checks,
    // loop_count 0 to 4, fail.
    EXPECT_THAT(changes(), ElementsAre(request(7, NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION, 1920, 1080, 0)));
    EXPECT_EQ(clock_->sleeps(), 5);
    EXPECT_TRUE(traced("not found match, loop_count: 4"));
}

TEST_F(VirtualDisplayTest, SwitchingTheAirPlayDisplayOffWaitsForItToGo) {
    useHighSierra();
    // sleeps is the exact number expected, or -1 when it isn't checked because the display may go
    // before or during the first sleep.
    struct Case {
        bool listed, removes;
        int sleeps;
        bool gone;
    } cases[] = {
        {false, true, 0, true},    // one check
        {true, true, -1, true},    // gone within the checks (how soon depends on the application)
        {true, false, 10, false},  // ten checks, 500 ms apart, then success all the same
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "listed " << c.listed << " removes " << c.removes);
        forgetNotifications();
        // The "not found" trace of one row would otherwise be taken for the next row's, and the
        // last row expects it to be absent.
        clearTraces();
        app_.removes = c.removes;
        if (c.listed) {
            ASSERT_NE(FakeApplication::addAirPlayDisplay("1024x768", false), 0u);
        }
        // The clock adds up over the whole test, so each row compares differences. For the last
        // row that is 10 * 500 ms, or 5 seconds.
        const int sleepsBefore = clock_->sleeps();
        const auto sleptBefore = clock_->slept();
        EXPECT_EQ(NuvariCore_Display_DisableVirtualDisplay(), 0);
        EXPECT_THAT(changes(), ElementsAre(request(0, NUVARI_NOTI_SUBTYPE_DISABLE_AIRPLAY)));
        if (c.sleeps >= 0) {
            EXPECT_EQ(clock_->sleeps() - sleepsBefore, c.sleeps);
            EXPECT_EQ(clock_->slept() - sleptBefore, c.sleeps * 500ms);
        }
        EXPECT_EQ(FakeApplication::airPlayDisplay() == 0, c.gone);
        EXPECT_EQ(traced("airplay display not found"), c.gone);
        if (const os::DisplayId left = FakeApplication::airPlayDisplay())
            os::sim::simMachine().displays().removeScreen(left);
    }
}

TEST_F(VirtualDisplayTest, SeparateModeSwitchMarksItselfAndWaitsFiveSeconds) {
    useHighSierra();
    // Not mirroring: nothing to do.
    EXPECT_TRUE(NuvariCore_Display_ChangeAirPlayModeSeparate());
    ASSERT_NE(FakeApplication::addAirPlayDisplay("1024x768", false), 0u);
    EXPECT_TRUE(NuvariCore_Display_ChangeAirPlayModeSeparate());
    // Covers both calls above: neither a missing display nor a separate one leads to a request,
    // and both count as success.
    EXPECT_THAT(changes(), ElementsAre());
    os::sim::simMachine().displays().removeScreen(FakeApplication::airPlayDisplay());

    // Mirroring, and the application makes it separate.
    ASSERT_NE(FakeApplication::addAirPlayDisplay("1024x768", true), 0u);
    EXPECT_TRUE(NuvariCore_Display_ChangeAirPlayModeSeparate());
    EXPECT_THAT(changes(), ElementsAre(request(0, NUVARI_NOTI_SUBTYPE_AIRPLAY_MODE_SEPARATE_DISPLAY)));
    EXPECT_EQ(app_.switchingSeen.load(), 1) << "reconfigurations are skipped meanwhile";
    // Must be 0 again after success, and after the timeout at the end of the test too, or later
    // reconfigurations would go on being skipped.
    EXPECT_EQ(Global.Display.AirPlayModeSwitching.load(), 0);
    os::sim::simMachine().displays().removeScreen(FakeApplication::airPlayDisplay());

    // Mirroring, and it stays so.
    app_.separates = false;
    // Added while separates is false, so the engine's request is received but changes nothing and
    // all five checks find it mirroring.
    ASSERT_NE(FakeApplication::addAirPlayDisplay("1024x768", true), 0u);
    const int sleepsBefore = clock_->sleeps();
    EXPECT_FALSE(NuvariCore_Display_ChangeAirPlayModeSeparate());
    EXPECT_EQ(clock_->sleeps() - sleepsBefore, 5);
    EXPECT_TRUE(traced("airplay mode: not separate, loop_count: 4"));
    EXPECT_EQ(Global.Display.AirPlayModeSwitching.load(), 0);
}

// ---- below 10.13: the driver's framebuffer ----

TEST_F(VirtualDisplayTest, TheDriversDisplayComesOnAtTheDevicesSize) {
    openDriver();
    struct Case {
        int width, height;
        uint8_t hidpi;
        bool asked;  // no mode of that size: the default one, and the application is asked
        int32_t pixelWidth, pixelHeight, scale;
    } cases[] = {
        {1920, 1080, 0, false, 1920, 1080, 1},
        {1536, 2048, 0, false, 1536, 2048, 1},  // portrait stays portrait
        // The HiDPI mode of those pixels comes on, and nothing more is asked.
        {2048, 1536, 1, false, 2048, 1536, 2},
        {1000, 600, 0, true, 1024, 768, 1},
    };
    // For 1000x600 the driver has no mode, so its display comes on at the default 1024x768 and the
    // application is asked for the size. No AirPlay display exists here, so the fake application
    // does nothing and 1024x768 remains.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " hidpi " << int(c.hidpi));
        forgetNotifications();
        // The engine's enable call takes only a width and height, so HiDPI is set in the user
        // setting as well as passed in the request.
        setHidpi(c.hidpi);
        NuvariCore_Display_DisplayChangeUseUIMainThread(3, c.width, c.height, c.hidpi);
        const os::DisplayId id = driverScreen();
        ASSERT_NE(id, 0u);
        EXPECT_EQ(screen(id)->pixelWidth, c.pixelWidth);
        EXPECT_EQ(screen(id)->pixelHeight, c.pixelHeight);
        EXPECT_EQ(screen(id)->scale, c.scale);
        if (c.asked) {
            EXPECT_THAT(changes(),
                        ElementsAre(request(3, NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION, c.width, c.height, c.hidpi)));
        } else {
            EXPECT_THAT(changes(), ElementsAre());
        }
        // Off again after each row, so the next one has to switch the display on at its own size
        // instead of resizing it.
        ASSERT_EQ(NuvariCore_Display_DisableVirtualDisplay(), 0);
        EXPECT_EQ(driverScreen(), 0u);
    }
    EXPECT_TRUE(traced("ZKVDispEnable success, width: 1920, height: 1080, Hidpi: 0"));
    EXPECT_TRUE(traced("disable success"));
}

TEST_F(VirtualDisplayTest, DriverResultsBecomeEngineStatuses) {
    // The listed codes 0, -1, -3 and -7 pass unchanged; others, positive ones included, become -1.
    // The cast to int32_t turns 0xE00002C2 into -536870206 before it widens to long, which is the
    // number the trace shows.
    struct Case {
        long driver, engine;
    } cases[] = {
        {0, 0}, {-1, -1}, {-3, -3}, {-7, -7}, {-8, -1}, {1, -1}, {static_cast<int32_t>(0xE00002C2), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(NuvariCore_Convert_ZKVDISP_ERROR_to_NUVARI_ERROR(c.driver), c.engine);
    EXPECT_TRUE(traced("Failed to convert ZKVDISP_ERROR(-536870206). return default error. (-1)"));

    // A connection that is gone: the driver client's -3 comes through as it is.
    openDriver();
    const uint32_t h = Global.Driver.DeviceHandle;
    // Closed behind the engine's back: Global still holds the handle, so the next calls use a
    // connection that no longer exists.
    ASSERT_EQ(ZKVDispCloseDevice(h), 0);
    EXPECT_EQ(NuvariCore_Display_EnableVirtualDisplayMac(1024, 768), -3);
    EXPECT_TRUE(traced("ZKVDispEnable failure, width: 1024, height: 768, Hidpi: 0, dispError: -3"));
    // Switching off reports the general -1 here, while switching on passed the driver's -3
    // through; the -3 is found only in the trace.
    EXPECT_EQ(NuvariCore_Display_DisableVirtualDisplay(), -1);
    EXPECT_TRUE(traced("ZKVDispDisable error, dispError: -3"));
    // Besides setting up the last check, this keeps TearDown from closing the same handle a second
    // time.
    Global.Driver.DeviceHandle = 0;
    EXPECT_EQ(NuvariCore_Display_DisableVirtualDisplay(), -1) << "no connection";
}

TEST_F(VirtualDisplayTest, DriverCleanUpClosesTheConnectionEvenWhenSwitchingOffFails) {
    auto& io = os::machine().ioKit();
    uint32_t none = 0;
    // 0 means no connection. 0xFFFFFFFF, tried next, is treated as a failed open: there is nothing
    // to close, the call succeeds and the variable is set to 0.
    EXPECT_EQ(NuvariCore_Display_ZKVDispCleanUp(&none), 0);
    uint32_t failedOpen = 0xFFFFFFFF;
    EXPECT_EQ(NuvariCore_Display_ZKVDispCleanUp(&failedOpen), 0);
    EXPECT_EQ(failedOpen, 0u);
    EXPECT_EQ(NuvariCore_Display_ZKVDispCleanUp(nullptr), -124);

    // A display that is on goes off with its connection.
    uint32_t h = ZKVDispOpenDevice();
    ASSERT_NE(h, 0u);
    // A second connection, used to read the display's state after h has been closed.
    const uint32_t observer = ZKVDispOpenDevice();
    ASSERT_EQ(ZKVDispEnable(h, 1280, 800, 0), 0);
    EXPECT_EQ(NuvariCore_Display_ZKVDispCleanUp(&h), 0);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(displayState(observer), 0u);
    ZKVDispCloseDevice(observer);

    // The driver went away under the connection: switching off fails, the
    // connection is closed all the same.
    h = ZKVDispOpenDevice();
    ASSERT_NE(h, 0u);
    // Clean-up sets h to 0, so the old number is kept for the trace and for the attempt to close
    // it again.
    const uint32_t opened = h;
    auto& sim = os::sim::simMachine();
    sim.configure("virtual_display_driver", "absent");
    // Makes the simulated IOKit take up the changed driver setting, so the driver disappears while
    // h is still open.
    sim.simIOKit().syncDriver();
    EXPECT_EQ(NuvariCore_Display_ZKVDispCleanUp(&h), -1);
    EXPECT_TRUE(traced("ZKVDispDisable fail. DeviceHandle : " + std::to_string(opened)));
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(io.close(opened), os::kIOKitInvalidHandle) << "already closed";
    sim.configure("virtual_display_driver", "auto");

    // From 10.13 the engine holds no driver connection.
    useHighSierra();
    // An arbitrary value that must come back unchanged: from 10.13 the call succeeds without
    // touching the handle.
    uint32_t untouched = 77;
    EXPECT_EQ(NuvariCore_Display_ZKVDispCleanUp(&untouched), 0);
    EXPECT_EQ(untouched, 77u);
    EXPECT_TRUE(traced("10.13+ does not uses display driver"));
}

TEST_F(VirtualDisplayTest, AResolutionRequestResizesTheDriversDisplay) {
    openDriver();
    __RESOLUTION_INFO wanted;
    wanted.width = 1920;
    wanted.height = 1080;
    // The first argument asks for HiDPI. The call returns no status, so the outcome is read from
    // the trace and from the screen itself.
    NuvariCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(false, &wanted, nullptr);
    EXPECT_TRUE(traced("extend display not found; nuvari_error: -1")) << "nothing to resize while it is off";

    ASSERT_EQ(ZKVDispEnable(Global.Driver.DeviceHandle, 1024, 768, 0), 0);
    // The id is read once and used for all the resizes below, because a mode change keeps the same
    // screen.
    const os::DisplayId id = driverScreen();
    ASSERT_NE(id, 0u);
    NuvariCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(false, &wanted, nullptr);
    EXPECT_EQ(screen(id)->pixelWidth, 1920) << "resized when the call returns";
    EXPECT_EQ(screen(id)->pixelHeight, 1080);

    wanted.width = 2048;
    wanted.height = 1536;
    // Here 2048x1536 are pixels, so the mode chosen is 1024x768 points at scale 2.
    NuvariCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(true, &wanted, nullptr);
    EXPECT_EQ(screen(id)->pixelWidth, 2048) << "the HiDPI mode of those pixels";
    EXPECT_EQ(screen(id)->scale, 2);

    wanted.width = 1000;
    wanted.height = 1000;
    // There is no 1000x1000 mode, so the change fails and the screen keeps the 2048 pixels of the
    // step before.
    NuvariCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(false, &wanted, nullptr);
    EXPECT_EQ(screen(id)->pixelWidth, 2048);
    EXPECT_TRUE(traced("ZKVDispChangeRes fail, width: 1000, height:1000, hidpi:0, display_id: 0x"));
}

// ---- the engine's own connection: start-up to clean-up ----

class DriverConnectionTest : public EngineFixture {};

// Start-up decides from the system version and the driver's presence, so both are set before it
// runs. It succeeds in all three rows: a missing driver leaves the handle at 0 but doesn't stop
// the engine.
TEST_F(DriverConnectionTest, StartupOpensItBelowHighSierraAndCleanupClosesIt) {
    auto& sim = os::sim::simMachine();
    struct Case {
        const char* version;
        const char* driver;
        bool connected;
        const char* line;
    } cases[] = {
        {"10.12", "auto", true, "ZKVDispOpenDevice success"},
        {"10.12", "absent", false, "ZKVDispOpenDevice error"},
        {"10.13", "auto", false, "not using virtual display driver"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " driver " << c.driver);
        sim.configure("system_version", c.version);
        sim.configure("virtual_display_driver", c.driver);
        sim.simIOKit().syncDriver();
        clearTraces();
        ASSERT_EQ(NuvariCore_Startup(), 0);
        EXPECT_TRUE(traced(c.line));
        // Copied before clean-up sets the global to 0. Closing the copy afterwards must fail as an
        // invalid handle, which shows that clean-up closed the connection and didn't just forget
        // it.
        const uint32_t h = Global.Driver.DeviceHandle;
        EXPECT_EQ(h != 0, c.connected);
        NuvariCore_Cleanup();
        EXPECT_EQ(Global.Driver.DeviceHandle.load(), 0u);
        if (h) {
            EXPECT_EQ(os::machine().ioKit().close(h), os::kIOKitInvalidHandle) << "closed by clean-up";
        }
    }
    // The simulated machine is shared with the tests that follow, and the last row left it at
    // 10.13.
    sim.configure("system_version", "10.12");
    sim.configure("virtual_display_driver", "auto");
    sim.simIOKit().syncDriver();
}

TEST_F(DriverConnectionTest, SleepSwitchesTheDisplayOffAndKeepsTheConnection) {
    auto& sim = os::sim::simMachine();
    sim.configure("system_version", "10.12");
    ASSERT_EQ(NuvariCore_Startup(), 0);
    const uint32_t h = Global.Driver.DeviceHandle;
    ASSERT_NE(h, 0u);
    // The observer has its own connection, so it can still read the display's state after clean-up
    // has closed the engine's.
    const uint32_t observer = ZKVDispOpenDevice();
    ASSERT_EQ(ZKVDispEnable(h, 1920, 1080, 0), 0);
    ASSERT_NE(displayState(observer), 0u);

    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SLEEP, nullptr), 0);
    EXPECT_EQ(displayState(observer), 0u);
    // The same number before and after sleep, and again after wake: the engine neither closes nor
    // reopens the connection.
    EXPECT_EQ(Global.Driver.DeviceHandle.load(), h);
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, nullptr), 0);
    EXPECT_EQ(Global.Driver.DeviceHandle.load(), h);
    // Proves that the handle still works, not only that the number is unchanged. It also puts the
    // display on again, so that clean-up has something to switch off.
    ASSERT_EQ(ZKVDispEnable(h, 1920, 1080, 0), 0) << "the kept connection still works";

    NuvariCore_Cleanup();
    EXPECT_EQ(displayState(observer), 0u) << "clean-up switched it off";
    ZKVDispCloseDevice(observer);
}

}  // namespace
