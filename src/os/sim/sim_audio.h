// The simulated Mac's audio hardware. It has "Built-in Output" (output only) and
// the loopback device "Soundflower (2ch)" (input and output), and on request
// more devices such as the AirPlay display's "NuvariDisplay". The loopback's
// input carries what the Mac plays, which here is a known signal: a 1 kHz tone
// on the left channel and 440 Hz on the right, 44.1 kHz float stereo. Units run
// one thread each that keeps the device's pace on the machine's clock, 512
// frames per cycle; what output units play is kept so tests can listen to it.
// Any call can be made to fail with a chosen status, devices can go missing and
// the loopback's format can be changed, so every error path can be reached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../audio.h"
#include "../audio_devices.h"

namespace os::sim {

enum class SimAudioCall {
    DeviceList,
    StreamCount,
    DeviceName,
    GetDefaultOutput,
    SetDefaultOutput,
    AddListener,
    RemoveListener,
    StreamFormat,
    StreamConfiguration,
    FindComponent,
    NewInputUnit,
    NewOutputUnit,
    UnitInitialize,
    UnitEnableInput,
    UnitEnableOutput,
    UnitSetDevice,
    UnitSetFormat,
    UnitSetCallback,
    UnitStart,
    UnitStop,
    UnitRender,
};

class SimAudio final : public Audio, public AudioDevices {
public:
    static constexpr const char* kLoopbackName = "Soundflower (2ch)";
    static constexpr const char* kBuiltInOutputName = "Built-in Output";
    static constexpr const char* kAirPlayDeviceName = "NuvariDisplay";
    static constexpr uint32_t kFramesPerCycle = 512;
    static constexpr double kSampleRate = 44100;

    SimAudio();
    ~SimAudio() override;

    AudioStatus devices(std::vector<AudioDeviceId>& devices) override;
    AudioStatus streamCount(AudioDeviceId device, AudioScope scope, uint32_t& count) override;
    AudioStatus deviceName(AudioDeviceId device, std::string& name) override;
    AudioStatus defaultOutputDevice(AudioDeviceId& device) override;
    AudioStatus setDefaultOutputDevice(AudioDeviceId device) override;
    AudioStatus addDefaultOutputListener(AudioListener listener, void* context) override;
    AudioStatus removeDefaultOutputListener(AudioListener listener, void* context) override;
    AudioStatus streamFormat(AudioDeviceId device, AudioScope scope, AudioStreamFormat& format) override;
    AudioStatus streamConfiguration(AudioDeviceId device, AudioScope scope,
                                    std::vector<AudioBufferLayout>& layout) override;
    bool findHalOutputComponent() override;
    AudioStatus newInputUnit(std::unique_ptr<AudioInputUnit>& unit) override;
    AudioStatus newOutputUnit(std::unique_ptr<AudioOutputUnit>& unit) override;

    // The same devices as the application's start-up check sees them.
    std::optional<std::vector<AudioDeviceInfo>> outputDevices() override;

    // --- control interface ---

    // Settings: loopback_audio and airplay_audio_device (present, absent),
    // builtin_output_name (the built-in output's name), loopback_audio_format
    // ("float32 2 44100", "int16 1 22050": sample type, channels, rate).
    // Nothing for a key that is not the audio's; false for a bad value.
    std::optional<bool> configure(const std::string& key, const std::string& value);

    // A new device at the end of the list, 44.1 kHz float stereo; its identifier.
    AudioDeviceId addDevice(const std::string& name, bool hasInput, bool hasOutput);
    bool removeDevice(const std::string& name);
    bool renameDevice(const std::string& name, const std::string& newName);
    AudioDeviceId deviceId(const std::string& name);  // 0 when there is none
    // Interleaved PCM of float32 or int16 samples only.
    bool setInputFormat(const std::string& name, const AudioStreamFormat& format);
    // As if the user picked another output in the system's settings.
    bool setDefaultOutputByName(const std::string& name);
    std::string defaultOutputName();

    // Back to the two devices the Mac starts with, the built-in output as the
    // default, no failures, the two tones, nothing played and no listeners.
    void reset();

    // Every later call of that kind fails with status until cleared.
    void failCall(SimAudioCall call, AudioStatus status);
    void clearFailures();

    // Tone per channel (0 Hz is silence) and peak amplitude of the loopback's input.
    void setSignal(double leftHz, double rightHz, double amplitude = 0.5);

    // Interleaved float samples played to an output device, the last ten seconds.
    std::vector<float> played(const std::string& name);
    void clearPlayed(const std::string& name);

    int liveInputUnits();
    int runningInputUnits();
    int liveOutputUnits();
    int runningOutputUnits();
    size_t listenerCount();
    // Blocks (real time, at most timeout) until every change notice so far has
    // been handed to the listeners.
    bool waitForNotifications(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    friend class SimUnitCore;

    struct Device {
        AudioDeviceId id = 0;
        std::string name;
        bool hasInput = false;
        bool hasOutput = false;
        AudioStreamFormat inputFormat;
        AudioStreamFormat outputFormat;
        std::deque<float> played;
    };

    AudioStatus injected(SimAudioCall call);  // mutex_ held
    Device* find(AudioDeviceId id);           // mutex_ held
    Device* find(const std::string& name);    // mutex_ held
    void noteDefaultOutputChange();           // mutex_ held
    void keepDefaultOutputValid();            // mutex_ held
    void notificationLoop();

    // What an input unit needs for one cycle, read under the lock.
    AudioStatus inputCycle(AudioDeviceId device, uint32_t frames, uint64_t position, AudioBufferList& buffers);
    void recordPlayed(AudioDeviceId device, const AudioBufferList& buffers);

    std::mutex mutex_;
    std::vector<Device> devices_;
    AudioDeviceId nextId_ = 40;
    AudioDeviceId defaultOutput_ = 0;
    std::vector<std::pair<SimAudioCall, AudioStatus>> failures_;
    double leftHz_ = 1000, rightHz_ = 440, amplitude_ = 0.5;
    std::vector<std::pair<AudioListener, void*>> listeners_;
    int liveInputUnits_ = 0, runningInputUnits_ = 0, liveOutputUnits_ = 0, runningOutputUnits_ = 0;

    std::condition_variable noticeChanged_;
    uint64_t noticesPosted_ = 0;
    uint64_t noticesDelivered_ = 0;
    bool stopping_ = false;
    std::thread notificationThread_;
};

}  // namespace os::sim
