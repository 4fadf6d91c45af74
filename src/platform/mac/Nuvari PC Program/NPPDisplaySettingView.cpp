/*
 * Fills the page's resolution list from the extended display, rebuilds it after each system
 * reconfiguration, and applies the picked size as one display configuration. Refreshes pass
 * through queueUpdate to updateDisplaySettings on the main thread, which first enables or empties
 * the controls and then lets updateResolutionList read the display. Saving waits one second, looks
 * up the display and the selection again, and then calls changeDisplayMode, whose result comes
 * back as another reconfiguration. Rows of the combo box and elements of m_sorted_resolution_arr
 * share their indexes, so the two must be filled and cleared together.
 */
#include "NPPDisplaySettingView.h"

#include <QPointer>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "console_log.h"
#include "display_helpers.h"
#include "os/machine.h"
#include "os/ui/fade.h"
#include "os/ui/main_queue.h"
#include "os/ui/text.h"
#include "os/ui/timer.h"
#include "os_version.h"
#include "platform/mac/zkvdisplib/zkvdisplib.h"
#include "trace/trace.h"

// A macro rather than a function, so that the function name and line number in the trace are those
// of the caller.
#define PAGE_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

namespace {

using Size = NPPDisplaySettingView::Size;

constexpr double kEnabledTitleGrey = 59.0 / 255, kDisabledTitleGrey = 189.0 / 255;
// What the list offers: HiDPI modes up to 1440 points a side, ordinary ones up to 2560 pixels.
constexpr uint32_t kMaxHiDPIPoints = 1440, kMaxOrdinaryPixels = 2560;
// More driver modes than this are not believed.
constexpr uint32_t kMaxDriverModes = 1024;

// Null while there is no application delegate, so callers test the result before using it.
NPPContext* context() {
    AppDelegate* app = AppDelegate::shared();
    return app ? app->nppContext() : nullptr;
}

bool connectingAndConnected() {
    AppDelegate* app = AppDelegate::shared();
    return app && app->mConnectingAndConnected();
}

// Without a context the handle is 0. No caller tests it first; the driver calls get it as it is
// and their error codes are looked at instead.
uint32_t driverHandle() {
    NPPContext* c = context();
    return c ? c->dispDriverHandler() : 0;
}

// The Foundation of 10.8 and older, on which the display-mode calls alone do
// not switch the driver's own mode.
bool mountainLionOrOlder() {
    // 10.8 gives true, 10.9 gives false, and 11.0 gives false as well, because the minor number
    // counts only when the major one is exactly 10.
    int64_t major = 0, minor = 0;
    getOSVersionInfo(&major, &minor);
    return major < 10 || (major == 10 && minor <= 8);
}

// Asks the delegate when there is one and otherwise the free function of the same name. Nothing is
// cached, so each caller sees the display as it is at that moment and must handle its absence,
// even shortly after an earlier call found it.
std::optional<_NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO> extendDisplayInfo() {
    _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO info{};
    AppDelegate* app = AppDelegate::shared();
    const bool found = app ? app->getExtendDisplayInfoUsingScreen(&info) : getExtendDisplayInfoUsingScreen(&info);
    if (!found) return std::nullopt;
    return info;
}

// Two 32-bit integers take at most 11 characters each, so with the separator and the terminator 26
// bytes are enough and 48 never truncates.
std::string sizeTitle(const Size& size) {
    char title[48];
    std::snprintf(title, sizeof title, "%d x %d", static_cast<int>(size.width), static_cast<int>(size.height));
    return title;
}

// Comparing as integers is exact here because the list holds whole numbers.
bool sameSize(const Size& size, int32_t width, int32_t height) {
    return static_cast<int32_t>(size.width) == width && static_cast<int32_t>(size.height) == height;
}

// The density goes through variable arguments, so its format and its cast must change together. As
// an integer a density of 1.5 is traced as 1.
void traceMode(const os::DisplayModeDescription& m, bool densityAsFloat) {
    if (densityAsFloat)
        PAGE_TRACE(DBG_LEVEL_TRACE,
                   "modeNumber: %2d, flags: 0x%08x, width: %4d, height: %4d, depth: %d, freq: %d, density: %f",
                   static_cast<int>(m.modeNumber), m.flags, static_cast<int>(m.width), static_cast<int>(m.height),
                   static_cast<int>(m.depth), static_cast<int>(m.refreshRate), static_cast<double>(m.density));
    else
        PAGE_TRACE(DBG_LEVEL_TRACE,
                   "modeNumber: %2d, flags: 0x%08x, width: %4d, height: %4d, depth: %d, freq: %d, density: %d",
                   static_cast<int>(m.modeNumber), m.flags, static_cast<int>(m.width), static_cast<int>(m.height),
                   static_cast<int>(m.depth), static_cast<int>(m.refreshRate), static_cast<int>(m.density));
}

}  // namespace

