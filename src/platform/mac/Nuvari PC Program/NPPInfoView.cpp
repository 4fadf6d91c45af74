/*
 * Runs the product information page and the licence page. The information page shows the version,
 * offers an update when the context's version information reports one, opens the support page and
 * packs log files into an archive on the desktop. Its message line has two sources: a lasting
 * message about an update, and a temporary one about the archive that takes precedence until its
 * time is up. The archive is written on a thread of its own, which passes its result back through
 * the main queue, so widgets are touched on the main thread alone. The licence page loads its text
 * once, when it is built.
 */
#include "NPPInfoView.h"

#include "NPPUpdateInfoXMLParser.h"

#include <QPointer>
#include <QTextBrowser>
#include <fstream>
#include <iterator>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "NPPPopup.h"
#include "NPPUpdateInfoXMLParser.h"
#include "console_log.h"
#include "os/machine.h"
#include "os/ui/fade.h"
#include "os/ui/images.h"
#include "os/ui/main_queue.h"
#include "os/ui/timer.h"
#include "trace/trace.h"

#ifndef NUVARI_APP_VERSION
// Used when the build does not define a version.
#define NUVARI_APP_VERSION "1.0.0"
#endif

// A macro, not a function, so that the function name and line in the trace are those of the
// caller.
#define PAGE_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

namespace {

constexpr auto kFade = std::chrono::milliseconds(100);
constexpr double kTemporarySeconds = 3.2;
// Text IDs for the message line. makeLog returns the done or failed one as its result, so no
// separate status code is needed.
constexpr char kArchiveDone[] = "T00208", kArchiveRunning[] = "T00209", kArchiveFailed[] = "T00280";

NPPContext* context() {
    AppDelegate* app = AppDelegate::shared();
    return app ? app->nppContext() : nullptr;
}

NPPAttributedString lineStyled(const std::string& text, double size) {
    NPPAttributedString styled{text, {}};
    styled.style.family = "HelveticaNeue-Light";
    styled.style.pointSize = size;
    styled.style.color = os::ui::Color::gray(71.0 / 255);
    styled.style.hasShadow = true;
    styled.style.shadowColor = os::ui::Color{1, 1, 1, 1};
    styled.style.shadowDy = -1;
    styled.style.alignment = os::ui::TextStyle::Alignment::Center;
    return styled;
}

NPPAttributedString buttonTitle(const std::string& title) {
    NPPAttributedString styled{title, {}};
    styled.style.pointSize = 13;
    styled.style.alignment = os::ui::TextStyle::Alignment::Center;
    return styled;
}

}  // namespace

// The three buttons share one size and lie 54 apart, at y = 150, 204 and 258. The fader is made
// after the label it controls.
NPPInfoView::NPPInfoView(QWidget* parent) : NPPPageView(NPPPageNumberInfo, parent) {
    setObjectName("NPPInfoView");
    productLabel_ = new NPPTextField(this);
    productLabel_->setGeometry(40, 50, 435, 40);
    productLabel_->setAttributedString(lineStyled("Nuvari PC Program", 26));
    versionLabel_ = new NPPTextField(this);
    versionLabel_->setGeometry(40, 96, 435, 24);
    sticker_ = new QLabel(this);
    sticker_->setGeometry(400, 140, 24, 24);
    updateBtn_ = new NPPPushButton(this);
    logBtn_ = new NPPPushButton(this);
    serviceBtn_ = new NPPPushButton(this);
    NPPPushButton* buttons[] = {updateBtn_, logBtn_, serviceBtn_};
    for (int i = 0; i < 3; ++i) {
        buttons[i]->setGeometry(138, 150 + i * 54, 240, 42);
        buttons[i]->setImageName("nuvari_pc_program_mac_popup_btn.png");
        buttons[i]->setAlternateImageName("nuvari_pc_program_mac_popup_btn_down.png");
    }
    descLabel_ = new NPPChangeableLabel(this);
    descLabel_->setGeometry(40, 320, 435, 40);
    descLabel_->setWordWrap(true);
    descLabel_->setParagraphStyle(os::ui::TextStyle::Alignment::Center);
    descFader_ = std::make_unique<os::ui::Fader>(descLabel_);
    QObject::connect(updateBtn_, &QAbstractButton::clicked, this, [this] { updateBtnClicked(); });
    QObject::connect(logBtn_, &QAbstractButton::clicked, this, [this] { logBtnClicked(); });
    QObject::connect(serviceBtn_, &QAbstractButton::clicked, this, [this] { serviceBtnClicked(); });
}

