// The device's video decoder: MPEG-4 part 2 frames as the screen packets carry
// them, decoded one by one with libavcodec, and the last picture kept so it
// can be written out or compared with what the Mac's screen showed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "picture_check.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace devicesim {

// Whether an encoded frame is a key frame (its first picture is intra coded);
// nothing when the bytes hold no picture at all.
std::optional<bool> isKeyFrame(std::span<const uint8_t> frame);

class VideoDecoder {
public:
    VideoDecoder() = default;
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Decodes one frame; false with the reason when the decoder refuses it.
    // pictures counts what it handed back for it (0 or 1 for this stream).
    bool decode(std::span<const uint8_t> frame, int& pictures, std::string& why);

    bool hasPicture() const;
    int width() const;
    int height() const;

    // The last picture, packed rows without padding: R, G, B bytes per pixel;
    // B, G, R, A (the Mac's capture order); or the Y, U and V planes (4:2:0).
    std::vector<uint8_t> rgb() const;
    std::vector<uint8_t> bgra() const;
    // The first rows of it (at most its height) as B, G, R, A.
    std::vector<uint8_t> bgraRows(int rows) const;
    std::vector<uint8_t> i420() const;
    // The last picture's planes as the decoder holds them (valid until the next decode).
    DecodedPlanes planes() const;

private:
    bool open(std::string& why);

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVFrame* last_ = nullptr;
    std::vector<uint8_t> input_;  // the frame with the zero padding the decoder reads past its end
};

}  // namespace devicesim
