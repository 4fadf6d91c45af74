// The desktop application end to end: its classes and the real engine in the
// test host (app_host.cpp), device-sim playing the device, both as programs
// in a network of the test's own; and the shipped program as the main job
// runs it.
#include "app_road.h"
#include "os/property_list.h"
#include "support/file_text.h"

#include <thread>

namespace {

using namespace app_road;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST_F(AppRoadTest, TheConnectPopupAsksAndItsAnswerReachesTheDevice) {
    auto& app = startApp();
    auto accepted = startDevice({"--name=Tablet", "--confirm-timeout-ms=20000", "probe", "connect", "describe",
                                 "confirm-ask", "srv-info", "start", "wait-closed=20000"});
    ASSERT_TRUE(app.waitFor(noti(1, kConfirmation)));
    const auto shown = app.waitFor("popup shown type=2 ");
    ASSERT_TRUE(shown);
    EXPECT_THAT(*shown, HasSubstr("message=\"Tablet wants to connect."));
    command("press 2 left");
    EXPECT_TRUE(app.waitFor("popup hidden type=2"));
    ASSERT_TRUE(app.waitFor(noti(1, kStart)));
    EXPECT_THAT(command("status", "status "),
                StartsWith("status connected=1 name=\"Tablet\" tooltip=\"Nuvari PC Program - (Tablet)\" "
                           "image=nuvari_pc_program_mac_trayicon_wifi.png menu0=\"Connected : Tablet\""));

    // Disconnecting from the popup the user is asked ends the session.
    command("menu 6");
    ASSERT_TRUE(app.waitFor("popup shown type=6 "));
    command("press 6 right");
    EXPECT_TRUE(app.waitFor("popup hidden type=6"));
    EXPECT_THAT(command("status", "status "), StartsWith("status connected=1 "));

    // The Mac leaves the network: a Wi-Fi device is disconnected, the
    // application stays.
    command("sim primary_ipv4 none");
    EXPECT_TRUE(app.waitFor(noti(1, kStop)));
    finish(*accepted);
    EXPECT_THAT(command("status", "status "), StartsWith("status connected=0 name=\"No device connected\""));
    command("sim primary_ipv4 192.168.0.10");

    auto refused = startDevice({"--name=Pixel", "--confirm-timeout-ms=20000", "connect", "describe",
                                "confirm-ask/refused", "start/none", "disconnect"});
    const auto asked = app.waitFor("popup shown type=2 ");
    ASSERT_TRUE(asked);
    EXPECT_THAT(*asked, HasSubstr("message=\"Pixel wants to connect."));
    command("press 2 right");
    finish(*refused);
    EXPECT_TRUE(app.waitFor(noti(2, kStop)));
    EXPECT_FALSE(app.saw(noti(2, kStart)));
    EXPECT_THAT(command("status", "status "), StartsWith("status connected=0 "));
    quitThroughTheMenu();
}

TEST_F(AppRoadTest, TheAutoConnectCodeConnectsWithoutAPopup) {
    auto& app = startApp();
    command("option auto-connect 4821");
    EXPECT_EQ(command("engine-settings", "engine-settings "),
              "engine-settings result=0 autoconnect=1 code_units=4 tilt=1 hidpi=0 screen_mode=2 bitrate=-1");
    auto device = startDevice({"--code=4821", "--name=Tab", "probe", "connect", "describe", "confirm", "srv-info",
                               "start", "stop", "disconnect"});
    finish(*device);
    EXPECT_TRUE(app.waitFor(noti(1, kStart)));
    auto wrong = startDevice({"--code=1111", "connect", "describe", "confirm/refused", "start/none", "disconnect"});
    finish(*wrong);
    EXPECT_TRUE(app.waitFor(noti(2, kStop)));
    command("option auto-connect off");
    auto off = startDevice({"--code=4821", "connect", "describe", "confirm/refused", "disconnect"});
    finish(*off);
    EXPECT_TRUE(app.waitFor(noti(3, kStop)));
    EXPECT_FALSE(app.saw("popup shown"));
    EXPECT_FALSE(app.saw(noti(2, kStart)));
    EXPECT_FALSE(app.saw(noti(3, kStart)));
}

// On an X display the main window shows at start, unless the program is told
// to run without it.
TEST_F(AppRoadTest, OnAnXDisplayTheMainWindowShowsUnlessToldToRunWithout) {
    XDisplay display;
    ASSERT_TRUE(display.ok()) << "no X display";
    for (const bool withoutUi : {false, true}) {
        SCOPED_TRACE(withoutUi ? "-runwithoutui" : "no arguments");
        startApp("10.12", false, withoutUi);
        EXPECT_EQ(command("window", "window "),
                  withoutUi ? "window shown=0 platform=xcb" : "window shown=1 platform=xcb");
        quitThroughTheMenu();
    }
}

// Where the simulated Mac's settings name no language, its user's preferred
// language is the one of the locale, and the application starts in it.
TEST_F(AppRoadTest, WithoutALanguageInTheSettingsTheLocaleChoosesIt) {
    struct Case {
        const char* variable;
        const char* locale;
        int language;  // the application's number for it
    };
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(variable);
    for (const Case c : {Case{"LANG", "ko_KR.UTF-8", 0}, Case{"LC_MESSAGES", "ja_JP.UTF-8", 2}, Case{"LANG", "C", 1}}) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.locale);
        std::filesystem::remove_all(home_ / "config");
        std::ofstream(home_ / "sim.conf") << "app_resources = " << NUVARI_APP_RESOURCES << "\n"
                                          << "secret_store = memory\n";
        setenv(c.variable, c.locale, 1);
        app_ = std::make_unique<Program>(APP_HOST_PATH, std::vector<std::string>{"-runwithoutui"});
        ASSERT_TRUE(app_->waitFor("ready")) << "the application did not start";
        EXPECT_THAT(command("settings", "settings "), HasSubstr(" language=" + std::to_string(c.language) + " "));
        quitThroughTheMenu();
        unsetenv(c.variable);
    }
}

