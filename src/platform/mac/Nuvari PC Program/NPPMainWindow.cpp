/*
 * Builds the main window out of six tabs and six pages that share one index, and moves the
 * selected page into view while the others wait past the right edge. Engine notifications enter
 * through callbackFromCore, which checks them, sorts them by type and subtype and hands much of
 * the work to the main queue. Network changes enter through networkStatusChanged, which compares
 * the address with the last one in ipAddr_ and steers the Google sign-in and the device connection
 * by the difference. The connected device's record lives in the NPPContext but is allocated and
 * freed here. A window is constructed first and then woken once with awakeFromNib, as the
 * controller at the end does.
 */
#include "NPPMainWindow.h"

#include <QEvent>
#include <cctype>
#include <cstdio>
#include <QPainter>
#include <QPointer>
#include <cstring>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "NPPDisplaySettingView.h"
#include "NPPGoogleView.h"
#include "NPPHomeView.h"
#include "NPPInfoView.h"
#include "NPPNoticeView.h"
#include "NPPPopup.h"
#include "airplay/airplay_service.h"
#include "client_info.h"
#include "display_helpers.h"
#include "console_log.h"
#include "network/GrowlNetworkUtilities.h"
#include "notification_names.h"
#include "os/machine.h"
#include "os/ui/images.h"
#include "os/ui/main_queue.h"
#include "os_version.h"
#include "trace/trace.h"

// A macro and not a function, so that __FUNCTION__ and __LINE__ name the place that traces.
#define UI_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

#ifndef NUVARI_APP_VERSION
// Used when the build defines no version; subviewSetting sends it in the usage report.
#define NUVARI_APP_VERSION "1.0.0"
#endif

namespace {

using ClientInfo = _NUVARI_UI_REQUEST_CLIENT_INFO;

// Ties a tab to its text id. The tab is looked up by page number, so the order of the table does
// not matter.
struct TabText {
    int64_t page;
    const char* id;
};
constexpr TabText kTabTexts[] = {{NPPPageNumberHome, "T00249"},      {NPPPageNumberInfo, "T00017"},
                                 {NPPPageNumberOption, "T00015"},    {NPPPageNumberAgreement, "T00273"},
                                 {NPPPageNumberDisplaySetting, "T00016"}, {NPPPageNumberGoogle, "T00187"}};

// True up to 10.8. The major version must be exactly 10, so 11.0 is not taken for an old system
// because of its small minor number.
bool belowMavericks() {
    int64_t major = 0, minor = 0;
    getOSVersionInfo(&major, &minor);
    return major == 10 && minor < 9;
}

// The block of a display request: u16 width, u16 height, u32 HiDPI flag,
// little-endian.
struct DisplayRequest {
    uint32_t width, height, hidpi;
};

// Putting the value together byte by byte keeps it independent of the host's byte order and of
// alignment. The bytes 80 07 38 04 01 00 00 00 give width 0x0780 = 1920, height 0x0438 = 1080 and
// flag 1. A short block gives nullopt; bytes after the eighth are ignored.
std::optional<DisplayRequest> readDisplayRequest(const std::vector<uint8_t>& data) {
    if (data.size() < NUVARI_NOTI_DISPLAY_BLOCK_SIZE) return std::nullopt;
    DisplayRequest r;
    r.width = static_cast<uint32_t>(data[0] | (data[1] << 8));
    r.height = static_cast<uint32_t>(data[2] | (data[3] << 8));
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    r.hidpi = static_cast<uint32_t>(data[4]) | (static_cast<uint32_t>(data[5]) << 8) |
              (static_cast<uint32_t>(data[6]) << 16) | (static_cast<uint32_t>(data[7]) << 24);
    return r;
}

}  // namespace