NPPInfoView::~NPPInfoView() {
    // Ends a pending message timeout, so that it does not fire for a page that is gone.
    if (descTimer_) descTimer_->invalidate();
    // The archive thread only touches files; its result finds no page and is dropped.
    if (logThread_.joinable()) logThread_.join();
}

// Starts with no update on offer and the message line invisible; updateInfoUpdated changes this
// when version information comes in.
void NPPInfoView::subviewSetting() {
    productLabel_->setAttributedString(lineStyled(productLabel_->stringValue(), 26));
    setVersionInfo(std::string("V") + NUVARI_APP_VERSION);
    hasUpdate(false);
    if (NPPContext* c = context()) {
        // The delegate is stored in the context's version object, which is not owned by this page,
        // so it holds a QPointer and does nothing once the page is gone.
        QPointer<NPPInfoView> self(this);
        c->versionInfo().setDelegate([self] {
            if (self) self->updateInfoUpdated();
        });
    }
    descFader_->setAlpha(0);
    for (NPPPushButton* button : {updateBtn_, logBtn_, serviceBtn_}) {
        button->setTitleColor(os::ui::Color::gray(38.0 / 255), 0);
        button->setTitleColor(os::ui::Color::gray(189.0 / 255), 1);
    }
    updateBtn_->setDisabledImage("nuvari_pc_program_mac_bt_tu.png");
}

void NPPInfoView::setVersionInfo(const std::string& text) { versionLabel_->setAttributedString(lineStyled(text, 15)); }

// Button and sticker change together, so the sticker is not seen beside a disabled button.
void NPPInfoView::hasUpdate(bool available) {
    updateBtn_->setEnabled(available);
    sticker_->setVisible(available);
}

void NPPInfoView::onPageChanged(int64_t page) {
    if (page != tag()) return;
    PAGE_TRACE(DBG_LEVEL_TRACE, "PAGE CHANGED : INFO PAGE");
    QPointer<NPPInfoView> self(this);
    // The check is queued on the main queue instead of being run inside the page change, and the
    // page may be gone by the time its turn comes.
    os::ui::postToMain([self] {
        if (self) self->updateCheck();
    });
}

void NPPInfoView::updateCheck() {
    NPPContext* c = context();
    if (!c) return;
    NPPUpdateInfoXMLParser& versionInfo = c->versionInfo();
    // A true result leaves the button and the message as they are. Otherwise the version
    // information already held is used at once.
    if (versionInfo.getUpdateInfo()) return;
    const bool available = versionInfo.hasNewVersion();
    hasUpdate(available);
    if (available) {
        constMsgKey_ = "T00254";
        updateDescriptionMessage();
    }
}

// The delegate's callback. Unlike updateCheck it also clears the lasting message when there is no
// new version, so an old update notice does not stay.
void NPPInfoView::updateInfoUpdated() {
    NPPContext* c = context();
    if (!c) return;
    const bool available = c->versionInfo().hasNewVersion();
    hasUpdate(available);
    constMsgKey_ = available ? std::optional<std::string>("T00254") : std::nullopt;
    updateDescriptionMessage();
}

void NPPInfoView::setStringWithLanguage(const std::string& language) {
    NPPContext* c = context();
    if (!c) return;
    const std::pair<NPPPushButton*, const char*> titles[] = {
        {updateBtn_, "T00039"}, {logBtn_, "T00207"}, {serviceBtn_, "T00248"}};
    for (const auto& [button, id] : titles)
        if (auto t = c->tableText(language, id)) button->setAttributedTitle(buttonTitle(*t));
    // Setting the same ID again makes the label fetch its text anew, so a message on show follows
    // the change of language.
    if (auto id = descLabel_->textID()) descLabel_->setStringwithKey(*id);
}

