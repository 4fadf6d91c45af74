/*
 * Shows an update offer with accept and decline buttons and, once accepted, turns into a progress
 * display for the download. The tag on each button decides what a click means, and awakeFromNib
 * restores the offer layout after construction, a new offer or a hide. While downloadConnection_
 * is set a download is running; its callbacks drive the progress bar and end in finishDownload.
 * The outcome leaves the window as a popup-result notification.
 */
#include "NPPUpdateWindow.h"

#include <QPainter>
#include <QPointer>

#include "AppDelegate.h"
#include "NPPChangeableLabel.h"
#include "NPPContext.h"
#include "notification_names.h"
#include "os/machine.h"
#include "os/ui/images.h"
#include "os/ui/main_queue.h"
#include "os/ui/notification_center.h"
#include "os/ui/text.h"
#include "trace/trace.h"

namespace {

std::string tableText(const std::string& id) {
    AppDelegate* app = AppDelegate::shared();
    if (!app || !app->nppContext()) return {};
    return app->nppContext()->tableText(id).value_or("");
}

// Falls back to 1, for which summaryText picks English.
int32_t languageNumber() {
    AppDelegate* app = AppDelegate::shared();
    return app && app->nppContext() ? app->nppContext()->currentLanguageNum() : 1;
}

os::ui::TextStyle messageStyle() {
    os::ui::TextStyle s;
    s.family = "HelveticaNeue-Light";
    s.pointSize = 14;
    s.color = os::ui::Color::gray(0.2);
    s.alignment = os::ui::TextStyle::Alignment::Center;
    s.kerning = 1;
    return s;
}

os::ui::TextStyle summaryStyle() {
    os::ui::TextStyle s;
    s.family = "HelveticaNeue-Light";
    s.pointSize = 13;
    s.color = os::ui::Color::gray(71.0 / 255);
    s.kerning = 1;
    return s;
}

// Sets both colour roles because a label draws with WindowText and a text edit with Text.
void styleLabel(QWidget* widget, const os::ui::TextStyle& style) {
    widget->setFont(os::ui::fontFor(style));
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, os::ui::colorFor(style.color));
    palette.setColor(QPalette::Text, os::ui::colorFor(style.color));
    widget->setPalette(palette);
}

}  // namespace

NPPUpdateWindow::NPPUpdateWindow(QWidget* parent)
    : os::ui::Window(os::ui::Window::Level::Floating, parent),
      titleBar_(new NPPTitleBar(this)),
      msgField_(new QLabel(this)),
      progressBar_(new QProgressBar(this)),
      summary_(new QTextEdit(this)),
      leftBtn_(new NPPPopupButton(this)),
      rightBtn_(new NPPPopupButton(this)) {
    setObjectName("updater");
    resize(kWidth, kHeight);
    titleBar_->setGeometry(0, 0, kWidth, NPPPopup::kTitleBarHeight);
    titleBar_->set_titleBarDelegate(this);
    titleBar_->subviewSetting();
    msgField_->setGeometry(24, 40, 381, 40);
    msgField_->setWordWrap(true);
    msgField_->setAlignment(Qt::AlignCenter);
    // The bar lies within the area of the message, so one of the two has to be hidden while the
    // other shows.
    progressBar_->setGeometry(40, 52, kWidth - 80, 16);
    progressBar_->setTextVisible(false);
    summary_->setGeometry(24, 90, 381, 180);
    summary_->setReadOnly(true);
    summary_->setTextInteractionFlags(Qt::NoTextInteraction);
    summary_->document()->setDocumentMargin(15);
    leftBtn_->setGeometry(30, kHeight - 42, 175, 32);
    rightBtn_->setGeometry(kWidth - 30 - 175, kHeight - 42, 175, 32);
    QObject::connect(leftBtn_, &QAbstractButton::clicked, this, [this] { leftBtnClicked(); });
    QObject::connect(rightBtn_, &QAbstractButton::clicked, this, [this] { rightBtnClicked(); });
    // Comes last because it touches the label, the bar and both buttons.
    awakeFromNib();
}

NPPUpdateWindow::~NPPUpdateWindow() = default;

