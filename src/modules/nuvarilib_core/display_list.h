// The engine's display list: one entry per usable screen of the Mac (the
// virtual display last) and one more, index 100, for the whole desktop. Every
// entry owns the display thread that captures, encodes and sends it to the
// sessions bound to it. Also the system information record that holds the
// list, the capability byte reported to devices, and the handling of a display
// reconfiguration, which rebuilds the list and moves every bound session to a
// new entry.
//
// Lock order: DisplayLock, the client-list lock, DisplayListLock; an entry's
// own locks come after DisplayLock. Display threads take neither display lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "display_encoder.h"
#include "event.h"
#include "os/clock.h"
#include "os/display_stream.h"
#include "protocol.h"
#include "screen_packet.h"
#include "thread_group.h"

struct _CLIENT_CONTEXT;

inline constexpr uint16_t kWholeDesktopMonitorIndex = 100;
inline constexpr uint16_t kUnsetMonitorIndex = 0xFFFF;
inline constexpr size_t kMonitorNameUnits = 64;  // at most 63 used, zero-terminated
// Lookups and snapshots see at most this many entries.
inline constexpr size_t kDisplayLookupLimit = 9;

// Capture modes of a display thread.
enum : int32_t {
    SCREEN_CAPTURE_STILL_IMAGE = 0,
    SCREEN_CAPTURE_STREAM = 2,
};

// One display-list entry. Made by NuvariCore_Display_New and held through
// shared pointers (the list, the sessions bound to it, its display thread and
// its stream's frame handler); it lives until the last of them lets go.
//
// The geometry is filled before the entry is appended and never changed
// afterwards, so any thread may read it.
struct _DISP_INFO {
    _DISP_INFO() = default;
    _DISP_INFO(const _DISP_INFO&) = delete;
    _DISP_INFO& operator=(const _DISP_INFO&) = delete;

    uint16_t MonitorIndex = kUnsetMonitorIndex;
    uint16_t MonitorNameLength = 0;  // UTF-16 code units
    uint16_t MonitorName[kMonitorNameUnits] = {};
    int32_t PositionX = 0;  // points, global display coordinates
    int32_t PositionY = 0;  // points, downwards from the top of the first screen
    uint16_t Width = 0;     // pixels (the whole desktop: points)
    uint16_t Height = 0;
    uint32_t DisplayID = 0;
    uint8_t IsVirtual = 0;  // the virtual display the enumeration appended last
    int32_t BackingScale = 1;

    // --- the display thread ---
    std::shared_ptr<TimedJoinThread> DisplayThread;
    uint8_t ThreadRun = 0;  // the thread keeps running while 1; guarded by ThreadRunLock
    // Counts the threads started for the entry; a thread keeps running only
    // while its own number is the current one. Guarded by ThreadRunLock.
    uint32_t ThreadGeneration = 0;
    std::mutex ThreadRunLock;
    // Held by a display thread for its whole run: a thread started again for
    // the entry begins once an old one that outlived its stop has ended.
    std::mutex ThreadBodyLock;
    // Notified with ThreadRun going to 0, so that none of the thread's waits
    // outlasts a stop request.
    std::condition_variable ThreadStopped;
    std::unique_ptr<_EVENT_ITEM> DisplayThreadEvent;
    uint8_t ResetRequested = 0;  // guarded by ResetLock
    std::mutex ResetLock;

    // --- capture (display thread only, unless said otherwise) ---
    int32_t screen_capture_mode = SCREEN_CAPTURE_STREAM;
    std::optional<os::Clock::TimePoint> LastFrameTime;  // last picture change detection let through
    std::atomic<int32_t> UnchangedFrameCount{0};        // also reset by the request processor
    int32_t UnchangedRun = 0;

    _DISP_ENCODER Encoder;  // Codec, CodecContext, rgb_frame, yuv_frame, buffers, KeyFrameCount
    // The frames queued to each session and not yet seen through; display thread only.
    std::vector<PENDING_SCREEN_WRITE> PendingScreenWrites;

    uint8_t* FrameBuffer = nullptr;  // what is converted: screenBuff or new_screen_buff
    std::unique_ptr<uint8_t[]> screenBuff;
    int32_t buff_length = 0;
    // Bytes per row of screenBuff and StreamBuff: the graphics system's row
    // length for a picture of Width pixels; every copy into them keeps it.
    int32_t CaptureStride = 0;
    std::unique_ptr<uint8_t[]> new_screen_buff;  // the rows without their padding, when they have some
    int32_t new_buff_length = 0;                 // Width * Height * 4

