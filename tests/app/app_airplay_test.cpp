// The AirPlay display receiver's service against the simulated Mac's own
// AirPlay sender: the announcement, the connect sequence and its scripts, the
// sender's whole session up to the AirPlay screen, separate display, teardown,
// reset and stop with their retry rules, and the main window's engine
// requests that drive it.
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "NPPMainWindow.h"
#include "airplay/airplay_service.h"
#include "app_fixture.h"
#include "display_helpers.h"
#include "support/skipping_clock.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Sender = os::sim::SimAirPlaySender;

// Menu texts as the scripts carry them. The first is the description by which the menu bar item is
// found; the second also serves as the key by which tests recognise and count the separate-display
// script.
constexpr char kMenuTitle[] = "AirPlay Display: Off";
constexpr char kSeparateTitle[] = "Use As Separate Display";

// Runs the main queue until pred holds; bounded in rounds and in real time.
bool mainUntil(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The limit runs on the real steady clock, not on the clock the fixture gives to the simulated
    // machine. The queue is drained before pred is asked, so work posted to the main thread can
    // change the answer, and the short sleep leaves time to other threads.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < end; ++round) {
        os::ui::drainMainQueue();
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, so a condition that became true during the final sleep still counts.
    return pred();
}

// Tells whether something listens on the loopback port. A success is a real connection that closes
// without sending a byte, which the test of silent connections uses on purpose.
bool canConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Counts scripts, not occurrences: a script that contains the text twice adds one.
size_t countScripts(const std::string& part) {
    size_t n = 0;
    for (const auto& script : os::sim::simMachine().scripts().scriptsRun())
        if (script.find(part) != std::string::npos) ++n;
    return n;
}

size_t traceCount(const std::string& part) {
    // The list is copied once, so begin and end belong to the same list.
    const auto traces = FakeEngine::get().traces();
    return static_cast<size_t>(std::count_if(traces.begin(), traces.end(), [&](const std::string& t) {
        return t.find(part) != std::string::npos;
    }));
}

// Only the script of a connect attempt clicks this item; the tray check clicks nothing and the
// separate-display script clicks another item. The count is therefore the number of attempts.
size_t connectScripts() { return countScripts("click menu item \"NuvariDisplay\""); }

// Prepares the simulated Mac for the receiver and holds the service under test. The service is
// made on the first call of service(), so a test can still change the machine or the sender's mode
// before it exists.
class AirPlayTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        auto& sim = os::sim::simMachine();
        sim.configure("system_version", "10.13");
        sim.configure("dns_sd", "memory");
        sim.configure("random_source", "device");
        // The announced deviceid is this address with its first byte set to zero:
        // 8c:85:90:1a:2b:3c is expected as 00:85:90:1a:2b:3c.
        sim.configure("mac_address", "8c:85:90:1a:2b:3c");
        sim.configure("screens", "default");
        sim.airPlaySender().reset();
        // The test keeps a share of the clock so that it can read from elapsed() how long the
        // service's pauses add up to, without waiting for them.
        clock_ = std::make_shared<SkippingClock>();
        sim.setClock(clock_);
    }
    void TearDown() override {
        // The service goes first, while the fixture and the sender it may still be connected to
        // are in place. After that the settings a test may have changed return to their defaults.
        service_.reset();
        AppFixture::TearDown();
        auto& sim = os::sim::simMachine();
        sim.airPlaySender().reset();
        sim.configure("dns_sd", "memory");
        sim.configure("screens", "default");
    }

    Sender& sender() { return os::sim::simMachine().airPlaySender(); }
    ZKAirPlayService& service() {
        if (!service_) service_ = std::make_unique<ZKAirPlayService>();
        return *service_;
    }
    bool streaming() { return sender().status().state == Sender::State::Streaming; }
    std::optional<os::sim::ScreenSpec> airPlayScreen() {
        const auto id = sender().status().screen;
        // A zero id means that the sender has no screen at the moment.
        return id ? os::sim::simMachine().displays().screen(id) : std::nullopt;
    }
    // Looks the service up by name and type, as a sender would; the result is empty once the
    // announcement is withdrawn.
    std::optional<os::DnsServiceAnnouncement> announced() {
        return os::sim::simMachine().dnsRegistrar().resolve("NuvariDisplay", "_airplay._tcp");
    }
    // Starts the service and lets the connect sequence run until the screen is there.
    void startAndStream() {
        service().start_service();
        // A failed ASSERT leaves only this helper, so the calling test goes on to its next line.
        // The sender's last failure is printed to tell where the session stopped.
        ASSERT_TRUE(mainUntil([&] { return streaming(); })) << sender().status().lastFailure;
    }

    std::shared_ptr<SkippingClock> clock_;
    std::unique_ptr<ZKAirPlayService> service_;
};

