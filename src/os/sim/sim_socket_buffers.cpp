/*
 * Imposes a settable limit on send buffer sizes and remembers what each socket was granted.
 * Setting passes the size to the host first and records it only if the host accepts; reading
 * prefers the record and otherwise derives a default from the socket's domain.
 */
#include "sim_socket_buffers.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

namespace os::sim {
namespace {

// Sockets remembered at most; the longest known is forgotten first.
constexpr size_t kRemembered = 4096;
// The Mac's default send space of a TCP socket and of a local stream socket
// (net.inet.tcp.sendspace, net.local.stream.sendspace).
constexpr int kTcpSendSpace = 128 * 1024;
constexpr int kLocalStreamSendSpace = 8 * 1024;

}  // namespace

bool SimSocketBuffers::identify(int fd, SocketId& id) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

int SimSocketBuffers::setSendBuffer(int fd, int bytes) {
    SocketId id;
    if (!identify(fd, id)) return EBADF;
    if (bytes < 0) return EINVAL;
    if (bytes > limit_) return ENOBUFS;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) return errno;
    std::lock_guard<std::mutex> g(mutex_);
    // Only a new socket joins order_; setting a known one again replaces its size and keeps its
    // age. The 4097th socket pushes out the oldest, which then reports its default again.
    if (granted_.insert_or_assign(id, bytes).second) {
        order_.push_back(id);
        if (order_.size() > kRemembered) {
            granted_.erase(order_.front());
            order_.pop_front();
        }
    }
    return 0;
}

int SimSocketBuffers::sendBuffer(int fd) {
    SocketId id;
    if (!identify(fd, id)) return -1;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (const auto it = granted_.find(id); it != granted_.end()) return it->second;
    }
    int domain = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return -1;
    return domain == AF_UNIX ? kLocalStreamSendSpace : kTcpSendSpace;
}

}  // namespace os::sim
