// The popups: one window per popup type, shown on request, and what each
// answer does.
#include <unistd.h>

#include <QPointer>
#include <cstring>
#include <filesystem>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "NPPPopup.h"
#include "NPPMainWindow.h"
#include "NPPUpdateInfoXMLParser.h"
#include "NPPUpdateWindow.h"
#include "os/machine.h"
#include "update_installer.h"
#include "console_log.h"
#include "notification_names.h"
#include "os/ui/main_queue.h"
#include "trace/trace.h"

// A macro rather than a function, so that __FUNCTION__ and __LINE__ name the place that reports
// the trace.
#define UI_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

// Returns a popup that is fully set up but hidden, owned by the caller. The callers assign it to
// their member, which destroys any popup that member held before. The member argument serves the
// trace text alone.
std::unique_ptr<NPPPopup> AppDelegate::makePopup(const char* member, int64_t type, int64_t left, int64_t right) {
    auto popup = std::make_unique<NPPPopup>();
    if (!popup) {
        UI_TRACE(DBG_LEVEL_ERR, "%s is nil.", member);
        return nullptr;
    }
    popup->setType(type);
    popup->setLeftBtnTypeRightBtnType(left, right);
    popup->orderOut();
    return popup;
}

bool AppDelegate::newPopupConnect() {
    mPopupConnect_ = makePopup("mPopupConnect", NPPPopupTypeConnect, NPPPopupButtonTypeAccept, NPPPopupButtonTypeDecline);
    return mPopupConnect_ != nullptr;
}

bool AppDelegate::newPopupDisconnect() {
    mPopupDisconnect_ =
        makePopup("mPopupDisconnect", NPPPopupTypeDisconnect, NPPPopupButtonTypeAccept, NPPPopupButtonTypeDecline);
    return mPopupDisconnect_ != nullptr;
}

bool AppDelegate::newPopupTerminate() {
    mPopupTerminate_ =
        makePopup("mPopupTerminate", NPPPopupTypeTerminate, NPPPopupButtonTypeAccept, NPPPopupButtonTypeDecline);
    return mPopupTerminate_ != nullptr;
}

// Differs from the other creators: the window is its own class, and its type and contents are
// filled in by a task posted to the main queue. The window can therefore still be blank on return,
// which is why showUpdateWindow() sets the update info itself before showing it.
bool AppDelegate::newPopupUpdate() {
    mPopupUpdate_ = std::make_unique<NPPUpdateWindow>();
    mPopupUpdate_->orderOut();
    // A QPointer turns null when its window is destroyed, so the posted task can tell that the
    // window has gone instead of using a dangling pointer.
    QPointer<NPPUpdateWindow> window(mPopupUpdate_.get());
    NPPUpdateInfoXMLParser* versionInfo = &nppContext_->versionInfo();
    os::ui::postToMain([window, versionInfo] {
        // The window goes before the context it reads, so a window still
        // there has its checker too.
        if (!window) return;
        window->setType(NPPPopupTypeUpdate);
        window->setUpdateInfoWithDictionary(versionInfo->updateInfo());
    });
    return true;
}

bool AppDelegate::newPopupUpdateRetry() {
    mPopupUpdateRetry_ =
        makePopup("mPopupUpdateRetry", NPPPopupTypeUpdateRetry, NPPPopupButtonTypeAccept, NPPPopupButtonTypeDecline);
    return mPopupUpdateRetry_ != nullptr;
}

bool AppDelegate::newPopupUpdateError() {
    mPopupUpdateError_ =
        makePopup("mPopupUpdateError", NPPPopupTypeUpdateError, NPPPopupButtonTypeOk, NPPPopupButtonTypeNone);
    return mPopupUpdateError_ != nullptr;
}

// One member serves both sound error types, so this creator needs the type as an argument. That
// keeps it out of the table in initPopup() and out of the create pointer in showPopupOnMain(); the
// popup is made on first request instead.
bool AppDelegate::newPopupSoundError(int64_t type) {
    mPopupSoundError_ = makePopup("mPopupSoundError", type, NPPPopupButtonTypeOk, NPPPopupButtonTypeNone);
    if (!mPopupSoundError_) return false;
    mPopupSoundError_->showCheckButton();
    return true;
}