// Creates and places the children. Tab images, titles and notification observers wait for
// awakeFromNib.
NPPMainWindow::NPPMainWindow() : os::ui::Window(os::ui::Window::Level::Normal) {
    setObjectName("NPPMainWindow");
    resize(kWidth, kHeight);
    titleBar_ = new NPPTitleBar(this);
    titleBar_->setGeometry(0, 0, kWidth, 30);
    // Both arrays must follow the order of the NPPPageNumber values, because the loop index is
    // compared with them below. page() and tab() repeat the same order and have to change along
    // with these.
    NPPSelectableButton** tabs[] = {&HomeBtn, &InfoBtn, &OptionBtn, &AgreementBtn, &DisplaySetBtn, &GoogleBtn};
    NPPPageView** pages[] = {&HomePage, &InfoPage, &OptionPage, &agreePage, &displaysetPage, &googlePage};
    // Tabs are 44 high and 52 apart, which leaves a gap of 8: the first sits at y 60, the last at
    // 60 + 5 * 52 = 320. Pages start at x = kWidth, just outside the window, until
    // showSelectedPage moves one in.
    for (int i = 0; i < 6; ++i) {
        *tabs[i] = new NPPSelectableButton(this);
        (*tabs[i])->setGeometry(12, 60 + i * 52, 170, 44);
        // Each page is kept under two pointers to the same object: the general one for the loops
        // over all pages, and the typed one for calls that only this kind of page has.
        if (i == NPPPageNumberHome)
            *pages[i] = homeView_ = new NPPHomeView(this);
        else if (i == NPPPageNumberInfo)
            *pages[i] = infoView_ = new NPPInfoView(this);
        else if (i == NPPPageNumberOption)
            *pages[i] = optionView_ = new NPPOptionView(this);
        else if (i == NPPPageNumberAgreement)
            *pages[i] = agreementView_ = new NPPAgreeementView(this);
        else if (i == NPPPageNumberDisplaySetting)
            *pages[i] = displaySettingView_ = new NPPDisplaySettingView(this);
        else
            *pages[i] = googleView_ = new NPPGoogleView(this);
        // The pages end above the notice strip, which would otherwise lie over their foot.
        (*pages[i])->setGeometry(kWidth, kPageY, kWidth - static_cast<int>(kPageX) - 12, kNoticeY - 4 - kPageY);
    }
    // Passing this as the context object makes Qt drop the connection when the window is
    // destroyed, so the lambda cannot run on a dead window.
    QObject::connect(HomeBtn, &QAbstractButton::clicked, this, [this] { homeBtnTapped(); });
    QObject::connect(InfoBtn, &QAbstractButton::clicked, this, [this] { infoBtnTapped(); });
    QObject::connect(OptionBtn, &QAbstractButton::clicked, this, [this] { optionBtnTapped(); });
    QObject::connect(AgreementBtn, &QAbstractButton::clicked, this, [this] { agreeBtnTapped(); });
    QObject::connect(DisplaySetBtn, &QAbstractButton::clicked, this, [this] { displaysetBtnTapped(); });
    QObject::connect(GoogleBtn, &QAbstractButton::clicked, this, [this] { googleBtnTapped(); });
    bitRate_ = new QComboBox(this);
    // bitrateSelected parses the entry's text back into a number, so entries must stay plain
    // integers without a unit.
    for (const char* rate : {"500", "1000", "2000", "4000", "8000"}) bitRate_->addItem(rate);
    bitRate_->setGeometry(12, kHeight - 40, 120, 26);
    bitRate_->hide();
    // The notice strip runs along the foot of the page area, below the pages.
    noticeView_ = new NPPNoticeView(this);
    noticeView_->setGeometry(static_cast<int>(kPageX) + 12, kNoticeY, kWidth - static_cast<int>(kPageX) - 36, 26);
    // activated is emitted for a choice by the user and not for a change made in code, so filling
    // or setting the box does not write settings.
    QObject::connect(bitRate_, &QComboBox::activated, this, [this](int index) { bitrateSelected(index); });
    // Differs from the tag of the page shown first, so the first showSelectedPage counts as a
    // change and sends pageChanged.
    currentPageNumber_ = NPPPageNumberNone;
    // Has to exist before subviewSetting, which reads the first address through its dynStore.
    networkMonitor_ = std::make_unique<HWGrowlNetworkMonitor>();
    GAWebView = os::machine().webViews().makeView("usage");
    GAConnectTimeWebView = os::machine().webViews().makeView("connection time");
    optionView_->contents()->setOptionContentsDelegate(this);
}

// The observers hold a bare this, so they must be gone before the window is.
NPPMainWindow::~NPPMainWindow() {
    for (auto token : observers_) os::ui::NotificationCenter::defaultCenter().removeObserver(token);
}

void NPPMainWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A missing image gives a null pixmap and the window is then left unpainted here; otherwise
    // the image is stretched over the whole window.
    const QPixmap background = os::ui::imageNamed("nuvari_pc_program_mac_main_bg.png");
    if (!background.isNull()) painter.drawPixmap(rect(), background);
}

void NPPMainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) titleBar_->setFocusState(isActiveWindow());
    os::ui::Window::changeEvent(event);
}

// Numbers outside 0 to 5 give nullptr, which selectPageWithPageNum relies on to ignore unknown
// pages.
NPPPageView* NPPMainWindow::page(int64_t number) const {
    NPPPageView* const pages[] = {HomePage, InfoPage, OptionPage, agreePage, displaysetPage, googlePage};
    return number >= 0 && number < 6 ? pages[number] : nullptr;
}

