/*
 * Builds the question window, sizes it to its message and turns a button click into a
 * notification. The button types are kept as "tag" properties on the two buttons:
 * setLeftBtnTypeRightBtnType writes them, setMessageWithString reads them to renew the titles, and
 * the click handlers send them out. The message's frame is stored in fieldFrame_ with y counted
 * upwards, and layoutForHeight converts it, so the frame has to be set before each layout. Texts
 * come from the application's current table by id, so setting a message again also brings the
 * buttons into the current language.
 */
#include "NPPPopup.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <cmath>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "notification_names.h"
#include "os/ui/images.h"
#include "os/ui/notification_center.h"
#include "os/ui/text.h"
#include "text_units.h"

namespace {

// Used for measuring as well as drawing: the popup's height and the fitted device names both
// depend on this font and kerning.
os::ui::TextStyle messageStyle() {
    os::ui::TextStyle s;
    s.family = "HelveticaNeue-Light";
    s.pointSize = 16;
    s.color = os::ui::Color::gray(0.2);
    s.alignment = os::ui::TextStyle::Alignment::Center;
    s.kerning = 1;
    return s;
}

os::ui::TextStyle buttonStyle() {
    os::ui::TextStyle s;
    s.family = "HelveticaNeue-Light";
    s.pointSize = 13;
    s.color = os::ui::Color::gray(59.0 / 255);
    s.alignment = os::ui::TextStyle::Alignment::Center;
    s.kerning = 1;
    return s;
}

// Gives nullopt while there is no application object or context. Callers turn that into an empty
// title, or leave the message as it was.
std::optional<std::string> tableText(const std::string& id) {
    AppDelegate* app = AppDelegate::shared();
    if (!app || !app->nppContext()) return std::nullopt;
    return app->nppContext()->tableText(id);
}

class ImageView : public QWidget {
public:
    // Keeps the pointer and does not copy the text, so the name must outlive the widget; the popup
    // passes string literals.
    ImageView(const char* image, QWidget* parent) : QWidget(parent), image_(image) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QPixmap pixmap = os::ui::imageNamed(image_);
        if (!pixmap.isNull()) painter.drawPixmap(rect(), pixmap);
    }

private:
    const char* image_;
};

}  // namespace

NPPPopupButton::NPPPopupButton(QWidget* parent) : QAbstractButton(parent) { setFocusPolicy(Qt::NoFocus); }

// The text is also given to QAbstractButton, so text() matches, but painting uses title_ with its
// style.
void NPPPopupButton::setAttributedTitle(const NPPAttributedString& title) {
    title_ = title;
    setText(os::ui::qt(title.text));
    update();
}

void NPPPopupButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    cell_.setIsDown(isDown());
    const QPixmap pixmap =
        os::ui::imageNamed(isDown() ? "nuvari_pc_program_mac_popup_btn_down.png" : "nuvari_pc_program_mac_popup_btn.png");
    if (!pixmap.isNull()) painter.drawPixmap(rect(), pixmap);
    drawAttributedString(painter, cell_.titleRect(QRectF(rect())), title_, Qt::AlignVCenter);
}

// Qt stacks later siblings above earlier ones, so the two backgrounds are created before the
// message, buttons and check box that lie on them. The button sizes and fieldFrame_ are set before
// the first layout, which reads them.
NPPPopup::NPPPopup(QWidget* parent)
    : os::ui::Window(os::ui::Window::Level::Floating, parent),
      titleBar_(new NPPTitleBar(this)),
      changableBg_(new ImageView("nuvari_pc_program_mac_popup_middle.png", this)),
      btmBg_(new ImageView("nuvari_pc_program_mac_popup_bottom.png", this)),
      msgField_(new QLabel(this)),
      leftBtn_(new NPPPopupButton(this)),
      rightBtn_(new NPPPopupButton(this)),
      m_check1_(new QCheckBox(this)) {
    setObjectName("popup");
    resize(kWidth, kLayoutHeight);
    titleBar_->setDelegate(this);
    titleBar_->set_titleBarDelegate(this);
    titleBar_->subviewSetting();
    msgField_->setWordWrap(true);
    msgField_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    leftBtn_->resize(175, 32);
    rightBtn_->resize(175, 32);
    m_check1_->hide();
    QObject::connect(leftBtn_, &QAbstractButton::clicked, this, [this] { leftBtnClicked(); });
    QObject::connect(rightBtn_, &QAbstractButton::clicked, this, [this] { rigntBtnClicked(); });
    fieldFrame_ = QRectF(kBoxX, kBoxBottom, kBoxWidth, kBoxHeight);
    layoutForHeight(kLayoutHeight);
}

