// The main window: a title bar, six page tabs with their pages, a bit-rate
// choice, and the dispatcher of engine notifications. Connection start, stop,
// confirmation and device information begin on the engine's notification
// thread; every change of windows, popups, pages and the connected-device
// record is handed to the main thread in the order of the notifications, and
// no handler waits for the main thread.
#pragma once

#include <QComboBox>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NPPOptionView.h"
#include "NPPPageView.h"
#include "NPPPushButton.h"
#include "NPPTitleBar.h"
#include "network/HWGrowlNetworkMonitor.h"
#include "nuvarilib_core/nuvarilib.h"
#include "os/ui/notification_center.h"
#include "os/web_views.h"
#include "os/ui/window.h"

class AppDelegate;
class NPPAgreeementView;
class NPPDisplaySettingView;
class NPPGoogleView;
class NPPHomeView;
class NPPNoticeView;
class NPPInfoView;

class NPPMainWindow : public os::ui::Window, public NPPTitleBarDelegate, public NPPOptionContentsDelegate {
public:
    static constexpr int kWidth = 720, kHeight = 480;
    static constexpr double kPageX = 193.0;
    // The pages' top, and the notice strip's, which the pages end above.
    static constexpr int kPageY = 40, kNoticeY = kHeight - 40;

    NPPMainWindow();
    ~NPPMainWindow() override;

    void awakeFromNib();
    void subviewSetting();
    void subviewCleaning();

    // --- engine notifications ---
    void callbackFromCore(const os::ui::Notification& notification);
    void notiInitializeStart(AppDelegate* app, uint32_t clientID);
    void notiInitializeStop(AppDelegate* app, uint32_t clientID);
    void notiInitializeConfirmation(AppDelegate* app, uint32_t clientID);
    void notiInitializeScreenModeChangeEvent();
    void showPopupWithSoundErrorMsg();
    void showPopupWithSoundErrorMsgMojave();
    void change_resolution_main_thread(const std::vector<uint8_t>& data);
    void enable_airplay_main_thread(const std::vector<uint8_t>& data);
    void disable_airplay_main_thread();
    void airplay_mode_separate_display();
    void updateMainUI(const std::optional<std::string>& name, int64_t networkType);
    void showConfirmPopup(const std::string& message);

    // --- network and sign-in ---
    void networkStatusChanged(const os::ui::Notification* notification);
    void process_google_using_network_status(int status);
    void processGoogleLogin(const os::ui::Notification& notification);
    void updateGoogleLoginStatus(int32_t status);
    // The Mac's address as the window last saw it (the home page shows it).
    std::optional<std::string> ipAddr() const { return ipAddr_; }

    // --- pages ---
    void selectPageWithPageNum(int64_t page);
    void showSelectedPage(NPPPageView* page);
    void homeBtnTapped() { showSelectedPage(HomePage); }
    void infoBtnTapped() { showSelectedPage(InfoPage); }
    void optionBtnTapped() { showSelectedPage(OptionPage); }
    void agreeBtnTapped() { showSelectedPage(agreePage); }
    void displaysetBtnTapped() { showSelectedPage(displaysetPage); }
    void googleBtnTapped() { showSelectedPage(googlePage); }
    void languageChanged(const std::string& language) override;
    void setStringWithLanguage(const std::string& language);
    int64_t currentPageNumber() const { return currentPageNumber_; }
    NPPPageView* page(int64_t number) const;
    NPPDisplaySettingView* displaySettingView() const { return displaySettingView_; }
    NPPGoogleView* googleView() const { return googleView_; }
    NPPHomeView* homeView() const { return homeView_; }
    NPPInfoView* infoView() const { return infoView_; }
    NPPOptionView* optionView() const { return optionView_; }
    NPPAgreeementView* agreementView() const { return agreementView_; }
    NPPSelectableButton* tab(int64_t number) const;

    void CloseBtnTapped();
    void bitrateSelected(int index);
    void titleBarCloseClicked() override { CloseBtnTapped(); }
    bool canBecomeKeyWindow() const { return true; }

    // Usage reports: pages loaded into the two hidden web views.
    void sendGAConnectionTime(const std::string& text);
    void sendGAResolution(const std::string& text);
    // The address a report loads: the override or the default prefix, the
    // tail, escaped as a web address.
    static std::string usageReportAddress(const std::string& tail);

    NPPTitleBar* titleBar() const { return titleBar_; }
    QComboBox* bitRate() const { return bitRate_; }
    NPPNoticeView* noticeView() const { return noticeView_; }
    HWGrowlNetworkMonitor* networkMonitor() const { return networkMonitor_.get(); }

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<std::string> currentTableText(const std::string& language, const std::string& id) const;
    void dropStoredDevice();

    NPPSelectableButton *HomeBtn, *InfoBtn, *OptionBtn, *AgreementBtn, *DisplaySetBtn, *GoogleBtn;
    NPPPageView *HomePage, *InfoPage, *OptionPage, *agreePage, *displaysetPage, *googlePage;
    NPPDisplaySettingView* displaySettingView_;
    NPPGoogleView* googleView_;
    NPPHomeView* homeView_;
    NPPInfoView* infoView_;
    NPPOptionView* optionView_;
    NPPAgreeementView* agreementView_;
    NPPTitleBar* titleBar_;
    QComboBox* bitRate_;
    NPPNoticeView* noticeView_;
    int64_t currentPageNumber_ = NPPPageNumberNone;
    std::unique_ptr<HWGrowlNetworkMonitor> networkMonitor_;
    std::optional<std::string> ipAddr_;
    std::unique_ptr<os::WebViews::View> GAWebView, GAConnectTimeWebView;
    std::vector<os::ui::NotificationCenter::Token> observers_;
};

// The main window's controller: loads the window once and shows it.
class NPPWindowController {
public:
    explicit NPPWindowController(const std::string& nibName) : nibName_(nibName) {}
    void loadWindow();
    void showWindow();
    NPPMainWindow* window() const { return window_.get(); }

private:
    std::string nibName_;
    std::unique_ptr<NPPMainWindow> window_;
};
