// How a text is drawn: font, colour, kerning, alignment and shadow. Sizes are
// in points, colours calibrated RGB components from 0 to 1.
#pragma once

#include <string>

namespace os::ui {

struct Color {
    double r = 0, g = 0, b = 0, a = 1;
    static Color gray(double white, double alpha = 1) { return {white, white, white, alpha}; }
    bool operator==(const Color&) const = default;
};

struct TextStyle {
    enum class Alignment { Natural, Left, Center, Right };
    std::string family = "HelveticaNeue-Light";
    double pointSize = 13;
    bool systemFont = false;  // the system's own font instead of family
    Color color;
    double kerning = 0;  // extra space after each character, in points; 0 none
    Alignment alignment = Alignment::Natural;
    bool hasShadow = false;
    Color shadowColor;
    double shadowDx = 0, shadowDy = 0;
    bool operator==(const TextStyle&) const = default;
};

}  // namespace os::ui
