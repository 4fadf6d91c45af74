// What keeps a display thread from flooding the link: the frame-rate cap of
// the screen mode with an extra wait that grows while a device reports a
// backlog of frames and shrinks once it is gone, and change detection, which
// lets unchanged pictures through at first and, once a display has been still
// for long, only one about every three seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "os/clock.h"

struct _DISP_INFO;

// The pacing state of one display thread run; back to 0 with every reset.
struct DISPLAY_PACING {
    int32_t ExtraSleepMs = 0;    // extra wait after each sent frame
    int32_t LowQueueRounds = 0;  // consecutive frames with a largest queue count of at most 2
    // When the next frame may start: a frame period (and the extra wait) after
    // the previous start, so that a frame that took long is made up by the next
    // one instead of slowing the rate. None before the first frame.
    std::optional<os::Clock::TimePoint> NextFrameAt;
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
using DisplaySleepUntil = std::function<void(os::Clock::TimePoint)>;
// How a display thread waits while change detection holds a still screen,
// before it takes a picture again: with a display stream, for the stream's
// next picture, at most until the held picture is due again (resendAt); with
// still images, which only a new take can show changed, 50 ms.
using DisplayHold = std::function<void(os::Clock::TimePoint resendAt)>;

// The frame period of a frame-rate cap: 1000 / cap whole milliseconds (50, 33
// or 16), none without a cap.
os::Clock::Duration NuvariCore_Display_FramePeriod(int32_t maxFrameRate);

// Sleeps after a sent frame that started (before its capture) at frameStart:
// until a frame period after the previous frame's planned start, plus the extra
// wait of the queue rule. A schedule more than a period behind starts afresh
// from this frame's start, so a long stall is not made up in a burst. flag is passed on to the
// queue rule (always 0).
void NuvariCore_Display_CalcTimeForMaxFrameRate(DISPLAY_PACING& pacing, os::Clock::TimePoint frameStart, int* flag,
                                                const DisplaySleepUntil& sleepUntil);
// The display thread takes and converts the next picture while the previous
// one is coded. When coding takes longer than the stream's pictures come, a
// picture taken as soon as it came would wait, converted, for the coder: the
// thread takes it instead as late as still keeps the coder busy, that is, this
// long (the time to take and convert it, and a margin) before the coder is
// expected to be free, and so takes the newest picture there is.
inline constexpr auto kTakeMargin = std::chrono::milliseconds(2);
// When to take the next picture: now, unless the coder is expected to be busy
// until coderFreeAt for longer than taking and converting takes (preparing).
os::Clock::TimePoint NuvariCore_Display_TakeAt(os::Clock::TimePoint now,
                                               std::optional<os::Clock::TimePoint> coderFreeAt,
                                               os::Clock::Duration preparing);
// A running estimate of a duration: the average moved a quarter of the way to
// the new sample (the sample itself when there was none).
os::Clock::Duration NuvariCore_Display_Smoothed(std::optional<os::Clock::Duration> average, os::Clock::Duration sample);

// The largest queue count (at least 0) of the started sessions; 0 when none.
int NuvariCore_Display_GetMaxQCount();
// Updates the extra wait from the largest queue count q; the new extra wait.
int NuvariCore_Display_CalcSleepTimeWithQueueCount(int q, int* lowQueueRounds, int* extraSleepMs, int flag,
                                                   int loop_ms);
// Decides whether a captured picture is processed: 0 (process it), -126 (skip
// it, after the hold's wait) or the capture's own error.
long NuvariCore_Display_Capture_ScreenChangeDetect(_DISP_INFO& entry, long captureResult, const DisplayHold& hold);