// Stops at the first creator that fails and returns false; popups made by earlier steps stay in
// their members.
bool AppDelegate::initPopup() {
    const std::pair<bool (AppDelegate::*)(), const char*> steps[] = {
        {&AppDelegate::newPopupConnect, "newPopupConnect"},
        {&AppDelegate::newPopupDisconnect, "newPopupDisconnect"},
        {&AppDelegate::newPopupTerminate, "newPopupTerminate"},
        {&AppDelegate::newPopupUpdate, "newPopupUpdate"},
        {&AppDelegate::newPopupUpdateRetry, "newPopupUpdateRetry"},
        {&AppDelegate::newPopupUpdateError, "newPopupUpdateError"},
    };
    for (const auto& [step, name] : steps) {
        if (!(this->*step)()) {
            UI_TRACE(DBG_LEVEL_ERR, "%s return false.", name);
            return false;
        }
    }
    return true;
}

void AppDelegate::showPopupWithMsg(const std::string& message, int64_t type) {
    if (!os::ui::isMainThread()) {
        // The message is captured by copy because the caller's string may be gone by the time the
        // task runs. On the main thread the popup is shown before this method returns.
        os::ui::postToMain([this, message, type] { showPopupOnMain(message, type); });
        return;
    }
    showPopupOnMain(message, type);
}

void AppDelegate::showPopupOnMain(const std::string& message, int64_t type) {
    os::ui::activateIgnoringOtherApps();
    // Relies on the popup types being consecutive from UpdateError to SoundErrorMojave. A type
    // added inside that range without a case in the switch below would pass this check and end up
    // in the sound error popup.
    if (type < NPPPopupTypeUpdateError || type > NPPPopupTypeSoundErrorMojave) {
        UI_TRACE(DBG_LEVEL_ERR, "Unknown Popup type : %d.", static_cast<int>(type));
        return;
    }
    // The update window is not an NPPPopup and cannot go through a Slot. Its contents come from
    // the update info, so the message is dropped here.
    if (type == NPPPopupTypeUpdate) {
        showUpdateWindow();
        return;
    }
    // Ties a popup's member to the method that fills it, so one path below can create, reuse and
    // show any of them. It holds the member's address, not the popup, so a popup made through
    // create is visible through it at once.
    struct Slot {
        std::unique_ptr<NPPPopup>* member;
        bool (AppDelegate::*create)();
        const char* name;
    };
    Slot slot{};
    switch (type) {
        case NPPPopupTypeUpdateError: slot = {&mPopupUpdateError_, &AppDelegate::newPopupUpdateError, "newPopupUpdateError"}; break;
        case NPPPopupTypeConnect: slot = {&mPopupConnect_, &AppDelegate::newPopupConnect, "newPopupConnect"}; break;
        case NPPPopupTypeDisconnect: slot = {&mPopupDisconnect_, &AppDelegate::newPopupDisconnect, "newPopupDisconnect"}; break;
        case NPPPopupTypeUpdateRetry: slot = {&mPopupUpdateRetry_, &AppDelegate::newPopupUpdateRetry, "newPopupUpdateRetry"}; break;
        case NPPPopupTypeTerminate: slot = {&mPopupTerminate_, &AppDelegate::newPopupTerminate, "newPopupTerminate"}; break;
        default: slot = {&mPopupSoundError_, nullptr, "newPopupSoundError"}; break;
    }
    // Popups are kept after use and shown again; creation happens here only when initPopup() did
    // not make the popup or it is a sound error.
    if (!*slot.member) {
        const bool created = slot.create ? (this->*slot.create)() : newPopupSoundError(type);
        if (!created) {
            UI_TRACE(DBG_LEVEL_ERR, "%s return false.", slot.name);
            return;
        }
    }
    NPPPopup* popup = slot.member->get();
    if (type == NPPPopupTypeConnect && popup->isVisible()) {
        // A confirmation is pending: the newly asking device is refused at
        // once, and the answer to the visible popup still reaches the device
        // it asks about.
        _NUVARI_UI_REQUEST_RESULT_CONFIRMATION refusal;
        // Clears the fields not set here, and any padding, so the library never receives leftover
        // stack bytes.
        std::memset(&refusal, 0, sizeof refusal);
        refusal.ClientID = nppContext_->confirmDeviceID();
        refusal.result = 0;
        const long result = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &refusal);
        if (result != 0) UI_TRACE(DBG_LEVEL_ERR, "NuvariLibUIRequest return error. ErrorCode : %d", static_cast<int>(result));
        // Must follow the refusal, which needs the new ID. Say the popup asks about device 7 and
        // device 9 now asks: the context holds 9, the refusal goes to 9 with result 0, then the
        // context returns to 7, so a later Accept is sent for 7.
        nppContext_->setConfirmDeviceID(shownConfirmDeviceID_);
        return;
    }
    // A popup already on screen keeps its text and position and only comes to the front; the new
    // message is not used.
    if (popup->isVisible()) {
        popup->makeKeyAndOrderFront();
        return;
    }
    // Noted when the popup is shown, because a later request overwrites the ID in the context.
    if (type == NPPPopupTypeConnect) shownConfirmDeviceID_ = nppContext_->confirmDeviceID();
    popup->setMessageWithString(message);
    popup->moveCenter();
    popup->makeKeyAndOrderFront();
}

