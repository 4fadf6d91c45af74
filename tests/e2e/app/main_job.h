// The main job as tests start it: as a terminal's shell starts scripts/run-app.sh,
// with the simulated Mac's user files in the test's home folder, and what a
// test needs to follow it through a start and to signal it at any moment.
#pragma once

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "app_road.h"
#include "os/sim/sim_keychain_file.h"
#include "support/file_text.h"

namespace main_job {

using namespace app_road;
using namespace std::chrono_literals;

inline constexpr const char* kCodeItem = "com.zelkora.FennimarContextSetting_autoconnect_code";

// The code in a line of the job's banner; empty when there is none.
inline std::string codeIn(const std::optional<std::string>& line) {
    std::smatch match;
    const std::string text = line.value_or("");
    return std::regex_search(text, match, std::regex("code ([0-9]+)\\.")) ? match[1].str() : std::string();
}

// A line of /proc/PID/status, without its name: "" when there is none.
inline std::string processStatus(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (startsWith(line, name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

// Whether signal is in one of a process's signal sets ("SigIgn", "SigBlk",
// "SigPnd", "ShdPnd"); in none of one that has gone.
inline bool inSignalSet(pid_t pid, const std::string& set, int signal) {
    const std::string mask = processStatus(pid, set);
    return !mask.empty() && (std::stoull(mask, nullptr, 16) & (1ull << (signal - 1)));
}

// Whether a process has SIGINT or SIGQUIT ignored.
inline bool ignoresCtrlC(pid_t pid) { return inSignalSet(pid, "SigIgn", SIGINT) || inSignalSet(pid, "SigIgn", SIGQUIT); }

// Whether a process runs program.
inline bool runs(pid_t pid, const std::filesystem::path& program) {
    std::error_code ec;
    return std::filesystem::equivalent(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec),
                                       program, ec);
}


// Whether a process has ended, or sleeps having taken signal or holding it
// blocked until it goes on.
inline bool sleepsPastSignal(pid_t pid, int signal) {
    const std::string state = processStatus(pid, "State");
    if (state.empty() || state[0] == 'Z' || state[0] == 'X') return true;
    return state[0] == 'S' && (inSignalSet(pid, "SigBlk", signal) ||
                               (!inSignalSet(pid, "SigPnd", signal) && !inSignalSet(pid, "ShdPnd", signal)));
}

// The programs a process started and has not yet been told have ended, oldest first.
inline std::vector<pid_t> childrenOf(pid_t parent) {
    const std::string id = std::to_string(parent);
    std::ifstream in("/proc/" + id + "/task/" + id + "/children");
    std::vector<pid_t> all;
    for (pid_t pid = 0; in >> pid;) all.push_back(pid);
    return all;
}

// The child of parent that runs program, or 0.
inline pid_t childRunning(pid_t parent, const std::filesystem::path& program) {
    for (const pid_t pid : childrenOf(parent))
        if (runs(pid, program)) return pid;
    return 0;
}

inline std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
    return names;
}

class MainJobTest : public AppRoadTest {
protected:
    void TearDown() override {
        // A test that failed half way leaves no application behind: the job
        // passes SIGTERM on to it.
        if (job_ && !job_->child().wait(0ms)) {
            job_->child().signal(SIGTERM);
            job_->child().wait();
        }
        AppRoadTest::TearDown();
    }
    // Starts the main job, waits until it serves devices, and returns the code it printed.
    std::string startMainJob() {
        job_ = startJob();
        auto line = job_->waitFor("with the auto-connect code ");
        EXPECT_TRUE(line) << "the main job printed no code:" << job_->transcript();
        const std::string code = codeIn(line);
        if (code.empty()) return {};
        EXPECT_TRUE(answersProbes()) << "the application never answered a probe";
        return code;
    }
    void stopMainJob() {
        job_->child().signal(SIGTERM);
        EXPECT_EQ(job_->child().wait(), 0);
    }
    // As the user's shell starts it in a terminal; with its standard error
    // among its lines when withErrors.
    std::unique_ptr<Program> startJob(bool withErrors = false) {
        const std::string user = (home_ / "user").string();
        if (withErrors)
            return std::make_unique<Program>(
                "/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" \"$@\" 2>&1", RUN_APP_SCRIPT, BUILD_FOLDER, user},
                ChildProcess::Start::Job);
        return std::make_unique<Program>(RUN_APP_SCRIPT, std::vector<std::string>{BUILD_FOLDER, user},
                                         ChildProcess::Start::Job);
    }
    // The words of a command line the job printed for the user to paste.
    static std::vector<std::string> words(const std::string& line) {
        EXPECT_EQ(line.find('\\'), std::string::npos) << "quoted for the shell: " << line;
        std::istringstream in(line);
        std::vector<std::string> all;
        for (std::string word; in >> word;) all.push_back(word);
        return all;
    }
    // The one running copy's lock, which holds its process number.
    std::filesystem::path instanceLock() const { return home_ / "run/Nuvari PC Program.lock"; }
    // The job's settings stores.
    std::vector<std::filesystem::path> settingsStores() const {
        return {home_ / "user/config/Zelkora/com.zelkora.NuvariPCProgram.plist",
                home_ / "user/data/Zelkora/NuvariCore/config.plist"};
    }
    // The code the job's keychain holds, if any.
    std::optional<std::string> keptCode() const {
        const auto read = os::sim::KeychainFileStore(home_ / "user/data/nuvari-sim/login.keychain").read(kCodeItem);
        if (read.status != os::SecretStore::Status::Found) return std::nullopt;
        return std::string(read.value.begin(), read.value.end());
    }
    // Runs a shell command with the job's folders, "$0" being sim-keychain and "$1" the code's item.
    int withKeychain(const std::string& command) {
        Program shell("/bin/sh", {"-c",
                                  "export XDG_CONFIG_HOME=\"$2\"/config XDG_DATA_HOME=\"$2\"/data\n" + command,
                                  BUILD_FOLDER "/tools/sim-keychain/sim-keychain", kCodeItem,
                                  (home_ / "user").string()});
        shell.readToEnd();
        return shell.child().wait().value_or(-1);
    }

    // Where in its start the job is signalled: while the job's n-th program
    // starts or runs, or while it still has Ctrl-C ignored, as a program
    // started in the background has at first (the last, the application's
    // start, until it sets Ctrl-C back), held stopped until the job has taken
    // the signal; or a time after the job started.
    struct Moment {
        size_t program = 0;
        bool ctrlCIgnored = false;
        Clock::duration after{};
        std::string what() const {
            if (program)
                return "while the job's program " + std::to_string(program) +
                       (ctrlCIgnored ? " has Ctrl-C ignored" : " runs");
            return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()) +
                   " ms into the start";
        }
    };
    // Follows the programs the job starts, oldest first, until stop picks
    // one; 0 when it picked none before the job ended, or before the
    // application claimed its place when claimed is true. count is how many
    // the job started.
    pid_t followPrograms(const std::function<bool(pid_t pid, size_t n)>& stop, bool claimed, size_t* count = nullptr) {
        std::vector<pid_t> seen;
        const auto deadline = Clock::now() + kWait;
        for (size_t i = 0; i < 100000000 && Clock::now() < deadline; ++i) {
            for (const pid_t pid : childrenOf(job_->child().pid())) {
                if (std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;
                seen.push_back(pid);
                if (count) *count = seen.size();
            }
            for (size_t n = 0; n < seen.size(); ++n)
                if (stop(seen[n], n + 1)) return seen[n];
            if ((claimed && std::filesystem::exists(instanceLock())) || job_->child().wait(0ms)) return 0;
        }
        return 0;
    }
    // The moments of a start: an uninterrupted one, then stopped, tells how
    // many programs the job starts and how long it takes to print its code.
    std::vector<Moment> momentsOfAStart() {
        const auto began = Clock::now();
        job_ = startJob();
        size_t programs = 0;
        followPrograms([](pid_t, size_t) { return false; }, true, &programs);
        EXPECT_TRUE(job_->waitFor("with the auto-connect code ")) << job_->transcript();
        const auto took = Clock::now() - began;
        stopMainJob();
        std::vector<Moment> moments;
        for (size_t n = 1; n <= programs; ++n) moments.push_back({n, false, {}});
        if (programs) moments.push_back({programs, true, {}});
        constexpr int kSteps = 8;
        for (int k = 0; k < kSteps; ++k) moments.push_back({0, false, took * k / kSteps});
        return moments;
    }
    // What a start that was interrupted did.
    struct Interrupted {
        // The job's program that was held, if any.
        pid_t held = 0;
        // Another program of the job ran the application after the signal.
        bool applicationStartedAfter = false;
    };
    // Starts the job and signals it (its process group, as a terminal's
    // Ctrl-C does, or the job alone) at a moment of its start, then reads what
    // it prints until it and its application end. Nothing when the start did
    // not come to that moment; the job is then ended here.
    std::optional<Interrupted> interruptStart(const Moment& moment, int signal, bool group) {
        job_ = startJob();
        Interrupted what;
        if (moment.program) {
            what.held = followPrograms(
                [&](pid_t pid, size_t n) {
                    if (n != moment.program || (moment.ctrlCIgnored && !inSignalSet(pid, "SigIgn", SIGINT))) return false;
                    if (::kill(pid, SIGSTOP) != 0) return false;
                    // Still ignoring it once stopped: it may have set it back meanwhile.
                    if (!moment.ctrlCIgnored || inSignalSet(pid, "SigIgn", SIGINT)) return true;
                    ::kill(pid, SIGCONT);
                    return false;
                },
                true);
        } else {
            std::this_thread::sleep_for(moment.after);
        }
        if (moment.program && !what.held) {
            stopMainJob();
            return std::nullopt;
        }
        if (group)
            job_->child().signalGroup(signal);
        else
            job_->child().signal(signal);
        if (what.held) {
            // The job has taken the signal, and done what it does with it,
            // once it sleeps again with the signal no longer pending.
            for (const auto deadline = Clock::now() + kWait;
                 !sleepsPastSignal(job_->child().pid(), signal) && Clock::now() < deadline;)
                std::this_thread::sleep_for(1ms);
            ::kill(what.held, SIGCONT);
            what.applicationStartedAfter = followPrograms(
                [&](pid_t pid, size_t) { return pid != what.held && runs(pid, APP_PROGRAM_PATH); }, false);
        }
        job_->readToEnd();
        return what;
    }
    // An interrupted start ended, its application with it, and left nothing
    // in the runtime folder. One interrupted while the job's programs ran,
    // before its application could listen, started no application after the
    // signal and printed no device command.
    void expectEndedAndNothingLeft(int signal, const Interrupted& what) {
        const auto status = job_->child().wait();
        ASSERT_TRUE(status) << "the job went on:" << job_->transcript();
        EXPECT_THAT(*status, ::testing::AnyOf(0, 128 + signal)) << job_->transcript();
        EXPECT_TRUE(job_->child().waitForGroup()) << "a program of the job outlived it";
        EXPECT_THAT(entries(home_ / "run"), ::testing::IsEmpty());
        // So that the next start's count is its own.
        for (const auto& name : entries(home_ / "run")) std::filesystem::remove_all(home_ / "run" / name);
        if (what.held) {
            EXPECT_FALSE(what.applicationStartedAfter) << job_->transcript();
            EXPECT_FALSE(job_->saw("Ctrl-C here quits the application.")) << job_->transcript();
            EXPECT_FALSE(job_->saw("  ")) << job_->transcript();
        }
    }
    std::unique_ptr<Program> job_;
};

}  // namespace main_job
