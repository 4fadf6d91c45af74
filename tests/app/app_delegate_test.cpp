// Start-up, the system checks and their alerts, the quit protocol and the
// system's sleep, wake and power-off.
#include <gmock/gmock.h>

#include <QTest>
#include <cstring>

#include "NPPMainWindow.h"
#include "NPPPopup.h"
#include "app_fixture.h"
#include "notification_names.h"
#include "os/ui/application.h"
#include "os/ui/notification_center.h"
#include "os/ui/status_item.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Base of the start-up tests. A test sets up the simulated machine and the fake engine first,
// because launchApp() runs the checks and the engine start before it returns; afterwards the test
// reads the engine's calls and traces and the alerts collected in alerts_.
class StartupTest : public AppFixture {
protected:
    // The arguments belong to the whole process and not to one application object. Without this a
    // test that passes "-runwithoutui" would hide the window in the tests after it.
    void TearDown() override {
        os::ui::setArguments({"app_tests"});
        AppFixture::TearDown();
    }
    // Returns the titles in the order shown, so one comparison checks which alerts appeared, how
    // many and in what sequence.
    std::vector<std::string> alertMessages() {
        std::vector<std::string> messages;
        for (const auto& a : alerts_) messages.push_back(a.message);
        return messages;
    }
    bool quitting() { return os::ui::terminating(); }
};

TEST_F(StartupTest, TheEngineGetsTheSettingsBeforeTheCallback) {
    AppDelegate& app = launchApp();
    const auto calls = FakeEngine::get().calls();
    // Guards the four index accesses below. The order is what matters: the settings follow the
    // engine's start and come before the callback is registered, so the engine has them before it
    // can notify the application.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "DebugParameter2 4294967295 3 3 10485760");
    EXPECT_EQ(calls[1], "Startup");
    EXPECT_EQ(calls[2], "UIRequest 7");
    EXPECT_EQ(calls[3], "RegisterNotification");
    EXPECT_FALSE(quitting());
    EXPECT_TRUE(alerts_.empty());
    // NSAppSleepDisabled is the macOS defaults key that turns App Nap off for an application, so
    // the system does not slow it down while its window is hidden.
    EXPECT_EQ(os::machine().defaults().get("NSAppSleepDisabled"), os::PropertyValue(true));

    ASSERT_TRUE(app.statusItem());
    EXPECT_EQ(app.statusItem()->imageName(), "nuvari_pc_program_mac_trayicon_disable.png");
    const auto menu = app.statusItem()->menu();
    ASSERT_EQ(menu.size(), 7u);
    EXPECT_EQ(menu[0].title, "No device connected");
    EXPECT_EQ(menu[2].title, "Options");
    EXPECT_EQ(menu[3].title, "Display settings");
    EXPECT_EQ(menu[4].title, "About");
    EXPECT_EQ(menu[6].title, "Quit");
    EXPECT_EQ(menu[2].style.pointSize, 14);
    EXPECT_EQ(app.statusItem()->toolTip(), "Nuvari PC Program - (No device connected)");
    ASSERT_TRUE(app.windowController()->window());
    EXPECT_TRUE(app.windowController()->window()->isVisible());
    // Exactly one observer: a second registration would make the application handle each engine
    // notification twice.
    EXPECT_EQ(os::ui::NotificationCenter::defaultCenter().observerCount(kFennimarNotificationCallbackFromCore), 1u);
    // These five popups exist as soon as the start is over. The sound error popup does not, and
    // asking for it through mPopupSoundError() does not create it.
    EXPECT_TRUE(app.mPopupConnect() && app.mPopupDisconnect() && app.mPopupTerminate() && app.mPopupUpdateRetry() &&
                app.mPopupUpdateError());
    EXPECT_FALSE(app.mPopupSoundError()) << "made on first use";
}

