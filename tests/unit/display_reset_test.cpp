// A display thread's reset: the capture mode it chooses for each entry and
// system, the first pictures of the stream it starts, and the turns that keep
// two displays from resetting at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "display_list.h"
#include "display_pacing.h"
#include "display_thread.h"
#include "event.h"
#include "global.h"
#include "os/sim/sim_machine.h"
#include "platform/mac/nuvarilib/mac_display_capture.h"
#include "status.h"

namespace {

using os::sim::simMachine;

// One screen and the whole desktop, set up without the engine.
class DisplayResetTest : public ::testing::Test {
protected:
    void SetUp() override {
        simMachine().displays().removeAllScreens();
        const auto spec = os::sim::parseScreenSpec("64x48 picture=static");
        ASSERT_TRUE(spec);
        ASSERT_NE(simMachine().displays().addScreen(*spec), 0u);
        NuvariCore_Display_UpdateDisplays();
        const auto list = NuvariCore_Display_CopyList();
        ASSERT_EQ(list.size(), 2u);
        // The entries' own threads release their buffers as they start: the
        // tests take over the entries once both threads wait for a session.
        for (const auto& entry : list) {
            for (int i = 0; i < 500 && entry->DisplayThreadEvent->State != EVENT_STATE_WAITING; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(entry->DisplayThreadEvent->State.load(), EVENT_STATE_WAITING);
        }
    }
    void TearDown() override {
        simMachine().useSystemClock();
        simMachine().displays().setPartialFirstStreamFrames(false);
        NuvariCore_Display_ListCleanup(&SystemInfo);
        simMachine().displays().resetScreens();
    }
    static long reset(const std::shared_ptr<_DISP_INFO>& entry) {
        return NuvariCore_Display_Thread_Reset(entry, entry->ThreadGeneration);
    }
};

TEST_F(DisplayResetTest, StillImagesForTheWholeDesktopAndForEveryDisplayOnLion) {
    struct Case {
        const char* what;
        uint16_t monitor;
        uint8_t minor;  // of macOS 10
        int32_t mode;
    };
    const Case cases[] = {
        {"a screen", 0, 12, SCREEN_CAPTURE_STREAM},
        {"the whole desktop", kWholeDesktopMonitorIndex, 12, SCREEN_CAPTURE_STILL_IMAGE},
        {"a screen on 10.7", 0, 7, SCREEN_CAPTURE_STILL_IMAGE},
    };
    const uint8_t platform = SystemInfo.platform, major = SystemInfo.major, minor = SystemInfo.minor;
    SystemInfo.platform = 1;
    SystemInfo.major = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SystemInfo.minor = c.minor;
        const auto entry = NuvariCore_Display_Find(c.monitor);
        ASSERT_TRUE(entry);
        EXPECT_EQ(reset(entry), NUVARI_OK);
        EXPECT_EQ(entry->screen_capture_mode, c.mode);
        EXPECT_EQ(simMachine().displays().activeStreams(), c.mode == SCREEN_CAPTURE_STREAM ? 1 : 0);
        NuvariCore_Display_Thread_Cleanup(*entry);
    }
    SystemInfo.platform = platform;
    SystemInfo.major = major;
    SystemInfo.minor = minor;
}

// A stream's first frame may cover only part of the picture; the first ten
// pictures after the stream starts are whole still images of the display instead.
TEST_F(DisplayResetTest, TheFirstTenPicturesOfAStreamAreWholeStillImages) {
    auto& displays = simMachine().displays();
    displays.setPartialFirstStreamFrames(true);
    const auto entry = NuvariCore_Display_Find(uint16_t{0});
    ASSERT_TRUE(entry);
    ASSERT_EQ(reset(entry), NUVARI_OK);
    ASSERT_EQ(entry->screen_capture_mode, SCREEN_CAPTURE_STREAM);
    for (int i = 0; i < 500 && !displays.lastStreamDelivery(entry->DisplayID); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(displays.lastStreamDelivery(entry->DisplayID)) << "the stream delivered its first frame";
    const auto still = displays.displayImage(entry->DisplayID);
    ASSERT_TRUE(still);
    const size_t rowBytes = static_cast<size_t>(entry->Width) * 4;
    for (int take = 1; take <= 10; ++take) {
        SCOPED_TRACE(take);
        EXPECT_EQ(NuvariCore_Display_Mac_GetStreamData(*entry), NUVARI_OK) << "a still image counts as changed";
        for (int32_t y = 0; y < entry->Height; ++y)
            ASSERT_EQ(std::memcmp(entry->screenBuff.get() + y * entry->CaptureStride,
                                  still->data.data() + y * still->bytesPerRow, rowBytes),
                      0)
                << "row " << y;
    }
    NuvariCore_Display_Thread_Cleanup(*entry);
}

// A still screen held by change detection: the display thread waits for the
// stream's next picture instead of taking the same one again and again, and
// looks again at once when asked to, or after half a second at the latest.
TEST_F(DisplayResetTest, AHeldStillScreenWaitsForTheStreamsNextPictureOrToBeAsked) {
    auto clock = simMachine().useManualClock();
    auto& displays = simMachine().displays();
    const auto entry = NuvariCore_Display_Find(uint16_t{0});
    ASSERT_TRUE(entry);
    ASSERT_EQ(reset(entry), NUVARI_OK);
    // The frame handler has copied the stream's first picture.
    const auto handled = [&] {
        std::lock_guard<std::mutex> g(entry->StreamLock);
        return entry->StreamPictureAt.has_value();
    };
    for (int i = 0; i < 500 && !handled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(handled());
    ASSERT_TRUE(clock->awaitSleepers(1)) << "the stream waits for the next refresh";
    const int streamSleeps = clock->sleepers();
    entry->DisplayStreamFirstFrameCnt = kStillFramesAfterStart + 1;  // the stream's own pictures from here
    const uint32_t generation = entry->ThreadGeneration;
    NuvariCore_Display_Thread_Capture(*entry, generation);

    uint64_t frame = 0;
    struct Case {
        const char* what;
        std::function<void()> wake;
    };
    const Case cases[] = {
        {"asked to look again", [&] { NuvariCore_Display_ResetUnchangedFrameCount(entry); }},
        {"half a second", [&] { clock->advance(std::chrono::milliseconds(500)); }},
        // Last: the next capture would take the new picture at once.
        {"the stream's next picture",
         [&] {
             displays.showFrame(entry->DisplayID, ++frame);
             clock->advance(std::chrono::milliseconds(17));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        entry->Encoder.KeyFrameCount = 4;
        entry->UnchangedFrameCount = kUnchangedFramesCounted;
        entry->UnchangedRun = kUnchangedRunLimit;
        entry->LastFrameTime = clock->now();
        std::mutex m;
        std::condition_variable cv;
        std::optional<long> result;
        std::thread capture([&] {
            const long r = NuvariCore_Display_Thread_Capture(*entry, generation);
            std::lock_guard<std::mutex> g(m);
            result = r;
            cv.notify_all();
        });
        EXPECT_TRUE(clock->awaitSleepers(streamSleeps + 1, std::chrono::seconds(2))) << "the capture did not wait";
        c.wake();
        {
            std::unique_lock<std::mutex> l(m);
            EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return result.has_value(); }))
                << "the capture did not look again";
            if (!result) {
                l.unlock();
                clock->advance(std::chrono::seconds(4));
            }
        }
        capture.join();
        EXPECT_EQ(result, NUVARI_ERR_PICTURE_UNCHANGED) << "the held picture is skipped";
    }
    simMachine().useSystemClock();  // the stream's stop is waited for on it
    NuvariCore_Display_Thread_Cleanup(*entry);
}

// How long a display thread waits for its stream's next picture before it
// takes the screen as still and sends the picture it has again.
TEST(StreamWaitTest, AMovingStreamsLatePictureIsAwaitedLongerThanAStillScreensNext) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    struct Case {
        const char* what;
        std::optional<std::chrono::steady_clock::time_point> lastPicture;
        int32_t cap;
        std::chrono::steady_clock::duration wait;
    };
    const Case cases[] = {
        {"no picture since the stream started", std::nullopt, 60, microseconds(33400)},
        {"a still screen", now - std::chrono::seconds(2), 60, microseconds(33400)},
        {"a picture 90 ms ago: still", now - milliseconds(90), 60, microseconds(33400)},
        {"a moving screen, its last picture a refresh ago", now - microseconds(16667), 60,
         milliseconds(100) - microseconds(16667)},
        {"the same at a cap of 20", now - microseconds(16667), 20, milliseconds(100) - microseconds(16667)},
        {"a still screen at a cap of 20: its frame period", std::nullopt, 20, milliseconds(50)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NuvariCore_Display_StreamWaitDeadline(now, c.lastPicture, c.cap) - now, c.wait) << c.what;
}

TEST_F(DisplayResetTest, AResetWaitsWhileAnotherDisplayResets) {
    auto clock = simMachine().useManualClock();
    const auto entry = NuvariCore_Display_Find(kWholeDesktopMonitorIndex);
    ASSERT_TRUE(entry);
    {
        std::lock_guard<std::mutex> g(Global.Display.DisplayResetBusyLock);
        Global.Display.DisplayResetBusy = 1;
    }
    const int sleepers = clock->sleepers();
    long result = 1;
    std::thread resetting([&] { result = reset(entry); });
    EXPECT_TRUE(clock->awaitSleepers(sleepers + 1, std::chrono::seconds(2))) << "the reset did not wait its turn";
    {
        std::lock_guard<std::mutex> g(Global.Display.DisplayResetBusyLock);
        Global.Display.DisplayResetBusy = 0;
    }
    clock->advance(std::chrono::milliseconds(100));
    resetting.join();
    EXPECT_EQ(result, NUVARI_OK);
    EXPECT_TRUE(entry->screenBuff) << "the reset allocated once its turn came";
    std::lock_guard<std::mutex> g(Global.Display.DisplayResetBusyLock);
    EXPECT_EQ(Global.Display.DisplayResetBusy, 0) << "and gave the turn back";
}

}  // namespace
