/*
 * Runs the uninstaller from launch to exit. If the application is not found, the user is told and
 * the program ends; otherwise a confirmation leads to the removal, which drops the login item,
 * runs one script as the user and then one as administrator. The administrator script's result and
 * the system version select the closing message. Rest carries the need for a restart to
 * applicationWillTerminate, which sends the event.
 */
#include "AppDelegate.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "../Nuvari PC Program/os_version.h"
#include "command_runners.h"
#include "os/machine.h"

namespace {

const char* const kTitle = "Uninstall Nuvari PC Program";

// The attribute lets the compiler check the arguments against the format string.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 characters and still end with a null.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    os::machine().systemLog().notice(std::string("Nuvari PC Program Uninstaller: ") + line);
    std::fprintf(stderr, "Nuvari PC Program Uninstaller: %s\n", line);
}

os::ui::AlertRequest alert(const std::string& informative, std::vector<std::string> buttons = {"OK"}) {
    os::ui::AlertRequest request;
    request.message = kTitle;
    request.informativeText = informative;
    // Order matters: AlertButton takes the first button as consent, so "Yes" has to stay in front
    // of "Cancel".
    request.buttons = std::move(buttons);
    request.style = os::ui::AlertRequest::Style::Warning;
    return request;
}

// The Mac path of the installed application: the "-InstallPath" argument, or the default.
std::string installPath() {
    const auto args = os::ui::arguments();
    // Starts after the program name and stops one short of the end, so a trailing "-InstallPath"
    // without a value is ignored and the default is used. The first match wins.
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "-InstallPath") return args[i + 1];
    return kDefaultInstallPath;
}

// The application is no login item of the user afterwards.
void removeLoginItem() {
    // A failure is only logged; the uninstall goes on.
    if (!os::machine().loginItems().remove()) logLine("the login item could not be removed");
}

bool runUserScript(const std::filesystem::path& resources) {
    auto& machine = os::machine();
    // Without the folder the script is not run: an empty path would make it
    // look for the settings under the root.
    const auto support = machine.applicationSupportFolder();
    if (!support || support->empty()) {
        logLine("defaults_delete.sh is not run: the user has no Application Support folder");
        return false;
    }
    std::string error;
    // The values are passed by position after the script's path: keychain tool, settings file,
    // support folder. Changing their order means changing the script too.
    const bool ok = runProcess("/bin/bash",
                               {(resources / "defaults_delete.sh").string(), machine.keychainTool().string(),
                                machine.defaults().file().string(), support->string()},
                               nullptr, &error);
    if (!ok) logLine("defaults_delete.sh failed: %s", error.c_str());
    return ok;
}

bool runAdministratorScript(const std::filesystem::path& resources, const std::filesystem::path& application) {
    const auto script = resources / "drvuninst.sh";
    std::string error;
    // A script that fails the ownership check is not started with administrator rights, and the
    // uninstall then counts as failed.
    if (!isAdministratorOwned(script, &error)) {
        logLine("drvuninst.sh is not run: %s", error.c_str());
        return false;
    }
    const auto driver = os::machine().systemPath(kDriverPath);
    const bool ok =
        runProcessAsAdministrator("/bin/bash", {script.string(), application.string(), driver.string()}, nullptr, &error);
    if (!ok) logLine("drvuninst.sh failed: %s", error.c_str());
    return ok;
}

}  // namespace

void AppDelegate::applicationDidFinishLaunching() {
    Rest = false;
    std::error_code ec;
    // With the error code this does not throw; a path that cannot be examined is treated as not
    // installed.
    if (std::filesystem::exists(os::machine().systemPath(installPath()), ec)) {
        AlertButton(alert(isHighSierraOrGreater()
                              ? "Are you sure you want to uninstall the software now?"
                              : "When this software finished uninstalling, you must restart your computer. "
                                "Are you sure you want to uninstall the software now?",
                          {"Yes", "Cancel"}));
        return;
    }
    os::ui::runModalAlert(alert("Nuvari PC Program is not installed."));
    os::ui::terminate();
}

void AppDelegate::AlertButton(const os::ui::AlertRequest& confirmation) {
    // Any answer but the first button ends the program before anything is removed.
    if (os::ui::runModalAlert(confirmation) != os::ui::kAlertFirstButtonReturn) {
        Rest = false;
        os::ui::terminate();
        return;
    }
    removeLoginItem();
    const auto resources = os::machine().applicationResources();
    const bool success1 = runUserScript(resources);
    logLine("success1: %d", success1 ? 1 : 0);
    const bool success2 = runAdministratorScript(resources, os::machine().systemPath(installPath()));
    logLine("success2: %d", success2 ? 1 : 0);

    // The removal of the application and its driver decides: settings the
    // user's script left behind are traced above, and the restart the
    // confirmation promised still follows.
    const char* result = "Uninstall Fail";
    // On High Sierra or later, success needs no restart. On an older system the same success sets
    // Rest, while a failure leaves it false on both.
    if (success2 && isHighSierraOrGreater()) {
        result = "Uninstall Success.";
        Rest = false;
    } else if (success2) {
        result = "Uninstall Success. Start Reboot";
        Rest = true;
    }
    // The alert is modal, so a restart cannot begin before the user has closed the result.
    os::ui::runModalAlert(alert(result));
    os::ui::terminate();
}

void AppDelegate::applicationWillTerminate() {
    // The restart is requested as the uninstaller ends, after its own work is done; the returned
    // status is not used.
    if (Rest) SendAppleEventToSystemProcess(kAERestart);
}

long SendAppleEventToSystemProcess(uint32_t eventId) {
    return os::machine().systemEvents().sendToSystemProcess(eventId);
}
