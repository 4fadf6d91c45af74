// The main job in what users bring to it: a settings file with lines the
// simulated Mac does not know, a user folder named from where they stand, a
// secret service that cannot keep the code, a terminal that closes, an
// application that ends by itself or never comes to listen, a folder with no
// build; and the job and its tools asked how they are used.
#include <netinet/in.h>
#include <sys/socket.h>

#include "main_job.h"

namespace {

using namespace main_job;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Whether another program may take the device port: the application that held it has let it go.
bool portIsFree(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool free = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(s, 1) == 0;
    ::close(s);
    return free;
}

// A settings line the simulated Mac does not know costs only that line: each
// one is named once in what the job says, and the lines after it apply (a
// device finds the system version the file gives).
TEST_F(MainJobTest, ASettingTheSimulatedMacDoesNotKnowSkipsOnlyItsOwnLine) {
    std::ofstream(home_ / "sim.conf") << "bogus_key = 1\nsystem_version = 10.15\nno equals sign\n"
                                      << "preferred_languages = en-US\n";
    // A first start: both sim-keychain steps run before the application.
    job_ = startJob(true);
    ASSERT_TRUE(job_->waitFor("with the auto-connect code ")) << job_->transcript();
    auto probe = startDevice({"probe"});
    finish(*probe);
    const auto reply = std::find_if(probe->lines().begin(), probe->lines().end(),
                                    [](const std::string& line) { return startsWith(line, "recv udp "); });
    ASSERT_NE(reply, probe->lines().end()) << probe->transcript();
    EXPECT_THAT(*reply, HasSubstr(" os=10.15 "));
    stopMainJob();
    job_->readToEnd();
    EXPECT_EQ(count(job_->lines(), "simulated Mac: ignoring setting: bogus_key = 1"), 1u) << job_->transcript();
    EXPECT_EQ(count(job_->lines(), "simulated Mac: ignoring setting: no equals sign"), 1u) << job_->transcript();
}

// A user folder named relative to where the user stands holds the user's
// files as an absolute one does, and so does the runtime folder when the
// environment names a relative one: the printed code connects, and nothing
// goes to the home folder.
TEST_F(MainJobTest, ARelativeUserFolderIsTheOneUsed) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    job_ = std::make_unique<Program>(
        "/bin/sh",
        std::vector<std::string>{"-c", "cd \"$1\" && XDG_RUNTIME_DIR=rt exec \"$0\" \"$2\" u5", RUN_APP_SCRIPT,
                                 home_.path().string(), BUILD_FOLDER},
        ChildProcess::Start::Job);
    const std::string code = codeIn(job_->waitFor("with the auto-connect code "));
    ASSERT_FALSE(code.empty()) << job_->transcript();
    auto device = startDevice({"--code=" + code, "probe", "connect", "describe", "confirm", "disconnect"});
    finish(*device);
    EXPECT_TRUE(std::filesystem::exists(home_ / "u5/runtime/Nuvari PC Program.lock"));
    stopMainJob();
    EXPECT_TRUE(std::filesystem::exists(home_ / "u5/data/nuvari-sim/login.keychain"));
    EXPECT_TRUE(std::filesystem::exists(home_ / "u5/config/Zelkora/com.zelkora.NuvariPCProgram.plist"));
    for (const char* elsewhere : {".config", ".local", "rt", "u5/rt"})
        EXPECT_FALSE(std::filesystem::exists(home_ / elsewhere)) << elsewhere;
}

