/*
 * Builds the home page and keeps it in step with the engine's record of the connected device.
 * updateCurrentStatus reads that record and switches the page between its connected and
 * disconnected forms; while connected, a repeating timer calls timeoutHandler, which redraws the
 * time and asks the engine for a new byte count. The timer ends when the record is gone, when the
 * disconnected form is shown, when the stop notification arrives or when the page is destroyed.
 * The get...String methods turn the stored values into styled text and change nothing, so a caller
 * updates the value first and then puts the new string in its field.
 */
#include "NPPHomeView.h"

#include <QPointer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "NPPMainWindow.h"
#include "NPPPopup.h"
#include "client_info.h"
#include "notification_names.h"
#include "os/machine.h"
#include "os/ui/images.h"
#include "os/ui/timer.h"
#include "text_units.h"
#include "trace/trace.h"

namespace {

// Longest host name shown whole, counted in QString units; a longer one is cut and gets "...".
constexpr int kHostNameCharacters = 12;
// Far wider than the device line, so a long name is measured at its full length. Wrapped at the
// width of the field, it would hide the overflow that fittedDeviceName looks for.
constexpr double kDeviceNameMeasureLimit = 5000;

// Null while there is no application delegate, so callers test the result before they use it.
NPPContext* context() {
    AppDelegate* app = AppDelegate::shared();
    return app ? app->nppContext() : nullptr;
}

std::optional<std::string> currentText(const std::string& id) {
    NPPContext* c = context();
    return c ? c->tableText(id) : std::nullopt;
}

// Used both to measure the device name and to draw it. The two must agree, or a name that was
// measured as fitting could overflow its field.
os::ui::TextStyle deviceNameStyle() {
    os::ui::TextStyle s;
    s.family = "HelveticaNeue";
    s.pointSize = 22;
    s.color = os::ui::Color::gray(71.0 / 255);
    s.hasShadow = true;
    s.shadowColor = os::ui::Color{1, 1, 1, 1};
    s.shadowDy = -1;
    s.kerning = 1;
    s.alignment = os::ui::TextStyle::Alignment::Left;
    return s;
}

// "00", "0N" or "N" for a part of the time line.
std::string twoDigits(long value) {
    // 32 characters hold any long with its sign. The zero is put before any value below 10, so a
    // negative one would come out as "0-5"; getConnectedTimeString clamps its seconds at 0 first.
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "0%ld" : "%ld", value);
    return text;
}

}  // namespace

// The widgets are children of the page, so Qt deletes them with it. Captions and values share the
// loop index, which keeps both arrays in the same row order: the rows lie at y = 120, 160 and 200.
NPPHomeView::NPPHomeView(QWidget* parent) : NPPPageView(NPPPageNumberHome, parent) {
    setObjectName("NPPHomeView");
    connTypeImg_ = new QLabel(this);
    connTypeImg_->setGeometry(30, 36, 40, 40);
    connectedDeviceName_ = new NPPTextField(this);
    connectedDeviceName_->setGeometry(84, 40, 400, 34);
    const int captionX = 40, valueX = 180, rowHeight = 24;
    NPPTextField** captions[] = {&hostNameLabel_, &connTimeLabel_, &dataLabel_};
    NPPTextField** values[] = {&hostName_, &connectedTime_, &usedData_};
    for (int i = 0; i < 3; ++i) {
        *captions[i] = new NPPTextField(this);
        (*captions[i])->setGeometry(captionX, 120 + i * 40, valueX - captionX - 10, rowHeight);
        *values[i] = new NPPTextField(this);
        (*values[i])->setGeometry(valueX, 120 + i * 40, 300, rowHeight);
    }
    disconnectBtn_ = new NPPPushButton(this);
    disconnectBtn_->setGeometry(158, 300, 200, 44);
    disconnectBtn_->setImageName("nuvari_pc_program_mac_bt_home.png");
    QObject::connect(disconnectBtn_, &QAbstractButton::clicked, this, [this] { disconnectBtnClicked(); });
    // The handler holds a plain pointer to the page, so the token is kept and the destructor takes
    // the observer out again.
    observer_ = os::ui::NotificationCenter::defaultCenter().addObserver(
        kFennimarNotificationPageHome, [this](const os::ui::Notification& n) { notificationHandler(n); });
}

// The timer and the observer are both held outside the widget tree, so Qt's deletion of child
// widgets does not end them.
NPPHomeView::~NPPHomeView() {
    stopStatusTimer();
    if (observer_) os::ui::NotificationCenter::defaultCenter().removeObserver(*observer_);
}

