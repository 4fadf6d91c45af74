// The display-settings page: while a device is connected and the extended
// display exists, lists the display's resolutions (ordinary or HiDPI), applies
// the chosen one, and opens the system's Displays preferences. It is also the
// way a device's resolution request reaches the display. From 10.13 the
// extended display is the AirPlay display, below 10.13 the driver's virtual
// display; either way the mode is set through the system's display modes.
//
// A display reconfiguration callback of its own (any thread) only posts
// NuvariPCProgramSystemDisplaySettingChanged; the page does its work on the
// main thread.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NPPChangeableLabel.h"
#include "status_line.h"
#include "NPPOptionDescriptionView.h"
#include "NPPPageView.h"
#include "NPPPushButton.h"
#include "os/ui/notification_center.h"

namespace os::ui {
class Fader;
class Timer;
}

inline constexpr const char* kNuvariPCProgramSystemDisplaySettingChanged = "NuvariPCProgramSystemDisplaySettingChanged";

class NPPDisplaySettingView final : public NPPPageView {
public:
    // A size of the list: whole numbers held as doubles.
    struct Size {
        double width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };

    explicit NPPDisplaySettingView(QWidget* parent);  // observes and registers the callback
    ~NPPDisplaySettingView() override;

    void subviewSetting() override;
    void setStringWithLanguage(const std::string& language) override;
    void subviewCleaning() override;

    // Width and height in points for a HiDPI request, in pixels otherwise.
    void changeDisplayMode(int32_t width, int32_t height, int32_t hidpiMode);

    void systemDisplaySettingChanged(const os::ui::Notification* notification);
    void hidpiBtnClicked();
    void resolutionSelected(int index);
    void resolutionSaveBtnClicked();
    void displaySettingOpenBtnClicked();

    void updateDisplaySettings();
    void updateResolutionList();
    // The extended display's sizes for the HiDPI toggle's state, unsorted; none when unreadable.
    std::optional<std::vector<Size>> getExtendDisplayReolutionArray();
    // Ascending by width, then height.
    static std::vector<Size> sortResolutionArray(std::vector<Size> sizes);
    void resolutionCheckTimer();
    void setDescriptionTextWithKey(const std::string& id, double seconds);
    void timeoutHandler();
    // The description styling on a plain text field.
    void setDescriptionText(NPPTextField* field, const std::string& text, const std::string& fontName, int32_t size);

    // --- for the window and the tests ---
    QComboBox* resolutionCombo() const { return resolutionCombo_; }
    QCheckBox* hidpiBtn() const { return hidpiBtn_; }
    NPPPushButton* resolutionSaveBtn() const { return resolutionSaveBtn_; }
    NPPPushButton* displaySettingOpenBtn() const { return displaySettingOpenBtn_; }
    NPPChangeableLabel* descLabel() const { return descLabel_; }
    NPPOptionDescriptionView* displaySettingDesc() const { return displaySettingDesc_; }
    NPPOptionDescriptionView* resolutionChangeDesc() const { return resolutionChangeDesc_; }
    NPPTextField* hidpiDesc() const { return hidpiDesc_; }
    const std::vector<Size>& sortedResolutions() const { return m_sorted_resolution_arr; }
    bool hasPendingApply() const;
    double descAlpha() const;

protected:
    void onPageChanged(int64_t page) override;

private:
    // Queues a refresh on the main thread, from any thread.
    static void queueUpdate(QPointer<NPPDisplaySettingView> self);
    void enableControls(bool enabled);
    void fillList(const std::vector<Size>& sizes);
    std::optional<Size> selectedSize() const;

    NPPOptionDescriptionView* displaySettingDesc_;
    NPPOptionDescriptionView* resolutionChangeDesc_;
    QComboBox* resolutionCombo_;
    NPPPushButton* displaySettingOpenBtn_;
    NPPPushButton* resolutionSaveBtn_;
    NPPChangeableLabel* descLabel_;
    QCheckBox* hidpiBtn_;
    NPPTextField* hidpiDesc_;
    std::shared_ptr<os::ui::Timer> resolutionCheckTimer_;
    std::vector<Size> m_sorted_resolution_arr;
    int32_t mSelectedWidth = 0, mSelectedHeight = 0;

    std::unique_ptr<NPPStatusLine> descStatus_;
    std::optional<os::ui::NotificationCenter::Token> observer_;
    bool callbackRegistered_ = false;
};

// Registered with the system: posts the page's notification for every
// reconfiguration that is not the announcement before one.
void DisplayReconfigurationCallback(uint32_t display, uint32_t flags, void* userInfo);
