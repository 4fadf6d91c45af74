/*
 * Works out a button's title rectangle from its frame, insets, kind and pressed state.
 */
#include "NPPButtonCell.h"

QRectF NPPButtonCell::titleRect(const QRectF& frame) const {
    // A frame 30 high with no bottom inset gives 29 released and 31 pressed.
    const double height = frame.height() - insets_.bottom + (isDown_ ? 1 : -1);
    if (kind_ == Kind::Selectable) {
        // Selectable buttons leave room for their image at the left.
        const double x = 21 + insets_.left;
        const double width = (frame.x() + frame.width()) - 21 - insets_.right;
        return QRectF(x, frame.y() + insets_.top, width, height);
    }
    return QRectF(frame.x() + insets_.left, frame.y() + insets_.top, frame.width() - insets_.right, height);
}
