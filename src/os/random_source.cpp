/*
 * Reads the device until the whole buffer is filled; a failed open, a failed read or an early end
 * zeroes all of it.
 */
#include "random_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace os {

bool DeviceRandomSource::fill(uint8_t* out, size_t length) {
    const int fd = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < length) {
        const ssize_t n = ::read(fd, out + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the device ended early, as much a failure as an error.
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (!ok) std::memset(out, 0, length);
    return ok;
}

}  // namespace os
