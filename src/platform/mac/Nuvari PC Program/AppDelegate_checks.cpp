// The checks before the engine starts: the drivers the engine needs on the
// running system version, the privacy permissions, and their alerts.
#include <algorithm>
#include <cctype>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "console_log.h"
#include "display_helpers.h"
#include "displays_menu_strings.h"
#include "os/machine.h"
#include "os/ui/alert.h"
#include "os_version.h"
#include "platform/mac/zkvdisplib/zkvdisplib.h"
#include "script_runners.h"
#include "trace/trace.h"

#define CHECK_TRACE(area, level, ...) DbgOut((area), (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

namespace {

constexpr const char* kLoopbackDevice = "Soundflower (2ch)";
// The loopback driver's maker, as the approval alert names it.
constexpr const char* kLoopbackVendor = "'Soundflower'";

// The lambda takes unsigned char because tolower is undefined for negative values, which the bytes
// of UTF-8 text can be where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// A missing text shows its id, so an alert is still readable as "T00406" when the string tables
// did not load. A text that is present but empty is kept as it is.
std::string AppDelegate::textOrId(const std::optional<std::string>& text, const std::string& id) const {
    return text ? *text : id;
}

std::string AppDelegate::tableTextOrId(const std::string& id) const {
    return textOrId(nppContext_ ? nppContext_->tableText(id) : std::nullopt, id);
}

// Decides whether start-up may go on; on false the caller quits, so each failing path has shown
// its alert before it returns. From 10.14 nothing is examined, on 10.13 the answer comes from
// check_kext_policy, and below that both the display driver and the loopback device must be found.
bool AppDelegate::checkDriverStatus() {
    if (isMojaveOrGreater()) {
        CHECK_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "skip kext policy set on 10.14+");
        return true;
    }
    if (isHighSierraOrGreater()) {
        const int result = check_kext_policy();
        switch (result) {
            case 0:
                CHECK_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "kext policy set");
                return true;
            // This case returns by itself because its alert sends the user to the system's
            // security settings. The other failures leave the switch and share the general driver
            // alert, including the user's own refusal (102).
            case 100:
                CHECK_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, "kext policy not set (not found)");
                alertToRequestKextAllow(kLoopbackVendor);
                return false;
            case 101:
                CHECK_TRACE(DBG_AREA_UI, DBG_LEVEL_ERR, "kext policy set but driver load failed");
                break;
            case 102:
                CHECK_TRACE(DBG_AREA_UI, DBG_LEVEL_ERR, "user cancel");
                break;
            default:
                CHECK_TRACE(DBG_AREA_UI, DBG_LEVEL_ERR, "script execute error");
                break;
        }
        alertToShowDriverError();
        return false;
    }
    // Below 10.13 the application keeps a driver connection of its own, beside
    // the engine's, for the display-settings page.
    const uint32_t handle = ZKVDispOpenDevice();
    // Stored before the test, so the context also holds the 0 of a failed open;
    // applicationWillTerminate later closes whatever handle is stored there.
    if (nppContext_) nppContext_->setDispDriverHandler(handle);
    if (handle == 0) {
        CHECK_TRACE(DBG_AREA_UI, DBG_LEVEL_ERR, "ZKVDispOpenDevice error");
        alertToShowDriverError();
        return false;
    }
    if (ZKAudioFindOutDeviceID(kLoopbackDevice) == 0) {
        CHECK_TRACE(DBG_AREA_UI, DBG_LEVEL_ERR, "ZKAudioFindOutDeviceID error");
        alertToShowDriverError();
        return false;
    }
    return true;
}

// Returns 0 at once when the loopback device is already present, so neither the question nor the
// administrator prompt appears on a Mac that is set up. A refusal gives 102 without running
// anything. Otherwise the result of the script run is passed on unchanged for checkDriverStatus to
// sort.
int AppDelegate::check_kext_policy() {
    if (ZKAudioFindOutDeviceID(kLoopbackDevice) != 0) return 0;
    if (!alertToShowDriverLoad()) return 102;
    const std::string script = (os::machine().applicationResources() / "drvload_policy_check.sh").string();
    const std::vector<std::string> arguments{script};
    std::string output;
    // The script is an argument of bash, not the program itself, so it needs no execute
    // permission.
    const int result = run_process_with_admin("/bin/bash", &arguments, &output);
    if (result != 0)
        CHECK_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, "run_process error, ret: %d, output: %s", result, output.c_str());
    return result;
}

