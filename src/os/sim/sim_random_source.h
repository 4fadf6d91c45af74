// The simulated Mac's random source: the host's random device, which a test can
// make fail to reach the paths where no random bytes can be had.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "../random_source.h"

namespace os::sim {

class SimRandomSource final : public RandomSource {
public:
    bool fill(uint8_t* out, size_t length) override;
    void setFailing(bool failing) { failing_ = failing; }
    // The next bytes the source yields, before the device's own again.
    void setNext(std::vector<uint8_t> bytes);
    bool failing() const { return failing_; }

private:
    std::atomic<bool> failing_{false};
    std::mutex mutex_;
    std::deque<uint8_t> next_;
    DeviceRandomSource device_;
};

}  // namespace os::sim
