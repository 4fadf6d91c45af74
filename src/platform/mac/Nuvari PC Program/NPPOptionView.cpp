/*
 * Builds and runs the settings page: a scroll area around one content widget with switches, the
 * auto-connect code row, the language list, the screen modes and a table of network addresses. A
 * click changes the control first and then the setting in NPPContext, and some handlers go on to
 * save to the core. The constructor must lay out the descriptions before setStringWithLanguage can
 * fill them. The table reports each change of height to the content widget, so the scrolled area
 * grows and shrinks with its rows.
 */
#include "NPPOptionView.h"

#include <QPainter>
#include <QScrollBar>
#include <QPointer>
#include <cstdio>
#include <strings.h>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "network/GrowlNetworkUtilities.h"
#include "os/machine.h"
#include "os/ui/fade.h"
#include "os/ui/images.h"
#include "os/ui/main_queue.h"
#include "os/ui/timer.h"
#include "text_units.h"
#include "trace/trace.h"

// A macro and not a function, so that __FUNCTION__ and __LINE__ name the place that traces.
#define OPTION_TRACE(...) DbgOut(DBG_AREA_UI, DBG_LEVEL_TRACE, __FUNCTION__, __LINE__, 1, __VA_ARGS__)

namespace {

constexpr auto kFade = std::chrono::milliseconds(100);
constexpr int kContentWidth = 495;
constexpr int kTableY = 680;
constexpr char kChecked[] = "nuvari_pc_program_mac_sm_check.png";
constexpr char kUnchecked[] = "nuvari_pc_program_mac_sm_noncheck.png";

// Looked up at each use and never kept. It is null while there is no AppDelegate, so callers check
// it and then skip whatever needs a setting or a text.
NPPContext* context() {
    AppDelegate* app = AppDelegate::shared();
    return app ? app->nppContext() : nullptr;
}

double kerning() {
    NPPContext* c = context();
    return c && c->isCurrnetLanguageUsingKern() ? 1 : 0;
}

std::optional<std::string> currentText(const std::string& id) {
    NPPContext* c = context();
    return c ? c->tableText(id) : std::nullopt;
}

// Puts a switch at the right edge: it starts at 495 - 80 = 415 and ends at 475, which leaves the
// same margin of 20 as the titles have on the left.
NPPSelectableButton* makeToggle(QWidget* parent, int y) {
    auto* toggle = new NPPSelectableButton(parent);
    toggle->setGeometry(kContentWidth - 80, y, 60, 26);
    return toggle;
}

}  // namespace

// --- network table ---

NPPOptionNetworkTableCell::NPPOptionNetworkTableCell(QWidget* parent)
    : QWidget(parent), indexLabel_(new QLabel(this)), ipLabel_(new QLabel(this)) {
    resize(kContentWidth - 40, kHeight);
    indexLabel_->setGeometry(0, 0, 60, kHeight);
    indexLabel_->setAlignment(Qt::AlignCenter);
    ipLabel_->setGeometry(70, 0, width() - 80, kHeight);
    ipLabel_->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
}

void NPPOptionNetworkTableCell::setCellWithIndex(const std::string& index, const std::string& ip) {
    indexLabel_->setText(QString::fromStdString(index));
    ipLabel_->setText(QString::fromStdString(ip));
}

// Picks the picture only; paintEvent loads and draws it. The choice has to be made again whenever
// rows are added, because the last row may then be another one.
void NPPOptionNetworkTableCell::setBottom(bool bottom) {
    background_ = bottom ? btmImg_ : cellImg_;
    update();
}

void NPPOptionNetworkTableCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap image = os::ui::imageNamed(background_);
    // Without a picture the row stays unpainted and its two labels still show.
    if (!image.isNull()) painter.drawPixmap(rect(), image);
}

NPPOptionNetworkTableView::NPPOptionNetworkTableView(QWidget* parent) : QWidget(parent) {
    resize(kContentWidth - 40, kTitleHeight);
    auto* idxTitle = new QLabel("No.", this);
    idxTitle->setGeometry(0, 0, 60, kTitleHeight);
    idxTitle->setAlignment(Qt::AlignCenter);
    auto* ipTitle = new QLabel("IP", this);
    ipTitle->setGeometry(70, 0, 200, kTitleHeight);
}

