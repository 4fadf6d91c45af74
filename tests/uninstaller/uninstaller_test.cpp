// The uninstaller on the simulated Mac: its alerts by system version, the
// user's answer and the administrator step's result; the two scripts run by
// the real bash under a folder name a shell would misread; the checks that
// keep an administrator script others could change from running.
#include <sys/stat.h>
#include <unistd.h>

#include "AppDelegate.h"
#include "os/sim/sim_machine.h"
#include "os/ui/alert.h"
#include "os/ui/application.h"
#include "support/child_process.h"
#include "uninstaller_fixture.h"

namespace {

using namespace uninstaller_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using os::sim::simMachine;

const std::string kAsk = "Are you sure you want to uninstall the software now?";
// Built from kAsk, so it must stay below it: strings in one source file are initialized in the
// order they are written.
const std::string kAskWithRestart =
    "When this software finished uninstalling, you must restart your computer. " + kAsk;

// Runs a real AppDelegate against the simulated Mac and records each alert it raises. The
// simulated Mac is shared by the whole process, so SetUp() puts back each setting that a case is
// likely to have changed; the tests that loop over cases call it again for that reason. The
// folders and files belong to mac_ and go with the fixture.
class UninstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The user's environment first: the application object takes its runtime folder from it.
        mac_.enter();
        // The application object is made once per process and outlives the test that made it, so
        // the argument count, the name and the argument array are static rather than locals that
        // would die with this call.
        if (!os::ui::initialized()) {
            static int argc = 1;
            static char name[] = "uninstaller_tests";
            static char* argv[] = {name, nullptr};
            os::ui::initialize(argc, argv);
        }
        os::ui::setArguments({"Nuvari PC Program Uninstaller"});
        // Also sets the folder back to mode 0755 and the scripts to 0644, which the uninstaller's
        // checks on the administrator script depend on.
        mac_.copyScripts(NUVARI_UNINSTALLER_SCRIPTS);
        auto& sim = simMachine();
        sim.useHome(mac_.home());
        sim.configure("system_root", mac_.root().string());
        sim.configure("app_resources", mac_.resources().string());
        sim.configure("secret_store", "keychain");
        sim.configure("admin_prompt", "accept");
        sim.simPrivileged().clearRequests();
        runAdministratorScriptForReal();
        // The test's files belong to the user running it, so naming that user as the administrator
        // lets the ownership check pass without root.
        sim.simPrivileged().setAdministratorUid(::geteuid());
        sim.simSystemEvents().setSystemProcessError(0);
        sim.systemLog().clearRecent();
        // The list of sent events is not cleared between cases, so its length is kept as a
        // baseline for restarts().
        restartsBefore_ = sim.simSystemEvents().sentToSystemProcess().size();
        // The alert is stored before the size is tested, so size 1 means the first alert, the
        // question, which gets answer_; later ones get their first button. A case must therefore
        // clear alerts_ before it runs, or its question would be taken for a later alert and
        // answered with Yes.
        os::ui::setAlertResponder([this](const os::ui::AlertRequest& r) {
            alerts_.push_back(r);
            return alerts_.size() == 1 ? answer_ : os::ui::kAlertFirstButtonReturn;
        });
    }
    // The responder captures this fixture, so it must be gone before the fixture is destroyed. The
    // script answer is put back because the simulated Mac outlives the test.
    void TearDown() override {
        os::ui::setAlertResponder(nullptr);
        runAdministratorScriptForReal();
    }
    // The simulated Mac's own answer, which a case may have replaced.
    static void runAdministratorScriptForReal() {
        simMachine().simPrivileged().setAnswer("drvuninst.sh",
                                               [](const os::ProcessRequest& r) { return os::runRealProcess(r); });
    }

    // Makes a new delegate for each run and keeps it afterwards, so a test can still read its Rest
    // flag.
    void runUninstaller() {
        delegate_ = std::make_unique<AppDelegate>();
        os::ui::launch(*delegate_);
        EXPECT_TRUE(os::ui::terminating()) << "the uninstaller did not quit";
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> all;
        for (const auto& a : alerts_) all.push_back(a.informativeText);
        return all;
    }
    // Restart events sent since the baseline: with 3 in the list at SetUp() and 4 now, the result
    // is 1.
    size_t restarts() { return simMachine().simSystemEvents().sentToSystemProcess().size() - restartsBefore_; }
    bool logged(const std::string& text) {
        for (const auto& line : simMachine().systemLog().recent())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    UninstalledMac mac_;
    int answer_ = os::ui::kAlertFirstButtonReturn;
    std::vector<os::ui::AlertRequest> alerts_;
    std::unique_ptr<AppDelegate> delegate_;
    size_t restartsBefore_ = 0;
};

