#include "AppDelegate.h"

#include "NPPUpdateWindow.h"

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "NPPContext.h"
#include "NPPMainWindow.h"
#include "NPPPopup.h"
#include "NPPStringXMLParser.h"
#include "NPPTooltip.h"
#include "airplay/airplay_service.h"
#include "console_log.h"
#include "notification_names.h"
#include "os/machine.h"
#include "os/text_encoding.h"
#include "os/ui/alert.h"
#include "os/ui/fade.h"
#include "os/ui/main_queue.h"
#include "os/ui/status_item.h"
#include "os/ui/timer.h"
#include "os_version.h"
#include "platform/mac/zkvdisplib/zkvdisplib.h"
#include "start_report.h"
#include "trace/trace.h"

#define UI_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

namespace {

AppDelegate* g_shared = nullptr;

// The version the build gives the program, as the bundle's version.
#ifndef NUVARI_APP_VERSION
#define NUVARI_APP_VERSION "1.0.0"
#endif

bool hasArgument(const char* wanted) {
    for (const auto& argument : os::ui::arguments())
        if (argument == wanted) return true;
    return false;
}

}  // namespace

void NuvariNotificationHandler(uint32_t clientId, NUVARI_NOTI_TYPE type, NUVARI_NOTI_SUBTYPE subType, void* data,
                               uint32_t dataSize) {
    DbgOut(DBG_AREA_UI, DBG_LEVEL_TRACE, __FUNCTION__, __LINE__, 1, "ClientID: %d, Type: %d, SubType: %d",
           static_cast<int>(clientId), static_cast<int>(type), static_cast<int>(subType));
    NotificationArray object{static_cast<int32_t>(clientId), static_cast<int32_t>(type), static_cast<int32_t>(subType)};
    if (data) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        object.emplace_back(std::vector<uint8_t>(bytes, bytes + dataSize));
        // The engine's block belongs to this callback.
        std::free(data);
    }
    os::ui::NotificationCenter::defaultCenter().post(kFennimarNotificationCallbackFromCore, std::move(object));
}

AppDelegate::AppDelegate() { g_shared = this; }

AppDelegate::~AppDelegate() {
    auto& center = os::ui::NotificationCenter::defaultCenter();
    for (auto token : observerTokens_) center.removeObserver(token);
    for (int token : systemEventTokens_) os::machine().systemEvents().unsubscribe(token);
    // The receiver's announcement and ports go first: nothing may connect to a closing application.
    m_airplay_service_.reset();
    // The window, the tooltip and the popups go before the context they read.
    if (tooltipTimer_) tooltipTimer_->invalidate();
    tooltipFader_.reset();
    tooltipWC_.reset();
    windowController_.reset();
    mPopupConnect_.reset();
    mPopupDisconnect_.reset();
    mPopupTerminate_.reset();
    if (updateCheckThread_.joinable()) updateCheckThread_.join();
    mPopupUpdate_.reset();
    mPopupUpdateRetry_.reset();
    mPopupUpdateError_.reset();
    mPopupSoundError_.reset();
    if (NPPContext* context = nppContext_.get()) {
        delete context->connectedDeviceInfo();
        context->setConnectedDeviceInfo(nullptr);
    }
    if (g_shared == this) g_shared = nullptr;
}

AppDelegate* AppDelegate::shared() { return g_shared; }

std::optional<std::string> AppDelegate::testGAURL() const {
    std::lock_guard<std::mutex> g(membersMutex_);
    return testGAURL_;
}

void AppDelegate::setTestGAURL(std::optional<std::string> url) {
    std::lock_guard<std::mutex> g(membersMutex_);
    testGAURL_ = std::move(url);
}

std::optional<std::string> AppDelegate::mConnectedDeviceName() const {
    std::lock_guard<std::mutex> g(membersMutex_);
    return mConnectedDeviceName_;
}

std::string AppDelegate::mTooltipMsg() const {
    std::lock_guard<std::mutex> g(membersMutex_);
    return mTooltipMsg_;
}

void AppDelegate::quit() {
    shouldTerminate_ = true;
    os::ui::terminate();
}