// The system announces a reconfiguration before it happens and reports it again afterwards. A
// refresh on the announcement would read the old modes, so that call is dropped. No page pointer
// is passed as user data, so the callback never touches a page directly.
void DisplayReconfigurationCallback(uint32_t, uint32_t flags, void*) {
    if (flags & os::kDisplayBeginConfigurationFlag) {
        PAGE_TRACE(DBG_LEVEL_VERB, "flags: 0x%x, ignore it", flags);
        return;
    }
    // One reconfiguration may be reported for several displays and so post several times. Each
    // refresh starts from the display's current state, so none of them depends on how many came
    // before.
    os::ui::NotificationCenter::defaultCenter().post(kNuvariPCProgramSystemDisplaySettingChanged);
}

// The widgets are children of the page and are deleted by Qt. The status line is a member working
// on descLabel_, and members are destroyed before the base class deletes the children, so the
// label outlives it.
NPPDisplaySettingView::NPPDisplaySettingView(QWidget* parent) : NPPPageView(NPPPageNumberDisplaySetting, parent) {
    setObjectName("NPPDisplaySettingView");
    displaySettingDesc_ = new NPPOptionDescriptionView(this);
    displaySettingDesc_->setGeometry(20, 24, 470, 44);
    displaySettingOpenBtn_ = new NPPPushButton(this);
    displaySettingOpenBtn_->setGeometry(40, 74, 230, 32);
    resolutionChangeDesc_ = new NPPOptionDescriptionView(this);
    resolutionChangeDesc_->setGeometry(20, 134, 470, 44);
    resolutionCombo_ = new QComboBox(this);
    resolutionCombo_->setGeometry(40, 186, 200, 28);
    resolutionSaveBtn_ = new NPPPushButton(this);
    resolutionSaveBtn_->setGeometry(252, 184, 120, 32);
    hidpiBtn_ = new QCheckBox(this);
    hidpiBtn_->setGeometry(40, 228, 20, 20);
    hidpiDesc_ = new NPPTextField(this);
    hidpiDesc_->setGeometry(64, 230, 420, 20);
    descLabel_ = new NPPChangeableLabel(this);
    descLabel_->setGeometry(40, 266, 440, 20);
    descLabel_->setWordWrap(true);
    descStatus_ = std::make_unique<NPPStatusLine>(descLabel_);
    for (NPPPushButton* button : {displaySettingOpenBtn_, resolutionSaveBtn_}) {
        button->setImageName("nuvari_pc_program_mac_popup_btn.png");
        button->setAlternateImageName("nuvari_pc_program_mac_popup_btn_down.png");
    }
    QObject::connect(displaySettingOpenBtn_, &QAbstractButton::clicked, this, [this] { displaySettingOpenBtnClicked(); });
    QObject::connect(resolutionSaveBtn_, &QAbstractButton::clicked, this, [this] { resolutionSaveBtnClicked(); });
    // Qt emits clicked and activated for user actions only. The setChecked and setCurrentIndex
    // calls made during a refresh therefore do not come back into these handlers.
    QObject::connect(hidpiBtn_, &QAbstractButton::clicked, this, [this] { hidpiBtnClicked(); });
    QObject::connect(resolutionCombo_, &QComboBox::activated, this, [this](int index) { resolutionSelected(index); });

    // The notification may come on any thread; the page works on the main thread.
    QPointer<NPPDisplaySettingView> self(this);
    observer_ = os::ui::NotificationCenter::defaultCenter().addObserver(
        kNuvariPCProgramSystemDisplaySettingChanged, [self](const os::ui::Notification&) { queueUpdate(self); });
    // The outcome is remembered so that only a successful registration is undone. The removal has
    // to pass the same function and the same null user data.
    callbackRegistered_ =
        os::machine().displays().registerReconfigurationCallback(DisplayReconfigurationCallback, nullptr) ==
        os::kDisplaySuccess;
}