NPPAttributedString NPPHomeView::getAttributedStringWithString(const std::string& text, double kerning) {
    NPPAttributedString styled{text, {}};
    styled.style.family = "HelveticaNeue-Light";
    styled.style.pointSize = 14;
    styled.style.color = os::ui::Color::gray(71.0 / 255);
    styled.style.hasShadow = true;
    styled.style.shadowColor = os::ui::Color{1, 1, 1, 1};
    styled.style.shadowDy = -1;
    styled.style.kerning = kerning;
    styled.style.alignment = os::ui::TextStyle::Alignment::Left;
    return styled;
}

// Letter spacing is 1 when the context says the current language uses kerning, otherwise 0, also
// when there is no context. The value fields bypass this and pass 1 themselves.
NPPAttributedString NPPHomeView::getAttributedStringWithString(const std::string& text) {
    NPPContext* c = context();
    return getAttributedStringWithString(text, c && c->isCurrnetLanguageUsingKern() ? 1 : 0);
}

void NPPHomeView::notificationHandler(const os::ui::Notification& notification) {
    // The pointer form of any_cast gives null for an object of another type instead of throwing,
    // so such notifications are ignored. The name is compared without regard to case.
    const auto* object = std::any_cast<std::string>(&notification.object);
    if (object && strcasecmp(object->c_str(), kStopStatusUpdateTimer) == 0) stopStatusTimer();
}

// Puts the page in its disconnected form before any status has come in. The start time is set
// before the time string is built, so the line begins near "00 : 00 : 00".
void NPPHomeView::subviewSetting() {
    connectedDate_ = os::machine().clock().now();
    connectedTime_->setAttributedString(getConnectedTimeString());
    usedData_->setAttributedString(getUsedDataString());
    hostName_->setAttributedString(getHostName());
    disconnectBtn_->setTitleInset(NPPEdgeInsets{1, 0, 0, 0});
    disconnectBtn_->setTitleColor(os::ui::Color::gray(245.0 / 255), 0);
    disconnectBtn_->setTitleColor(os::ui::Color::gray(112.0 / 255), 1);
    disconnectBtn_->setTitleShadow(os::ui::Color{0, 121.0 / 255, 173.0 / 255, 1}, 0, -1, 0);
    disconnectBtn_->setTitleShadow(os::ui::Color::gray(240.0 / 255), 0, -1, 1);
    disconnectBtn_->setDisabledImage("nuvari_pc_program_mac_disable_bt_home.png");
    disconnectBtn_->setEnabled(false);
    setConnectionType(5);
}

void NPPHomeView::onPageChanged(int64_t page) {
    if (page == tag()) DbgOut(DBG_AREA_UI, DBG_LEVEL_TRACE, __FUNCTION__, __LINE__, 1, "PAGE CHANGED : HOME PAGE");
}

// Restarts the time and the byte count for a new status. The values change before their strings
// are built, since the strings are made from the members.
void NPPHomeView::resetCounters() {
    connectedDate_ = os::machine().clock().now();
    connectedTime_->setAttributedString(getConnectedTimeString());
    usedDataVal_ = 0;
    usedData_->setAttributedString(getUsedDataString());
}

// Can be called with no timer running. Dropping the pointer matters as well as invalidating,
// because updateCurrentStatus creates a timer only when the pointer is empty.
void NPPHomeView::stopStatusTimer() {
    if (statusUpdateTimer_) statusUpdateTimer_->invalidate();
    statusUpdateTimer_.reset();
}

bool NPPHomeView::statusTimerRunning() const { return statusUpdateTimer_ && statusUpdateTimer_->isValid(); }

