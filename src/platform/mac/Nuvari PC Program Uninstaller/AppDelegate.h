// The uninstaller's application delegate: the whole removal runs from its
// launch, one modal alert after another on the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "os/ui/alert.h"
#include "os/ui/application.h"

// Where the application is installed unless the argument "-InstallPath" names
// another place (a path of the Mac's file system, which the machine maps).
inline constexpr const char* kDefaultInstallPath = "/Applications/Nuvari PC Program.app";
inline constexpr const char* kDriverPath = "/Library/Extensions/zkvdisp.kext";
// The core event that asks the system to restart.
inline constexpr uint32_t kAERestart = 0x72657374;  // 'rest'

class AppDelegate final : public os::ui::ApplicationDelegate {
public:
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;

    // Runs the confirmation alert and, on "Yes", the removal and its result alert.
    void AlertButton(const os::ui::AlertRequest& alert);

    bool Rest = false;  // restart the Mac when the uninstaller quits
};

// Sends one core event to the system process: 0 or the first error.
long SendAppleEventToSystemProcess(uint32_t eventId);
