/*
 * Decodes MPEG-4 part 2 video one frame at a time and holds on to the newest picture, which the
 * other methods hand out as RGB, BGRA, packed I420 or bare plane pointers. The first decode call
 * opens the codec. Each finished picture moves from the working frame into last_, replacing the
 * one before, so the readers see only the latest and give empty results until there is one. They
 * all rely on decode letting only 4:2:0 pictures through.
 */
#include "video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}
#include <libyuv/convert_argb.h>

#include <cstring>

namespace devicesim {

namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

constexpr uint8_t kVopStartCode = 0xB6;

}  // namespace

// Only the first picture start code decides, and no value means that none was found. The loop
// bound leaves room for the type byte, so input under five bytes gives no value.
std::optional<bool> isKeyFrame(std::span<const uint8_t> frame) {
    // A picture starts with 00 00 01 B6; the two bits after it give its coding
    // type, 0 for an intra-coded one.
    for (size_t i = 0; i + 4 < frame.size(); ++i) {
        // A following byte of 0x10 has top bits 00 and means a key frame; 0x50 has 01 and does
        // not.
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 && frame[i + 3] == kVopStartCode)
            return (frame[i + 4] >> 6) == 0;
    }
    return std::nullopt;
}

VideoDecoder::~VideoDecoder() {
    av_frame_free(&last_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
}

bool VideoDecoder::open(std::string& why) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    if (!codec) {
        why = "no MPEG-4 part 2 decoder";
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    last_ = av_frame_alloc();
    if (!context_ || !packet_ || !frame_ || !last_) {
        why = "decoder allocation failed";
        return false;
    }
    // One thread: a picture comes back for the frame that carried it, so arrival and picture line up.
    context_->thread_count = 1;
    const int r = avcodec_open2(context_, codec, nullptr);
    if (r < 0) {
        why = "decoder does not open: " + avError(r);
        return false;
    }
    return true;
}

// pictures counts what this call finished, and may be above zero even on failure if an error
// followed a good picture. A failed call leaves the last good picture readable.
bool VideoDecoder::decode(std::span<const uint8_t> frame, int& pictures, std::string& why) {
    pictures = 0;
    if (!context_ && !open(why)) return false;
    input_.assign(frame.begin(), frame.end());
    input_.resize(frame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = input_.data();
    packet_->size = static_cast<int>(frame.size());
    const int sent = avcodec_send_packet(context_, packet_);
    if (sent < 0) {
        why = avError(sent);
        return false;
    }
    for (;;) {
        const int r = avcodec_receive_frame(context_, frame_);
        if (r == AVERROR(EAGAIN)) return true;  // needs more input for the next picture
        if (r < 0) {
            why = avError(r);
            return false;
        }
        // The conversions and i420 assume three 8-bit planes with chroma halved both ways; another
        // layout would make them read the wrong bytes.
        if (const int format = frame_->format; format != AV_PIX_FMT_YUV420P) {
            av_frame_unref(frame_);
            why = "pictures of pixel format " + std::to_string(format) + ", not 4:2:0";
            return false;
        }
        // av_frame_move_ref overwrites its target without releasing it, so the old picture must be
        // let go first or its buffers leak. The move leaves frame_ blank for the next round.
        av_frame_unref(last_);
        av_frame_move_ref(last_, frame_);
        ++pictures;
    }
}

// last_ is allocated when the codec opens but has no planes until the first picture, so both must
// be tested.
bool VideoDecoder::hasPicture() const {
    return last_ && last_->data[0] != nullptr;
}
int VideoDecoder::width() const {
    return hasPicture() ? last_->width : 0;
}
int VideoDecoder::height() const {
    return hasPicture() ? last_->height : 0;
}

std::vector<uint8_t> VideoDecoder::rgb() const {
    if (!hasPicture()) return {};
    const int w = last_->width, h = last_->height;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
    // libyuv names formats by their order in a little-endian word: "RAW" is R, G, B in memory.
    libyuv::I420ToRAW(last_->data[0], last_->linesize[0], last_->data[1], last_->linesize[1], last_->data[2],
                      last_->linesize[2], out.data(), w * 3, w, h);
    return out;
}

std::vector<uint8_t> VideoDecoder::bgra() const { return hasPicture() ? bgraRows(last_->height) : std::vector<uint8_t>{}; }

// Converts only the top rows, at most the picture's height, which saves work when the caller needs
// just a strip. Rows are packed at four bytes a pixel with no padding.
std::vector<uint8_t> VideoDecoder::bgraRows(int rows) const {
    if (!hasPicture() || rows <= 0) return {};
    const int w = last_->width, h = std::min(rows, last_->height);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    // libyuv's ARGB is B, G, R, A in memory.
    libyuv::I420ToARGB(last_->data[0], last_->linesize[0], last_->data[1], last_->linesize[1], last_->data[2],
                       last_->linesize[2], out.data(), w * 4, w, h);
    return out;
}

// The pointers borrow last_'s buffers without copying. They must not be used after the next decode
// call, which may replace the picture, or after the decoder is gone.
DecodedPlanes VideoDecoder::planes() const {
    DecodedPlanes p;
    if (!hasPicture()) return p;
    for (int plane = 0; plane < 3; ++plane) {
        p.data[plane] = last_->data[plane];
        p.linesize[plane] = last_->linesize[plane];
    }
    p.width = last_->width;
    p.height = last_->height;
    return p;
}

// Gives Y, U, then V without gaps: a 176x144 picture takes 25344 + 2 * 6336 = 38016 bytes.
std::vector<uint8_t> VideoDecoder::i420() const {
    if (!hasPicture()) return {};
    std::vector<uint8_t> out;
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma sizes round up so that an odd edge keeps its colour: a width of 5 has 3 chroma
        // samples.
        const int w = plane ? (last_->width + 1) / 2 : last_->width;
        const int h = plane ? (last_->height + 1) / 2 : last_->height;
        for (int y = 0; y < h; ++y) {
            // A stored row may be longer than the visible one, so rows are found by linesize but
            // only w bytes are copied.
            const uint8_t* row = last_->data[plane] + static_cast<ptrdiff_t>(y) * last_->linesize[plane];
            out.insert(out.end(), row, row + w);
        }
    }
    return out;
}

}  // namespace devicesim