// Tag and title are set together so that what a button says and what its click does cannot drift
// apart.
void NPPUpdateWindow::setButtonTag(NPPPopupButton* button, int64_t tag) {
    button->setProperty("tag", static_cast<qlonglong>(tag));
    button->setAttributedTitle(NPPPopup::getAttributedBtnTitleWithType(tag));
}

void NPPUpdateWindow::paintEvent(QPaintEvent*) {
    // The popups' images, so that no part of the window is left unpainted:
    // without a compositor that part shows black.
    QPainter painter(this);
    // Three strips stacked from top to bottom; the middle one takes the height the other two
    // leave, so together they fill the window at any height that has room for both.
    const struct {
        const char* image;
        QRect frame;
    } parts[] = {{"nuvari_pc_program_mac_popup_top.png", QRect(0, 0, width(), NPPPopup::kTitleBarHeight)},
                 {"nuvari_pc_program_mac_popup_middle.png",
                  QRect(0, NPPPopup::kTitleBarHeight, width(),
                        height() - NPPPopup::kTitleBarHeight - NPPPopup::kBottomHeight)},
                 {"nuvari_pc_program_mac_popup_bottom.png",
                  QRect(0, height() - NPPPopup::kBottomHeight, width(), NPPPopup::kBottomHeight)}};
    for (const auto& part : parts) {
        const QPixmap pixmap = os::ui::imageNamed(part.image);
        if (!pixmap.isNull()) painter.drawPixmap(part.frame, pixmap);
    }
}

// Puts the window back into its offer state, whatever a download changed. It keeps the stored
// offer and the summary text.
void NPPUpdateWindow::awakeFromNib() {
    styleLabel(msgField_, messageStyle());
    // The message names the version this window offers.
    msgField_->setText(os::ui::qt(NPPChangeableLabel::replaceVersion(tableText("T00276"), infoDic_.version)));
    msgField_->show();
    progressBar_->hide();
    leftBtn_->show();
    rightBtn_->show();
    // Undoes the centring of a download.
    leftBtn_->move(30, leftBtn_->y());
    setButtonTag(leftBtn_, NPPPopupButtonTypeAccept);
    setButtonTag(rightBtn_, NPPPopupButtonTypeDecline);
}

std::string NPPUpdateWindow::summaryText(const UpdateOffer& offer, int32_t language) {
    // 2 is Japanese, 0 is Korean and any other number gives English.
    const auto& lines = language == 2 ? offer.japanese : language == 0 ? offer.korean : offer.english;
    std::string text;
    if (!lines) return text;
    for (const auto& line : *lines) text += line + "\n";
    // Drops the break after the last line: "a" and "b" are joined as "a\nb". The check matters
    // because an empty list leaves nothing to remove.
    if (!text.empty()) text.pop_back();
    return text;
}

void NPPUpdateWindow::setUpdateInfoWithDictionary(const UpdateOffer& offer) {
    // A copy: a later check does not change the offer being shown.
    infoDic_ = offer;
    // Must follow the assignment above, since the message takes its version from infoDic_.
    awakeFromNib();
    styleLabel(summary_, summaryStyle());
    summary_->setPlainText(os::ui::qt(summaryText(infoDic_, languageNumber())));
}

void NPPUpdateWindow::moveCenter() {
    move(0, 0);
    const QRect screen = screenFrame();
    // Half of the space left over on each axis: on a screen 1000 wide, a window 400 wide goes to x
    // = 300.
    move((screen.width() - width()) / 2, (screen.height() - height()) / 2);
}

// Observers get a pair, the window's type first and the button second.
void NPPUpdateWindow::post(int64_t button) {
    os::ui::NotificationCenter::defaultCenter().post(
        kPOPUP_RESULT, NotificationArray{static_cast<int32_t>(type_), static_cast<int32_t>(button)});
}

// The left button accepts an offer or cancels a download, depending on its current tag. A cancel
// posts nothing here; the notification comes from finishDownload when the download reports its
// end.
void NPPUpdateWindow::leftBtnClicked() {
    const int64_t tag = leftBtn_->property("tag").toLongLong();
    if (tag == NPPPopupButtonTypeAccept) {
        startUpdate();
    } else if (tag == NPPPopupButtonTypeCancel) {
        // Cancelling gives the one result of this download.
        if (downloadConnection_) downloadConnection_->cancel();
    }
}