// Opens the update popup with no message text; the update itself is not started here.
void NPPInfoView::updateBtnClicked() {
    PAGE_TRACE(DBG_LEVEL_TRACE, "clicked update button");
    if (AppDelegate* app = AppDelegate::shared()) app->showPopupWithMsg("", NPPPopupTypeUpdate);
}

double NPPInfoView::descAlpha() const { return descFader_->alpha(); }

// Shows a table text, and for seconds above 0 starts a single timeout; with 0 the text stays until
// something replaces it. An unknown ID leaves the current text on show, but its timeout has been
// cancelled by then.
void NPPInfoView::setDescriptionTextWithKey(const std::string& id, double seconds) {
    consoleLog("NPPInfoView - setDescriptionText");
    // The earlier timeout goes first, or it would cut the new message short.
    if (descTimer_) descTimer_->invalidate();
    descTimer_.reset();
    NPPContext* c = context();
    if (!c || !c->tableText(id)) return;
    descLabel_->setStringwithKey(id);
    descFader_->fadeIn(kFade);
    if (seconds > 0) {
        QPointer<NPPInfoView> self(this);
        // The cast goes from fractional seconds to clock ticks, so 3.2 does not become 3.
        descTimer_ = os::ui::Timer::scheduled(
            std::chrono::duration_cast<os::Clock::Duration>(std::chrono::duration<double>(seconds)), false,
            [self](os::ui::Timer&) {
                if (self) self->timeoutHandler();
            });
    }
}

// A temporary message wins and is given its full time again on each call. Without one the label is
// cleared, then filled with the lasting message if there is one.
void NPPInfoView::updateDescriptionMessage() {
    if (tmpMsgKey_) {
        setDescriptionTextWithKey(*tmpMsgKey_, kTemporarySeconds);
        return;
    }
    descLabel_->clearString();
    if (constMsgKey_) {
        // The line may have been faded out earlier, so it is made fully visible again at once,
        // without a fade.
        descFader_->setAlpha(1);
        descLabel_->setStringwithKey(*constMsgKey_);
    }
}

// The temporary key must be cleared before updateDescriptionMessage runs. Otherwise that call
// would show the same message again with a new timeout, and the lasting one would not come back.
void NPPInfoView::timeoutHandler() {
    descTimer_.reset();
    if (!constMsgKey_) descFader_->fadeTo(0, kFade);
    tmpMsgKey_.reset();
    updateDescriptionMessage();
}

// Pairs each name inside the archive with the file it is read from. makeLog tests the first two
// entries by index, so the two FENNIMAR logs have to stay in front.
std::vector<DiagnosticArchiveEntry> NPPInfoView::archiveEntries() {
    auto& machine = os::machine();
    const auto logs = machine.applicationSupportFolder().value_or(machine.applicationFolder()) / "Zelkora" / "NuvariCore";
    return {{"FENNIMAR-0.log", logs / "FENNIMAR-0.log"},
            {"FENNIMAR-1.log", logs / "FENNIMAR-1.log"},
            {"system.log", machine.systemPath("/var/log/system.log")}};
}

// Runs on the archive thread, so it must not touch the page; it is given no pointer to it and
// returns a text ID instead.
std::string NPPInfoView::makeLog() {
    const auto entries = archiveEntries();
    std::error_code ec;
    // One of the two program logs is enough to go on; the system log alone is not. With the error
    // code argument these calls report a file they cannot check as absent instead of throwing.
    if (!std::filesystem::exists(entries[0].source, ec) && !std::filesystem::exists(entries[1].source, ec))
        return kArchiveFailed;
    // A fresh system, a server or root's home may have no desktop folder yet;
    // it is made, as a desktop's file manager would make it.
    const auto desktop = os::machine().desktopFolder();
    // create_directories also returns false when it had nothing to create, so it counts as a
    // failure only if the error code is set too.
    if (!std::filesystem::is_directory(desktop, ec) && !std::filesystem::create_directories(desktop, ec) && ec) {
        PAGE_TRACE(DBG_LEVEL_ERR, "cannot create the desktop folder %s: %s", desktop.c_str(), ec.message().c_str());
        return kArchiveFailed;
    }
    // The archive's name is made from the calendar time, so this takes the wall clock and not the
    // monotonic one.
    const auto now = std::chrono::system_clock::to_time_t(os::machine().clock().wallNow());
    const auto written = writeDiagnosticArchive(desktop, diagnosticArchiveName(now), entries);
    return written ? kArchiveDone : kArchiveFailed;
}

