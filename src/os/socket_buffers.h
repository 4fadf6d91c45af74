// The kernel's part in a socket's send buffer. The Mac grants a size up to
// its limit for socket buffers and refuses a larger one with ENOBUFS, where
// Linux quietly grants less; callers that ask for a large buffer fall back
// on that refusal.
#pragma once

namespace os {

class SocketBuffers {
public:
    virtual ~SocketBuffers() = default;

    // Gives the descriptor's socket a send buffer of bytes; 0, or the error
    // number (ENOBUFS above the system's limit).
    virtual int setSendBuffer(int fd, int bytes) = 0;
    // The size of the socket's send buffer; -1 when it cannot be read.
    virtual int sendBuffer(int fd) = 0;
};

}  // namespace os
