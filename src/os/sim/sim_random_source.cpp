/*
 * Fills a buffer from the queued bytes first, then the device, or zeroes it and fails.
 */
#include "sim_random_source.h"

#include <cstring>

namespace os::sim {

bool SimRandomSource::fill(uint8_t* out, size_t length) {
    if (failing_) {
        std::memset(out, 0, length);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        // With 3 bytes queued and 5 wanted, the device fills the last 2.
        for (; length > 0 && !next_.empty(); --length, ++out) {
            *out = next_.front();
            next_.pop_front();
        }
    }
    return length == 0 || device_.fill(out, length);
}

void SimRandomSource::setNext(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    next_.assign(bytes.begin(), bytes.end());
}

}  // namespace os::sim
