// PNG pictures for the simulated device: the last screen frame written as a
// file, and the cursor pictures the Mac sends checked as it would draw them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace devicesim {

// Packed rows of 8-bit samples: 3 per pixel (R, G, B) or 4 (R, G, B, A).
// False when libpng refuses the picture.
bool encodePng(const uint8_t* pixels, uint32_t width, uint32_t height, int channels, std::vector<uint8_t>& png);

struct PngPicture {
    uint32_t width = 0;
    uint32_t height = 0;
};

// Reads a PNG from memory the whole way through, as a device that draws it
// would; false, with the reason, when it is not a PNG or does not decode. Of a
// picture above a million pixels only the header is read.
bool inspectPng(std::span<const uint8_t> bytes, PngPicture& picture, std::string& why);

// Writes the bytes to path, replacing what was there; false with the reason.
bool writeFile(const std::string& path, std::span<const uint8_t> bytes, std::string& why);

}  // namespace devicesim