// The stored device record alone decides between the two forms; the name passed in serves just as
// the tooltip text of the disconnected one. Each call restarts the counters, even if the same
// device is still connected.
void NPPHomeView::updateCurrentStatus(const std::optional<std::string>& name) {
    AppDelegate* app = AppDelegate::shared();
    NPPContext* c = context();
    const _NUVARI_UI_REQUEST_CLIENT_INFO* info = c ? c->connectedDeviceInfo() : nullptr;
    if (info) {
        setConnectionType(info->DeviceInfo.NetworkType);
        const std::string deviceName = deviceNameOf(*info);
        if (app) app->showTooltipWithDeviceName(deviceName, true);
        setConnectedDeviceNameWithString(deviceName);
        resetCounters();
        disconnectBtn_->setEnabled(true);
        // A timer that already exists is kept, so repeated calls while connected do not stack up
        // several ticks per second.
        if (!statusUpdateTimer_) {
            // The QPointer becomes null when the page is destroyed, so a late tick does nothing.
            QPointer<NPPHomeView> self(this);
            statusUpdateTimer_ = os::ui::Timer::scheduled(std::chrono::seconds(1), true, [self](os::ui::Timer&) {
                if (self) self->timeoutHandler();
            });
        }
        return;
    }
    setConnectionType(5);
    if (app) app->showTooltipWithDeviceName(name.value_or(""), false);
    setConnectedDeviceNameWithString(std::nullopt);
    resetCounters();
    disconnectBtn_->setEnabled(false);
    stopStatusTimer();
}

// The record is fetched anew on each tick, since the device may have gone since the last one;
// without it the timer stops itself.
void NPPHomeView::timeoutHandler() {
    NPPContext* c = context();
    _NUVARI_UI_REQUEST_CLIENT_INFO* stored = c ? c->connectedDeviceInfo() : nullptr;
    if (!stored) {
        stopStatusTimer();
        return;
    }
    connectedTime_->setAttributedString(getConnectedTimeString());
    // The request works on a zeroed copy that carries just the client's ID. If it fails, the
    // stored record and the shown byte count keep their last values while the time still advances.
    _NUVARI_UI_REQUEST_CLIENT_INFO record;
    std::memset(&record, 0, sizeof record);
    record.ClientID = stored->ClientID;
    if (NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &record) >= 0) {
        stored->DeviceInfo.DataTransferSize = record.DeviceInfo.DataTransferSize;
        usedDataVal_ = static_cast<double>(record.DeviceInfo.DataTransferSize);
        usedData_->setAttributedString(getUsedDataString());
    }
}

NPPAttributedString NPPHomeView::getUsedDataString() const {
    const double B = usedDataVal_;
    char text[64];
    if (B > 1073741824.0)
        std::snprintf(text, sizeof text, "%.2f Gbytes", B / 1073741824.0);
    else if (B > 1048576.0)
        std::snprintf(text, sizeof text, "%.2f Mbytes", B / 1048576.0);
    else if (B > 1024.0)
        std::snprintf(text, sizeof text, "%.2f Kbytes", B / 1024.0);
    else
        std::snprintf(text, sizeof text, "%d bytes", static_cast<int>(B));
    return getAttributedStringWithString(text, 1);
}