// Shows no alert itself; the caller does that on false. Below 10.13 nothing is asked, on 10.13 and
// 10.14 accessibility is enough, and from 10.15 screen recording must be allowed as well.
bool AppDelegate::check_privacy_settings() {
    if (!isHighSierraOrGreater()) {
        CHECK_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "skip privacy check");
        return true;
    }
    bool allowed = false;
    // The pause follows each failed attempt, the fifth too, so a refusal takes at least 5 x 500 ms
    // = 2.5 s. Start-up waits here meanwhile, since the launch method calls this directly.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (applescript_check_accessibility()) {
            allowed = true;
            break;
        }
        DbgOut(DBG_AREA_UI, DBG_LEVEL_ERR, __FUNCTION__, __LINE__, 1, "accessibility check error, retry: %d", attempt);
        os::machine().clock().sleepFor(std::chrono::milliseconds(500));
    }
    if (!allowed) return false;
    CHECK_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "accessibility check success");
    if (!isCatalinaOrGreater()) return true;
    if (canRecordScreen2()) {
        DbgOut(DBG_AREA_UI, DBG_LEVEL_INFO, __FUNCTION__, __LINE__, 1, "screen recording check success");
        return true;
    }
    DbgOut(DBG_AREA_UI, DBG_LEVEL_ERR, __FUNCTION__, __LINE__, 1, "screen recording check error");
    return false;
}

// Success means that the script could run, not that it found the menu item: its true or false
// lands in output, which is not read. A title that cannot be looked up counts as a failed attempt,
// and check_privacy_settings tries again.
bool AppDelegate::applescript_check_accessibility() {
    const auto title = getDisplaysLocalizedString("AX_AIRPLAY_NONE");
    if (!title) return false;
    const std::string script = "tell application \"System Events\"\n"
                               "    tell process \"SystemUIServer\"\n"
                               "        if exists (menu bar item 1 of menu bar 1 whose description contains " +
                               appleScriptStringLiteral(*title) +
                               ") then\n"
                               "            return true\n"
                               "        else\n"
                               "            return false\n"
                               "        end if\n"
                               "    end tell\n"
                               "end tell\n";
    std::string output, error;
    if (!execute_apple_script(script, &output, &error)) {
        CHECK_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, "error: %s", error.c_str());
        return false;
    }
    return true;
}

// The system answers the question itself: a display stream of the main
// display, the smallest there is, is made only when recording is allowed.
bool AppDelegate::canRecordScreen2() {
    if (!isCatalinaOrGreater()) return true;
    auto& displays = os::machine().displays();
    const auto online = displays.onlineDisplays(1);
    std::shared_ptr<os::DisplayStream> stream;
    // With no display online, or a list that cannot be read, the stream stays null and the answer
    // is the same as for a refused permission. The stream is never started here and is released on
    // return.
    if (online && !online->empty())
        stream = displays.createDisplayStream(online->front(), 1, 1, false,
                                              std::make_shared<os::SerialQueue>("screen recording probe"),
                                              [](os::StreamFrameStatus, uint64_t, os::FrameSurface*,
                                                 const os::StreamUpdate*) {});
    if (!stream) {
        CHECK_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, "stream create error");
        return false;
    }
    return true;
}

bool AppDelegate::alertToShowDriverLoad() {
    os::ui::AlertRequest alert;
    alert.message = textOrId(nppContext_ ? nppContext_->GetStrings("T00411") : std::nullopt, "T00411");
    alert.informativeText = textOrId(nppContext_ ? nppContext_->GetStrings("T00412") : std::nullopt, "T00412");
    alert.buttons = {tableTextOrId("T00001"), tableTextOrId("T00002")};
    // Only the first button counts as consent. The second button, or an alert taken down by the
    // application's end, gives false, which check_kext_policy turns into 102.
    return os::ui::runModalAlert(alert) == os::ui::kAlertFirstButtonReturn;
}