// Both handlers capture this, so the registrations must not outlive this object; their tokens are
// kept in observerTokens_.
void AppDelegate::addPopupNotificationCenter() {
    auto& center = os::ui::NotificationCenter::defaultCenter();
    observerTokens_.push_back(
        center.addObserver(kPOPUP_RESULT, [this](const os::ui::Notification& n) { popupResultNotificationHandler(&n); }));
    observerTokens_.push_back(center.addObserver(
        kPOPUP_RESULT_SOUND_ERROR_CHECKED, [this](const os::ui::Notification& n) { popupResultSoundErrorChecked(n); }));
}

// Expects an array with the popup type at index 0 and the pressed button at index 1. An absent
// array, fewer than two elements or a value that is not a number is traced and refused before any
// action is taken.
bool AppDelegate::popupResultNotificationHandler(const os::ui::Notification* notification) {
    if (!notification) {
        UI_TRACE(DBG_LEVEL_ERR, "arg is nil");
        return false;
    }
    if (!notification->object.has_value()) {
        UI_TRACE(DBG_LEVEL_ERR, "params is nil.");
        return false;
    }
    const size_t count = arrayCount(notification->object);
    const auto type = arrayNumber(notification->object, 0);
    const auto button = arrayNumber(notification->object, 1);
    if (count < 2 || !type || !button) {
        UI_TRACE(DBG_LEVEL_ERR, "Rev params error. [params count] is %d.", static_cast<int>(count));
        return false;
    }
    doSomethingWithPopupType(*type, *button);
    return true;
}

// Combinations not named below do nothing: declining a disconnect, terminate or retry, or pressing
// OK on an error popup, just falls through to the end.
void AppDelegate::doSomethingWithPopupType(int64_t type, int64_t result) {
    DbgOut(DBG_AREA_UI, DBG_LEVEL_TRACE, __FUNCTION__, __LINE__, 1, "popup type : %d - result : %d",
           static_cast<int>(type), static_cast<int>(result));
    auto& center = os::ui::NotificationCenter::defaultCenter();
    if (type == NPPPopupTypeConnect) {
        _NUVARI_UI_REQUEST_RESULT_CONFIRMATION answer;
        std::memset(&answer, 0, sizeof answer);
        // The notification carries no device, so the answer goes to whichever ID the context
        // holds. That is why showPopupOnMain() restores the shown device's ID after refusing
        // another one.
        answer.ClientID = nppContext_->confirmDeviceID();
        // Only Accept grants the connection; every other button value is sent as 0.
        answer.result = result == NPPPopupButtonTypeAccept ? 1 : 0;
        NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &answer);
        nppContext_->setConfirmDeviceID(kNoConfirmDevice);
        return;
    }
    if ((type == NPPPopupTypeDisconnect || type == NPPPopupTypeTerminate) && result == NPPPopupButtonTypeAccept) {
        center.post(kFennimarNotificationPageHome, std::string(kStopStatusUpdateTimer));
        const long status = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL, nullptr);
        if (status != 0) consoleLog("NuvariLibUIRequest, error: %ld", status);
        // Quitting comes after the disconnect request and happens even when that request returned
        // an error, which is only logged.
        if (type == NPPPopupTypeTerminate) quit();
        return;
    }
    if (type == NPPPopupTypeUpdate && result == NPPPopupButtonTypeNone) {
        // The download failed: offer to try again.
        showPopupWithMsg(nppContext_->tableText("T00056").value_or(""), NPPPopupTypeUpdateRetry);
        return;
    }
    if (type == NPPPopupTypeUpdate && result == NPPPopupButtonTypeAccept) {
        installUpdate();
        return;
    }
    if (type == NPPPopupTypeUpdateRetry && result == NPPPopupButtonTypeAccept) checkUpdateAgain();
}

