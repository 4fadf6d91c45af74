// The drawing state the application's buttons share: whether the pressed
// image is being drawn and the insets of the title, and the title rectangle
// they give. Sizes in points.
#pragma once

#include <QMarginsF>
#include <QRectF>

struct NPPEdgeInsets {
    double top = -1, left = 0, bottom = 0, right = 0;
    bool operator==(const NPPEdgeInsets&) const = default;
};

class NPPButtonCell {
public:
    enum class Kind { Popup, Push, Selectable };

    explicit NPPButtonCell(Kind kind) : kind_(kind) {}

    bool isDown() const { return isDown_; }
    void setIsDown(bool down) { isDown_ = down; }
    NPPEdgeInsets insets() const { return insets_; }
    void setInsets(const NPPEdgeInsets& insets) { insets_ = insets; }

    // The rectangle the title is drawn in: one point taller while pressed and
    // one shorter when not, which moves a vertically centred title down while
    // the button is held.
    QRectF titleRect(const QRectF& frame) const;

private:
    Kind kind_;
    bool isDown_ = false;
    NPPEdgeInsets insets_;
};
