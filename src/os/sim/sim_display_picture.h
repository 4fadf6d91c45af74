// The simulated screens' test picture: a smooth background with a coarse
// checker tint, a text label, a box that moves with the frame number and a frame
// counter (decimal digits above a row of 24 black or white cells, most
// significant bit first). In full motion the background moves too, so every
// frame changes the whole picture. Every pixel is a function of the size, the
// label, the motion and the frame number alone, so a test can draw the frame it
// expects, and the cells stay readable after lossy video coding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/display_stream.h"

namespace os::sim {

class TestPicture {
public:
    TestPicture(int32_t width, int32_t height, std::string label, bool fullMotion = false);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    const std::string& label() const { return label_; }

    // Draws frame into the part clip of a picture-sized BGRA buffer.
    void draw(uint64_t frame, uint8_t* pixels, int32_t bytesPerRow, const PixelRect& clip) const;
    void drawAll(uint64_t frame, uint8_t* pixels, int32_t bytesPerRow) const;
    // The rectangles outside which frames from and to are equal (none when equal).
    std::vector<PixelRect> changedRects(uint64_t from, uint64_t to) const;

    PixelRect boxAt(uint64_t frame) const;
    PixelRect counterRect() const { return panel_; }
    int32_t cellSize() const { return cell_; }

    static constexpr int kCounterBits = 24;

private:
    void drawBackground(uint64_t frame, uint8_t* pixels, int32_t bytesPerRow, const PixelRect& clip) const;

    int32_t width_, height_;
    std::string label_;
    bool fullMotion_;
    int32_t cell_, box_, stepX_, stepY_;
    PixelRect panel_;
    std::vector<uint8_t> columnBlue_, rowGreen_, columnChecker_, rowChecker_;
    std::array<std::vector<uint32_t>, 2> columnPixels_;  // by checker phase
};

// One frame as tightly packed rows (width * 4 bytes each).
std::vector<uint8_t> renderTestPicture(int32_t width, int32_t height, uint64_t frame, const std::string& label,
                                       bool fullMotion = false);

// Reads the counter cells of a picture of that size (also a decoded, lossy one);
// nothing when the picture is too small to hold them. Only the picture's first
// frameCounterRows(width, height) rows are read, so pixels may hold just those.
std::optional<uint64_t> readFrameCounter(const uint8_t* pixels, int32_t bytesPerRow, int32_t width, int32_t height);
int32_t frameCounterRows(int32_t width, int32_t height);

// Peak signal-to-noise ratio in dB of two BGRA pictures over B, G and R;
// 99 for identical pictures.
double pictureSnr(const uint8_t* a, int32_t aBytesPerRow, const uint8_t* b, int32_t bBytesPerRow, int32_t width,
                  int32_t height);

}  // namespace os::sim
