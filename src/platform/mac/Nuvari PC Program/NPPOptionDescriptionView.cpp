/*
 * Shows a help icon beside a wrapped text block and draws the text itself with a small read-only
 * field. A new text always goes through setAttributedDescriptionString, which deletes both child
 * widgets, builds new ones and places them by the measured text height. setDescriptionString is
 * the short way in for new words, and works only after that layout has been made once.
 */
#include "NPPOptionDescriptionView.h"

#include <QLabel>
#include <QPainter>
#include <cmath>

#include "os/ui/images.h"
#include "os/ui/text.h"

namespace {

constexpr char kHelpIcon[] = "nuvari_pc_program_mac_help_i.png";
constexpr int kTextX = 20;

}  // namespace

void NPPTextField::setAttributedString(const NPPAttributedString& text) {
    text_ = text;
    update();
}

void NPPTextField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawAttributedString(painter, QRectF(rect()), text_, Qt::TextWordWrap | Qt::AlignTop);
}

NPPAttributedString descriptionStyled(const std::string& text, const std::string& fontName, double size) {
    NPPAttributedString styled;
    styled.text = text;
    styled.style.family = fontName;
    styled.style.pointSize = size;
    styled.style.color = os::ui::Color::gray(38.0 / 255);
    styled.style.hasShadow = true;
    styled.style.shadowColor = os::ui::Color{1, 1, 1, 1};
    styled.style.shadowDx = 0;
    styled.style.shadowDy = -1;
    styled.style.kerning = currentLanguageKerning();
    styled.style.alignment = os::ui::TextStyle::Alignment::Left;
    return styled;
}

// Only the words of the argument count, since descriptionStyled supplies the font, size and
// colours. Pointers taken earlier from questionMark() or descriptionField() are invalid after this
// call.
void NPPOptionDescriptionView::setAttributedDescriptionString(const NPPAttributedString& text) {
    delete questionMark_;
    delete descriptionField_;
    const double W = width(), H = height();

    questionMark_ = new QLabel(this);
    const QPixmap icon = os::ui::imageNamed(kHelpIcon);
    questionMark_->setPixmap(icon);
    // Without the picture a 16 by 16 box stands in, so the placement below still has a size to
    // work with.
    const QSize iconSize = icon.isNull() ? QSize(16, 16) : icon.size();

    NPPAttributedString styled = descriptionStyled(text.text, "HelveticaNeue-Light", 12);
    descriptionField_ = new NPPTextField(this);
    descriptionField_->setAttributedString(styled);

    const double textWidth = std::max(0.0, W - kTextX);
    const QString value = os::ui::qt(styled.text);
    const double T = std::ceil(os::ui::measureWrapped(value, styled.style, textWidth, 3000).height());
    const double L = std::ceil(os::ui::measureLine(value.section('\n', 0, 0), styled.style).height());
    // Centred two points above the middle; the icon level with the first line.
    const double textTop = (H - T) / 2 - 2;
    descriptionField_->setGeometry(kTextX, static_cast<int>(std::lround(textTop)), static_cast<int>(textWidth),
                                   static_cast<int>(T));
    // The icon's bottom meets the bottom of the first line. With H = 40, T = 15, L = 15 and a
    // 16-point icon, textTop is 10.5 and iconTop 9.5. They round to 11 and 10, and both end at 26.
    const double iconTop = textTop + L - iconSize.height();
    questionMark_->setGeometry(0, static_cast<int>(std::lround(iconTop)), iconSize.width(), iconSize.height());
    // Qt leaves a child hidden when it is added to a parent already on screen, so both are shown
    // explicitly.
    questionMark_->show();
    descriptionField_->show();
}

void NPPOptionDescriptionView::setDescriptionString(const std::string& text) {
    if (!descriptionField_) return;
    // This must be a copy: the layout deletes the field that owns the original before it reads the
    // text.
    NPPAttributedString styled = descriptionField_->attributedString();
    styled.text = text;
    setAttributedDescriptionString(styled);
}
