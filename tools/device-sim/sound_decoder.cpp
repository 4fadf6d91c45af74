/*
 * Cuts a sound payload into MP3 frames by their headers, decodes the frames with libavcodec, and
 * turns whatever sample layout comes back into interleaved floats. Those floats go two ways: into
 * short per-channel queues that the tone check reads, and into optional WAV and raw files. The
 * codec is opened by the first decode call. Output files should be opened before that call,
 * because sound decoded earlier isn't written to them. The WAV header is only right after
 * closeOutputs, which the destructor also runs.
 */
#include "sound_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "byte_order.h"

namespace devicesim {

namespace {

// The encoder's and the decoder's delay together stay below two frames of
// 1152 samples; what comes before is a fade-in, not the Mac's sound.
constexpr uint64_t kLeadIn = 2304;
// The tone check looks at this many of the most recent samples of a channel.
constexpr size_t kToneWindow = 8192;
// The check needs half a full window. With the lead-in that is 2304 + 4096 = 6400 samples per
// channel, so at 1152 samples a frame the sixth frame is the first to satisfy it.
constexpr size_t kToneMinimum = 4096;

// Both bit rate tables are indexed by the header's 4-bit field. The zeros at 0 and 15 mark entries
// that readMp3Header rejects, so the frame length is never computed from them.
constexpr int kMpeg1Kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int kMpeg2Kbps[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
// Rows are MPEG-1, MPEG-2 and MPEG-2.5, and columns are the header's 2-bit rate index. Index 3 has
// no column and must be refused before the lookup.
constexpr int kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

constexpr size_t kWavHeaderSize = 44;

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

void wavHeader(uint8_t (&h)[kWavHeaderSize], int rate, int channels, uint64_t dataBytes) {
    // The size fields are 32-bit; a longer recording keeps its samples but says less.
    const uint32_t data = static_cast<uint32_t>(std::min<uint64_t>(dataBytes, 0xFFFFFFFFu - 36));
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk header: 44 - 8 = 36, plus the samples. The cap
    // on data keeps this sum from wrapping past 32 bits.
    le::put32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    le::put32(h + 16, 16);
    le::put16(h + 20, 1);  // PCM
    le::put16(h + 22, static_cast<uint16_t>(channels));
    le::put32(h + 24, static_cast<uint32_t>(rate));
    // Bytes per second at two bytes a sample: 44100 Hz stereo gives 176400.
    le::put32(h + 28, static_cast<uint32_t>(rate * channels * 2));
    le::put16(h + 32, static_cast<uint16_t>(channels * 2));
    le::put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    le::put32(h + 40, data);
}

// Planar formats hold one plane per channel, while packed ones hold all channels in plane 0, so
// stereo sample i of channel 1 is at i * 2 + 1. 16-bit values are divided by 32768, which maps
// -32768 to exactly -1. A format not listed reads as silence.
float sampleAt(const AVFrame* f, int channel, int i, int channels) {
    switch (f->format) {
        case AV_SAMPLE_FMT_FLTP:
            return reinterpret_cast<const float*>(f->extended_data[channel])[i];
        case AV_SAMPLE_FMT_FLT:
            return reinterpret_cast<const float*>(f->extended_data[0])[i * channels + channel];
        case AV_SAMPLE_FMT_S16P:
            return reinterpret_cast<const int16_t*>(f->extended_data[channel])[i] / 32768.0f;
        case AV_SAMPLE_FMT_S16:
            return reinterpret_cast<const int16_t*>(f->extended_data[0])[i * channels + channel] / 32768.0f;
        default:
            return 0;
    }
}

}  // namespace

// The frame is written only once every check has passed, so a false return leaves the caller's
// values as they were.
bool readMp3Header(std::span<const uint8_t> bytes, Mp3Frame& frame) {
    if (bytes.size() < 4) return false;
    const uint32_t h = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    // A header starts with eleven set bits.
    if (((h >> 21) & 0x7FF) != 0x7FF) return false;
    const unsigned version = (h >> 19) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved
    const unsigned layer = (h >> 17) & 3;    // 1 is layer III
    const unsigned bitrateIndex = (h >> 12) & 0xF;
    const unsigned rateIndex = (h >> 10) & 3;
    if (version == 1 || layer != 1 || rateIndex == 3) return false;
    const bool mpeg1 = version == 3;
    const int kbps = (mpeg1 ? kMpeg1Kbps : kMpeg2Kbps)[bitrateIndex];
    if (kbps == 0) return false;  // free format or a bad index
    frame.sampleRate = kRates[mpeg1 ? 0 : version == 2 ? 1 : 2][rateIndex];
    frame.bitRate = kbps * 1000;
    frame.channels = ((h >> 6) & 3) == 3 ? 1 : 2;
    frame.samples = mpeg1 ? 1152 : 576;
    // 1152 samples at 8 bits a byte give the factor 144, and 576 give 72. The division truncates
    // and the padding bit adds one byte: 128 kbit/s at 44100 Hz is 417 bytes, or 418 with padding.
    frame.length = static_cast<size_t>((mpeg1 ? 144 : 72) * frame.bitRate / frame.sampleRate) + ((h >> 9) & 1);
    return true;
}

// The spans point into the payload and copy nothing, so they are valid only as long as its bytes
// are. An empty payload is a success with no frames. After a failure, the frames found before the
// bad spot are still in the list.
bool splitMp3Frames(std::span<const uint8_t> payload, std::vector<std::span<const uint8_t>>& frames, std::string& why) {
    frames.clear();
    for (size_t at = 0; at < payload.size();) {
        Mp3Frame f;
        const auto rest = payload.subspan(at);
        if (!readMp3Header(rest, f)) {
            why = "no MP3 frame header at byte " + std::to_string(at);
            return false;
        }
        if (f.length > rest.size()) {
            why = "the MP3 frame at byte " + std::to_string(at) + " needs " + std::to_string(f.length) + " bytes, " +
                  std::to_string(rest.size()) + " are there";
            return false;
        }
        frames.push_back(rest.first(f.length));
        // The length is never zero for an accepted header, so the loop always moves on.
        at += f.length;
    }
    return true;
}

// The files are completed here if the caller did not close them, though a failure is then lost.
// The free functions accept null, so a decoder that never opened is fine.
SoundDecoder::~SoundDecoder() {
    std::string ignored;
    closeOutputs(ignored);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
}

bool SoundDecoder::openOutputs(const std::string& wavPath, const std::string& rawPath, std::string& why) {
    // An empty path counts as success and leaves the pointer null, which write and closeOutputs
    // take to mean that there is no such file.
    auto openFile = [&](const std::string& path, std::unique_ptr<FILE, FileCloser>& file) {
        if (path.empty()) return true;
        file.reset(std::fopen(path.c_str(), "wb"));
        if (!file) why = path + ": " + std::strerror(errno);
        return file != nullptr;
    };
    if (!openFile(wavPath, wav_) || !openFile(rawPath, raw_)) return false;
    if (wav_) {
        uint8_t h[kWavHeaderSize];
        wavHeader(h, 44100, 2, 0);  // rewritten with the real format when the file is closed
        // Writing a header now reserves its 44 bytes, so the samples follow it and closeOutputs
        // can overwrite it in place.
        if (std::fwrite(h, 1, sizeof h, wav_.get()) != sizeof h) {
            why = wavPath + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool SoundDecoder::closeOutputs(std::string& why) {
    bool ok = !writeFailed_;
    if (writeFailed_) why = writeError_;
    if (wav_) {
        uint8_t h[kWavHeaderSize];
        // If nothing was decoded, the format is still zero and the header falls back to 44100 Hz
        // stereo with no data.
        wavHeader(h, fileRate_ ? fileRate_ : 44100, fileChannels_ ? fileChannels_ : 2, wavDataBytes_);
        if (std::fseek(wav_.get(), 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, wav_.get()) != sizeof h) {
            why = std::strerror(errno);
            ok = false;
        }
        // Released first so that FileCloser doesn't close it again. The result matters because
        // buffered samples may only reach the disk here.
        if (std::fclose(wav_.release()) != 0) ok = false;
    }
    if (raw_ && std::fclose(raw_.release()) != 0) ok = false;
    return ok;
}

bool SoundDecoder::open(std::string& why) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    if (!codec) {
        why = "no MP3 decoder";
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!context_ || !packet_ || !frame_) {
        why = "decoder allocation failed";
        return false;
    }
    const int r = avcodec_open2(context_, codec, nullptr);
    if (r < 0) {
        why = "decoder does not open: " + avError(r);
        return false;
    }
    return true;
}

bool SoundDecoder::decode(std::span<const uint8_t> frame, std::string& why) {
    if (!context_ && !open(why)) return false;
    input_.assign(frame.begin(), frame.end());
    // libavcodec may read past the end of the data, so the copy gets zeroed padding. The packet
    // size below leaves that padding out.
    input_.resize(frame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = input_.data();
    packet_->size = static_cast<int>(frame.size());
    const int sent = avcodec_send_packet(context_, packet_);
    if (sent < 0) {
        why = avError(sent);
        return false;
    }
    // One packet may yield no frame or several, so frames are taken until the decoder asks for
    // more input, which is the normal way out.
    for (;;) {
        const int r = avcodec_receive_frame(context_, frame_);
        if (r == AVERROR(EAGAIN)) return true;
        if (r < 0) {
            why = avError(r);
            return false;
        }
        const int channels = frame_->ch_layout.nb_channels;
        const int rate = frame_->sample_rate;
        const int count = frame_->nb_samples;
        if (channels <= 0 || rate <= 0 || count < 0) {
            av_frame_unref(frame_);
            why = "the decoder gave no sample format";
            return false;
        }
        // The first decoded frame comes through here too, since both members start at zero.
        if (channels != channels_ || rate != sampleRate_) {
            // Another format: the tone check starts over with it.
            channels_ = channels;
            sampleRate_ = rate;
            sampleFrames_ = 0;
            // The count restarts, so it could reach the value the cached tones were stored under.
            // This makes sure they are not reused.
            tonesAt_ = UINT64_MAX;
            recent_.assign(static_cast<size_t>(channels), {});
            if (fileRate_ == 0) {
                fileRate_ = rate;
                fileChannels_ = channels;
            } else {
                // Never cleared, so the files get nothing more even if the first format returns.
                formatChanged_ = true;
            }
        }
        interleaved_.resize(static_cast<size_t>(count) * channels);
        for (int i = 0; i < count; ++i) {
            for (int c = 0; c < channels; ++c) {
                const float s = sampleAt(frame_, c, i, channels);
                interleaved_[static_cast<size_t>(i) * channels + c] = s;
                // sampleFrames_ still holds the count before this frame, so the sum is the
                // sample's position in the stream. With 1152-sample frames the first two are
                // skipped whole and the third is kept from its first sample.
                if (sampleFrames_ + i >= kLeadIn) keep(c, s);
            }
        }
        sampleFrames_ += static_cast<uint64_t>(count);
        av_frame_unref(frame_);
        // The files keep the format they began with. A failed write is told when they are closed.
        if (!formatChanged_) write(interleaved_.data(), static_cast<size_t>(count));
    }
}

// Drops the oldest sample for each new one once the window is full.
void SoundDecoder::keep(int channel, float sample) {
    auto& q = recent_[static_cast<size_t>(channel)];
    q.push_back(sample);
    if (q.size() > kToneWindow) q.pop_front();
}

// After one failure nothing more is written to either file, and the stored reason waits for
// closeOutputs.
void SoundDecoder::write(const float* interleaved, size_t frames) {
    if (writeFailed_) return;
    const size_t n = frames * static_cast<size_t>(channels_);
    if (raw_) {
        std::vector<uint8_t> bytes(n * 4);
        for (size_t i = 0; i < n; ++i) le::put32(bytes.data() + 4 * i, std::bit_cast<uint32_t>(interleaved[i]));
        if (std::fwrite(bytes.data(), 1, bytes.size(), raw_.get()) != bytes.size()) writeFailed_ = true;
    }
    if (wav_) {
        std::vector<uint8_t> bytes(n * 2);
        for (size_t i = 0; i < n; ++i) {
            // Decoded floats can go beyond full scale. Without the clamp, 1.2 would become 39320
            // and wrap to -26216 in 16 bits, a loud click.
            const float s = std::clamp(interleaved[i], -1.0f, 1.0f);
            le::put16(bytes.data() + 2 * i, static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32767.0f))));
        }
        if (std::fwrite(bytes.data(), 1, bytes.size(), wav_.get()) != bytes.size())
            writeFailed_ = true;
        else
            wavDataBytes_ += bytes.size();
    }
    if (writeFailed_) writeError_ = std::strerror(errno);
}

// All channels are filled in step, so the first one speaks for the rest.
bool SoundDecoder::toneReady() const {
    return !recent_.empty() && recent_[0].size() >= kToneMinimum;
}

std::vector<Tone> SoundDecoder::tones() const {
    // The scan is the costly part; nothing new decoded, nothing new to tell.
    if (tonesAt_ == sampleFrames_ && tones_.size() == recent_.size()) return tones_;
    tones_.clear();
    for (const auto& q : recent_) {
        // dominantTone needs contiguous samples, which a deque does not offer.
        const std::vector<float> samples(q.begin(), q.end());
        tones_.push_back(dominantTone(samples, sampleRate_));
    }
    tonesAt_ = sampleFrames_;
    return tones_;
}

}  // namespace devicesim