// The delegate must hear of the same amount by which the table grew, or the content would end
// above the last row.
void NPPOptionNetworkTableView::grow(int change) {
    resize(width(), height() + change);
    if (delegate_) delegate_->appendedNetworkInterface(change);
}

NPPOptionNetworkTableCell* NPPOptionNetworkTableView::getEmptyCell() { return new NPPOptionNetworkTableCell(this); }

// Brings the table back to its title and two blank rows. The delegate hears first of the height
// removed and then of the height added: going from four rows of height h it gets -4h and then +2h.
// On the first call there is nothing to remove, so only the addition is reported.
void NPPOptionNetworkTableView::resetTable() {
    int removed = 0;
    for (NPPOptionNetworkTableCell* cell : cells_) {
        removed += cell->height();
        delete cell;
    }
    cells_.clear();
    resize(width(), height() - removed);
    if (delegate_ && removed) delegate_->appendedNetworkInterface(-removed);
    int added = 0;
    for (int i = 0; i < 2; ++i) {
        NPPOptionNetworkTableCell* cell = getEmptyCell();
        cell->move(0, kTitleHeight + added);
        added += cell->height();
        cell->show();
        cells_.push_back(cell);
    }
    resize(width(), height() + added);
    if (delegate_) delegate_->appendedNetworkInterface(added);
}

// Fills the two rows that resetTable leaves and appends a row for each further address. With five
// addresses, rows 0 and 1 are reused and rows 2 to 4 are created below them, each growing the
// table by its own height. With none, two blank rows remain.
void NPPOptionNetworkTableView::updateTable() {
    resetTable();
    int row = 0;
    for (const auto& [name, address] : NPPNetworkInfo::GetNetworkInterfaceNameWithIP()) {
        (void)name;  // the table shows the address only
        NPPOptionNetworkTableCell* cell = nullptr;
        if (row < 2) {
            cell = cells_[row];
        } else {
            cell = getEmptyCell();
            cell->move(0, kTitleHeight + row * NPPOptionNetworkTableCell::kHeight);
            cells_.push_back(cell);
            grow(cell->height());
        }
        char index[16];
        // Rows are counted from 0 but shown from 1. Sixteen bytes hold any 32-bit int with its
        // sign and terminator.
        std::snprintf(index, sizeof index, "%d", row + 1);
        cell->setCellWithIndex(index, address);
        cell->show();
        ++row;
    }
    // This waits until all rows exist, as only then is the last one known. The others are set too,
    // so exactly one row has the bottom picture.
    for (size_t i = 0; i < cells_.size(); ++i) cells_[i]->setBottom(i + 1 == cells_.size());
}

// --- contents ---

