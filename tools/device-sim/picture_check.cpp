/*
 * Redraws chosen parts of the test picture for a frame number, converts them to I420 and reports
 * how far the decoded planes are from them, as the worst block found. Only areas where frames
 * differ are drawn and compared, which keeps the check cheap enough to repeat for many frames. The
 * test picture and both buffers live on between calls, so one PictureCheck must not be used from
 * two threads at once.
 */
#include "picture_check.h"

#include <libyuv/convert.h>

#include <algorithm>
#include <cstdlib>

namespace devicesim {

namespace {

// Blocks of 8 by 8 in every plane; areas are cut at 16 luma pixels so that
// the chroma of each block is the chroma the Mac's conversion made for it.
constexpr int kBlock = 8;
constexpr int kAlign = 16;
// A picture that moves whole: this many bands across it, each this high.
constexpr int kBands = 4;
constexpr int kBandRows = 32;

// The division rounds down: a summed difference of 63 over the 64 samples gives 0, and 640 gives
// 10.
int meanDifference(const uint8_t* a, int aStride, const uint8_t* b, int bStride) {
    int sum = 0;
    for (int y = 0; y < kBlock; ++y)
        for (int x = 0; x < kBlock; ++x) sum += std::abs(a[y * aStride + x] - b[y * bStride + x]);
    return sum / (kBlock * kBlock);
}

}  // namespace

std::optional<int> PictureCheck::worstBlock(const DecodedPlanes& d, uint64_t frame) {
    const int w = d.width, h = d.height;
    if (w < kAlign || h < kAlign || !d.data[0] || !d.data[1] || !d.data[2] ||
        (os::sim::TestPicture::kCounterBits + 1) * 4 > w)
        return std::nullopt;
    // The picture is kept until the decoded size changes. bgra_ has room for a whole frame
    // although only areas of it are drawn, so offsets into it are those of the full picture.
    if (!picture_ || picture_->width() != w || picture_->height() != h) {
        picture_.emplace(w, h, label_, fullMotion_);
        bgra_.assign(static_cast<size_t>(w) * h * 4, 0);
    }
    std::vector<os::PixelRect> areas;
    if (fullMotion_) {
        const int spacing = h / kBands;
        // With h = 800 the bands are 200 rows apart; frame 7 gives 224 % 200, so they start at
        // rows 24, 224, 424 and 624.
        const int offset = static_cast<int>(frame * kBandRows % static_cast<uint64_t>(std::max(1, spacing)));
        for (int k = 0; k < kBands; ++k) areas.push_back({0, k * spacing + offset, w, kBandRows});
    } else {
        // Part of an earlier frame shows the box a few steps back along its way.
        const os::PixelRect box = picture_->boxAt(frame);
        const int margin = box.width / 4;
        areas.push_back({box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin});
        areas.push_back(picture_->counterRect());
    }
    const int usableW = w / kAlign * kAlign, usableH = h / kAlign * kAlign;
    int worst = 0;
    for (const os::PixelRect& area : areas) {
        // Areas grow outward to multiples of 16: x from 90 to 150 becomes 80 to 160, which makes
        // whole blocks in the half-size chroma too. Rows and columns past the last multiple of 16
        // are not compared.
        const int x0 = std::max(0, area.x) / kAlign * kAlign, y0 = std::max(0, area.y) / kAlign * kAlign;
        const int x1 = std::min(usableW, (area.x + area.width + kAlign - 1) / kAlign * kAlign);
        const int y1 = std::min(usableH, (area.y + area.height + kAlign - 1) / kAlign * kAlign);
        if (x1 <= x0 || y1 <= y0) continue;
        const int aw = x1 - x0, ah = y1 - y0;
        picture_->draw(frame, bgra_.data(), w * 4, {x0, y0, aw, ah});
        // Y in full, then U and V at a quarter of its size each, packed without row padding.
        yuv_.resize(static_cast<size_t>(aw) * ah * 3 / 2);
        uint8_t* y = yuv_.data();
        uint8_t* u = y + static_cast<size_t>(aw) * ah;
        uint8_t* v = u + static_cast<size_t>(aw / 2) * (ah / 2);
        // The conversion the Mac makes before coding.
        libyuv::ARGBToI420(bgra_.data() + (static_cast<size_t>(y0) * w + x0) * 4, w * 4, y, aw, u, aw / 2, v, aw / 2,
                           aw, ah);
        for (int by = 0; by < ah; by += kBlock)
            for (int bx = 0; bx < aw; bx += kBlock)
                worst = std::max(worst, meanDifference(y + by * aw + bx, aw,
                                                       d.data[0] + (y0 + by) * d.linesize[0] + x0 + bx, d.linesize[0]));
        for (int plane = 1; plane <= 2; ++plane) {
            const uint8_t* expected = plane == 1 ? u : v;
            for (int by = 0; by < ah / 2; by += kBlock)
                for (int bx = 0; bx < aw / 2; bx += kBlock)
                    worst =
                        std::max(worst, meanDifference(expected + by * (aw / 2) + bx, aw / 2,
                                                       d.data[plane] + (y0 / 2 + by) * d.linesize[plane] + x0 / 2 + bx,
                                                       d.linesize[plane]));
        }
    }
    return worst;
}

}  // namespace devicesim