// On a desktop without a status area there is no status item to show the
// main window again: starting the program again does, as it brings the
// running copy forward, whether its window was closed or never shown.
TEST_F(AppRoadTest, WithoutATrayStartingTheProgramAgainShowsTheWindow) {
    XDisplay display;
    ASSERT_TRUE(display.ok()) << "no X display";
    for (const bool withoutUi : {false, true}) {
        SCOPED_TRACE(withoutUi ? "-runwithoutui" : "no arguments");
        startApp("10.12", false, withoutUi);
        EXPECT_EQ(command("tray", "tray "), "tray available=0 shown=0");
        if (!withoutUi) {
            EXPECT_EQ(command("window", "window "), "window shown=1 platform=xcb");
            command("close-window");
        }
        ASSERT_EQ(command("window", "window "), "window shown=0 platform=xcb");
        // The later copy hands over to the running one and ends.
        Program again(APP_PROGRAM_PATH, {});
        again.readToEnd();
        EXPECT_EQ(again.child().wait(std::chrono::seconds(20)), 0);
        bool shown = false;
        for (int attempt = 0; attempt < 200 && !shown; ++attempt) {
            shown = command("window", "window ") == "window shown=1 platform=xcb";
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(shown) << "the running copy's window did not come";
        quitThroughTheMenu();
    }
}

#ifdef FAKE_TRAY_PATH
// Where the desktop has a status area the status item is in it, with its
// image from the start, and Qt finds nothing to complain about.
TEST_F(AppRoadTest, WithATrayTheStatusItemIsInItWithItsImage) {
    XDisplay display;
    ASSERT_TRUE(display.ok()) << "no X display";
    Program tray(FAKE_TRAY_PATH, {});
    ASSERT_TRUE(tray.waitFor("ready"));
    writeSimConfig("10.12");
    // What the program writes to standard error comes with its output.
    app_ = std::make_unique<Program>(
        "/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" \"$@\" 2>&1", APP_HOST_PATH, "-runwithoutui"});
    ASSERT_TRUE(app_->waitFor("ready")) << "the application did not start";
    EXPECT_EQ(command("tray", "tray "), "tray available=1 shown=1");
    EXPECT_TRUE(tray.waitFor("dock ")) << "the status item never asked to dock";
    quitThroughTheMenu();
    app_->readToEnd();
    for (const auto& line : app_->lines()) EXPECT_THAT(line, Not(HasSubstr("QSystemTrayIcon"))) << app_->transcript();
    tray.child().signal(SIGTERM);
    tray.child().wait();
}
#endif

