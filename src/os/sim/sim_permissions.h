// The simulated Mac's privacy permissions; each is settable so that every check can fail.
#pragma once

#include <atomic>
#include <mutex>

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

}  // namespace os::sim
