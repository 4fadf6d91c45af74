/*
 * Turns text styles into Qt fonts, colours and alignments and measures text with them. Both
 * measuring functions take their font from fontFor, so a change there changes measured sizes too.
 */
#include "text.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>

namespace os::ui {

QFont fontFor(const TextStyle& style) {
    QFont font = style.systemFont ? QFont() : QFont(QString::fromStdString(style.family));
    // A Mac point is one logical pixel; a Qt point is 1/72 inch at the
    // screen's logical resolution.
    double dpi = 96;
    if (QGuiApplication::primaryScreen()) dpi = QGuiApplication::primaryScreen()->logicalDotsPerInch();
    // At 96 dpi a size of 13 becomes 9.75 Qt points, which is 13 pixels again.
    font.setPointSizeF(style.pointSize * 72.0 / dpi);
    // The weight is also set apart from the family name, so a substitute font can still come out
    // light.
    if (!style.systemFont && style.family.find("Light") != std::string::npos) font.setWeight(QFont::Light);
    if (style.kerning != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, style.kerning);
    font.setKerning(true);
    return font;
}

QColor colorFor(const Color& c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }

Qt::Alignment alignmentFor(const TextStyle& style) {
    switch (style.alignment) {
        case TextStyle::Alignment::Center: return Qt::AlignHCenter;
        case TextStyle::Alignment::Right: return Qt::AlignRight;
        default: return Qt::AlignLeft;
    }
}

QSizeF measureWrapped(const QString& text, const TextStyle& style, double width, double height) {
    const QFontMetricsF metrics(fontFor(style));
    // The height does not cut the result: longer text returns a taller size.
    return metrics.boundingRect(QRectF(0, 0, width, height), Qt::TextWordWrap | alignmentFor(style), text).size();
}

QSizeF measureLine(const QString& text, const TextStyle& style) {
    const QFontMetricsF metrics(fontFor(style));
    return metrics.boundingRect(QRectF(0, 0, 5000, 5000), Qt::AlignLeft, text).size();
}

}  // namespace os::ui