    std::shared_ptr<os::DisplayStream> DisplayStream;
    std::shared_ptr<os::SerialQueue> StreamQueue;
    std::unique_ptr<uint8_t[]> StreamBuff;  // kept up to date by the frame handler; guarded by StreamLock
    int32_t DisplayStreamBuffSize = 0;      // guarded by StreamLock
    int32_t StreamStride = 0;               // bytes per row of StreamBuff; guarded by StreamLock
    // The rows of StreamBuff the frame handler wrote since the thread last took
    // the picture (one flag per row, and whether any is set), so that a take
    // compares and copies only those; guarded by StreamLock.
    std::vector<uint8_t> StreamDirtyRows;
    uint8_t StreamChanged = 0;
    // The frame handler is still copying a picture's rows into StreamBuff: a
    // take waits until it has all of them, or it would send half of one
    // picture over the other. Guarded by StreamLock.
    bool StreamPictureOpen = false;
    // When the frame handler last finished a picture that changed rows; none
    // since the stream started. Guarded by StreamLock.
    std::optional<os::Clock::TimePoint> StreamPictureAt;
    // Someone asked a display thread that waits for the stream's next picture
    // (a still screen held by change detection) to look again now: a stop, a
    // session's start or a fresh start of change detection. Guarded by StreamLock.
    bool StreamWaitWoken = false;
    // screenBuff holds the picture the thread last took from StreamBuff; false
    // once screenBuff is new, and the next take is then whole. Display thread only.
    bool ScreenBuffTaken = false;
    std::mutex StreamLock;
    // Notified by the frame handler once it copied a whole picture, and with
    // StreamWaitWoken, for a display thread that waits for the stream's next picture.
    std::condition_variable StreamFrameArrived;
    std::atomic<uint8_t> StreamStopped{0};
    int32_t DisplayStreamFirstFrameCnt = 0;
};

// The pictures after a stream start that are taken as whole still images.
inline constexpr int32_t kStillFramesAfterStart = 9;

// os_extra bits.
enum : uint8_t {
    MIRVEL_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT = 0x01,  // below 10.13 without the virtual display driver
    MIRVEL_SRV_OS_EXTRA_ALWAYS = 0x1C,              // 0x04, 0x08 and 0x10
    MIRVEL_SRV_OS_EXTRA_HIGH_SIERRA = 0x20,         // macOS 10.13 or later
};

struct _SYS_INFO {
    std::vector<std::shared_ptr<_DISP_INFO>> DisplayList;
    std::mutex DisplayListLock;  // guards every read and change of DisplayList
    // Read by the request processor, the links and the input while a rebuild writes them.
    std::atomic<uint16_t> TotalWidth{0};  // the whole desktop in points
    std::atomic<uint16_t> TotalHeight{0};
    std::atomic<uint8_t> platform{0};  // 1 = macOS
    std::atomic<uint8_t> major{0};
    std::atomic<uint8_t> minor{0};
    std::atomic<uint8_t> os_extra{0};
};

// The engine's one system information record.
extern _SYS_INFO SystemInfo;

// A snapshot of one entry taken before a rebuild, with the sessions bound to it.
struct _CONNECTED_DISPINFO {
    uint16_t MonitorIndex = kUnsetMonitorIndex;
    uint16_t MonitorNameLength = 0;
    uint16_t MonitorName[kMonitorNameUnits] = {};
    uint16_t Width = 0;
    uint16_t Height = 0;
    std::vector<std::shared_ptr<_CLIENT_CONTEXT>> Clients;
};

// ---- the list ----