// How the administrator step ends. PromptCancelled is set through the simulated prompt,
// ScriptFails through an answer with exit status 1, and CannotRun by taking the script's answer
// away.
enum class Admin { Succeeds, PromptCancelled, ScriptFails, CannotRun };

struct Case {
    const char* version;
    bool yes;
    Admin admin;
    const char* result;  // the result alert's text; none after "Cancel"
    bool restart;
};

TEST_F(UninstallerTest, AlertsRemovalAndRestartFollowVersionAnswerAndResult) {
    // 10.12 and 10.13 stand on either side of the restart limit. 10.7 shows that versions are
    // compared by number: as text, "10.7" would sort after "10.13" and lose its restart.
    const Case cases[] = {
        {"10.12", true, Admin::Succeeds, "Uninstall Success. Start Reboot", true},
        {"10.12", true, Admin::PromptCancelled, "Uninstall Fail", false},
        {"10.12", true, Admin::ScriptFails, "Uninstall Fail", false},
        {"10.12", false, Admin::Succeeds, nullptr, false},
        {"10.13", true, Admin::Succeeds, "Uninstall Success.", false},
        {"10.13", true, Admin::PromptCancelled, "Uninstall Fail", false},
        {"10.13", true, Admin::ScriptFails, "Uninstall Fail", false},
        {"10.12", true, Admin::CannotRun, "Uninstall Fail", false},
        {"10.13", false, Admin::Succeeds, nullptr, false},
        {"10.15", true, Admin::Succeeds, "Uninstall Success.", false},
        {"10.15", true, Admin::PromptCancelled, "Uninstall Fail", false},
        {"10.7", true, Admin::Succeeds, "Uninstall Success. Start Reboot", true},
        {"10.15", false, Admin::Succeeds, nullptr, false},
    };
    for (const auto& c : cases) {
        // The last figure is the position in Admin: "10.12 yes 1" is the case with the prompt
        // cancelled.
        SCOPED_TRACE(std::string(c.version) + (c.yes ? " yes " : " cancel ") + std::to_string(int(c.admin)));
        // Puts back what the previous case removed. alerts_ is emptied and SetUp() called before
        // the case's own settings, since SetUp() sets the prompt to accept and the script to run
        // for real, and would undo them.
        mac_.install();
        alerts_.clear();
        SetUp();
        auto& sim = simMachine();
        ASSERT_TRUE(sim.configure("system_version", c.version));
        // The value after the first button's is the second button, Cancel. SetUp() leaves answer_
        // alone, so each case sets it.
        answer_ = c.yes ? os::ui::kAlertFirstButtonReturn : os::ui::kAlertFirstButtonReturn + 1;
        sim.configure("admin_prompt", c.admin == Admin::PromptCancelled ? "cancel" : "accept");
        // This answer stands in for bash, so nothing is deleted and the application and driver
        // must still be there at the end.
        if (c.admin == Admin::ScriptFails)
            sim.simPrivileged().setAnswer("drvuninst.sh", [](const os::ProcessRequest&) {
                return os::sim::SimScripts::result(1, "", "rm: cannot remove\n");
            });
        if (c.admin == Admin::CannotRun) sim.simPrivileged().setAnswer("drvuninst.sh", nullptr);
        runUninstaller();

        // Names the table's older versions one by one; a new row for another version below 10.13
        // has to be added here too.
        const bool below1013 = std::string(c.version) == "10.12" || std::string(c.version) == "10.7";
        ASSERT_FALSE(alerts_.empty());
        EXPECT_EQ(alerts_[0].message, "Uninstall Nuvari PC Program");
        EXPECT_EQ(alerts_[0].informativeText, below1013 ? kAskWithRestart : kAsk);
        EXPECT_THAT(alerts_[0].buttons, ElementsAre("Yes", "Cancel"));
        EXPECT_EQ(alerts_[0].style, os::ui::AlertRequest::Style::Warning);
        EXPECT_EQ(restarts(), c.restart ? 1u : 0u);
        EXPECT_EQ(delegate_->Rest, c.restart);
        // The newest event is the one this case sent, as the count above expects exactly one since
        // the baseline.
        if (c.restart) {
            EXPECT_EQ(sim.simSystemEvents().sentToSystemProcess().back(), kAERestart);
        }
        mac_.expectMarkersStay();
        // After a cancel there is no second alert and c.result is null, so the case has to end
        // before the checks that read them.
        if (!c.yes) {
            EXPECT_EQ(alerts_.size(), 1u) << "nothing follows a cancel";
            EXPECT_TRUE(sim.simPrivileged().requests().empty());
            EXPECT_TRUE(fs::exists(mac_.autostartEntry()));
            EXPECT_TRUE(fs::exists(mac_.defaultsFile()));
            EXPECT_TRUE(mac_.secretPresent(kCodeItem));
            EXPECT_TRUE(fs::exists(mac_.application()));
            continue;
        }
        // Stops the test on a wrong count, because the next lines index the second alert.
        ASSERT_EQ(alerts_.size(), 2u);
        EXPECT_EQ(alerts_[1].informativeText, c.result);
        EXPECT_THAT(alerts_[1].buttons, ElementsAre("OK"));
        // The login item and the user's part go whatever the administrator step does.
        EXPECT_FALSE(fs::exists(mac_.autostartEntry()));
        EXPECT_FALSE(fs::exists(mac_.defaultsFile()));
        EXPECT_FALSE(fs::exists(mac_.configPlist()));
        EXPECT_FALSE(mac_.secretPresent(kCodeItem));
        EXPECT_FALSE(mac_.secretPresent(kStateItem));
        // success1 reports the user's own step and success2 the administrator's. The first is 1 in
        // each case that reaches this point, even where the second is 0.
        EXPECT_TRUE(logged("success1: 1"));
        EXPECT_TRUE(logged(c.admin == Admin::Succeeds ? "success2: 1" : "success2: 0"));
        // Both targets are left in place exactly when the administrator step did not succeed.
        EXPECT_EQ(fs::exists(mac_.application()), c.admin != Admin::Succeeds);
        EXPECT_EQ(fs::exists(mac_.driver()), c.admin != Admin::Succeeds);
        if (c.admin == Admin::PromptCancelled) {
            EXPECT_TRUE(logged("drvuninst.sh failed: The administrator password is required to do this."));
        }
        // The administrator script got its own path and the two targets as words of their own.
        const auto requests = sim.simPrivileged().requests();
        // One request is expected even when the prompt is cancelled or the script cannot run: the
        // uninstaller asked, whatever came of it.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].program, "/bin/bash");
        // The paths hold quotes, a backslash and "$(touch pwned)", and must arrive unchanged, with
        // no escaping added.
        EXPECT_THAT(requests[0].args, ElementsAre((mac_.resources() / "drvuninst.sh").string(),
                                                  mac_.application().string(), mac_.driver().string()));
    }
}