// The page may have been cleaned already, which the guards in subviewCleaning allow for.
// Cancelling the timer drops a resolution change that is still waiting for its second.
NPPDisplaySettingView::~NPPDisplaySettingView() {
    subviewCleaning();
    if (resolutionCheckTimer_) resolutionCheckTimer_->invalidate();
}

void NPPDisplaySettingView::subviewSetting() {
    for (NPPPushButton* button : {resolutionSaveBtn_, displaySettingOpenBtn_}) {
        button->setTitleColor(os::ui::Color::gray(kEnabledTitleGrey), 0);
        button->setTitleColor(os::ui::Color::gray(kDisabledTitleGrey), 1);
    }
    NPPContext* c = context();
    // The saved preference is only the starting state. The refresh queued below replaces it with
    // the display's real scale, or clears the box when there is no display to configure.
    hidpiBtn_->setChecked(c && c->useHidpi());
    systemDisplaySettingChanged(nullptr);
    descStatus_->setAlpha(0);
}

// Each part runs at most once, so a second call does nothing. Registration happens in the
// constructor alone, so after this the page no longer follows display changes.
void NPPDisplaySettingView::subviewCleaning() {
    if (observer_) {
        os::ui::NotificationCenter::defaultCenter().removeObserver(*observer_);
        observer_.reset();
    }
    if (callbackRegistered_) {
        os::machine().displays().removeReconfigurationCallback(DisplayReconfigurationCallback, nullptr);
        callbackRegistered_ = false;
    }
}

void NPPDisplaySettingView::onPageChanged(int64_t page) {
    if (page == NPPPageNumberDisplaySetting) PAGE_TRACE(DBG_LEVEL_TRACE, "PAGE CHANGED : DISPLAY SETTING PAGE");
}

// A text missing from the table leaves the control's present text in place, and without a context
// nothing changes at all.
void NPPDisplaySettingView::setStringWithLanguage(const std::string& language) {
    NPPContext* c = context();
    if (!c) return;
    const auto text = [&](const char* id) { return c->tableText(language, id); };
    if (auto t = text("T00251")) displaySettingDesc_->setAttributedDescriptionString(NPPAttributedString{*t, {}});
    if (auto t = text("T00268")) resolutionChangeDesc_->setAttributedDescriptionString(NPPAttributedString{*t, {}});
    const auto buttonTitle = [](const std::string& title) {
        NPPAttributedString styled{title, {}};
        styled.style.pointSize = 13;
        styled.style.alignment = os::ui::TextStyle::Alignment::Center;
        return styled;
    };
    if (auto t = text("T00250")) displaySettingOpenBtn_->setAttributedTitle(buttonTitle(*t));
    if (auto t = text("T00252")) resolutionSaveBtn_->setAttributedTitle(buttonTitle(*t));
    if (auto t = text("T00316")) setDescriptionText(hidpiDesc_, *t, "HelveticaNeue-Light", 12);
    // The status label remembers a text ID rather than a finished string, so a message already set
    // is looked up again after a language change.
    if (auto id = descLabel_->textID()) descLabel_->setStringwithKey(*id);
}

