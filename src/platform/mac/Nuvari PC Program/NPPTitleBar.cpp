/*
 * Draws two image buttons over a drag area and turns mouse events into button looks and window
 * moves. A button does not change its own look on hover: it reports to the bar, which updates both
 * buttons together. The drag area passes global mouse positions to the bar, which moves the window
 * by their differences until the release ends the drag. subviewSetting has to run before the
 * buttons have any image names to show.
 */
#include "NPPTitleBar.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "os/ui/images.h"

NPPTitleBarButton::NPPTitleBarButton(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
}

// Null when the parent is not an NPPTitleBar; hover and focus changes then leave the images as
// they are.
NPPTitleBar* NPPTitleBarButton::titleBar() const { return dynamic_cast<NPPTitleBar*>(parentWidget()); }

void NPPTitleBarButton::setImageNames(const std::string& image, const std::string& alternate) {
    image_ = image;
    alternate_ = alternate;
    update();
}

// The hover look ignores focus. Leaving picks the image by focus but keeps the pressed image
// already set.
void NPPTitleBarButton::setButtonStatus(bool over) {
    if (over)
        setImageNames(upImg_, downImg_);
    else
        setImageNames(focus_ ? focusImg_ : unfocusImg_, alternate_);
}

void NPPTitleBarButton::setFocusState(bool focus) {
    focus_ = focus;
    // Reuses the path of a leaving mouse to refresh the image. The event is never read on that
    // path, so null will do.
    leaveEvent(nullptr);
}

void NPPTitleBarButton::enterEvent(QEnterEvent*) {
    if (auto* bar = titleBar()) bar->buttonEntered(this);
}

void NPPTitleBarButton::leaveEvent(QEvent*) {
    if (auto* bar = titleBar()) bar->buttonExited(this);
}

void NPPTitleBarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap pixmap = os::ui::imageNamed(isDown() ? alternate_ : image_);
    if (!pixmap.isNull()) painter.drawPixmap(rect(), pixmap);
}

// Accepting the press makes this widget the one that receives the following moves and the release,
// instead of its parent.
void NPPTitleBarBase::mousePressEvent(QMouseEvent* event) { event->accept(); }

void NPPTitleBarBase::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    if (auto* bar = dynamic_cast<NPPTitleBar*>(parentWidget())) bar->NPPTitleBaseDragged(event->globalPosition());
}

void NPPTitleBarBase::mouseReleaseEvent(QMouseEvent*) {
    if (auto* bar = dynamic_cast<NPPTitleBar*>(parentWidget())) bar->dragEnded();
}

NPPTitleBar::NPPTitleBar(QWidget* parent)
    : QWidget(parent),
      closeBtn_(new NPPTitleBarButton(this)),
      hideBtn_(new NPPTitleBarButton(this)),
      base_(new NPPTitleBarBase(this)) {
    // The drag area covers the whole bar, so it must lie beneath the buttons or it would take
    // their clicks.
    base_->lower();
    closeBtn_->resize(14, 14);
    hideBtn_->resize(14, 14);
    // The delegate is looked up at the click, so it can be set after construction; it is not owned
    // and must outlive its use here.
    QObject::connect(closeBtn_, &QAbstractButton::clicked, this, [this] {
        if (delegate_) delegate_->titleBarCloseClicked();
    });
    QObject::connect(hideBtn_, &QAbstractButton::clicked, this, [this] {
        if (delegate_) delegate_->titleBarHideClicked();
    });
}

void NPPTitleBar::resizeEvent(QResizeEvent*) {
    base_->setGeometry(rect());
    // Centres the buttons vertically: in a bar 24 high, a button 14 high sits at y = 5.
    const int y = (height() - closeBtn_->height()) / 2;
    closeBtn_->move(10, y);
    hideBtn_->move(30, y);
}

void NPPTitleBar::subviewSetting() {
    closeBtn_->setFocusImg("nuvari_pc_program_mac_close_able.png");
    closeBtn_->setUnfocusImg("nuvari_pc_program_mac_tu_mac.png");
    closeBtn_->setDownImg("nuvari_pc_program_mac_close_td_mac.png");
    closeBtn_->setUpImg("nuvari_pc_program_mac_close_mouseover_mac.png");
    hideBtn_->setFocusImg("nuvari_pc_program_mac_hide_able.png");
    hideBtn_->setUnfocusImg("nuvari_pc_program_mac_tu_mac.png");
    hideBtn_->setDownImg("nuvari_pc_program_mac_mini_td_mac.png");
    hideBtn_->setUpImg("nuvari_pc_program_mac_mini_mouseover_mac.png");
    // Starts with the unfocused look, in line with focus_ being false at first.
    closeBtn_->setImageNames("nuvari_pc_program_mac_tu_mac.png", "nuvari_pc_program_mac_close_td_mac.png");
    hideBtn_->setImageNames("nuvari_pc_program_mac_tu_mac.png", "nuvari_pc_program_mac_mini_td_mac.png");
}

void NPPTitleBar::setFocusState(bool focus) {
    // Each call refreshes both buttons, so the hide button briefly gets an image for its old
    // focus; the second call settles it.
    closeBtn_->setFocusState(focus);
    hideBtn_->setFocusState(focus);
}

void NPPTitleBar::buttonEntered(NPPTitleBarButton* button) {
    if (button != closeBtn_ && button != hideBtn_) return;
    closeBtn_->setButtonStatus(true);
    hideBtn_->setButtonStatus(true);
}

void NPPTitleBar::buttonExited(NPPTitleBarButton* button) {
    if (button != closeBtn_ && button != hideBtn_) return;
    closeBtn_->setButtonStatus(false);
    hideBtn_->setButtonStatus(false);
}

void NPPTitleBar::NPPTitleBaseDragged(const QPointF& point) {
    if (!window_) return;
    // The first event of a drag just records where the pointer and window are, so the window does
    // not jump.
    if (!dragging_) {
        dragging_ = true;
        previous_ = point;
        origin_ = window_->pos();
        remainder_ = QPointF(0, 0);
        return;
    }
    const QPointF delta = remainder_ + (point - previous_);
    // Movements of less than a point add up until they make one.
    if (std::fabs(delta.x()) >= 1 || std::fabs(delta.y()) >= 1) {
        // The origin keeps its fraction and only the position passed to move is rounded, so
        // rounding errors do not build up. From x = 100, steps of 0.4 and 0.7 first leave a
        // remainder of 0.4, then add 1.1: the origin becomes 101.1 and the window moves to 101.
        origin_ += delta;
        window_->move(static_cast<int>(std::lround(origin_.x())), static_cast<int>(std::lround(origin_.y())));
        remainder_ = QPointF(0, 0);
    } else {
        remainder_ = delta;
    }
    previous_ = point;
}

// The next drag event then takes a fresh start point and window origin.
void NPPTitleBar::dragEnded() { dragging_ = false; }
