// The screen packets that carry a display's coded frames to the sessions that
// show it: DATA/SCREEN (header, then the frame) or DATA/SCREEN_EX (header, the
// display's size and the frame's length, then the frame), as each device asked
// for in its description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol.h"

struct _DISP_INFO;
struct _CLIENT_CONTEXT;
struct QueuedWrite;

// The frame last queued to one session, whose outcome the next frame takes.
struct PENDING_SCREEN_WRITE {
    std::weak_ptr<_CLIENT_CONTEXT> session;
    std::shared_ptr<QueuedWrite> write;
};

// Room for either header.
inline constexpr size_t kScreenHeaderBufferSize = 39;
inline constexpr size_t kScreenExHeaderSize = __MIRVEL_HEADER::kSize + ScreenExInfo::kSize;  // 38

// Writes the header of one frame of frameLength bytes; its length (10 or 38),
// or 0 when out has no room for it.
size_t NuvariCore_Display_WriteScreenHeader(uint8_t* out, size_t capacity, bool extended, uint32_t width,
                                            uint32_t height, uint32_t frameLength);

// Sends one coded frame to every session that shows the entry: header and frame
// together as one write queued on the session's screen connection. The caller
// does not wait for it: the frame before is waited for instead (at most as long
// as a synchronous send), so a device that reads slowly still holds the display
// thread back, and a failed write is reported at the next frame to that session.
// Sessions away from their display page or not started get no frame and their
// queue count goes to 0. A session's frames begin with a key frame: one that
// awaits it gets no predicted frame (keyFrame false), and keyFrameWanted, when
// given, is set so that the next frame is coded as one. The result of the last
// session handled: 0, -10 (no buffer), -125 (no screen connection), -128 (not
// on the display page), -129 (not started) or the write's error.
long NuvariCore_Display_SendSync(const std::shared_ptr<_DISP_INFO>& entry, const uint8_t* frame, uint32_t length,
                                 bool keyFrame = true, bool* keyFrameWanted = nullptr);