NPPSelectableButton* NPPMainWindow::tab(int64_t number) const {
    NPPSelectableButton* const tabs[] = {HomeBtn, InfoBtn, OptionBtn, AgreementBtn, DisplaySetBtn, GoogleBtn};
    return number >= 0 && number < 6 ? tabs[number] : nullptr;
}

// Call it once per window: each call would register the three observers again, and every
// notification would then be handled twice. The subviews are set up first, so that a notification
// meets a window that is ready.
void NPPMainWindow::awakeFromNib() {
    subviewSetting();
    auto& center = os::ui::NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(kFennimarNotificationCallbackFromCore,
                                            [this](const os::ui::Notification& n) { callbackFromCore(n); }));
    observers_.push_back(center.addObserver(kNPPNetworkStatusChanged,
                                            [this](const os::ui::Notification& n) { networkStatusChanged(&n); }));
    observers_.push_back(center.addObserver(kFennimarNotificationGoogleLogin,
                                            [this](const os::ui::Notification& n) { processGoogleLogin(n); }));
    homeView_->setGAWebView(GAWebView.get());
}

void NPPMainWindow::subviewSetting() {
    // This first address is the baseline for networkStatusChanged; without it the first network
    // notification would look like a network that has just come up.
    ipAddr_ = GrowlNetworkUtilities::getPrimaryIPOfType("IPv4", networkMonitor_->dynStore());
    homeView_->setIpAddr(ipAddr_);
    titleBar_->subviewSetting();
    titleBar_->setDelegate(this);
    titleBar_->set_titleBarDelegate(this);
    for (NPPPageView* p : {InfoPage, HomePage, displaysetPage, googlePage}) p->subviewSetting();
    for (int i = 0; i < 6; ++i) {
        NPPSelectableButton* t = tab(i);
        t->setUnselectedDownImg("nuvari_pc_program_mac_nor_td_bt.png");
        t->setUnselectedUpImg("nuvari_pc_program_mac_nor_tu_bt.png");
        t->setSelectedDownImg("nuvari_pc_program_mac_sel_td_bt.png");
        t->setSelectedUpImg("nuvari_pc_program_mac_sel_tu_bt.png");
    }
    AppDelegate* app = AppDelegate::shared();
    // Applying the stored language again sends the first titles down the same path as a later
    // change of language.
    if (app && app->nppContext()) languageChanged(app->nppContext()->currentLanguage());
    for (int i = 0; i < 6; ++i) tab(i)->setSelected(i == NPPPageNumberHome);
    if (belowMavericks()) {
        // The web sign-in needs a newer system; its tab stays, disabled.
        GoogleBtn->setEnabled(false);
        // The two tabs trade places, Google from y 320 to y 216 and Agreement the other way. The
        // frame is saved first because the next line overwrites it. Clicks and selection go by
        // pointer, so the swap does not affect them.
        const QRect google = GoogleBtn->geometry();
        GoogleBtn->setGeometry(AgreementBtn->geometry());
        AgreementBtn->setGeometry(google);
    }
    // The name appears twice because the address prefix ends in "category=": the first is the
    // category's value, the second the parameter that carries the version, as in
    // category=pc_program_version&pc_program_version=1.0.0.
    GAWebView->load(usageReportAddress(std::string("pc_program_version&pc_program_version=") + NUVARI_APP_VERSION));
    noticeView_->loadNotice();
    // Comes after the titles and tab images are set, and sends the pages their first pageChanged.
    showSelectedPage(HomePage);
}

void NPPMainWindow::subviewCleaning() { displaysetPage->subviewCleaning(); }

void NPPMainWindow::selectPageWithPageNum(int64_t number) {
    if (NPPPageView* p = page(number)) showSelectedPage(p);
}

// Pages are moved and not hidden: the shown one goes to kPageX, the others to the window's right
// edge. Showing the current page again repeats the layout but sends no pageChanged.
void NPPMainWindow::showSelectedPage(NPPPageView* shown) {
    if (!shown) return;
    const int contentWidth = width();
    for (int i = 0; i < 6; ++i) {
        NPPPageView* p = page(i);
        const QRect frame = p->geometry();
        const int x = p == shown ? static_cast<int>(kPageX) : contentWidth;
        p->setGeometry(x, frame.y(), frame.width(), frame.height());
    }
    for (int i = 0; i < 6; ++i) tab(i)->setSelected(page(i) == shown);
    if (currentPageNumber_ != shown->tag()) {
        // All six pages are told, not just the new one, so that the page being left can react too.
        // The current number changes only after the last of them has returned.
        for (int i = 0; i < 6; ++i) page(i)->pageChanged(shown->tag());
        currentPageNumber_ = shown->tag();
    }
}