void AppDelegate::writeLogCurrentAppVersion() {
    std::vector<int> parts;
    std::string version = NUVARI_APP_VERSION;
    size_t start = 0;
    std::vector<std::string> texts;
    while (true) {
        const size_t dot = version.find('.', start);
        texts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (texts.size() > 2)
        UI_TRACE(DBG_LEVEL_INFO, "CurrentAppVersion : %d.%d.%d", std::atoi(texts[0].c_str()),
                 std::atoi(texts[1].c_str()), std::atoi(texts[2].c_str()));
    else
        DbgOut(DBG_AREA_UI, DBG_LEVEL_INFO, __FUNCTION__, __LINE__, 0, "CurrentAppVersion : Unknown.");
}

void AppDelegate::shotdownNotificationHandler() { shouldTerminate_ = true; }

void AppDelegate::applicationDidFinishLaunching() {
    // 1. Tracing.
    NuvariLibDebugParameter2(nullptr, nullptr, nullptr, 0xFFFFFFFF, 3, 3, 0xA00000);
    // 2.
    writeLogCurrentAppVersion();
    // 3. Power-off and appearance; the system delivers on its thread, the
    // application acts on the main thread.
    systemEventTokens_.push_back(os::machine().systemEvents().subscribe([this](os::SystemEvent event) {
        if (event == os::SystemEvent::WillPowerOff) os::ui::postToMain([this] { shotdownNotificationHandler(); });
        if (event == os::SystemEvent::AppearanceChanged) os::ui::postToMain([this] { darkModeChanged(); });
    }));
    // 4. One copy per user: a later copy brings the first to the front and
    // ends. Starting the program again is, as on the Mac, a reopen of the
    // running copy, which shows its main window when none is visible: without
    // a status item (a desktop without a tray) that is the way back to a
    // closed main window.
    const auto claim = os::ui::claimSingleInstance(kBundleName, [] {
        os::ui::activateIgnoringOtherApps();
        if (AppDelegate* app = shared()) app->applicationShouldHandleReopen(os::ui::hasVisibleWindows());
    });
    if (claim == os::ui::InstanceClaim::AnotherRuns) {
        sendStartReport("another copy runs");
        quit();
        return;
    }
    if (claim == os::ui::InstanceClaim::Failed)
        UI_TRACE(DBG_LEVEL_WARN, "cannot check for another running copy; going on");
    // 5. Status item.
    statusItem_ = std::make_unique<os::ui::StatusItem>();
    statusItem_->setImage(os::machine().systemEvents().interfaceStyle() == "Dark"
                              ? "nuvari_pc_program_mac_trayicon_disable_dark.png"
                              : "nuvari_pc_program_mac_trayicon_disable.png",
                          25, 15);
    statusItem_->setHighlightMode(true);
    std::vector<os::ui::StatusItem::MenuItem> menu(7);
    menu[1].separator = true;
    menu[5].separator = true;
    menu[2].action = [this] { optionPageSelected(); };
    menu[3].action = [this] { displaySetPageSelected(); };
    menu[4].action = [this] { infoPageSelected(); };
    menu[6].action = [] { os::ui::terminate(); };
    statusItem_->setMenu(std::move(menu));
    // 6. No App Nap while in the background.
    os::machine().defaults().set("NSAppSleepDisabled", true);
    shouldTerminate_ = false;
    // 7. Settings and strings.
    nppContext_ = std::make_unique<NPPContext>();
    nppContext_->loadDefaultSetting();
    NPPStringXMLParser parser(nppContext_->tables());
    if (parser.stringTableParser()) nppContext_->makeStringDictionary();
    // 8. and 9. The system checks, which show their own alerts.
    if (!checkDriverStatus()) {
        quit();
        return;
    }
    if (!check_privacy_settings()) {
        DbgOut(DBG_AREA_UI, DBG_LEVEL_ERR, __FUNCTION__, __LINE__, 1, "privacy settings error");
        alertToShowAccessibilityWarning();
        quit();
        return;
    }
    DbgOut(DBG_AREA_UI, DBG_LEVEL_INFO, __FUNCTION__, __LINE__, 1, "privacy settings success");
    // 10. The main window joins the notification bus before the engine can send.
    windowController_ = std::make_unique<NPPWindowController>("NPPMainWindow");
    windowController_->loadWindow();
    if (!hasArgument("-runwithoutui")) windowController_->showWindow();
    // 11.-13.
    setTrayLanguageWithLanguageName(nppContext_->currentLanguage());
    systemSleepWakeNotifications();
    initPopup();
    addPopupNotificationCenter();
    // 14.-16. The engine; the settings reach it before any notification can.
    const long result = NuvariLibStartup();
    UI_TRACE(DBG_LEVEL_INFO, "NuvariLibStartup, error: %ld", result);
    if (result < 0) {
        engineStartFailed_ = true;
        sendStartReport("not started: " + engineStartFailure(result));
        os::ui::AlertRequest alert;
        alert.message = "Error";
        alert.informativeText = "The application configuration is incorrect. Restart Nuvari PC Program or reboot your PC.";
        alert.buttons = {"Ok"};
        os::ui::runModalAlert(alert);
        quit();
        return;
    }
    _NUVARI_UI_REQUEST_USER_SETTING setting;
    std::memset(&setting, 0, sizeof setting);
    nppContext_->getUserSetting(&setting);
    NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING, &setting);
    if (result == 0) NuvariLibRegisterNotification(NuvariNotificationHandler);
    // 17.
    auto& center = os::ui::NotificationCenter::defaultCenter();
    center.post(kNPPNetworkStatusChanged);
    center.post(kFennimarNotificationGoogleLogin);
    // 18.
    updateCheckThread_ = std::thread([this] { checkUpdateWhenProgramStart(); });
    // 19. From 10.13 the extended display is the AirPlay display; the engine asks for it later.
    if (isHighSierraOrGreater()) m_airplay_service_ = std::make_unique<ZKAirPlayService>();
    // The engine listens for devices now. Whether anyone can answer a device
    // that asks to connect depends on a window on a screen: the X display may
    // have been out of reach, leaving Qt's offscreen platform. Whether a
    // device gets in with a code, and with which, is what the engine was
    // given: the settings may have lost auto-connect while the keychain kept
    // the code.
    std::string report = !hasArgument("-runwithoutui") && !os::ui::offscreen() ? "listening window" : "listening headless";
    if (setting.AutoConnect)
        report += " auto-connect " + os::utf8FromUtf16(setting.AutoConnectCode, setting.AutoConnectCodeLength);
    sendStartReport(report);
}

