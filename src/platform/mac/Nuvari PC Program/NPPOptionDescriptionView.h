// A help icon beside a text block whose height fits its text, as the pages
// describe their settings; and the plain styled text field they use for it.
#pragma once

#include <QWidget>
#include <string>

#include "NPPAttributedString.h"

class QLabel;

// A text field that is neither editable nor selectable, without border and
// background, that draws its attributed text wrapped within its width.
class NPPTextField : public QWidget {
public:
    explicit NPPTextField(QWidget* parent = nullptr) : QWidget(parent) {}
    void setAttributedString(const NPPAttributedString& text);
    const NPPAttributedString& attributedString() const { return text_; }
    std::string stringValue() const { return text_.text; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    NPPAttributedString text_;
};

// The description texts' styling: the font of that name and size, grey
// 38/255, a white shadow one point below, and the language's kerning.
NPPAttributedString descriptionStyled(const std::string& text, const std::string& fontName, double size);

class NPPOptionDescriptionView : public QWidget {
public:
    explicit NPPOptionDescriptionView(QWidget* parent = nullptr) : QWidget(parent) {}

    // Lays the view out anew for the text: the icon and a new text field.
    void setAttributedDescriptionString(const NPPAttributedString& text);
    // New text in the current field, keeping its styling; needs a laid-out view.
    void setDescriptionString(const std::string& text);

    QLabel* questionMark() const { return questionMark_; }
    NPPTextField* descriptionField() const { return descriptionField_; }

private:
    QLabel* questionMark_ = nullptr;
    NPPTextField* descriptionField_ = nullptr;
};
