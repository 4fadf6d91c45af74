// A tunnel's byte stream as the session sees it, whatever carries it. Its
// Read, Write and Close may be called from any thread; its events arrive on
// the signalling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace talk_base {

enum StreamState { SS_CLOSED = 0, SS_OPENING = 1, SS_OPEN = 2 };
enum StreamResult { SR_ERROR = 0, SR_SUCCESS = 1, SR_BLOCK = 2, SR_EOS = 3 };
enum StreamEvent { SE_OPEN = 1, SE_READ = 2, SE_WRITE = 4, SE_CLOSE = 8 };

class StreamInterface {
public:
    virtual ~StreamInterface() = default;
    virtual StreamState GetState() const = 0;
    // What is there, up to length, without waiting: SR_BLOCK when nothing is.
    virtual StreamResult Read(void* buffer, size_t length, size_t* read) = 0;
    // What fits, up to length, without waiting: SR_BLOCK when nothing does.
    virtual StreamResult Write(const void* data, size_t length, size_t* written) = 0;
    virtual void Close() = 0;

    // Reads until length bytes are read or the stream has no more; read is what was.
    StreamResult ReadAll(void* buffer, size_t length, size_t* read);
    // Writes until length bytes are written or the stream refuses more.
    StreamResult WriteAll(const void* data, size_t length, size_t* written);

    // (stream, events, error), on the signalling thread.
    std::function<void(StreamInterface*, int, int)> SignalEvent;
};

inline StreamResult StreamInterface::ReadAll(void* buffer, size_t length, size_t* read) {
    size_t total = 0;
    StreamResult r = SR_SUCCESS;
    while (total < length) {
        size_t n = 0;
        r = Read(static_cast<char*>(buffer) + total, length - total, &n);
        total += n;
        if (r != SR_SUCCESS) break;
    }
    if (read) *read = total;
    return r;
}

inline StreamResult StreamInterface::WriteAll(const void* data, size_t length, size_t* written) {
    size_t total = 0;
    StreamResult r = SR_SUCCESS;
    while (total < length) {
        size_t n = 0;
        r = Write(static_cast<const char*>(data) + total, length - total, &n);
        total += n;
        if (r != SR_SUCCESS) break;
    }
    if (written) *written = total;
    return r;
}

}  // namespace talk_base

// A tunnel a device asked for, to be accepted (giving its stream) or declined.
class IncomingTunnel {
public:
    virtual ~IncomingTunnel() = default;
    virtual std::shared_ptr<talk_base::StreamInterface> AcceptTunnel() = 0;
    virtual void DeclineTunnel() = 0;
};