// Rebuilds the display list: empties it, unbinds every session, fills the
// system information and appends one entry per usable screen and the
// whole-desktop entry. 0.
long NuvariCore_Display_UpdateDisplays();
// Stops every entry's thread and empties the list.
void NuvariCore_Display_ListCleanup(_SYS_INFO* info);
// A new entry with its event; 0, or -10 (out left as it was).
long NuvariCore_Display_New(std::shared_ptr<_DISP_INFO>& out);
// Stops the entry's old thread, asks for a reset, starts its display thread
// when start is non-zero and appends the entry (also when the thread could not
// be started); 0 or -10.
long NuvariCore_Display_Add(const std::shared_ptr<_DISP_INFO>& entry, int8_t start);
// Starts a listed entry's display thread again at the entry's size, after its
// thread was stopped for a change that did not happen; 0 or -10.
long NuvariCore_Display_RestartThread(const std::shared_ptr<_DISP_INFO>& entry);
// Stops the entry's display thread, waiting for it at most 500 ms; a thread
// that outlives the wait ends by itself with its own reference to the entry.
void NuvariCore_Display_ClearThread(const std::shared_ptr<_DISP_INFO>& entry);
// The entry with that index among the first nine; empty when none.
std::shared_ptr<_DISP_INFO> NuvariCore_Display_Find(uint16_t monitorIndex);
// The first screen entry among the first nine (the whole desktop skipped) that
// holds the point, its rectangle widened by 10 points; empty when none.
std::shared_ptr<_DISP_INFO> NuvariCore_Display_Find(int x, int y);
// Computes the desktop's size and appends the whole-desktop entry.
long NuvariCore_Display_SetTotalWidthHeight();
long NuvariCore_Display_AddTotalScreenInfo(int32_t x, int32_t y, uint16_t width, uint16_t height);
// The bounding box of the entries' rectangles in points; always holds (0, 0).
void NuvariCore_Display_GetMinMaxPositions(const std::vector<std::shared_ptr<_DISP_INFO>>& list, int16_t& maxX,
                                           int16_t& minX, int16_t& maxY, int16_t& minY);
// Whether the entry is the virtual display (its name holds "zkvdisp").
bool NuvariCore_Display_IsVddm(const std::shared_ptr<_DISP_INFO>& entry);
// The first entry that is the virtual display, or empty.
std::shared_ptr<_DISP_INFO> NuvariCore_Display_GetVddmDisplayInfo();
// Computes os_extra from the system version and the virtual display driver's connection; 0.
long NuvariCore_Display_SetOSExtra();

// ---- reconfiguration ----

// Handles one display reconfiguration: rebuilds the list, rebinds every bound
// session by list position and tells the started sessions. Nothing once the
// engine does not run.
void NuvariCore_Display_DispChanged(bool unused);
// Fills up to nine snapshots from the list and the sessions bound to it; the
// number filled.
int NuvariCore_Display_SavePreDispInfo(_CONNECTED_DISPINFO (&snapshots)[kDisplayLookupLimit]);
// Runs NuvariCore_Display_DispChanged on a thread of its own; false when none could be started.
bool NuvariCore_Display_StartDispChangedThread();
// Waits for the reconfiguration threads still running; clean-up and sleep call
// it before they empty the list.
void NuvariCore_Display_JoinDispChangedThreads();

// ---- releasing ----

void NuvariCore_Display_DispInfoDelete(_DISP_INFO* entry, bool destroy);
void NuvariCore_Display_DispInfo_Deleter(_DISP_INFO* entry);

// ---- what other modules ask of an entry or of all of them ----

// What the request processor and the input read of an entry.
struct DisplaySummary {
    uint16_t MonitorIndex = kUnsetMonitorIndex;
    uint16_t Width = 0;   // pixels
    uint16_t Height = 0;  // pixels
    int32_t PositionX = 0;
    int32_t PositionY = 0;
    int32_t BackingScale = 1;
    uint16_t MonitorNameLength = 0;
    uint16_t MonitorName[kDeviceTextUnits] = {};
};
DisplaySummary NuvariCore_Display_Summary(const std::shared_ptr<_DISP_INFO>& display);
// Change detection starts afresh, so that the next pictures go out whole.
void NuvariCore_Display_ResetUnchangedFrameCount(const std::shared_ptr<_DISP_INFO>& display);
// Wakes the entry's display thread.
void NuvariCore_Display_SignalDisplayThread(const std::shared_ptr<_DISP_INFO>& display);
// Makes the entry's display thread end: its run flag and reset request
// cleared, its event signalled.
void NuvariCore_Display_ExitingDisplayThread(const std::shared_ptr<_DISP_INFO>& display);
// Asks every display thread to rebuild its capture and encoder with the current settings.
void NuvariCore_ResetAllDisplayThread();
// A copy of the list as it stands.
std::vector<std::shared_ptr<_DISP_INFO>> NuvariCore_Display_CopyList();