void NPPPopup::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap top = os::ui::imageNamed("nuvari_pc_program_mac_popup_top.png");
    if (!top.isNull()) painter.drawPixmap(QRect(0, 0, kWidth, kTitleBarHeight), top);
}

// Stacks three bands: the title bar and the bottom keep their heights and the middle image takes
// the rest, 200 - 30 - 67 = 103 points at the standard height.
void NPPPopup::layoutForHeight(int height) {
    titleBar_->setGeometry(0, 0, kWidth, kTitleBarHeight);
    changableBg_->setGeometry(0, kTitleBarHeight, kWidth, height - kTitleBarHeight - kBottomHeight);
    btmBg_->setGeometry(0, height - kBottomHeight, kWidth, kBottomHeight);
    // The field's frame is kept in upward coordinates; Qt counts from the top.
    const int h = static_cast<int>(std::ceil(fieldFrame_.height()));
    // Flips the upward y into Qt's downward one. For the standard box in a 200-point window the
    // top is 200 - 67 - 93 = 40.
    msgField_->setGeometry(static_cast<int>(fieldFrame_.x()),
                           height - static_cast<int>(std::lround(fieldFrame_.y())) - h,
                           static_cast<int>(fieldFrame_.width()), h);
    // The buttons sit 10 points above the lower edge, at 200 - 10 - 32 = 158. Their x is left
    // alone because setLeftBtnTypeRightBtnType owns it.
    const int buttonsY = height - 10 - leftBtn_->height();
    leftBtn_->move(leftBtn_->x(), buttonsY);
    rightBtn_->move(rightBtn_->x(), buttonsY);
    m_check1_->setGeometry(30, buttonsY - 25, kWidth - 60, 24);
}

NPPAttributedString NPPPopup::getAttributedStringWithString(const std::string& text) { return {text, messageStyle()}; }

// The None type and unknown values have no text id and get an empty title, so the hidden right
// button needs no special case.
NPPAttributedString NPPPopup::getAttributedBtnTitleWithType(int64_t type) {
    const char* id = nullptr;
    switch (type) {
        case NPPPopupButtonTypeCancel: id = "T00002"; break;
        case NPPPopupButtonTypeOk: id = "T00001"; break;
        case NPPPopupButtonTypeAccept: id = "T00003"; break;
        case NPPPopupButtonTypeDecline: id = "T00004"; break;
        case NPPPopupButtonTypeTitled5: id = "T00252"; break;
        case NPPPopupButtonTypeTitled6: id = "T00005"; break;
        default: break;
    }
    std::string title;
    if (id) title = tableText(id).value_or("");
    return {title, buttonStyle()};
}

void NPPPopup::setLeftBtnTypeRightBtnType(int64_t left, int64_t right) {
    leftBtn_->setProperty("tag", static_cast<qlonglong>(left));
    rightBtn_->setProperty("tag", static_cast<qlonglong>(right));
    leftBtn_->move(30, leftBtn_->y());
    rightBtn_->move(kWidth - 30 - rightBtn_->width(), rightBtn_->y());
    rightBtn_->setVisible(right != NPPPopupButtonTypeNone);
    // A single button is centred, at (429 - 175) / 2 = 127, instead of standing at the left margin
    // of 30.
    if (right == NPPPopupButtonTypeNone) leftBtn_->move((kWidth - leftBtn_->width()) / 2, leftBtn_->y());
    leftBtn_->setAttributedTitle(getAttributedBtnTitleWithType(left));
    rightBtn_->setAttributedTitle(getAttributedBtnTitleWithType(right));
}

// A message lower than the box is centred in it: 41 points high gives y = 67 + 26 = 93 in a
// 200-point window. A taller one stretches the window by the excess, so 133 points make it 240
// high.
void NPPPopup::setMessageWithString(const std::string& message) {
    message_ = message;
    const NPPAttributedString styled = getAttributedStringWithString(message);
    const double h = std::ceil(os::ui::measureWrapped(os::ui::qt(message), styled.style, kBoxWidth, 5000).height());
    double y = kBoxBottom;
    int windowHeight = kLayoutHeight;
    if (h < kBoxHeight)
        y = kBoxBottom + (kBoxHeight - h) / 2;
    else
        windowHeight = kLayoutHeight + static_cast<int>(h - kBoxHeight);
    // The window keeps its lower edge and grows or shrinks at the top.
    const QRect before = geometry();
    // The top moves by the height difference: a 200-point window at y 300 that grows to 240 moves
    // to y 260, and its lower edge stays at 500.
    setGeometry(before.x(), before.y() + before.height() - windowHeight, kWidth, windowHeight);
    fieldFrame_ = QRectF(kBoxX, y, kBoxWidth, h);
    msgField_->setFont(os::ui::fontFor(styled.style));
    QPalette palette = msgField_->palette();
    palette.setColor(QPalette::WindowText, os::ui::colorFor(styled.style.color));
    msgField_->setPalette(palette);
    msgField_->setText(os::ui::qt(message));
    // The box speaks the language of the message it is shown with.
    if (!m_check1_->isHidden()) m_check1_->setText(os::ui::qt(tableText("T00197").value_or("")));
    layoutForHeight(windowHeight);
    // Looks the titles up again by the stored types. Before any type is set the property reads as
    // 0, which is the None type and gives an empty title.
    leftBtn_->setAttributedTitle(getAttributedBtnTitleWithType(leftBtn_->property("tag").toLongLong()));
    rightBtn_->setAttributedTitle(getAttributedBtnTitleWithType(rightBtn_->property("tag").toLongLong()));
}

