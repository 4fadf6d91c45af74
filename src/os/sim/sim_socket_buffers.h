// The simulated Mac's socket buffers: a size above its limit (the Mac's
// kern.ipc.maxsockbuf, setting socket_buffer_limit) is refused with ENOBUFS;
// a granted one is what the socket reports from then on, as on the Mac. A
// socket whose buffer was never set reports the Mac's default for its kind.
// The host's socket gets the size as well, within the host's own limits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "../socket_buffers.h"

namespace os::sim {

class SimSocketBuffers final : public SocketBuffers {
public:
    // The Mac's own limit: 8 MiB.
    static constexpr int kDefaultLimit = 8 * 1024 * 1024;

    int setSendBuffer(int fd, int bytes) override;
    int sendBuffer(int fd) override;

    // --- control interface ---
    void setLimit(int bytes) { limit_ = bytes; }
    int limit() const { return limit_; }

private:
    // A socket is known by its inode, which no other socket of the process
    // shares while it lives, unlike its descriptor number.
    using SocketId = std::pair<dev_t, ino_t>;
    static bool identify(int fd, SocketId& id);

    std::atomic<int> limit_{kDefaultLimit};
    std::mutex mutex_;
    std::map<SocketId, int> granted_;
    std::deque<SocketId> order_;  // oldest first: the record is bounded
};

}  // namespace os::sim