void NPPDisplaySettingView::setDescriptionText(NPPTextField* field, const std::string& text, const std::string& fontName,
                                               int32_t size) {
    field->setAttributedString(descriptionStyled(text, fontName, size));
}

// The notification is not read, so null is fine; subviewSetting passes it to ask for the first
// refresh.
void NPPDisplaySettingView::systemDisplaySettingChanged(const os::ui::Notification*) {
    queueUpdate(QPointer<NPPDisplaySettingView>(this));
}

// Other threads only hand the QPointer on. It is tested inside the posted block, on the main
// thread, because the page may be deleted between posting and running.
void NPPDisplaySettingView::queueUpdate(QPointer<NPPDisplaySettingView> self) {
    os::ui::postToMain([self] {
        if (self) self->updateDisplaySettings();
    });
}

// Disabling also empties the list and clears the HiDPI box, but leaves the saved preference alone.
// Enabling keeps the contents, which the caller then rebuilds. The button that opens the system
// preferences is not touched and stays usable without a device.
void NPPDisplaySettingView::enableControls(bool enabled) {
    if (!enabled) {
        resolutionCombo_->clear();
        m_sorted_resolution_arr.clear();
    }
    // An open popup would go on showing rows that are about to be replaced.
    resolutionCombo_->hidePopup();
    resolutionCombo_->setEnabled(enabled);
    resolutionSaveBtn_->setEnabled(enabled);
    hidpiBtn_->setEnabled(enabled);
    if (!enabled) hidpiBtn_->setChecked(false);
}

// Decides whether there is a display to configure. From High Sierra on, finding the extended
// display is enough; below it the driver must report a current mode.
void NPPDisplaySettingView::updateDisplaySettings() {
    bool enabled = false;
    if (connectingAndConnected()) {
        if (isHighSierraOrGreater()) {
            enabled = extendDisplayInfo().has_value();
            if (!enabled) PAGE_TRACE(DBG_LEVEL_ERR, "extend display not found");
        } else {
            uint32_t mode = 0, width = 0, height = 0, hidpi = 0;
            const int error = ZKVDispGetCurrentMode2(driverHandle(), &mode, &width, &height, &hidpi);
            // Mode 0 counts as no mode, even when the driver reports no error. The connection is
            // asked for again because it may have ended during the driver call.
            enabled = error == 0 && mode > 0 && connectingAndConnected();
            if (!enabled)
                PAGE_TRACE(DBG_LEVEL_INFO, "ZKVDispGetCurrentMode2, dispError: %d, mode: %d, width: %d, height: %d, hidpi: %d",
                           error, static_cast<int>(mode), static_cast<int>(width), static_cast<int>(height),
                           static_cast<int>(hidpi));
        }
    }
    // This must come before the list is filled, since disabling clears both the rows and the
    // array.
    enableControls(enabled);
    if (enabled) updateResolutionList();
}

