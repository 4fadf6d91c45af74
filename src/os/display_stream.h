// Display streams: frames of a display delivered, with the rectangles that
// changed, to a handler that runs on a serial queue of the caller's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace os {

// Runs tasks one after another, in the order given, on a thread of its own.
class SerialQueue {
public:
    explicit SerialQueue(std::string label = {});
    // Runs what is still queued, then ends the thread. Dropped from a task of its
    // own, the thread finishes the queue and ends by itself.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> task);
    bool isCurrent() const;  // the caller runs on this queue
    const std::string& label() const { return label_; }

private:
    struct State;
    static void run(std::shared_ptr<State> state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

struct PixelRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

enum class StreamFrameStatus : int32_t { FrameComplete = 0, FrameIdle = 1, FrameBlank = 2, Stopped = 3 };

// The frame a stream hands its handler. Its pixels may be read only while it is
// locked; the surface stays valid for the handler's call.
class FrameSurface {
public:
    virtual ~FrameSurface() = default;
    virtual int32_t lock(bool readOnly) = 0;  // 0, or an error number
    virtual int32_t unlock(bool readOnly) = 0;
    virtual int32_t width() const = 0;
    virtual int32_t height() const = 0;
    virtual int32_t bytesPerRow() const = 0;
    virtual size_t allocationSize() const = 0;
    virtual const uint8_t* baseAddress() const = 0;  // null while not locked
};

// What changed since the previous frame the handler was given.
struct StreamUpdate {
    std::vector<PixelRect> dirtyRects;
};

// status, display time (nanoseconds of the machine's clock), surface (null
// unless a frame is complete), update (may be null).
using DisplayStreamHandler =
    std::function<void(StreamFrameStatus, uint64_t, FrameSurface*, const StreamUpdate*)>;

class DisplayStream {
public:
    virtual ~DisplayStream() = default;
    virtual int32_t start() = 0;
    // Stops delivering frames; the handler then receives StreamFrameStatus::Stopped
    // once, after every frame already queued.
    virtual int32_t stop() = 0;
};

}  // namespace os
