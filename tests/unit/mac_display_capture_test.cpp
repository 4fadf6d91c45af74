// Capture on the Mac's side: the frame handler keeping StreamBuff up to date
// from the changed rectangles of a surface whose rows are longer than
// StreamBuff's (or from the whole surface while the screen is zoomed), the
// display thread taking the picture from it, the stop that waits for the
// stream's report, and the whole-desktop still image with the virtual display
// pasted in.
#include "platform/mac/nuvarilib/mac_display_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "display_list.h"
#include "global.h"
#include "os/sim/sim_machine.h"
#include "status.h"
#include "support/trace_capture.h"

namespace {

constexpr int32_t kWidth = 6, kHeight = 4;
constexpr int32_t kStreamStride = 32;   // 24 bytes of pixels and 8 of padding
constexpr int32_t kSurfaceStride = 40;  // the surface pads its rows differently

class FakeSurface final : public os::FrameSurface {
public:
    FakeSurface() : pixels(static_cast<size_t>(kSurfaceStride) * kHeight) {
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    int32_t lock(bool) override {
        locked = true;
        return 0;
    }
    int32_t unlock(bool) override {
        locked = false;
        return 0;
    }
    int32_t width() const override { return kWidth; }
    int32_t height() const override { return kHeight; }
    int32_t bytesPerRow() const override { return kSurfaceStride; }
    size_t allocationSize() const override { return pixels.size(); }
    const uint8_t* baseAddress() const override {
        if (locked && onPixels) onPixels();
        return locked ? pixels.data() : nullptr;
    }

    // The bytes of pixel (x, y).
    const uint8_t* at(int32_t x, int32_t y) const { return pixels.data() + y * kSurfaceStride + x * 4; }

    std::vector<uint8_t> pixels;
    bool locked = false;
    // Called whenever the pixels are reached (by the frame handler once for the
    // surface and once per rectangle), so that a test can hold it between two.
    std::function<void()> onPixels;
};

class StreamCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(NuvariCore_Display_New(entry), NUVARI_OK);
        _DISP_INFO& e = *entry;
        e.Width = kWidth;
        e.Height = kHeight;
        e.DisplayStreamBuffSize = e.buff_length = kStreamStride * kHeight;
        e.StreamStride = e.CaptureStride = kStreamStride;
        e.StreamBuff = std::make_unique<uint8_t[]>(static_cast<size_t>(e.DisplayStreamBuffSize));
        e.screenBuff = std::make_unique<uint8_t[]>(static_cast<size_t>(e.buff_length));
        e.StreamDirtyRows.assign(kHeight, 0);
        // Past the first pictures of a stream, which are still images.
        e.DisplayStreamFirstFrameCnt = 10;
    }

    void deliver(std::vector<os::PixelRect> rects) {
        os::StreamUpdate update{std::move(rects)};
        DisplayStreamFrameAvailableHandler(entry, os::StreamFrameStatus::FrameComplete, 0, &surface, &update);
    }
    const uint8_t* streamAt(int32_t x, int32_t y) const { return entry->StreamBuff.get() + y * kStreamStride + x * 4; }
    const uint8_t* screenAt(int32_t x, int32_t y) const { return entry->screenBuff.get() + y * kStreamStride + x * 4; }
    bool streamPixelIs(int32_t x, int32_t y, const uint8_t* expected) const {
        return std::memcmp(streamAt(x, y), expected, 4) == 0;
    }

    std::shared_ptr<_DISP_INFO> entry;
    FakeSurface surface;
};