// Raises the main window first so that the update window, ordered front afterwards, ends up above
// it.
void AppDelegate::showUpdateWindow() {
    if (windowController_ && windowController_->window()) windowController_->window()->makeKeyAndOrderFront();
    os::ui::activateIgnoringOtherApps();
    if (!mPopupUpdate_ && !newPopupUpdate()) {
        UI_TRACE(DBG_LEVEL_ERR, "newPopupUpdate return false.");
        return;
    }
    NPPUpdateWindow* window = mPopupUpdate_.get();
    // A visible window keeps the offer it shows; newer update info is not put into it.
    if (window->isVisible()) {
        window->makeKeyAndOrderFront();
        return;
    }
    // The window may date from an earlier check, so it takes the latest info each time it is
    // shown.
    window->setUpdateInfoWithDictionary(nppContext_->versionInfo().updateInfo());
    window->moveCenter();
    window->makeKeyAndOrderFront();
}

void AppDelegate::checkUpdateWhenProgramStart() {
    if (!nppContext_ || !nppContext_->useAutoUpdate()) return;
    NPPUpdateInfoXMLParser& versionInfo = nppContext_->versionInfo();
    // A true result here is an error, not a success. The start-up check only traces it, whereas
    // checkUpdateAgain(), which the user asked for, shows a popup.
    if (versionInfo.getUpdateInfo()) {
        UI_TRACE(DBG_LEVEL_ERR, "getUpdateInfo return error.");
        return;
    }
    if (versionInfo.hasNewVersion()) showPopupWithMsg("", NPPPopupTypeUpdate);
}

// Runs after the user accepts a retry. A failure gives one of two messages, or no popup when the
// text table lacks it; finding no newer version shows nothing.
void AppDelegate::checkUpdateAgain() {
    NPPUpdateInfoXMLParser& versionInfo = nppContext_->versionInfo();
    if (auto error = versionInfo.getUpdateInfo()) {
        // No document at all is what a missing network gives.
        const char* id = error->reason == kUpdateFetchFailed ? "T00277" : "T00278";
        if (auto text = nppContext_->tableText(id)) showPopupWithMsg(*text, NPPPopupTypeUpdateError);
        return;
    }
    if (versionInfo.hasNewVersion()) showPopupWithMsg("", NPPPopupTypeUpdate);
}

void AppDelegate::installUpdate() {
    // What was downloaded for the offer the window showed, not what a later
    // check may have stored since.
    auto file = mPopupUpdate_ ? mPopupUpdate_->downloadedFile() : std::nullopt;
    if (!file) return;
    const auto home = os::machine().userHomeFolder();
    const std::string name = file->filename().string();
    // The file must lie directly in the home folder, and its name must come back unchanged from
    // installerFileName(). With the home folder /Users/me, a file in /Users/me/Downloads is
    // refused because its parent differs.
    if (file->parent_path() != home || installerFileName("https://host/" + name) != name) {
        UI_TRACE(DBG_LEVEL_ERR, "downloaded installer name refused");
        return;
    }
    // Comes before any quitting: if this returns false, every running copy stays up.
    if (!installDownloadedUpdate(*file, NPPContext::installerSigningIdentity())) return;
    // The installer replaces the application: every copy of the user's goes,
    // the others asked as the system asks a program to quit, then this one.
    if (const auto processes = os::machine().runningProcesses()) {
        const uint32_t user = os::machine().currentUser();
        for (const auto& process : *processes) {
            // Skips other users' processes, programs with another executable name, and this
            // process, which ends itself below once the others have been asked.
            if (process.uid != user || process.pid == ::getpid() ||
                std::filesystem::path(process.executable).filename() != kBundleName)
                continue;
            if (!os::machine().askProcessToQuit(process.pid))
                UI_TRACE(DBG_LEVEL_ERR, "another running copy could not be asked to quit: %d", static_cast<int>(process.pid));
        }
    }
    // Set before terminate(), so code run during the shutdown already finds the flag set.
    shouldTerminate_ = true;
    os::ui::terminate();
}

// Each sound error type has its own flag, so ticking the box for one leaves the other's setting
// alone.
void AppDelegate::popupResultSoundErrorChecked(const os::ui::Notification& notification) {
    const auto type = arrayNumber(notification.object, 0);
    if (type && *type == NPPPopupTypeSoundError) nppContext_->setSoundErrorChecked(true);
    if (type && *type == NPPPopupTypeSoundErrorMojave) nppContext_->setSoundErrorCheckedMojave(true);
    nppContext_->saveDefaultSetting();
}
