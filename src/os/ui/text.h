// Drawing and measuring styled text with Qt. A point of the Mac is one
// device-independent pixel here.
#pragma once

#include <QColor>
#include <QFont>
#include <QSizeF>
#include <QString>

#include "text_style.h"

namespace os::ui {

QFont fontFor(const TextStyle& style);
QColor colorFor(const Color& color);
Qt::Alignment alignmentFor(const TextStyle& style);

// The size the text takes in a box of the given width and height, wrapped at
// word boundaries (as a line-fragment measurement does).
QSizeF measureWrapped(const QString& text, const TextStyle& style, double width, double height);
// The size of the text on one line (as a font-leading measurement of a
// single line does); line breaks in the text still start new lines.
QSizeF measureLine(const QString& text, const TextStyle& style);

inline QString qt(const std::string& text) { return QString::fromStdString(text); }
inline std::string str(const QString& text) { return text.toStdString(); }

}  // namespace os::ui