// At the most verbose trace level, a code typed key by key and confirmed on
// the options page reaches the engine and no trace file or system-log line.
TEST_F(AppRoadTest, AnAutoConnectCodeTypedAndConfirmedIsInNoTrace) {
    writeUserDefaults(mostVerboseTracing());
    startApp("10.12");
    const std::string code = "73914268";
    command("page 2");
    command("click auto-connect");
    for (size_t typed = 1; typed <= code.size(); ++typed) command("type code " + code.substr(0, typed));
    command("click code-confirm");
    EXPECT_THAT(command("engine-settings", "engine-settings "), HasSubstr(" autoconnect=1 code_units=8 "));
    const std::string traces = everyTrace();
    // The most verbose lines were written, the options page's among them.
    EXPECT_THAT(traces, HasSubstr("code length: 8"));
    EXPECT_THAT(traces, HasSubstr("clicked auto connect code button"));
    EXPECT_THAT(traces, Not(HasSubstr(code)));
    quitThroughTheMenu();
    EXPECT_THAT(everyTraceFile(), Not(HasSubstr(code)));
}

// SIGTERM ends the program cleanly at any time, also while a start-up alert
// waits on the screen for an answer nobody gives: here the driver check's,
// on a Mac without the loopback sound device.
TEST_F(AppRoadTest, SigtermEndsTheProgramWhileAStartUpAlertWaits) {
    XDisplay display;
    ASSERT_TRUE(display.ok()) << "no X display";
    extraSimConfig_ = "loopback_audio = absent\n";
    writeSimConfig("10.12");
    app_ = std::make_unique<Program>(APP_PROGRAM_PATH, std::vector<std::string>{});
    // The check has failed and traced it; its alert comes next. A signal that
    // comes before the alert's own loop runs waits for it.
    const auto trace = home_ / "data/Zelkora/NuvariCore/FENNIMAR-0.log";
    const auto deadline = Clock::now() + kWait;
    while (readFileText(trace).find("ZKAudioFindOutDeviceID error") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(readFileText(trace).find("ZKAudioFindOutDeviceID error"), std::string::npos) << "the check did not fail";
    app_->child().signal(SIGTERM);
    EXPECT_EQ(app_->child().wait(std::chrono::seconds(20)), 0) << "the program did not end";
}

// The settings in the store of the running system version, changed as the
// options page changes them, after a quit and a new start; the auto-connect
// code in the secret service, never in a settings file.
class SettingsRestartTest : public AppRoadTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SettingsRestartTest, TheSettingsSurviveARestart) {
    const std::string version = GetParam();
    const bool inFile = version >= std::string("10.14");
    startApp(version, true);
    EXPECT_EQ(command("settings", "settings "),
              "settings tilt=1 autorun=0 autoupdate=1 language=1 autoconnect=0 code=none hidpi=0 screen_mode=2 "
              "sound_checked=0 sound_checked_mojave=0 google_autologin=0");
    for (const char* option :
         {"option tilt off", "option autorun on", "option autoupdate off", "option language 2", "option hidpi on",
          "option screen_mode 3", "option google_autologin on", "option auto-connect 4821"})
        command(option);
    const std::string changed = command("settings", "settings ");
    EXPECT_EQ(changed,
              "settings tilt=0 autorun=1 autoupdate=0 language=2 autoconnect=1 code=set hidpi=1 screen_mode=3 "
              "sound_checked=0 sound_checked_mojave=0 google_autologin=1");
    quitThroughTheMenu();

