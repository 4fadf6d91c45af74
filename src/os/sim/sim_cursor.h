// The simulated Mac's cursor picture. It starts as a small arrow with its hot
// spot at (4, 4); tests change the picture, hide the cursor or make it part of
// the screen pictures.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "../cursor.h"

namespace os::sim {

// PNG bytes of an RGBA picture (4 bytes per pixel, rows top first); empty when
// the size is zero or does not match the pixels.
std::vector<uint8_t> encodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

class SimCursor final : public Cursor {
public:
    SimCursor();

    std::optional<CursorImage> currentSystemCursor() override;
    bool isDrawnInFramebuffer() override;

    // --- control interface ---
    void setPicture(std::vector<uint8_t> png, PointF hotSpot);
    // false (nothing changed) when the pixels do not make a picture.
    bool setPicturePixels(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba, PointF hotSpot);
    void setVisible(bool visible);
    void setDrawnInFramebuffer(bool drawn);
    // Back to the visible arrow the Mac starts with.
    void reset();

private:
    std::mutex mutex_;
    CursorImage image_;
    bool visible_ = true;
    bool drawnInFramebuffer_ = false;
};

}  // namespace os::sim