// An empty vector means the modes were examined and none fitted, while no value means the display
// or the driver's mode count could not be used. HiDPI sizes are returned in points, ordinary ones
// in pixels.
std::optional<std::vector<Size>> NPPDisplaySettingView::getExtendDisplayReolutionArray() {
    const bool hidpi = hidpiBtn_->isChecked();
    std::vector<Size> sizes;
    if (isHighSierraOrGreater()) {
        const auto info = extendDisplayInfo();
        if (!info) {
            PAGE_TRACE(DBG_LEVEL_ERR, "extend display not found");
            return std::nullopt;
        }
        const auto modes = os::machine().displays().displayModes(info->DisplayID);
        // Unreadable modes count as zero, so this branch then returns an empty list rather than no
        // value.
        const size_t n = modes ? modes->size() : 0;
        // Mode 0 is never offered.
        for (size_t i = 1; i < n; ++i) {
            const auto& m = (*modes)[i];
            traceMode(m, false);
            // With HiDPI on, 1280 x 720 at density 2 is kept and 1920 x 1080 at density 2 is
            // dropped, since 1920 exceeds 1440. With it off, 1920 x 1080 at density 1 is kept.
            // Both sides must be within the limit.
            const bool keep = hidpi ? m.density > 1.0f && m.width <= kMaxHiDPIPoints && m.height <= kMaxHiDPIPoints
                                    : m.density == 1.0f && m.width <= kMaxOrdinaryPixels && m.height <= kMaxOrdinaryPixels;
            // Duplicates are not removed: two modes that differ only in refresh rate give two
            // equal rows.
            if (keep) sizes.push_back({static_cast<double>(m.width), static_cast<double>(m.height)});
        }
        return sizes;
    }
    const uint32_t handle = driverHandle();
    uint32_t count = 0;
    const int error = ZKVDispGetModeCount(handle, &count);
    if (error != 0) {
        PAGE_TRACE(DBG_LEVEL_ERR, "ZKVDispGetModeCount, error: %d", error);
        return std::nullopt;
    }
    // The count bounds the loop below, so an excessive one rejects the whole list instead of
    // shortening it. Exactly 1024 modes still pass.
    if (count > kMaxDriverModes) {
        PAGE_TRACE(DBG_LEVEL_ERR, "ZKVDispGetModeCount, %u modes are more than %u, none listed", count, kMaxDriverModes);
        return std::nullopt;
    }
    // The driver's modes are numbered from 1 up to and including the count. One that cannot be
    // read is skipped and the rest are still listed.
    for (uint32_t mode = 1; mode <= count; ++mode) {
        uint32_t width = 0, height = 0, modeHidpi = 0;
        if (ZKVDispGetModeInfo(handle, mode, &width, &height, &modeHidpi) != 0) continue;
        const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
        if (!hidpi && modeHidpi == 0) sizes.push_back({static_cast<double>(w), static_cast<double>(h)});
        // The driver gives HiDPI modes in pixels, and halving turns them into points: 2560 x 1440
        // is listed as 1280 x 720. The size limits of the branch above do not apply here.
        if (hidpi && modeHidpi == 1) sizes.push_back({static_cast<double>(w / 2), static_cast<double>(h / 2)});
    }
    return sizes;
}

// For example 1280 x 800, 1024 x 768 and 1280 x 720 become 1024 x 768, 1280 x 720 and 1280 x 800.
// The argument is a copy, so the caller's order is kept.
std::vector<Size> NPPDisplaySettingView::sortResolutionArray(std::vector<Size> sizes) {
    std::stable_sort(sizes.begin(), sizes.end(), [](const Size& a, const Size& b) {
        return a.width < b.width || (a.width == b.width && a.height < b.height);
    });
    return sizes;
}

// Row k shows element k of the sorted array, which is what selectedSize relies on. Qt makes the
// first item added to an empty combo box current, so a filled list has a selection even before a
// caller picks one.
void NPPDisplaySettingView::fillList(const std::vector<Size>& sizes) {
    resolutionCombo_->clear();
    m_sorted_resolution_arr = sortResolutionArray(sizes);
    for (const auto& size : m_sorted_resolution_arr) resolutionCombo_->addItem(os::ui::qt(sizeTitle(size)));
}

// An empty combo box reports index -1, which gives no value. The upper bound guards the array
// should it ever be shorter than the rows.
std::optional<Size> NPPDisplaySettingView::selectedSize() const {
    const int index = resolutionCombo_->currentIndex();
    if (index < 0 || static_cast<size_t>(index) >= m_sorted_resolution_arr.size()) return std::nullopt;
    return m_sorted_resolution_arr[static_cast<size_t>(index)];
}