NPPOptionContentsView::NPPOptionContentsView(QWidget* parent) : QWidget(parent) {
    setObjectName("NPPOptionContentsView");
    // The table's title and rows lie inside the content, so that its last
    // row can be scrolled into view; the rows grow it as they come.
    resize(kContentWidth, kTableY + NPPOptionNetworkTableView::kTitleHeight + 10);
    // Each title is reachable by its own member and by its place in titles_. The order here must
    // match titleY: tiltTitle_ comes second and so gets 146, the height at which its switch is
    // placed.
    NPPTextField** titles[] = {&autoConnTitle_, &tiltTitle_,     &autoUpdateTitle_, &autoRunTitle_,
                               &languageTitle_, &screenModeTitle_, &networkTitle_};
    const int titleY[] = {10, 146, 226, 306, 386, 496, 650};
    for (int i = 0; i < 7; ++i) {
        *titles[i] = titles_[i] = new NPPTextField(this);
        titles_[i]->setGeometry(20, titleY[i], 300, 26);
    }
    autoConnBtn_ = makeToggle(this, 10);
    tiltBtn_ = makeToggle(this, 146);
    autoUpdateBtn_ = makeToggle(this, 226);
    autoRunBtn_ = makeToggle(this, 306);
    // A description starts 30 below its title, as in 146 and 176. The language one starts 60
    // below, at 446, because the list takes the space from 414 to 442.
    const std::pair<NPPOptionDescriptionView**, int> descriptions[] = {
        {&autoConnDesc_, 40}, {&tiltDesc_, 176}, {&autoUpdateDesc_, 256}, {&autoRunDesc_, 336}, {&languageDesc_, 446}};
    for (const auto& [view, y] : descriptions) {
        *view = new NPPOptionDescriptionView(this);
        (*view)->setGeometry(20, y, kContentWidth - 40, 40);
    }
    autoConnCodeImg_ = new QLabel(this);
    autoConnCodeImg_->setGeometry(20, 87, 20, 20);
    autoConnCodeImg_->setPixmap(os::ui::imageNamed("nuvari_pc_program_mac_help_i.png"));
    // Wide enough for the label in every language; the field holds 15 units.
    autoConnCodeLabel_ = new NPPTextField(this);
    autoConnCodeLabel_->setGeometry(44, 88, 150, 20);
    autoConnCodeInput_ = new QLineEdit(this);
    autoConnCodeInput_->setGeometry(200, 84, 140, 26);
    autoConnCodeInput_->setEchoMode(QLineEdit::Password);
    autoConnCodeBtn_ = new NPPPushButton(this);
    autoConnCodeBtn_->setGeometry(350, 82, 110, 30);
    autoConnCodeBtn_->setImageName("nuvari_pc_program_mac_popup_btn.png");
    autoConnCodeBtn_->setAlternateImageName("nuvari_pc_program_mac_popup_btn_down.png");
    autoConnNotice_ = new NPPChangeableLabel(this);
    autoConnNotice_->setGeometry(20, 116, kContentWidth - 40, 22);
    noticeFader_ = std::make_unique<os::ui::Fader>(autoConnNotice_);
    languageCombo_ = new QComboBox(this);
    languageCombo_->setGeometry(20, 414, 200, 28);
    screenModeDesc1_ = new NPPTextField(this);
    screenModeDesc1_->setGeometry(44, 526, kContentWidth - 64, 36);
    // The two marks lie almost on top of each other. setStringWithLanguage shows one and hides the
    // other when it sets the text beside them.
    screenModeDot2_ = new QLabel("\u2022", this);
    screenModeDot2_->setGeometry(24, 528, 16, 16);
    screenModeDot4_ = new QLabel("\u2022\u2022", this);
    screenModeDot4_->setGeometry(22, 528, 20, 16);
    // The modes stand 150 apart: buttons at 20, 170 and 320, each label 26 to the right of its
    // button.
    for (int i = 0; i < 3; ++i) {
        screenModes_[i] = new NPPPushButton(this);
        screenModes_[i]->setGeometry(20 + i * 150, 568, 22, 22);
        screenModeLabels_[i] = new NPPTextField(this);
        screenModeLabels_[i]->setGeometry(46 + i * 150, 570, 110, 20);
    }
    screenModeDesc2_ = new NPPTextField(this);
    screenModeDesc2_->setGeometry(20, 600, kContentWidth - 40, 40);
    tableBase_ = new NPPOptionNetworkTableView(this);
    tableBase_->move(20, kTableY);

    // Passing this as the context object makes Qt drop the connections when the view is destroyed,
    // so the lambdas never run on a dead view.
    QObject::connect(autoConnBtn_, &QAbstractButton::clicked, this, [this] { autoConnBtnClicked(); });
    QObject::connect(tiltBtn_, &QAbstractButton::clicked, this, [this] { tiltBtnClicked(); });
    QObject::connect(autoUpdateBtn_, &QAbstractButton::clicked, this, [this] { autoUpdateBtnClicked(); });
    QObject::connect(autoRunBtn_, &QAbstractButton::clicked, this, [this] { autoRunBtnClicked(); });
    QObject::connect(autoConnCodeBtn_, &QAbstractButton::clicked, this, [this] { autoConnCodeBtnClicked(); });
    // textChanged also fires for text set by code. It must therefore be connected before
    // settingSubview, whose stored code then passes through the same length check and enables the
    // button.
    QObject::connect(autoConnCodeInput_, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
    // activated fires for the user's choice only. Setting the index from code does not come back
    // as a language change.
    QObject::connect(languageCombo_, &QComboBox::activated, this, [this](int index) { languageSelected(index); });
    // Screen modes are numbered from 1, so button i stands for mode i + 1. The index is captured
    // by value because the loop variable is gone when the click comes.
    for (int i = 0; i < 3; ++i)
        QObject::connect(screenModes_[i], &QAbstractButton::clicked, this, [this, i] { OnScreenModeChange(i + 1); });

    // The delegate has to be set before updateTable: the content was sized for the table's title
    // alone, and it grows for the first rows only if it is told of them.
    tableBase_->setDelegate(this);
    settingSubview();
    tableBase_->updateTable();
}

// Qt deletes the child widgets after this body, when this object is no longer a full contents
// view. Clearing the delegate and stopping the timer keeps both from calling back into it.
NPPOptionContentsView::~NPPOptionContentsView() {
    if (autoConnNoteTimer_) autoConnNoteTimer_->invalidate();
    tableBase_->setDelegate(nullptr);
}

// Takes a mode from 1 to 3 and gives null for any other number, so callers must check the result.
NPPPushButton* NPPOptionContentsView::screenModeButton(int mode) const {
    return mode >= 1 && mode <= 3 ? screenModes_[mode - 1] : nullptr;
}

NPPTextField* NPPOptionContentsView::screenModeLabel(int mode) const {
    return mode >= 1 && mode <= 3 ? screenModeLabels_[mode - 1] : nullptr;
}

double NPPOptionContentsView::noticeAlpha() const { return noticeFader_->alpha(); }

void NPPOptionContentsView::styleField(NPPTextField* field, const std::string& text, double size) {
    field->setAttributedString(descriptionStyled(text, "HelveticaNeue-Light", size));
}

NPPAttributedString NPPOptionContentsView::getOptionTitleWithString(const std::string& text) {
    NPPAttributedString styled{text, {}};
    styled.style.family = "HelveticaNeue-Light";
    styled.style.pointSize = 16;
    styled.style.color = os::ui::Color{1, 1, 1, 1};
    styled.style.hasShadow = true;
    styled.style.shadowColor = os::ui::Color{0, 100.0 / 255, 177.0 / 255, 1};
    styled.style.shadowDy = 1;
    styled.style.kerning = kerning();
    styled.style.alignment = os::ui::TextStyle::Alignment::Left;
    return styled;
}

void NPPOptionContentsView::settingSubview() {
    // The text is a placeholder. It forces a first layout, since setDescriptionString does nothing
    // while a view has no field.
    for (NPPOptionDescriptionView* view : {autoRunDesc_, autoConnDesc_, tiltDesc_, autoUpdateDesc_, languageDesc_})
        view->setAttributedDescriptionString(NPPAttributedString{"abcde", {}});
    for (NPPSelectableButton* toggle : {autoConnBtn_, tiltBtn_, autoUpdateBtn_, autoRunBtn_}) {
        toggle->setUnselectedDownImg("nuvari_pc_program_mac_off.png");
        toggle->setUnselectedUpImg("nuvari_pc_program_mac_off.png");
        toggle->setSelectedDownImg("nuvari_pc_program_mac_on.png");
        toggle->setSelectedUpImg("nuvari_pc_program_mac_on.png");
    }
    autoConnCodeBtn_->setDisabledImage("nuvari_pc_program_mac_bt_tu_ac.png");
    // The pictures above need no settings. Without a context the controls keep their initial state
    // and the rest is skipped.
    NPPContext* c = context();
    if (!c) return;
    autoConnBtn_->setSelected(c->useAutoConnect());
    tiltBtn_->setSelected(c->useTilt());
    autoUpdateBtn_->setSelected(c->useAutoUpdate());
    autoRunBtn_->setSelected(c->useAutoRun());
    ChangeScreenModeUI(c->ScreenMode());
    languageCombo_->clear();
    for (const auto& name : c->supportedLanguage()) languageCombo_->addItem(QString::fromStdString(name));
    // findText gives -1 for a name that is not in the list, and the list then shows no selection.
    languageCombo_->setCurrentIndex(languageCombo_->findText(QString::fromStdString(c->currentLanguage())));
    // With auto-connect on there is nothing to announce, so the notice starts invisible. With it
    // off the notice stays, as 0 seconds starts no timer.
    if (c->useAutoConnect()) {
        noticeFader_->setAlpha(0);
        autoConnNotice_->hide();
    } else {
        setAutoConnNoticeWithTextWithKey("T00269", 0);
    }
    // The code goes in before the row is styled, because styleAutoConnectRow looks at the field:
    // it takes the keyboard focus only if the field is empty, and it clears the field when the
    // switch is off.
    autoConnCodeInput_->setText(QString::fromStdString(c->autoConnectCode()));
    autoConnCodeBtn_->setTitleColor(os::ui::Color::gray(59.0 / 255), 0);
    autoConnCodeBtn_->setTitleColor(os::ui::Color::gray(189.0 / 255), 1);
    // The stored flag and code are what the row shows: nothing to store again.
    styleAutoConnectRow(autoConnBtn_->isSelected());
    autoConnNotice_->setParagraphStyle(os::ui::TextStyle::Alignment::Center);
}

// Changes how the row looks and stores nothing, so it can run again for a new language. Turning
// the row off does empty the field, though, and with it any code typed there.
void NPPOptionContentsView::styleAutoConnectRow(bool on) {
    NPPAttributedString label{currentText("T00023").value_or(""), {}};
    label.style.family = "HelveticaNeue-Light";
    label.style.pointSize = 13;
    label.style.hasShadow = true;
    label.style.shadowColor = os::ui::Color{1, 1, 1, 1};
    label.style.shadowDy = -1;
    label.style.kerning = kerning();
    label.style.alignment = os::ui::TextStyle::Alignment::Left;
    autoConnCodeLabel_->setEnabled(on);
    autoConnCodeImg_->setEnabled(on);
    if (on) {
        autoConnCodeInput_->setEnabled(true);
        // Focus goes only to a field that still needs a code. A filled one is left alone, so a
        // language change does not pull the cursor into it.
        if (autoConnCodeInput_->text().isEmpty()) autoConnCodeInput_->setFocus();
        label.style.color = os::ui::Color::gray(38.0 / 255);
    } else {
        autoConnCodeInput_->clearFocus();
        autoConnCodeInput_->clear();
        autoConnCodeInput_->setEnabled(false);
        // Clearing the field disables the button through textChanged, but a field that was already
        // empty sends no signal. This line covers that case.
        autoConnCodeBtn_->setEnabled(false);
        label.style.color = os::ui::Color::gray(189.0 / 255);
    }
    autoConnCodeLabel_->setAttributedString(label);
}

// The row is styled before the code is read, and the order matters: turning off empties the field
// first, so the stored code becomes empty along with the flag. A code "1234" is thus forgotten
// when the switch goes off.
void NPPOptionContentsView::setAutoConnectCellStatus(bool on) {
    styleAutoConnectRow(on);
    NPPContext* c = context();
    if (!c) return;
    c->setUseAutoConnect(on);
    c->setAutoConnectCode(autoConnCodeInput_->text().toStdString());
}

void NPPOptionContentsView::setAutoConnDescText() {
    NPPContext* c = context();
    if (!c) return;
    // The switch alone does not count as confirmed: it is on with an empty code from the click
    // until the code button is pressed.
    const bool confirmed = c->useAutoConnect() && !c->autoConnectCode().empty();
    if (auto t = c->tableText(confirmed ? "T00272" : "T00027")) autoConnDesc_->setDescriptionString(*t);
}

// The new state is the opposite of the selected one. setAutoConnectCellStatus must run before the
// notice and the description are chosen, since both read the flag and code it stores.
void NPPOptionContentsView::autoConnBtnClicked() {
    OPTION_TRACE("clicked auto connect button");
    const bool on = !autoConnBtn_->isSelected();
    autoConnBtn_->setSelected(on);
    setAutoConnectCellStatus(on);
    NPPContext* c = context();
    if (!c) return;
    setAutoConnNoticeWithTextWithKey(c->useAutoConnect() ? "T00270" : "T00269", 0);
    setAutoConnDescText();
    // Turning it on waits for a confirmed code before the engine hears of it.
    if (!on) c->saveUserSettingToCore();
}

// Runs for every change of the field, typed or set by code. The button is usable only while there
// is text to confirm.
void NPPOptionContentsView::controlTextDidChange() {
    const QString text = autoConnCodeInput_->text();
    // The length only: the code itself never goes to a log.
    DbgOut(DBG_AREA_UI, DBG_LEVEL_VERB, __FUNCTION__, __LINE__, 1, "code length: %d", static_cast<int>(text.size()));
    autoConnCodeBtn_->setEnabled(!text.isEmpty());
    // size() counts UTF-16 units, so a character outside the basic plane, such as most emoji,
    // counts as two. Setting the cut text runs this method once more from within, and that inner
    // run ends here because the text now fits.
    if (text.size() > kMaxCodeUnits) {
        const QString cut = leftUnits(text, kMaxCodeUnits);
        autoConnCodeInput_->setText(cut);  // signals again, with a code that fits
    }
}

// Confirms the typed code: it is stored in the context and then saved to the core. The flag is not
// touched, because the switch has set it already. The code must be stored before the save, or the
// save would go out with the earlier one.
void NPPOptionContentsView::autoConnCodeBtnClicked() {
    OPTION_TRACE("clicked auto connect code button");
    NPPContext* c = context();
    if (!c) return;
    autoConnCodeInput_->setEnabled(false);
    c->setAutoConnectCode(autoConnCodeInput_->text().toStdString());
    autoConnCodeInput_->setEnabled(true);
    c->saveUserSettingToCore();
    if (auto t = c->tableText("T00272")) autoConnDesc_->setDescriptionString(*t);
    // The confirmation fades out after 3.2 seconds, while the notices set by the switch stay.
    setAutoConnNoticeWithTextWithKey("T00271", 3.2);
}

// Shows the text with that id and, for a positive time, fades it out afterwards. With 0 it stays
// until the next notice replaces it.
void NPPOptionContentsView::setAutoConnNoticeWithTextWithKey(const std::string& id, double seconds) {
    // An earlier timer must not end the new notice. If the switch is turned off one second after a
    // confirmation, the old timer would otherwise fade the new text 2.2 seconds later.
    if (autoConnNoteTimer_) autoConnNoteTimer_->invalidate();
    autoConnNoteTimer_.reset();
    autoConnNotice_->setStringwithKey(id);
    noticeFader_->fadeIn(kFade);
    if (seconds > 0) {
        // The guarded pointer becomes null when the view is destroyed, so a late call does
        // nothing.
        QPointer<NPPOptionContentsView> self(this);
        autoConnNoteTimer_ = os::ui::Timer::scheduled(
            std::chrono::duration_cast<os::Clock::Duration>(std::chrono::duration<double>(seconds)), false,
            [self](os::ui::Timer&) {
                if (self) self->timeoutHandler();
            });
    }
}

void NPPOptionContentsView::timeoutHandler() {
    autoConnNoteTimer_.reset();
    noticeFader_->fadeTo(0, kFade);
}

void NPPOptionContentsView::tiltBtnClicked() {
    OPTION_TRACE("clicked tilt button");
    tiltBtn_->setSelected(!tiltBtn_->isSelected());
    if (NPPContext* c = context()) {
        c->setUseTilt(tiltBtn_->isSelected());
        c->saveUserSettingToCore();
    }
}

// The choice goes to the context only; unlike the tilt switch, this one does not save to the core.
void NPPOptionContentsView::autoUpdateBtnClicked() {
    OPTION_TRACE("clicked auto update button");
    autoUpdateBtn_->setSelected(!autoUpdateBtn_->isSelected());
    if (NPPContext* c = context()) c->setUseAutoUpdate(autoUpdateBtn_->isSelected());
}

void NPPOptionContentsView::autoRunBtnClicked() {
    OPTION_TRACE("clicked auto run button");
    const bool on = !autoRunBtn_->isSelected();
    autoRunBtn_->setSelected(on);
    auto& items = os::machine().loginItems();
    // The login item is changed first and its result is only traced. The setting follows the
    // switch in either case.
    const bool changed = on ? items.add() : items.remove();
    if (!changed) OPTION_TRACE("login item not changed");
    if (NPPContext* c = context()) c->setUseAutoRun(on);
}

// Stores nothing and changes no text here. The name as shown in the list goes to the delegate, and
// the page gets its new texts through setStringWithLanguage.
void NPPOptionContentsView::languageSelected(int index) {
    OPTION_TRACE("clicked language list");
    if (optionContentsDelegate_ && index >= 0 && index < languageCombo_->count())
        optionContentsDelegate_->languageChanged(languageCombo_->itemText(index).toStdString());
}

// Moves the mark and stores nothing, so it also serves for showing a mode that was set elsewhere.
// A number outside 1 to 3 leaves the marks as they are.
void NPPOptionContentsView::ChangeScreenModeUI(int64_t mode) {
    if (mode < 1 || mode > 3) return;
    for (int i = 0; i < 3; ++i) {
        const char* image = i + 1 == mode ? kChecked : kUnchecked;
        screenModes_[i]->setImageName(image);
        // The pressed picture equals the normal one, so a button held down does not seem to change
        // its mark.
        screenModes_[i]->setAlternateImageName(image);
    }
}

// The mode must be in the context before the two saves, which take no mode of their own.
void NPPOptionContentsView::OnScreenModeChange(int64_t mode) {
    ChangeScreenModeUI(mode);
    NPPContext* c = context();
    if (!c) return;
    c->setScreenMode(mode);
    c->saveUserSettingToCore();
    c->saveDefaultSetting();
}

// Only the auto-connect switch is affected; the other settings stay usable.
void NPPOptionContentsView::setEnableOptions(bool enabled) { autoConnBtn_->setEnabled(enabled); }

// The change may be negative, as when resetTable removes rows.
void NPPOptionContentsView::appendedNetworkInterface(double heightChange) {
    resize(width(), height() + static_cast<int>(heightChange));
}

// Reads the addresses again on each visit and then settles the code row. A confirmed code replaces
// an edit that was never confirmed. If the switch is on but no code was stored, it goes off again:
// someone who turned it on, typed a code and left without confirming comes back to a switch that
// is off and an empty field.
void NPPOptionContentsView::pageChanged(int64_t) {
    OPTION_TRACE("PAGE CHANGED : OPTION PAGE");
    tableBase_->updateTable();
    NPPContext* c = context();
    if (!c || !autoConnBtn_->isSelected()) return;
    const std::string code = c->autoConnectCode();
    if (!code.empty()) {
        autoConnCodeInput_->setText(QString::fromStdString(code));
        // Set explicitly, because putting the same text back into the field sends no textChanged.
        autoConnCodeBtn_->setEnabled(true);
    } else {
        autoConnBtn_->setSelected(false);
        setAutoConnectCellStatus(false);
    }
}

// Replaces the page's texts for a language. An id without a text leaves the old words standing, so
// each lookup is checked by itself.
void NPPOptionContentsView::setStringWithLanguage(const std::string& language) {
    NPPContext* c = context();
    if (!c) return;
    const auto text = [&](const char* id) { return c->tableText(language, id); };
    const bool confirmed = c->useAutoConnect() && !c->autoConnectCode().empty();
    if (auto t = text(confirmed ? "T00272" : "T00027")) autoConnDesc_->setDescriptionString(*t);
    const std::pair<NPPOptionDescriptionView*, const char*> descriptions[] = {
        {tiltDesc_, "T00028"}, {autoUpdateDesc_, "T00022"}, {languageDesc_, "T00038"}};
    for (const auto& [view, id] : descriptions)
        if (auto t = text(id)) view->setDescriptionString(*t);
    // This one names the program: its placeholder is replaced, as the user
    // should never read "[PC PROGRAM]" (the caller has made the language current).
    if (auto t = c->GetStrings("T00029B")) autoRunDesc_->setDescriptionString(*t);
    // The list shows the language in use, also after a switch from elsewhere.
    if (const int index = languageCombo_->findText(QString::fromStdString(language)); index >= 0)
        languageCombo_->setCurrentIndex(index);
    if (auto t = text("T00126A")) {
        styleField(screenModeDesc1_, *t, 12);
        const std::string english = c->english();
        // The check for an empty name is needed because every string contains the empty one, and
        // each language would then count as English. The comparison ignores case and accepts the
        // name as part of a longer one.
        const bool isEnglish = !english.empty() && QString::fromStdString(language).contains(
                                                       QString::fromStdString(english), Qt::CaseInsensitive);
        screenModeDot4_->setVisible(isEnglish);
        screenModeDot2_->setVisible(!isEnglish);
    }
    if (auto t = c->GetStrings("T00126B")) styleField(screenModeDesc2_, *t, 11);
    const std::pair<NPPTextField*, const char*> titles[] = {
        {autoConnTitle_, "T00011"}, {tiltTitle_, "T00010"},  {autoUpdateTitle_, "T00021"}, {networkTitle_, "T00225"},
        {autoRunTitle_, "T00009"},  {languageTitle_, "T00030"}, {screenModeTitle_, "T00087"}};
    // The titles are styled anew and not just reworded, as the kerning depends on the language in
    // use.
    for (const auto& [field, id] : titles)
        if (auto t = text(id)) field->setAttributedString(getOptionTitleWithString(*t));
    if (auto t = text("T00252")) {
        NPPAttributedString title{*t, {}};
        title.style.pointSize = 13;
        title.style.alignment = os::ui::TextStyle::Alignment::Center;
        autoConnCodeBtn_->setAttributedTitle(title);
    }
    const char* modes[] = {"T00105", "T00106", "T00107"};
    for (int i = 0; i < 3; ++i)
        if (auto t = text(modes[i])) styleField(screenModeLabels_[i], *t, 13);
    // Setting the same id again changes the words only. The fade and a running timer go on as they
    // were.
    if (auto id = autoConnNotice_->textID()) autoConnNotice_->setStringwithKey(*id);
    // Only the row's look follows the language: a code typed but not
    // confirmed stays in the field and is not stored.
    styleAutoConnectRow(autoConnBtn_->isSelected());
}

// --- page ---

NPPOptionView::NPPOptionView(QWidget* parent) : NPPPageView(NPPPageNumberOption, parent) {
    setObjectName("NPPOptionView");
    optionView_ = new QScrollArea(this);
    optionView_->setFrameShape(QFrame::NoFrame);
    optionView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent because setWidget hands it to the scroll area, which then owns and
    // deletes it.
    contents_ = new NPPOptionContentsView(nullptr);
    optionView_->setWidget(contents_);
    // The content keeps its own size, and the scroll range follows it. With resizing on, the
    // scroll area would manage the height that the table changes through its delegate.
    optionView_->setWidgetResizable(false);
}

// Notices about other pages are ignored. Scrolling to the top comes last, after the table has been
// rebuilt and the content has its new height.
void NPPOptionView::onPageChanged(int64_t page) {
    if (page != tag()) return;
    OPTION_TRACE("PAGE CHANGED : OPTION VIEW");
    contents_->pageChanged(page);
    optionView_->verticalScrollBar()->setValue(0);
}

void NPPOptionView::resizeEvent(QResizeEvent* event) {
    optionView_->setGeometry(rect());
    NPPPageView::resizeEvent(event);
}

void NPPOptionView::setStringWithLanguage(const std::string& language) {
    contents_->setStringWithLanguage(language);
}

void NPPOptionView::setEnableOptions(bool enabled) {
    // The task may run after the page is gone; the guarded pointer is then null and nothing
    // happens.
    QPointer<NPPOptionView> self(this);
    os::ui::postToMain([self, enabled] {
        if (self) self->contents_->setEnableOptions(enabled);
    });
}

// Shows a mode that was not chosen on this page: it moves the mark and saves the defaults, but
// neither sets the mode in the context nor saves to the core, as OnScreenModeChange does for a
// click.
void NPPOptionView::ChangeScreenMode(int32_t mode) {
    contents_->ChangeScreenModeUI(mode);
    if (NPPContext* c = context()) c->saveDefaultSetting();
}

void NPPOptionView::networkTableUpdate() { contents_->networkTableUpdate(); }
