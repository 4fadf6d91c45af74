// The main job's run of the application (scripts/run-app.sh, which
// scripts/run.sh ends in): the auto-connect code it prints stays the user's
// from one start to the next, and connects on the user-defaults and on the
// "config.plist" side of the settings; what the user changed in the
// application between two runs stays as the application stored it. What the
// job prints is true when it is printed: a device started at its command
// finds the application, and a start that cannot serve devices says why.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "main_job.h"

namespace {

using namespace main_job;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class MainJobRestartTest : public MainJobTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MainJobRestartTest, TheSameCodeConnectsAfterARestart) {
    // The default secret store: no session bus here, so the keychain file.
    std::ofstream(home_ / "sim.conf") << "system_version = " << GetParam() << "\n"
                                      << "preferred_languages = en-US\n";
    const std::string code = startMainJob();
    ASSERT_FALSE(code.empty());
    auto device = startDevice({"--code=" + code, "connect", "describe", "confirm", "disconnect"});
    finish(*device);
    stopMainJob();

    const auto keychain = home_ / "user/data/nuvari-sim/login.keychain";
    struct stat st {};
    ASSERT_EQ(::stat(keychain.c_str(), &st), 0) << "no keychain file";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const char* settings : {"user/config/Zelkora/com.zelkora.NuvariPCProgram.plist",
                                 "user/data/Zelkora/NuvariCore/config.plist"})
        EXPECT_THAT(readFileText(home_ / settings), Not(HasSubstr(code))) << settings;

    EXPECT_EQ(startMainJob(), code) << "a restart made a new code";
    auto again = startDevice({"--code=" + code, "connect", "describe", "confirm", "disconnect"});
    finish(*again);
    auto wrong = startDevice({"--code=99" + code, "connect", "describe", "confirm/refused", "disconnect"});
    finish(*wrong);
    stopMainJob();
}

