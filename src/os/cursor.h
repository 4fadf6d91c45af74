// The system's cursor: the picture of the cursor the system shows now, and
// whether the system draws it into the screens' pixels itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "input.h"

namespace os {

struct CursorImage {
    std::vector<uint8_t> png;  // the picture, PNG
    PointF hotSpot;            // the point of the picture that is the pointer's location, in points
};

class Cursor {
public:
    virtual ~Cursor() = default;

    // Nothing while the system shows no cursor.
    virtual std::optional<CursorImage> currentSystemCursor() = 0;
    // True while the cursor is part of captured screen pictures (a software
    // cursor, as with screen zoom), so it must not be drawn a second time.
    virtual bool isDrawnInFramebuffer() = 0;
};

}  // namespace os
