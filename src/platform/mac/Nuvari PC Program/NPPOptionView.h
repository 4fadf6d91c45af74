// The options page: auto-connect with its code, tilt, the automatic update
// check, start at log-in, the language, the screen mode, and a read-only
// table of the Mac's IPv4 addresses. Every change goes to the settings; the
// auto-connect flag and code, tilt and the screen mode also to the engine.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NPPChangeableLabel.h"
#include "NPPOptionDescriptionView.h"
#include "NPPPageView.h"
#include "NPPPushButton.h"

namespace os::ui {
// Forward declarations are enough here because both classes are held through smart pointers; the
// source that defines the contents view's constructor and destructor needs the full definition of
// Fader.
class Fader;
class Timer;
}

// Who handles a language choice: the main window.
class NPPOptionContentsDelegate {
public:
    virtual ~NPPOptionContentsDelegate() = default;
    virtual void languageChanged(const std::string& language) = 0;
};

// Lets the table report a change of height without knowing what kind of view surrounds it;
// NPPOptionContentsView is the implementer in this header.
class NPPOptionNetworkTableDelegate {
public:
    virtual ~NPPOptionNetworkTableDelegate() = default;
    // The table's height changed by that many points (negative when it shrank).
    virtual void appendedNetworkInterface(double heightChange) = 0;
};

// One row of the address table: an index label and an address label, with the name of its
// background image kept in background_.
class NPPOptionNetworkTableCell final : public QWidget {
public:
    static constexpr int kHeight = 30;
    explicit NPPOptionNetworkTableCell(QWidget* parent);
    void setCellWithIndex(const std::string& index, const std::string& ip);
    void setBottom(bool bottom);
    // This and ipText read the labels back, so they return the text shown now, as UTF-8, and no
    // second copy has to be kept in step.
    std::string indexText() const { return indexLabel_->text().toStdString(); }
    std::string ipText() const { return ipLabel_->text().toStdString(); }
    std::string backgroundImage() const { return background_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* indexLabel_;
    QLabel* ipLabel_;
    std::string cellImg_ = "nuvari_pc_program_mac_option_cell_bg01_nk.png";
    std::string btmImg_ = "nuvari_pc_program_mac_option_cell_bg02_nk.png";
    // Starts as a copy of cellImg_. Members are initialised in declaration order, so this one has
    // to stay below cellImg_; placed above it, it would read a string not yet constructed.
    std::string background_ = cellImg_;
};

class NPPOptionNetworkTableView final : public QWidget {
public:
    static constexpr int kTitleHeight = 28;
    explicit NPPOptionNetworkTableView(QWidget* parent);
    void updateTable();
    void resetTable();
    NPPOptionNetworkTableCell* getEmptyCell();
    // Stores the bare pointer without taking ownership, so the delegate has to live as long as the
    // table may call it.
    void setDelegate(NPPOptionNetworkTableDelegate* delegate) { delegate_ = delegate; }
    // A reference to the live list, not a snapshot: a loop over it must not call anything that
    // adds or removes rows, since that can invalidate its iterators.
    const std::vector<NPPOptionNetworkTableCell*>& cells() const { return cells_; }

private:
    void grow(int change);

    std::vector<NPPOptionNetworkTableCell*> cells_;
    NPPOptionNetworkTableDelegate* delegate_ = nullptr;
};

// QWidget stays the first base, because Qt expects the QObject part ahead of plain interfaces. As
// the view is itself a table delegate, it can be handed to setDelegate directly.
class NPPOptionContentsView final : public QWidget, public NPPOptionNetworkTableDelegate {
public:
    static constexpr int kMaxCodeUnits = 15;
    explicit NPPOptionContentsView(QWidget* parent);
    // Defined out of line because noticeFader_ is a unique_ptr to a class that is incomplete here.
    // A destructor generated in this header would have to delete a Fader whose definition is
    // unknown, and would not compile.
    ~NPPOptionContentsView() override;

    void pageChanged(int64_t page);
    void setStringWithLanguage(const std::string& language);
    void setEnableOptions(bool enabled);
    void ChangeScreenModeUI(int64_t mode);
    // The argument is a difference and not a total: 30 followed by -30 leaves the height where it
    // began.
    void appendedNetworkInterface(double heightChange) override;
    // Kept as a bare pointer, null until this is called and not owned, so the receiver has to
    // outlive the view's use of it.
    void setOptionContentsDelegate(NPPOptionContentsDelegate* delegate) { optionContentsDelegate_ = delegate; }

    void controlTextDidChange();
    void tiltBtnClicked();
    void autoConnBtnClicked();
    void autoConnCodeBtnClicked();
    void autoUpdateBtnClicked();
    void autoRunBtnClicked();
    void languageSelected(int index);
    void OnScreenModeChange(int64_t mode);