// When the lookup fails the previous message and window size stay.
void NPPPopup::setMessageWithID(const std::string& id) {
    if (auto text = tableText(id)) setMessageWithString(*text);
}

void NPPPopup::showCheckButton() {
    m_check1_->setChecked(false);
    m_check1_->setText(os::ui::qt(tableText("T00197").value_or("")));
    m_check1_->show();
}

void NPPPopup::moveCenter() {
    move(0, 0);
    const QRect screen = screenFrame();
    // A 429 by 200 popup on a 1440 by 900 screen goes to 505, 350; integer division drops the half
    // point.
    move((screen.width() - width()) / 2, (screen.height() - height()) / 2);
}

void NPPPopup::hidePopup() {
    orderOut();
    // The origin of the system's coordinates: the lower left of the main screen.
    const QRect screen = screenFrame();
    move(0, screen.height() - height());
}

// For a sound warning with its box showing, the left button does not send the ordinary result: it
// posts the "checked" notification if the box is ticked, and otherwise just closes the popup.
void NPPPopup::leftBtnClicked() {
    const int32_t type = static_cast<int32_t>(type_);
    auto& center = os::ui::NotificationCenter::defaultCenter();
    // isHidden tells whether the box itself was hidden, so the answer does not depend on the
    // window being on screen, as isVisible would.
    if ((type_ == NPPPopupTypeSoundError || type_ == NPPPopupTypeSoundErrorMojave) && !m_check1_->isHidden()) {
        if (m_check1_->isChecked()) center.post(kPOPUP_RESULT_SOUND_ERROR_CHECKED, NotificationArray{type});
        hidePopup();
        return;
    }
    center.post(kPOPUP_RESULT, NotificationArray{type, static_cast<int32_t>(leftBtn_->property("tag").toLongLong())});
    hidePopup();
}

void NPPPopup::rigntBtnClicked() {
    os::ui::NotificationCenter::defaultCenter().post(
        kPOPUP_RESULT,
        NotificationArray{static_cast<int32_t>(type_), static_cast<int32_t>(rightBtn_->property("tag").toLongLong())});
    hidePopup();
}

// Example with each character 10 wide and a width of 60: "ABCDEFGH" becomes "ABCDEF..H" (90), then
// loses F, E and D until "ABC..H" measures 60. One more pass removes C, so "AB..H" is returned. A
// name whose width equals the limit is shortened too, as the first test is strict.
std::string NPPPopup::fitStringToWidth(const std::string& name, double width, const os::ui::TextStyle& style) {
    QString s = os::ui::qt(name);
    const auto measure = [&](const QString& text) { return os::ui::measureLine(text, style).width(); };
    if (width > measure(s)) return name;
    if (s.size() < 2) return name;
    // The last character stays; the one before it becomes "..".
    const int last = previousCharacterStart(s, static_cast<int>(s.size()));
    // Two code units can be one character, such as an emoji; there is then nothing before it to
    // replace.
    if (last <= 0) return name;
    const int beforeLast = previousCharacterStart(s, last);
    s = s.left(beforeLast) + ".." + s.mid(last);
    int dots = beforeLast;  // where the inserted ".." starts
    double m = measure(s);
    while (dots > 0) {
        const double previous = m;
        const int start = previousCharacterStart(s, dots);
        s.remove(start, dots - start);
        dots = start;
        // Tests the width from before this removal, which is why one character more goes than the
        // fit needs. If nothing fits, the loop ends with ".." and the last character.
        if (previous <= width) break;
        m = measure(s);
    }
    return os::ui::str(s);
}

// Measures in the message's own style, so the result holds for a name placed in the popup text.
std::string NPPPopup::getDeviceNameWithString(const std::string& name, double width) {
    return fitStringToWidth(name, width, messageStyle());
}
