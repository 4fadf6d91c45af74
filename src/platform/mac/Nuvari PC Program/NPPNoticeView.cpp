/*
 * Shows notices in a strip, one cell at a time. A load fetches and parses on a detached thread,
 * then posts the document to the main queue, where loadNoticeView stores it and buildCells makes a
 * cell for each notice that suits the language, country, time and program version, or one standing
 * cell when none does. The front of noticeArr_ is the cell on show; a click or the timer slides in
 * the second one and then rotates the array. A language change builds from the stored document
 * again, without a fetch.
 */
#include "NPPNoticeView.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QPropertyAnimation>
#include <strings.h>

#include <cstring>
#include <thread>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "NPPUpdateInfoXMLParser.h"
#include "os/machine.h"
#include "os/ui/images.h"
#include "os/ui/main_queue.h"
#include "os/ui/text.h"
#include "os/ui/timer.h"

namespace {

// Counted from the end of a slide, as the timer is started again only then: one full step takes
// 7600 + 100 ms.
constexpr auto kRotation = std::chrono::milliseconds(7600);
constexpr int kSlideMs = 100;
const os::ui::Color kNormal = os::ui::Color::gray(38.0 / 255);
const os::ui::Color kHover{2.0 / 255, 115.0 / 255, 202.0 / 255, 1};

NPPContext* context() {
    AppDelegate* app = AppDelegate::shared();
    return app ? app->nppContext() : nullptr;
}

// Without a context the number is 1, which selects the English board and the "/en/" site.
int32_t languageNumber() {
    NPPContext* c = context();
    return c ? c->currentLanguageNum() : 1;
}

// The country of the user's locale: the region of the most preferred language.
std::string countryCode() {
    // With no preferred language the code is empty, and only a document whose locale list holds
    // "ALL" passes.
    auto languages = os::machine().preferredLanguages();
    return languages.empty() ? std::string() : NPPNoticeXMLParser::countryOfLanguageTag(languages.front());
}

bool isWebAddress(const std::string& link) {
    auto startsWith = [&](const char* scheme) {
        const size_t n = std::strlen(scheme);
        return link.size() > n && strncasecmp(link.c_str(), scheme, n) == 0;
    };
    return startsWith("http://") || startsWith("https://");
}

}  // namespace

// --- button ---

NPPNoticeButton::NPPNoticeButton(QWidget* parent) : QAbstractButton(parent), noticeColor_(kNormal) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

// The colour is copied into the title here, so a change of noticeColor_ shows only after this runs
// again; that is why the hover code passes the same message back in.
void NPPNoticeButton::setNoticeMessage(const std::string& text) {
    message_ = text;
    os::ui::TextStyle style;
    style.family = "HelveticaNeue-Light";
    style.pointSize = 11;
    style.color = noticeColor_;
    title_ = {text, style};
    setText(os::ui::qt(text));
    update();
}

void NPPNoticeButton::resetButton() {
    noticeColor_ = kNormal;
    setNoticeMessage(message_);
}

// Only a notice with a link changes colour, but the delegate hears of the pointer either way, so a
// notice without a link also holds the rotation while it is being read.
void NPPNoticeButton::setHovered(bool hovered) {
    if (hovered) {
        if (!noticeLink_.empty()) noticeColor_ = kHover;
        setNoticeMessage(message_);
        if (noticeButtonDelegate_) noticeButtonDelegate_->buttonEntered();
    } else {
        resetButton();
        if (noticeButtonDelegate_) noticeButtonDelegate_->buttonExited();
    }
}

void NPPNoticeButton::enterEvent(QEnterEvent*) { setHovered(true); }
void NPPNoticeButton::leaveEvent(QEvent*) { setHovered(false); }

// Measured with the font of the title's own style; title_ keeps the whole message, so a wider
// button shows more of it.
std::string NPPNoticeButton::drawnTitle() const {
    const QFontMetricsF metrics(os::ui::fontFor(title_.style));
    return os::ui::str(metrics.elidedText(os::ui::qt(title_.text), Qt::ElideRight, titleRect().width()));
}

void NPPNoticeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap icon = os::ui::imageNamed(icon_);
    // The icon covers x 9 to 23 and the title starts at 28; in a button 30 high the icon's top is
    // at (30 - 14) / 2 = 8.
    if (!icon.isNull()) painter.drawPixmap(QRectF(9, (height() - 14) / 2.0, 14, 14), icon, QRectF(icon.rect()));
    NPPAttributedString drawn = title_;
    drawn.text = drawnTitle();
    drawAttributedString(painter, titleRect(), drawn, Qt::AlignVCenter);
}

// --- cell ---