// Clears first, so that a display which has vanished since the last refresh leaves no old sizes on
// offer.
void NPPDisplaySettingView::updateResolutionList() {
    resolutionCombo_->clear();
    m_sorted_resolution_arr.clear();
    const auto info = extendDisplayInfo();
    if (!info) {
        PAGE_TRACE(DBG_LEVEL_ERR, "extend display not found");
        return;
    }
    // Raising the scale to at least 1 avoids a division by zero. A display of 2560 x 1440 with
    // scale 2 is looked up in the list as 1280 x 720.
    const int32_t scale = std::max<int32_t>(1, info->BackingScale);
    const int32_t logicalWidth = info->Width / scale, logicalHeight = info->Height / scale;
    PAGE_TRACE(DBG_LEVEL_TRACE, "logical_width: %d, logical_height: %d, scale_factor: %d", logicalWidth, logicalHeight,
               scale);
    fillList(getExtendDisplayReolutionArray().value_or(std::vector<Size>{}));
    // Among equal rows the last one wins. Without a match the index stays -1 and the combo box
    // keeps its first row.
    int candidate = -1;
    for (size_t k = 0; k < m_sorted_resolution_arr.size(); ++k)
        if (sameSize(m_sorted_resolution_arr[k], logicalWidth, logicalHeight)) candidate = static_cast<int>(k);
    if (candidate >= 0) resolutionCombo_->setCurrentIndex(candidate);
    // The box and the saved preference follow the display, so a scale changed outside this page is
    // taken over as well.
    hidpiBtn_->setChecked(info->BackingScale >= 2);
    if (NPPContext* c = context()) {
        c->setUseHidpi(hidpiBtn_->isChecked());
        c->saveDefaultSetting();
        c->saveUserSettingToCore();
    }
}

// Qt has already flipped the box when this runs, while the list still holds the sizes of the
// previous state. The selection must therefore be read before fillList replaces it. Nothing
// reaches the display until the user saves.
void NPPDisplaySettingView::hidpiBtnClicked() {
    PAGE_TRACE(DBG_LEVEL_TRACE, "HIDPI button clicked");
    const bool on = hidpiBtn_->isChecked();
    const auto current = selectedSize();
    // Switching on with 2560 x 1440 selected looks for 1280 x 720 as the alternative; switching
    // off with 1280 x 720 looks for 2560 x 1440. Both keep the pixel count of the picture.
    const double factor = on ? 0.5 : 2.0;
    std::optional<std::pair<int32_t, int32_t>> same, alternative, device;
    if (current) {
        same = {static_cast<int32_t>(current->width), static_cast<int32_t>(current->height)};
        alternative = {static_cast<int32_t>(current->width * factor), static_cast<int32_t>(current->height * factor)};
    }
    if (NPPContext* c = context(); c && c->connectedDeviceInfo()) {
        const auto& record = c->connectedDeviceInfo()->DeviceInfo;
        device = {static_cast<int32_t>(record.Width), static_cast<int32_t>(record.Height)};
    }
    fillList(getExtendDisplayReolutionArray().value_or(std::vector<Size>{}));
    int sameIndex = -1, alternativeIndex = -1, deviceIndex = -1, xgaIndex = -1;
    for (size_t k = 0; k < m_sorted_resolution_arr.size(); ++k) {
        const Size& size = m_sorted_resolution_arr[k];
        const int index = static_cast<int>(k);
        if (same && sameSize(size, same->first, same->second)) sameIndex = index;
        if (alternative && sameSize(size, alternative->first, alternative->second)) alternativeIndex = index;
        if (device && sameSize(size, device->first, device->second)) deviceIndex = index;
        if (sameSize(size, 1024, 768)) xgaIndex = index;
    }
    // The order of preference is the same size, the halved or doubled one, the connected device's
    // own size, then 1024 x 768. If none is listed the first row is taken.
    int chosen = 0;
    for (int index : {sameIndex, alternativeIndex, deviceIndex, xgaIndex}) {
        if (index >= 0) {
            chosen = index;
            break;
        }
    }
    if (!m_sorted_resolution_arr.empty()) resolutionCombo_->setCurrentIndex(chosen);
}

// Picking a row changes nothing by itself; the current row is read when a save is applied.
void NPPDisplaySettingView::resolutionSelected(int) {}

void NPPDisplaySettingView::displaySettingOpenBtnClicked() {
    PAGE_TRACE(DBG_LEVEL_TRACE, "clicked display setting button");
    os::machine().workspace().openFile(os::machine().systemPath("/System/Library/PreferencePanes/Displays.prefPane"));
}