// A keychain file cut short never stops the job: sim-keychain moves it aside
// whole and private, says so in one line that names no secret, and the run
// goes on as a first run, whose new code serves the device.
TEST_P(MainJobRestartTest, ADamagedKeychainFileIsMovedAsideAndANewCodeServes) {
    std::ofstream(home_ / "sim.conf") << "system_version = " << GetParam() << "\n"
                                      << "preferred_languages = en-US\n";
    // A code of the user's own, too long to turn up in a trace by chance.
    const std::string secret = "9183726450";
    const auto data = home_ / "user/data";
    Program set("/bin/sh", {"-c", "printf %s \"$3\" | XDG_DATA_HOME=\"$2\" \"$1\" set \"$4\"", "sh",
                            BUILD_FOLDER "/tools/sim-keychain/sim-keychain", data.string(), secret,
                            "com.zelkora.FennimarContextSetting_autoconnect_code"});
    ASSERT_EQ(set.child().wait(), 0);
    ASSERT_EQ(startMainJob(), secret);
    stopMainJob();
    // The user's settings, tilt turned off among them, stay as they are.
    const std::filesystem::path stores[] = {home_ / "user/config/Zelkora/com.zelkora.NuvariPCProgram.plist",
                                            data / "Zelkora/NuvariCore/config.plist"};
    for (const auto& store : stores)
        std::ofstream(store) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>com.zelkora.FennimarContextSetting_use_autoconnect</key><true/>"
                                "<key>com.zelkora.FennimarContextSetting_use_tilt</key><false/></dict></plist>\n";
    const auto keychain = data / "nuvari-sim/login.keychain";
    ASSERT_EQ(::truncate(keychain.c_str(), 100), 0);

    // With its standard error, where sim-keychain speaks.
    job_ = std::make_unique<Program>("/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" \"$@\" 2>&1", RUN_APP_SCRIPT,
                                                                         BUILD_FOLDER, (home_ / "user").string()});
    const auto said = job_->waitFor("sim-keychain: ");
    ASSERT_TRUE(said) << job_->transcript();
    std::smatch aside;
    ASSERT_TRUE(std::regex_match(*said, aside,
                                 std::regex("sim-keychain: the keychain file " + keychain.string() +
                                            " is damaged; moved it aside to (.*\\.damaged-[0-9]{8}-[0-9]{6})")))
        << *said;
    const auto line = job_->waitFor("with the auto-connect code ");
    ASSERT_TRUE(line) << job_->transcript();
    const std::string code = codeIn(line);
    ASSERT_FALSE(code.empty()) << *line;
    EXPECT_NE(code, secret);
    auto device = startDevice({"--code=" + code, "probe", "connect", "describe", "confirm", "disconnect"});
    finish(*device);
    stopMainJob();

    EXPECT_EQ(readFileText(aside[1].str()).size(), 100u);
    struct stat st {};
    ASSERT_EQ(::stat(aside[1].str().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t sentences = 0;
    for (const auto& l : job_->lines()) {
        sentences += l.find("keychain") != std::string::npos;
        EXPECT_THAT(l, Not(HasSubstr(secret)));
        EXPECT_THAT(l, Not(HasSubstr("Auto-connect is off")));
    }
    EXPECT_EQ(sentences, 1u) << job_->transcript();
    for (const char* trace : {"FENNIMAR-0.log", "FENNIMAR-1.log"})
        EXPECT_THAT(readFileText(data / "Zelkora/NuvariCore" / trace), Not(HasSubstr(secret))) << trace;
    for (const auto& store : stores)
        EXPECT_THAT(readFileText(store), HasSubstr("com.zelkora.FennimarContextSetting_use_tilt</key>")) << store;
}

// What the user changed in the application between two runs of the main job
// stays, auto-connect turned off on the options page among it: the job then
// makes no code and says that devices ask instead.
TEST_P(MainJobRestartTest, TheJobKeepsEverySettingTheApplicationStored) {
    std::ofstream(home_ / "sim.conf") << "app_resources = " << NUVARI_APP_RESOURCES << "\n"
                                      << "system_version = " << GetParam() << "\n"
                                      << "preferred_languages = en-US\n";
    ASSERT_FALSE(startMainJob().empty());
    stopMainJob();

    // The application in the job's folders, as its user changes the options.
    setenv("XDG_CONFIG_HOME", (home_ / "user/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "user/data").c_str(), 1);
    const auto application = [&] {
        app_ = std::make_unique<Program>(APP_HOST_PATH, std::vector<std::string>{"-runwithoutui"});
        EXPECT_TRUE(app_->waitFor("ready")) << "the application did not start";
    };
    application();
    EXPECT_THAT(command("settings", "settings "), HasSubstr(" autoconnect=1 code=set "));
    for (const char* step : {"page 2", "click auto-connect", "click tilt", "click screen-mode-1", "option language 2"})
        command(step);
    const std::string changed = command("settings", "settings ");
    EXPECT_EQ(changed,
              "settings tilt=0 autorun=0 autoupdate=1 language=2 autoconnect=0 code=none hidpi=0 screen_mode=1 "
              "sound_checked=0 sound_checked_mojave=0 google_autologin=0");
    quitThroughTheMenu();

    // Headless nobody can answer a device that asks: the job gives no
    // device command, and says how auto-connect comes on again.
    job_ = startJob();
    ASSERT_TRUE(job_->waitFor("Nuvari PC Program: headless (no X display)")) << job_->transcript();
    ASSERT_TRUE(job_->waitFor("Auto-connect is off, and headless no device can be accepted")) << job_->transcript();
    const auto removal = job_->waitFor("  ");
    ASSERT_TRUE(removal) << job_->transcript();
    EXPECT_TRUE(answersProbes()) << "the application never answered a probe";
    stopMainJob();
    EXPECT_FALSE(job_->saw("with the auto-connect code")) << job_->transcript();
    for (const auto& line : job_->lines()) EXPECT_THAT(line, Not(HasSubstr("device-sim"))) << job_->transcript();
    const auto remove = words(*removal);
    ASSERT_EQ(remove.size(), 4u) << *removal;
    EXPECT_EQ(std::vector<std::string>(remove.begin(), remove.begin() + 2), (std::vector<std::string>{"rm", "-f"}));

    // With a window the connect popup asks the user.
    {
        XDisplay display;
        ASSERT_TRUE(display.ok()) << "no X display";
        job_ = startJob();
        ASSERT_TRUE(job_->waitFor("Nuvari PC Program: main window on the X display :")) << job_->transcript();
        ASSERT_TRUE(job_->waitFor("Auto-connect is off (the options page turns it on again")) << job_->transcript();
        const auto command = job_->waitFor("  ");
        ASSERT_TRUE(command) << job_->transcript();
        EXPECT_THAT(*command, HasSubstr(" probe connect describe confirm-ask "));
        EXPECT_THAT(*command, Not(HasSubstr("--code")));
        stopMainJob();
    }
    unsetenv("DISPLAY");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    application();
    EXPECT_EQ(this->command("settings", "settings "), changed);
    quitThroughTheMenu();

    // What the headless job said turns auto-connect on again: the files it
    // named are the settings, and without them the next start gives a code.
    for (size_t i = 2; i < remove.size(); ++i) EXPECT_TRUE(std::filesystem::remove(remove[i])) << remove[i];
    EXPECT_FALSE(std::filesystem::exists(home_ / "user/config/Zelkora/com.zelkora.NuvariPCProgram.plist"));
    EXPECT_FALSE(std::filesystem::exists(home_ / "user/data/Zelkora/NuvariCore/config.plist"));
    const std::string code = startMainJob();
    ASSERT_FALSE(code.empty());
    auto device = startDevice({"--code=" + code, "connect", "describe", "confirm", "disconnect"});
    finish(*device);
    stopMainJob();
}

// The settings lose auto-connect while the keychain keeps the code: the job
// prints no command the application would refuse, and says what is true.
TEST_P(MainJobRestartTest, TheCodeIsPrintedOnlyWhenTheApplicationTakesIt) {
    std::ofstream(home_ / "sim.conf") << "system_version = " << GetParam() << "\n"
                                      << "preferred_languages = en-US\n";
    const std::filesystem::path stores[] = {home_ / "user/config/Zelkora/com.zelkora.NuvariPCProgram.plist",
                                            home_ / "user/data/Zelkora/NuvariCore/config.plist"};
    struct Case {
        const char* what;
        const char* settings;
        bool window;
    } cases[] = {
        {"emptied", "", false},
        {"damaged", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>", true},
        {"turned off by hand",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>com.zelkora.FennimarContextSetting_use_autoconnect</key><false/></dict></plist>\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A start with no settings turns auto-connect on with the kept code.
        for (const auto& store : stores) std::filesystem::remove(store);
        const std::string code = startMainJob();
        ASSERT_FALSE(code.empty());
        stopMainJob();
        for (const auto& store : stores) std::ofstream(store, std::ios::trunc) << c.settings;

        std::optional<XDisplay> display;
        if (c.window) {
            display.emplace();
            ASSERT_TRUE(display->ok()) << "no X display";
        }
        job_ = startJob();
        const auto off = job_->waitFor("Auto-connect is off");
        ASSERT_TRUE(off) << job_->transcript();
        EXPECT_TRUE(answersProbes()) << "the application never answered a probe";
        // What the job printed before: the code the keychain kept.
        auto refused = startDevice({"--code=" + code, "connect", "describe", "confirm/refused", "disconnect"});
        finish(*refused);
        if (c.window) {
            const auto command = job_->waitFor("  ");
            ASSERT_TRUE(command) << job_->transcript();
            EXPECT_THAT(*command, HasSubstr(" probe connect describe confirm-ask "));
        } else {
            EXPECT_THAT(*off, HasSubstr("headless no device can be accepted"));
        }
        stopMainJob();
        EXPECT_FALSE(job_->saw("with the auto-connect code")) << job_->transcript();
        for (const auto& line : job_->lines()) EXPECT_THAT(line, Not(HasSubstr("--code"))) << job_->transcript();
        if (c.window) {
            display.reset();
            unsetenv("DISPLAY");
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
    }
}

// On a machine without a multiplexing service or adb the main job's retries
// go on for as long as it runs, twice a second and every few seconds: each
// leaves its first failure in the trace and then a line a minute, not a line
// a try.
TEST_F(MainJobTest, RetriesThatKeepFailingLeaveAFewTraceLines) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    const auto started = Clock::now();
    ASSERT_FALSE(startMainJob().empty());
    const auto folder = home_ / "user/data/Zelkora/NuvariCore";
    const auto traces = [&] {
        return readFileText(folder / "FENNIMAR-0.log") + readFileText(folder / "FENNIMAR-1.log");
    };
    const auto count = [](const std::string& all, const std::string& text) {
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    // The Android enumeration's first round has failed.
    const auto deadline = Clock::now() + kWait;
    while (count(traces(), "NuvariCore_Adb_GetDeviceList() fail") == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Its next rounds come 3 s apart, the service's tries every 500 ms.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    stopMainJob();
    // One line a minute per retrying thread after its first; the engine's
    // start-up asks adb for its version and starts its server once, the
    // enumeration starts the server in every round.
    const auto minutes =
        static_cast<size_t>(std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - started).count());
    const std::string all = traces();
    EXPECT_GE(count(all, "NuvariCore_Adb_GetDeviceList() fail"), 1u);
    EXPECT_LE(count(all, "NuvariCore_Adb_GetDeviceList() fail"), 1 + minutes) << all;
    EXPECT_GE(count(all, "itunes muxd connect error"), 1u);
    EXPECT_LE(count(all, "itunes muxd connect error"), 1 + minutes) << all;
    EXPECT_GE(count(all, "adb: command not found"), 3u);
    EXPECT_LE(count(all, "adb: command not found"), 3 + minutes) << all;
}

// The job's device command comes once the application listens: a device
// started the moment the line appears finds the Mac at its first probe, and
// gets in. Ctrl-C there reaches the application, which the job waits for.
TEST_F(MainJobTest, ADeviceStartedAtTheDeviceLineConnects) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    job_ = startJob();
    const auto line = job_->waitFor("  ");
    ASSERT_TRUE(line) << job_->transcript();
    auto command = words(*line);
    ASSERT_GE(command.size(), 3u) << *line;
    ASSERT_EQ(command.back(), "wait") << *line;
    // Ended where the user's would be interrupted.
    command.back() = "stop";
    Program device(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
    finish(device);
    EXPECT_TRUE(job_->waitFor("Ctrl-C here quits the application.")) << job_->transcript();

    job_->child().signal(SIGINT);
    EXPECT_EQ(job_->child().wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(instanceLock())) << "the application did not end with the job";
}

// A second start while a copy runs hands over to it and ends, saying so in
// one line, which promises no window of a headless copy; the job of the
// running copy ends as its application does.
TEST_F(MainJobTest, ASecondStartSaysInOneLineThatACopyRuns) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    ASSERT_FALSE(startMainJob().empty());
    auto again = startJob();
    again->readToEnd();
    EXPECT_EQ(again->child().wait(), 0);
    EXPECT_EQ(again->lines(), std::vector<std::string>{"Nuvari PC Program runs already for this user, and this start "
                                                       "ends; a copy on an X display brings its main window forward."});
    EXPECT_TRUE(answersProbes()) << "the running copy no longer serves";

    pid_t application = 0;
    std::ifstream(instanceLock()) >> application;
    ASSERT_GT(application, 0) << "no process number in the lock";
    ASSERT_EQ(::kill(application, SIGKILL), 0);
    EXPECT_EQ(job_->child().wait(), 128 + SIGKILL);
}

// A display that cannot be reached leaves the application without a window:
// the job says so, and devices connect as to a headless one.
TEST_F(MainJobTest, AnUnreachableDisplayIsSaidAndTheApplicationRunsHeadless) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    // A display number nobody serves while the test holds its lock.
    std::unique_ptr<DisplayLock> lock;
    const int first = 600 + static_cast<int>(::getpid() % 300);
    for (int n = first; n < first + 100 && !lock; ++n) lock = DisplayLock::take(n);
    ASSERT_TRUE(lock) << "no free display number";
    const std::string display = ":" + std::to_string(lock->number());
    setenv("DISPLAY", display.c_str(), 1);
    const std::string code = startMainJob();
    ASSERT_FALSE(code.empty());
    EXPECT_TRUE(job_->saw("Nuvari PC Program: the X display " + display + " cannot be reached; headless, with no window"))
        << job_->transcript();
    EXPECT_FALSE(job_->saw("Nuvari PC Program: main window")) << job_->transcript();
    auto device = startDevice({"--code=" + code, "probe", "connect", "describe", "confirm", "disconnect"});
    finish(*device);
    stopMainJob();
}

// Ctrl-C works from the application's first moment. Held by its dynamic
// loader at its very first step (a pipe in the place of the engine library,
// first on the library path), the application has Ctrl-C and SIGQUIT at
// their defaults, not ignored as a background start hands them down, and a
// Ctrl-C in its terminal ends it and the job.
TEST_F(MainJobTest, ACtrlCAtTheApplicationsFirstStepEndsIt) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    const auto libraries = home_ / "libraries";
    std::filesystem::create_directories(libraries);
    const auto library = libraries / "libnuvarilib.so";
    ASSERT_EQ(::mkfifo(library.c_str(), 0600), 0);
    setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
    job_ = startJob();
    unsetenv("LD_LIBRARY_PATH");
    // The pipe's other end opens without waiting once the loader has the
    // pipe open; the loader then waits to read from it.
    int held = -1;
    for (const auto deadline = Clock::now() + kWait; held < 0 && Clock::now() < deadline;) {
        held = ::open(library.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (held < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(held, 0) << "the application never started" << job_->transcript();
    const pid_t application = childRunning(job_->child().pid(), APP_PROGRAM_PATH);
    ASSERT_GT(application, 0);
    EXPECT_FALSE(ignoresCtrlC(application)) << processStatus(application, "SigIgn");

    // As Ctrl-C in the job's terminal: to the job and the application alike.
    job_->child().signal(SIGINT);
    ::kill(application, SIGINT);
    const auto status = job_->child().wait();
    // One that took no notice of it still runs, and is ended here.
    if (!status) ::kill(application, SIGKILL);
    ::close(held);
    EXPECT_EQ(status, 128 + SIGINT);
    job_->readToEnd();
    EXPECT_EQ(job_->lines(), std::vector<std::string>{"Nuvari PC Program ended before it listened for devices (signal SIGINT)."});
}

// A Ctrl-C while the application makes its application object, held here
// while it connects to an X display that takes the connection and never
// answers, is taken: once the display has failed it, the application quits
// as at any other Ctrl-C, and the job ends with it. Sent to the application
// alone, it is the application's own doing, and the job, not interrupted,
// says how the start went; a Ctrl-C in the job's terminal reaches both, and
// the job then prints nothing of a start that is ending.
TEST_F(MainJobTest, ACtrlCWhileTheApplicationStartsQuitsIt) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    std::unique_ptr<DisplayLock> lock;
    const int first = 600 + static_cast<int>(::getpid() % 300);
    for (int n = first; n < first + 100 && !lock; ++n) lock = DisplayLock::take(n);
    ASSERT_TRUE(lock) << "no free display number";
    // The display's socket in the abstract namespace, which is this network's own.
    const std::string socketName = "/tmp/.X11-unix/X" + std::to_string(lock->number());
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, socketName.data(), socketName.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    const std::string display = ":" + std::to_string(lock->number());
    setenv("DISPLAY", display.c_str(), 1);
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "Ctrl-C in the job's terminal" : "SIGINT to the application alone");
        job_ = startJob();
        pollfd waiting{server, POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1)
            << "the application never connected to its display";
        const int connection = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection, 0);
        ucred peer{};
        socklen_t peerSize = sizeof peer;
        ASSERT_EQ(::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize), 0);
        ASSERT_EQ(processStatus(peer.pid, "PPid"), std::to_string(job_->child().pid())) << "not the job's application";

        if (terminal)
            job_->child().signalGroup(SIGINT);
        else
            ::kill(peer.pid, SIGINT);
        ::close(connection);
        if (terminal) {
            job_->readToEnd();
            EXPECT_THAT(job_->lines(), IsEmpty());
        } else {
            EXPECT_TRUE(job_->waitFor("Nuvari PC Program: the X display " + display + " cannot be reached"))
                << job_->transcript();
        }
        EXPECT_EQ(job_->child().wait(), 0) << job_->transcript();
        EXPECT_FALSE(std::filesystem::exists(instanceLock())) << "the application did not quit as it does";
    }
    ::close(server);
}

// A Ctrl-C in the job's terminal, a SIGTERM to the job, or the SIGHUP of a
// terminal that closes at any moment of a later start ends the job and its
// application and leaves nothing in the runtime folder: while each program
// the job starts runs (its application's start among them, which a start in
// the background hands Ctrl-C ignored until it sets it back), and at steps
// through a start. One that comes while the job starts its programs gets no
// device command, nor the line that Ctrl-C quits.
TEST_F(MainJobTest, ACtrlCOrSigtermAtAnyMomentOfALaterStartEndsItAndLeavesNothing) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    const std::string code = startMainJob();
    ASSERT_FALSE(code.empty());
    stopMainJob();
    const auto moments = momentsOfAStart();

    const struct {
        int signal;
        bool group;
        const char* what;
    } ways[] = {{SIGINT, true, "Ctrl-C"}, {SIGTERM, false, "SIGTERM to the job"}, {SIGHUP, true, "a closing terminal"}};
    for (const auto& way : ways) {
        for (const auto& moment : moments) {
            SCOPED_TRACE(std::string(way.what) + " " + moment.what());
            const auto interrupted = interruptStart(moment, way.signal, way.group);
            if (!interrupted) continue;
            expectEndedAndNothingLeft(way.signal, *interrupted);
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_EQ(startMainJob(), code);
    stopMainJob();
}

// A start pipe that a killed job left under the name a later job of the same
// number gives its own is no hindrance: the later job serves, and leaves
// nothing in the runtime folder.
TEST_F(MainJobTest, AStartPipeAKilledJobLeftIsNoHindrance) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    std::filesystem::create_directories(home_ / "run");
    job_ = std::make_unique<Program>(
        "/bin/sh",
        std::vector<std::string>{"-c", "mkfifo \"$XDG_RUNTIME_DIR/run-app.$$\" && exec \"$0\" \"$@\"", RUN_APP_SCRIPT,
                                 BUILD_FOLDER, (home_ / "user").string()},
        ChildProcess::Start::Job);
    EXPECT_TRUE(job_->waitFor("with the auto-connect code ")) << "the job did not serve:" << job_->transcript();
    stopMainJob();
    for (const auto& name : entries(home_ / "run")) EXPECT_NE(name.rfind("run-app.", 0), 0u) << name;
}

// The same at a first start, which writes the settings and, with no kept
// code, makes one: an interrupted start leaves both settings stores whole,
// with auto-connect on and the code kept, or neither, so that the next start
// serves with a code; a code the keychain kept stays.
TEST_F(MainJobTest, ACtrlCAtAnyMomentOfAFirstStartLeavesBothSettingsWholeOrNone) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    const std::string code = startMainJob();
    ASSERT_FALSE(code.empty());
    stopMainJob();

    const std::regex autoConnectOn("<key>com\\.zelkora\\.FennimarContextSetting_use_autoconnect</key>\\s*<true/>");
    for (const bool kept : {true, false}) {
        const auto firstStart = [&] {
            for (const auto& store : settingsStores()) std::filesystem::remove(store);
            if (!kept) {
                EXPECT_EQ(withKeychain("\"$0\" delete \"$1\""), 0);
            }
        };
        firstStart();
        const auto moments = momentsOfAStart();
        for (const auto& moment : moments) {
            SCOPED_TRACE(std::string(kept ? "a kept code, " : "no code yet, ") + moment.what());
            firstStart();
            const auto interrupted = interruptStart(moment, SIGINT, true);
            if (!interrupted) continue;
            expectEndedAndNothingLeft(SIGINT, *interrupted);
            size_t written = 0;
            for (const auto& store : settingsStores()) {
                if (!std::filesystem::exists(store)) continue;
                ++written;
                EXPECT_TRUE(std::regex_search(readFileText(store), autoConnectOn)) << store << ":\n" << readFileText(store);
            }
            EXPECT_THAT(written, AnyOf(0u, 2u));
            // The next start keeps the code it finds, or with settings takes it.
            if (kept) {
                ASSERT_EQ(keptCode(), code);
            } else if (written) {
                EXPECT_THAT(keptCode().value_or(""), Not(IsEmpty()));
            }
            if (HasFatalFailure()) return;
        }
    }
    for (const auto& store : settingsStores()) std::filesystem::remove(store);
    ASSERT_EQ(withKeychain("printf %s " + code + " | \"$0\" set \"$1\""), 0);
    EXPECT_EQ(startMainJob(), code);
    stopMainJob();
}

