/*
 * Shows a text of the string table in a style the label keeps beside it. Setting a text id stores
 * it, looks the text up through the application's context, fills in the version and applies font,
 * colour and alignment to the Qt label. The style setters change the stored style alone, so a
 * change is seen after the next setStringwithKey that finds a text. One mutex guards the id and
 * the style, and the Qt calls are made outside it.
 */
#include "NPPChangeableLabel.h"

#include "AppDelegate.h"
#include "NPPAttributedString.h"
#include "NPPContext.h"
#include "NPPUpdateInfoXMLParser.h"
#include "os/ui/text.h"

NPPChangeableLabel::NPPChangeableLabel(QWidget* parent) : QLabel(parent) { defaultSetting(); }

// Resets only the stored id and style; a text already on screen stays until it is set or cleared.
void NPPChangeableLabel::defaultSetting() {
    std::lock_guard<std::mutex> g(mutex_);
    textID_.reset();
    style_ = os::ui::TextStyle{};
    style_.family = "HelveticaNeue-Light";
    style_.pointSize = 12;
    style_.color = os::ui::Color::gray(99.0 / 255);
    style_.hasShadow = true;
    style_.shadowColor = os::ui::Color{1, 1, 1, 1};
    style_.alignment = os::ui::TextStyle::Alignment::Left;
}

// The id is stored before the lookup, so textID() reports the new id even when no text is found
// for it.
void NPPChangeableLabel::setStringwithKey(const std::string& id) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        textID_ = id;
    }
    AppDelegate* app = AppDelegate::shared();
    auto text = app && app->nppContext() ? app->nppContext()->tableText(id) : std::nullopt;
    if (!text) return;  // no text: the label keeps what it shows
    // style() locks mutex_ itself, so it must be called with the lock released. The kerning goes
    // into this copy, and style_ stays as it was set.
    os::ui::TextStyle drawn = style();
    drawn.kerning = currentLanguageKerning();
    setFont(os::ui::fontFor(drawn));
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, os::ui::colorFor(drawn.color));
    setPalette(palette);
    setAlignment(os::ui::alignmentFor(drawn) | Qt::AlignVCenter);
    setText(os::ui::qt(replaceSubstring(*text)));
}

void NPPChangeableLabel::clearString() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        textID_.reset();
    }
    clear();
}

std::string NPPChangeableLabel::replaceSubstring(const std::string& text) const {
    if (text.find("[VERSION]") == std::string::npos) return text;
    // The update information's version, as the last check left it.
    AppDelegate* app = AppDelegate::shared();
    return replaceVersion(text, app && app->nppContext() ? app->nppContext()->versionInfo().updateInfo().version
                                                         : std::nullopt);
}

std::string NPPChangeableLabel::replaceVersion(const std::string& text, const std::optional<std::string>& version) {
    std::string result = text;
    const auto at = result.find("[VERSION]");
    // 9 is the length of "[VERSION]". With version 1.2, "Get [VERSION]" becomes "Get Ver 1.2";
    // with none it becomes "Get Ver " with the blank kept.
    if (at != std::string::npos) result.replace(at, 9, "Ver " + version.value_or(""));
    return result;
}

std::optional<std::string> NPPChangeableLabel::textID() const {
    std::lock_guard<std::mutex> g(mutex_);
    return textID_;
}

os::ui::Color NPPChangeableLabel::foregroundColor() const {
    std::lock_guard<std::mutex> g(mutex_);
    return style_.color;
}

void NPPChangeableLabel::setForegroundColor(const os::ui::Color& color) {
    std::lock_guard<std::mutex> g(mutex_);
    style_.color = color;
}

os::ui::TextStyle::Alignment NPPChangeableLabel::paragraphStyle() const {
    std::lock_guard<std::mutex> g(mutex_);
    return style_.alignment;
}

void NPPChangeableLabel::setParagraphStyle(os::ui::TextStyle::Alignment alignment) {
    std::lock_guard<std::mutex> g(mutex_);
    style_.alignment = alignment;
}

os::ui::TextStyle NPPChangeableLabel::style() const {
    std::lock_guard<std::mutex> g(mutex_);
    return style_;
}

void NPPChangeableLabel::setLabelFont(const std::string& family, double pointSize) {
    std::lock_guard<std::mutex> g(mutex_);
    style_.family = family;
    style_.pointSize = pointSize;
}