// Without a selection there is nothing to apply, so neither the message nor the preference
// changes. Otherwise the preference is stored at once and the display is changed one second later.
void NPPDisplaySettingView::resolutionSaveBtnClicked() {
    PAGE_TRACE(DBG_LEVEL_TRACE, "clicked resolution change button");
    if (!selectedSize()) return;
    setDescriptionTextWithKey("T00253", 3.2);
    if (NPPContext* c = context()) {
        c->setUseHidpi(hidpiBtn_->isChecked());
        c->saveDefaultSetting();
        c->saveUserSettingToCore();
    }
    QPointer<NPPDisplaySettingView> self(this);
    // The size is not captured here. resolutionCheckTimer reads the selection when it fires, so a
    // row picked, or a list rebuilt, during that second counts.
    resolutionCheckTimer_ = os::ui::Timer::scheduled(std::chrono::seconds(1), false, [self](os::ui::Timer&) {
        if (self) self->resolutionCheckTimer();
    });
}

bool NPPDisplaySettingView::hasPendingApply() const { return resolutionCheckTimer_ && resolutionCheckTimer_->isValid(); }

// The timer is dropped first, so hasPendingApply is already false while the change is carried out,
// whichever way this returns.
void NPPDisplaySettingView::resolutionCheckTimer() {
    if (resolutionCheckTimer_) resolutionCheckTimer_->invalidate();
    resolutionCheckTimer_.reset();
    if (!isHighSierraOrGreater()) {
        // Below High Sierra the mirror setting is cleared before the display is looked up. A
        // failure is traced and the change is still attempted.
        const long result = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_CLEAR_MIRROR_SETTING, nullptr);
        if (result < 0)
            PAGE_TRACE(DBG_LEVEL_ERR, "NuvariLibUIRequest fail, ui_request_type: %d, nuvariError: %d",
                       static_cast<int>(NUVARI_UI_REQUEST_TYPE_CLEAR_MIRROR_SETTING), static_cast<int>(result));
    }
    if (!extendDisplayInfo()) {
        PAGE_TRACE(DBG_LEVEL_ERR, "extend display not found");
        return;
    }
    const auto size = selectedSize();
    if (!size) return;
    mSelectedWidth = static_cast<int32_t>(size->width);
    mSelectedHeight = static_cast<int32_t>(size->height);
    changeDisplayMode(mSelectedWidth, mSelectedHeight, hidpiBtn_->isChecked() ? 1 : 0);
}