// A start-report descriptor that the environment names but that is not open
// (a wrapper exported the variable) is no report: the application serves,
// and Ctrl-C quits it cleanly.
TEST_F(MainJobTest, AStartReportDescriptorThatIsNotOpenIsHarmless) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    app_ = std::make_unique<Program>(
        "/bin/sh", std::vector<std::string>{"-c", "exec 3>&-; NUVARI_START_REPORT_FD=3 exec \"$0\" -runwithoutui",
                                            APP_PROGRAM_PATH},
        ChildProcess::Start::Job);
    ASSERT_TRUE(answersProbes()) << "the application never answered a probe";
    ASSERT_TRUE(std::filesystem::exists(instanceLock()));
    app_->child().signalGroup(SIGINT);
    EXPECT_EQ(app_->child().wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(instanceLock())) << "the application did not quit as it does";
}

// sim-keychain set stores standard input without a final newline, as tools
// that take a secret from a pipe do: what echo gives is the code typed.
TEST_F(MainJobTest, SimKeychainSetStoresStandardInputWithoutAFinalNewline) {
    const struct {
        const char* input;
        const char* stored;
    } cases[] = {
        {"4321\\n", "4321"}, {"4321", "4321"}, {"12\\n34\\n\\n", "12\n34\n"}, {"\\n", ""}, {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ASSERT_EQ(withKeychain(std::string("printf '") + c.input + "' | \"$0\" set \"$1\""), 0);
        EXPECT_EQ(keptCode(), c.stored);
    }
}

// A code of the user's own, stored as the README says (echo piped into
// sim-keychain set) or with characters that a shell takes apart, is the one
// the job prints: its device command, pasted into a shell, gets the device in.
TEST_F(MainJobTest, ThePrintedCommandGivesTheCodeTheApplicationTakes) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    const char* const stores[] = {"echo 4321", "printf '12 34 '", "printf '12\\n34'"};
    for (const char* store : stores) {
        SCOPED_TRACE(store);
        // A first start, which keeps the code it finds.
        for (const auto& settings : settingsStores()) std::filesystem::remove(settings);
        ASSERT_EQ(withKeychain(std::string(store) + " | \"$0\" set \"$1\""), 0);
        job_ = startJob();
        auto command = job_->waitFor("  ");
        ASSERT_TRUE(command) << job_->transcript();
        ASSERT_TRUE(command->size() > 5 && command->substr(command->size() - 5) == " wait") << *command;
        // Ended where the user's would be interrupted.
        command->replace(command->size() - 4, 4, "stop");
        Program device("/bin/bash", {"-c", *command});
        finish(device);
        stopMainJob();
    }
}

