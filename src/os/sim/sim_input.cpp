/*
 * Turns each posted key, mouse or scroll call into an event with a time, after updating the held
 * keys, the buttons and the pointer it implies. All three kinds end in record, which queues the
 * event, wakes waiting threads and then calls the observer. One mutex guards the state and a
 * second one orders the observer's calls; where both are needed, the observer's is taken first.
 */
#include "sim_input.h"

#include <algorithm>
#include <limits>

#include "../machine.h"

namespace os::sim {
namespace {

// Asks for at most 32 displays and leaves out those without bounds, so the list can be empty.
std::vector<RectF> onlineScreens() {
    auto& displays = machine().displays();
    std::vector<RectF> rects;
    if (const auto ids = displays.onlineDisplays(32))
        for (const auto id : *ids)
            if (const auto b = displays.bounds(id)) rects.push_back({b->x, b->y, b->width, b->height});
    return rects;
}

// Compares numeric values, so it relies on the mouse types lying between these two enumerators.
bool isMouseType(EventType type) {
    return static_cast<uint32_t>(type) >= static_cast<uint32_t>(EventType::LeftMouseDown) &&
           static_cast<uint32_t>(type) <= static_cast<uint32_t>(EventType::RightMouseDragged);
}

}  // namespace

SimInput::SimInput() = default;

void SimInput::record(InjectedEvent event) {
    event.time = machine().clock().now();
    // Held from the queueing through the callback, which is why an observer that posts, or sets
    // another observer, would deadlock. The inner lock is released first, so an observer may still
    // call events() or pointerLocation().
    std::lock_guard<std::mutex> order(observerMutex_);
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (events_.size() >= kMaxEvents) events_.pop_front();
        events_.push_back(event);
    }
    recorded_.notify_all();
    if (observer_) observer_(event);
}

void SimInput::setObserver(std::function<void(const InjectedEvent&)> observer) {
    // Waits for a running callback to end, so the old observer is not called once this returns.
    std::lock_guard<std::mutex> order(observerMutex_);
    observer_ = std::move(observer);
}

void SimInput::postKey(EventTap tap, uint16_t keyCode, bool down, uint64_t flags) {
    {
        // The key state changes before the event is recorded, so whoever sees the event also sees
        // the key. A repeated down adds an event but no second entry in the set.
        std::lock_guard<std::mutex> g(mutex_);
        if (down)
            keysDown_.insert(keyCode);
        else
            keysDown_.erase(keyCode);
    }
    InjectedEvent e;
    e.type = down ? EventType::KeyDown : EventType::KeyUp;
    e.tap = tap;
    e.keyCode = keyCode;
    e.flags = flags;
    record(e);
}

void SimInput::postMouse(EventTap tap, EventType type, PointF location, MouseButton button, int64_t clickState) {
    if (!isMouseType(type)) return;  // the system refuses to make a mouse event of another type
    std::function<std::vector<RectF>()> bounds;
    {
        std::lock_guard<std::mutex> g(mutex_);
        bounds = screenBounds_;
    }
    // Called without the lock, since a supplied function may itself call this object.
    const auto screens = bounds ? bounds() : onlineScreens();
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The system never lets the pointer leave the screens.
        double best = std::numeric_limits<double>::max();
        PointF kept = location;
        // Picks the nearest point on a screen. With one screen of 1440 by 900 at the origin, a
        // post at (1500, 450) gives x = 1439, y = 450 and d = 61 * 61 = 3721. A point inside a
        // screen has d = 0 and stays as it is; with no usable screen the location is kept
        // unchanged.
        for (const auto& r : screens) {
            if (r.width <= 0 || r.height <= 0) continue;
            const double x = std::clamp(location.x, r.x, r.x + r.width - 1);
            const double y = std::clamp(location.y, r.y, r.y + r.height - 1);
            const double d = (x - location.x) * (x - location.x) + (y - location.y) * (y - location.y);
            if (d < best) {
                best = d;
                kept = {x, y};
            }
        }
        pointer_ = kept;
        switch (type) {
            case EventType::LeftMouseDown: leftDown_ = true; break;
            case EventType::LeftMouseUp: leftDown_ = false; break;
            case EventType::RightMouseDown: rightDown_ = true; break;
            case EventType::RightMouseUp: rightDown_ = false; break;
            default: break;
        }
    }
    InjectedEvent e;
    e.type = type;
    e.tap = tap;
    // The location as posted, not the clamped one, so it can differ from pointerLocation().
    e.location = location;
    e.button = button;
    e.clickState = clickState;
    record(e);
}

void SimInput::postScroll(EventTap tap, int32_t wheel1, int32_t wheel2) {
    InjectedEvent e;
    e.type = EventType::ScrollWheel;
    e.tap = tap;
    e.wheel1 = wheel1;
    e.wheel2 = wheel2;
    record(e);
}

PointF SimInput::pointerLocation() {
    std::lock_guard<std::mutex> g(mutex_);
    return pointer_;
}

std::vector<InjectedEvent> SimInput::events() {
    std::lock_guard<std::mutex> g(mutex_);
    return {events_.begin(), events_.end()};
}

size_t SimInput::eventCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return events_.size();
}

void SimInput::clearEvents() {
    std::lock_guard<std::mutex> g(mutex_);
    events_.clear();
}

// The observer and the screen bounds stay set.
void SimInput::reset() {
    std::lock_guard<std::mutex> g(mutex_);
    events_.clear();
    keysDown_.clear();
    leftDown_ = rightDown_ = false;
    pointer_ = {};
}

// Counts the events held now, including those recorded before the call. Returns false when the
// time runs out first.
bool SimInput::waitForEvents(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mutex_);
    return recorded_.wait_for(l, timeout, [&] { return events_.size() >= n; });
}

void SimInput::warpPointer(PointF location) {
    std::lock_guard<std::mutex> g(mutex_);
    // Not clamped to the screens, unlike postMouse.
    pointer_ = location;
}

std::set<uint16_t> SimInput::keysDown() {
    std::lock_guard<std::mutex> g(mutex_);
    return keysDown_;
}

bool SimInput::buttonDown(MouseButton button) {
    std::lock_guard<std::mutex> g(mutex_);
    // Every button other than Left reads the right button's state.
    return button == MouseButton::Left ? leftDown_ : rightDown_;
}

void SimInput::setScreenBounds(std::function<std::vector<RectF>()> bounds) {
    std::lock_guard<std::mutex> g(mutex_);
    screenBounds_ = std::move(bounds);
}

}  // namespace os::sim
