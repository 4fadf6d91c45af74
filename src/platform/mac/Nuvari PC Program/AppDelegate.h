// The application's one delegate: start-up, the engine hand-off and its
// callback, the quit protocol and clean-up, system sleep and wake, the status
// item, the popups and their answers, and the system checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <string>

#include "nuvarilib_core/nuvarilib.h"
#include "os/system_events.h"
#include "os/ui/application.h"
#include "os/ui/notification_center.h"

class NPPContext;
class NPPPopup;
class NPPUpdateWindow;
class NPPTooltip;
class NPPWindowController;
class ZKAirPlayService;
namespace os::ui {
class Fader;
class StatusItem;
class Timer;
struct TextStyle;
}

// The application's name as its bundle gives it: the name of its program and
// of the one running copy per user.
inline constexpr const char* kBundleName = "Nuvari PC Program";

// The engine's callback: every notification becomes the in-process
// notification FennimarNotificationCallbackFromCore, posted synchronously on
// the engine's notification thread.
void NuvariNotificationHandler(uint32_t clientId, NUVARI_NOTI_TYPE type, NUVARI_NOTI_SUBTYPE subType, void* data,
                               uint32_t dataSize);

class AppDelegate final : public os::ui::ApplicationDelegate {
public:
    AppDelegate();
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The application's delegate, as every class reaches it; none before one exists.
    static AppDelegate* shared();

    // --- start-up, quit, clean-up ---
    void applicationDidFinishLaunching() override;
    os::ui::TerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    void showExitPopup();
    void shotdownNotificationHandler();
    void systemSleepWakeNotifications();
    void writeLogCurrentAppVersion();
    // Asks the application to end without asking the user.
    void quit();
    // Whether the engine failed to start, which ended the application.
    bool engineStartFailed() const { return engineStartFailed_; }

    NPPContext* nppContext() const { return nppContext_.get(); }
    NPPWindowController* windowController() const { return windowController_.get(); }
    // The local AirPlay display receiver, from 10.13 on; none before.
    ZKAirPlayService* m_airplay_service() const { return m_airplay_service_.get(); }
    bool shouldTerminate() const { return shouldTerminate_; }
    void setShouldTerminate(bool value) { shouldTerminate_ = value; }
    std::optional<std::string> testGAURL() const;
    void setTestGAURL(std::optional<std::string> url);

    // --- status item ---
    os::ui::StatusItem* statusItem() const { return statusItem_.get(); }
    void setConnectedDeviceName(const std::optional<std::string>& name);
    void setTrayConnectionType(int64_t networkType);
    void setTrayTooltipWithDeviceName(const std::optional<std::string>& name);
    void setTrayLanguageWithLanguageName(const std::string& language);
    void setTooltipLanguageWithLanguageName(const std::string& language);
    void darkModeChanged();
    os::ui::TextStyle getMenuAttributedStringWithString() const;
    void changePageWithPageNumber(int64_t page);
    void infoPageSelected() { changePageWithPageNumber(1); }
    void optionPageSelected() { changePageWithPageNumber(2); }
    void displaySetPageSelected() { changePageWithPageNumber(4); }

    // --- the tooltip window: shown at the top right of the screen for 3.6 s ---
    void showTooltipWithDeviceName(const std::string& name, bool connected);
    void showTooltip();
    void showTooptipWithMsgID(const std::string& id);
    void setTooltipOrigin();
    void timeoutHandler();
    NPPTooltip* tooltipWC() const { return tooltipWC_.get(); }
    bool tooltipTimerPending() const;
    bool mIsConnected() const { return mIsConnected_; }
    std::optional<std::string> mConnectedDeviceName() const;
    std::string mTooltipMsg() const;
    bool mConnectingAndConnected() const { return mConnectingAndConnected_; }
    void setMConnectingAndConnected(bool value) { mConnectingAndConnected_ = value; }

