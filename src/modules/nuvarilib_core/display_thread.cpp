#include "display_thread.h"

#include <malloc.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "client.h"
#include "connection.h"
#include "display_encoder.h"
#include "display_list.h"
#include "display_pacing.h"
#include "global.h"
#include "os/machine.h"
#include "platform/mac/nuvarilib/mac_display_capture.h"
#include "platform/mac/nuvarilib/mac_system_info.h"
#include "screen_packet.h"
#include "status.h"
#include "trace/trace.h"
#include "user_setting.h"

namespace {

constexpr int kCaptureRetryMs = 10;
constexpr int kResetBusyCheckMs = 100;
constexpr int32_t kBytesPerPixel = 4;

// Display threads that have not returned yet, detached ones included.
struct LiveThreads {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};
LiveThreads& liveThreads() {
    static LiveThreads live;
    return live;
}

struct LiveThreadMark {
    LiveThreadMark() {
        std::lock_guard<std::mutex> g(liveThreads().mutex);
        ++liveThreads().count;
    }
    ~LiveThreadMark() {
        std::lock_guard<std::mutex> g(liveThreads().mutex);
        --liveThreads().count;
        liveThreads().ended.notify_all();
    }
};

std::unique_ptr<uint8_t[]> zeroedBytes(size_t size) {
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
    if (bytes) std::memset(bytes.get(), 0, size);
    return bytes;
}

// For a buffer every capture writes whole before anything reads it.
std::unique_ptr<uint8_t[]> uninitialisedBytes(size_t size) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

// What a session's smaller blocks left free in the allocator's heaps goes back
// to the system when the session ends (its large ones went when freed).
void giveMemoryBack() { malloc_trim(0); }

bool runsOnLion() {
    return SystemInfo.platform == 1 && SystemInfo.major == 10 && SystemInfo.minor == 7;
}

void setResetBusy(uint8_t value) {
    std::lock_guard<std::mutex> g(Global.Display.DisplayResetBusyLock);
    Global.Display.DisplayResetBusy = value;
}

// Waits until no other display resets, then takes the turn; false when the
// thread is to stop meanwhile.
bool takeResetTurn(_DISP_INFO& e, uint32_t generation) {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(Global.Display.DisplayResetBusyLock);
            if (Global.Display.DisplayResetBusy == 0) {
                Global.Display.DisplayResetBusy = 1;
                return true;
            }
        }
        if (!NuvariCore_Display_ThreadSleep(e, generation, kResetBusyCheckMs)) return false;
    }
}

DISP_ENCODER_SETUP encoderSetup(const _DISP_INFO& e) {
    DISP_ENCODER_SETUP setup;
    setup.Width = e.Width;
    setup.Height = e.Height;
    setup.MonitorIndex = e.MonitorIndex;
    setup.ScreenMode = NuvariCore_CopyUserSetting().ScreenMode;
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& session : Global.Clients.ClientContextList)
        if (session->DispInfo.load().get() == &e)
            setup.BoundNetworkTypes.push_back(static_cast<int32_t>(session->ClientNetworkType.load()));
    return setup;
}

bool resetRequested(_DISP_INFO& e) {
    std::lock_guard<std::mutex> g(e.ResetLock);
    return e.ResetRequested != 0;
}

// Takes the reset request and clears it at once: one that arrives during the
// reset is kept for the next frame.
bool takeResetRequest(_DISP_INFO& e) {
    std::lock_guard<std::mutex> g(e.ResetLock);
    const bool requested = e.ResetRequested != 0;
    e.ResetRequested = 0;
    return requested;
}

// Nothing tells a display thread that a session left, so a held still screen
// is looked at again at least this often.
constexpr auto kHoldLooksAgainAfter = std::chrono::milliseconds(500);

// Change detection holds a still screen: instead of taking the same picture
// again and again, the thread waits for the stream's next whole picture, until
// the held one is due again, or until it is asked to look now (a stop, a start,
// a fresh start of change detection).
void holdForStreamPicture(_DISP_INFO& e, os::Clock::TimePoint resendAt) {
    os::Clock& clock = os::machine().clock();
    const auto until = std::min(resendAt, clock.now() + kHoldLooksAgainAfter);
    std::unique_lock<std::mutex> lock(e.StreamLock);
    clock.waitUntil(lock, e.StreamFrameArrived, until, [&] {
        return !e.StreamBuff || (e.StreamChanged && !e.StreamPictureOpen) || e.StreamWaitWoken;
    });
    e.StreamWaitWoken = false;
}

}  // namespace

