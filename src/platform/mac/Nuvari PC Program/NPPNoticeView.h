// The main window's notice strip: the distributor's short messages, one at a
// time, each with an icon and an optional link, sliding to the next every
// 7.6 seconds while two or more are shown and the pointer is not over one.
// Loads run on a thread of their own and hand a finished document to the
// main thread; a load that a newer one has overtaken is dropped.
#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NPPAttributedString.h"
#include "NPPNoticeXMLParser.h"
#include "NPPPushButton.h"

namespace os::ui {
class Timer;
}
class NPPNoticeView;

class NPPNoticeButton : public QAbstractButton {
public:
    explicit NPPNoticeButton(QWidget* parent);
    void setNoticeMessage(const std::string& text);
    void resetButton();
    std::string noticeLink() const { return noticeLink_; }
    void setNoticeLink(const std::string& link) { noticeLink_ = link; }
    void setNoticeButtonDelegate(NPPNoticeView* delegate) { noticeButtonDelegate_ = delegate; }
    void setIconName(const std::string& name) { icon_ = name; update(); }
    std::string iconName() const { return icon_; }
    NPPAttributedString title() const { return title_; }
    // Where the title is drawn, beside the icon, and the title as drawn there:
    // a message too long for it ends in an ellipsis.
    QRectF titleRect() const { return QRectF(28, 0, width() - 28, height()); }
    std::string drawnTitle() const;
    void setHovered(bool hovered);

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    NPPNoticeView* noticeButtonDelegate_ = nullptr;
    std::string noticeLink_;
    std::string message_;
    std::string icon_;
    os::ui::Color noticeColor_;
    NPPAttributedString title_;
};

class NPPNoticeCell : public QWidget {
public:
    explicit NPPNoticeCell(QWidget* parent);
    void setNoticeWithMsg(const std::string& message, const std::string& type, const std::string& link);
    void setNoticeTypeWithName(const std::string& type);
    void setNoticeBtnDelegate(NPPNoticeView* delegate) { noticeBtn_->setNoticeButtonDelegate(delegate); }
    // Opens the link when it is an http or https address.
    void noticeBtnClicked();
    void cellWillDisplay() { noticeBtn_->resetButton(); }
    void cellDidHide() { noticeBtn_->resetButton(); }
    NPPNoticeButton* noticeBtn() const { return noticeBtn_; }

private:
    NPPNoticeButton* noticeBtn_;
};

class NPPNoticeView : public QWidget {
public:
    explicit NPPNoticeView(QWidget* parent);
    ~NPPNoticeView() override;

    void loadNotice();
    void reloadNotice();
    void languageChanged();
    void nextNoticeBtnClicked();
    void startNoticeTimer();
    void buttonEntered();
    void buttonExited();

    // What the window and the tests look at.
    const std::vector<NPPNoticeCell*>& noticeArr() const { return noticeArr_; }
    NPPPushButton* nextNoticeBtn() const { return nextNoticeBtn_; }
    QWidget* noticeArea() const { return noticeArea_; }
    bool timerRunning() const;
    int finishedLoads() const { return finishedLoads_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void loadNoticeView(NoticeDocument document, bool ok, uint64_t generation);
    void buildCells(bool useNotices);
    void removeCells();
    void stopNoticeTimer();
    NPPNoticeCell* getEmptyCell();

    NPPPushButton* nextNoticeBtn_;
    QWidget* noticeArea_;
    std::vector<NPPNoticeCell*> noticeArr_;
    std::shared_ptr<os::ui::Timer> noticeTimer_;
    // The notices of the last finished load (those read before a parse error
    // too); nothing before the first load ends.
    std::optional<NoticeDocument> document_;
    uint64_t generation_ = 0;
    int finishedLoads_ = 0;
    bool sliding_ = false;
};