// A missing application is noticed before the question is asked: the only alert is the notice, and
// neither the user's part nor the driver is touched.
TEST_F(UninstallerTest, WithoutTheApplicationItSaysSoAndRemovesNothing) {
    mac_.install();
    fs::remove_all(mac_.application());
    runUninstaller();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].informativeText, "Nuvari PC Program is not installed.");
    EXPECT_THAT(alerts_[0].buttons, ElementsAre("OK"));
    EXPECT_TRUE(fs::exists(mac_.driver()));
    EXPECT_TRUE(fs::exists(mac_.autostartEntry()));
    EXPECT_TRUE(mac_.secretPresent(kCodeItem));
    EXPECT_TRUE(simMachine().simPrivileged().requests().empty());
}

TEST_F(UninstallerTest, TheInstallPathIsASettingMappedUnderTheSimulatedRoot) {
    mac_.install();
    // The same path as the -InstallPath argument below, but under the simulated root, where the
    // uninstaller has to look for it. The parent folder is made first because a rename does not
    // create one.
    const fs::path elsewhere = mac_.root() / "Users/nuvari/Apps/Nuvari PC Program.app";
    fs::create_directories(elsewhere.parent_path());
    fs::rename(mac_.application(), elsewhere);
    // Replaces the arguments SetUp() gave, so it has to come before the run and after SetUp().
    os::ui::setArguments({"Nuvari PC Program Uninstaller", "-InstallPath", "/Users/nuvari/Apps/Nuvari PC Program.app"});
    simMachine().configure("system_version", "10.15");
    runUninstaller();
    ASSERT_EQ(alerts_.size(), 2u);
    EXPECT_EQ(alerts_[1].informativeText, "Uninstall Success.");
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(elsewhere.parent_path()));
}