void AppDelegate::alertToRequestKextAllow(const std::string& vendor) {
    os::ui::AlertRequest alert;
    alert.message = tableTextOrId("T00402");
    std::string info = tableTextOrId("T00403");
    const std::string marker = "[(DRIVER_VENDOR)]";
    // Replaces the first marker only; a text without one, such as the bare id "T00403", is shown
    // unchanged. "by [(DRIVER_VENDOR)]" becomes "by 'Soundflower'", the quotes being part of the
    // vendor text.
    if (const auto at = info.find(marker); at != std::string::npos) info.replace(at, marker.size(), vendor);
    alert.informativeText = info;
    alert.buttons = {tableTextOrId("T00001")};
    alert.showsHelp = true;
    const std::string message = alert.message;
    alert.help = [this, message] { return alertShowHelp(message); };
    // An alert the application's end took down opens nothing.
    if (os::ui::runModalAlert(alert) == os::ui::kAlertAbortReturn) return;
    os::machine().workspace().openFile(os::machine().systemPath("/System/Library/PreferencePanes/Security.prefPane"));
}

void AppDelegate::alertToShowAccessibilityWarning() {
    os::ui::AlertRequest alert;
    alert.message = textOrId(nppContext_ ? nppContext_->GetStrings("T00408") : std::nullopt, "T00408");
    // From 10.15 the failed check may also be the one for screen recording, so that system gets a
    // text of its own.
    const char* info = isCatalinaOrGreater() ? "T00419" : "T00409";
    alert.informativeText = textOrId(nppContext_ ? nppContext_->GetStrings(info) : std::nullopt, info);
    alert.buttons = {tableTextOrId("T00001")};
    alert.showsHelp = true;
    const std::string message = alert.message;
    alert.help = [this, message] { return alertShowHelp(message); };
    os::ui::runModalAlert(alert);
}

void AppDelegate::alertToShowDriverError() {
    os::ui::AlertRequest alert;
    alert.message = textOrId(nppContext_ ? nppContext_->GetStrings("T00406") : std::nullopt, "T00406");
    alert.informativeText = textOrId(nppContext_ ? nppContext_->GetStrings("T00407") : std::nullopt, "T00407");
    alert.buttons = {tableTextOrId("T00001")};
    os::ui::runModalAlert(alert);
}

// Serves the help button of two alerts and tells them apart by their message alone, ignoring case.
// The approval alert's message must therefore stay the text of T00402, or its help opens the other
// page. Without an address nothing is opened and the result is false.
bool AppDelegate::alertShowHelp(const std::string& alertMessage) {
    const std::string approval = textOrId(nppContext_ ? nppContext_->GetStrings("T00402") : std::nullopt, "T00402");
    const bool isApproval = lower(alertMessage) == lower(approval);
    const auto address = nppContext_ ? nppContext_->tableText(isApproval ? "T00404" : "T00420") : std::nullopt;
    if (!address) return false;
    return os::machine().workspace().openURL(*address);
}

// Returns the id of the first output device whose name contains the given text, in the order the
// system lists them. 0 stands for "not found" as well as for a list that could not be read, so
// callers treat both as a missing driver.
uint32_t AppDelegate::ZKAudioFindOutDeviceID(const std::string& name) {
    const auto devices = os::machine().audioDevices().outputDevices();
    if (!devices) {
        CHECK_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, "AudioHardwareServiceGetPropertyDataSize error, status: %x", 1);
        return 0;
    }
    for (const auto& device : *devices) {
        // A name that cannot be read ends the search.
        if (!device.name) return 0;
        if (device.name->find(name) != std::string::npos) return device.id;
    }
    return 0;
}

bool AppDelegate::getExtendDisplayInfoUsingScreen(_NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO* info) {
    return ::getExtendDisplayInfoUsingScreen(info);
}

bool AppDelegate::isVirtualDisplayMirrorMode() { return NuvariCore_Display_SP_IsVirtualDisplayMirrorMode(); }

std::optional<std::string> AppDelegate::getDisplaysLocalizedString(const std::string& key) {
    return displaysMenuLocalizedString(key);
}