os::Clock::TimePoint NuvariCore_Display_StreamWaitDeadline(os::Clock::TimePoint now,
                                                           std::optional<os::Clock::TimePoint> lastPicture,
                                                           int32_t maxFrameRate) {
    auto until = now + std::max<os::Clock::Duration>(NuvariCore_Display_FramePeriod(maxFrameRate), kStreamWaitAtLeast);
    if (lastPicture) until = std::max(until, *lastPicture + kStreamStillAfter);
    return until;
}

bool NuvariCore_Display_ThreadKeepsRunning(_DISP_INFO& e, uint32_t generation) {
    std::lock_guard<std::mutex> g(e.ThreadRunLock);
    return e.ThreadRun == 1 && e.ThreadGeneration == generation;
}

bool NuvariCore_Display_ThreadSleep(_DISP_INFO& e, uint32_t generation, int milliseconds) {
    return NuvariCore_Display_ThreadSleepUntil(
        e, generation, os::machine().clock().now() + std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0));
}

bool NuvariCore_Display_ThreadSleepUntil(_DISP_INFO& e, uint32_t generation, os::Clock::TimePoint deadline) {
    os::Clock& clock = os::machine().clock();
    std::unique_lock<std::mutex> lock(e.ThreadRunLock);
    const auto stopped = [&] { return e.ThreadRun != 1 || e.ThreadGeneration != generation; };
    return !clock.waitUntil(lock, e.ThreadStopped, deadline, stopped);
}

bool NuvariCore_Display_WaitDisplayThreadsEnded(std::chrono::milliseconds timeout) {
    LiveThreads& live = liveThreads();
    std::unique_lock<std::mutex> lock(live.mutex);
    return live.ended.wait_for(lock, timeout, [&] { return live.count == 0; });
}

bool NuvariCore_Display_IsExistConnectedClient(const std::shared_ptr<_DISP_INFO>& entry) {
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& session : Global.Clients.ClientContextList)
        if (session->DispInfo.load() == entry && session->ClientState == CLIENT_STATE_CONNECTED) return true;
    return false;
}

long NuvariCore_Display_Release_Resources(_DISP_INFO& e) {
    e.screenBuff.reset();
    e.new_screen_buff.reset();
    e.FrameBuffer = nullptr;
    NuvariCore_Display_FFmpegCleanUp(e.Encoder);
    return NUVARI_OK;
}

long NuvariCore_Display_Allocate_Resources(_DISP_INFO& e) {
    NuvariCore_Display_Release_Resources(e);
    int32_t stride = 0;
    e.buff_length = NuvariCore_Display_Mac_GetScreenDataSize(e, &stride);
    const int64_t packed = int64_t{e.Width} * e.Height * kBytesPerPixel;
    e.new_buff_length = packed <= INT32_MAX ? static_cast<int32_t>(packed) : 0;
    // The capture's rows must hold the picture's: anything else would be read past or skewed.
    if (e.buff_length <= 0 || e.new_buff_length <= 0 || stride < e.Width * kBytesPerPixel ||
        static_cast<int64_t>(stride) * e.Height > e.buff_length) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "Monitorindex %d, capture length %d with rows of %d for %d x %d",
                 e.MonitorIndex, e.buff_length, stride, e.Width, e.Height);
        return NUVARI_ERR_GENERAL;
    }
    e.CaptureStride = stride;
    // Written whole by each capture before it is converted (a still image, or
    // the stream's picture of the same length); only compared before that.
    e.screenBuff = uninitialisedBytes(static_cast<size_t>(e.buff_length));
    e.ScreenBuffTaken = false;
    if (!e.screenBuff) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "screenBuff Malloc fail. MonitorIndex %d", e.MonitorIndex);
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1,
             "Monitorindex %d, width: %d, height: %d, buff_length: %d, new_buff_length: %d", e.MonitorIndex, e.Width,
             e.Height, e.buff_length, e.new_buff_length);
    if (e.new_buff_length == e.buff_length) {
        e.FrameBuffer = e.screenBuff.get();
    } else {
        e.new_screen_buff = zeroedBytes(static_cast<size_t>(e.new_buff_length));
        if (!e.new_screen_buff) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "Monitorindex %d, new_screen_buff malloc error, length: %d",
                     e.MonitorIndex, e.new_buff_length);
            return NUVARI_ERR_GENERAL;
        }
        e.FrameBuffer = e.new_screen_buff.get();
    }
    const long r = NuvariCore_Display_FFmpegInit(e.Encoder, encoderSetup(e), Global.Display.MaxFrameRate);
    e.Encoder.KeyFrameCount = 0;
    return r;
}

