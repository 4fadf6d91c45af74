// The Mac's audio devices as the sound feature uses them: finding devices by
// name, switching the default output, capturing the loopback device's input
// into the sound ring, and the local pass-through that keeps the Mac audible
// meanwhile. Results are the system's audio statuses (0 success), -1 for the
// helper's own failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "os/audio.h"

constexpr const char* kLoopbackDeviceName = "Soundflower (2ch)";
constexpr const char* kBuiltInOutputName = "Built-in Output";
constexpr const char* kAirPlayAudioDeviceName = "NuvariDisplay";

// Returned when a device the sound feature needs is missing ('!dev').
constexpr os::AudioStatus kZKAudioBadDevice = 0x21646576;
// Returned when the pass-through cannot be built ('wht?').
constexpr os::AudioStatus kZKAudioUnspecified = 0x7768743F;

// The capture of the loopback device. The real-time callback reads the two
// flags while other threads write them, hence atomics.
struct __ZKAUDIO_INPUT_CONTEXT {
    os::AudioDeviceId audio_device_id = 0;
    os::AudioStreamFormat asbd;  // the device's input stream
    std::unique_ptr<os::AudioBufferList> input_buffer;
    std::unique_ptr<os::AudioInputUnit> audio_unit;
    std::atomic<uint8_t> started{0};
    std::atomic<uint8_t> pass_through{0};  // pass-through wanted while sound is on

    ~__ZKAUDIO_INPUT_CONTEXT();
};

os::AudioDeviceId ZKAudioHelperGetDeviceID(const std::string& deviceName, bool isInput);
os::AudioDeviceId ZKAudioHelperGetDefaultOutputDeviceID();
os::AudioStatus ZKAudioHelperSetDefaultOutputDevice(os::AudioDeviceId device);

os::AudioStatus ZKAudioHelperInit(std::unique_ptr<__ZKAUDIO_INPUT_CONTEXT>* context);
long ZKAudioHelperCleanup(std::unique_ptr<__ZKAUDIO_INPUT_CONTEXT>* context);

// Builds a fresh capture unit and buffer list for the device; the previous ones
// are disposed of first.
os::AudioStatus ZKAudioHelperSelectInputDevice(os::AudioDeviceId device, __ZKAUDIO_INPUT_CONTEXT* context);
os::AudioStatus ZKAudioHelperStartRecord(os::AudioDeviceId device, __ZKAUDIO_INPUT_CONTEXT* context);
os::AudioStatus ZKAudioHelperStopRecord(__ZKAUDIO_INPUT_CONTEXT* context);
// One input cycle, on the unit's real-time thread.
os::AudioStatus ZKAudioHelperInputCallback(__ZKAUDIO_INPUT_CONTEXT* context, uint32_t frameCount);

// The pass-through functions change the one pass-through host; callers hold the
// sound-state lock.
os::AudioStatus ZKAudioHelperStartPassThrough(os::AudioDeviceId input, os::AudioDeviceId output);
os::AudioStatus ZKAudioHelperStopPassThrough();
os::AudioStatus ZKAudioHelperSetPassThrough(bool on);
bool ZKAudioHelperPassThroughRunning();

// Sound on (1): the loopback device is the default output, pass-through plays
// it on "Built-in Output" and capture fills the sound ring. Anything else is
// off. Takes the sound-state lock for the whole switch.
os::AudioStatus ZKAudioHelperSetSoundState(int state);