    const auto configPlist = home_ / "data/Zelkora/NuvariCore/config.plist";
    const auto userDefaults = home_ / "config/Zelkora/com.zelkora.NuvariPCProgram.plist";
    const auto store = os::readPropertyList(inFile ? configPlist : userDefaults);
    ASSERT_TRUE(store);
    const auto value = [&](const char* key) -> std::optional<os::PropertyValue> {
        auto it = store->find(std::string("com.zelkora.FennimarContextSetting_") + key);
        if (it == store->end()) return std::nullopt;
        return it->second;
    };
    EXPECT_EQ(value("use_tilt"), os::PropertyValue(false));
    EXPECT_EQ(value("use_autoconnect"), os::PropertyValue(true));
    EXPECT_EQ(value("language"), os::PropertyValue(int64_t{2}));
    EXPECT_EQ(value("screen_mode"), os::PropertyValue(int64_t{3}));
    EXPECT_EQ(value("use_hidpi"), os::PropertyValue(true));
    EXPECT_EQ(value("autoconnect_code"), std::nullopt);
    EXPECT_THAT(readFileText(inFile ? configPlist : userDefaults), Not(HasSubstr("4821")));
    // The other store holds none of the settings.
    if (const auto other = os::readPropertyList(inFile ? userDefaults : configPlist)) {
        for (const auto& [key, v] : *other) EXPECT_THAT(key, Not(StartsWith("com.zelkora.FennimarContextSetting_")));
    }
    EXPECT_TRUE(std::filesystem::exists(home_ / "config/autostart/nuvari-pc-program.desktop"));

    auto& again = startApp(version, true);
    EXPECT_EQ(command("settings", "settings "), changed);
    // The engine was handed them at start-up: the code connects a device.
    EXPECT_EQ(command("engine-settings", "engine-settings "),
              "engine-settings result=0 autoconnect=1 code_units=4 tilt=0 hidpi=1 screen_mode=3 bitrate=-1");
    auto device = startDevice({"--code=4821", "connect", "describe", "confirm", "start", "stop", "disconnect"});
    finish(*device);
    EXPECT_TRUE(again.waitFor(noti(1, kStart)));
    EXPECT_FALSE(again.saw("error"));
    quitThroughTheMenu();
}

INSTANTIATE_TEST_SUITE_P(BothStores, SettingsRestartTest, ::testing::Values("10.12", "10.14"), [](const auto& info) {
    return std::string(info.param == std::string("10.12") ? "UserDefaults" : "ConfigPlist");
});

// The shipped program, as the main job starts it: headless, with a user whose
// auto-connect code an earlier version left in the user defaults, it serves
// devices and ends cleanly on the signals of an interrupt or a shutdown.
class ProgramSignalTest : public AppRoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProgramSignalTest, TheProgramServesDevicesAndEndsCleanlyOnASignal) {
    writeSimConfig("10.12");
    const auto defaults = home_ / "config/Zelkora/com.zelkora.NuvariPCProgram.plist";
    ASSERT_TRUE(os::writePropertyListAtomically(
        defaults, {{"com.zelkora.FennimarContextSetting_use_autoconnect", true},
                   {"com.zelkora.FennimarContextSetting_autoconnect_code", std::string("482913")}}));
    Program program(APP_PROGRAM_PATH, {"-runwithoutui"});
    // The program prints nothing; it is up once it answers a probe.
    ASSERT_TRUE(answersProbes()) << "the program never answered a probe";
    auto device =
        startDevice({"--code=482913", "connect", "describe", "confirm", "srv-info", "start", "wait-closed=20000"});
    ASSERT_TRUE(device->waitFor("ok start")) << device->transcript();
    program.child().signal(GetParam());
    EXPECT_EQ(program.child().wait(), 0);
    // The engine was cleaned up: the device's connections were closed.
    finish(*device);
    EXPECT_THAT(readFileText(home_ / "data/Zelkora/NuvariCore/FENNIMAR-0.log"), HasSubstr("NuvariCore_Cleanup"));
    // The code went to the keychain and left the settings file.
    EXPECT_THAT(readFileText(defaults), Not(HasSubstr("482913")));
}

INSTANTIATE_TEST_SUITE_P(InterruptAndTerminate, ProgramSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

}  // namespace
