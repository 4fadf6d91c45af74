// The system's audio hardware: the devices by name, the default output device
// and its change notice, the format and buffer layout of each device's streams,
// and units that take a device's input or feed its output on the system's
// real-time audio thread. Every call returns a status: 0 success, else the
// system's error code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace os {

using AudioDeviceId = uint32_t;
using AudioStatus = int32_t;

constexpr AudioStatus kAudioOk = 0;
constexpr AudioStatus kAudioParameterError = -50;
constexpr AudioStatus kAudioHardwareBadDeviceError = 0x21646576;        // '!dev'
constexpr AudioStatus kAudioHardwareUnspecifiedError = 0x7768743F;      // 'wht?'
constexpr AudioStatus kAudioHardwareUnknownPropertyError = 0x77686F3F;  // 'who?'
constexpr AudioStatus kAudioDeviceUnsupportedFormatError = 0x21646174;  // '!dat'
constexpr AudioStatus kAudioHardwareNotRunningError = 0x73746F70;       // 'stop'

enum class AudioScope { Input, Output };

constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
enum : uint32_t {
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

struct AudioStreamFormat {
    double sampleRate = 0;
    uint32_t formatId = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    bool operator==(const AudioStreamFormat&) const = default;
};

// Interleaved packed 32-bit float PCM.
AudioStreamFormat floatPcmFormat(double sampleRate, uint32_t channels);
// Interleaved packed signed 16-bit PCM.
AudioStreamFormat int16PcmFormat(double sampleRate, uint32_t channels);

// One buffer of a stream's layout: the channels it carries interleaved and the
// bytes one I/O cycle of the device fills.
struct AudioBufferLayout {
    uint32_t channels = 0;
    uint32_t byteSize = 0;
};

// Buffers a unit renders into. Each has fixed room (data.size()); a render sets
// byteSize to the bytes it filled and never grows the room, so the real-time
// thread never allocates.
struct AudioBufferList {
    struct Buffer {
        uint32_t channels = 0;
        uint32_t byteSize = 0;
        std::vector<uint8_t> data;
    };
    std::vector<Buffer> buffers;

    // Zeroed buffers with the room the layout asks for.
    static AudioBufferList forLayout(const std::vector<AudioBufferLayout>& layout);
};

// Takes one device's input. The input callback runs on the unit's real-time
// thread once per I/O cycle with the cycle's frame count and fetches the
// samples with render().
class AudioInputUnit {
public:
    using InputCallback = std::function<AudioStatus(uint32_t frameCount)>;

    virtual ~AudioInputUnit() = default;
    // Prepares the unit's resources; the first step after it is made.
    virtual AudioStatus initialize() = 0;
    // Switches the unit's input (element 1) or output (element 0) side on or off.
    virtual AudioStatus enableIO(AudioScope scope, bool enable) = 0;
    virtual AudioStatus setCurrentDevice(AudioDeviceId device) = 0;
    // The format the unit delivers; start() refuses one the device cannot give.
    virtual AudioStatus setStreamFormat(const AudioStreamFormat& format) = 0;
    virtual AudioStatus setInputCallback(InputCallback callback) = 0;
    virtual AudioStatus start() = 0;
    // Returns once the callback no longer runs.
    virtual AudioStatus stop() = 0;
    virtual AudioStatus render(uint32_t frameCount, AudioBufferList& buffers) = 0;
};

// Feeds one device's output: the render callback fills the buffers with the
// cycle's frames on the unit's real-time thread.
class AudioOutputUnit {
public:
    using RenderCallback = std::function<AudioStatus(uint32_t frameCount, AudioBufferList& buffers)>;

    virtual ~AudioOutputUnit() = default;
    virtual AudioStatus setCurrentDevice(AudioDeviceId device) = 0;
    virtual AudioStatus setStreamFormat(const AudioStreamFormat& format) = 0;
    virtual AudioStatus setRenderCallback(RenderCallback callback) = 0;
    virtual AudioStatus start() = 0;
    virtual AudioStatus stop() = 0;
};

using AudioListener = void (*)(void* context);

class Audio {
public:
    virtual ~Audio() = default;

    virtual AudioStatus devices(std::vector<AudioDeviceId>& devices) = 0;
    // Streams of the device in that direction (0 for none).
    virtual AudioStatus streamCount(AudioDeviceId device, AudioScope scope, uint32_t& count) = 0;
    virtual AudioStatus deviceName(AudioDeviceId device, std::string& name) = 0;

    virtual AudioStatus defaultOutputDevice(AudioDeviceId& device) = 0;
    virtual AudioStatus setDefaultOutputDevice(AudioDeviceId device) = 0;
    // The listener runs on the system's notification thread after every change
    // of the default output device. Adding the same listener and context twice
    // keeps one.
    virtual AudioStatus addDefaultOutputListener(AudioListener listener, void* context) = 0;
    virtual AudioStatus removeDefaultOutputListener(AudioListener listener, void* context) = 0;

    virtual AudioStatus streamFormat(AudioDeviceId device, AudioScope scope, AudioStreamFormat& format) = 0;
    virtual AudioStatus streamConfiguration(AudioDeviceId device, AudioScope scope,
                                            std::vector<AudioBufferLayout>& layout) = 0;

    // Whether the system has the HAL output unit that input units are made of.
    virtual bool findHalOutputComponent() = 0;
    virtual AudioStatus newInputUnit(std::unique_ptr<AudioInputUnit>& unit) = 0;
    virtual AudioStatus newOutputUnit(std::unique_ptr<AudioOutputUnit>& unit) = 0;
};

}  // namespace os
