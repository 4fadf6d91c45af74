/*
 * Turns raw pixels into PNG bytes and back through libpng's simplified API, and puts bytes into
 * files with C stdio. The PNG functions work wholly in memory, so a picture file takes encodePng
 * first and writeFile after it. Failure is a false result, with the reason as text where the
 * function has a why argument.
 */
#include "png_io.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace devicesim {

namespace {

// A cursor picture larger than this is not drawn by any device; reading its
// header is enough, decoding it would only let a peer make us allocate.
constexpr uint64_t kMaxDecodedPixels = 1024ull * 1024ull;

// Frees libpng's read state on every way out of inspectPng, including a failed header and the
// early return for a large picture.
struct ImageGuard {
    png_image* image;
    ~ImageGuard() { png_image_free(image); }
};

}  // namespace

bool encodePng(const uint8_t* pixels, uint32_t width, uint32_t height, int channels, std::vector<uint8_t>& png) {
    if (!pixels || width == 0 || height == 0 || (channels != 3 && channels != 4)) return false;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    const png_int_32 stride = static_cast<png_int_32>(width) * channels;
    png_alloc_size_t size = 0;
    // Without a buffer this call only learns the size needed. The second call fills png and sets
    // size to the bytes really used, to which png is then cut.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, stride, nullptr) || size == 0) return false;
    png.resize(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels, stride, nullptr)) return false;
    png.resize(size);
    return true;
}

bool inspectPng(std::span<const uint8_t> bytes, PngPicture& picture, std::string& why) {
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        why = "not a PNG";
        return false;
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ImageGuard guard{&image};
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        why = std::string("PNG header unreadable: ") + image.message;
        return false;
    }
    // Set before the pixels are decoded, so the size is known even when they turn out damaged. A
    // picture of 1024 x 1024 is still decoded; 1025 x 1024 stops at the header.
    picture = {image.width, image.height};
    if (static_cast<uint64_t>(image.width) * image.height > kMaxDecodedPixels) return true;
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        why = std::string("PNG does not decode: ") + image.message;
        return false;
    }
    return true;
}

bool writeFile(const std::string& path, std::span<const uint8_t> bytes, std::string& why) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        why = std::strerror(errno);
        return false;
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        why = std::strerror(errno);
        return false;
    }
    // Closing flushes what stdio still buffers, so a full disk may show up only here. release()
    // gives up ownership first, or the deleter would close the file a second time.
    if (std::fclose(file.release()) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace devicesim