// Gives nullopt without an application object or context, which callers treat as "leave the text
// as it is".
std::optional<std::string> NPPMainWindow::currentTableText(const std::string& language, const std::string& id) const {
    AppDelegate* app = AppDelegate::shared();
    if (!app || !app->nppContext()) return std::nullopt;
    return app->nppContext()->tableText(language, id);
}

void NPPMainWindow::languageChanged(const std::string& language) {
    AppDelegate* app = AppDelegate::shared();
    if (!app || !app->nppContext()) return;
    // The context gets the new language before the tray, the pages and the notice strip are told,
    // so whoever asks the context during the update finds the new one.
    app->nppContext()->setCurrentLanguage(language);
    app->setTrayLanguageWithLanguageName(language);
    app->setTooltipLanguageWithLanguageName(language);
    setStringWithLanguage(language);
    for (NPPPageView* p : {HomePage, InfoPage, OptionPage, agreePage, displaysetPage, googlePage})
        p->setStringWithLanguage(language);
    noticeView_->languageChanged();
}

void NPPMainWindow::setStringWithLanguage(const std::string& language) {
    for (const auto& t : kTabTexts) {
        // A text missing from the table leaves the tab's previous title in place.
        if (auto text = currentTableText(language, t.id)) tab(t.page)->setTitle(*text);
    }
    // Must follow the loop, which has just given this tab its title, and must run on each language
    // change for the same reason.
    if (belowMavericks()) GoogleBtn->setTitle("");
}

// Closing only takes the window off the screen; the object, its observers and the engine
// notifications carry on.
void NPPMainWindow::CloseBtnTapped() {
    orderOut();
    if (AppDelegate* app = AppDelegate::shared()) app->showTooltip();
}

void NPPMainWindow::bitrateSelected(int index) {
    AppDelegate* app = AppDelegate::shared();
    if (!app || !app->nppContext() || index < 0 || index >= bitRate_->count()) return;
    const int kbps = bitRate_->itemText(index).toInt();
    NPPContext* context = app->nppContext();
    // The entry "2000" is stored as 2000000. The context is changed first, since both save calls
    // come after it and take no value of their own.
    context->setScreenBitrate(kbps * 1000);
    context->saveDefaultSetting();
    context->saveUserSettingToCore();
}

// --- engine notifications ---

void NPPMainWindow::callbackFromCore(const os::ui::Notification& notification) {
    // The notification's object is an array: client, type, subtype and, for display requests, a
    // data block as the fourth element. The first three are required.
    const auto client = arrayNumber(notification.object, 0);
    const auto type = arrayNumber(notification.object, 1);
    const auto subType = arrayNumber(notification.object, 2);
    if (!client || !type || !subType) {
        UI_TRACE(DBG_LEVEL_ERR, "engine notification without client, type and subtype (%zu elements)",
                 arrayCount(notification.object));
        return;
    }
    AppDelegate* app = AppDelegate::shared();
    if (!app || !app->nppContext()) return;
    const uint32_t clientID = static_cast<uint32_t>(*client);
    // Posted work may run after the window is gone. QPointer turns null when the window is
    // destroyed, and the work is then dropped.
    QPointer<NPPMainWindow> self(this);
    const auto onMain = [self](std::function<void(NPPMainWindow&)> work) {
        os::ui::postToMain([self, work] {
            if (self) work(*self);
        });
    };

    if (*type == NUVARI_NOTI_TYPE_INITIALIZE) {
        switch (*subType) {
            case NUVARI_NOTI_SUBTYPE_INITIALIZE_START:
                notiInitializeStart(app, clientID);
                return;
            case NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP:
                onMain([app](NPPMainWindow&) { app->setMConnectingAndConnected(false); });
                notiInitializeStop(app, clientID);
                return;
            case NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION:
                notiInitializeConfirmation(app, clientID);
                return;
            case NUVARI_NOTI_SUBTYPE_INITIALIZE_SETDEVICE:
                onMain([app](NPPMainWindow&) { app->setMConnectingAndConnected(true); });
                optionView_->setEnableOptions(false);
                return;
            case NUVARI_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED:
                onMain([](NPPMainWindow& w) { w.notiInitializeScreenModeChangeEvent(); });
                return;
            case NUVARI_NOTI_SUBTYPE_ERROR_SOUND:
                onMain([](NPPMainWindow& w) { w.showPopupWithSoundErrorMsg(); });
                return;
            case NUVARI_NOTI_SUBTYPE_ERROR_SOUND_MOJAVE:
                onMain([](NPPMainWindow& w) { w.showPopupWithSoundErrorMsgMojave(); });
                return;
            default:
                return;
        }
    }
    if (*type == NUVARI_NOTI_TYPE_GOOGLE) {
        // Takes the sign-in subtypes as one unbroken range from login success to logout error; a
        // new subtype is passed on only if its value lies between the two.
        if (*subType >= NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS && *subType <= NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR) {
            const int32_t status = *subType;
            onMain([status](NPPMainWindow& w) { w.updateGoogleLoginStatus(status); });
        }
        return;
    }
    if (*type != NUVARI_NOTI_TYPE_CHANGE) return;
    const std::vector<uint8_t>* data = arrayData(notification.object, 3);
    switch (*subType) {
        case NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION:
        case NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY: {
            if (!data) return;
            // Checked here, before posting, for both subtypes, although only the resolution change
            // goes on to read the values.
            if (data->size() < NUVARI_NOTI_DISPLAY_BLOCK_SIZE) {
                UI_TRACE(DBG_LEVEL_ERR, "display request of %zu bytes ignored, subtype: %d", data->size(), *subType);
                return;
            }
            // Copied because the posted work runs later, when the notification and its data need
            // not exist any more.
            const std::vector<uint8_t> block = *data;
            if (*subType == NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION)
                onMain([block](NPPMainWindow& w) { w.change_resolution_main_thread(block); });
            else
                onMain([block](NPPMainWindow& w) { w.enable_airplay_main_thread(block); });
            return;
        }
        case NUVARI_NOTI_SUBTYPE_DISABLE_AIRPLAY:
            onMain([](NPPMainWindow& w) { w.disable_airplay_main_thread(); });
            return;
        case NUVARI_NOTI_SUBTYPE_AIRPLAY_MODE_SEPARATE_DISPLAY:
            onMain([](NPPMainWindow& w) { w.airplay_mode_separate_display(); });
            return;
        default:
            return;
    }
}

