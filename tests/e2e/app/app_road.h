// The end-to-end road of the desktop application: the test host (app_host.cpp)
// and device-sim as programs of their own, in a network of the test's own, and
// the fixture that starts them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace app_road {

using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(30);

inline bool startsWith(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

inline std::string noti(int client, int subType) {
    return "noti client=" + std::to_string(client) + " type=0 subtype=" + std::to_string(subType) + " ";
}
constexpr int kStart = 0, kStop = 1, kConfirmation = 2, kSetDevice = 3;

// A program whose output lines are kept: each wait looks at every line not
// taken yet, so lines that come from different threads in either order are
// all found.
class Program {
public:
    Program(const std::string& path, const std::vector<std::string>& args,
            ChildProcess::Start start = ChildProcess::Start::Child)
        : child_(path, args, {}, start) {}

    ChildProcess& child() { return child_; }

    // The first untaken line that starts with prefix, taken; nothing when none comes in time.
    std::optional<std::string> waitFor(const std::string& prefix) {
        const auto deadline = Clock::now() + kWait;
        for (size_t i = 0; i < 100000; ++i) {
            for (size_t j = 0; j < lines_.size(); ++j) {
                if (!taken_[j] && startsWith(lines_[j], prefix)) {
                    taken_[j] = true;
                    return lines_[j];
                }
            }
            if (!readOne(deadline)) return std::nullopt;
        }
        return std::nullopt;
    }
    // Reads until the output ends or the time is up.
    void readToEnd() {
        const auto deadline = Clock::now() + kWait;
        for (size_t i = 0; i < 100000 && readOne(deadline); ++i) {
        }
    }
    // Whether any line so far, taken or not, starts with prefix.
    bool saw(const std::string& prefix) const {
        for (const auto& line : lines_)
            if (startsWith(line, prefix)) return true;
        return false;
    }
    const std::vector<std::string>& lines() const { return lines_; }
    std::string transcript() const {
        std::string all;
        for (const auto& l : lines_) all += "\n  " + l;
        return all;
    }

private:
    bool readOne(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        auto line = child_.readLine(left);
        if (!line) return false;
        lines_.push_back(*line);
        taken_.push_back(false);
        return true;
    }

    ChildProcess child_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
};

// The lock file of X display n, taken as an X server takes it (the owner's
// process number, written to a file of its own and linked into place), so
// that no other test and no X server started elsewhere takes the number
// while it is held. A lock whose owner has ended is taken over.
class DisplayLock {
public:
    static std::unique_ptr<DisplayLock> take(int n) {
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        const std::string mine = "/tmp/.tX" + std::to_string(n) + "-lock-" + std::to_string(::getpid());
        char pid[16];
        std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
        std::ofstream(mine) << pid;
        bool taken = false;
        for (int attempt = 0; attempt < 2 && !taken; ++attempt) {
            taken = ::link(mine.c_str(), lock.c_str()) == 0;
            if (!taken && ownerHasEnded(lock)) ::unlink(lock.c_str());
        }
        ::unlink(mine.c_str());
        return taken ? std::unique_ptr<DisplayLock>(new DisplayLock(n, lock)) : nullptr;
    }
    ~DisplayLock() { ::unlink(path_.c_str()); }
    int number() const { return number_; }

private:
    DisplayLock(int number, std::string path) : number_(number), path_(std::move(path)) {}
    static bool ownerHasEnded(const std::string& lock) {
        std::ifstream in(lock);
        long owner = 0;
        // A number past any process number is no owner to look for.
        return in >> owner && owner > 0 && owner <= std::numeric_limits<pid_t>::max() &&
               ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH;
    }
    int number_;
    std::string path_;
};

// An X display of the test's own (Xvfb) for the programs started while it
// lives; it ends with the test. Told to report its display number, Xvfb
// takes no lock file, and in the test's own network every display's
// abstract socket is free, so each Xvfb would take :0 and share its socket
// file and compiled keymap with the other tests' servers: the number is
// chosen here, under its lock.
class XDisplay {
public:
    XDisplay() {
        const int first = 100 + static_cast<int>(::getpid() % 400);
        for (int n = first; n < first + 100 && !lock_; ++n) lock_ = DisplayLock::take(n);
        if (!lock_) return;
        server_ = std::make_unique<Program>(
            "/usr/bin/Xvfb", std::vector<std::string>{":" + std::to_string(lock_->number()), "-displayfd", "1",
                                                      "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
        const auto display = server_->waitFor("");
        if (!display) return;
        setenv("DISPLAY", (":" + *display).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        ok_ = true;
    }
    ~XDisplay() {
        if (!server_) return;
        server_->child().signal(SIGTERM);
        server_->child().wait();
    }
    bool ok() const { return ok_; }

private:
    std::unique_ptr<DisplayLock> lock_;
    std::unique_ptr<Program> server_;
    bool ok_ = false;
};

class AppRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = enterPrivateNetwork();
        ASSERT_TRUE(why.empty()) << why;
        ASSERT_FALSE(home_.path().empty());
        std::filesystem::create_directories(home_ / "run");
        ::chmod((home_ / "run").c_str(), 0700);
        // The programs inherit the simulated Mac's user from the test's own
        // environment, whatever the test was started with.
        const std::pair<const char*, std::filesystem::path> folders[] = {{"HOME", home_.path()},
                                                                         {"XDG_CONFIG_HOME", home_ / "config"},
                                                                         {"XDG_DATA_HOME", home_ / "data"},
                                                                         {"XDG_RUNTIME_DIR", home_ / "run"},
                                                                         {"NUVARI_SIM_CONFIG", home_ / "sim.conf"}};
        for (const auto& [name, folder] : folders) setenv(name, folder.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        if (app_ && !app_->child().wait(std::chrono::milliseconds(0))) {
            app_->child().signal(SIGTERM);
            app_->child().wait();
        }
        if (HasFailure() && app_) std::printf("the application said:%s\n", app_->transcript().c_str());
    }

    void writeSimConfig(const std::string& version, bool keyring = false) {
        std::ofstream(home_ / "sim.conf") << "app_resources = " << NUVARI_APP_RESOURCES << "\n"
                                          << "system_version = " << version << "\n"
                                          << "preferred_languages = en-US\n"
                                          << "secret_store = " << (keyring ? "libsecret" : "memory") << "\n"
                                          << extraSimConfig_;
    }

    // The application through the test host, until its event loop runs. With
    // keyring, its secrets go to a secret service whose keyring stays in the
    // test's home folder from one start to the next; otherwise to the
    // simulated keychain, which lives as long as the program.
    Program& startApp(const std::string& version = "10.12", bool keyring = false, bool withoutUi = true) {
        writeSimConfig(version, keyring);
        std::vector<std::string> args;
        if (withoutUi) args.push_back("-runwithoutui");
        if (keyring) args.insert(args.begin(), APP_HOST_PATH);
        app_ = std::make_unique<Program>(keyring ? KEYRING_WRAPPER : APP_HOST_PATH, args);
        EXPECT_TRUE(app_->waitFor("ready")) << "the application did not start";
        return *app_;
    }
    // Sends a command and takes its answer: the line "ok COMMAND", or the
    // line that starts with answerPrefix for a query.
    std::string command(const std::string& line, const std::string& answerPrefix = "") {
        app_->child().send(line);
        auto answer = app_->waitFor(answerPrefix.empty() ? "ok " + line : answerPrefix);
        EXPECT_TRUE(answer) << "no answer to " << line;
        return answer.value_or("");
    }
    void quitThroughTheMenu() {
        command("menu 6");
        const auto popup = app_->waitFor("popup shown type=6 ");
        ASSERT_TRUE(popup);
        command("press 6 left");
        EXPECT_EQ(app_->waitFor("exit status="), "exit status=0");
        EXPECT_EQ(app_->child().wait(), 0);
    }

    // Every trace the application and its engine wrote: both trace files and
    // what the system log was given, asked of the running application.
    std::string everyTrace() {
        std::string all = everyTraceFile();
        command("system-log", "system-log lines=");
        for (const auto& line : app_->lines())
            if (startsWith(line, "syslog ")) all += line.substr(7) + "\n";
        return all;
    }
    std::string everyTraceFile() {
        std::string all;
        for (const char* file : {"FENNIMAR-0.log", "FENNIMAR-1.log"}) {
            std::ifstream in(home_ / "data/Zelkora/NuvariCore" / file, std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
    // User defaults the application starts with: trace options and the like.
    void writeUserDefaults(const std::string& entries) {
        std::filesystem::create_directories(home_ / "config/Zelkora");
        std::ofstream(home_ / "config/Zelkora/com.zelkora.NuvariPCProgram.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << entries
            << "</dict></plist>\n";
    }
    // The most verbose tracing, to the files and the system log alike.
    static std::string mostVerboseTracing() {
        return "<key>log_area</key><integer>4294967295</integer><key>log_level_console</key><integer>5</integer>"
               "<key>log_level_file</key><integer>5</integer>";
    }

    std::unique_ptr<Program> startDevice(const std::vector<std::string>& args) {
        return std::make_unique<Program>(DEVICE_SIM_PATH, args);
    }
    // Whether a program that prints nothing once it is up came to answer a probe in time.
    bool answersProbes() {
        for (int attempt = 0; attempt < 40; ++attempt) {
            auto probe = startDevice({"--timeout-ms=500", "probe"});
            probe->readToEnd();
            if (probe->child().wait() == 0) return true;
        }
        return false;
    }
    // Runs the device to its end; its exit status, its lines shown when it differs from 0.
    int finish(Program& device) {
        device.readToEnd();
        const int status = device.child().wait().value_or(-1);
        EXPECT_EQ(status, 0) << "device-sim said:" << device.transcript();
        return status;
    }

    TempDir home_;
    std::string extraSimConfig_;  // more lines for the simulated Mac's settings
    std::unique_ptr<Program> app_;
};

}  // namespace app_road
