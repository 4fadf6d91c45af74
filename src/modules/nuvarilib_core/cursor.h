// The cursor as the devices see it: its position and picture in the
// DATA/CURSOR_INPUT_EX packet, whether a device is to draw it, where on that
// device's display, when the watch over the cursor sends at all, and the
// cursor thread that keeps the started devices told.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "byte_buffers.h"
#include "protocol.h"

struct _DISP_INFO;

// What the cursor rules need of a display-list entry: origin in global points,
// size in pixels (points for the whole-desktop entry, index 100).
struct CursorDisplay {
    uint16_t MonitorIndex = 0;
    int32_t PositionX = 0;
    int32_t PositionY = 0;
    uint16_t Width = 0;
    uint16_t Height = 0;
    int32_t BackingScale = 1;
};

constexpr uint16_t kCursorWholeDesktopIndex = 100;

// The watch's pace: after a send (the engine's CursorInterval, this until it
// is set; twice it while the cursor rests on a shown display), and while it is
// elsewhere or no device is ready.
constexpr std::chrono::milliseconds kCursorInterval{20};
constexpr std::chrono::milliseconds kCursorIdleWait{50};

// The payload: the __CURSOR_INPUT_EX fields, the PNG, a trailing 0; the
// header's length counts all of it.
constexpr size_t kCursorPayloadFixedSize = __CURSOR_INPUT_EX::kSize;
constexpr size_t kCursorHeaderSize = __MIRVEL_HEADER::kSize;
constexpr int32_t kCursorSendBufferSize = 32000;
// Room for the picture in the send buffer.
constexpr uint32_t kCursorImageCapacity = kCursorSendBufferSize - kCursorHeaderSize - kCursorPayloadFixedSize - 1;

// The one send buffer the cursor packets are built in, header written once.
class CursorPacket {
public:
    // -10 (traced) when the buffer cannot be had.
    long allocate();
    bool allocated() const { return buffer_ != nullptr; }

    // The packet as it is to be sent: header and payload.
    std::span<const uint8_t> bytes() const;
    // The payload with its room for the largest picture.
    std::span<uint8_t> payload();

    void setFound(uint8_t found);
    void setPosition(int32_t x, int32_t y);
    __CURSOR_INPUT_EX fields() const;
    int32_t cursorType() const;
    int32_t x() const;
    int32_t y() const;
    uint32_t imageLength() const;
    // Writes the trailing 0 after the picture and the header's length.
    void finish();

private:
    ByteBuffer buffer_;
};

// Reads the current system cursor into the payload: picture, hot spot as x and
// y (points) and cursorType 1. A picture larger than capacity is left out:
// imageLength 0, x and y 0, -10. No cursor shown: the same, -1.
long NuvariCore_Get_MacoscursorImage(std::span<uint8_t> payload, uint32_t capacity);

// The pointer's location in global points, rounded to whole points.
long NuvariCore_Cursor_GetPosition(int* x, int* y, void* unused);

// True when the point lies on the display or within 10 points of its edges.
bool NuvariCore_Cursor_IsPositionInDisplay(int x, int y, const CursorDisplay* display, int unused = 0);
bool NuvariCore_Cursor_IsPositionInDisplay(int x, int y, const std::shared_ptr<_DISP_INFO>& display, int unused = 0);

// What the cursor rules read of a display-list entry. The entry's geometry is
// fixed once it is listed, so no lock is needed.
CursorDisplay NuvariCore_Cursor_Display(const _DISP_INFO& entry);

// The first screen (of the first nine entries, the whole desktop skipped) that
// holds the point by the rule above; null when none does.
const CursorDisplay* NuvariCore_Cursor_FindDisplay(const std::vector<CursorDisplay>& displays, int x, int y);

// One session as a send pass sees it, copied from the session under the
// client-list lock so the pass never reads a session that changes meanwhile.
struct CursorSession {
    const CursorDisplay* display = nullptr;  // the display it shows, null for none
    bool ready = false;                      // all its ports are connected
    bool connected = false;                  // started
    bool hasCursorConnection = false;
    bool onDisplayPage = false;  // the device shows the Mac's screen
    uint8_t CursorShown = 0;     // the visibility last sent to it
};

struct CursorDelivery {
    bool skipped = true;  // the session takes no part in this pass; CursorShown stays
    bool send = false;
    uint8_t found = 0;  // the session's new CursorShown
    int32_t x = 0;
    int32_t y = 0;
};

// What one session gets for a picture whose top-left corner is at (px, py)
// in global points.
CursorDelivery NuvariCore_Cursor_ForSession(const CursorSession& session, const std::vector<CursorDisplay>& displays,
                                            int px, int py, bool drawnInFramebuffer, bool screensSleeping);

// Whether a reading of the cursor starts a send pass, and the wait otherwise.
class CursorWatch {
public:
    enum class Step { SendPass, WaitResting, WaitIdle };

    // shown: a started session shows the display the cursor is on.
    Step reading(bool shown, int x, int y, uint8_t screenZoomed, int32_t cursorType);
    // Remembers what the pass starts from, before the picture is read.
    void beginPass(int x, int y, uint8_t screenZoomed, int32_t cursorType);

private:
    int lastX_ = 0;
    int lastY_ = 0;
    uint8_t lastZoomed_ = 0;
    int32_t typeBeforeRead_ = 255;
    bool wasShown_ = true;
};

// A started session shows the whole desktop or a display that holds the point.
bool NuvariCore_Cursor_ShownOnSessions(std::span<const CursorSession> sessions, int x, int y);

// One turn of the cursor watch: reads the cursor and, when that calls for it,
// builds the packet for each session in turn and hands it to send (session
// index, packet bytes), updating each session's CursorShown. Returns the wait
// before the next turn.
using CursorSend = std::function<void(size_t session, std::span<const uint8_t> packet)>;
std::chrono::milliseconds NuvariCore_Cursor_WatchTurn(CursorWatch& watch, CursorPacket& packet,
                                                      std::span<CursorSession> sessions,
                                                      const std::vector<CursorDisplay>& displays, uint8_t screenZoomed,
                                                      bool screensSleeping, const CursorSend& send);

// ---- the cursor thread ----

// Starts the cursor thread (period 20 ms). 0, or -1 (traced) when no thread
// could be started.
long NuvariCore_Cursor_Init();
// Stops the cursor thread and waits for it; its pauses end at once. Safe
// without a preceding init.
void NuvariCore_Cursor_Cleanup();
// The thread's body: one watch turn after another on a fresh reading of the
// sessions and the display list, until the run flag is cleared.
void NuvariCore_Cursor_CaptureThread();
