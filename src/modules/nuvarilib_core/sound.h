// The Mac's sound for the devices: the sound on/off state, the 1 MiB ring the
// capture fills, the MP3 encoder (64 000 bit/s) and the DATA/SOUND packets of
// four encoded frames each, and the watch on the default output device.
#pragma once

#include <atomic>
#include <boost/circular_buffer.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "audio_helper.h"
#include "byte_buffers.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// One MP3 encoder with its buffers: a frame of interleaved samples as taken
// from the ring, and the planar copy that is the frame's sample memory.
struct __NUVARI_AUDIO_ENCODE_CONTEXT {
    const AVCodec* codec = nullptr;
    AVCodecContext* codec_context = nullptr;
    AVFrame* audio_frame = nullptr;
    int32_t audio_frame_size = 0;  // bytes of one frame of samples
    ByteBuffer interleaved_buffer;
    ByteBuffer planar_buffer;
    AVPacket* packet = nullptr;
    int64_t next_pts = 0;

    __NUVARI_AUDIO_ENCODE_CONTEXT() = default;
    __NUVARI_AUDIO_ENCODE_CONTEXT(const __NUVARI_AUDIO_ENCODE_CONTEXT&) = delete;
    __NUVARI_AUDIO_ENCODE_CONTEXT& operator=(const __NUVARI_AUDIO_ENCODE_CONTEXT&) = delete;
    ~__NUVARI_AUDIO_ENCODE_CONTEXT();
};

constexpr size_t kSoundRingCapacity = 1 << 20;
constexpr int kSoundBitRate = 64000;

// The sound feature's share of the engine's state.
struct NuvariSoundGlobals {
    // 0 off, 1 on; written only by ZKAudioHelperSetSoundState under
    // sound_state_lock, read by the real-time capture without it.
    std::atomic<int> sound_state{0};
    std::mutex sound_state_lock;
    std::atomic<bool> fSoundCaptureThreadContinue{false};
    std::thread SoundThread;
    // Set by the clean-up: every pause of the sound thread ends at once, so a
    // stop never waits out the thread's polling or its wait for the application.
    std::atomic<bool> SoundThreadStop{false};
    std::mutex SoundThreadWakeLock;
    std::condition_variable SoundThreadWake;
    // The capture appends at the end, the sound thread takes from the start; a
    // full ring loses its oldest bytes.
    boost::circular_buffer<uint8_t> SoundRingBuffer;
    std::mutex SoundRingBufferLock;
    // Made and released under sound_state_lock, which every switch holds.
    std::unique_ptr<__ZKAUDIO_INPUT_CONTEXT> audio_input_context;
    std::unique_ptr<__NUVARI_AUDIO_ENCODE_CONTEXT> audio_encode_context;
};

NuvariSoundGlobals& NuvariCore_Sound_Globals();

long NuvariCore_Sound_Encode_Init(std::unique_ptr<__NUVARI_AUDIO_ENCODE_CONTEXT>* context, int bitRate, int sampleRate,
                                  int channels);
long NuvariCore_Sound_Encode_Cleanup(std::unique_ptr<__NUVARI_AUDIO_ENCODE_CONTEXT>* context);

// Whether the MP3 encoder can take a device's samples as they come: 32-bit
// float, interleaved, stereo, at a sample rate the encoder supports.
bool NuvariCore_Sound_IsEncodableFormat(const os::AudioStreamFormat& format);

// Adds one capture cycle to the ring, unless sound is off. Real-time safe:
// one short lock per buffer, no allocation.
void NuvariCore_Sound_AppendCaptured(const os::AudioBufferList& buffers);

// Interleaved stereo float (left, right, 8 bytes a frame) into two planes: all
// left samples, then all right samples.
void NuvariCore_Sound_SplitStereo(const uint8_t* interleaved, uint8_t* planar, size_t bytes);

// The DATA/SOUND packet being filled: header and up to 16 385 bytes of
// encoded frames, sent once it holds four.
class SoundPacket {
public:
    static constexpr int32_t kBufferSize = 16395;
    static constexpr uint32_t kMaxPayload = kBufferSize - 10;
    static constexpr int kPacketsPerSend = 4;

    long allocate();
    bool allocated() const { return buffer_ != nullptr; }
    // false when the frame would overflow the payload: it is dropped, not counted.
    bool append(std::span<const uint8_t> encoded);
    int count() const { return count_; }
    std::span<const uint8_t> bytes() const;
    void reset();
    void release();

private:
    ByteBuffer buffer_;
    uint32_t length_ = 0;
    int count_ = 0;
};

// One step of the sound thread while sound is on: takes one frame of samples
// from the ring, encodes it, and hands every packet that reaches four frames to
// deliver (then starts the next). 1 when a frame was encoded, 0 when the ring
// holds too little, negative when the encoder failed.
using SoundDeliver = std::function<void(std::span<const uint8_t> packet)>;
long NuvariCore_Sound_EncodeTurn(__NUVARI_AUDIO_ENCODE_CONTEXT& context, SoundPacket& packet,
                                 const SoundDeliver& deliver);

// How making the capture and the encoder ended.
enum class SoundSetup {
    Ready,
    Mojave,             // from macOS 10.14 no sound is captured
    NoLoopback,         // the capture context could not be made
    UnsupportedFormat,  // the loopback's samples are not what the encoder takes
    EncoderFailed,
    NoPacketBuffer,
};

// Gives the ring its capacity, makes the capture context (with pass-through
// wanted) and the encoder for the loopback's format, and the packet buffer.
SoundSetup NuvariCore_Sound_CaptureSetup(SoundPacket& packet);
// Sound off, no pass-through, capture context and encoder released, ring
// emptied, packet buffer released. Safe after any setup outcome.
void NuvariCore_Sound_CaptureTeardown(SoundPacket& packet);

// From macOS 10.14 the sound feature is off.
bool NuvariCore_Sound_FeatureDisabled();

// Tells the application, once, why sound is unavailable: ERROR_SOUND_MOJAVE
// from 10.14, ERROR_SOUND when the loopback device is missing, its format
// cannot be encoded or the encoder cannot be made. True when capture can go on.
bool NuvariCore_Sound_ReportSetup(SoundSetup outcome);

// Waits (about 5 s at most, in 100 ms steps) until the application has
// registered its notification callback; false also when the sound thread is
// told to stop meanwhile.
bool NuvariCore_Notification_Registered();

// Starts the sound thread (sound off) and the default-output watch. 0.
long NuvariCore_Sound_Init();
// Ends the watch and the sound thread, which leaves sound off and releases
// capture and encoder. Safe without a preceding init.
void NuvariCore_Sound_Cleanup();
// The thread's body: waits for the application, makes capture and encoder,
// then encodes and sends while sound is on, until told to stop.
void NuvariCore_Sound_Thread();

// Sends one DATA/SOUND packet to every started session that asked for sound,
// has a sound connection and shows its display page, in list order; the
// sessions are read from one copy of the list taken under its lock. The number
// of sessions sent to, or the first failed send's result, which ends the batch.
long NuvariCore_Sound_SendToClients(std::span<const uint8_t> packet);

// Switches sound on (1) or off (0); a failed switch is reported to the
// application as ERROR_SOUND each time. The failing status, or 0.
long NuvariCore_Sound_ChangeSoundState(int state);

// The default-output watch: the listener and its registration.
void AudioHardwareDevicesChanged(void* context);
void ListenAudioObjectPropertyDefaulutOutputDeviceNotification(bool add);
