// Local pass-through: keeps the Mac audible while its default output is the
// loopback device, by playing the loopback's input on another output device.
// An input unit on one device feeds a short ring that an output unit on the
// other device drains; a ring that runs dry plays silence, a full one drops its
// oldest samples, so neither side ever waits for the other.
#pragma once

#include <boost/circular_buffer.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "os/audio.h"

class CAPlayThroughHost {
public:
    // The play-through from input to output, or null with the reason in error.
    static std::unique_ptr<CAPlayThroughHost> Create(os::AudioDeviceId input, os::AudioDeviceId output,
                                                     std::string& error);
    ~CAPlayThroughHost();

    os::AudioStatus Start();
    void Stop();

    os::AudioDeviceId inputDevice() const { return input_; }
    os::AudioDeviceId outputDevice() const { return output_; }

    // About a tenth of a second at 44.1 kHz.
    static constexpr size_t kRingFrames = 4096;

private:
    CAPlayThroughHost() = default;
    os::AudioStatus captured(uint32_t frames);
    os::AudioStatus render(uint32_t frames, os::AudioBufferList& buffers);

    os::AudioDeviceId input_ = 0;
    os::AudioDeviceId output_ = 0;
    uint32_t bytesPerFrame_ = 0;
    os::AudioBufferList inputBuffers_;
    std::mutex ringLock_;
    boost::circular_buffer<uint8_t> ring_;
    // Declared last so they go first: their threads use everything above.
    std::unique_ptr<os::AudioInputUnit> inputUnit_;
    std::unique_ptr<os::AudioOutputUnit> outputUnit_;
};