TEST_F(StreamCaptureTest, ChangedRectanglesLandAtTheirPlaceWhateverEachBuffersRowLength) {
    const uint8_t zero[4] = {};
    deliver({{1, 1, 3, 2}});
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const bool inside = x >= 1 && x < 4 && y >= 1 && y < 3;
            EXPECT_TRUE(streamPixelIs(x, y, inside ? surface.at(x, y) : zero)) << x << "," << y;
        }
    // The padding of StreamBuff's rows is never written.
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t b = kWidth * 4; b < kStreamStride; ++b) EXPECT_EQ(entry->StreamBuff[y * kStreamStride + b], 0);

    // A rectangle reaching past the picture is refused, not copied in part.
    TraceCapture traces;
    deliver({{4, 0, 3, 1}, {0, 3, 2, 5}});
    EXPECT_TRUE(streamPixelIs(4, 0, zero));
    EXPECT_TRUE(streamPixelIs(0, 3, surface.at(0, 3))) << "the rows that fit are copied";
    EXPECT_EQ(traces.count("DisplayStreamBuffSize:"), 2u);
}

TEST_F(StreamCaptureTest, ATakeCopiesWhatChangedAndOnlyThen) {
    // A new capture buffer takes the whole picture, though nothing was written since.
    std::memset(entry->StreamBuff.get(), 0x5A, static_cast<size_t>(entry->DisplayStreamBuffSize));
    EXPECT_EQ(NuvariCore_Display_Mac_GetStreamData(*entry), NUVARI_OK);
    EXPECT_EQ(std::memcmp(entry->screenBuff.get(), entry->StreamBuff.get(), kStreamStride * kHeight), 0);
    EXPECT_EQ(NuvariCore_Display_Mac_GetStreamData(*entry), NUVARI_ERR_PICTURE_UNCHANGED);

    deliver({{0, 2, kWidth, 1}});
    EXPECT_EQ(NuvariCore_Display_Mac_GetStreamData(*entry), NUVARI_OK);
    EXPECT_EQ(std::memcmp(screenAt(0, 2), surface.at(0, 2), kWidth * 4), 0);
    EXPECT_EQ(std::memcmp(entry->screenBuff.get(), entry->StreamBuff.get(), kStreamStride * kHeight), 0);

    // The same bytes written again are no change.
    deliver({{0, 2, kWidth, 1}});
    EXPECT_EQ(NuvariCore_Display_Mac_GetStreamData(*entry), NUVARI_ERR_PICTURE_UNCHANGED);

    // A fresh capture buffer (a new session's) starts from the whole picture again.
    entry->screenBuff = std::make_unique<uint8_t[]>(static_cast<size_t>(entry->buff_length));
    entry->ScreenBuffTaken = false;
    EXPECT_EQ(NuvariCore_Display_Mac_GetStreamData(*entry), NUVARI_OK);
    EXPECT_EQ(std::memcmp(entry->screenBuff.get(), entry->StreamBuff.get(), kStreamStride * kHeight), 0);
}