os::ui::TerminateReply AppDelegate::applicationShouldTerminate() {
    consoleLog("applicationShouldTerminate, sender: %s", shouldTerminate_ ? "granted" : "asks the user");
    if (shouldTerminate_) return os::ui::TerminateReply::Now;
    showExitPopup();
    return os::ui::TerminateReply::Cancel;
}

void AppDelegate::showExitPopup() {
    showPopupWithMsg(nppContext_ ? nppContext_->GetStrings("T00049").value_or("") : std::string(),
                     NPPPopupTypeTerminate);
}

void AppDelegate::applicationWillTerminate() {
    if (windowController_ && windowController_->window()) windowController_->window()->subviewCleaning();
    if (nppContext_) nppContext_->saveDefaultSetting();
    // From 10.13 the AirPlay receiver stops here; below, the driver connection
    // closes, also a handle of 0.
    if (isHighSierraOrGreater()) {
        if (m_airplay_service_) m_airplay_service_->stop_service();
    } else if (nppContext_) {
        ZKVDispCloseDevice(nppContext_->dispDriverHandler());
    }
    const long result = NuvariLibCleanup();
    consoleLog("NuvariLibCleanup, error: %ld", result);
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows && windowController_ && windowController_->window())
        windowController_->window()->makeKeyAndOrderFront();
    return true;
}

void AppDelegate::systemSleepWakeNotifications() {
    systemEventTokens_.push_back(os::machine().systemEvents().subscribe([](os::SystemEvent event) {
        os::ui::postToMain([event] {
            long result = 0;
            auto& center = os::ui::NotificationCenter::defaultCenter();
            switch (event) {
                case os::SystemEvent::WillSleep:
                    consoleLog("receiveSleepNote : NSWorkspaceWillSleepNotification");
                    center.post(kFennimarNotificationPageHome, std::string(kStopStatusUpdateTimer));
                    result = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_SLEEP, nullptr);
                    break;
                case os::SystemEvent::DidWake:
                    consoleLog("receiveWakeNote : NSWorkspaceDidWakeNotification");
                    result = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, nullptr);
                    if (result != 0) consoleLog("NuvariLibUIRequest, error: %ld", result);
                    result = 0;
                    center.post(kFennimarNotificationGoogleLogin);
                    break;
                case os::SystemEvent::ScreensDidSleep:
                    consoleLog("receiveScreensDidSleep : NSWorkspaceScreensDidSleepNotification");
                    result = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_SCREENS_SLEEP, nullptr);
                    break;
                case os::SystemEvent::ScreensDidWake:
                    consoleLog("receiveScreensDidWake : NSWorkspaceScreensDidWakeNotification");
                    result = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_SCREENS_WAKE, nullptr);
                    break;
                case os::SystemEvent::WillPowerOff:
                    consoleLog("receivePowerOffNote : NSWorkspaceWillPowerOffNotification");
                    result = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL, nullptr);
                    break;
                default:
                    return;
            }
            if (result != 0) consoleLog("NuvariLibUIRequest, error: %ld", result);
        });
    }));
}
