/*
 * Paints a styled text with Qt, drawing its shadow first when it has one, and derives the kerning
 * from the application's current language.
 */
#include "NPPAttributedString.h"

#include "AppDelegate.h"
#include "NPPContext.h"

void drawAttributedString(QPainter& painter, const QRectF& rect, const NPPAttributedString& text, int flags) {
    const QString value = os::ui::qt(text.text);
    painter.save();
    painter.setFont(os::ui::fontFor(text.style));
    const int alignment = flags | static_cast<int>(os::ui::alignmentFor(text.style));
    if (text.style.hasShadow) {
        painter.setPen(os::ui::colorFor(text.style.shadowColor));
        // A shadow offset of (0, -1) in the system's upward coordinates lies
        // one point below the text.
        painter.drawText(rect.translated(text.style.shadowDx, -text.style.shadowDy), alignment, value);
    }
    // Drawn after the shadow so that the text covers it where they overlap.
    painter.setPen(os::ui::colorFor(text.style.color));
    painter.drawText(rect, alignment, value);
    painter.restore();
}

double currentLanguageKerning() {
    AppDelegate* app = AppDelegate::shared();
    // Also 0 while there is no application object or context to ask.
    return app && app->nppContext() && app->nppContext()->isCurrnetLanguageUsingKern() ? 1.0 : 0.0;
}
