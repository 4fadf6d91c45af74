// The tooltip window at the top right of the screen: a device connected or
// disconnected, the status item's tool tip after the main window closed, or
// any text. It fades in, stays 3.6 s and fades out; a show while it is up or
// fading out replaces the text and starts the 3.6 s afresh.
#include <QPointer>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "NPPTooltip.h"
#include "os/ui/fade.h"
#include "os/ui/timer.h"
#include "trace/trace.h"

namespace {

constexpr auto kTooltipFade = std::chrono::milliseconds(200);
constexpr auto kTooltipShown = std::chrono::milliseconds(3600);

}  // namespace

bool AppDelegate::tooltipTimerPending() const { return tooltipTimer_ && tooltipTimer_->isValid(); }

void AppDelegate::prepareTooltip() {
    if (tooltipTimer_) tooltipTimer_->invalidate();
    tooltipTimer_.reset();
    if (!tooltipWC_) {
        tooltipWC_ = std::make_unique<NPPTooltip>();
        tooltipFader_ = std::make_unique<os::ui::Fader>(tooltipWC_.get());
        tooltipFader_->setAlpha(0);
    }
}

void AppDelegate::presentTooltip() {
    setTooltipOrigin();
    tooltipWC_->orderFrontRegardless();
    os::ui::activateIgnoringOtherApps();
    // Also cancels a fade-out still running, which would otherwise hide this showing.
    tooltipFader_->fadeIn(kTooltipFade);
    tooltipTimer_ = os::ui::Timer::scheduled(kTooltipShown, false, [this](os::ui::Timer&) { timeoutHandler(); });
}

void AppDelegate::showTooltipWithDeviceName(const std::string& name, bool connected) {
    prepareTooltip();
    tooltipWC_->setDeviceConnectedMsgWithDeviceName(name, connected);
    presentTooltip();
}

void AppDelegate::showTooltip() {
    prepareTooltip();
    tooltipWC_->setTooltipMsg(mTooltipMsg());
    presentTooltip();
}

void AppDelegate::showTooptipWithMsgID(const std::string& id) {
    prepareTooltip();
    tooltipWC_->setMessageWithID(id);
    presentTooltip();
}

void AppDelegate::setTooltipOrigin() {
    const QRect frame = os::ui::Window::mainScreenVisibleFrame();
    DbgOut(DBG_AREA_UI, DBG_LEVEL_TRACE, __FUNCTION__, __LINE__, 1, "{{%d, %d}, {%d, %d}}", frame.x(), frame.y(),
           frame.width(), frame.height());
    // Top right on a screen whose y grows downwards: the window's top meets the frame's top.
    tooltipWC_->move(frame.x() + frame.width() - tooltipWC_->width(), frame.y());
}

void AppDelegate::timeoutHandler() {
    if (!tooltipWC_) return;
    tooltipFader_->fadeOutAndHide(kTooltipFade);
}

void AppDelegate::setTooltipLanguageWithLanguageName(const std::string&) {
    if (tooltipWC_ && nppContext_) tooltipWC_->setStringWithLanguage(nppContext_->currentLanguage());
}