long NuvariCore_Display_Thread_Reset(const std::shared_ptr<_DISP_INFO>& entry, uint32_t generation,
                                     const std::function<void()>& encoderReady) {
    _DISP_INFO& e = *entry;
    if (e.screen_capture_mode == SCREEN_CAPTURE_STREAM) NuvariCore_Display_Mac_StopStream(e);
    NuvariCore_Display_Release_Resources(e);
    if (!takeResetTurn(e, generation)) return NUVARI_ERR_GENERAL;
    if (const long r = NuvariCore_Display_Allocate_Resources(e); r < 0) {
        setResetBusy(0);
        return r;
    }
    if (encoderReady) encoderReady();
    e.screen_capture_mode = SCREEN_CAPTURE_STREAM;
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "MonitorIndex: %d, x: %d, y: %d, w: %d, h: %d, screen_capture_mode: %d",
             e.MonitorIndex, e.PositionX, e.PositionY, e.Width, e.Height, e.screen_capture_mode);
    if (e.MonitorIndex == kWholeDesktopMonitorIndex) {
        e.screen_capture_mode = SCREEN_CAPTURE_STILL_IMAGE;
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "total display thread, Monitorindex %d, changed to %d",
                 e.MonitorIndex, e.screen_capture_mode);
    } else if (runsOnLion()) {
        e.screen_capture_mode = SCREEN_CAPTURE_STILL_IMAGE;
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "OSX 10.7 Lion, Monitorindex %d, changed screen capture mode to %d",
                 e.MonitorIndex, e.screen_capture_mode);
    }
    e.DisplayStreamFirstFrameCnt = 0;
    long result = NUVARI_OK;
    if (e.screen_capture_mode == SCREEN_CAPTURE_STREAM) result = NuvariCore_Display_Mac_StartStream(entry);
    setResetBusy(0);
    return result;
}

long NuvariCore_Display_Capture(_DISP_INFO& e, uint8_t* dst, int size) {
    return NuvariCore_Display_Mac_GetScreenData(e, dst, size);
}

void NuvariCore_Display_Capture_CropImage(_DISP_INFO& e) {
    if (e.buff_length == e.new_buff_length) return;
    if (!NuvariCore_Display_PackRows(e.new_screen_buff.get(), static_cast<size_t>(e.new_buff_length),
                                     e.screenBuff.get(), static_cast<size_t>(e.buff_length),
                                     static_cast<size_t>(e.CaptureStride), e.Width, e.Height))
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "Monitorindex %d, rows of %d do not fit %d / %d bytes",
                 e.MonitorIndex, e.CaptureStride, e.buff_length, e.new_buff_length);
}

long NuvariCore_Display_Thread_Capture(_DISP_INFO& e, uint32_t generation) {
    if (!e.screenBuff || !e.FrameBuffer) return NUVARI_ERR_GENERAL;
    const DisplayHold hold = [&](os::Clock::TimePoint resendAt) {
        if (e.screen_capture_mode == SCREEN_CAPTURE_STREAM)
            holdForStreamPicture(e, resendAt);
        else
            NuvariCore_Display_ThreadSleep(e, generation, kUnchangedSkipSleepMs);
    };
    long r;
    if (e.screen_capture_mode == SCREEN_CAPTURE_STREAM) {
        r = NuvariCore_Display_Mac_GetStreamData(e);
        r = NuvariCore_Display_Capture_ScreenChangeDetect(e, r, hold);
        if (r != 0) return r;
    } else {
        r = NuvariCore_Display_Capture(e, e.screenBuff.get(), e.buff_length);
        if (r < 0 && r != NUVARI_ERR_PICTURE_UNCHANGED)
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Display_Capture failed. nuvariError : %ld", r);
        r = NuvariCore_Display_Capture_ScreenChangeDetect(e, r, hold);
        if (r < 0 && r != NUVARI_ERR_PICTURE_UNCHANGED)
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1,
                     "NuvariCore_Display_Capture_ScreenChangeDetect failed. nuvariError : %ld", r);
        if (r != 0) return r;
    }
    NuvariCore_Display_Capture_CropImage(e);
    return NUVARI_OK;
}

