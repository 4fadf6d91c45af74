// The home page: the connected device's name, the Mac's host name and
// address, the kind of link, the time connected and the data sent, and the
// disconnect button. While a device is connected a one-second timer refreshes
// the time and asks the engine for the byte count. The time is counted on the
// machine's monotonic clock, so a change of the wall clock does not move it.
#pragma once

#include <QLabel>
#include <memory>
#include <optional>
#include <string>

#include "NPPOptionDescriptionView.h"
#include "NPPPageView.h"
#include "NPPPushButton.h"
#include "os/clock.h"
#include "os/ui/notification_center.h"
#include "os/web_views.h"

namespace os::ui {
class Timer;
}

class NPPHomeView final : public NPPPageView {
public:
    explicit NPPHomeView(QWidget* parent);
    ~NPPHomeView() override;

    void subviewSetting() override;
    void setStringWithLanguage(const std::string& language) override;

    void notificationHandler(const os::ui::Notification& notification);
    // A device name with a stored device record: connected; otherwise disconnected.
    void updateCurrentStatus(const std::optional<std::string>& name);
    void updateNetworkInfo();
    void disconnectBtnClicked();
    void timeoutHandler();

    NPPAttributedString getHostName() const;
    NPPAttributedString getConnectedTimeString() const;
    NPPAttributedString getUsedDataString() const;
    void setConnectedDeviceNameWithString(const std::optional<std::string>& name);
    void setConnectionType(int64_t type);
    void sendGAConnectionType(const std::string& text);

    std::optional<std::string> ipAddr() const { return ipAddr_; }
    void setIpAddr(std::optional<std::string> address) { ipAddr_ = std::move(address); }
    void setGAWebView(os::WebViews::View* view) { GAWebView = view; }

    // The text styles of the page: grey 71/255 with a white shadow one point below.
    static NPPAttributedString getAttributedStringWithString(const std::string& text, double kerning);
    static NPPAttributedString getAttributedStringWithString(const std::string& text);
    // The name as the device line shows it in a field of that width.
    static std::string fittedDeviceName(const std::string& name, double width);

    // --- for the window and the tests ---
    NPPTextField* connectedDeviceName() const { return connectedDeviceName_; }
    NPPTextField* hostName() const { return hostName_; }
    NPPTextField* connectedTime() const { return connectedTime_; }
    NPPTextField* usedData() const { return usedData_; }
    NPPTextField* hostNameLabel() const { return hostNameLabel_; }
    NPPTextField* connTimeLabel() const { return connTimeLabel_; }
    NPPTextField* dataLabel() const { return dataLabel_; }
    NPPPushButton* disconnectBtn() const { return disconnectBtn_; }
    std::string connTypeImageName() const { return connTypeImageName_; }
    int64_t connectionType() const { return connectionType_; }
    double usedDataVal() const { return usedDataVal_; }
    bool statusTimerRunning() const;

protected:
    void onPageChanged(int64_t page) override;

private:
    void resetCounters();
    void stopStatusTimer();

    QLabel* connTypeImg_;
    NPPTextField* connectedDeviceName_;
    NPPTextField* hostName_;
    NPPTextField* connectedTime_;
    NPPTextField* usedData_;
    NPPTextField *hostNameLabel_, *connTimeLabel_, *dataLabel_;
    NPPPushButton* disconnectBtn_;
    os::WebViews::View* GAWebView = nullptr;
    std::string connTypeImageName_;
    int64_t connectionType_ = 0;
    std::optional<os::Clock::TimePoint> connectedDate_;
    double usedDataVal_ = 0;
    std::shared_ptr<os::ui::Timer> statusUpdateTimer_;
    std::optional<std::string> ipAddr_;
    std::optional<os::ui::NotificationCenter::Token> observer_;
};
