/*
 * Lists the built-in output, then the loopback device if it is present, or gives nullopt when
 * listing fails.
 */
#include "sim_permissions.h"

namespace os::sim {

std::optional<std::vector<AudioDeviceInfo>> SimAudioDevices::outputDevices() {
    if (listFails_) return std::nullopt;
    std::vector<AudioDeviceInfo> devices{{kBuiltInOutput, std::string("Built-in Output")}};
    if (loopback_) devices.push_back({kLoopback, std::string("Soundflower (2ch)")});
    return devices;
}

}  // namespace os::sim