// Compares whole texts, including indentation and the final line break. Other tests recognise the
// scripts by fragments of these texts, so a changed wording has to be followed there too.
TEST_F(AirPlayTest, TheScriptsAreTheMenusOwnWords) {
    EXPECT_EQ(ZKAirPlayService::close_popup_script(),
              "tell application \"System Events\"\n"
              "    do shell script \"killall AirPlayUIAgent\"\n"
              "end tell\n");
    EXPECT_EQ(ZKAirPlayService::tray_exists_script(kMenuTitle),
              "tell application \"System Events\"\n"
              "    tell process \"SystemUIServer\"\n"
              "        if (menu bar item 1 of menu bar 1 whose description contains \"AirPlay Display: Off\") exists "
              "then\n"
              "            return true\n"
              "        else\n"
              "            return false\n"
              "        end if\n"
              "    end tell\n"
              "end tell\n");
    // The checkbox is clicked only while its value is 0, so running the script with the menu
    // already shown does not hide it.
    EXPECT_EQ(ZKAirPlayService::enable_tray_menu_script(),
              "tell application \"System Preferences\"\n"
              "    set current pane to pane \"com.apple.preference.displays\"\n"
              "    activate\n"
              "end tell\n"
              "tell application \"System Events\"\n"
              "    tell process \"System Preferences\"\n"
              "        tell checkbox 1 of window 1 to if value is 0 then click\n"
              "    end tell\n"
              "end tell\n"
              "tell application \"System Preferences\"\n"
              "    quit\n"
              "end tell\n");
    // In the second click, "result" is what the first click returned, so the item is looked up in
    // the menu of the menu bar item just found.
    EXPECT_EQ(ZKAirPlayService::choose_menu_item_script(kMenuTitle, "NuvariDisplay"),
              "tell application \"System Events\"\n"
              "    tell process \"SystemUIServer\"\n"
              "        click (menu bar item 1 of menu bar 1 whose description contains \"AirPlay Display: Off\")\n"
              "        click menu item \"NuvariDisplay\" of menu 1 of result\n"
              "    end tell\n"
              "end tell\n");
    // A menu text with a quote stays one string of the script.
    EXPECT_THAT(ZKAirPlayService::choose_menu_item_script("Say \"x\"", "a\\b"),
                HasSubstr("contains \"Say \\\"x\\\"\")\n        click menu item \"a\\\\b\" of menu"));
}

