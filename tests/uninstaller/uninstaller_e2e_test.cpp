// The uninstaller program end to end: the built application and driver
// installed under the simulated Mac's root in a temporary folder, the user's
// settings, secrets and login item beside them, and the uninstaller run with
// the user answering yes (alerts on Qt's offscreen platform take their first
// button).
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "uninstaller_fixture.h"

namespace {

using namespace uninstaller_test;

TEST(UninstallerProgramTest, RemovesTheInstalledApplicationAndTheUsersPartOfIt) {
    UninstalledMac mac;
    mac.enter();
    std::ofstream(mac.simConfig(), std::ios::app) << "system_version = 10.15\n";
    fs::create_directories(mac.home() / "run");
    fs::permissions(mac.home() / "run", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (mac.home() / "run").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    // The application with its resources, and the driver the build made.
    const fs::path program = APP_PROGRAM_PATH;
    mac.install();
    fs::copy_file(program, mac.application() / "Contents/MacOS/Nuvari PC Program", fs::copy_options::overwrite_existing);
    fs::copy(program.parent_path() / "Resources", mac.application() / "Contents/MacOS/Resources",
             fs::copy_options::recursive);
    fs::remove_all(mac.driver());
    fs::copy(DRIVER_BUNDLE, mac.driver(), fs::copy_options::recursive);
    // The uninstaller as the user received it, in the odd folder.
    const fs::path uninstaller = mac.top() / "Nuvari PC Program Uninstaller";
    fs::create_directories(uninstaller);
    fs::copy_file(UNINSTALLER_PATH, uninstaller / "Nuvari PC Program Uninstaller");
    mac.copyScripts(fs::path(UNINSTALLER_PATH).parent_path() / "Resources");
    fs::rename(mac.resources(), uninstaller / "Resources");

    ASSERT_TRUE(fs::exists(mac.autostartEntry()));
    ASSERT_TRUE(mac.secretPresent(kCodeItem));
    ChildProcess run((uninstaller / "Nuvari PC Program Uninstaller").string(), {});
    ASSERT_EQ(run.wait(std::chrono::seconds(60)), 0);

    EXPECT_FALSE(fs::exists(mac.application()));
    EXPECT_FALSE(fs::exists(mac.driver()));
    EXPECT_FALSE(fs::exists(mac.defaultsFile()));
    EXPECT_FALSE(fs::exists(mac.configPlist()));
    EXPECT_FALSE(mac.secretPresent(kCodeItem));
    EXPECT_FALSE(mac.secretPresent(kStateItem));
    EXPECT_FALSE(fs::exists(mac.autostartEntry()));
    mac.expectMarkersStay();
}

}  // namespace
