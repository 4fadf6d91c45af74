/*
 * Shows one text at a time in a label it does not own, using a fader for opacity and an optional
 * one-shot timer for the fade-out. Each show cancels the previous timer first, so an older
 * deadline cannot hide a newer text. The label must outlive this object.
 */
#include "status_line.h"

#include <cmath>

#include "AppDelegate.h"
#include "NPPAttributedString.h"
#include "NPPContext.h"
#include "os/ui/fade.h"
#include "os/ui/text.h"
#include "os/ui/timer.h"

namespace {
constexpr auto kFade = std::chrono::milliseconds(100);
}

NPPStatusLine::NPPStatusLine(NPPChangeableLabel* label)
    : label_(label), fader_(std::make_unique<os::ui::Fader>(label)) {}

NPPStatusLine::~NPPStatusLine() {
    if (timer_) timer_->invalidate();
}

void NPPStatusLine::show(const std::string& id, double seconds) {
    if (timer_) timer_->invalidate();
    timer_.reset();
    AppDelegate* app = AppDelegate::shared();
    NPPContext* c = app ? app->nppContext() : nullptr;
    const auto text = c ? c->tableText(id) : std::nullopt;
    if (!text) return;
    os::ui::TextStyle style = label_->style();
    style.kerning = currentLanguageKerning();
    const QRect frame = label_->geometry();
    // Measured with the language's kerning, since letter spacing affects where lines wrap. The
    // width is kept, and the height is rounded up below so that the last line is not clipped.
    const double height = os::ui::measureWrapped(os::ui::qt(*text), style, frame.width(), 3000).height();
    label_->setGeometry(frame.x(), frame.y(), frame.width(), static_cast<int>(std::ceil(height)));
    label_->setStringwithKey(id);
    fader_->fadeTo(1, kFade);
    // With 0 or less no timer is set, and the text stays until another call changes it.
    if (seconds > 0) {
        std::weak_ptr<NPPStatusLine*> self = self_;
        // The cast goes through double seconds, so fractions such as 2.5 are kept.
        timer_ = os::ui::Timer::scheduled(
            std::chrono::duration_cast<os::Clock::Duration>(std::chrono::duration<double>(seconds)), false,
            [self](os::ui::Timer&) {
                if (auto line = self.lock()) (*line)->fadeOut();
            });
    }
}

void NPPStatusLine::fadeOut() {
    timer_.reset();
    fader_->fadeTo(0, kFade);
}

void NPPStatusLine::setAlpha(double alpha) { fader_->setAlpha(alpha); }

double NPPStatusLine::alpha() const { return fader_->alpha(); }