// Follows one session from the announcement to the stop. The steps build on each other: the screen
// exists only once the sender streams, and it can be made separate only while it exists.
TEST_F(AirPlayTest, TheSenderConnectsAndTheAirPlayScreenMirrorsUntilMadeSeparate) {
    auto& sim = os::sim::simMachine();
    // Taken before the service starts, while the AirPlay screen cannot be in the list yet; the
    // mirror check below compares with it.
    const auto mainId = sim.displays().screenIds().front();
    service().start_service();
    ASSERT_TRUE(service().is_started());
    EXPECT_EQ(service().connect_status(), ZKAirPlayService::kConnectStarted);

    // Announced on this Mac only, on the port the listener holds, TXT in its order.
    const auto found = announced();
    ASSERT_TRUE(found);
    // The port is not a fixed number, so the announcement is compared with what the service itself
    // reports.
    EXPECT_EQ(found->port, service().dns_service_port());
    EXPECT_EQ(found->interfaceIndex, os::kDnsServiceInterfaceIndexLocalOnly);
    std::vector<std::string> keys;
    for (const auto& e : found->txt.entries()) keys.push_back(e.key);
    EXPECT_THAT(keys, ElementsAre("deviceid", "features", "model", "vv", "flags", "srcvers", "pk", "pi"));
    EXPECT_EQ(found->txt.value("deviceid"), "00:85:90:1a:2b:3c");

    ASSERT_TRUE(mainUntil([&] { return streaming(); })) << sender().status().lastFailure;
    EXPECT_EQ(service().connect_status(), ZKAirPlayService::kConnectDataReceived);
    EXPECT_TRUE(service().airplay_socket_connected());
    // 256 shifted left by 10 is 262144 bytes, or 256 KiB.
    EXPECT_EQ(sender().status().bytesStreamed, 256u << 10);
    EXPECT_TRUE(FakeEngine::get().traced("connect success, retry_count: 0"));
    // Each failed attempt would add another 500 ms, so exactly one second also shows that the
    // first attempt succeeded.
    EXPECT_EQ(clock_->elapsed(), std::chrono::seconds(1)) << "one pause before the scripts";
    // Each fragment stands for one script: closing the popup, checking for the menu bar item, and
    // showing the menu through the displays pane.
    EXPECT_EQ(countScripts("killall AirPlayUIAgent"), 1u);
    EXPECT_EQ(countScripts(") exists then"), 1u);
    EXPECT_EQ(countScripts("com.apple.preference.displays"), 0u) << "the menu was shown already";

    // The system shows the AirPlay display: no display service, mirroring the main screen.
    auto screen = airPlayScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->name, "NuvariDisplay");
    EXPECT_EQ(screen->service, os::sim::DisplayServiceKind::None);
    EXPECT_EQ(screen->mirrorOf, mainId);
    EXPECT_EQ(screen->pixelWidth, 1920) << "the size /info offers";
    EXPECT_NE(sim.simAudio().deviceId("NuvariDisplay"), 0u);
    EXPECT_TRUE(NuvariCore_Display_SP_IsVirtualDisplayMirrorMode());
    _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO info{};
    EXPECT_FALSE(getExtendDisplayInfoUsingScreen(&info)) << "a mirroring display is not a screen of its own";

    EXPECT_TRUE(service().applescript_airplay_use_as_separate_display());
    screen = airPlayScreen();
    ASSERT_TRUE(screen);
    // A mirrorOf of 0 means that the screen mirrors none and stands on its own.
    EXPECT_EQ(screen->mirrorOf, 0u);
    EXPECT_FALSE(NuvariCore_Display_SP_IsVirtualDisplayMirrorMode());
    ASSERT_TRUE(getExtendDisplayInfoUsingScreen(&info));
    EXPECT_EQ(info.DisplayID, sender().status().screen);
    EXPECT_EQ(info.Width, 1920);
    EXPECT_THAT(sim.scripts().scriptsRun().back(),
                HasSubstr("click menu item \"Use As Separate Display\" of menu 1 of result"));

    // Stop: connections, both listeners and the announcement go, and with them the screen.
    const int control = service().dns_service_port(), data = service().data_listen_port();
    // The port must be a real one, or the later check that nobody listens on it would pass without
    // proving anything.
    ASSERT_GT(data, 0);
    service().stop_service();
    // The sender notices the closed connections in its own time, so its state is waited for and
    // not read at once.
    EXPECT_TRUE(sender().waitFor([](const Sender::Status& s) { return s.state == Sender::State::Idle; },
                                 std::chrono::seconds(10)));
    EXPECT_FALSE(announced());
    EXPECT_FALSE(canConnect(control));
    EXPECT_FALSE(canConnect(data)) << "the data listener is closed at stop";
    EXPECT_EQ(sim.simAudio().deviceId("NuvariDisplay"), 0u);
    EXPECT_EQ(sim.displays().screenIds().size(), 1u);
    EXPECT_FALSE(service().applescript_airplay_use_as_separate_display()) << "no AirPlay display to separate";
}