TEST_F(StartupTest, WithoutUserInterfaceTheWindowIsLoadedButNotShown) {
    // The first argument takes the place of the program's name, so the switch has to come second.
    // It must be set before the launch that reads it.
    os::ui::setArguments({"Nuvari PC Program", "-runwithoutui"});
    AppDelegate& app = launchApp();
    ASSERT_TRUE(app.windowController()->window());
    EXPECT_FALSE(app.windowController()->window()->isVisible());
    EXPECT_EQ(os::ui::NotificationCenter::defaultCenter().observerCount(kFennimarNotificationCallbackFromCore), 1u)
        << "its observers are there all the same";
    EXPECT_TRUE(app.statusItem());
}

TEST_F(StartupTest, EngineResultsDecideTheSettingsAndTheCallback) {
    struct Case {
        // The sign of the result decides. 0 is full success; 1 still sends the settings and lets
        // the application run, but registers no callback; -120 does neither and quits.
        long result;
        bool settings, callback, quits;
    } cases[] = {{0, true, true, false}, {1, true, false, false}, {-120, false, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        // Calls and alerts add up across launches, so they are cleared before each round, and only
        // then is the result for the next start set.
        FakeEngine::get().reset();
        alerts_.clear();
        FakeEngine::get().setStartupResult(c.result);
        launchApp();
        const auto calls = FakeEngine::get().calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "UIRequest 7") == 1, c.settings);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "RegisterNotification") == 1, c.callback);
        EXPECT_EQ(quitting(), c.quits);
        // Drops this round's application, so the next round does not start while the old one still
        // exists.
        app_.reset();
    }
}

TEST_F(StartupTest, AFailedEngineStartShowsTheFixedEnglishAlertAndQuits) {
    // Korean is chosen to show that this alert does not go through the string tables: the context
    // reports Korean as its language, yet the alert's text is English.
    os::sim::simMachine().configure("preferred_languages", "ko-KR");
    FakeEngine::get().setStartupResult(-1);
    launchApp();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].message, "Error");
    EXPECT_EQ(alerts_[0].informativeText,
              "The application configuration is incorrect. Restart Nuvari PC Program or reboot your PC.");
    EXPECT_THAT(alerts_[0].buttons, ElementsAre("Ok"));
    EXPECT_EQ(context().currentLanguage(), "한국어");
    EXPECT_TRUE(quitting());
    // The clean-up runs on the way out although the engine's start failed.
    EXPECT_THAT(FakeEngine::get().calls(), Contains("Cleanup"));
    EXPECT_TRUE(FakeEngine::get().traced("NuvariLibStartup, error: -1"));
}

TEST_F(StartupTest, ASecondCopyBringsTheFirstForwardAndEndsSilently) {
    int activations = 0;
    // The test itself plays the first copy by claiming the name before the launch. The callback
    // counts how often a later copy asks it to come forward.
    ASSERT_EQ(os::ui::claimSingleInstance("Nuvari PC Program", [&] { ++activations; }), os::ui::InstanceClaim::First);
    AppDelegate& app = launchApp(true);
    EXPECT_TRUE(quitting());
    EXPECT_TRUE(app.shouldTerminate());
    EXPECT_FALSE(app.statusItem());
    // The check for another copy comes before the settings are loaded. Otherwise the second copy
    // could write to config.plist while the first one is using it.
    EXPECT_FALSE(app.nppContext()) << "the settings are not touched";
    EXPECT_FALSE(std::filesystem::exists(home_ / ".local/share/Zelkora/NuvariCore/config.plist"));
    EXPECT_TRUE(alerts_.empty());
    EXPECT_THAT(FakeEngine::get().calls(), Not(Contains("Startup")));
    // The request to come forward arrives through the main loop, so it has to run until the
    // callback has been called; the launch alone does not deliver it.
    ASSERT_TRUE(runMainUntil([&] { return activations == 1; }));
    // Gives the name back, so that a later launch is not taken for a second copy.
    os::ui::releaseSingleInstance();
}

// One row of the driver check. The fields from loopback to prompt set the scene; those from alerts
// to trace say what must follow. The name becomes part of the test's name, so it has to be unique
// and may hold only letters, digits and underscores.
struct DriverCase {
    const char* name;
    const char* loopback;
    int loadAnswer;  // the answer to the load alert
    const char* approval;
    const char* prompt;
    std::vector<std::string> alerts;
    bool scriptRan, quits, securityPane;
    const char* trace;
};

