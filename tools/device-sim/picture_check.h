// The device's check of decoded pictures against the simulated screen's test
// picture: every pixel of that picture is known from its frame number, so a
// picture that shows the counter of frame N must be frame N's picture within
// the losses of the coding. One taken while the screen was half redrawn (part
// of one frame over the other) differs where the frames differ.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/sim/sim_display_picture.h"

namespace devicesim {

// One decoded 4:2:0 picture, its planes as the decoder holds them.
struct DecodedPlanes {
    const uint8_t* data[3] = {};
    int linesize[3] = {};
    int width = 0, height = 0;
};

class PictureCheck {
public:
    PictureCheck(std::string label, bool fullMotion) : label_(std::move(label)), fullMotion_(fullMotion) {}

    // The largest mean absolute difference of one 8x8 block of any plane
    // between the picture and the test picture of frame, over the parts where
    // frames differ from one another: around the box and the counter, and for
    // a picture that moves whole, bands across it (moved down frame by frame,
    // so that every row is looked at in turn). Nothing when the picture is too
    // small for the test picture's counter.
    std::optional<int> worstBlock(const DecodedPlanes& decoded, uint64_t frame);

private:
    std::string label_;
    bool fullMotion_;
    std::optional<os::sim::TestPicture> picture_;
    std::vector<uint8_t> bgra_, yuv_;
};

}  // namespace devicesim
