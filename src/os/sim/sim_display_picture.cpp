/*
 * Paints a synthetic desktop picture whose look depends only on its size, label and frame number,
 * and measures copies of it. The constructor works out the layout and colour tables once; draw
 * then layers background, label, moving box and counter panel inside a clip rectangle. Nothing is
 * remembered between frames, so repainting the rectangles from changedRects over the old frame
 * gives the same pixels as a full draw. The frame number is also painted as a row of light and
 * dark cells, which readFrameCounter recovers from the pixels using the same layout. pictureSnr
 * compares two pictures numerically.
 */
#include "sim_display_picture.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>

namespace os::sim {
namespace {

// 5 x 7 glyphs, one byte per row, bit 4 the leftmost column.
struct Glyph {
    char c;
    uint8_t rows[7];
};
// Letters are stored in upper case only, as glyphFor folds the case before searching. The '?'
// entry must stay last, because glyphFor returns the last entry for characters that have no glyph.
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},                      {'-', {0, 0, 0, 0x1F, 0, 0, 0}},
    {'.', {0, 0, 0, 0, 0, 0x0C, 0x0C}},                {':', {0, 0x0C, 0x0C, 0, 0x0C, 0x0C, 0}},
    {',', {0, 0, 0, 0, 0x0C, 0x04, 0x08}},             {'/', {0, 0x01, 0x02, 0x04, 0x08, 0x10, 0}},
    {'=', {0, 0, 0x1F, 0, 0x1F, 0, 0}},                {'_', {0, 0, 0, 0, 0, 0, 0x1F}},
    {'@', {0x0E, 0x11, 0x17, 0x15, 0x17, 0x10, 0x0F}}, {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0, 0x04}},
};

const Glyph& glyphFor(char c) {
    // The cast to unsigned char matters: std::toupper has undefined behaviour for negative values
    // other than EOF, which a signed char above 127 would become.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& g : kFont)
        if (g.c == upper) return g;
    return kFont[sizeof kFont / sizeof kFont[0] - 1];
}

// Blue comes first, as in the pixel's memory, so kBoxColor{40, 200, 240} has red 240 and blue 40.
struct Color {
    uint8_t b, g, r;
};
constexpr Color kBoxColor{40, 200, 240};
constexpr Color kPanelColor{48, 48, 48};
// The cells are grey, so the weighted mean in readFrameCounter gives back 235 or 16 unchanged. Its
// threshold of 128 lies between the two; changing either colour means checking that threshold too.
constexpr Color kCellOn{235, 235, 235};
constexpr Color kCellOff{16, 16, 16};
constexpr Color kTextColor{255, 255, 255};