// Looks for the best available mode and makes it permanent. It finds the display itself and
// depends on neither the list nor the selection, so it also serves requests that do not come from
// the page.
void NPPDisplaySettingView::changeDisplayMode(int32_t width, int32_t height, int32_t hidpiMode) {
    const auto info = extendDisplayInfo();
    if (!info) {
        PAGE_TRACE(DBG_LEVEL_ERR, "extend display not found");
        return;
    }
    PAGE_TRACE(DBG_LEVEL_INFO, "extend display info, DisplayID: 0x%x, width: %d, height: %d, bsf: %d", info->DisplayID,
               static_cast<int>(info->Width), static_cast<int>(info->Height), static_cast<int>(info->BackingScale));
    // The alternative has the same number of pixels at the other density. A HiDPI request for 1280
    // x 720 accepts 2560 x 1440 at density 1, and an ordinary request for 2560 x 1440 accepts 1280
    // x 720 at a density above 1.
    const bool hidpi = hidpiMode != 0;
    // Sizes come from the engine's 16-bit request or from the list; in 64 bits nothing overflows.
    const int64_t altWidth = hidpi ? int64_t{width} * 2 : width / 2;
    const int64_t altHeight = hidpi ? int64_t{height} * 2 : height / 2;
    PAGE_TRACE(DBG_LEVEL_INFO, "alternative_width: %lld, alternative_height: %lld", static_cast<long long>(altWidth),
               static_cast<long long>(altHeight));
    // The driver takes pixels, so a HiDPI request for 1280 x 720 is sent as 2560 x 1440. This
    // comes before the system's modes are read, and its error is only traced, so the search below
    // runs either way.
    if (mountainLionOrOlder()) {
        const uint32_t w = static_cast<uint32_t>(hidpi ? int64_t{width} * 2 : width);
        const uint32_t h = static_cast<uint32_t>(hidpi ? int64_t{height} * 2 : height);
        const int error = ZKVDispEnable(driverHandle(), w, h, static_cast<uint32_t>(hidpiMode));
        PAGE_TRACE(DBG_LEVEL_INFO, "ZKVDispEnable, dispError: %d, width: %d, height: %d, hidpi: %d", error,
                   static_cast<int>(w), static_cast<int>(h), hidpiMode);
    }
    auto& displays = os::machine().displays();
    const auto modes = displays.displayModes(info->DisplayID);
    // Optionals are needed because 0 can be a real mode number here; unlike the list, this search
    // does not leave out mode 0.
    std::optional<uint32_t> matched, alternative, fallback;
    for (const auto& m : modes.value_or(std::vector<os::DisplayModeDescription>{})) {
        traceMode(m, true);
        const bool exact = int64_t{m.width} == width && int64_t{m.height} == height;
        const bool alt = int64_t{m.width} == altWidth && int64_t{m.height} == altHeight;
        // Asked for HiDPI 1280 x 720, a mode of that size with density 2 is the match, the same
        // size with density 1 is the fallback, and 2560 x 1440 with density 1 is the alternative.
        // When several modes fit one class, the last one stays.
        if (hidpi) {
            if (exact && m.density > 1.0f) matched = m.modeNumber;
            else if (exact) fallback = m.modeNumber;
            else if (alt && m.density == 1.0f) alternative = m.modeNumber;
        } else {
            if (exact && m.density == 1.0f) matched = m.modeNumber;
            else if (exact) fallback = m.modeNumber;
            else if (alt && m.density > 1.0f) alternative = m.modeNumber;
        }
    }
    // The alternative ranks above the fallback: it keeps the pixel count, whereas the fallback
    // keeps the nominal size at the wrong density.
    std::optional<uint32_t> chosen;
    if (matched) {
        chosen = matched;
        PAGE_TRACE(DBG_LEVEL_INFO, hidpi ? "hidpi requested and found matched hidpi display mode"
                                         : "normal requested and found matched normal display mode");
    } else if (alternative) {
        chosen = alternative;
        PAGE_TRACE(DBG_LEVEL_INFO, hidpi ? "hidpi requested but found alternative display mode"
                                         : "normal requested but found alternative display mode");
    } else if (fallback) {
        chosen = fallback;
        PAGE_TRACE(DBG_LEVEL_INFO,
                   hidpi ? "hidpi requested but found normal display mode" : "normal requested but found hidpi mode");
    } else {
        PAGE_TRACE(DBG_LEVEL_ERR, "resolution not found, width: %d, height: %d, hidpi: %d, display is not changed",
                   width, height, hidpiMode);
        // Leaving before beginConfiguration means that no configuration is left open.
        return;
    }
    // The mode takes effect when the configuration is completed, and the permanent option keeps it
    // beyond this session. The change then reaches DisplayReconfigurationCallback, which brings
    // the list up to date.
    os::DisplayConfiguration config;
    displays.beginConfiguration(config);
    displays.configureDisplayMode(config, info->DisplayID, *chosen);
    displays.completeConfiguration(config, os::ConfigureOption::Permanently);
}

void NPPDisplaySettingView::setDescriptionTextWithKey(const std::string& id, double seconds) {
    consoleLog("NPPDisplaySettingView - setDescriptionText");
    descStatus_->show(id, seconds);
}

void NPPDisplaySettingView::timeoutHandler() { descStatus_->fadeOut(); }

double NPPDisplaySettingView::descAlpha() const { return descStatus_->alpha(); }