// Needs the application object and its context to exist. Does nothing when no device is stored, so
// it may be called without checking first.
void NPPMainWindow::dropStoredDevice() {
    AppDelegate* app = AppDelegate::shared();
    NPPContext* context = app->nppContext();
    ClientInfo* stored = context->connectedDeviceInfo();
    if (!stored) return;
    // The name is copied out before the record is deleted, because updateMainUI still needs it.
    // The context's pointer is cleared before the delete, so nobody can reach the freed record
    // through it.
    const std::string name = deviceNameOf(*stored);
    context->setConnectedDeviceInfo(nullptr);
    delete stored;
    updateMainUI(name, 5);
}

void NPPMainWindow::notiInitializeStart(AppDelegate* app, uint32_t clientID) {
    optionView_->setEnableOptions(true);
    ClientInfo record;
    // ClientID tells the engine which client is meant; everything else starts as zero, so fields
    // the engine does not fill hold no stray values.
    std::memset(&record, 0, sizeof record);
    record.ClientID = clientID;
    const long result = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &record);
    QPointer<NPPMainWindow> self(this);
    // The record and the result are captured by value, because this function may have returned by
    // the time the lambda runs.
    os::ui::postToMain([self, app, record, result] {
        if (!self) return;
        NPPContext* context = app->nppContext();
        if (result < 0) {
            // No record for this start: whatever was shown is gone too.
            self->dropStoredDevice();
            return;
        }
        // A second start while a device is shown: the old one is taken off
        // the screen before the new one is shown.
        if (context->connectedDeviceInfo()) self->dropStoredDevice();
        // The context holds this copy as a bare pointer, and dropStoredDevice is what frees it.
        // Storing another record without dropping the old one first would leak it.
        auto* info = new ClientInfo(record);
        context->setConnectedDeviceInfo(info);
        self->updateMainUI(deviceNameOf(*info), info->DeviceInfo.NetworkType);
        self->sendGAConnectionTime("connection_time");
        _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO extended{};
        if (app->getExtendDisplayInfoUsingScreen(&extended)) {
            // Enough for any two ints: 11 characters each, the X and the terminator make 24.
            char size[32];
            std::snprintf(size, sizeof size, "%dX%d", extended.Width, extended.Height);
            self->sendGAResolution(size);
        } else {
            DbgOut(DBG_AREA_UI, DBG_LEVEL_INFO, __FUNCTION__, __LINE__, 1, "extend display not found");
        }
    });
    // Last, once the window's update is on its way, and on this thread, for
    // they are slow: the system profiler's answer and the separate-display script.
    if (result >= 0 && isHighSierraOrGreater()) {
        ZKAirPlayService* service = app->m_airplay_service();
        // The script runs only while the receiver's socket is connected and the virtual display
        // mirrors; a display that is already separate is left alone.
        if (service && service->airplay_socket_connected() && app->isVirtualDisplayMirrorMode())
            service->applescript_airplay_use_as_separate_display();
    }
}