void NuvariCore_Display_Thread_Cleanup(_DISP_INFO& e) {
    if (e.screen_capture_mode == SCREEN_CAPTURE_STREAM) NuvariCore_Display_Mac_StopStream(e);
    NuvariCore_Display_Release_Resources(e);
    giveMemoryBack();
}

namespace {

enum class InnerEnd { Idle, Fatal };

void waitForStreamFrame(_DISP_INFO& e) {
    if (e.screen_capture_mode != SCREEN_CAPTURE_STREAM || NuvariCore_Display_Mac_NextTakeIsStillImage(e)) return;
    os::Clock& clock = os::machine().clock();
    std::unique_lock<std::mutex> lock(e.StreamLock);
    const auto until =
        NuvariCore_Display_StreamWaitDeadline(clock.now(), e.StreamPictureAt, Global.Display.MaxFrameRate);
    clock.waitUntil(lock, e.StreamFrameArrived, until, [&] {
        return !e.StreamBuff || (e.StreamChanged && !e.StreamPictureOpen) || !e.ScreenBuffTaken;
    });
}

// No started session watches the display any more: nothing is captured for
// nobody. The stream stops (the reset asked for here starts it again for the
// next session) and the session's memory goes back to the system.
void stopWatching(_DISP_INFO& e) {
    if (e.DisplayStream) {
        NuvariCore_Display_Mac_StopStream(e);
        std::lock_guard<std::mutex> g(e.ResetLock);
        e.ResetRequested = 1;
    }
    NuvariCore_Display_Release_Resources(e);
    giveMemoryBack();
}

// Codes and sends a display's pictures on a thread of its own, one at a time,
// while the display thread takes and converts the next: a frame then costs
// the longer of the two, not both. Without a thread of its own (none could be
// made) it codes on the caller's.
class FrameCoder {
public:
    explicit FrameCoder(const std::shared_ptr<_DISP_INFO>& entry) : entry_(entry) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 1, "MonitorIndex %d, no coding thread; coding in turn",
                     entry->MonitorIndex);
        }
    }
    // Codes and sends the picture in hand first.
    ~FrameCoder() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    FrameCoder(const FrameCoder&) = delete;
    FrameCoder& operator=(const FrameCoder&) = delete;

    // When the picture in hand is expected to be coded and sent, by how long
    // the last ones took; none when the coder is idle or primes the encoder
    // (the first picture is taken at once).
    std::optional<os::Clock::TimePoint> freeAt() {
        std::lock_guard<std::mutex> g(mutex_);
        if (!busy_ || job_ != Job::Code || !coding_) return std::nullopt;
        return codingSince_ + *coding_;
    }
    // Waits until the picture handed over last is coded and sent; false once
    // coding failed, which ends the display thread.
    bool finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !busy_; });
        return !failed_;
    }
    // Hands the converted next picture over to be coded and sent; after finish().
    void code() {
        NuvariCore_Display_TakeNextPicture(entry_->Encoder);
        if (!thread_.joinable()) {
            failed_ = !codeAndSend();
            return;
        }
        hand(Job::Code);
    }
    // Has a freshly set-up encoder pay its first-use costs while the display
    // thread takes and converts the first picture; after finish(). Without a
    // thread of its own that would only delay the first picture.
    void prime() {
        if (thread_.joinable()) hand(Job::Prime);
    }

private:
    enum class Job { Code, Prime };

    void hand(Job job) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            job_ = job;
            busy_ = true;
            codingSince_ = os::machine().clock().now();
        }
        changed_.notify_all();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return busy_ || stopping_; });
            if (!busy_) return;
            const Job job = job_;
            const auto since = codingSince_;
            lock.unlock();
            const bool ok = job == Job::Prime
                                ? NuvariCore_Display_PrimeEncoder(entry_->Encoder, entry_->MonitorIndex) == NUVARI_OK
                                : codeAndSend();
            const auto took = os::machine().clock().now() - since;
            lock.lock();
            if (job == Job::Code) coding_ = NuvariCore_Display_Smoothed(coding_, took);
            failed_ = failed_ || !ok;
            busy_ = false;
            changed_.notify_all();
        }
    }

    bool codeAndSend() {
        _DISP_INFO& e = *entry_;
        const long n = NuvariCore_Display_Thread_Encode(e.Encoder, e.MonitorIndex);
        if (n < 0) return false;
        if (n == 0) return true;  // nothing to send yet
        bool keyFrameWanted = false;
        if (const long r = NuvariCore_Display_SendSync(entry_, e.Encoder.encode_buff.get(), static_cast<uint32_t>(n),
                                                       e.Encoder.CodedKeyFrame, &keyFrameWanted);
            r < 0)
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 1, "NuvariCore_Display_SendSync failed. ErrorCode : %ld", r);
        // However soon a session follows the last one, its first frame is a key frame.
        if (keyFrameWanted) e.Encoder.NextIsKeyFrame = true;
        return true;
    }

    const std::shared_ptr<_DISP_INFO> entry_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Job job_ = Job::Code;
    os::Clock::TimePoint codingSince_{};         // when the job in hand was handed over
    std::optional<os::Clock::Duration> coding_;  // how long coding and sending a picture takes
    bool busy_ = false, stopping_ = false, failed_ = false;
    std::thread thread_;
};

