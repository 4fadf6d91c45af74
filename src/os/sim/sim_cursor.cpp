/*
 * Encodes RGBA pixels as PNG in memory with libpng and keeps one cursor picture with its two flags
 * behind a mutex. A picture comes in as finished PNG bytes or as pixels that are encoded first,
 * before the lock is taken, so readers do not wait for the encoder. Bytes and hot spot are stored
 * under one lock, which keeps them a matching pair.
 */
#include "sim_cursor.h"

#include <png.h>

#include <csetjmp>

namespace os::sim {
namespace {

// libpng calls this from inside the write calls below; the io pointer is the vector that
// encodePng() registered.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void flushNothing(png_structp) {}

// A black arrow with a white rim, 16 x 20 pixels, its tip at (4, 4).
std::vector<uint8_t> arrowPixels(uint32_t& width, uint32_t& height) {
    width = 16;
    height = 20;
    std::vector<uint8_t> rgba(width * height * 4, 0);
    for (uint32_t row = 0; row < 12; ++row) {
        for (uint32_t col = 0; col <= row; ++col) {
            uint8_t* p = &rgba[((row + 4) * width + col + 4) * 4];
            // White falls on the left edge, the diagonal and the bottom row: in row 5, columns 0
            // and 5 are white and 1 to 4 black. Pixels outside the triangle stay transparent.
            const uint8_t shade = (col == 0 || col == row || row == 11) ? 255 : 0;
            p[0] = p[1] = p[2] = shade;
            p[3] = 255;
        }
    }
    return rgba;
}

}  // namespace

std::vector<uint8_t> encodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
    // The product is taken in size_t so that a large size cannot wrap in 32 bits and match a short
    // vector, which the row loop would then read past.
    if (width == 0 || height == 0 || rgba.size() != size_t{width} * height * 4)
        return {};
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return {};
    png_infop info = png_create_info_struct(png);
    // libpng reports an error in the calls below by jumping back to this point, so one exit frees
    // both structs and gives an empty result.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return {};
    }
    png_set_write_fn(png, &out, appendBytes, flushNothing);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, rgba.data() + size_t{y} * width * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

SimCursor::SimCursor() { reset(); }

void SimCursor::reset() {
    uint32_t w = 0, h = 0;
    const auto pixels = arrowPixels(w, h);
    auto png = encodePng(w, h, pixels);
    std::lock_guard<std::mutex> g(mutex_);
    image_.png = std::move(png);
    image_.hotSpot = {4, 4};
    visible_ = true;
    drawnInFramebuffer_ = false;
}

std::optional<CursorImage> SimCursor::currentSystemCursor() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!visible_) return std::nullopt;
    return image_;
}

bool SimCursor::isDrawnInFramebuffer() {
    std::lock_guard<std::mutex> g(mutex_);
    return drawnInFramebuffer_;
}

void SimCursor::setPicture(std::vector<uint8_t> png, PointF hotSpot) {
    std::lock_guard<std::mutex> g(mutex_);
    image_.png = std::move(png);
    image_.hotSpot = hotSpot;
}

bool SimCursor::setPicturePixels(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba, PointF hotSpot) {
    auto png = encodePng(width, height, rgba);
    if (png.empty()) return false;
    setPicture(std::move(png), hotSpot);
    return true;
}

void SimCursor::setVisible(bool visible) {
    std::lock_guard<std::mutex> g(mutex_);
    visible_ = visible;
}

void SimCursor::setDrawnInFramebuffer(bool drawn) {
    std::lock_guard<std::mutex> g(mutex_);
    drawnInFramebuffer_ = drawn;
}

}  // namespace os::sim
