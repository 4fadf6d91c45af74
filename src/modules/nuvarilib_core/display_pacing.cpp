/*
 * Works out the waits around one display frame and whether an unchanged picture is let through. In
 * the frame loop, TakeAt delays the capture, change detection then judges its result, and
 * CalcTimeForMaxFrameRate runs last, once the picture is with the coder. What carries over between
 * frames lives in the caller's DISPLAY_PACING and _DISP_INFO; no lock is taken here for either.
 */
#include "display_pacing.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "client.h"
#include "display_list.h"
#include "global.h"
#include "os/machine.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// The divisor for the extra wait when the queue is empty: the larger the wait
// compared with the frame's own work time, the faster it falls. 0: unchanged.
float shrinkDivisor(int extra, int loop_ms) {
    // 64 bits, so that 5 * l cannot overflow. An extra wait of 100 ms with 30 ms of work is above
    // 3 * l but not 4 * l, so it is divided by 1.5.
    const int64_t e = extra, l = loop_ms;
    if (e > 5 * l) return 2.3f;
    if (e > 4 * l) return 1.8f;
    if (e > 3 * l) return 1.5f;
    if (e > 2 * l) return 1.3f;
    if (e > l) return 1.2f;
    return 0;
}

}  // namespace

int NuvariCore_Display_GetMaxQCount() {
    int largest = 0;
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& session : Global.Clients.ClientContextList) {
        if (session->ClientState != CLIENT_STATE_CONNECTED) continue;
        int count;
        {
            // Nested inside the list lock: code that needs both must take them in this order, or
            // the two can deadlock.
            std::lock_guard<std::mutex> q(session->QCountLock);
            count = session->QCount;
        }
        if (count >= 0) largest = std::max(largest, count);
    }
    return largest;
}

int NuvariCore_Display_CalcSleepTimeWithQueueCount(int q, int* lowQueueRounds, int* extraSleepMs, int, int loop_ms) {
    int& low = *lowQueueRounds;
    int& extra = *extraSleepMs;
    if (q >= 3) {
        extra += q <= 5 ? 1 : q <= 10 ? 2 : 4;
        low = 0;
    } else {
        // The eleventh low round in a row takes 2 ms off and restarts the count, skipping the
        // divisor even when q is 0. With q at 1 or 2 this is the only way down, and it stops below
        // 3 ms.
        const int old = low;
        low = old + 1;
        if (old >= 10) {
            if (extra >= 3) extra -= 2;
            low = 0;
        } else if (q == 0) {
            if (const float divisor = shrinkDivisor(extra, loop_ms); divisor != 0)
                extra = static_cast<int>(static_cast<float>(extra) / divisor);
        }
    }
    extra = std::clamp(extra, 0, kMaxExtraSleepMs);
    return extra;
}

os::Clock::TimePoint NuvariCore_Display_TakeAt(os::Clock::TimePoint now,
                                               std::optional<os::Clock::TimePoint> coderFreeAt,
                                               os::Clock::Duration preparing) {
    if (!coderFreeAt) return now;
    // With the coder free in 20 ms and 8 ms of preparing, the take is due in 10 ms; a moment
    // already past becomes now.
    return std::max(now, *coderFreeAt - preparing - kTakeMargin);
}

os::Clock::Duration NuvariCore_Display_Smoothed(std::optional<os::Clock::Duration> average,
                                                os::Clock::Duration sample) {
    if (!average) return sample;
    // An average of 20 ms and a sample of 28 ms give 22 ms.
    return *average + (sample - *average) / 4;
}

os::Clock::Duration NuvariCore_Display_FramePeriod(int32_t maxFrameRate) {
    return maxFrameRate > 0 ? std::chrono::milliseconds(1000 / maxFrameRate) : os::Clock::Duration{};
}

void NuvariCore_Display_CalcTimeForMaxFrameRate(DISPLAY_PACING& pacing, os::Clock::TimePoint frameStart, int* flag,
                                                const DisplaySleepUntil& sleepUntil) {
    const int q = NuvariCore_Display_GetMaxQCount();
    const os::Clock::Duration period = NuvariCore_Display_FramePeriod(Global.Display.MaxFrameRate);
    const os::Clock::TimePoint now = os::machine().clock().now();
    const int loop_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - frameStart).count());
    os::Clock::TimePoint next = pacing.NextFrameAt.value_or(frameStart) + period;
    // With a 33 ms period, a start planned 40 ms ago is dropped, one planned 20 ms ago is kept and
    // caught up.
    if (next + period < now) next = frameStart + period;  // far behind: anew from this frame, no burst
    NuvariCore_Display_CalcSleepTimeWithQueueCount(q, &pacing.LowQueueRounds, &pacing.ExtraSleepMs, flag ? *flag : 0,
                                                   loop_ms);
    next += std::chrono::milliseconds(pacing.ExtraSleepMs);
    // Stored with the extra wait included, so the next plan builds on it: 33 ms and a steady extra
    // 10 ms space frames 43 ms apart.
    pacing.NextFrameAt = next;
    if (next > now) sleepUntil(next);
}

long NuvariCore_Display_Capture_ScreenChangeDetect(_DISP_INFO& entry, long r, const DisplayHold& hold) {
    os::Clock& clock = os::machine().clock();
    if (r == NUVARI_ERR_PICTURE_UNCHANGED) {
        if (entry.UnchangedFrameCount < kUnchangedFramesCounted) {
            // Until enough key frames are coded, unchanged pictures pass without being counted.
            if (entry.Encoder.KeyFrameCount >= kKeyFramesBeforeCounting) ++entry.UnchangedFrameCount;
            r = NUVARI_OK;
        } else if (entry.UnchangedRun < kUnchangedRunLimit) {
            ++entry.UnchangedRun;
            r = NUVARI_OK;
        } else {
            const auto resendAt = entry.LastFrameTime
                                      ? *entry.LastFrameTime + std::chrono::microseconds(kUnchangedResendMicroseconds)
                                      : clock.now();
            if (clock.now() < resendAt) {
                hold(resendAt);
                // LastFrameTime stays as it was, so repeated holds do not push the resend further
                // away.
                return NUVARI_ERR_PICTURE_UNCHANGED;
            }
            r = NUVARI_OK;
        }
    } else {
        // Capture errors come here too: they end the run and are returned as they are.
        entry.UnchangedRun = 0;
    }
    entry.LastFrameTime = clock.now();
    return r;
}
