// The main job's run of the application (scripts/run-app.sh, which
// scripts/run.sh ends in): the auto-connect code it prints stays the user's
// from one start to the next, and connects on the user-defaults and on the
// "config.plist" side of the settings.
#include <sys/stat.h>

#include <regex>

#include "app_road.h"
#include "support/file_text.h"

namespace {

using namespace app_road;
using ::testing::HasSubstr;
using ::testing::Not;

class MainJobRestartTest : public AppRoadTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Starts the main job, waits until it serves devices, and returns the code it printed.
    std::string startMainJob() {
        job_ = std::make_unique<Program>(RUN_APP_SCRIPT, std::vector<std::string>{BUILD_FOLDER, (home_ / "user").string()});
        auto line = job_->waitFor("with the auto-connect code ");
        EXPECT_TRUE(line) << "the main job printed no code:" << job_->transcript();
        std::smatch match;
        const std::string text = line.value_or("");
        if (!std::regex_search(text, match, std::regex("code ([0-9]+)\\."))) return {};
        EXPECT_TRUE(answersProbes()) << "the application never answered a probe";
        return match[1];
    }
    void stopMainJob() {
        job_->child().signal(SIGTERM);
        EXPECT_EQ(job_->child().wait(), 0);
    }
    std::unique_ptr<Program> job_;
};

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

INSTANTIATE_TEST_SUITE_P(BothStores, MainJobRestartTest, ::testing::Values("10.12", "10.15"),
                         [](const auto& info) { return std::string(info.param) == "10.12" ? "UserDefaults" : "ConfigPlist"; });

}  // namespace