// Started without the folder it runs from, or with too much, the job says
// how it is used.
TEST_F(MainJobTest, TheJobSaysHowItIsUsed) {
    for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{BUILD_FOLDER, "user", "more"}}) {
        std::vector<std::string> command{"-c", "exec \"$0\" \"$@\" 2>&1", RUN_APP_SCRIPT};
        command.insert(command.end(), arguments.begin(), arguments.end());
        Program job("/bin/sh", command);
        job.readToEnd();
        EXPECT_EQ(job.child().wait(), 2);
        ASSERT_FALSE(job.lines().empty());
        EXPECT_EQ(job.lines()[0], std::string("usage: ") + RUN_APP_SCRIPT + " BUILD_FOLDER [USER_FOLDER]");
    }
    // Asked for it, on standard output, and a success.
    Program help(RUN_APP_SCRIPT, {"--help"});
    help.readToEnd();
    EXPECT_EQ(help.child().wait(), 0);
    ASSERT_EQ(help.lines().size(), 2u);
    EXPECT_EQ(help.lines()[0], std::string("usage: ") + RUN_APP_SCRIPT + " BUILD_FOLDER [USER_FOLDER]");
}

// A settings file of the simulated Mac that is a pipe holds nothing up: the
// job says that it is ignored, and serves as without it.
TEST_F(MainJobTest, ASettingsFileThatIsAPipeIsIgnoredAndSaid) {
    const auto pipe = home_ / "sim.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    setenv("NUVARI_SIM_CONFIG", pipe.c_str(), 1);
    job_ = std::make_unique<Program>(
        "/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" \"$@\" 2>&1", RUN_APP_SCRIPT, BUILD_FOLDER,
                                            (home_ / "user").string()});
    const auto banner = job_->waitFor("with the auto-connect code ");
    // A program that waits on the pipe for a writer is let go.
    if (const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); writer >= 0) ::close(writer);
    ASSERT_TRUE(banner) << job_->transcript();
    EXPECT_TRUE(job_->saw("simulated Mac: ignoring setting: cannot read " + pipe.string() + ": it is not a regular file"))
        << job_->transcript();
    EXPECT_TRUE(answersProbes()) << "the application never answered a probe";
    stopMainJob();
}

