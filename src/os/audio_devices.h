// The audio devices the system knows, as the application looks them up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace os {

struct AudioDeviceInfo {
    uint32_t id = 0;
    std::optional<std::string> name;  // nothing when the name cannot be read
};

class AudioDevices {
public:
    virtual ~AudioDevices() = default;
    // The output devices in the system's order; nothing when the list cannot be read.
    virtual std::optional<std::vector<AudioDeviceInfo>> outputDevices() = 0;
};

}  // namespace os
