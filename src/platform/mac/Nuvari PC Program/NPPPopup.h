// The popup window that asks the user something: a title bar, a message,
// one or two typed buttons and, for the sound warnings, a do-not-show-again
// box. A click posts POPUP_RESULT with [popup type, button type] and hides
// the popup.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <string>

#include "NPPAttributedString.h"
#include "NPPButtonCell.h"
#include "NPPTitleBar.h"
#include "os/ui/window.h"

enum NPPPopupType : int64_t {
    NPPPopupTypeUpdateError = 1,
    NPPPopupTypeConnect = 2,
    NPPPopupTypeDisconnect = 3,
    NPPPopupTypeUpdate = 4,
    NPPPopupTypeUpdateRetry = 5,
    NPPPopupTypeTerminate = 6,
    NPPPopupTypeSoundError = 7,
    NPPPopupTypeSoundErrorMojave = 8,
};

enum NPPPopupButtonType : int64_t {
    NPPPopupButtonTypeNone = 0,
    NPPPopupButtonTypeCancel = 1,
    NPPPopupButtonTypeOk = 2,
    NPPPopupButtonTypeAccept = 3,
    NPPPopupButtonTypeDecline = 4,
    NPPPopupButtonTypeTitled5 = 5,
    NPPPopupButtonTypeTitled6 = 6,
};

// The popup's answer buttons, drawn with the popup button cell.
class NPPPopupButton : public QAbstractButton {
public:
    explicit NPPPopupButton(QWidget* parent = nullptr);
    void setAttributedTitle(const NPPAttributedString& title);
    NPPAttributedString attributedTitle() const { return title_; }
    NPPButtonCell& cell() { return cell_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    NPPButtonCell cell_{NPPButtonCell::Kind::Popup};
    NPPAttributedString title_;
};

class NPPPopup : public os::ui::Window, public NPPTitleBarDelegate {
public:
    // The layout: a 429-point wide window whose message box is 381 points wide
    // and at least 93 high, 67 points above the window's bottom edge.
    static constexpr int kWidth = 429;
    static constexpr int kLayoutHeight = 200;
    static constexpr int kTitleBarHeight = 30;
    static constexpr int kBottomHeight = 67;
    static constexpr double kBoxX = 24, kBoxBottom = 67, kBoxWidth = 381, kBoxHeight = 93;

    explicit NPPPopup(QWidget* parent = nullptr);

    int64_t type() const { return type_; }
    void setType(int64_t type) { type_ = type; }
    void setLeftBtnTypeRightBtnType(int64_t left, int64_t right);
    void setMessageWithString(const std::string& message);
    void setMessageWithID(const std::string& id);
    void showCheckButton();
    void moveCenter();
    void hidePopup();
    void leftBtnClicked();
    void rigntBtnClicked();

    static NPPAttributedString getAttributedStringWithString(const std::string& text);
    static NPPAttributedString getAttributedBtnTitleWithType(int64_t type);
    // The name fitted to the width in the popup message's style.
    static std::string getDeviceNameWithString(const std::string& name, double width);
    // The same fitting for any style: the second-to-last character becomes
    // "..", then characters before ".." go until one more than fits is gone.
    static std::string fitStringToWidth(const std::string& name, double width, const os::ui::TextStyle& style);

    // What tests and screenshots look at.
    NPPTitleBar* titleBar() const { return titleBar_; }
    QLabel* msgField() const { return msgField_; }
    NPPPopupButton* leftBtn() const { return leftBtn_; }
    NPPPopupButton* rightBtn() const { return rightBtn_; }
    QCheckBox* checkBox() const { return m_check1_; }
    QWidget* changableBg() const { return changableBg_; }
    std::string message() const { return message_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void layoutForHeight(int height);

    NPPTitleBar* titleBar_;
    QWidget* changableBg_;
    QWidget* btmBg_;
    QLabel* msgField_;
    NPPPopupButton* leftBtn_;
    NPPPopupButton* rightBtn_;
    QCheckBox* m_check1_;
    int64_t type_ = 0;
    std::string message_;
    QRectF fieldFrame_;  // in the system's upward coordinates inside the window
};