// An application whose engine cannot start (a device port taken by another
// program) gets no banner: it fails, and the job says in one line which port
// could not be opened, and fails with it.
TEST_F(MainJobTest, AStartThatFailsSaysWhichPortAndFails) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    struct Case {
        int type;
        uint16_t port;
        const char* line;
    } cases[] = {
        {SOCK_STREAM, 5114, "Nuvari PC Program did not start: TCP port 5114 cannot be opened (Address already in use)."},
        {SOCK_DGRAM, 5111, "Nuvari PC Program did not start: UDP port 5111 cannot be opened (Address already in use)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const int taken = ::socket(AF_INET, c.type | SOCK_CLOEXEC, 0);
        ASSERT_GE(taken, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(c.port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (c.type == SOCK_STREAM) {
            ASSERT_EQ(::listen(taken, 1), 0);
        }
        job_ = startJob();
        job_->readToEnd();
        EXPECT_EQ(job_->child().wait(), 1);
        EXPECT_EQ(job_->lines(), std::vector<std::string>{c.line});
        ::close(taken);
    }
}

INSTANTIATE_TEST_SUITE_P(BothStores, MainJobRestartTest, ::testing::Values("10.12", "10.15"),
                         [](const auto& info) { return std::string(info.param) == "10.12" ? "UserDefaults" : "ConfigPlist"; });

}  // namespace