// GoogleTest finds this function through the type's namespace and uses it in failure messages,
// which would otherwise show the bytes of the structure.
void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class DriverCheckTest : public StartupTest, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(DriverCheckTest, OnHighSierraTheLoopbackDriverMustBeApproved) {
    const DriverCase& c = GetParam();
    auto& sim = os::sim::simMachine();
    sim.configure("system_version", "10.13");
    sim.configure("loopback_audio", c.loopback);
    sim.configure("kext_approval", c.approval);
    sim.configure("admin_prompt", c.prompt);
    // The load alert gets the answer of the case and returns before its help could be opened. For
    // every other alert the help is opened, if there is one, and the first button is pressed; this
    // is how the approval page gets into the list of opened addresses.
    os::ui::setAlertResponder([&](const os::ui::AlertRequest& r) {
        alerts_.push_back(r);
        if (r.message == "Load the audio driver?") return c.loadAnswer;
        if (r.help) r.help();
        return os::ui::kAlertFirstButtonReturn;
    });
    launchApp();
    EXPECT_EQ(alertMessages(), c.alerts);
    // A recorded privileged request means that the load script was started, even if the
    // administrator prompt was then cancelled.
    EXPECT_EQ(!sim.simPrivileged().requests().empty(), c.scriptRan);
    EXPECT_EQ(quitting(), c.quits);
    EXPECT_TRUE(FakeEngine::get().traced(c.trace)) << c.trace;
    const auto opened = sim.simWorkspace().opened();
    EXPECT_EQ(std::any_of(opened.begin(), opened.end(),
                          [](const std::string& o) { return o.find("Security.prefPane") != std::string::npos; }),
              c.securityPane);
    if (c.securityPane) {
        // The approval alert is the last one shown in this case, hence back().
        EXPECT_THAT(alerts_.back().informativeText, HasSubstr("'Soundflower'"));
        EXPECT_THAT(opened, Contains("https://www.zelkora.com/support/nuvari/driver-approval?lang=en"))
            << "the approval alert's help";
    }
    if (c.scriptRan) {
        const auto request = sim.simPrivileged().requests().at(0);
        EXPECT_EQ(request.program, "/bin/bash");
        // The script's path is the only argument, so the script is told nothing about the version
        // or the driver.
        EXPECT_THAT(request.args, ElementsAre(std::string(NUVARI_APP_RESOURCES) + "/drvload_policy_check.sh"));
    }
}

