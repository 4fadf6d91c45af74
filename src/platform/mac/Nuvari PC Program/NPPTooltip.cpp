/*
 * Fills a tooltip window with one message, fitted and centred in its label. The device and id
 * setters look their text up in the string table and remember what they showed, clearing each
 * other's memory, so that setStringWithLanguage can build the message again. Each setter ends in
 * showText, which measures the text, places the label and applies the style.
 */
#include "NPPTooltip.h"

#include <QPainter>
#include <cmath>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "NPPPopup.h"
#include "os/ui/images.h"

namespace {

os::ui::TextStyle tooltipStyle() {
    os::ui::TextStyle s;
    s.family = "HelveticaNeue-Light";
    s.pointSize = 13;
    s.color = os::ui::Color::gray(225.0 / 255);
    s.kerning = 1;
    return s;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Strips the whole run of parentheses at either end: "(Phone)" becomes "Phone", and "()" becomes
// empty.
std::string withoutOuterParentheses(const std::string& text) {
    const auto first = text.find_first_not_of("()");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of("()") - first + 1);
}

// Gives nothing while the application object or its context does not exist yet, which callers
// treat like a missing text.
std::optional<std::string> tableText(const std::string& id) {
    AppDelegate* app = AppDelegate::shared();
    if (!app || !app->nppContext()) return std::nullopt;
    return app->nppContext()->tableText(id);
}

class Background : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QPixmap pixmap = os::ui::imageNamed("nuvari_pc_program_mac_tooltip_bg.png");
        if (!pixmap.isNull()) painter.drawPixmap(rect(), pixmap);
    }
};

}  // namespace

// The label is a child of the background, so base_ has to be initialised first.
NPPTooltip::NPPTooltip(QWidget* parent)
    : os::ui::Window(os::ui::Window::Level::Status, parent), base_(new Background(this)), msgLabel_(new QLabel(base_)) {
    setObjectName("tooltip");
    resize(kWidth, kHeight);
    base_->setGeometry(rect());
    msgLabel_->setGeometry(kLabelX, 0, kLabelWidth, kHeight);
    msgLabel_->setWordWrap(true);
    setIgnoresMouseEvents(true);
    // Starts fully transparent, so showing the window does not by itself make the message visible.
    setWindowOpacity(0.0);
}

NPPAttributedString NPPTooltip::getAttributedStringWithMsg(const std::string& text) { return {text, tooltipStyle()}; }

void NPPTooltip::showText(const std::string& text, const os::ui::TextStyle& style) {
    const QString value = os::ui::qt(text);
    // Rounded up so that the last line is not cut off. A text 32 high in a base 70 high is placed
    // at y = 19.
    const double h = std::ceil(os::ui::measureWrapped(value, style, msgLabel_->width(), 3000).height());
    msgLabel_->setGeometry(msgLabel_->x(), static_cast<int>((base_->height() - h) / 2), msgLabel_->width(),
                           static_cast<int>(h));
    msgLabel_->setFont(os::ui::fontFor(style));
    QPalette palette = msgLabel_->palette();
    palette.setColor(QPalette::WindowText, os::ui::colorFor(style.color));
    msgLabel_->setPalette(palette);
    msgLabel_->setText(value);
}

void NPPTooltip::setDeviceConnectedMsgWithDeviceName(const std::string& name, bool connected) {
    currentMsgID_.reset();
    // On a language change the name passed in is deviceName_ itself, by reference, so it must not
    // be reset before this point. The untrimmed, unshortened name is kept.
    deviceName_ = name;
    deviceConnected_ = connected;
    const os::ui::TextStyle style = tooltipStyle();
    // The name is fitted with its parentheses on, which leaves room for them, and they come off
    // again before it goes into the sentence.
    std::string shown = "(" + trimmed(name) + ")";
    shown = NPPPopup::fitStringToWidth(shown, msgLabel_->width(), style);
    std::string text = tableText(connected ? "T00274" : "T00014").value_or("");
    const auto at = text.find("[CLIENT_NAME]");
    // 13 is the length of "[CLIENT_NAME]"; the first occurrence is replaced.
    if (at != std::string::npos) text.replace(at, 13, withoutOuterParentheses(shown));
    showText(text, style);
}

void NPPTooltip::setMessageWithID(const std::string& id) {
    deviceName_.reset();
    auto text = tableText(id);
    // Without a text for the id, the label and the remembered id stay as they were.
    if (!text) return;
    currentMsgID_ = id;
    showText(*text, tooltipStyle());
}

void NPPTooltip::setTooltipMsg(const std::string& text) {
    AppDelegate* app = AppDelegate::shared();
    std::string result = text;
    if (app) {
        const std::string full = "(" + trimmed(app->mConnectedDeviceName().value_or("")) + ")";
        std::string fitted = full;
        if (app->mIsConnected()) fitted = NPPPopup::fitStringToWidth(full, msgLabel_->width(), tooltipStyle());
        // The text may already contain the device name in parentheses; when that was too wide,
        // each occurrence is swapped for the shortened form. The search string holds at least
        // "()", so it is never empty, and stepping past each replacement keeps it from being
        // searched again.
        if (full != fitted) {
            size_t at = 0;
            while ((at = result.find(full, at)) != std::string::npos) {
                result.replace(at, full.size(), fitted);
                at += fitted.size();
            }
        }
    }
    os::ui::TextStyle style;
    style.systemFont = true;
    style.pointSize = 10.5;
    style.color = os::ui::Color::gray(225.0 / 255);
    showText(result, style);
}

// The argument is not used: the text is looked up again through the context, which must already
// have switched language.
void NPPTooltip::setStringWithLanguage(const std::string&) {
    if (currentMsgID_) {
        setMessageWithID(*currentMsgID_);
        return;
    }
    // The status is kept with the name, so a disconnected message stays one.
    if (deviceName_) setDeviceConnectedMsgWithDeviceName(*deviceName_, deviceConnected_);
}
