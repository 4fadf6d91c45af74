// The device's sound: DATA/SOUND payloads cut into their MP3 frames by the
// frames' own headers, decoded with libavcodec, the most recent samples kept
// for the tone check, and everything decoded written to files on request.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tone.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace devicesim {

// One MPEG audio layer III frame header.
struct Mp3Frame {
    int sampleRate = 0;
    int bitRate = 0;  // bit/s
    int channels = 0;
    int samples = 0;    // per channel
    size_t length = 0;  // bytes, header included
};

// Reads the header at the start of bytes; false when it is not one of a layer
// III frame with a known bit rate and sample rate.
bool readMp3Header(std::span<const uint8_t> bytes, Mp3Frame& frame);

// Cuts a payload into whole frames; false, with the reason, when anything but
// whole frames is there.
bool splitMp3Frames(std::span<const uint8_t> payload, std::vector<std::span<const uint8_t>>& frames, std::string& why);

class SoundDecoder {
public:
    SoundDecoder() = default;
    ~SoundDecoder();
    SoundDecoder(const SoundDecoder&) = delete;
    SoundDecoder& operator=(const SoundDecoder&) = delete;

    // Files to write what is decoded into: 16-bit PCM WAV, raw 32-bit float
    // (little-endian, interleaved). Empty paths write nothing. False with the reason.
    bool openOutputs(const std::string& wavPath, const std::string& rawPath, std::string& why);
    // Completes the WAV header; false with the reason when any write failed.
    // The files keep the format the first sound had; sound in another format is not written.
    bool closeOutputs(std::string& why);

    // Decodes one MP3 frame; false with the reason when the decoder refuses it.
    bool decode(std::span<const uint8_t> frame, std::string& why);

    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    uint64_t sampleFrames() const { return sampleFrames_; }  // per channel, decoded so far
    double seconds() const { return sampleRate_ ? static_cast<double>(sampleFrames_) / sampleRate_ : 0; }

    // Enough sound past the codec's delay for a tone to be told.
    bool toneReady() const;
    // The dominant tone of each channel over the most recent sound.
    std::vector<Tone> tones() const;

private:
    bool open(std::string& why);
    void keep(int channel, float sample);
    void write(const float* interleaved, size_t frames);

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<uint8_t> input_;
    int sampleRate_ = 0;
    int channels_ = 0;
    uint64_t sampleFrames_ = 0;
    std::vector<std::deque<float>> recent_;  // per channel, past the codec's delay
    mutable std::vector<Tone> tones_;        // of recent_ as it was at tonesAt_ samples
    mutable uint64_t tonesAt_ = UINT64_MAX;
    std::vector<float> interleaved_;

    struct FileCloser {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, FileCloser> wav_, raw_;
    uint64_t wavDataBytes_ = 0;
    int fileRate_ = 0, fileChannels_ = 0;  // the format the files were started with
    bool formatChanged_ = false;
    bool writeFailed_ = false;
    std::string writeError_;
};

}  // namespace devicesim
