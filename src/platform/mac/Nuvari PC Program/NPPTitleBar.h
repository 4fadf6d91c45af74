// The title bar the application's windows draw themselves: a close and a hide
// button that show their hover look together, and an invisible drag area that
// moves the window.
#pragma once

#include <QAbstractButton>
#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <string>

class NPPTitleBar;

// The windows that carry a title bar: told when its close or hide button is clicked.
class NPPTitleBarDelegate {
public:
    virtual ~NPPTitleBarDelegate() = default;
    virtual void titleBarCloseClicked() {}
    virtual void titleBarHideClicked() {}
};

class NPPTitleBarButton : public QAbstractButton {
public:
    explicit NPPTitleBarButton(QWidget* parent = nullptr);

    void setButtonStatus(bool over);
    void setFocusState(bool focus);
    bool focus() const { return focus_; }

    void setFocusImg(const std::string& name) { focusImg_ = name; }
    void setUnfocusImg(const std::string& name) { unfocusImg_ = name; }
    void setDownImg(const std::string& name) { downImg_ = name; }
    void setUpImg(const std::string& name) { upImg_ = name; }
    // The names of the images shown now: normally, and while pressed.
    std::string imageName() const { return image_; }
    std::string alternateImageName() const { return alternate_; }
    void setImageNames(const std::string& image, const std::string& alternate);

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    NPPTitleBar* titleBar() const;

    bool focus_ = false;
    std::string focusImg_, unfocusImg_, downImg_, upImg_;
    std::string image_, alternate_;
};

class NPPTitleBarBase : public QWidget {
public:
    explicit NPPTitleBarBase(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class NPPTitleBar : public QWidget {
public:
    explicit NPPTitleBar(QWidget* parent = nullptr);

    void setDelegate(NPPTitleBarDelegate* delegate) { delegate_ = delegate; }
    // The window the bar moves.
    void set_titleBarDelegate(QWidget* window) { window_ = window; }
    void setFocusState(bool focus);
    void subviewSetting();
    void buttonEntered(NPPTitleBarButton* button);
    void buttonExited(NPPTitleBarButton* button);

    // The drag area's events, in screen coordinates.
    void NPPTitleBaseDragged(const QPointF& screenPoint);
    void dragEnded();

    NPPTitleBarButton* closeBtn() const { return closeBtn_; }
    NPPTitleBarButton* hideBtn() const { return hideBtn_; }
    NPPTitleBarBase* base() const { return base_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    NPPTitleBarButton* closeBtn_;
    NPPTitleBarButton* hideBtn_;
    NPPTitleBarBase* base_;
    NPPTitleBarDelegate* delegate_ = nullptr;
    QPointer<QWidget> window_;
    // A drag in progress: the last point seen, the window's origin and the
    // movement of less than a point not yet applied.
    bool dragging_ = false;
    QPointF previous_, origin_, remainder_;
};