void NPPUpdateWindow::rightBtnClicked() {
    // Posted before hiding, which sets the tags anew. This button is hidden during a download, so
    // a click here answers the offer.
    post(rightBtn_->property("tag").toLongLong());
    hidePopup();
}

void NPPUpdateWindow::startUpdate() {
    // One download at a time; a second call while one is running does nothing.
    if (downloadConnection_) return;
    // Both values are dereferenced further down, so neither may be missing.
    if (!infoDic_.location || !infoDic_.filename) {
        // An offer that names no installer (the check that filled it failed)
        // is a download that failed: the retry popup checks again.
        DbgOut(DBG_AREA_UI, DBG_LEVEL_ERR, __FUNCTION__, __LINE__, 1, "the offer names no installer to download");
        // No download exists at this point; finishDownload copes, as it then just moves an empty
        // pointer.
        finishDownload(UpdateDownload::Result::Failed, {});
        return;
    }
    leftBtn_->move((width() - leftBtn_->width()) / 2, leftBtn_->y());
    rightBtn_->hide();
    setButtonTag(leftBtn_, NPPPopupButtonTypeCancel);
    msgField_->hide();
    // A provisional range, replaced once the response tells the length.
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    progressBar_->show();
    downloadedFile_.reset();
    // The callbacks hold a guarded pointer, which turns null when the window is destroyed, so a
    // late callback does nothing.
    QPointer<NPPUpdateWindow> self(this);
    UpdateDownload::Callbacks callbacks;
    callbacks.response = [self](int64_t length) {
        // An unknown length shows a busy bar.
        if (self) self->progressBar_->setRange(0, length > 0 ? 1000 : 0);
        if (self) self->progressBar_->setProperty("expected", qlonglong(length));
    };
    callbacks.progress = [self](uint64_t received) {
        if (!self) return;
        // Reads as 0 before a response has set it, and then the bar is left alone.
        const qlonglong expected = self->progressBar_->property("expected").toLongLong();
        // Multiplying before dividing keeps the fraction: 1000 of 4000 bytes gives step 250.
        // Capping the received count at the expected one keeps the value within 1000.
        if (expected > 0) self->progressBar_->setValue(int(std::min<uint64_t>(received, uint64_t(expected)) * 1000 / uint64_t(expected)));
    };
    callbacks.finished = [self](UpdateDownload::Result result, const std::filesystem::path& file) {
        if (self) self->finishDownload(result, file);
    };
    const std::filesystem::path destination = os::machine().userHomeFolder() / *infoDic_.filename;
    // Holding this object is what marks a download as running, for startUpdate and for the cancel
    // button.
    downloadConnection_ = std::make_unique<UpdateDownload>(*infoDic_.location, destination, std::move(callbacks));
}

void NPPUpdateWindow::finishDownload(UpdateDownload::Result result, const std::filesystem::path& file) {
    // The download ends from its own callback; it is let go after this turn.
    std::shared_ptr<UpdateDownload> done(std::move(downloadConnection_));
    os::ui::postToMain([done] {});
    // Set before the result is posted, so that an observer of an accept finds the file's path.
    if (result == UpdateDownload::Result::Written) downloadedFile_ = file;
    hidePopup();
    // Accept here means that the file was written, not that the button was clicked. A failure is
    // reported as None, which keeps it apart from a cancel.
    post(result == UpdateDownload::Result::Written   ? NPPPopupButtonTypeAccept
         : result == UpdateDownload::Result::Cancelled ? NPPPopupButtonTypeCancel
                                                       : NPPPopupButtonTypeNone);
}

void NPPUpdateWindow::hidePopup() {
    orderOut();
    const QRect screen = screenFrame();
    // Parks the hidden window at the left edge with its bottom on the screen's bottom: 900 minus a
    // height of 300 gives y = 600.
    move(0, screen.height() - height());
    // Brings back the offer's buttons and message, so the next showing does not start with the
    // remains of a download.
    awakeFromNib();
}
