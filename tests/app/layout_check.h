// The layout of a window as a person sees it, by geometry rather than by
// pixels: every shown widget lies inside its parent (a child partly outside
// is cut off), every text fits the box it is drawn in by the metrics of the
// font it is drawn with, and every image button has its image.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTextEdit>
#include <QWidget>
#include <gtest/gtest.h>
#include <cmath>
#include <string>
#include <vector>

#include "NPPOptionDescriptionView.h"
#include "NPPPopup.h"
#include "NPPPushButton.h"
#include "os/ui/images.h"
#include "os/ui/text.h"

namespace layout_check {

inline std::string describe(const QWidget* w) {
    const QRect g = w->geometry();
    std::string name = w->metaObject()->className();
    if (!w->objectName().isEmpty()) name += " \"" + w->objectName().toStdString() + "\"";
    return name + " at (" + std::to_string(g.x()) + ", " + std::to_string(g.y()) + ") " + std::to_string(g.width()) +
           "x" + std::to_string(g.height());
}

// Text drawn into rect with flags: the size it needs against the size it has.
inline void checkText(const QWidget* w, const QString& text, const QFont& font, const QRectF& rect, int flags,
                      std::vector<std::string>& problems) {
    if (text.isEmpty()) return;
    const QRectF needed = QFontMetricsF(font).boundingRect(QRectF(0, 0, rect.width(), 5000), flags, text);
    // Half a point either way is rounding, not a cut.
    if (needed.width() > rect.width() + 0.5 || needed.height() > rect.height() + 0.5)
        problems.push_back(describe(w) + ": \"" + text.toStdString() + "\" needs " +
                           std::to_string(int(std::ceil(needed.width()))) + "x" +
                           std::to_string(int(std::ceil(needed.height()))) + " in " +
                           std::to_string(int(rect.width())) + "x" + std::to_string(int(rect.height())));
}

// An image button without its image shows its title as bare text.
inline void checkImage(const QWidget* w, const std::string& image, std::vector<std::string>& problems) {
    if (image.empty() || !os::ui::hasImage(image))
        problems.push_back(describe(w) + " draws no image" + (image.empty() ? std::string() : " (" + image + ")"));
}

inline void checkWidgetText(const QWidget* w, std::vector<std::string>& problems) {
    if (auto* field = dynamic_cast<const NPPTextField*>(w)) {
        const NPPAttributedString& s = field->attributedString();
        checkText(w, os::ui::qt(s.text), os::ui::fontFor(s.style), QRectF(w->rect()), Qt::TextWordWrap, problems);
    } else if (auto* push = dynamic_cast<const NPPPushButton*>(w)) {
        const NPPAttributedString s = push->drawnTitle();
        NPPButtonCell cell = const_cast<NPPPushButton*>(push)->cell();
        checkText(w, os::ui::qt(s.text), os::ui::fontFor(s.style), cell.titleRect(QRectF(w->rect())), 0, problems);
        checkImage(w, push->imageName(), problems);
    } else if (auto* selectable = dynamic_cast<const NPPSelectableButton*>(w)) {
        const NPPAttributedString s = selectable->drawnTitle();
        NPPButtonCell cell = const_cast<NPPSelectableButton*>(selectable)->cell();
        checkText(w, os::ui::qt(s.text), os::ui::fontFor(s.style), cell.titleRect(QRectF(w->rect())), 0, problems);
        checkImage(w, selectable->imageName(), problems);
    } else if (auto* popupButton = dynamic_cast<const NPPPopupButton*>(w)) {
        const NPPAttributedString s = popupButton->attributedTitle();
        NPPButtonCell cell = const_cast<NPPPopupButton*>(popupButton)->cell();
        checkText(w, os::ui::qt(s.text), os::ui::fontFor(s.style), cell.titleRect(QRectF(w->rect())), 0, problems);
    } else if (auto* label = dynamic_cast<const QLabel*>(w)) {
        if (label->pixmap().isNull())
            checkText(w, label->text(), label->font(), QRectF(label->contentsRect()),
                      label->wordWrap() ? Qt::TextWordWrap : 0, problems);
    } else if (auto* box = dynamic_cast<const QCheckBox*>(w)) {
        if (box->sizeHint().width() > box->width() || box->sizeHint().height() > box->height())
            problems.push_back(describe(w) + ": \"" + box->text().toStdString() + "\" needs " +
                               std::to_string(box->sizeHint().width()) + "x" + std::to_string(box->sizeHint().height()));
    } else if (auto* combo = dynamic_cast<const QComboBox*>(w)) {
        if (combo->minimumSizeHint().width() > combo->width())
            problems.push_back(describe(w) + ": its entries need " + std::to_string(combo->minimumSizeHint().width()));
    }
}

// Walks the shown widgets below parent. The insides of Qt's composite
// controls are theirs; a scroll area's content is checked against the
// content's own frame, which the area scrolls through.
inline void checkChildren(const QWidget* parent, std::vector<std::string>& problems) {
    if (dynamic_cast<const QComboBox*>(parent) || dynamic_cast<const QLineEdit*>(parent) ||
        dynamic_cast<const QTextEdit*>(parent) || dynamic_cast<const QAbstractButton*>(parent))
        return;
    std::vector<const QWidget*> children;
    if (auto* scroll = dynamic_cast<const QScrollArea*>(parent)) {
        if (scroll->widget()) children.push_back(scroll->widget());
    } else if (dynamic_cast<const QAbstractScrollArea*>(parent)) {
        return;
    } else {
        for (QObject* o : parent->children())
            if (auto* w = qobject_cast<QWidget*>(o)) children.push_back(w);
    }
    const bool scrolled = dynamic_cast<const QScrollArea*>(parent) != nullptr;
    for (const QWidget* w : children) {
        if (w->isWindow() || w->isHidden()) continue;
        const QRect frame = scrolled ? QRect(QPoint(0, 0), w->size()) : w->geometry();
        // Wholly outside is where a sliding cell or a page that is not shown
        // waits; partly outside is cut.
        if (!parent->rect().intersects(frame)) continue;
        if (!scrolled && !parent->rect().contains(frame))
            problems.push_back(describe(w) + " lies partly outside its parent " + describe(parent));
        if (scrolled && w->width() > parent->width())
            problems.push_back(describe(w) + " is wider than its scroll area " + describe(parent));
        checkWidgetText(w, problems);
        checkChildren(w, problems);
    }
}

// Everything wrong with the shown part of top, in one list.
inline std::vector<std::string> problemsOf(const QWidget& top) {
    std::vector<std::string> problems;
    checkChildren(&top, problems);
    return problems;
}

// A test failure for each thing wrong with top, one per line.
inline void expectLaidOut(const QWidget& top) {
    for (const auto& problem : problemsOf(top)) ADD_FAILURE() << problem;
}

}  // namespace layout_check
