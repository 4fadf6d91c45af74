// Posting keyboard, mouse and scroll events into the system, and the pointer's
// location. Coordinates are global display coordinates in points: the origin is
// the top-left corner of the first screen, y grows downwards.
#pragma once

#include <cstdint>

namespace os {

struct PointF {
    double x = 0;
    double y = 0;
    bool operator==(const PointF&) const = default;
};

// Where an event enters the system's event stream: at the HID level, as if a
// device produced it, or at the login session level.
enum class EventTap { Hid, Session };

// The system's own numbering of event types.
enum class EventType : uint32_t {
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    LeftMouseDragged = 6,
    RightMouseDragged = 7,
    KeyDown = 10,
    KeyUp = 11,
    ScrollWheel = 22,
};

enum class MouseButton : uint32_t { Left = 0, Right = 1 };

// Modifier flags carried by key events.
enum : uint64_t {
    kEventFlagShift = 0x20000,
    kEventFlagControl = 0x40000,
    kEventFlagOption = 0x80000,
    kEventFlagCommand = 0x100000,
};

class Input {
public:
    virtual ~Input() = default;

    virtual void postKey(EventTap tap, uint16_t keyCode, bool down, uint64_t flags) = 0;
    // type is one of the mouse types above. clickState 0 leaves the system to
    // count clicks; 2 marks the event as part of a double click.
    virtual void postMouse(EventTap tap, EventType type, PointF location, MouseButton button, int64_t clickState) = 0;
    // A scroll in line units; positive first-wheel values scroll up.
    virtual void postScroll(EventTap tap, int32_t wheel1, int32_t wheel2) = 0;

    virtual PointF pointerLocation() = 0;
};

}  // namespace os