// The frame handler copies a picture rectangle by rectangle. A take that comes
// in between waits for the rest, or it would send the rows of one picture with
// those of the one before; a handler that never finishes makes it give up.
TEST_F(StreamCaptureTest, APictureIsTakenOnlyOnceTheHandlerHasCopiedAllOfIt) {
    auto clock = os::sim::simMachine().useManualClock();
    NuvariCore_Display_Mac_GetStreamData(*entry);  // from here a take copies the rows written since
    std::mutex m;
    std::condition_variable cv;
    int reached = 0;
    bool released = false, takeEnded = false;
    // Held when it reaches the pixels for the picture's second rectangle.
    surface.onPixels = [&] {
        std::unique_lock<std::mutex> l(m);
        if (++reached % 3 != 0) return;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(10), [&] { return released; });
        released = false;
    };
    const auto heldMidPicture = [&](int times) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return reached >= 3 * times; });
    };
    const auto release = [&] {
        std::lock_guard<std::mutex> l(m);
        released = true;
        cv.notify_all();
    };
    long taken = 1;
    const auto startTake = [&] {
        return std::thread([&] {
            const long r = NuvariCore_Display_Mac_GetStreamData(*entry);
            std::lock_guard<std::mutex> l(m);
            taken = r;
            takeEnded = true;
            cv.notify_all();
        });
    };

    std::thread handler([&] { deliver({{0, 0, kWidth, 1}, {0, 3, kWidth, 1}}); });
    ASSERT_TRUE(heldMidPicture(1));
    std::thread take = startTake();
    EXPECT_TRUE(clock->awaitSleepers(1, std::chrono::seconds(2))) << "the take did not wait for the whole picture";
    release();
    handler.join();
    take.join();
    EXPECT_EQ(taken, NUVARI_OK);
    for (const int32_t y : {0, 3})
        EXPECT_EQ(std::memcmp(screenAt(0, y), surface.at(0, y), kWidth * 4), 0) << "row " << y << " not taken";
    EXPECT_EQ(entry->StreamPictureAt, clock->now()) << "the display thread's wait learns that the stream moves";

    // A picture that stays half copied is given up after half a second, and nothing is taken.
    takeEnded = false;
    surface.pixels.assign(surface.pixels.size(), 0x33);
    handler = std::thread([&] { deliver({{0, 1, kWidth, 1}, {0, 2, kWidth, 1}}); });
    ASSERT_TRUE(heldMidPicture(2));
    take = startTake();
    ASSERT_TRUE(clock->awaitSleepers(1, std::chrono::seconds(2)));
    clock->advance(std::chrono::milliseconds(500));
    {
        std::unique_lock<std::mutex> l(m);
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return takeEnded; })) << "the take never gave up";
    }
    EXPECT_EQ(taken, NUVARI_ERR_GENERAL);
    EXPECT_NE(screenAt(0, 1)[0], 0x33);
    release();
    handler.join();
    take.join();
    surface.onPixels = nullptr;
    os::sim::simMachine().useSystemClock();
}

TEST_F(StreamCaptureTest, AZoomedScreenOrAnUnknownZoomTakesTheWholeSurface) {
    struct Case {
        const char* what;
        std::optional<bool> zoomed;
        bool whole;
    };
    const Case cases[] = {{"zoom off", false, false}, {"zoom on", true, true}, {"zoom unknown", std::nullopt, true}};
    const uint8_t zero[4] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(entry->StreamBuff.get(), 0, static_cast<size_t>(entry->DisplayStreamBuffSize));
        os::sim::simMachine().displays().setScreenZoom(c.zoomed);
        deliver({{2, 1, 1, 1}});
        EXPECT_TRUE(streamPixelIs(2, 1, surface.at(2, 1)));
        EXPECT_TRUE(streamPixelIs(0, 0, c.whole ? surface.at(0, 0) : zero));
        EXPECT_TRUE(streamPixelIs(kWidth - 1, kHeight - 1, c.whole ? surface.at(kWidth - 1, kHeight - 1) : zero));
        EXPECT_EQ(Global.Display.ScreenZoomed, c.whole ? 1 : 0);
    }
    os::sim::simMachine().displays().setScreenZoom(false);
}

// A stream that does not report its stop at once: nothing is freed under its handler.
class QuietStream final : public os::DisplayStream {
public:
    int32_t start() override { return 0; }
    int32_t stop() override {
        ++stops;
        return 0;
    }
    std::atomic<int> stops{0};
};

TEST_F(StreamCaptureTest, AStopWaitsForTheStreamsReportBeforeItFreesThePicture) {
    auto clock = os::sim::simMachine().useManualClock();
    auto stream = std::make_shared<QuietStream>();
    entry->DisplayStream = stream;
    entry->StreamStopped = 0;
    std::thread stopper([&] { NuvariCore_Display_Mac_StopStream(*entry); });
    const bool waited = clock->awaitSleepers(1, std::chrono::seconds(2));
    EXPECT_TRUE(waited) << "the stop went on without the stream's report";
    if (waited) {
        std::lock_guard<std::mutex> g(entry->StreamLock);
        EXPECT_TRUE(entry->StreamBuff);
    }
    DisplayStreamFrameAvailableHandler(entry, os::StreamFrameStatus::Stopped, 0, nullptr, nullptr);
    clock->advance(std::chrono::milliseconds(10));
    stopper.join();
    EXPECT_EQ(stream->stops, 1);
    EXPECT_FALSE(entry->StreamBuff);
    EXPECT_FALSE(entry->DisplayStream);
    os::sim::simMachine().useSystemClock();
}