void NPPMainWindow::notiInitializeStop(AppDelegate* app, uint32_t clientID) {
    optionView_->setEnableOptions(true);
    QPointer<NPPMainWindow> self(this);
    os::ui::postToMain([self, app, clientID] {
        if (!self) return;
        // Both popups are closed whichever client has stopped; only the stored device below is
        // tied to the client's ID.
        if (NPPPopup* popup = app->mPopupConnect(); popup && popup->isVisible()) popup->hidePopup();
        if (NPPPopup* popup = app->mPopupDisconnect(); popup && popup->isVisible()) popup->hidePopup();
        ClientInfo* stored = app->nppContext()->connectedDeviceInfo();
        // A stop that arrives late for an earlier client does not match and leaves the device now
        // shown in place.
        if (stored && stored->ClientID == clientID) {
            self->dropStoredDevice();
            self->sendGAConnectionTime("");
        }
    });
}

void NPPMainWindow::notiInitializeConfirmation(AppDelegate* app, uint32_t clientID) {
    ClientInfo record;
    std::memset(&record, 0, sizeof record);
    record.ClientID = clientID;
    const long result = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &record);
    QPointer<NPPMainWindow> self(this);
    os::ui::postToMain([self, app, record, result, clientID] {
        if (!self) return;
        NPPContext* context = app->nppContext();
        // Remembered even when the client's record could not be read, since the popup appears in
        // that case too.
        context->setConfirmDeviceID(clientID);
        // Stands as the whole message when either the record or the text is missing.
        std::string message = "No Name";
        auto text = context->tableText("T00007");
        if (result >= 0 && text) {
            message = *text;
            // The first placeholder is replaced by the shortened device name; 13 is the length of
            // "[CLIENT_NAME]". A text without the placeholder is shown unchanged.
            const auto at = message.find("[CLIENT_NAME]");
            if (at != std::string::npos)
                message.replace(at, 13, NPPPopup::getDeviceNameWithString(deviceNameOf(record), 377.0));
        }
        self->showConfirmPopup(message);
    });
}

void NPPMainWindow::showConfirmPopup(const std::string& message) {
    if (AppDelegate* app = AppDelegate::shared()) app->showPopupWithMsg(message, NPPPopupTypeConnect);
}

// Arriving and departing devices both pass through here, which keeps the tray, its tooltip and the
// home page in step.
void NPPMainWindow::updateMainUI(const std::optional<std::string>& name, int64_t networkType) {
    AppDelegate* app = AppDelegate::shared();
    if (!app) return;
    app->setConnectedDeviceName(name);
    app->setTrayConnectionType(networkType);
    app->setTrayTooltipWithDeviceName(name);
    homeView_->updateCurrentStatus(name);
    bitRate_->hide();
}

void NPPMainWindow::notiInitializeScreenModeChangeEvent() {
    // The notification carries no mode, so the current one is fetched from the engine and then
    // given to both the context and the options page.
    _NUVARI_UI_REQUEST_USER_SETTING setting;
    std::memset(&setting, 0, sizeof setting);
    NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_GET_USER_SETTING, &setting);
    AppDelegate* app = AppDelegate::shared();
    if (!app) return;
    app->nppContext()->setScreenMode(setting.ScreenMode);
    optionView_->ChangeScreenMode(setting.ScreenMode);
}

void NPPMainWindow::showPopupWithSoundErrorMsg() {
    AppDelegate* app = AppDelegate::shared();
    NPPContext* context = app->nppContext();
    DbgOut(DBG_AREA_UI, DBG_LEVEL_INFO, __FUNCTION__, __LINE__, 1, "sound error, app.nppContext.soundErrorChecked: %d",
           context->soundErrorChecked() ? 1 : 0);
    // Once the flag is set, the popup stays away and only the trace above remains. A missing text
    // still opens the popup, with an empty message.
    if (!context->soundErrorChecked())
        app->showPopupWithMsg(context->GetStrings("T00413").value_or(""), NPPPopupTypeSoundError);
}

void NPPMainWindow::showPopupWithSoundErrorMsgMojave() {
    AppDelegate* app = AppDelegate::shared();
    NPPContext* context = app->nppContext();
    DbgOut(DBG_AREA_UI, DBG_LEVEL_INFO, __FUNCTION__, __LINE__, 1,
           "sound error, app.nppContext.soundErrorCheckedMojave: %d", context->soundErrorCheckedMojave() ? 1 : 0);
    // Has its own flag and text, so silencing the other sound message does not silence this one.
    if (!context->soundErrorCheckedMojave())
        app->showPopupWithMsg(context->GetStrings("T00418").value_or(""), NPPPopupTypeSoundErrorMojave);
}