// A device's start: the main window's update is posted first; the system
// profiler's answer and the separate-display script come after it.
TEST_F(AirPlayTest, AStartShowsTheDeviceBeforeTheAirPlayScreenIsMadeSeparate) {
    auto& sim = os::sim::simMachine();
    // This test uses the application's own receiver; the fixture's service() is not called, so no
    // second receiver competes for the announcement.
    AppDelegate& app = launchApp();
    ZKAirPlayService* receiver = app.m_airplay_service();
    ASSERT_TRUE(receiver);
    receiver->start_service();
    ASSERT_TRUE(mainUntil([&] { return streaming() && receiver->airplay_socket_connected(); }));
    ASSERT_TRUE(NuvariCore_Display_SP_IsVirtualDisplayMirrorMode());

    // While the script runs, the window's update may already be done on the main thread.
    std::atomic<int> shownWhenSeparated{-1};
    // The hook only watches: it returns no result of its own for any script. For the
    // separate-display script it holds the calling thread until the device is shown.
    const int token = sim.scripts().addAnswer([&](const std::string& script) -> std::optional<os::ProcessResult> {
        if (script.find(kSeparateTitle) == std::string::npos) return std::nullopt;
        bool shown = false;
        // Polls up to 400 times with 5 ms between, about two seconds, so a wrong order ends in a
        // failed check and not in a hang.
        for (int i = 0; i < 400 && !shown; ++i) {
            shown = context().connectedDeviceInfo() != nullptr;
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The three values tell the outcomes apart: -1 if the script never ran, 0 if it ran but
        // the device did not appear in time, 1 if the device was there.
        shownWhenSeparated = shown ? 1 : 0;
        return std::nullopt;
    });
    FakeEngine::get().setClient(1, "Tab", 0);
    std::atomic<bool> done{false};
    // The start runs on a thread of its own because the main thread has to keep draining its
    // queue. Called from here directly, the hook would wait for an update that nobody could carry
    // out.
    std::thread notifier([&] {
        app.windowController()->window()->notiInitializeStart(&app, 1);
        done = true;
    });
    EXPECT_TRUE(mainUntil([&] { return done.load(); }));
    // The thread is joined before the hook is removed, since both work on local variables of this
    // test by reference.
    notifier.join();
    sim.scripts().removeAnswer(token);
    EXPECT_EQ(shownWhenSeparated.load(), 1);
    receiver->stop_service();
}

TEST_F(AirPlayTest, StartStopAndResetOnlyTraceWhenThereIsNothingToDo) {
    service().stop_service();
    EXPECT_TRUE(FakeEngine::get().traced("service already stopped"));
    service().start_service();
    // Remembered so that the second start can be shown to have kept the same listener; one
    // announcement and one observer further down show that it added nothing else.
    const int port = service().dns_service_port();
    service().start_service();
    EXPECT_TRUE(FakeEngine::get().traced("service already started"));
    EXPECT_EQ(service().dns_service_port(), port);
    EXPECT_EQ(os::sim::simMachine().dnsRegistrar().browse("_airplay._tcp").size(), 1u);
    EXPECT_EQ(os::ui::NotificationCenter::defaultCenter().observerCount("AirPlayConnected"), 1u);
    service().stop_service();
    // Clears the traces, because the stop at the top already left the same text; what is found
    // next must come from reset_service.
    FakeEngine::get().reset();
    service().reset_service();
    EXPECT_TRUE(FakeEngine::get().traced("service already stopped"));
    EXPECT_EQ(os::ui::NotificationCenter::defaultCenter().observerCount("AirPlayConnected"), 0u);
}

TEST_F(AirPlayTest, ARefusedRegistrationTakesBackTheWholeStart) {
    auto& sim = os::sim::simMachine();
    // Makes the registration fail with the error number that the trace below is expected to carry.
    sim.configure("dns_sd", "refuse");
    service().start_service();
    EXPECT_FALSE(service().is_started());
    EXPECT_TRUE(FakeEngine::get().traced("DNSServiceRegister, error: -65563, service not started"));
    EXPECT_EQ(service().connect_status(), ZKAirPlayService::kConnectIdle);
    EXPECT_EQ(os::ui::NotificationCenter::defaultCenter().observerCount("AirPlayDisconnected"), 0u);
    // Gives a connect sequence that was wrongly posted the chance to run, so that the zero below
    // means something.
    runMainRounds(20);
    EXPECT_EQ(connectScripts(), 0u) << "no connect sequence for a receiver nobody can see";

    sim.configure("dns_sd", "memory");
    startAndStream();
    EXPECT_EQ(os::ui::NotificationCenter::defaultCenter().observerCount("AirPlayDisconnected"), 1u)
        << "the next start adds its observers once";
}

TEST_F(AirPlayTest, WithoutASenderEveryConnectAttemptFailsAndNothingTriesAgain) {
    sender().setMode(Sender::Mode::Absent);
    service().start_service();
    // The traced count starts at 0, so 5 belongs to the sixth and last attempt.
    ASSERT_TRUE(mainUntil([&] { return FakeEngine::get().traced("connect error, retry_count: 5"); }));
    EXPECT_EQ(connectScripts(), 6u);
    // One second before the scripts and 500 ms after each of six failures make 4000 ms on the
    // simulated clock.
    EXPECT_EQ(clock_->elapsed(), std::chrono::milliseconds(1000 + 6 * 500)) << "a pause after every failure";
    EXPECT_FALSE(FakeEngine::get().traced("connect success"));
    runMainRounds(20);
    EXPECT_EQ(connectScripts(), 6u);
    // This counter is not the one in the trace: it counts sequences scheduled again after a lost
    // connection, and no connection was ever made here.
    EXPECT_EQ(service().connect_retry_count(), 0);
    EXPECT_FALSE(service().connect_nuvari_display());
}

TEST_F(AirPlayTest, AHiddenAirPlayMenuIsShownThroughTheDisplaysPaneFirst) {
    // With the menu hidden, the tray check answers false and the displays pane script has to run
    // before the menu item can be clicked.
    sender().setMenuShown(false);
    startAndStream();
    EXPECT_EQ(countScripts("com.apple.preference.displays"), 1u);
    EXPECT_TRUE(sender().menuShown());
}

TEST_F(AirPlayTest, ARefusedPairingEndsTheSessionForGood) {
    sender().setMode(Sender::Mode::BadSignature);
    service().start_service();
    ASSERT_TRUE(mainUntil([&] {
        const auto s = sender().status();
        // Idle alone is not enough, as the sender is idle before its session too; the started
        // session shows that this is the idle state after the refusal.
        return s.sessionsStarted == 1 && s.state == Sender::State::Idle;
    }));
    EXPECT_EQ(sender().status().lastFailure, "pair-verify: the receiver refused the pairing");
    EXPECT_FALSE(airPlayScreen());
    EXPECT_TRUE(FakeEngine::get().traced("verify error"));
    // The sender had spoken, so the lost connection resets without a new connect.
    ASSERT_TRUE(mainUntil([&] { return FakeEngine::get().traced("service reset with start listen"); }));
    runMainRounds(20);
    EXPECT_EQ(connectScripts(), 1u);
    EXPECT_EQ(service().connect_retry_count(), 0);
    EXPECT_TRUE(announced()) << "the announcement stays";
}

TEST_F(AirPlayTest, SilentConnectionsScheduleTheConnectAgainFiveTimesAtMost) {
    sender().setMode(Sender::Mode::Absent);  // the scripts run, but no session comes of them
    service().start_service();
    const int port = service().dns_service_port();
    // The first sequence uses up its six attempts before any connection is lost, which gives the
    // sums below a fixed start.
    ASSERT_TRUE(mainUntil([&] { return connectScripts() == 6; }));
    for (int loss = 1; loss <= 6; ++loss) {
        ASSERT_TRUE(canConnect(port)) << loss;  // connected and closed before any request
        // Every sequence runs six connect scripts. After the first loss that makes 6 * 2 = 12,
        // after the fifth 6 * 6 = 36, and min keeps the sixth at 36 as well.
        const size_t expected = 6u * static_cast<size_t>(1 + std::min(loss, 5));
        ASSERT_TRUE(mainUntil([&] { return service().connect_retry_count() == std::min(loss, 5); })) << loss;
        ASSERT_TRUE(mainUntil([&] { return connectScripts() == expected; })) << loss;
    }
    // For the sixth loss both waits in the loop hold already, so only the sixth reset trace shows
    // that the service has dealt with it. The rounds after it then prove that no further script
    // follows.
    ASSERT_TRUE(mainUntil([&] { return traceCount("service reset with start listen") == 6; }));
    runMainRounds(20);
    EXPECT_EQ(connectScripts(), 36u) << "the sixth loss schedules nothing";
    EXPECT_EQ(service().connect_retry_count(), 5);
}

TEST_F(AirPlayTest, ATeardownKeepsTheAnnouncementAndTheSenderComesBackOnTheSamePort) {
    startAndStream();
    // Kept for the end of the test: the second session has to come in on the listener of the
    // first.
    const int port = service().dns_service_port();
    ASSERT_TRUE(sender().teardown());
    ASSERT_TRUE(sender().waitFor([](const Sender::Status& s) { return s.state == Sender::State::Idle; },
                                 std::chrono::seconds(10)));
    EXPECT_TRUE(FakeEngine::get().traced("TeardownReceived"));
    EXPECT_FALSE(airPlayScreen());
    ASSERT_TRUE(announced());
    EXPECT_EQ(announced()->port, port);
    runMainRounds(20);
    EXPECT_EQ(connectScripts(), 1u) << "the sender had spoken: no connect sequence is scheduled";

    // The user chooses the display again.
    EXPECT_TRUE(service().applescript_airplay_connect());
    ASSERT_TRUE(mainUntil([&] { return streaming(); })) << sender().status().lastFailure;
    // The total of two proves a new session, which the streaming state by itself would not.
    EXPECT_EQ(sender().status().sessionsStreamed, 2);
    EXPECT_EQ(service().dns_service_port(), port);
}

TEST_F(AirPlayTest, ADataPortAnnouncedWhileTheStreamRunsStartsNoListener) {
    startAndStream();
    const int data = service().data_listen_port();
    // The posted number differs from the port in use, so an unchanged data_listen_port shows that
    // the notice was turned down.
    os::ui::NotificationCenter::defaultCenter().post("AirPlayStartListenDataPort", int32_t{data + 1});
    EXPECT_TRUE(FakeEngine::get().traced("already connected"));
    EXPECT_EQ(service().data_listen_port(), data);
}

// --- the application drives it ---

class AirPlayAppTest : public AirPlayTest {
protected:
    // Delivers a notification from another thread and returns when both the handler and the
    // main-queue work it posted are done, so a test can check the result right away. The main
    // thread is blocked in join meanwhile: a handler that waited for the main queue would hang
    // here.
    void engineSends(uint32_t client, int type, int subType, const std::vector<uint8_t>* data = nullptr) {
        std::thread notifier([&] { FakeEngine::get().notify(client, type, subType, data); });
        notifier.join();
        os::ui::drainMainQueue();
    }
    ZKAirPlayService* appService() { return app_->m_airplay_service(); }
};

TEST_F(AirPlayAppTest, TheEnginesRequestsShowSizeAndRemoveTheAirPlayDisplay) {
    launchApp();
    ASSERT_TRUE(appService());
    EXPECT_FALSE(appService()->is_started()) << "nothing is announced before the engine asks";

    // Width and height are 16-bit numbers with the low byte first: 00 04 is 0x0400 = 1024 and 00
    // 03 is 0x0300 = 768.
    const std::vector<uint8_t> size{0x00, 0x04, 0x00, 0x03, 0, 0, 0, 0};  // 1024 x 768
    engineSends(0, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY, &size);
    ASSERT_TRUE(mainUntil([&] { return streaming(); })) << sender().status().lastFailure;
    ASSERT_TRUE(airPlayScreen());
    EXPECT_NE(airPlayScreen()->mirrorOf, 0u);

    engineSends(0, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_AIRPLAY_MODE_SEPARATE_DISPLAY);
    EXPECT_EQ(airPlayScreen()->mirrorOf, 0u);

    // A device asks for 2732 x 2048 HiDPI: the 1366 x 1024 point HiDPI mode.
    const std::vector<uint8_t> request{0xAC, 0x0A, 0x00, 0x08, 1, 0, 0, 0};
    // AC 0A is 0x0AAC = 2732 and 00 08 is 0x0800 = 2048; the 1 after them asks for HiDPI. Halved,
    // that is 1366 x 1024 points, and scale 2 brings the pixels back to the requested size.
    engineSends(1, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION, &request);
    ASSERT_TRUE(airPlayScreen());
    EXPECT_EQ(airPlayScreen()->pixelWidth, 2732);
    EXPECT_EQ(airPlayScreen()->pixelHeight, 2048);
    EXPECT_EQ(airPlayScreen()->scale, 2);
    EXPECT_TRUE(FakeEngine::get().traced("hidpi requested and found matched hidpi display mode"));

    // A second enable is a fresh announcement and a fresh session.
    engineSends(0, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY, &size);
    // The session count is needed because the first session may still be streaming when the wait
    // begins.
    ASSERT_TRUE(mainUntil([&] { return streaming() && sender().status().sessionsStreamed == 2; }));
    ASSERT_TRUE(announced());
    EXPECT_EQ(announced()->port, appService()->dns_service_port());
    // Two traces show that the second request really started the service again; a start on a
    // running service would only trace that it was already started.
    EXPECT_EQ(traceCount("airplay service started"), 2u);

    engineSends(0, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_DISABLE_AIRPLAY);
    EXPECT_FALSE(appService()->is_started());
    EXPECT_TRUE(sender().waitFor([](const Sender::Status& s) { return s.state == Sender::State::Idle; },
                                 std::chrono::seconds(10)));
    EXPECT_FALSE(announced());
    EXPECT_EQ(os::sim::simMachine().displays().screenIds().size(), 1u);
}

TEST_F(AirPlayAppTest, AConnectionStartMakesAMirroredAirPlayDisplaySeparate) {
    launchApp();
    FakeEngine::get().setClient(3, "Tab", 0);
    const std::vector<uint8_t> size{0x00, 0x04, 0x00, 0x03, 0, 0, 0, 0};
    engineSends(0, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY, &size);
    ASSERT_TRUE(mainUntil([&] { return streaming(); }));
    // The count so far is taken as the base, so the checks below measure only what the connection
    // starts add.
    const size_t before = countScripts(kSeparateTitle);
    engineSends(3, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_START);
    EXPECT_EQ(countScripts(kSeparateTitle), before + 1);
    EXPECT_EQ(airPlayScreen()->mirrorOf, 0u);
    // Already separate: a second start runs no script.
    engineSends(3, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_START);
    EXPECT_EQ(countScripts(kSeparateTitle), before + 1);
}

TEST_F(AirPlayAppTest, QuittingStopsTheReceiverAndBelowHighSierraThereIsNone) {
    launchApp();
    appService()->start_service();
    ASSERT_TRUE(mainUntil([&] { return streaming(); }));
    // Called directly in place of a real quit, so the application object is still there to be
    // asked about its receiver.
    app_->applicationWillTerminate();
    EXPECT_FALSE(appService()->is_started());
    EXPECT_FALSE(announced());

    // The version is changed before the second launch, because the application decides at launch
    // whether it has a receiver.
    os::sim::simMachine().configure("system_version", "10.12");
    launchApp();
    EXPECT_FALSE(appService());
    const std::vector<uint8_t> size{0x00, 0x04, 0x00, 0x03, 0, 0, 0, 0};
    // The request arrives with no receiver to pass it to; it has to end in a trace and nothing
    // more.
    engineSends(0, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY, &size);
    EXPECT_TRUE(FakeEngine::get().traced("no AirPlay receiver to start"));
}

}  // namespace
