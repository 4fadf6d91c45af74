/*
 * Draws two kinds of image button whose title style is recomputed from their state. NPPPushButton
 * stores colours and shadows per state and combines them with the title at paint time in
 * drawnTitle, while NPPSelectableButton writes image names and title style into its fields in
 * restyle, and painting just reads them. Both take the title rectangle from their cell, which has
 * to be told the pressed state first.
 */
#include "NPPPushButton.h"

#include <QPainter>

#include "os/ui/images.h"

NPPPushButton::NPPPushButton(QWidget* parent) : QAbstractButton(parent) { setFocusPolicy(Qt::NoFocus); }

// The first name also becomes the enabled image. After "a" and then "b" the button shows "b", but
// the next setEnabled(true) brings back "a".
void NPPPushButton::setImageName(const std::string& name) {
    image_ = name;
    // The image the button is first given is its enabled image for good.
    if (!imageSeen_) {
        enabledImage_ = name;
        imageSeen_ = true;
    }
    update();
}

void NPPPushButton::setTitleColor(const os::ui::Color& color, int status) {
    if (status == 0) enabledColor_ = color;
    if (status == 1) disabledColor_ = color;
    reapplyTitle();
}

void NPPPushButton::setTitleShadow(const os::ui::Color& color, double dx, double dy, int status) {
    if (status == 0) {
        enabledShadow_ = color;
        enabledShadowDx_ = dx;
        enabledShadowDy_ = dy;
    }
    if (status == 1) {
        disabledShadow_ = color;
        disabledShadowDx_ = dx;
        disabledShadowDy_ = dy;
    }
    reapplyTitle();
}

// Hides QWidget's non-virtual function of the same name, so a call through a QWidget pointer
// changes the state without swapping the image. With no disabled image set, disabling keeps the
// current one.
void NPPPushButton::setEnabled(bool enabled) {
    reapplyTitle();
    if (enabled)
        image_ = enabledImage_;
    else if (!disabledImage_.empty())
        image_ = disabledImage_;
    QAbstractButton::setEnabled(enabled);
    update();
}

void NPPPushButton::setTitle(const std::string& title) {
    title_.text = title;
    QAbstractButton::setText(os::ui::qt(title));
    reapplyTitle();
}

void NPPPushButton::setAttributedTitle(const NPPAttributedString& title) {
    title_ = title;
    QAbstractButton::setText(os::ui::qt(title.text));
    reapplyTitle();
}

void NPPPushButton::setButtonString(const NPPAttributedString& title, bool) { setAttributedTitle(title); }

// Works on a copy, so title_ keeps the style it was given; font, size and alignment pass through,
// while kerning, colour and shadow are replaced.
NPPAttributedString NPPPushButton::drawnTitle() const {
    NPPAttributedString drawn = title_;
    drawn.style.kerning = currentLanguageKerning();
    const bool enabled = isEnabled();
    drawn.style.color = enabled ? enabledColor_ : disabledColor_;
    drawn.style.hasShadow = true;
    drawn.style.shadowColor = enabled ? enabledShadow_ : disabledShadow_;
    drawn.style.shadowDx = enabled ? enabledShadowDx_ : disabledShadowDx_;
    drawn.style.shadowDy = enabled ? enabledShadowDy_ : disabledShadowDy_;
    return drawn;
}

void NPPPushButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Without an alternate image a press changes neither the picture nor the cell's state.
    const bool down = isDown() && !alternateImage_.empty();
    cell_.setIsDown(down);
    const QPixmap pixmap = os::ui::imageNamed(down ? alternateImage_ : image_);
    if (!pixmap.isNull()) painter.drawPixmap(rect(), pixmap);
    drawAttributedString(painter, cell_.titleRect(QRectF(rect())), drawnTitle(), Qt::AlignVCenter);
}

NPPSelectableButton::NPPSelectableButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    title_.style.alignment = os::ui::TextStyle::Alignment::Left;
}

// Unlike setIsSelected, which stores just the flag, this also refreshes the images and title
// colour.
void NPPSelectableButton::setSelected(bool selected) {
    isSelected_ = selected;
    restyle();
}

void NPPSelectableButton::setTitle(const std::string& title) {
    title_.text = title;
    QAbstractButton::setText(os::ui::qt(title));
    restyle();
}

// Replaces the whole style, including the left alignment from the constructor; restyle then
// overrides colour, shadow and kerning.
void NPPSelectableButton::setAttributedTitle(const NPPAttributedString& title) {
    title_ = title;
    QAbstractButton::setText(os::ui::qt(title.text));
    restyle();
}

// The image setters store names without calling this, so set them before setSelected or a title;
// until then image_ and alternate_ keep their old values.
void NPPSelectableButton::restyle() {
    image_ = isSelected_ ? selectedUpImg_ : unselectedUpImg_;
    alternate_ = isSelected_ ? selectedDownImg_ : unselectedDownImg_;
    title_.style.color = isSelected_ ? os::ui::Color{0, 191.0 / 255, 238.0 / 255, 1} : os::ui::Color::gray(133.0 / 255);
    title_.style.hasShadow = true;
    title_.style.shadowColor = os::ui::Color{0, 0, 0, 1};
    title_.style.shadowDx = 0;
    title_.style.shadowDy = -1;
    title_.style.kerning = currentLanguageKerning();
    update();
}

void NPPSelectableButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const std::string& name = isDown() ? alternate_ : image_;
    cell_.setIsDown(isDown());
    const QPixmap pixmap = os::ui::imageNamed(name);
    if (!pixmap.isNull()) painter.drawPixmap(rect(), pixmap);
    drawAttributedString(painter, cell_.titleRect(QRectF(rect())), title_, Qt::AlignVCenter);
}