// An administrator script that anyone but the administrator could have
// changed is never run, and the removal has failed.
TEST_F(UninstallerTest, AnAdministratorScriptOthersCouldChangeIsNotRun) {
    // Each entry spoils one condition of an otherwise acceptable script, so a refusal can be
    // traced to that condition.
    struct Unsafe {
        const char* what;
        std::function<void(UninstalledMac&)> make;
    } unsafe[] = {
        {"owned by another user",
         [](UninstalledMac&) { simMachine().simPrivileged().setAdministratorUid(::geteuid() + 1); }},
        {"group-writable folder",
         [](UninstalledMac& m) { fs::permissions(m.resources(), fs::perms(0775)); }},
        {"other-writable script",
         [](UninstalledMac& m) { fs::permissions(m.resources() / "drvuninst.sh", fs::perms(0646)); }},
        {"a symbolic link",
         [](UninstalledMac& m) {
             // The moved script keeps its owner and mode, which leaves the link itself as the only
             // thing wrong.
             fs::rename(m.resources() / "drvuninst.sh", m.top() / "drvuninst.sh");
             fs::create_symlink(m.top() / "drvuninst.sh", m.resources() / "drvuninst.sh");
         }},
    };
    for (const auto& u : unsafe) {
        SCOPED_TRACE(u.what);
        // Drops the previous case's modes or link with the folder. SetUp() then copies the scripts
        // afresh and restores the administrator's uid, which the first entry changes.
        fs::remove_all(mac_.resources());
        alerts_.clear();
        SetUp();
        mac_.install();
        simMachine().configure("system_version", "10.12");
        // Must follow SetUp(), which would put the modes and the uid right again.
        u.make(mac_);
        runUninstaller();
        // Unlike a cancelled prompt, which leaves one request, a refused script must not reach the
        // administrator step at all.
        EXPECT_TRUE(simMachine().simPrivileged().requests().empty()) << "the script was run";
        ASSERT_EQ(alerts_.size(), 2u);
        EXPECT_EQ(alerts_[1].informativeText, "Uninstall Fail");
        EXPECT_EQ(restarts(), 0u);
        EXPECT_TRUE(fs::exists(mac_.application()));
        EXPECT_TRUE(logged("drvuninst.sh is not run: "));
    }
}