// A secret service that is there but cannot keep the code, a keyring daemon
// that could make no login keyring or whose login keyring is locked, never
// stops the job: the code goes to the keychain file, the job says so in one
// line, and the application takes the code the job printed, at this start and
// the next, where nothing more is said of it.
TEST_F(MainJobTest, ASecretServiceThatCannotKeepTheCodeLeavesItInTheKeychainFile) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    // The job beside a secret service whose keyring files are in the test's own data folder.
    const auto inKeyringSession = [&](const char* password, bool unlock, std::vector<std::string> command) {
        setenv("KEYRING_PASSWORD", password, 1);
        setenv("KEYRING_LOCKED", unlock ? "0" : "1", 1);
        return std::make_unique<Program>(KEYRING_WRAPPER, command, ChildProcess::Start::Job);
    };
    const auto job = [&](const char* password, bool unlock) {
        return inKeyringSession(password, unlock,
                                {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", RUN_APP_SCRIPT, BUILD_FOLDER,
                                 (home_ / "user").string()});
    };
    // Through the job, whose application has the lock.
    const auto stop = [&](Program& session) {
        pid_t application = 0;
        std::ifstream(instanceLock()) >> application;
        ASSERT_GT(application, 0);
        ASSERT_EQ(::kill(std::stoi(processStatus(application, "PPid")), SIGTERM), 0);
        session.readToEnd();
        EXPECT_EQ(session.child().wait(), 0) << session.transcript();
    };
    const auto keyringFolder = home_ / "data/keyrings";
    const auto keychain = home_ / "user/data/nuvari-sim/login.keychain";
    const struct {
        const char* what;
        const char* password;
        bool unlock;
        const char* why;
    } cases[] = {
        {"no login keyring", "", true, "it has no default collection"},
        {"a locked login keyring", "test", false, "its default collection is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(home_ / "user");
        std::filesystem::remove_all(keyringFolder);
        if (!c.unlock) {
            // A login keyring made and unlocked with the password, then kept.
            auto made = inKeyringSession(c.password, true, {"/bin/ls", keyringFolder.string()});
            made->readToEnd();
            ASSERT_EQ(made->child().wait(), 0) << made->transcript();
            ASSERT_TRUE(made->saw("login.keyring")) << made->transcript();
        }
        auto first = job(c.password, c.unlock);
        const std::string code = codeIn(first->waitFor("with the auto-connect code "));
        ASSERT_FALSE(code.empty()) << first->transcript();
        auto device = startDevice({"--code=" + code, "probe", "connect", "describe", "confirm", "disconnect"});
        finish(*device);
        stop(*first);
        const std::string said = "sim-keychain: the desktop's secret service cannot keep secrets (" + std::string(c.why) +
                                 "); they are kept in the keychain file " + keychain.string();
        EXPECT_EQ(count(first->lines(), said), 1u) << first->transcript();
        EXPECT_EQ(keptCode(), code);

        auto later = job(c.password, c.unlock);
        EXPECT_EQ(codeIn(later->waitFor("with the auto-connect code ")), code) << later->transcript();
        auto again = startDevice({"--code=" + code, "probe", "connect", "describe", "confirm", "disconnect"});
        finish(*again);
        stop(*later);
        for (const auto& line : later->lines()) EXPECT_THAT(line, Not(HasSubstr("secret service"))) << later->transcript();
    }
}

// Closing the job's terminal quits the application as SIGTERM does: the
// system hangs up the job, which leads the terminal's session, and the
// application cleans up (its lock and socket go, and its ports are free).
TEST_F(MainJobTest, ClosingTheTerminalQuitsTheApplicationAsSigtermDoes) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    Program terminal(RUN_APP_SCRIPT, {BUILD_FOLDER, (home_ / "user").string()}, ChildProcess::Start::Terminal);
    ASSERT_TRUE(terminal.child().started());
    ASSERT_TRUE(terminal.waitFor("Ctrl-C here quits the application.")) << terminal.transcript();
    ASSERT_TRUE(answersProbes());
    ASSERT_THAT(entries(home_ / "run"), Not(IsEmpty()));
    terminal.child().hangUp();
    EXPECT_EQ(terminal.child().wait(), 0) << terminal.transcript();
    EXPECT_THAT(entries(home_ / "run"), IsEmpty()) << "the application did not clean up";
    for (const uint16_t port : {5112, 5116}) EXPECT_TRUE(portIsFree(port)) << port;
}