// The whole desktop of two screens, 40 and 26 points wide side by side; the
// second is the virtual display. Images have 64-byte aligned rows: the
// desktop's 264 bytes become 320, the virtual display's 104 become 128.
class WholeDesktopCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& displays = os::sim::simMachine().displays();
        displays.removeAllScreens();
        // The window list leaves the virtual display out of the desktop's picture.
        for (const char* setting :
             {"40x16 picture=static label=A", "26x16 at=40,0 picture=static label=B windowlist=alone"}) {
            const auto spec = os::sim::parseScreenSpec(setting);
            ASSERT_TRUE(spec) << setting;
            ids.push_back(displays.addScreen(*spec));
        }
        Global.Display.VirtualDisplayID = ids[1];
        ASSERT_EQ(NuvariCore_Display_New(entry), NUVARI_OK);
        entry->MonitorIndex = kWholeDesktopMonitorIndex;
    }
    void TearDown() override {
        Global.Display.VirtualDisplayID = 0;
        os::sim::simMachine().displays().resetScreens();
    }
    // Sizes the capture for the entry's rectangle as a display thread does.
    std::vector<uint8_t> captureBuffer(uint16_t width) {
        entry->Width = width;
        entry->Height = 16;
        const int size = NuvariCore_Display_Mac_GetScreenDataSize(*entry, &entry->CaptureStride);
        return std::vector<uint8_t>(static_cast<size_t>(size > 0 ? size : 0));
    }

    std::vector<os::DisplayId> ids;
    std::shared_ptr<_DISP_INFO> entry;
};

TEST_F(WholeDesktopCaptureTest, TheVirtualDisplayIsPastedAtItsPlaceOrTheCaptureIsRefused) {
    auto pixels = captureBuffer(66);
    ASSERT_EQ(entry->CaptureStride, 320);
    ASSERT_EQ(NuvariCore_Display_Mac_GetScreenData(*entry, pixels.data(), static_cast<int>(pixels.size())),
              NUVARI_OK);
    auto& displays = os::sim::simMachine().displays();
    const auto desktop = displays.windowListImage({0, 0, 66, 16});
    const auto virtualDisplay = displays.windowListImage({40, 0, 26, 16});
    ASSERT_TRUE(desktop && virtualDisplay);
    for (int32_t y = 0; y < 16; ++y) {
        const uint8_t* row = pixels.data() + y * 320;
        EXPECT_EQ(std::memcmp(row, desktop->data.data() + y * 320, 40 * 4), 0) << y;
        EXPECT_EQ(std::memcmp(row + 40 * 4, virtualDisplay->data.data() + y * 128, 26 * 4), 0) << y;
    }
    EXPECT_NE(pixels, desktop->data) << "the virtual display is pasted where the window list left it out";
    EXPECT_EQ(NuvariCore_Display_Mac_GetScreenData(*entry, pixels.data(), static_cast<int>(pixels.size())),
              NUVARI_ERR_PICTURE_UNCHANGED);

    // A desktop rectangle that no longer holds the virtual display: the paste
    // would write past the picture's rows, so the picture is refused.
    TraceCapture traces;
    auto narrow = captureBuffer(50);
    EXPECT_EQ(NuvariCore_Display_Mac_GetScreenData(*entry, narrow.data(), static_cast<int>(narrow.size())),
              NUVARI_ERR_STATE_WAIT);
    EXPECT_EQ(traces.count("windows point changed"), 1u);
}

}  // namespace