// Three cases, declined, loadFailed and promptCancelled, show the same two alerts and quit. Only
// the trace line, and for the first of them the script that never ran, tells them apart. A driver
// that is already present needs neither an alert nor the script.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverCheckTest,
    ::testing::Values(
        DriverCase{"present", "present", 1000, "approved", "accept", {}, false, false, false, "kext policy set"},
        DriverCase{"declined", "absent", 1001, "approved", "accept", {"Load the audio driver?", "Driver error"}, false,
                   true, false, "user cancel"},
        DriverCase{"approvedLoaded", "absent", 1000, "approved", "accept", {"Load the audio driver?"}, true, false,
                   false, "kext policy set"},
        DriverCase{"notApproved", "absent", 1000, "not_approved", "accept",
                   {"Load the audio driver?", "The audio driver needs your approval"}, true, true, true,
                   "kext policy not set (not found)"},
        DriverCase{"loadFailed", "absent", 1000, "load_failed", "accept", {"Load the audio driver?", "Driver error"},
                   true, true, false, "kext policy set but driver load failed"},
        DriverCase{"promptCancelled", "absent", 1000, "approved", "cancel", {"Load the audio driver?", "Driver error"},
                   true, true, false, "script execute error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, FromMojaveNoDriverIsLookedFor) {
    // The driver is missing on purpose: an earlier system would show an alert here, while from
    // 10.14 the start goes through and no privileged script is requested.
    os::sim::simMachine().configure("loopback_audio", "absent");
    launchApp();
    EXPECT_FALSE(quitting());
    EXPECT_TRUE(FakeEngine::get().traced("skip kext policy set on 10.14+"));
    EXPECT_TRUE(os::sim::simMachine().simPrivileged().requests().empty());
}

TEST_F(StartupTest, BelowHighSierraTheApplicationOpensItsOwnDriverConnection) {
    os::sim::simMachine().configure("system_version", "10.12");
    AppDelegate& app = launchApp();
    // The fake engine hands out 0x1234, which is 4660 in decimal, the number recorded when the
    // connection is closed at quit.
    EXPECT_EQ(context().dispDriverHandler(), 0x1234u);
    app.quit();
    EXPECT_THAT(FakeEngine::get().calls(), Contains("ZKVDispCloseDevice 4660"));

    FakeEngine::get().reset();
    alerts_.clear();
    // A handle of 0 means that the connection could not be opened. The audio device is missing as
    // well, yet only one alert appears, because the first failure ends the checks.
    FakeEngine::get().setDriverHandle(0);
    os::sim::simMachine().configure("loopback_audio", "absent");
    launchApp();
    EXPECT_EQ(alertMessages(), std::vector<std::string>{"Driver error"});
    EXPECT_TRUE(FakeEngine::get().traced("ZKVDispOpenDevice error"));
    EXPECT_FALSE(FakeEngine::get().traced("ZKAudioFindOutDeviceID error")) << "the audio device is not looked for";
    EXPECT_TRUE(quitting());
    EXPECT_THAT(FakeEngine::get().calls(), Contains("ZKVDispCloseDevice 0")) << "closed at quit, also handle 0";
}

TEST_F(StartupTest, BelowHighSierraTheLoopbackDeviceIsRequiredAndPrivacyNotChecked) {
    os::sim::simMachine().configure("system_version", "10.12");
    // Denied for both launches. The second one still succeeds, which shows that the permission is
    // not looked at below 10.13; the first fails only because of the missing audio device.
    os::sim::simMachine().configure("accessibility", "denied");
    os::sim::simMachine().configure("loopback_audio", "absent");
    launchApp();
    EXPECT_EQ(alertMessages(), std::vector<std::string>{"Driver error"});
    EXPECT_TRUE(quitting());
    EXPECT_TRUE(FakeEngine::get().traced("ZKAudioFindOutDeviceID error"));
    FakeEngine::get().reset();
    alerts_.clear();
    os::sim::simMachine().configure("loopback_audio", "present");
    launchApp();
    EXPECT_FALSE(quitting());
    EXPECT_TRUE(FakeEngine::get().traced("skip privacy check"));
}

TEST_F(StartupTest, FiveFailedAccessibilityProbesPauseAndShowTheAlert) {
    for (const char* version : {"10.13", "10.15"}) {
        SCOPED_TRACE(version);
        FakeEngine::get().reset();
        alerts_.clear();
        auto& sim = os::sim::simMachine();
        sim.configure("system_version", version);
        sim.configure("accessibility", "denied");
        // With a clock moved by hand the pauses take no real time and their total can be checked
        // exactly.
        auto clock = sim.useManualClock();
        const auto start = clock->now();
        // launchApp() sleeps on this thread between the probes, so the clock has to be moved from
        // another one. Five steps of 500 ms make the 2500 ms checked below.
        std::thread advancer = advanceWhileSleeping(clock, std::chrono::milliseconds(500), 5);
        os::ui::setAlertResponder([&](const os::ui::AlertRequest& r) {
            alerts_.push_back(r);
            if (r.help) r.help();
            return os::ui::kAlertFirstButtonReturn;
        });
        launchApp();
        // Joined before the clock is read, so that no step can still be on its way.
        advancer.join();
        EXPECT_EQ(clock->now() - start, std::chrono::milliseconds(2500)) << "a pause after each of the five";
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(FakeEngine::get().traced("accessibility check error, retry: " + std::to_string(i)));
        EXPECT_TRUE(FakeEngine::get().traced("privacy settings error"));
        ASSERT_EQ(alerts_.size(), 1u);
        EXPECT_EQ(alerts_[0].message, "Nuvari PC Program needs the Accessibility permission");
        // The same alert has two texts: on 10.15 it also mentions Screen Recording, on 10.13 only
        // Accessibility.
        EXPECT_THAT(alerts_[0].informativeText,
                    HasSubstr(std::string(version) == "10.15" ? "Screen Recording" : "under Accessibility in"));
        EXPECT_THAT(sim.simWorkspace().opened(), Contains("https://www.zelkora.com/support/nuvari/permissions?lang=en"));
        EXPECT_TRUE(quitting());
        EXPECT_THAT(FakeEngine::get().calls(), Not(Contains("Startup")));
        // The application goes first and the system clock comes back after it, so nothing of this
        // round runs on a clock that has been switched.
        app_.reset();
        sim.useSystemClock();
    }
}

TEST_F(StartupTest, AnAccessibilityProbeThatSucceedsAtTheThirdAttemptLetsStartUpGoOn) {
    auto& sim = os::sim::simMachine();
    sim.configure("system_version", "10.13");
    int probes = 0;
    // Returning nullopt leaves a script to its usual answer; only the probe, known by the process
    // it addresses, is answered here. The first two attempts fail with exit status 1 and the third
    // ends with 0. Its output is "false", which still counts as success: what matters is that the
    // script could run.
    const int token = sim.scripts().addAnswer([&](const std::string& script) -> std::optional<os::ProcessResult> {
        if (script.find("SystemUIServer") == std::string::npos) return std::nullopt;
        return ++probes < 3 ? os::sim::SimScripts::result(1, "", "execution error: busy (-1712)\n")
                            : os::sim::SimScripts::result(0, "false\n");
    });
    auto clock = sim.useManualClock();
    // Two steps are enough, one for the pause after each failed probe. No pause follows the third,
    // successful one.
    std::thread advancer = advanceWhileSleeping(clock, std::chrono::milliseconds(500), 2);
    launchApp();
    advancer.join();
    // The answer refers to the local variable probes, so it must be gone before this function
    // returns.
    sim.scripts().removeAnswer(token);
    EXPECT_EQ(probes, 3);
    EXPECT_FALSE(quitting());
    EXPECT_TRUE(FakeEngine::get().traced("accessibility check success"));
    EXPECT_THAT(FakeEngine::get().calls(), Contains("Startup"));
    const auto script = sim.scripts().scriptsRun().at(0);
    EXPECT_THAT(script, HasSubstr("whose description contains \"AirPlay Display: Off\""));
}

TEST_F(StartupTest, OnCatalinaScreenRecordingIsNeededToo) {
    os::sim::simMachine().configure("system_version", "10.15");
    // Accessibility is left as it was, so the screen recording check alone stops the start. The
    // alert has the same title as for a missing Accessibility permission.
    os::sim::simMachine().configure("screen_recording", "denied");
    launchApp();
    EXPECT_TRUE(FakeEngine::get().traced("screen recording check error"));
    EXPECT_EQ(alertMessages(), std::vector<std::string>{"Nuvari PC Program needs the Accessibility permission"});
    EXPECT_TRUE(quitting());
}

TEST_F(StartupTest, TheDisplaysMenuTextFollowsThePreferredLanguage) {
    AppDelegate& app = launchApp();
    struct Case {
        const char* languages;
        const char* text;
    } cases[] = {{"ko-KR", "AirPlay 디스플레이: 끔"},      // by code
                 {"ja-JP", "AirPlayディスプレイ: オフ"},  // by the English name
                 {"fr-FR", "AirPlay Display: Off"},      // English at last
                 {"en-US", "AirPlay Display: Off"}};
    // The application is launched once and the languages change afterwards, so each lookup has to
    // read the current preference and cannot rely on one kept from the start.
    for (const auto& c : cases) {
        os::sim::simMachine().configure("preferred_languages", c.languages);
        EXPECT_EQ(app.getDisplaysLocalizedString("AX_AIRPLAY_NONE"), c.text) << c.languages;
    }
    EXPECT_EQ(app.getDisplaysLocalizedString("NO_SUCH_KEY"), std::nullopt);
}

class QuitTest : public StartupTest {};

TEST_F(QuitTest, AQuitRequestAsksFirstAndAcceptingDisconnectsAndQuits) {
    AppDelegate& app = launchApp();
    std::vector<std::string> pageHome;
    // The observer writes to the local vector, so it is removed at the end of the test. any_cast
    // throws if the notification carries anything but a string.
    auto token = os::ui::NotificationCenter::defaultCenter().addObserver(
        kFennimarNotificationPageHome,
        [&](const os::ui::Notification& n) { pageHome.push_back(std::any_cast<std::string>(n.object)); });
    os::ui::terminate();
    // The quit request is handled in the main queue, so the popup is not expected before the queue
    // has been drained.
    os::ui::drainMainQueue();
    EXPECT_FALSE(quitting());
    NPPPopup* popup = app.mPopupTerminate();
    ASSERT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->message(), "Quit Nuvari PC Program?\nConnected devices are disconnected.");
    // The right button declines and leaves the application running. The same popup object serves
    // the second request, where the left button accepts.
    QTest::mouseClick(popup->rightBtn(), Qt::LeftButton);
    EXPECT_FALSE(quitting()) << "declined";
    os::ui::terminate();
    os::ui::drainMainQueue();
    QTest::mouseClick(popup->leftBtn(), Qt::LeftButton);
    EXPECT_TRUE(quitting());
    EXPECT_THAT(pageHome, ElementsAre("StopStatusUpdateTimer"));
    const auto calls = FakeEngine::get().calls();
    // Cleanup is searched for from the disconnect onwards, so the test fails if the engine is
    // stopped before the devices are disconnected.
    const auto disconnect = std::find(calls.begin(), calls.end(), "UIRequest 1");
    ASSERT_NE(disconnect, calls.end());
    EXPECT_NE(std::find(disconnect, calls.end(), "Cleanup"), calls.end()) << "disconnect, then clean-up";
    os::ui::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(QuitTest, APowerOffDisconnectsAndQuitsWithoutAsking) {
    AppDelegate& app = launchApp();
    // The event passes through the main queue too. Once it has been handled, shouldTerminate()
    // agrees at once, so the terminate() below ends the application with no popup that could hold
    // up the system's shutdown.
    os::sim::simMachine().simSystemEvents().post(os::SystemEvent::WillPowerOff);
    os::ui::drainMainQueue();
    EXPECT_TRUE(app.shouldTerminate());
    EXPECT_THAT(FakeEngine::get().requestTypes(), Contains(NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL));
    os::ui::terminate();
    EXPECT_TRUE(quitting());
    EXPECT_FALSE(app.mPopupTerminate()->isVisible());
}

TEST_F(QuitTest, SleepWakeAndScreenEventsReachTheEngine) {
    launchApp();
    std::vector<std::string> seen;
    auto& center = os::ui::NotificationCenter::defaultCenter();
    auto a = center.addObserver(kFennimarNotificationPageHome, [&](const os::ui::Notification&) { seen.push_back("home"); });
    auto b = center.addObserver(kFennimarNotificationGoogleLogin, [&](const os::ui::Notification&) { seen.push_back("login"); });
    // An empty name observes every notification, so the handler filters by name itself. It notes
    // how many requests the engine has had when the home page is told; if that number still equals
    // "before", the sleep request has not been sent yet.
    auto c = center.addObserver("", [&](const os::ui::Notification& n) {
        if (n.name == kFennimarNotificationPageHome) seen.push_back(std::to_string(FakeEngine::get().requests().size()));
    });
    const size_t before = FakeEngine::get().requests().size();
    // Only the last of the four requests fails. The failure must reach the system log, which is
    // searched below, and not stop the application.
    FakeEngine::get().setRequestResult(NUVARI_UI_REQUEST_TYPE_SCREENS_WAKE, -1);
    auto& events = os::sim::simMachine().simSystemEvents();
    for (auto e : {os::SystemEvent::WillSleep, os::SystemEvent::DidWake, os::SystemEvent::ScreensDidSleep,
                   os::SystemEvent::ScreensDidWake})
        events.post(e);
    os::ui::drainMainQueue();
    auto types = FakeEngine::get().requestTypes();
    // Removes the requests made during the start. What remains must follow the order of the
    // events: sleep, wake, screens asleep, screens awake.
    types.erase(types.begin(), types.begin() + static_cast<long>(before));
    EXPECT_THAT(types, ElementsAre(2, 3, 8, 9));
    EXPECT_EQ(seen.front(), "home");
    EXPECT_EQ(seen[1], std::to_string(before)) << "the home page hears of the sleep before the engine does";
    EXPECT_EQ(seen.back(), "login") << "after the wake";
    bool logged = false;
    for (const auto& line : os::machine().systemLog().recent())
        logged = logged || line.find("NuvariLibUIRequest, error: -1") != std::string::npos;
    EXPECT_TRUE(logged);
    for (auto t : {a, b, c}) center.removeObserver(t);
}

TEST_F(QuitTest, CleanUpSavesTheSettingsAndStopsTheEngine) {
    AppDelegate& app = launchApp();
    context().setScreenMode(3);
    // The file is read only after the quit. The new screen mode has to be in it, and the engine's
    // clean-up has to be the very last call made to the engine.
    app.quit();
    EXPECT_TRUE(quitting());
    auto values = os::readPropertyList(home_ / ".local/share/Zelkora/NuvariCore/config.plist");
    ASSERT_TRUE(values);
    EXPECT_EQ(values->at(kKeyScreenMode), os::PropertyValue(int64_t{3}));
    EXPECT_EQ(FakeEngine::get().calls().back(), "Cleanup");
}

TEST_F(QuitTest, ReopeningShowsAHiddenMainWindow) {
    os::ui::setArguments({"Nuvari PC Program", "-runwithoutui"});
    AppDelegate& app = launchApp();
    // The argument says that no window is visible, which is what AppKit reports when the Dock icon
    // of a hidden application is clicked. The window was loaded at the start, so it only has to be
    // shown.
    EXPECT_TRUE(app.applicationShouldHandleReopen(false));
    EXPECT_TRUE(app.windowController()->window()->isVisible());
}

// Needs neither the fixture nor an application: the handler is called directly, as the engine
// would call it, and an observer collects what it posts. No queue is drained, so both
// notifications must arrive before the handler returns.
TEST(EngineCallbackTest, NotificationsBecomeArraysAndTheBlockIsReleased) {
    std::vector<NotificationArray> seen;
    auto& center = os::ui::NotificationCenter::defaultCenter();
    auto token = center.addObserver(kFennimarNotificationCallbackFromCore, [&](const os::ui::Notification& n) {
        seen.push_back(std::any_cast<NotificationArray>(n.object));
    });
    // Allocated with malloc because the handler takes the block over and releases it; the test
    // must not free it or read it after the call.
    void* block = std::malloc(8);
    // The bytes contain zeros, so they are copied by length; a string copy would stop at the first
    // one.
    std::memcpy(block, "\x00\x08\x00\x06\x01\x00\x00\x00", 8);
    NuvariNotificationHandler(0, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY, block, 8);
    // The size of 5 contradicts the null pointer. The pointer decides: the array ends after its
    // third element, and nothing is read.
    NuvariNotificationHandler(7, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_START, nullptr, 5);
    center.removeObserver(token);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[0].size(), 4u);
    EXPECT_EQ(std::any_cast<int32_t>(seen[0][2]), NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY);
    // The bytes arrive as a copy in a vector, so an observer may keep them after the engine's
    // block has been released.
    EXPECT_EQ(std::any_cast<std::vector<uint8_t>>(seen[0][3]), (std::vector<uint8_t>{0, 8, 0, 6, 1, 0, 0, 0}));
    EXPECT_EQ(seen[1].size(), 3u) << "no block, whatever the size says";
    EXPECT_EQ(std::any_cast<int32_t>(seen[1][0]), 7);
}

}  // namespace