// The result is the administrator step's alone: a user's script that fails,
// or that cannot run for want of an Application Support folder, is traced,
// and a completed removal of the application and driver is a success, with
// the restart below 10.13.
TEST_F(UninstallerTest, AFailedUserStepIsTracedAndTheAdministratorStepDecides) {
    // The traced text tells the two failures apart: "failed" for a script that ran and did not
    // succeed, "is not run" for one that was never started.
    const struct {
        const char* version;
        bool noSupportFolder;
        const char* result;
        size_t restarts;
        const char* traced;
    } cases[] = {
        {"10.12", false, "Uninstall Success. Start Reboot", 1, "defaults_delete.sh failed"},
        {"10.13", false, "Uninstall Success.", 0, "defaults_delete.sh failed"},
        {"10.12", true, "Uninstall Success. Start Reboot", 1, "defaults_delete.sh is not run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.noSupportFolder ? " without an Application Support folder" : ""));
        // This loop does not call SetUp(), so it empties the alerts and the log and takes a new
        // restart baseline itself. answer_ stays at Yes and the administrator script runs for real
        // throughout.
        alerts_.clear();
        simMachine().systemLog().clearRecent();
        restartsBefore_ = simMachine().simSystemEvents().sentToSystemProcess().size();
        simMachine().configure("app_support", (mac_.home() / ".local/share").string());
        // The previous case may have left a folder here, and install() has to write its secrets to
        // a file at this path.
        fs::remove_all(mac_.keychainFile());
        mac_.install();
        if (c.noSupportFolder) {
            simMachine().configure("app_support", "none");
        } else {
            // A keychain that refuses the deletes: a folder in its file's
            // place (a damaged file would be moved aside, and the deletes done).
            fs::remove(mac_.keychainFile());
            // The inner folder keeps the outer one from being empty, so a plain remove of the
            // keychain path fails as well.
            fs::create_directories(mac_.keychainFile() / "inside");
        }
        simMachine().configure("system_version", c.version);
        runUninstaller();
        ASSERT_EQ(alerts_.size(), 2u);
        EXPECT_EQ(alerts_[1].informativeText, c.result);
        EXPECT_EQ(restarts(), c.restarts);
        // The failed user step shows only in the trace; the alert and the restart above follow
        // success2. mac_.expectMarkersStay() would not hold here, since it reads an item from the
        // keychain that some cases replace with a folder.
        EXPECT_TRUE(logged("success1: 0"));
        EXPECT_TRUE(logged(c.traced));
        EXPECT_TRUE(logged("success2: 1"));
        EXPECT_FALSE(fs::exists(mac_.application()));
        EXPECT_FALSE(fs::exists(mac_.driver()));
    }
}

// The scripts themselves, run by bash as the uninstaller runs them: each
// refuses a target that is not what it owns, and removes nothing then.
TEST_F(UninstallerTest, ScriptsRefuseTargetsTheyDoNotOwn) {
    mac_.install();
    const std::string drv = (mac_.resources() / "drvuninst.sh").string();
    const std::string user = (mac_.resources() / "defaults_delete.sh").string();
    const std::string tool = simMachine().keychainTool().string();
    // The administrator script takes the application and the driver; the user's script takes the
    // keychain tool, the settings file and the support folder. Each row gets one of these wrong or
    // leaves it out. The row with "../.." leads back to the installed application itself, so it is
    // the spelling of the path that is refused, not the place it names.
    const std::vector<std::vector<std::string>> refused = {
        {drv, mac_.root().string(), mac_.driver().string()},
        {drv, mac_.application().string(), mac_.driver().parent_path().string()},
        {drv, "Applications/Nuvari PC Program.app", mac_.driver().string()},
        {drv, (mac_.application() / "../../Applications/Nuvari PC Program.app").string(), mac_.driver().string()},
        {drv, mac_.application().string()},
        {user, tool, mac_.home().string(), (mac_.home() / ".local/share").string()},
        {user, tool, mac_.defaultsFile().string(), "relative/share"},
        {user, tool, mac_.defaultsFile().string()},
        // An empty folder or the root would name "/Zelkora/NuvariCore/config.plist".
        {user, tool, mac_.defaultsFile().string(), ""},
        {user, tool, mac_.defaultsFile().string(), "/"},
        {user, tool, mac_.defaultsFile().string(), "//"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Started directly, without the uninstaller or the simulated prompt, so the script's own
        // checks are all that protects the targets.
        os::ProcessRequest request;
        request.program = "/bin/bash";
        request.args = args;
        auto result = os::runRealProcess(request);
        // Status 2 marks a refusal, so a script that went ahead and failed with 1 does not pass
        // for one.
        EXPECT_EQ(result.exitStatus, 2) << result.err;
    }
    // One look after all the rows is enough: a target removed by any of them would still be
    // missing here.
    EXPECT_TRUE(fs::exists(mac_.application()));
    EXPECT_TRUE(fs::exists(mac_.driver()));
    EXPECT_TRUE(fs::exists(mac_.defaultsFile()));
    EXPECT_TRUE(mac_.secretPresent(kCodeItem));
    mac_.expectMarkersStay();
}

// The removal is complete by the time the restart is asked for, so an error from that event
// changes neither the result text nor the number of alerts. The failed event is not counted as
// sent.
TEST_F(UninstallerTest, AFailedRestartEventEndsQuietly) {
    mac_.install();
    // A version below 10.13 is needed, as later ones send no restart event that could fail.
    simMachine().configure("system_version", "10.12");
    simMachine().simSystemEvents().setSystemProcessError(-600);
    runUninstaller();
    ASSERT_EQ(alerts_.size(), 2u);
    EXPECT_EQ(alerts_[1].informativeText, "Uninstall Success. Start Reboot");
    EXPECT_EQ(restarts(), 0u);
}

}  // namespace
