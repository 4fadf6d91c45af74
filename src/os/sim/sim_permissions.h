// The simulated Mac's privacy permissions and the devices its start-up checks
// look for; each is settable so that every check can fail.
#pragma once

#include <atomic>
#include <mutex>

#include "../audio_devices.h"
#include "../permissions.h"

namespace os::sim {

class SimPermissions final : public Permissions {
public:
    bool accessibility() override { return accessibility_; }
    bool screenRecording() override { return screenRecording_; }
    void setAccessibility(bool allowed) { accessibility_ = allowed; }
    void setScreenRecording(bool allowed) { screenRecording_ = allowed; }

private:
    std::atomic<bool> accessibility_{true};
    std::atomic<bool> screenRecording_{true};
};

// "Built-in Output" and the loopback device "Soundflower (2ch)".
class SimAudioDevices final : public AudioDevices {
public:
    static constexpr uint32_t kBuiltInOutput = 38;
    static constexpr uint32_t kLoopback = 51;

    std::optional<std::vector<AudioDeviceInfo>> outputDevices() override;
    void setLoopbackPresent(bool present) { loopback_ = present; }
    bool loopbackPresent() const { return loopback_; }
    void setListFails(bool fails) { listFails_ = fails; }

private:
    std::atomic<bool> loopback_{true};
    std::atomic<bool> listFails_{false};
};

}  // namespace os::sim