    // --- popups ---
    bool initPopup();
    bool newPopupConnect();
    bool newPopupDisconnect();
    bool newPopupTerminate();
    bool newPopupUpdate();
    bool newPopupUpdateRetry();
    bool newPopupUpdateError();
    bool newPopupSoundError(int64_t type);
    // Callable from any thread; the work runs on the main thread.
    void showPopupWithMsg(const std::string& message, int64_t type);
    void addPopupNotificationCenter();
    bool popupResultNotificationHandler(const os::ui::Notification* notification);
    void doSomethingWithPopupType(int64_t type, int64_t result);
    void popupResultSoundErrorChecked(const os::ui::Notification& notification);
    NPPPopup* mPopupConnect() const { return mPopupConnect_.get(); }
    NPPPopup* mPopupDisconnect() const { return mPopupDisconnect_.get(); }
    NPPPopup* mPopupTerminate() const { return mPopupTerminate_.get(); }
    NPPUpdateWindow* mPopupUpdate() const { return mPopupUpdate_.get(); }
    NPPPopup* mPopupUpdateRetry() const { return mPopupUpdateRetry_.get(); }
    NPPPopup* mPopupUpdateError() const { return mPopupUpdateError_.get(); }
    NPPPopup* mPopupSoundError() const { return mPopupSoundError_.get(); }
    // The client the visible connect popup asks about.
    uint32_t shownConfirmDeviceID() const { return shownConfirmDeviceID_; }

    // --- system checks ---
    bool checkDriverStatus();
    int check_kext_policy();
    bool check_privacy_settings();
    bool applescript_check_accessibility();
    bool canRecordScreen2();
    bool alertToShowDriverLoad();
    void alertToRequestKextAllow(const std::string& vendor);
    void alertToShowAccessibilityWarning();
    void alertToShowDriverError();
    bool alertShowHelp(const std::string& alertMessage);
    uint32_t ZKAudioFindOutDeviceID(const std::string& name);
    bool getExtendDisplayInfoUsingScreen(struct _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO* info);
    bool isVirtualDisplayMirrorMode();
    std::optional<std::string> getDisplaysLocalizedString(const std::string& key);

private:
    void showPopupOnMain(const std::string& message, int64_t type);
    void showUpdateWindow();
    void checkUpdateWhenProgramStart();
    void checkUpdateAgain();
    void installUpdate();
    std::unique_ptr<NPPPopup> makePopup(const char* member, int64_t type, int64_t left, int64_t right);
    std::string textOrId(const std::optional<std::string>& text, const std::string& id) const;
    std::string tableTextOrId(const std::string& id) const;

    std::unique_ptr<NPPContext> nppContext_;
    std::unique_ptr<NPPWindowController> windowController_;
    std::unique_ptr<ZKAirPlayService> m_airplay_service_;
    std::unique_ptr<os::ui::StatusItem> statusItem_;
    void prepareTooltip();
    void presentTooltip();
    std::unique_ptr<NPPTooltip> tooltipWC_;
    std::unique_ptr<os::ui::Fader> tooltipFader_;
    std::shared_ptr<os::ui::Timer> tooltipTimer_;
    std::atomic<bool> shouldTerminate_{false};
    bool engineStartFailed_ = false;
    mutable std::mutex membersMutex_;
    std::optional<std::string> testGAURL_;
    std::optional<std::string> mConnectedDeviceName_;
    std::string mTooltipMsg_;
    std::atomic<bool> mIsConnected_{false};
    std::atomic<bool> mConnectingAndConnected_{false};

    std::unique_ptr<NPPUpdateWindow> mPopupUpdate_;
    // The start-up update check; joined before the context it uses goes.
    std::thread updateCheckThread_;
    std::unique_ptr<NPPPopup> mPopupConnect_, mPopupDisconnect_, mPopupTerminate_, mPopupUpdateRetry_,
        mPopupUpdateError_, mPopupSoundError_;
    uint32_t shownConfirmDeviceID_ = 0xFFFFFFFFu;

    std::vector<int> systemEventTokens_;
    std::vector<os::ui::NotificationCenter::Token> observerTokens_;
};