// The running loop, once per frame, until no started session is bound any
// more, the thread is to stop, or something fails for good.
InnerEnd runFrames(const std::shared_ptr<_DISP_INFO>& entry, uint32_t generation) {
    _DISP_INFO& e = *entry;
    DISPLAY_PACING pacing;
    int flag = 0;
    os::Clock& clock = os::machine().clock();
    const DisplaySleep sleep = [&](int ms) { NuvariCore_Display_ThreadSleep(e, generation, ms); };
    const DisplaySleepUntil sleepUntil = [&](os::Clock::TimePoint t) {
        NuvariCore_Display_ThreadSleepUntil(e, generation, t);
    };
    PictureConverter converter;
    FrameCoder coder(entry);
    std::optional<os::Clock::Duration> preparing;  // how long taking and converting a picture takes
    // Set up by the idle loop; a reset waiting sets it up anew.
    if (!resetRequested(e)) coder.prime();
    for (;;) {
        const bool connected = NuvariCore_Display_IsExistConnectedClient(entry);
        const bool run = NuvariCore_Display_ThreadKeepsRunning(e, generation);
        if (!run || !connected) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1,
                     "Exit Capture loop. MonitorIndex %d, isConnected : %d, isContinue : %d", e.MonitorIndex,
                     connected ? 1 : 0, run ? 1 : 0);
            return coder.finish() ? InnerEnd::Idle : InnerEnd::Fatal;
        }
        if (takeResetRequest(e)) {
            // The encoder is rebuilt: nothing may be coding with it meanwhile.
            if (!coder.finish()) return InnerEnd::Fatal;
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1,
                     "Display Thread Reset Start >>>. MonitorIndex : %d, Width : %d, Height : %d\n", e.MonitorIndex,
                     e.Width, e.Height);
            const long err = NuvariCore_Display_Thread_Reset(entry, generation, [&] { coder.prime(); });
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1,
                     "Display Thread Reset Done <<<. MonitorIndex : %d, Width : %d, Height : %d, nuvariError: %ld",
                     e.MonitorIndex, e.Width, e.Height, err);
            if (err < 0) return InnerEnd::Fatal;
            pacing = DISPLAY_PACING{};
            e.UnchangedFrameCount = 0;
        }
        if (const auto at =
                NuvariCore_Display_TakeAt(clock.now(), coder.freeAt(), preparing.value_or(os::Clock::Duration{}));
            at > clock.now())
            sleepUntil(at);
        waitForStreamFrame(e);
        const auto t0 = clock.now();
        if (NuvariCore_Display_Thread_Capture(e, generation) < 0) {
            sleep(kCaptureRetryMs);
            continue;
        }
        // A picture large enough for several slice threads is converted by as many.
        const AVCodecContext* context = e.Encoder.CodecContext.get();
        if (converter.convert(e.Encoder.next_yuv_frame.get(), e.Encoder.next_yuv_frame_buff.get(),
                              e.Encoder.rgb_frame.get(), e.FrameBuffer, e.Width, e.Height,
                              context ? context->thread_count : 1) < 0) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "MonitorIndex : %d, NuvariCore_Display_Transcode fail.",
                     e.MonitorIndex);
            return InnerEnd::Fatal;
        }
        preparing = NuvariCore_Display_Smoothed(preparing, clock.now() - t0);
        if (!coder.finish()) return InnerEnd::Fatal;
        coder.code();
        NuvariCore_Display_CalcTimeForMaxFrameRate(pacing, t0, &flag, sleepUntil);
    }
}

}  // namespace