    // The row's controls for the flag, and the flag and the field's code stored.
    void setAutoConnectCellStatus(bool on);
    void setAutoConnNoticeWithTextWithKey(const std::string& id, double seconds);
    void timeoutHandler();
    // Static, so a title can be styled without a view at hand; the text comes back paired with its
    // style.
    static NPPAttributedString getOptionTitleWithString(const std::string& text);
    void networkTableUpdate() { tableBase_->updateTable(); }

    // --- for the page and the tests ---
    NPPSelectableButton* autoConnBtn() const { return autoConnBtn_; }
    NPPSelectableButton* tiltBtn() const { return tiltBtn_; }
    NPPSelectableButton* autoUpdateBtn() const { return autoUpdateBtn_; }
    NPPSelectableButton* autoRunBtn() const { return autoRunBtn_; }
    NPPPushButton* autoConnCodeBtn() const { return autoConnCodeBtn_; }
    QLineEdit* autoConnCodeInput() const { return autoConnCodeInput_; }
    NPPTextField* autoConnCodeLabel() const { return autoConnCodeLabel_; }
    NPPChangeableLabel* autoConnNotice() const { return autoConnNotice_; }
    double noticeAlpha() const;
    NPPOptionDescriptionView* autoConnDesc() const { return autoConnDesc_; }
    NPPOptionDescriptionView* tiltDesc() const { return tiltDesc_; }
    NPPOptionDescriptionView* autoUpdateDesc() const { return autoUpdateDesc_; }
    NPPOptionDescriptionView* languageDesc() const { return languageDesc_; }
    NPPOptionDescriptionView* autoRunDesc() const { return autoRunDesc_; }
    QComboBox* languageCombo() const { return languageCombo_; }
    NPPPushButton* screenModeButton(int mode) const;
    NPPTextField* screenModeLabel(int mode) const;
    NPPTextField* screenModeDesc1() const { return screenModeDesc1_; }
    NPPTextField* screenModeDesc2() const { return screenModeDesc2_; }
    QLabel* screenModeDot2() const { return screenModeDot2_; }
    QLabel* screenModeDot4() const { return screenModeDot4_; }
    // The index goes straight into a seven-element array without a check, so it has to be from 0
    // to 6.
    NPPTextField* title(int index) const { return titles_[index]; }
    NPPOptionNetworkTableView* tableBase() const { return tableBase_; }

private:
    void settingSubview();
    // Enables or disables the row's controls and styles its label.
    void styleAutoConnectRow(bool on);
    void setAutoConnDescText();
    void styleField(NPPTextField* field, const std::string& text, double size);

    NPPTextField* titles_[7];
    NPPTextField *autoConnTitle_, *tiltTitle_, *autoUpdateTitle_, *networkTitle_, *languageTitle_, *autoRunTitle_,
        *screenModeTitle_;
    QLabel* autoConnCodeImg_;
    NPPTextField* autoConnCodeLabel_;
    NPPChangeableLabel* autoConnNotice_;
    NPPOptionDescriptionView *autoRunDesc_, *autoConnDesc_, *tiltDesc_, *autoUpdateDesc_, *languageDesc_;
    NPPSelectableButton *autoConnBtn_, *tiltBtn_, *autoUpdateBtn_, *autoRunBtn_;
    NPPPushButton* autoConnCodeBtn_;
    QLineEdit* autoConnCodeInput_;
    QComboBox* languageCombo_;
    NPPOptionNetworkTableView* tableBase_;
    NPPTextField *screenModeDesc1_, *screenModeDesc2_;
    NPPTextField* screenModeLabels_[3];
    NPPPushButton* screenModes_[3];
    QLabel *screenModeDot2_, *screenModeDot4_;
    // A shared_ptr remembers how to delete its object from the place where it was made, so unlike
    // the unique_ptr below it does not need the full class at destruction.
    std::shared_ptr<os::ui::Timer> autoConnNoteTimer_;
    std::unique_ptr<os::ui::Fader> noticeFader_;
    NPPOptionContentsDelegate* optionContentsDelegate_ = nullptr;
};

// The page the main window holds: a scroll area and the contents view with the actual controls.
// NPPPageView supplies the page number and the page-change bookkeeping, and this class overrides
// its hooks.
class NPPOptionView final : public NPPPageView {
public:
    explicit NPPOptionView(QWidget* parent);

    // Replaces the base's empty version, so a call through an NPPPageView pointer reaches this
    // page too.
    void setStringWithLanguage(const std::string& language) override;
    // From any thread: the work is queued on the main thread.
    void setEnableOptions(bool enabled);
    // The engine changed the screen mode (already stored by the caller).
    void ChangeScreenMode(int32_t mode);
    void networkTableUpdate();

    NPPOptionContentsView* contents() const { return contents_; }
    QScrollArea* optionView() const { return optionView_; }

protected:
    // Runs inside NPPPageView::pageChanged after the counter and the last page are stored, so
    // lastPageChanged() already equals page here. The page may be a different one from this, so
    // compare it before acting as if this page were shown.
    void onPageChanged(int64_t page) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QScrollArea* optionView_;
    NPPOptionContentsView* contents_;
};
