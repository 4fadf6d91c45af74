#include "sim_random_source.h"

#include <cstring>

namespace os::sim {

bool SimRandomSource::fill(uint8_t* out, size_t length) {
    if (failing_) {
        std::memset(out, 0, length);
        return false;
    }
    return device_.fill(out, length);
}

}  // namespace os::sim