void NPPMainWindow::change_resolution_main_thread(const std::vector<uint8_t>& data) {
    auto request = readDisplayRequest(data);
    if (!request) return;
    DbgOut(DBG_AREA_UI, DBG_LEVEL_TRACE, __FUNCTION__, __LINE__, 1, "request resolution, width: %d, height: %d, hidpi: %d",
           static_cast<int>(request->width), static_cast<int>(request->height), static_cast<int>(request->hidpi));
    // With the flag set, both sides are halved before the mode is looked for: 2880 x 1800 becomes
    // 1440 x 900, and an odd side loses its half. The flag itself is still passed on, so that the
    // display page knows which kind of mode is wanted.
    if (request->hidpi != 0) {
        request->width /= 2;
        request->height /= 2;
    }
    displaySettingView_->changeDisplayMode(static_cast<int32_t>(request->width), static_cast<int32_t>(request->height),
                                           static_cast<int32_t>(request->hidpi));
}

namespace {

// The receiver exists from 10.13 on; a request without one is only traced.
ZKAirPlayService* airPlayService(const char* what) {
    // Callers must test the result for null. The argument completes the traced sentence, as in "no
    // AirPlay receiver to stop".
    AppDelegate* app = AppDelegate::shared();
    ZKAirPlayService* service = app ? app->m_airplay_service() : nullptr;
    if (!service) DbgOut(DBG_AREA_UI, DBG_LEVEL_WARN, __FUNCTION__, __LINE__, 1, "no AirPlay receiver to %s", what);
    return service;
}

}  // namespace

// Every enable is a fresh announcement and a fresh connect attempt.
void NPPMainWindow::enable_airplay_main_thread(const std::vector<uint8_t>&) {
    // The request's data block is not read; its arrival alone restarts the receiver.
    if (ZKAirPlayService* service = airPlayService("start")) {
        service->stop_service();
        service->start_service();
    }
}

void NPPMainWindow::disable_airplay_main_thread() {
    if (ZKAirPlayService* service = airPlayService("stop")) service->stop_service();
}

void NPPMainWindow::airplay_mode_separate_display() {
    if (ZKAirPlayService* service = airPlayService("make a separate display"))
        service->applescript_airplay_use_as_separate_display();
}

// --- network and sign-in ---

void NPPMainWindow::networkStatusChanged(const os::ui::Notification*) {
    // Compares the address now with the one of the last call and acts on the four combinations of
    // present and absent. The notification is not used, which lets updateGoogleLoginStatus pass
    // nullptr.
    const auto current = GrowlNetworkUtilities::getPrimaryIPOfType("IPv4", networkMonitor_->dynStore());
    const auto previous = ipAddr_;
    DbgOut(DBG_AREA_UI, DBG_LEVEL_TRACE, __FUNCTION__, __LINE__, 1, "current: %s, previous: %s",
           current ? current->c_str() : "(null)", previous ? previous->c_str() : "(null)");
    const auto sameIgnoringCase = [](const std::string& a, const std::string& b) {
        // The sizes are compared first because std::equal reads as many characters of b as a has.
        // Ignoring case matters for addresses with hexadecimal letters.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    bool disconnectRule = false;
    if (current && !previous) {
        noticeView_->reloadNotice();
        process_google_using_network_status(1);
    } else if (current && previous) {
        // An unchanged address must not touch the sign-in: updateGoogleLoginStatus comes through
        // here after each status change, and a restart at this point would log out a fresh login.
        if (!sameIgnoringCase(*current, *previous)) process_google_using_network_status(2);
    } else if (!current && previous) {
        process_google_using_network_status(0);
        disconnectRule = true;
    } else {
        googleView_->enableControls(false);
        disconnectRule = true;
    }
    AppDelegate* app = AppDelegate::shared();
    if (disconnectRule && app && app->nppContext()) {
        ClientInfo* stored = app->nppContext()->connectedDeviceInfo();
        // Without an address, a device whose network type is neither 1 nor 2 is disconnected just
        // as if the user had accepted the disconnect popup. Types 1 and 2 stay connected.
        if (stored && stored->DeviceInfo.NetworkType != 1 && stored->DeviceInfo.NetworkType != 2)
            app->doSomethingWithPopupType(NPPPopupTypeDisconnect, NPPPopupButtonTypeAccept);
    }
    // Becomes the baseline for the next call, so it has to be stored in all four cases, including
    // the loss of the address.
    ipAddr_ = current;
    homeView_->setIpAddr(current);
    homeView_->updateNetworkInfo();
    optionView_->networkTableUpdate();
}

// Status 1 means an address has appeared, 2 that it has changed and 0 that it is gone.
void NPPMainWindow::process_google_using_network_status(int status) {
    consoleLog("process_google_using_network_status, status: %d", status);
    AppDelegate* app = AppDelegate::shared();
    if (!app || !app->nppContext()) return;
    NPPContext* context = app->nppContext();
    const bool signedIn = context->google_login_status() == NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS;
    auto& center = os::ui::NotificationCenter::defaultCenter();
    switch (status) {
        case 1:
            center.post(kFennimarNotificationGoogleLogin);
            googleView_->enableControls(true);
            break;
        case 2:
            if (signedIn) {
                NuvariLibGoogleLogout();
                // Holds up the calling thread for a second after the logout request, before the
                // controls and the status change.
                os::machine().clock().sleepFor(std::chrono::seconds(1));
            }
            googleView_->enableControls(false);
            // Must come before the post: processGoogleLogin skips the automatic login while the
            // status still says success, so the new address would be left without a sign-in.
            context->setGoogle_login_status(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS);
            center.post(kFennimarNotificationGoogleLogin);
            googleView_->enableControls(true);
            break;
        case 0:
            if (signedIn) {
                NuvariLibGoogleLogout();
                os::machine().clock().sleepFor(std::chrono::seconds(1));
            }
            googleView_->enableControls(false);
            break;
        default:
            break;
    }
}

void NPPMainWindow::processGoogleLogin(const os::ui::Notification&) {
    AppDelegate* app = AppDelegate::shared();
    if (!app || !app->nppContext()) return;
    NPPContext* context = app->nppContext();
    // The status test keeps a repeated notification from starting a second login over one that has
    // succeeded.
    if (context->useGoogleAutoLogin() && context->google_login_status() != NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS) {
        DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_TRACE, __FUNCTION__, __LINE__, 1, "run google auto login");
        googleView_->doGoogleLogin(app);
    }
}