NPPNoticeCell::NPPNoticeCell(QWidget* parent) : QWidget(parent), noticeBtn_(new NPPNoticeButton(this)) {
    QObject::connect(noticeBtn_, &QAbstractButton::clicked, this, [this] { noticeBtnClicked(); });
}

void NPPNoticeCell::setNoticeTypeWithName(const std::string& type) {
    const char* image = type == "event"  ? "nuvari_pc_program_notice_event.png"
                        : type == "info" ? "nuvari_pc_program_notice_faq.png"
                                         : "nuvari_pc_program_notice_notice.png";
    // An image that cannot be loaded leaves the earlier icon in place. Types other than "event"
    // and "info" take the general notice icon.
    if (!os::ui::imageNamed(image).isNull()) noticeBtn_->setIconName(image);
}

void NPPNoticeCell::setNoticeWithMsg(const std::string& message, const std::string& type, const std::string& link) {
    noticeBtn_->setNoticeLink(link);
    setNoticeTypeWithName(type);
    noticeBtn_->setNoticeMessage(message);
}

void NPPNoticeCell::noticeBtnClicked() {
    const std::string link = noticeBtn_->noticeLink();
    if (isWebAddress(link)) os::machine().workspace().openURL(link);
}

// --- view ---

NPPNoticeView::NPPNoticeView(QWidget* parent)
    : QWidget(parent), nextNoticeBtn_(new NPPPushButton(this)), noticeArea_(new QWidget(this)) {
    nextNoticeBtn_->setImageName("nuvari_pc_program_mac_fast_bt.png");
    nextNoticeBtn_->setDisabledImage("nuvari_pc_program_mac_fast_bt_disable.png");
    nextNoticeBtn_->setEnabled(false);
    QObject::connect(nextNoticeBtn_, &QAbstractButton::clicked, this, [this] { nextNoticeBtnClicked(); });
}

NPPNoticeView::~NPPNoticeView() { stopNoticeTimer(); }

void NPPNoticeView::resizeEvent(QResizeEvent*) {
    const int button = 16;
    // At a width of 400 the area gets 400 - 16 - 4 = 380 and the button starts at 384. Below 20
    // the area is held at zero width.
    noticeArea_->setGeometry(0, 0, std::max(0, width() - button - 4), height());
    nextNoticeBtn_->setGeometry(width() - button, (height() - button) / 2, button, button);
    // Waiting cells are parked 100 beyond the area's right edge, where the area clips them: at x =
    // 480 for a width of 380.
    for (size_t i = 0; i < noticeArr_.size(); ++i)
        noticeArr_[i]->setGeometry(i == 0 ? 0 : noticeArea_->width() + 100, 0, noticeArea_->width(), height());
}

bool NPPNoticeView::timerRunning() const { return noticeTimer_ && noticeTimer_->isValid(); }

void NPPNoticeView::stopNoticeTimer() {
    if (noticeTimer_) noticeTimer_->invalidate();
    noticeTimer_.reset();
}

// Deletion waits for the event loop, so a handler of the cell that is still running can finish;
// hiding takes the cell off the screen at once.
void NPPNoticeView::removeCells() {
    for (NPPNoticeCell* cell : noticeArr_) cell->deleteLater();
    for (NPPNoticeCell* cell : noticeArr_) cell->hide();
    noticeArr_.clear();
}

void NPPNoticeView::loadNotice() {
    removeCells();
    // Each load takes the next number and carries it along; loadNoticeView compares it with the
    // newest to tell whether the result still counts.
    const uint64_t generation = ++generation_;
    const std::string server = NPPContext::distributorServer();
    QPointer<NPPNoticeView> self(this);
    // The thread reads and writes nothing of the view; it hands its document over.
    std::thread([self, server, generation] {
        NoticeDocument document;
        const bool ok = NPPNoticeXMLParser::getNotice(server, document);
        // The view may be destroyed during the fetch, so the pointer is tested only here, on the
        // main thread. The lambda is mutable because a const capture would be copied, not moved.
        os::ui::postToMain([self, generation, ok, document = std::move(document)]() mutable {
            if (self) self->loadNoticeView(std::move(document), ok, generation);
        });
    }).detach();
}

// The strip is empty from here until the load ends; success or failure then puts at least one cell
// back.
void NPPNoticeView::reloadNotice() {
    nextNoticeBtn_->setEnabled(false);
    stopNoticeTimer();
    removeCells();
    loadNotice();
}

void NPPNoticeView::loadNoticeView(NoticeDocument document, bool ok, uint64_t generation) {
    // A load that a newer one has overtaken changes nothing.
    if (generation != generation_) return;
    ++finishedLoads_;
    document_ = std::move(document);
    stopNoticeTimer();
    nextNoticeBtn_->setEnabled(false);
    removeCells();
    // After a failed load only the standing cell shows; what was read before
    // the failure still serves a language change.
    buildCells(ok);
}

