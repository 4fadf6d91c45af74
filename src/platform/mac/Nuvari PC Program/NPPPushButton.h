// The image push button: an image for the enabled and one for the disabled
// state, a title whose colour and shadow follow the state, drawn in the
// cell's title rectangle.
#pragma once

#include <QAbstractButton>
#include <optional>
#include <string>

#include "NPPAttributedString.h"
#include "NPPButtonCell.h"

class NPPPushButton : public QAbstractButton {
public:
    explicit NPPPushButton(QWidget* parent = nullptr);

    // status 0 enabled, 1 disabled; any other stores nothing.
    void setTitleColor(const os::ui::Color& color, int status);
    void setTitleShadow(const os::ui::Color& color, double dx, double dy, int status);
    void setTitleInset(const NPPEdgeInsets& insets) { cell_.setInsets(insets); }
    void setEnabled(bool enabled);
    void setTitle(const std::string& title);
    void setAttributedTitle(const NPPAttributedString& title);
    // Sets the attributed title as given; the flag has no effect.
    void setButtonString(const NPPAttributedString& title, bool enable);
    void setImageName(const std::string& name);
    void setAlternateImageName(const std::string& name) { alternateImage_ = name; }
    void setDisabledImage(const std::string& name) { disabledImage_ = name; }
    std::string disabledImage() const { return disabledImage_; }
    std::string imageName() const { return image_; }
    std::string enabledImage() const { return enabledImage_; }

    // The title as the cell draws it now: kerning by language, colour and
    // shadow by state.
    NPPAttributedString drawnTitle() const;
    NPPButtonCell& cell() { return cell_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void reapplyTitle() { update(); }

    NPPButtonCell cell_{NPPButtonCell::Kind::Push};
    NPPAttributedString title_;
    std::string image_, alternateImage_, enabledImage_, disabledImage_;
    os::ui::Color enabledColor_{0, 0, 0, 0}, disabledColor_{1, 1, 1, 1};
    os::ui::Color enabledShadow_{1, 1, 1, 1}, disabledShadow_{1, 1, 1, 1};
    double enabledShadowDx_ = 0, enabledShadowDy_ = -1, disabledShadowDx_ = 0, disabledShadowDy_ = -1;
    bool imageSeen_ = false;
};

// The page tab and check box: selected and unselected image pairs and a
// title whose colour follows the selection.
class NPPSelectableButton : public QAbstractButton {
public:
    explicit NPPSelectableButton(QWidget* parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return isSelected_; }
    void setIsSelected(bool selected) { isSelected_ = selected; }
    void setTitle(const std::string& title);
    void setAttributedTitle(const NPPAttributedString& title);
    void setTitleInset(const NPPEdgeInsets& insets) { cell_.setInsets(insets); }
    void setUnselectedDownImg(const std::string& n) { unselectedDownImg_ = n; }
    void setUnselectedUpImg(const std::string& n) { unselectedUpImg_ = n; }
    void setSelectedDownImg(const std::string& n) { selectedDownImg_ = n; }
    void setSelectedUpImg(const std::string& n) { selectedUpImg_ = n; }
    std::string imageName() const { return image_; }
    std::string alternateImageName() const { return alternate_; }
    std::string title() const { return title_.text; }
    NPPAttributedString drawnTitle() const { return title_; }
    NPPButtonCell& cell() { return cell_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void restyle();

    NPPButtonCell cell_{NPPButtonCell::Kind::Selectable};
    bool isSelected_ = false;
    NPPAttributedString title_;
    std::string unselectedDownImg_, unselectedUpImg_, selectedDownImg_, selectedUpImg_;
    std::string image_, alternate_;
};