void NuvariCore_Display_Thread(std::shared_ptr<_DISP_INFO> entry, uint32_t generation) {
    LiveThreadMark live;
    // A thread that outlived its stop still owns the buffers: this one waits for it.
    std::lock_guard<std::mutex> body(entry->ThreadBodyLock);
    _DISP_INFO& e = *entry;
    NuvariCore_Display_Release_Resources(e);
    e.buff_length = e.new_buff_length = 0;
    e.screen_capture_mode = SCREEN_CAPTURE_STREAM;
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1,
             "NuvariCore_Display_Thread Start. MonitorIndex : %d, Width : %d, Height : %d, screen_capture_mode: %d",
             e.MonitorIndex, e.Width, e.Height, e.screen_capture_mode);
    for (;;) {
        NuvariCore_Display_Release_Resources(e);
        if (!NuvariCore_Display_ThreadKeepsRunning(e, generation)) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1, "Exit Display Thread Loop. MonitorIndex %d, isContinue : %d",
                     e.MonitorIndex, 0);
            break;
        }
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1,
                 "Display Thread Wait Signal >>>. MonitorIndex : %d, Width : %d, Height : %d\n", e.MonitorIndex,
                 e.Width, e.Height);
        if (NuvariCore_Event_WaitSignal(e.DisplayThreadEvent.get()) == NUVARI_ERR_EVENT_LOCK) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 1,
                     "Throwing an exception on the display thread event. Call "
                     "NuvariCore_Socket_DisconnectClientContextConnection.");
            NuvariCore_Socket_DisconnectClientContextConnection();
            break;
        }
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1,
                 "Display Thread WakeUp Signal <<<. MonitorIndex : %d, Width : %d, Height : %d\n", e.MonitorIndex,
                 e.Width, e.Height);
        const bool connected = NuvariCore_Display_IsExistConnectedClient(entry);
        if (!NuvariCore_Display_ThreadKeepsRunning(e, generation) || !connected) continue;
        // A reset waiting at the first frame allocates anew: nothing is allocated
        // here only to be thrown away by it.
        if (!resetRequested(e) && NuvariCore_Display_Allocate_Resources(e) < 0) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1,
                     " Fail to call NuvariCore_Display_Allocate_Resources >>>. MonitorIndex : %d, Width : %d, Height : "
                     "%d\n",
                     e.MonitorIndex, e.Width, e.Height);
            break;
        }
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1, "RUN thread. MonitorIndex %d", e.MonitorIndex);
        // Frames run only with the resources just allocated; a session that
        // started meanwhile signals again.
        if (runFrames(entry, generation) == InnerEnd::Fatal) break;
        stopWatching(e);
    }
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1, "Display_Thread_Cleanup, MonitorIndex : %d, Width : %d, Height : %d\n",
             e.MonitorIndex, e.Width, e.Height);
    NuvariCore_Display_Thread_Cleanup(e);
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1,
             "NuvariCore_Display_Thread End. MonitorIndex : %d, Width : %d, Height : %d\n", e.MonitorIndex, e.Width,
             e.Height);
}

void NuvariCore_Display_ResetImgQuality(const std::shared_ptr<_DISP_INFO>& entry, uint8_t mode) {
    if (!entry) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "DispInfo is NULL.");
        return;
    }
    if (mode == NuvariCore_CopyUserSetting().ScreenMode) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 0, "Equal ImgQuality. Do nothing. Monitorindex %d",
                 entry->MonitorIndex);
        NuvariCore_Display_SignalDisplayThread(entry);
        return;
    }
    {
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        bool notOnlyUsb = false;
        for (const auto& session : Global.Clients.ClientContextList) {
            const uint32_t network = session->ClientNetworkType;
            if (session->DispInfo.load() == entry && network != CLIENT_NETWORK_ITUNES_USB &&
                network != CLIENT_NETWORK_ADB_USB)
                notOnlyUsb = true;
        }
        if (notOnlyUsb) {
            std::lock_guard<std::mutex> s(Global.Settings.UserSettingLock);
            Global.Settings.UserSetting.ScreenMode = mode;
        }
    }
    {
        std::lock_guard<std::mutex> g(entry->ResetLock);
        entry->ResetRequested = 1;
    }
    NuvariCore_Display_SignalDisplayThread(entry);
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "MonitorIndex : %d, Width : %d, Height : %d, UserSetting.ScreenMode: %d",
             entry->MonitorIndex, entry->Width, entry->Height, mode);
}