// Before the first load has ended there is nothing to rebuild, and that load asks for the language
// itself when it builds its cells.
void NPPNoticeView::languageChanged() {
    if (!document_) return;
    stopNoticeTimer();
    nextNoticeBtn_->setEnabled(false);
    removeCells();
    buildCells(true);
}

NPPNoticeCell* NPPNoticeView::getEmptyCell() {
    auto* cell = new NPPNoticeCell(noticeArea_);
    cell->setNoticeBtnDelegate(this);
    cell->noticeBtn()->setGeometry(0, 0, noticeArea_->width(), height());
    return cell;
}

// Expects noticeArr_ to be empty, since a cell's place follows from the array's size: with a width
// of 380 the cells stand at 0, 380 and 760.
void NPPNoticeView::buildCells(bool useNotices) {
    std::optional<AvailableNotices> available;
    if (document_ && useNotices)
        available = NPPNoticeXMLParser::getAvailableNotice(*document_, languageNumber(), countryCode(),
                                                          os::machine().clock().wallNow(),
                                                          NPPUpdateInfoXMLParser::bundleVersion());
    const int w = noticeArea_->width();
    auto place = [&](NPPNoticeCell* cell) {
        cell->setGeometry(int(noticeArr_.size()) * w, 0, w, height());
        cell->noticeBtn()->setGeometry(0, 0, w, height());
        cell->show();
        noticeArr_.push_back(cell);
    };
    if (available) {
        for (size_t i = 0; i < available->contents.size(); ++i) {
            NPPNoticeCell* cell = getEmptyCell();
            cell->setNoticeWithMsg(available->contents[i], available->types[i], available->links[i]);
            place(cell);
        }
    } else {
        NPPContext* c = context();
        NPPNoticeCell* cell = getEmptyCell();
        const std::string site = NPPContext::distributorServer() + (languageNumber() == 0 ? "/" : "/en/");
        cell->setNoticeWithMsg(c ? c->tableText("T00279").value_or("") : "", "notice", site);
        place(cell);
    }
    nextNoticeBtn_->setEnabled(noticeArr_.size() >= 2);
    if (noticeArr_.size() >= 2) startNoticeTimer();
}

void NPPNoticeView::startNoticeTimer() {
    stopNoticeTimer();
    // The pointer leaving a lone cell also ends up here, and a lone cell has nothing to slide to.
    if (noticeArr_.size() < 2) return;
    QPointer<NPPNoticeView> self(this);
    noticeTimer_ = os::ui::Timer::scheduled(kRotation, false, [self](os::ui::Timer&) {
        if (!self) return;
        self->noticeTimer_.reset();
        self->nextNoticeBtnClicked();
    });
}

void NPPNoticeView::buttonEntered() { stopNoticeTimer(); }
void NPPNoticeView::buttonExited() { startNoticeTimer(); }

// Serves both the button and the timer. With cells A, B, C it moves A to -w and B to 0, then parks
// A on the right and leaves the array as B, C, A. A call during a slide is ignored.
void NPPNoticeView::nextNoticeBtnClicked() {
    if (noticeArr_.size() < 2 || sliding_) return;
    stopNoticeTimer();
    NPPNoticeCell* shown = noticeArr_[0];
    NPPNoticeCell* next = noticeArr_[1];
    next->cellWillDisplay();
    const int w = noticeArea_->width();
    auto* group = new QParallelAnimationGroup(this);
    auto slide = [&](NPPNoticeCell* cell, int x) {
        // No start value is set, so each cell slides from where it stands, be that its first place
        // or the parking place.
        auto* animation = new QPropertyAnimation(cell, "pos", group);
        animation->setDuration(kSlideMs);
        animation->setEndValue(QPoint(x, cell->y()));
        group->addAnimation(animation);
    };
    slide(shown, -w);
    slide(next, 0);
    sliding_ = true;
    QPointer<NPPNoticeView> self(this);
    QPointer<NPPNoticeCell> first(shown);
    QObject::connect(group, &QAbstractAnimation::finished, this, [self, first, w] {
        if (!self) return;
        // Cleared before the next test, because a rebuild during the slide makes that test return,
        // and a flag left set would block later slides.
        self->sliding_ = false;
        auto& cells = self->noticeArr_;
        if (!first || cells.empty() || cells.front() != first) return;
        first->move(w + 100, first->y());
        first->cellDidHide();
        std::rotate(cells.begin(), cells.begin() + 1, cells.end());
        self->startNoticeTimer();
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}
