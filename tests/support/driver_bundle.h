// Driver bundles for tests: a .kext folder with a personality of the test's
// choosing around the driver module that the build made, and the simulated
// Mac's IOKit switched to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/sim/sim_machine.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

struct DriverMode {
    uint32_t width;
    uint32_t height;
    uint32_t flags;
};

// An empty optional leaves its key out of the plist altogether, which differs from a present but
// empty value: by default DriverModes is there as an empty array.
struct DriverPersonality {
    std::optional<std::pair<uint32_t, uint32_t>> maxResolution = std::make_pair(2732u, 2732u);
    std::optional<bool> loadFramebuffer = true;
    std::optional<std::vector<DriverMode>> modes = std::vector<DriverMode>{};
    // Inserted unescaped after the regular modes, which allows entries that DriverMode cannot
    // express. Ignored when modes is empty as an optional, since no array is written then.
    std::string extraModeEntries;  // raw <dict> entries appended to DriverModes
};

inline std::string personalityPlist(const DriverPersonality& p) {
    std::string modes;
    if (p.modes) {
        modes = "<key>DriverModes</key><array>";
        for (const auto& m : *p.modes)
            modes += "<dict><key>width</key><integer>" + std::to_string(m.width) +
                     "</integer><key>height</key><integer>" + std::to_string(m.height) +
                     "</integer><key>flags</key><integer>" + std::to_string(m.flags) + "</integer></dict>";
        modes += p.extraModeEntries + "</array>";
    }
    std::string max;
    if (p.maxResolution)
        max = "<key>MaxResolution</key><dict><key>width</key><integer>" + std::to_string(p.maxResolution->first) +
              "</integer><key>height</key><integer>" + std::to_string(p.maxResolution->second) + "</integer></dict>";
    std::string load;
    // Three cases: key absent, true or false. The test is on the optional, the value on its
    // content.
    if (p.loadFramebuffer)
        load = std::string("<key>loadFramebuffer</key>") + (*p.loadFramebuffer ? "<true/>" : "<false/>");
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>zkvdisp</string>"
           "<key>CFBundleIdentifier</key><string>com.zelkora.zkvdisp</string>"
           "<key>CFBundleVersion</key><string>2.0.72</string>"
           "<key>IOKitPersonalities</key><dict><key>zkvdisp</key><dict>"
           "<key>IOClass</key><string>zkvdisp</string>"
           "<key>IOProviderClass</key><string>IOResources</string>"
           "<key>IOUserClientClass</key><string>zkvdispuc</string>" +
           load + max + modes + "</dict></dict></dict></plist>";
}

inline std::filesystem::path builtDriverBundle() {
    return os::sim::SimIOKit::defaultDriverBundle();
}

// Switches the process-wide simulated Mac to its own bundle for as long as it lives. The
// destructor goes back to the built bundle, not to whatever was set before, so these objects
// should not be nested.
class TestDriverBundle {
public:
    explicit TestDriverBundle(const DriverPersonality& personality) {
        const auto contents = dir_ / "zkvdisp.kext/Contents";
        std::filesystem::create_directories(contents / "MacOS");
        writeFileText(contents / "Info.plist", personalityPlist(personality));
        // Linked rather than copied: the module is the built one, and only the property list
        // differs. The link's name has to match CFBundleExecutable in personalityPlist.
        std::filesystem::create_symlink(builtDriverBundle() / "Contents/MacOS/zkvdisp", contents / "MacOS/zkvdisp");
        auto& sim = os::sim::simMachine();
        sim.configure("driver_bundle", (dir_ / "zkvdisp.kext").string());
        // The sync comes after the bundle's path is configured, so that it works with the new
        // setting.
        sim.simIOKit().syncDriver();
    }
    ~TestDriverBundle() {
        auto& sim = os::sim::simMachine();
        sim.configure("driver_bundle", builtDriverBundle().string());
        // The sync runs while the driver is set to absent, and only then does the setting return
        // to auto; no further sync follows here.
        sim.configure("virtual_display_driver", "absent");
        sim.simIOKit().syncDriver();
        sim.configure("virtual_display_driver", "auto");
    }
    TestDriverBundle(const TestDriverBundle&) = delete;
    TestDriverBundle& operator=(const TestDriverBundle&) = delete;

private:
    // Destroyed after the destructor's body has run, so the bundle's files still exist during that
    // last sync.
    TempDir dir_;
};
