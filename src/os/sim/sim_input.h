// The simulated Mac's keyboard and pointer: every posted event is recorded with
// the time it was posted, mouse events move the pointer, and the keys and
// buttons the system believes held are tracked so tests can see what a device
// left pressed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "../clock.h"
#include "../input.h"

namespace os::sim {

struct InjectedEvent {
    EventType type{};
    EventTap tap{};
    uint16_t keyCode = 0;  // key events
    uint64_t flags = 0;    // key events
    PointF location;       // mouse events: where the event was posted
    MouseButton button{};  // mouse events
    int64_t clickState = 0;
    int32_t wheel1 = 0;  // scroll events, lines
    int32_t wheel2 = 0;
    Clock::TimePoint time{};
};

struct RectF {
    double x = 0, y = 0, width = 0, height = 0;
};

class SimInput final : public Input {
public:
    SimInput();

    void postKey(EventTap tap, uint16_t keyCode, bool down, uint64_t flags) override;
    void postMouse(EventTap tap, EventType type, PointF location, MouseButton button, int64_t clickState) override;
    void postScroll(EventTap tap, int32_t wheel1, int32_t wheel2) override;
    PointF pointerLocation() override;

    // --- control interface ---

    std::vector<InjectedEvent> events();
    size_t eventCount();
    void clearEvents();
    // Forgets the events, the held keys and buttons, and puts the pointer at the origin.
    void reset();
    // Blocks (real time, at most timeout) until at least n events were recorded.
    bool waitForEvents(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Puts the pointer somewhere without posting an event (as the user's own mouse would).
    void warpPointer(PointF location);
    std::set<uint16_t> keysDown();
    bool buttonDown(MouseButton button);

    // The screens the pointer is kept on, in points: the Mac's online displays,
    // unless a test gives others (null goes back to the displays).
    void setScreenBounds(std::function<std::vector<RectF>()> bounds);

    // Called with every event as it is recorded, on the posting thread, in the
    // order the events were recorded (null: none). It must not post events.
    void setObserver(std::function<void(const InjectedEvent&)> observer);

    // At most this many events are kept; older ones are dropped first.
    static constexpr size_t kMaxEvents = 100000;

private:
    void record(InjectedEvent event);
    PointF keepOnScreens(PointF p);

    std::mutex mutex_;
    std::condition_variable recorded_;
    std::deque<InjectedEvent> events_;
    PointF pointer_;
    std::set<uint16_t> keysDown_;
    bool leftDown_ = false;
    bool rightDown_ = false;
    std::function<std::vector<RectF>()> screenBounds_;
    // Serialises the observer's calls, so they come in the order of recording.
    std::mutex observerMutex_;
    std::function<void(const InjectedEvent&)> observer_;
};

}  // namespace os::sim