// Empty until a start time is set. For 3725 seconds H is 1, the rest of 125 gives M = 2 and sec =
// 5, so the text is "01 : 02 : 05". Hours do not roll over into days: 100 hours show as "100".
NPPAttributedString NPPHomeView::getConnectedTimeString() const {
    if (!connectedDate_) return getAttributedStringWithString("", 1);
    const auto elapsed = os::machine().clock().now() - *connectedDate_;
    const long S = std::max<long>(0, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
    const long H = S / 3600, M = (S % 3600) / 60, sec = (S % 3600) % 60;
    return getAttributedStringWithString(twoDigits(H) + " : " + twoDigits(M) + " : " + twoDigits(sec), 1);
}

// A name of 12 units is shown whole, one of 13 is cut and gets "...". Without an address, text
// T00286 stands in the brackets. A new address appears on the page only after updateNetworkInfo.
NPPAttributedString NPPHomeView::getHostName() const {
    QString host = os::ui::qt(os::machine().hostName());
    if (host.size() > kHostNameCharacters) host = leftUnits(host, kHostNameCharacters) + "...";
    const std::string address = ipAddr_ ? *ipAddr_ : currentText("T00286").value_or("");
    return getAttributedStringWithString(os::ui::str(host) + "(" + address + ")", 1);
}

void NPPHomeView::updateNetworkInfo() { hostName_->setAttributedString(getHostName()); }

// Returns the name unchanged if it is empty or fits, an exact fit included. Otherwise characters
// are taken off in front of the dots until the text fits or just "..." is left, which is returned
// even if it is too wide.
std::string NPPHomeView::fittedDeviceName(const std::string& name, double width) {
    const os::ui::TextStyle style = deviceNameStyle();
    const auto measure = [&](const QString& text) {
        return os::ui::measureWrapped(text, style, kDeviceNameMeasureLimit, kDeviceNameMeasureLimit).width();
    };
    QString s = os::ui::qt(name);
    if (s.isEmpty() || width >= measure(s)) return name;
    // The last character gives way to "...", then one more at least, until it fits.
    int dots = previousCharacterStart(s, static_cast<int>(s.size()));
    // From here on dots is the index where "..." begins. For "Phone" the text becomes "Phon..."
    // with dots = 4, and the first pass makes it "Pho..." with dots = 3 before anything is
    // measured.
    s = s.left(dots) + "...";
    do {
        if (dots <= 0) break;
        // Steps back by a whole character, so one that takes several QString units is not split.
        const int start = previousCharacterStart(s, dots);
        s.remove(start, dots - start);
        dots = start;
    } while (width < measure(s));
    return os::ui::str(s);
}

// A missing name and an empty one are treated alike: both show text T00008.
void NPPHomeView::setConnectedDeviceNameWithString(const std::optional<std::string>& name) {
    std::string text = name && !name->empty() ? *name : currentText("T00008").value_or("");
    text = fittedDeviceName(text, connectedDeviceName_->width());
    connectedDeviceName_->setAttributedString(NPPAttributedString{text, deviceNameStyle()});
}

// Types without a case, such as the 5 this page sets when no device is connected, get the
// disconnect icon and send no usage report. For the others a report goes out on each call, not
// just on a change of type.
void NPPHomeView::setConnectionType(int64_t type) {
    connectionType_ = type;
    const char* report = nullptr;
    const char* icon = "nuvari_pc_program_mac_conn_type_disconnect.png";
    switch (type) {
        case 0:  // Wi-Fi
            report = "WIFI";
            icon = "nuvari_pc_program_mac_conn_type_wifi.png";
            break;
        case 1:  // iOS over USB
            report = "ITUNES";
            icon = "nuvari_pc_program_mac_conn_type_usb.png";
            break;
        case 2:  // Android over USB
            report = "ADB";
            icon = "nuvari_pc_program_mac_conn_type_usb.png";
            break;
        case 4:  // the Internet
            report = "GOOGLE";
            icon = "nuvari_pc_program_mac_conn_type_wifi.png";
            break;
        default:
            break;
    }
    if (report) sendGAConnectionType(report);
    connTypeImageName_ = icon;
    connTypeImg_->setPixmap(os::ui::imageNamed(icon).scaled(connTypeImg_->size(), Qt::KeepAspectRatio,
                                                            Qt::SmoothTransformation));
}

// Sends nothing until setGAWebView has supplied a view. The text is joined to the query as it
// stands, so it has to be a plain word like those setConnectionType passes.
void NPPHomeView::sendGAConnectionType(const std::string& text) {
    if (GAWebView) GAWebView->load(NPPMainWindow::usageReportAddress("connect&connect=" + text));
}

// A text the table does not have leaves the earlier caption in place. The device name and host
// line are rebuilt too, since they can contain table texts.
void NPPHomeView::setStringWithLanguage(const std::string& language) {
    NPPContext* c = context();
    if (!c) return;
    const auto text = [&](const char* id) { return c->tableText(language, id); };
    if (auto t = text("T00012")) {
        NPPAttributedString title{*t, {}};
        title.style.family = "HelveticaNeue";
        title.style.pointSize = 15;
        title.style.alignment = os::ui::TextStyle::Alignment::Center;
        disconnectBtn_->setAttributedTitle(title);
    }
    if (auto t = text("T00018")) hostNameLabel_->setAttributedString(getAttributedStringWithString(*t));
    if (auto t = text("T00019")) connTimeLabel_->setAttributedString(getAttributedStringWithString(*t));
    if (auto t = text("T00006")) dataLabel_->setAttributedString(getAttributedStringWithString(*t));
    const _NUVARI_UI_REQUEST_CLIENT_INFO* info = c->connectedDeviceInfo();
    setConnectedDeviceNameWithString(info ? std::optional<std::string>(deviceNameOf(*info)) : std::nullopt);
    updateNetworkInfo();
}

// Just opens the disconnect popup. The page itself changes later, when updateCurrentStatus runs
// and finds no device record.
void NPPHomeView::disconnectBtnClicked() {
    DbgOut(DBG_AREA_UI, DBG_LEVEL_TRACE, __FUNCTION__, __LINE__, 1, "clicked disconnect button");
    if (AppDelegate* app = AppDelegate::shared())
        app->showPopupWithMsg(currentText("T00013").value_or(""), NPPPopupTypeDisconnect);
}
