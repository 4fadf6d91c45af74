// What the uninstaller's tests share: a simulated Mac whose user folders,
// system files and uninstaller resources all sit under a folder whose name
// holds a quote, a double quote, a backslash, a blank and "$(...)"; the
// installed application and driver with a marker file beside each target;
// the user's settings, secrets and login item.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/login_items.h"
#include "os/property_list.h"
#include "os/sim/sim_keychain_file.h"
#include "support/temp_dir.h"

namespace uninstaller_test {

namespace fs = std::filesystem;

inline constexpr const char* kCodeItem = "com.zelkora.FennimarContextSetting_autoconnect_code";
inline constexpr const char* kStateItem = "com.zelkora.FennimarContextSetting_use_google_auth_state";

class UninstalledMac {
public:
    UninstalledMac() : top_(temp_ / "it's \"quoted\" back\\slash $(touch pwned)") {}

    const fs::path& top() const { return top_; }
    fs::path home() const { return top_ / "home"; }
    fs::path root() const { return top_ / "root"; }
    fs::path resources() const { return top_ / "Uninstaller Resources"; }
    fs::path application() const { return root() / "Applications/Nuvari PC Program.app"; }
    fs::path driver() const { return root() / "Library/Extensions/zkvdisp.kext"; }
    fs::path defaultsFile() const { return home() / ".config/Zelkora/com.zelkora.NuvariPCProgram.plist"; }
    fs::path configPlist() const { return home() / ".local/share/Zelkora/NuvariCore/config.plist"; }
    fs::path keychainFile() const { return home() / ".local/share/nuvari-sim/login.keychain"; }
    fs::path autostartEntry() const { return home() / ".config/autostart/nuvari-pc-program.desktop"; }
    fs::path simConfig() const { return top_ / "sim.conf"; }

    // The environment every program of the simulated Mac's user sees.
    void enter() {
        fs::create_directories(top_);
        setenv("HOME", home().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home() / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home() / ".local/share").c_str(), 1);
        setenv("NUVARI_SIM_CONFIG", simConfig().c_str(), 1);
        // Qt makes one in the temporary folder when there is none, and leaves it there.
        fs::create_directories(top_ / "run");
        fs::permissions(top_ / "run", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (top_ / "run").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        std::ofstream(simConfig()) << "secret_store = keychain\n"
                                   << "system_root = " << root().string() << "\n";
    }

    // The scripts as the uninstaller carries them, in a folder only the user may change.
    void copyScripts(const fs::path& from) {
        fs::create_directories(resources());
        fs::permissions(resources(), fs::perms(0755));
        for (const char* name : {"defaults_delete.sh", "drvuninst.sh"}) {
            fs::copy_file(from / name, resources() / name, fs::copy_options::overwrite_existing);
            fs::permissions(resources() / name, fs::perms(0644));
        }
    }

    // The installed application (program given or a stand-in), the driver, the
    // settings, the secrets and the login item, with the markers that must stay.
    void install(const fs::path& program = {}) {
        fs::create_directories(application() / "Contents/MacOS");
        if (program.empty())
            std::ofstream(application() / "Contents/MacOS/Nuvari PC Program") << "program";
        else
            fs::copy(program.parent_path(), application() / "Contents/MacOS", fs::copy_options::recursive);
        fs::create_directories(driver() / "Contents");
        std::ofstream(driver() / "Contents/Info.plist") << "<plist/>";
        os::PropertyDictionary settings{{"com.zelkora.FennimarContextSetting_use_autoconnect", true}};
        EXPECT_TRUE(os::writePropertyListAtomically(defaultsFile(), settings));
        EXPECT_TRUE(os::writePropertyListAtomically(configPlist(), settings));
        os::sim::KeychainFileStore keychain(keychainFile());
        EXPECT_TRUE(keychain.write(kCodeItem, {'4', '8', '2', '1'}, nullptr));
        EXPECT_TRUE(keychain.write(kStateItem, {0, 1, 2}, nullptr));
        EXPECT_TRUE(keychain.write("another program's item", {'x'}, nullptr));
        os::XdgLoginItems(home() / ".config/autostart", application() / "Contents/MacOS/Nuvari PC Program",
                          "nuvari-pc-program", "Nuvari PC Program")
            .add();
        for (const auto& folder : markerFolders()) {
            fs::create_directories(folder);
            std::ofstream(folder / "marker") << "stays";
        }
    }
    std::vector<fs::path> markerFolders() const {
        return {application().parent_path(), driver().parent_path(), defaultsFile().parent_path(),
                configPlist().parent_path(), autostartEntry().parent_path(), top_};
    }
    void expectMarkersStay() const {
        for (const auto& folder : markerFolders())
            EXPECT_TRUE(fs::exists(folder / "marker")) << "removed beside its target: " << folder;
        EXPECT_FALSE(fs::exists(fs::current_path() / "pwned")) << "a folder name ran as a command";
        EXPECT_EQ(os::sim::KeychainFileStore(keychainFile()).read("another program's item").value,
                  std::vector<uint8_t>{'x'});
    }
    bool secretPresent(const char* item) const {
        return os::sim::KeychainFileStore(keychainFile()).read(item).status == os::SecretStore::Status::Found;
    }

private:
    TempDir temp_;
    fs::path top_;
};

}  // namespace uninstaller_test
