// What keeps a display thread from flooding the link: the frame-rate cap of
// the screen mode with an extra wait that grows while a device reports a
// backlog of frames and shrinks once it is gone, and change detection, which
// lets unchanged pictures through at first and, once a display has been still
// for long, only one about every three seconds.
#pragma once

#include <cstdint>
#include <functional>

struct _DISP_INFO;

// The pacing state of one display thread run; back to 0 with every reset.
struct DISPLAY_PACING {
    int32_t ExtraSleepMs = 0;    // extra wait after each sent frame
    int32_t LowQueueRounds = 0;  // consecutive frames with a largest queue count of at most 2
};

// A backlog that never clears must not stretch the frame period without bound.
inline constexpr int32_t kMaxExtraSleepMs = 1000;

// Change detection.
inline constexpr int32_t kUnchangedFramesCounted = 150;  // unchanged pictures sent before skipping starts
inline constexpr int32_t kUnchangedRunLimit = 20;        // unchanged pictures in a row that resume skipping
inline constexpr int32_t kKeyFramesBeforeCounting = 4;
inline constexpr int64_t kUnchangedResendMicroseconds = 3001000;
inline constexpr int32_t kUnchangedSkipSleepMs = 50;

// How a display thread waits: the time passes on the machine clock and the
// wait ends early when the thread is asked to stop.
using DisplaySleep = std::function<void(int milliseconds)>;

// Sleeps after a sent frame: to the frame period of the cap, then the extra
// wait. flag is passed on to the queue rule (always 0).
void NuvariCore_Display_CalcTimeForMaxFrameRate(int loop_ms, int* lowQueueRounds, int* extraSleepMs, int* flag,
                                                const DisplaySleep& sleep);
// The largest queue count (at least 0) of the started sessions; 0 when none.
int NuvariCore_Display_GetMaxQCount();
// Updates the extra wait from the largest queue count q; the new extra wait.
int NuvariCore_Display_CalcSleepTimeWithQueueCount(int q, int* lowQueueRounds, int* extraSleepMs, int flag,
                                                   int loop_ms);
// Decides whether a captured picture is processed: 0 (process it), -126 (skip
// it; slept 50 ms) or the capture's own error.
long NuvariCore_Display_Capture_ScreenChangeDetect(_DISP_INFO& entry, long captureResult, const DisplaySleep& sleep);