// Rectangles that merely touch, or do not meet, give an empty result rather than a negative size,
// so loops over the result do nothing.
PixelRect intersect(const PixelRect& a, const PixelRect& b) {
    const int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int32_t x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

bool empty(const PixelRect& r) { return r.width <= 0 || r.height <= 0; }

// Clipping here is the only bounds check before the writes, so clip itself must lie inside the
// pixel buffer; draw ensures that by cutting its area to the picture first.
void fill(uint8_t* pixels, int32_t bytesPerRow, const PixelRect& area, const PixelRect& clip, Color c) {
    const PixelRect r = intersect(area, clip);
    for (int32_t y = r.y; y < r.y + r.height; ++y) {
        uint8_t* p = pixels + static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(r.x) * 4;
        for (int32_t x = 0; x < r.width; ++x, p += 4) {
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
    }
}

void drawText(const std::string& text, int32_t x0, int32_t y0, int32_t scale, Color c, uint8_t* pixels,
              int32_t bytesPerRow, const PixelRect& clip) {
    // A character takes 6 columns, 5 for the glyph and 1 blank, times the scale. Testing the whole
    // line against the clip first spares the glyph loops when a small changed area lies elsewhere.
    const PixelRect line{x0, y0, static_cast<int32_t>(text.size()) * 6 * scale, 7 * scale};
    if (empty(intersect(line, clip))) return;
    // Text is taken byte by byte, so a character encoded in several bytes comes out as several
    // glyphs.
    for (size_t i = 0; i < text.size(); ++i) {
        const Glyph& g = glyphFor(text[i]);
        const int32_t gx = x0 + static_cast<int32_t>(i) * 6 * scale;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (g.rows[row] & (0x10 >> col))
                    fill(pixels, bytesPerRow, {gx + col * scale, y0 + row * scale, scale, scale}, clip, c);
    }
}

// Position along a track of the given length that runs back and forth.
int32_t bounce(uint64_t travelled, int32_t length) {
    // A box that fills the picture has no room to move; returning here also avoids a remainder by
    // zero below.
    if (length <= 0) return 0;
    const uint64_t period = 2 * static_cast<uint64_t>(length);
    const uint64_t t = travelled % period;
    // The second half of the period runs backwards: with length 100, a distance of 130 gives 200 -
    // 130 = 70. Both ends, 0 and 100, are reached.
    return static_cast<int32_t>(t < static_cast<uint64_t>(length) ? t : period - t);
}

}  // namespace

TestPicture::TestPicture(int32_t width, int32_t height, std::string label, bool fullMotion)
    : width_(std::max(width, 1)), height_(std::max(height, 1)), label_(std::move(label)), fullMotion_(fullMotion) {
    // The layout follows the shorter side. For 1280x800 the cell is 16, the box 160, and the steps
    // are 4 and 3 pixels a frame. The lower limits keep the cells readable and the box moving in
    // small pictures.
    const int32_t shorter = std::min(width_, height_);
    cell_ = std::clamp(shorter / 50, 4, 32);
    box_ = std::max(cell_ * 2, shorter / 5);
    stepX_ = std::max(1, width_ / 300);
    stepY_ = std::max(1, height_ / 240);
    const int32_t digitScale = std::max(1, cell_ / 4);
    // The panel leaves half a cell around the counter cells and the digits below them. It is cut
    // to the picture, so in a small one it may lose cells.
    panel_ = intersect({cell_ / 2, cell_ / 2, (kCounterBits + 1) * cell_, cell_ * 2 + 7 * digitScale + cell_ / 2},
                       {0, 0, width_, height_});
    columnBlue_.resize(width_);
    columnChecker_.resize(width_);
    rowGreen_.resize(height_);
    rowChecker_.resize(height_);
    for (int32_t x = 0; x < width_; ++x) {
        // Blue runs from 32 at the left edge to 192 at the right. The divisor is at least 1, so a
        // picture one pixel wide does not divide by zero.
        columnBlue_[x] = static_cast<uint8_t>(32 + (static_cast<int64_t>(x) * 160) / std::max(1, width_ - 1));
        // Splits the width into eight bands numbered alternately 0 and 1; at width 1280, columns
        // 160 to 319 get 1. Rows are split likewise, and the two combined make the checkerboard.
        columnChecker_[x] = static_cast<uint8_t>((static_cast<int64_t>(x) * 8 / width_) & 1);
    }
    // Each column's B, R and A, for rows of either checker phase; G is the row's.
    for (uint8_t phase = 0; phase < 2; ++phase) {
        columnPixels_[phase].resize(width_);
        for (int32_t x = 0; x < width_; ++x) {
            const uint8_t red = ((columnChecker_[x] ^ phase) & 1) ? 128 : 80;
            // Green is left at zero so that drawBackground can add a row's green with a plain OR.
            // Building the word from bytes in memory order keeps the result independent of the
            // machine's byte order.
            columnPixels_[phase][x] = std::bit_cast<uint32_t>(std::array<uint8_t, 4>{columnBlue_[x], 0, red, 255});
        }
    }
    for (int32_t y = 0; y < height_; ++y) {
        rowGreen_[y] = static_cast<uint8_t>(32 + (static_cast<int64_t>(y) * 160) / std::max(1, height_ - 1));
        rowChecker_[y] = static_cast<uint8_t>((static_cast<int64_t>(y) * 8 / height_) & 1);
    }
}

PixelRect TestPicture::boxAt(uint64_t frame) const {
    // The box may be larger than a tiny picture: at 5x5 box_ is 8, so the size drops to 5 and the
    // box rests at 0,0.
    const int32_t size = std::min({box_, width_, height_});
    // At 1280x800, frame 300 has travelled 1200 along a track of 1120, giving x = 2240 - 1200 =
    // 1040; y is 1280 - 900 = 380.
    return {bounce(frame * stepX_, width_ - size), bounce(frame * stepY_, height_ - size), size, size};
}

void TestPicture::drawBackground(uint64_t frame, uint8_t* pixels, int32_t bytesPerRow, const PixelRect& clip) const {
    // In full motion the background travels as the box does, wrapping round.
    const int32_t dx = fullMotion_ ? static_cast<int32_t>(frame * static_cast<uint64_t>(stepX_) % width_) : 0;
    const int32_t dy = fullMotion_ ? static_cast<int32_t>(frame * static_cast<uint64_t>(stepY_) % height_) : 0;
    for (int32_t y = clip.y; y < clip.y + clip.height; ++y) {
        uint8_t* p = pixels + static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(clip.x) * 4;
        const int32_t row = (y + dy) % height_;
        const uint32_t green = std::bit_cast<uint32_t>(std::array<uint8_t, 4>{0, rowGreen_[row], 0, 0});
        const uint32_t* columns = columnPixels_[rowChecker_[row] & 1].data();
        // Whole pixels of the columns, the row's green added: a screenful is
        // drawn for every frame of a picture in full motion.
        int32_t column = (clip.x + dx) % width_;
        for (int32_t left = clip.width; left > 0;) {
            // A span ends where the column table does, then the next starts at column 0. With
            // width 1280, a start at column 1200 and 200 pixels to draw, the spans are 80 and 120.
            const int32_t span = std::min(left, width_ - column);
            for (int32_t i = 0; i < span; ++i, p += 4) {
                const uint32_t pixel = columns[column + i] | green;
                std::memcpy(p, &pixel, 4);
            }
            left -= span;
            column = 0;
        }
    }
}

void TestPicture::draw(uint64_t frame, uint8_t* pixels, int32_t bytesPerRow, const PixelRect& area) const {
    // Callers may pass an area reaching beyond the picture; the helpers below rely on this cut to
    // stay within the buffer.
    const PixelRect clip = intersect(area, {0, 0, width_, height_});
    if (empty(clip)) return;
    drawBackground(frame, pixels, bytesPerRow, clip);

    const int32_t labelScale = std::max(1, cell_ / 3);
    drawText(label_, cell_, height_ - cell_ - 7 * labelScale, labelScale, kTextColor, pixels, bytesPerRow, clip);

    // The box is drawn over the label but under the panel, so it can never hide the counter that
    // readFrameCounter needs.
    fill(pixels, bytesPerRow, boxAt(frame), clip, kBoxColor);

    if (empty(intersect(panel_, clip))) return;
    fill(pixels, bytesPerRow, panel_, clip, kPanelColor);
    // The counter wraps to 0 after 2 to the power kCounterBits frames, so a value read back is the
    // frame number modulo that.
    const uint64_t counter = frame & ((uint64_t{1} << kCounterBits) - 1);
    for (int bit = 0; bit < kCounterBits; ++bit) {
        // The most significant bit is leftmost; readFrameCounter shifts bits in using the same
        // order.
        const bool on = (counter >> (kCounterBits - 1 - bit)) & 1;
        fill(pixels, bytesPerRow, {cell_ + bit * cell_, cell_, cell_, cell_}, clip, on ? kCellOn : kCellOff);
    }
    drawText(std::to_string(counter), cell_, cell_ * 2 + cell_ / 2, std::max(1, cell_ / 4), kTextColor, pixels,
             bytesPerRow, clip);
}

void TestPicture::drawAll(uint64_t frame, uint8_t* pixels, int32_t bytesPerRow) const {
    draw(frame, pixels, bytesPerRow, {0, 0, width_, height_});
}

// The old box position is needed to restore the background there, the new one to show the box. The
// rectangles may overlap, as the boxes of neighbouring frames usually do, so their areas must not
// simply be added up.
std::vector<PixelRect> TestPicture::changedRects(uint64_t from, uint64_t to) const {
    if (from == to) return {};
    if (fullMotion_) return {{0, 0, width_, height_}};
    std::vector<PixelRect> rects;
    const PixelRect a = boxAt(from), b = boxAt(to);
    rects.push_back(a);
    if (b.x != a.x || b.y != a.y) rects.push_back(b);
    if (!empty(panel_)) rects.push_back(panel_);
    return rects;
}

std::vector<uint8_t> renderTestPicture(int32_t width, int32_t height, uint64_t frame, const std::string& label,
                                       bool fullMotion) {
    TestPicture picture(width, height, label, fullMotion);
    // The size comes from the picture, not the arguments, because the constructor raises sizes
    // below 1 to 1.
    std::vector<uint8_t> pixels(static_cast<size_t>(picture.width()) * picture.height() * 4);
    picture.drawAll(frame, pixels.data(), picture.width() * 4);
    return pixels;
}

// Tells how many rows from the top readFrameCounter needs in memory: 32 for 1280x800. The reader
// must still be given the full picture height, since the cell size depends on it.
int32_t frameCounterRows(int32_t width, int32_t height) {
    const TestPicture layout(width, height, {});
    return std::min(layout.height(), 2 * layout.cellSize());
}

std::optional<uint64_t> readFrameCounter(const uint8_t* pixels, int32_t bytesPerRow, int32_t width, int32_t height) {
    if (!pixels || width <= 0 || height <= 0 || bytesPerRow < width * 4) return std::nullopt;
    const TestPicture layout(width, height, {});
    const int32_t c = layout.cellSize();
    // The counter cells must fit whole, otherwise some bits would be read from outside the
    // picture.
    if ((TestPicture::kCounterBits + 1) * c > width || 2 * c > height) return std::nullopt;
    uint64_t value = 0;
    for (int bit = 0; bit < TestPicture::kCounterBits; ++bit) {
        // The middle half of the cell, away from the edges that coding blurs.
        const int32_t x0 = c + bit * c + c / 4, y0 = c + c / 4, n = std::max(1, c / 2);
        uint64_t sum = 0;
        for (int32_t y = y0; y < y0 + n; ++y) {
            const uint8_t* p = pixels + static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x0) * 4;
            // Weighs green double as a rough brightness. With a cell of 16, the first bit is
            // sampled from the 8x8 pixels starting at 20,20.
            for (int32_t x = 0; x < n; ++x, p += 4) sum += (p[0] + 2u * p[1] + p[2]) / 4;
        }
        value = (value << 1) | (sum / (static_cast<uint64_t>(n) * n) > 128 ? 1 : 0);
    }
    return value;
}

// Gives the peak signal-to-noise ratio in decibels, from 0 to a cap of 99, which identical
// pictures get. If every colour byte differs by 1, the mean square error is 1 and the result about
// 48.1.
double pictureSnr(const uint8_t* a, int32_t aBytesPerRow, const uint8_t* b, int32_t bBytesPerRow, int32_t width,
                  int32_t height) {
    if (width <= 0 || height <= 0) return 0;
    double squared = 0;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* p = a + static_cast<size_t>(y) * aBytesPerRow;
        const uint8_t* q = b + static_cast<size_t>(y) * bBytesPerRow;
        for (int32_t x = 0; x < width * 4; ++x) {
            // Skips alpha, which is why the mean below divides by three channels and not four.
            if ((x & 3) == 3) continue;
            const double d = static_cast<double>(p[x]) - q[x];
            squared += d * d;
        }
    }
    const double mse = squared / (3.0 * width * height);
    if (mse <= 0) return 99;
    return std::min(99.0, 10.0 * std::log10(255.0 * 255.0 / mse));
}

}  // namespace os::sim