// A job started to outlive its terminal (nohup, which has SIGHUP ignored)
// keeps serving when the terminal's SIGHUP comes, and quits at SIGTERM.
TEST_F(MainJobTest, AJobStartedToOutliveItsTerminalKeepsServingAtItsHangUp) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    job_ = std::make_unique<Program>(
        "/bin/sh",
        std::vector<std::string>{"-c", "trap '' HUP; exec \"$0\" \"$@\"", RUN_APP_SCRIPT, BUILD_FOLDER,
                                 (home_ / "user").string()},
        ChildProcess::Start::Job);
    ASSERT_TRUE(job_->waitFor("Ctrl-C here quits the application.")) << job_->transcript();
    const pid_t application = childRunning(job_->child().pid(), APP_PROGRAM_PATH);
    ASSERT_GT(application, 0);
    // Ignored, not taken: nothing the signal could start is under way.
    EXPECT_TRUE(inSignalSet(application, "SigIgn", SIGHUP));
    EXPECT_TRUE(inSignalSet(job_->child().pid(), "SigIgn", SIGHUP));
    job_->child().signalGroup(SIGHUP);
    EXPECT_TRUE(answersProbes());
    stopMainJob();
}

// An application that ends by a signal after it listened (killed, or a
// signal nobody takes) is told of in the job's own words, and the job ends
// as the application did; bash's own report of the end is not shown.
TEST_F(MainJobTest, TheJobSaysHowTheApplicationEnded) {
    std::ofstream(home_ / "sim.conf") << "preferred_languages = en-US\n";
    const struct {
        int signal;
        const char* line;
    } cases[] = {
        {SIGKILL, "Nuvari PC Program ended unexpectedly (signal SIGKILL)."},
        {SIGUSR1, "Nuvari PC Program ended unexpectedly (signal SIGUSR1)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        job_ = startJob(true);
        ASSERT_TRUE(job_->waitFor("Ctrl-C here quits the application.")) << job_->transcript();
        const size_t banner = job_->lines().size();
        pid_t application = 0;
        std::ifstream(instanceLock()) >> application;
        ASSERT_GT(application, 0);
        ASSERT_EQ(::kill(application, c.signal), 0);
        job_->readToEnd();
        EXPECT_EQ(job_->child().wait(), 128 + c.signal);
        EXPECT_EQ(std::vector<std::string>(job_->lines().begin() + static_cast<long>(banner), job_->lines().end()),
                  std::vector<std::string>{c.line});
    }
}

// A start that ends before the application listens for devices, with no
// signal from the user, has failed, whatever the application's status: here
// it asks for the screen-recording permission and quits.
TEST_F(MainJobTest, AStartThatNeverListensIsAFailure) {
    std::ofstream(home_ / "sim.conf") << "system_version = 10.15\nscreen_recording = denied\npreferred_languages = en-US\n";
    job_ = startJob();
    job_->readToEnd();
    EXPECT_EQ(job_->child().wait(), 1);
    EXPECT_EQ(job_->lines(), std::vector<std::string>{"Nuvari PC Program ended before it listened for devices (status 0)."});
}

// A folder with no built application, or none at all, is said in one line,
// and the job makes nothing, neither there nor in the user folder.
TEST_F(MainJobTest, AFolderWithNoBuildIsSaidAndNothingIsMade) {
    std::filesystem::create_directories(home_ / "empty");
    for (const auto& folder : {home_ / "empty", home_ / "missing"}) {
        for (const bool userFolder : {false, true}) {
            SCOPED_TRACE(folder.string() + (userFolder ? " with a user folder" : ""));
            std::vector<std::string> command{"-c", "exec \"$0\" \"$@\" 2>&1", RUN_APP_SCRIPT, folder.string()};
            if (userFolder) command.push_back((home_ / "user").string());
            Program job("/bin/sh", command, ChildProcess::Start::Job);
            job.readToEnd();
            EXPECT_EQ(job.child().wait(), 1);
            EXPECT_EQ(job.lines(), std::vector<std::string>{std::string(RUN_APP_SCRIPT) + ": " + folder.string() +
                                                            " holds no built application (scripts/run.sh builds one in build)"});
            EXPECT_THAT(entries(home_ / "empty"), IsEmpty());
            EXPECT_FALSE(std::filesystem::exists(home_ / "missing"));
            EXPECT_FALSE(std::filesystem::exists(home_ / "user"));
        }
    }
}

// Asked for help, the main job and its tools print how they are used on
// standard output and do nothing else; used wrongly, they print it on
// standard error and fail.
TEST_F(MainJobTest, TheJobAndItsToolsSayHowTheyAreUsed) {
    const std::string runJob = (std::filesystem::path(RUN_APP_SCRIPT).parent_path() / "run.sh").string();
    const std::string keychainTool = BUILD_FOLDER "/tools/sim-keychain/sim-keychain";
    const struct {
        std::string program;
        std::vector<std::string> args;
        int status;
        bool onStandardOutput;
        std::string usage;
    } cases[] = {
        {runJob, {"--help"}, 0, true, "usage: " + runJob},
        {runJob, {"build"}, 2, false, "usage: " + runJob},
        {keychainTool, {"--help"}, 0, true, "usage: sim-keychain get NAME | set NAME | delete NAME"},
        {keychainTool, {"get"}, 2, false, "usage: sim-keychain get NAME | set NAME | delete NAME"},
        {SIM_USB_PATH, {"--help"}, 0, true, "usage: sim-usb attach NAME [INTERFACE...] | detach ID | list"},
        {SIM_USB_PATH, {}, 2, false, "usage: sim-usb attach NAME [INTERFACE...] | detach ID | list"},
    };
    for (const auto& c : cases) {
        for (const bool standardOutput : {true, false}) {
            SCOPED_TRACE(c.program + (c.args.empty() ? "" : " " + c.args[0]) +
                         (standardOutput ? ", standard output" : ", standard error"));
            std::vector<std::string> command{"-c", standardOutput ? "exec \"$0\" \"$@\" 2>/dev/null"
                                                                  : "exec \"$0\" \"$@\" 2>&1 >/dev/null",
                                             c.program};
            command.insert(command.end(), c.args.begin(), c.args.end());
            Program run("/bin/sh", command, ChildProcess::Start::Job);
            run.readToEnd();
            EXPECT_EQ(run.child().wait(), c.status);
            if (standardOutput == c.onStandardOutput) {
                ASSERT_FALSE(run.lines().empty());
                EXPECT_EQ(run.lines()[0], c.usage);
                for (const auto& line : run.lines()) EXPECT_THAT(line, Not(HasSubstr("setup:"))) << run.transcript();
            } else {
                EXPECT_THAT(run.lines(), IsEmpty());
            }
        }
    }
}

// sim-keychain get does what its usage says: an empty item, as the
// application leaves the code once auto-connect is turned off, prints
// nothing and succeeds; only an item that is not there exits 1.
TEST_F(MainJobTest, SimKeychainGetDoesWhatItsUsageSays) {
    Program help(BUILD_FOLDER "/tools/sim-keychain/sim-keychain", {"--help"});
    help.readToEnd();
    ASSERT_EQ(help.child().wait(), 0);
    std::string usage;
    for (const auto& line : help.lines()) usage += line + "\n";
    EXPECT_THAT(usage, HasSubstr("nothing for an empty one"));
    EXPECT_THAT(usage, HasSubstr("exit 1 when there is no such item"));

    ASSERT_EQ(withKeychain("printf '' | \"$0\" set \"$1\""), 0);
    EXPECT_EQ(withKeychain("test -z \"$(\"$0\" get \"$1\")\" && \"$0\" get \"$1\""), 0);
    ASSERT_EQ(withKeychain("\"$0\" delete \"$1\""), 0);
    EXPECT_EQ(withKeychain("\"$0\" get \"$1\""), 1);
}

}  // namespace
