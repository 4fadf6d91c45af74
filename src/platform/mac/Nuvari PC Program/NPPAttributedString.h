// A text with its style, as the application's controls draw their titles and
// messages.
#pragma once

#include <QPainter>
#include <QRectF>
#include <string>

#include "os/ui/text.h"

struct NPPAttributedString {
    std::string text;
    os::ui::TextStyle style;
    bool operator==(const NPPAttributedString&) const = default;
};

// Draws the text with its font, colour, kerning and shadow; flags add Qt's
// alignment and wrapping to the style's alignment.
void drawAttributedString(QPainter& painter, const QRectF& rect, const NPPAttributedString& text, int flags);
// The kerning the application's texts take in the current language: 1 where
// the language uses kerning, none otherwise.
double currentLanguageKerning();