void NPPMainWindow::updateGoogleLoginStatus(int32_t status) {
    // The page gets the new status first; the network pass after it then refreshes the home and
    // options pages.
    googleView_->setLoginStatus(status);
    networkStatusChanged(nullptr);
}

// --- usage reports ---

std::string NPPMainWindow::usageReportAddress(const std::string& tail) {
    // Ends in "category=", so the tail has to begin with the category's value. A replacement from
    // testGAURL needs the same ending; an empty one is ignored.
    std::string prefix = "https://www.zelkora.com/product/nuvari/binary/fennimar/PCGA.html?category=";
    if (AppDelegate* app = AppDelegate::shared()) {
        if (auto override = app->testGAURL(); override && !override->empty()) prefix = *override;
    }
    // Characters an address may not hold are escaped as UTF-8; "?", "&", "=",
    // "/" and ":" and the other legal characters stay.
    const std::string address = prefix + tail;
    // The percent sign is not in the list, so the tail must come unescaped: "%20" would turn into
    // "%2520".
    static const char* const kLegal = "!#$&'()*+,-./:;=?@_~";
    std::string escaped;
    for (unsigned char c : address) {
        // The test for zero is needed because strchr also finds the string's terminator. A space
        // becomes %20, and a letter of two UTF-8 bytes such as C3 A9 becomes %C3%A9.
        if (std::isalnum(c) || (c != 0 && c < 0x80 && std::strchr(kLegal, c))) {
            escaped += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the terminator.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    return escaped;
}

void NPPMainWindow::sendGAConnectionTime(const std::string& text) {
    // The text serves only as a switch between clearing the view and reporting; its content is not
    // sent, for the address below is fixed.
    if (text.empty()) {
        GAConnectTimeWebView->load("");
        return;
    }
    GAConnectTimeWebView->load(usageReportAddress("connection_time&connection_time=connection_time"));
}

void NPPMainWindow::sendGAResolution(const std::string& text) {
    // Uses the same view as the version report and replaces what that has loaded, while the
    // connection time keeps a view of its own. A text of 1920X1080 ends the address in
    // resolution&resolution=1920X1080.
    GAWebView->load(usageReportAddress("resolution&resolution=" + text));
}

// --- controller ---

void NPPWindowController::loadWindow() {
    // Makes repeated calls harmless, so that awakeFromNib runs once for the window.
    if (window_) return;
    // The pointer is set before awakeFromNib runs, so a call that comes back to loadWindow
    // meanwhile finds this window and does not build a second one.
    window_ = std::make_unique<NPPMainWindow>();
    window_->awakeFromNib();
}

void NPPWindowController::showWindow() {
    // Builds the window on first use; after a close, the same window with its state is brought
    // back.
    loadWindow();
    window_->makeKeyAndOrderFront();
}