// The button is disabled before the thread starts and enabled again in archiveDone, so two
// archives are not written at once. The join is needed because assigning to a std::thread that is
// still joinable ends the program.
void NPPInfoView::logBtnClicked() {
    PAGE_TRACE(DBG_LEVEL_TRACE, "clicked create log button");
    if (logThread_.joinable()) logThread_.join();  // the last one has handed over its result
    logBtn_->setEnabled(false);
    tmpMsgKey_ = kArchiveRunning;
    // No timeout is set, because the length of the work is not known; archiveDone replaces the
    // message.
    setDescriptionTextWithKey(kArchiveRunning, 0);
    QPointer<NPPInfoView> self(this);
    // The thread merely carries the QPointer along. It is tested and used in the queued call on
    // the main thread, where the page lives.
    logThread_ = std::thread([self] {
        const std::string result = makeLog();
        os::ui::postToMain([self, result] {
            if (self) self->archiveDone(result);
        });
    });
}

// The result takes the place of the running message and stays for 3.2 seconds; then timeoutHandler
// brings back the lasting message or leaves the line empty.
void NPPInfoView::archiveDone(const std::string& result) {
    tmpMsgKey_ = result;
    updateDescriptionMessage();
    logBtn_->setEnabled(true);
}

// The Korean page is chosen only if the context has a name for Korean and the language equals it.
// Any other language, an empty one or a missing context leads to the English page.
std::string NPPInfoView::supportAddress(const std::string& language) {
    NPPContext* c = context();
    const bool korean = c && !c->korean().empty() && language == c->korean();
    // Over TLS: the page is the user's way to the distributor's help.
    return korean ? "https://www.zelkora.com/support/nuvari/" : "https://www.zelkora.com/en/support/nuvari/";
}

void NPPInfoView::serviceBtnClicked() {
    PAGE_TRACE(DBG_LEVEL_TRACE, "clicked faq support page button");
    NPPContext* c = context();
    os::machine().workspace().openURL(supportAddress(c ? c->currentLanguage() : std::string()));
}

// --- agreement ---

NPPAgreeementView::NPPAgreeementView(QWidget* parent) : NPPPageView(NPPPageNumberAgreement, parent) {
    // The text can be scrolled but not edited or selected, and its links do not open. If the
    // licence file cannot be read, the string stays empty and so does the page.
    setObjectName("NPPAgreeementView");
    auto* text = new QTextBrowser(this);
    text->setReadOnly(true);
    text->setOpenLinks(false);
    text->setTextInteractionFlags(Qt::NoTextInteraction);
    text->setFrameShape(QFrame::NoFrame);
    text->document()->setDocumentMargin(15);
    std::ifstream in(os::machine().applicationResources() / "License.htm", std::ios::binary);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text->setHtml(QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size())));
    agreementScroll_ = text;
}

// The browser is not in a layout, so it is fitted here on each resize, with a border of 10 on all
// sides.
void NPPAgreeementView::resizeEvent(QResizeEvent* event) {
    agreementScroll_->setGeometry(rect().adjusted(10, 10, -10, -10));
    NPPPageView::resizeEvent(event);
}

// The cast holds because the constructor stores a QTextBrowser in this member. The result is the
// text as displayed, without the HTML tags.
std::string NPPAgreeementView::licenseText() const {
    return static_cast<QTextBrowser*>(agreementScroll_)->toPlainText().toStdString();
}

void NPPAgreeementView::onPageChanged(int64_t page) {
    if (page == tag()) PAGE_TRACE(DBG_LEVEL_TRACE, "PAGE CHANGED : AGREEMENT PAGE");
}
