/*
 * Runs the engine host program as a child process and judges it by the lines it prints, its log
 * file and its exit status. The fixture enters a private network and gives the host a temporary
 * home, and the tests then drive it with options, typed commands and signals. Output is read line
 * by line in order, so a test has to take the three start-up lines before it can read the answer
 * to a command or signal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "support/child_process.h"
#include "support/file_text.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;

class EngineHostTest : public ::testing::Test {
protected:
    // The host's engine listens on fixed ports; it runs in a network of the test's own.
    void SetUp() override {
        const std::string why = enterPrivateNetwork();
        ASSERT_TRUE(why.empty()) << why;
    }
    std::vector<std::string> env() const {
        // Home, data and configuration all point into the temporary directory, so a run does not
        // touch the user's own files and the log can be found there.
        return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                "XDG_CONFIG_HOME=" + (home / "config").string()};
    }
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args = {}) {
        return std::make_unique<ChildProcess>(ENGINE_HOST_PATH, args, env());
    }
    // Runs the host to completion with no input: its exit status.
    std::optional<int> runToEnd(const std::vector<std::string>& args) {
        auto host = start(args);
        // Suits only options that make the host exit by itself: end of input does not stop a
        // running host, so the wait would not return.
        host->closeInput();
        return host->wait();
    }
    static void expectStartedLikeTheApplication(ChildProcess& host) {
        EXPECT_EQ(host.readLine(), "startup result=0");
        EXPECT_EQ(host.readLine(), "settings result=0");
        EXPECT_EQ(host.readLine(), "ready");
    }

    // GoogleTest builds a new fixture for each test, so every test gets its own directory; hosts
    // started within one test share it.
    TempDir home;
};

TEST_F(EngineHostTest, StartsLikeTheApplicationAndCleansUpOnASignal) {
    // Each signal gets a fresh host, as the first one has already exited.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto host = start({"--sim", "system_version=10.13", "--auto-connect", "1234", "--screen-mode", "3"});
        ASSERT_TRUE(host->started());
        expectStartedLikeTheApplication(*host);
        host->signal(sig);
        EXPECT_EQ(host->readLine(), "cleanup result=0");
        EXPECT_EQ(host->wait(), 0);
    }
    // The trace parameters of the application: level 3 reaches the log file.
    const auto log = readFileText(home / "data/Zelkora/NuvariCore/FENNIMAR-0.log");
    EXPECT_THAT(log, HasSubstr("[GENERAL:INFO][NuvariCore_SetUserSetting:"));
    EXPECT_THAT(log, HasSubstr("ScreenMode: 3"));
}

TEST_F(EngineHostTest, RequestsFromStandardInput) {
    auto host = start();
    ASSERT_TRUE(host->started());
    expectStartedLikeTheApplication(*host);
    for (const char* command : {"sleep", "wake", "screens-sleep", "screens-wake", "disconnect-all"}) {
        host->send(command);
        EXPECT_EQ(host->readLine(), std::string("request ") + command + " result=0");
    }
    host->send("quit");
    EXPECT_EQ(host->readLine(), "cleanup result=0");
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(EngineHostTest, EndOfInputKeepsItRunning) {
    auto host = start({"--confirm", "refuse"});
    expectStartedLikeTheApplication(*host);
    host->closeInput();
    // An empty result means the host was still running after 200 ms.
    EXPECT_FALSE(host->wait(std::chrono::milliseconds(200))) << "only a signal ends it";
    host->signal(SIGTERM);
    EXPECT_EQ(host->readLine(), "cleanup result=0");
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(EngineHostTest, BadOptionsAndSettings) {
    writeFileText(home / "sim.conf", "system_version = 10.14\nno_such_key = 1\n");
    // The counterpart of sim.conf: it shows that a comment and a known key are accepted, so a
    // status of 2 does not come from the option itself.
    writeFileText(home / "good.conf", "# a comment\nsystem_version = 10.9\n");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"--help"}, 0},
        {{"--sim", "system_version=9.1"}, 2},
        {{"--sim", "no_such_key=1"}, 2},
        {{"--sim", "novalue"}, 2},
        {{"--sim-config", (home / "sim.conf").string()}, 2},
        {{"--sim-config", (home / "missing.conf").string()}, 2},
        {{"--confirm", "maybe"}, 2},
        {{"--auto-connect", "1234567890123456"}, 2},
        {{"--screen-mode", "4"}, 2},
        {{"--bitrate", "fast"}, 2},
        {{"--unknown"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(runToEnd(c.args), c.status);
    }
    auto host = start({"--sim-config", (home / "good.conf").string()});
    expectStartedLikeTheApplication(*host);
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0);
}

}  // namespace
