/*
 * Checks the simulated displays from the setting text to what an application sees of them:
 * geometry, pictures, streams, change callbacks, services and the system_profiler report. The
 * display tests work on the one machine that simMachine() returns, so the fixture empties its
 * screens before a test and puts the settings back after it. A test adds screens from setting
 * strings and then asks the displays about them by id. Streams deliver frames through a serial
 * queue to a handler on another thread, so those tests wait for a condition or a promise before
 * they look at the results. The last test exercises that queue by itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "os/machine.h"
#include "os/sim/sim_machine.h"

namespace {

using namespace std::chrono_literals;
using os::sim::ScreenSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SimDisplayTest : public ::testing::Test {
protected:
    // The built-in screen goes too, so the first screen a test adds becomes the main one at 0,0.
    void SetUp() override { sim().displays().removeAllScreens(); }
    // Undoes what outlives a test on the shared machine: its screens, the zoom, silenced stop
    // reports and a manual clock. The system version is not among them; a test that changes it has
    // to set it again itself.
    void TearDown() override {
        sim().displays().resetScreens();
        sim().displays().setScreenZoom(false);
        sim().displays().setStreamStopReports(true);
        sim().useSystemClock();
    }
    static os::sim::SimMachine& sim() { return os::sim::simMachine(); }
    static os::sim::SimDisplays& displays() { return sim().displays(); }

    // A setting that does not parse fails the test but lets it run on with id 0, because the
    // ASSERT macros need a function that returns void and this one returns an id.
    static os::DisplayId add(const std::string& setting) {
        auto spec = os::sim::parseScreenSpec(setting);
        EXPECT_TRUE(spec) << setting;
        return spec ? displays().addScreen(*spec) : 0;
    }
};

TEST_F(SimDisplayTest, ScreenSettings) {
    std::string error;
    // Mixes the forms a value can take: hexadecimal and decimal numbers, a negative origin, a
    // quoted name with a space and an empty quoted string.
    auto spec = os::sim::parseScreenSpec(
        "2880x1800 scale=2 at=-1440,360 padding=64 id=0x77 vendor=0x610 model=41 serial=0x1234 "
        "name=\"Left Display\" product=\"\" location=IOService:/a/zkvdisp service=noinfo "
        "modes=2880x1800@2,1920x1200 refresh=30 picture=static label=\"LEFT\" mirror=5",
        &error);
    // Has to be an ASSERT, as the lines below dereference the result.
    ASSERT_TRUE(spec) << error;
    EXPECT_EQ(spec->pixelWidth, 2880);
    EXPECT_EQ(spec->scale, 2);
    EXPECT_EQ(spec->origin, std::make_pair(-1440, 360));
    EXPECT_EQ(spec->padding, 64);
    EXPECT_EQ(spec->id, 0x77u);
    EXPECT_EQ(spec->model, 41u);
    EXPECT_EQ(spec->name, "Left Display");
    EXPECT_EQ(spec->productName, std::string());
    EXPECT_EQ(spec->location, "IOService:/a/zkvdisp");
    EXPECT_EQ(spec->service, os::sim::DisplayServiceKind::NoInfo);
    ASSERT_EQ(spec->modes.size(), 2u);
    // The width is 2880 pixels divided by the density 2 that follows the @.
    EXPECT_EQ(spec->modes[0].width, 1440u) << "a HiDPI mode is measured in points";
    EXPECT_EQ(spec->modes[0].flags, os::kDisplayModeHiDPIFlag);
    // A mode without @ has density 1, even on a screen whose own scale is 2.
    EXPECT_EQ(spec->modes[1].density, 1.0f);
    EXPECT_TRUE(spec->frozen);
    // The fixture has removed all screens, so no screen 5 exists here: the number is taken as
    // given.
    EXPECT_EQ(spec->mirrorOf, 5u);

    // Each entry breaks one rule, so one that parses points at the check that failed. For example,
    // 1281 pixels at scale 2 would make 640.5 points, and at=1 lacks its second coordinate.
    for (const char* bad : {"", "1280", "1280x800 scale=3", "1281x800 scale=2", "0x800", "20000x10", "1280x800 at=1",
                            "1280x800 padding=6", "1280x800 refresh=0", "1280x800 service=maybe",
                            "1280x800 colour=red", "1280x800 name=\"open", "1280x800 modes=1x1@2"})
        EXPECT_FALSE(os::sim::parseScreenSpec(bad)) << bad;
}

TEST_F(SimDisplayTest, FirstScreenSettingReplacesTheBuiltInScreen) {
    // SetUp removed the built-in screen, and this brings it back so that there is something to
    // replace.
    displays().resetScreens();
    ASSERT_EQ(displays().screens().size(), 1u);
    ASSERT_TRUE(sim().configure("screen", "1920x1080"));
    // Only the first setting replaces; this one adds, which is why two screens are expected and
    // neither is the built-in one.
    ASSERT_TRUE(sim().configure("screen", "2880x1800 scale=2"));
    auto screens = displays().screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].frame.width, 1920);
    // The setting has no at=, so the place is worked out: the first screen starts at 0 and is 1920
    // points wide.
    EXPECT_EQ(screens[1].frame.x, 1920) << "by default right of the screens already there";
    EXPECT_EQ(screens[1].backingScale, 2);
    EXPECT_FALSE(sim().configure("screen", "1x1 scale=2"));
    // "none" and "default" are the words tried that work here; "some" is turned down with false,
    // as is a screen that does not parse.
    EXPECT_TRUE(sim().configure("screens", "none"));
    EXPECT_TRUE(displays().screens().empty());
    EXPECT_TRUE(sim().configure("screens", "default"));
    EXPECT_EQ(displays().screens().size(), 1u);
    EXPECT_FALSE(sim().configure("screens", "some"));
}

TEST_F(SimDisplayTest, FramesUseTheFrameworkCoordinatesAndBoundsTheGlobalOnes) {
    const auto main = add("1920x1080");
    // The origin is given in global coordinates, where y grows downwards from the top of the main
    // screen. At scale 2 the screen measures 1440 by 900 points.
    const auto left = add("2880x1800 scale=2 at=-1440,360");
    auto screens = displays().screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].displayId, main);
    // Frames count y upwards from the bottom of the main screen, so the main screen itself gives
    // 1080 - (0 + 1080) = 0. The x coordinate is the same in both systems.
    EXPECT_EQ(screens[0].frame.y, 0);
    EXPECT_EQ(screens[1].displayId, left);
    EXPECT_EQ(screens[1].frame.x, -1440);
    EXPECT_EQ(screens[1].frame.y, -180) << "1080 - (360 + 900)";
    EXPECT_EQ(screens[1].frame.width, 1440);
    auto b = displays().bounds(left);
    ASSERT_TRUE(b);
    // Bounds keep the y of the setting, while the frame of the same screen has -180. Mixing the
    // two puts a screen in the wrong place without any error.
    EXPECT_EQ(b->y, 360);
    EXPECT_EQ(b->height, 900);
    EXPECT_EQ(displays().numbers(left)->unit, 1u);
    EXPECT_FALSE(displays().bounds(0x999));
}

TEST_F(SimDisplayTest, StillImagesShowTheTestPictureWithAlignedRows) {
    const auto id = add("1366x768 picture=static label=\"ODD\"");
    ASSERT_TRUE(displays().showFrame(id, 42));
    auto image = displays().displayImage(id);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1366);
    // 1366 pixels take 5464 bytes, which is 85.375 times 64; 86 times 64 gives 5504, so each row
    // ends in 40 bytes that are not pixels.
    EXPECT_EQ(image->bytesPerRow, 5504) << "rows rounded up to 64 bytes";
    ASSERT_EQ(image->data.size(), 5504u * 768);
    const auto expected = os::sim::renderTestPicture(1366, 768, 42, "ODD");
    // Each picture comes with its own row length, since the image's rows are 5504 bytes and the
    // rendered ones 5464. Using one length for both would shift every row after the first.
    EXPECT_EQ(os::sim::pictureSnr(image->data.data(), image->bytesPerRow, expected.data(), 1366 * 4, 1366, 768), 99);
    // The frame number can be read back from the pixels alone, without knowing the label.
    EXPECT_EQ(os::sim::readFrameCounter(image->data.data(), image->bytesPerRow, 1366, 768), 42u);

    // Drawn frame by frame, the picture is the same as drawn whole.
    for (uint64_t frame : {43, 44, 100, 7}) {
        // After frame 42 the list goes one on, one on again, far ahead and then back to 7.
        // Anything left over from the frame drawn before would show as a difference from the
        // picture drawn whole.
        displays().showFrame(id, frame);
        image = displays().displayImage(id);
        const auto whole = os::sim::renderTestPicture(1366, 768, frame, "ODD");
        EXPECT_EQ(os::sim::pictureSnr(image->data.data(), image->bytesPerRow, whole.data(), 1366 * 4, 1366, 768), 99)
            << frame;
    }

    // Until it is let go, an image counts among what the screens hold.
    image.reset();
    // Measured after the loop's last image is let go; with that image still held, the count would
    // start too high and the last comparison would fail.
    const size_t held = displays().pixelBytes();
    image = displays().displayImage(id);
    EXPECT_EQ(displays().pixelBytes(), held + image->data.size());
    image.reset();
    EXPECT_EQ(displays().pixelBytes(), held);

    // In full motion the whole picture moves: no row stays as it was, and
    // drawn frame by frame it is still the picture drawn whole.
    const auto full = add("320x200 picture=full label=\"F\"");
    // The final argument asks for full motion. Frame 5 serves as the reference that the rows of
    // frames 6 and 9 are compared with.
    const auto before = os::sim::renderTestPicture(320, 200, 5, "F", true);
    for (uint64_t frame : {5, 6, 9}) {
        displays().showFrame(full, frame);
        image = displays().displayImage(full);
        const auto whole = os::sim::renderTestPicture(320, 200, frame, "F", true);
        EXPECT_EQ(os::sim::pictureSnr(image->data.data(), image->bytesPerRow, whole.data(), 320 * 4, 320, 200), 99)
            << frame;
        // Frame 5 is the reference itself, so all its rows would be equal.
        if (frame == 5) continue;
        for (int32_t y = 0; y < 200; ++y)
            ASSERT_NE(std::memcmp(whole.data() + y * 320 * 4, before.data() + y * 320 * 4, 320 * 4), 0) << y;
    }
}

TEST_F(SimDisplayTest, MovingPictureFollowsTheClockAndStopsWhenFrozen) {
    // Time now moves only when the test advances it, which makes exact frame numbers possible. The
    // clock is exchanged before the screen is added, so the picture runs on it from the beginning.
    auto clock = sim().useManualClock();
    const auto id = add("640x480 refresh=30");
    // The number of the first frame is not assumed to be 0; the expectations below count from it.
    const auto start = *displays().pictureFrame(id);
    clock->advance(1s);
    EXPECT_EQ(*displays().pictureFrame(id), start + 30);
    ASSERT_TRUE(displays().freezePicture(id, true));
    clock->advance(1s);
    EXPECT_EQ(*displays().pictureFrame(id), start + 30);
    ASSERT_TRUE(displays().freezePicture(id, false));
    clock->advance(100ms);
    // 100 ms at 30 frames a second are 3 frames, so 30 + 3. Had the picture caught up with the
    // frozen second, it would be at 63.
    EXPECT_EQ(*displays().pictureFrame(id), start + 33) << "goes on from the frozen frame";
}

TEST_F(SimDisplayTest, WindowListImageComposesTheDesktopAtOnePixelPerPoint) {
    const auto main = add("64x48 picture=static label=\"A\"");
    // 64x48 pixels at scale 2 cover 32x24 points, so this screen spans x 64 to 95 and y 8 to 31 of
    // the desktop.
    const auto right = add("64x48 scale=2 at=64,8 picture=static label=\"B\"");
    displays().showFrame(main, 3);
    displays().showFrame(right, 5);
    // The rectangle is in points: 96 is the main screen's 64 plus the 32 of the right one. At one
    // pixel per point a row takes 96 * 4 = 384 bytes.
    auto desktop = displays().windowListImage({0, 0, 96, 48});
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->bytesPerRow, 384);
    const auto a = os::sim::renderTestPicture(64, 48, 3, "A");
    const auto b = os::sim::renderTestPicture(64, 48, 5, "B");
    auto at = [&](int x, int y) { return desktop->data.data() + y * desktop->bytesPerRow + x * 4; };
    EXPECT_EQ(std::memcmp(at(10, 20), a.data() + (20 * 64 + 10) * 4, 4), 0);
    // Desktop point (71, 17) is point (7, 9) within B, whose pixel at scale 2 is (14, 18).
    EXPECT_EQ(std::memcmp(at(64 + 7, 8 + 9), b.data() + (18 * 64 + 14) * 4, 4), 0) << "every second pixel of B";
    const uint8_t none[4] = {0, 0, 0, 0};
    // B starts at y 8 and A ends at x 63, so the point lies above B and beside A. All four bytes
    // are zero there, alpha included.
    EXPECT_EQ(std::memcmp(at(70, 2), none, 4), 0) << "no screen covers (70, 2)";
    EXPECT_FALSE(displays().windowListImage({0, 0, 0, 10}));
}

// Collects what a display stream delivers, applying each frame's rectangles to a
// picture of its own, as a reader of the stream would.
struct StreamRecorder {
    // The handler runs on the stream's queue while the test waits on its own thread; both take
    // this mutex, the test by way of waitFor().
    std::mutex mutex;
    std::condition_variable changed;
    int frames = 0, stops = 0, surfaceRowBytes = 0;
    // Once false it stays false, so a single damaged frame is still seen at the end.
    bool paddingIntact = true;
    std::vector<std::vector<os::PixelRect>> rects;
    // Rows are packed, width * 4 bytes each. The test must set width and height and give this its
    // full size before the stream starts, because the handler copies into it without resizing.
    std::vector<uint8_t> picture;
    int width = 0, height = 0;

    os::DisplayStreamHandler handler() {
        // The handler holds a plain pointer to the recorder, so the recorder has to outlive the
        // stream and the tasks its queue still holds.
        return [this](os::StreamFrameStatus status, uint64_t, os::FrameSurface* surface, const os::StreamUpdate* u) {
            std::lock_guard<std::mutex> g(mutex);
            if (status == os::StreamFrameStatus::Stopped) {
                ++stops;
            } else if (status == os::StreamFrameStatus::FrameComplete && surface && u) {
                // Pixels are read between lock and unlock, which get the same argument, and the
                // base address is asked for after locking.
                surface->lock(true);
                const uint8_t* base = surface->baseAddress();
                surfaceRowBytes = surface->bytesPerRow();
                // Copying just the listed rectangles is the point of the recorder: if a frame
                // changed pixels it did not list, the picture would keep the old ones and differ
                // from the expected one.
                for (const auto& r : u->dirtyRects)
                    for (int y = r.y; y < r.y + r.height; ++y)
                        std::memcpy(picture.data() + (y * width + r.x) * 4,
                                    base + y * surface->bytesPerRow() + r.x * 4, r.width * 4);
                // Looks at the bytes after the pixels of each row, which must still hold 0xCD.
                // With rows of exactly width * 4 bytes the inner loop has nothing to check.
                for (int y = 0; y < height; ++y)
                    for (int i = width * 4; i < surface->bytesPerRow(); ++i)
                        if (base[y * surface->bytesPerRow() + i] != 0xCD) paddingIntact = false;
                surface->unlock(true);
                rects.push_back(u->dirtyRects);
                ++frames;
            }
            // Sent for every status, since a waiter may be looking for a stop as well as for a
            // frame; each checks its own condition again.
            changed.notify_all();
        };
    }
    // The condition is evaluated with the mutex held, so it may read the counters but must not
    // lock again. Returns false if it still does not hold after 10 seconds.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> g(mutex);
        return changed.wait_for(g, 10s, done);
    }
};

TEST_F(SimDisplayTest, StreamDeliversChangedRectanglesOfPaddedSurfaces) {
    auto clock = sim().useManualClock();
    const auto id = add("320x200 padding=64 label=\"S\"");
    StreamRecorder rec;
    rec.width = 320;
    rec.height = 200;
    rec.picture.assign(320 * 200 * 4, 0);
    auto queue = std::make_shared<os::SerialQueue>("stream");
    auto stream = displays().createDisplayStream(id, 320, 200, false, queue, rec.handler());
    ASSERT_TRUE(stream);
    // The manual clock stands still, so this is also the frame the stream begins with and the last
    // one expected below is first + 3.
    const uint64_t first = *displays().pictureFrame(id);
    ASSERT_EQ(stream->start(), 0);
    ASSERT_TRUE(rec.waitFor([&] { return rec.frames == 1; }));
    EXPECT_EQ(rec.surfaceRowBytes, 320 * 4 + 64);
    // The first frame comes as one rectangle of the full width, which gives the recorder a base
    // for the partial updates.
    EXPECT_THAT(rec.rects[0], ElementsAre(::testing::Field(&os::PixelRect::width, 320)));

    for (int step = 1; step <= 3; ++step) {
        // Waits until the producer sleeps on the clock. Advancing earlier could pass the moment
        // before the producer begins to wait for it.
        ASSERT_TRUE(clock->awaitSleepers(1));
        // A sixtieth of a second, rounded up. Three steps make 50000001 ns, just past three
        // sixtieths; rounded down they would make 49999998 and fall short of the third frame.
        clock->advance(std::chrono::nanoseconds(16666667));
        ASSERT_TRUE(rec.waitFor([&] { return rec.frames == step + 1; }));
    }
    EXPECT_LT(rec.rects.back().size(), 4u) << "later frames carry only what changed";
    EXPECT_TRUE(rec.paddingIntact);
    // The recorded picture is one full frame and three sets of changes laid over it, so a match
    // with the picture drawn whole shows that no change was left out.
    const auto expected = os::sim::renderTestPicture(320, 200, first + 3, "S");
    {
        std::lock_guard<std::mutex> g(rec.mutex);
        EXPECT_EQ(os::sim::pictureSnr(rec.picture.data(), 320 * 4, expected.data(), 320 * 4, 320, 200), 99);
    }
    ASSERT_EQ(stream->stop(), 0);
    // The stop also reaches the handler through the queue, later than stop() returns, hence the
    // wait.
    ASSERT_TRUE(rec.waitFor([&] { return rec.stops == 1; }));
    EXPECT_NE(stream->stop(), 0) << "stopped already";
    stream.reset();
    EXPECT_EQ(displays().activeStreams(), 0);
}

// A frame handed over keeps its surface beyond its stream: the surface's
// pixels count among what the screens hold until the handler let go of it,
// or the process's memory would show pixels that the count leaves out.
TEST_F(SimDisplayTest, AStreamSurfaceCountsUntilItsLastFrameIsLetGo) {
    const auto id = add("64x48 label=\"H\"");
    // Taken after the screen is added, so the screen's own pixels are in the baseline and the
    // difference below is the stream's alone.
    const size_t before = displays().pixelBytes();
    // The handler sets entered when it has the surface, and the test sets release when the handler
    // may return.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // exchange(false) yields true just once. Later frames therefore pass without waiting, and
    // entered is not set a second time, which would throw.
    std::atomic<bool> first{true};
    auto queue = std::make_shared<os::SerialQueue>("stream");
    // The first frame is held until the test lets it go.
    auto handler = [&entered, released, &first](os::StreamFrameStatus status, uint64_t, os::FrameSurface*,
                                                const os::StreamUpdate*) {
        if (status != os::StreamFrameStatus::FrameComplete || !first.exchange(false)) return;
        entered.set_value();
        // The limit lets a failing test end instead of hanging the queue's thread.
        released.wait_for(10s);
    };
    auto stream = displays().createDisplayStream(id, 64, 48, false, queue, handler);
    ASSERT_TRUE(stream);
    // The memory is counted from the making of the stream, before it starts. 64 * 48 * 4 = 12288
    // bytes is the least it can be, as rows may be longer than their pixels.
    const size_t surface = displays().pixelBytes() - before;
    EXPECT_GE(surface, size_t{64} * 48 * 4);
    ASSERT_EQ(stream->start(), 0);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    stream.reset();
    EXPECT_EQ(displays().pixelBytes(), before + surface) << "the handler still reads the surface";
    // Has to come before the queue is let go: the queue runs its tasks to the end first, and the
    // handler would otherwise sit out its 10 seconds.
    release.set_value();
    queue.reset();  // runs what it holds first
    EXPECT_EQ(displays().pixelBytes(), before);
}

// From 10.15 a stream needs the screen-recording permission, as the
// application's check and the engine's capture both find.
TEST_F(SimDisplayTest, FromCatalinaAStreamNeedsTheScreenRecordingPermission) {
    const auto id = add("64x64");
    auto queue = std::make_shared<os::SerialQueue>();
    // The stream is not started and goes at once, so the empty handler is enough; what counts is
    // whether one was made.
    const auto streamMade = [&] {
        return displays().createDisplayStream(id, 1, 1, false, queue, [](auto, auto, auto, auto) {}) != nullptr;
    };
    struct Case {
        const char* version;
        const char* permission;
        // The first two cases differ only in the version and the last two only in the permission,
        // so each condition is shown to matter by itself.
        bool made;
    } cases[] = {{"10.14", "denied", true}, {"10.15", "denied", false}, {"10.15", "granted", true}};
    for (const auto& c : cases) {
        sim().configure("system_version", c.version);
        sim().configure("screen_recording", c.permission);
        EXPECT_EQ(streamMade(), c.made) << c.version << " " << c.permission;
    }
    // TearDown does not touch the version, so it is set here for the tests that follow.
    sim().configure("system_version", "10.12");
}

TEST_F(SimDisplayTest, StreamReportsItsStopWhenTheScreenGoesAndCanBeSilenced) {
    const auto id = add("64x64");
    StreamRecorder rec;
    rec.width = rec.height = 64;
    rec.picture.assign(64 * 64 * 4, 0);
    auto queue = std::make_shared<os::SerialQueue>();
    auto stream = displays().createDisplayStream(id, 64, 64, false, queue, rec.handler());
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->start(), 0);
    // This test runs on the system clock, so any number of frames may have arrived by now.
    ASSERT_TRUE(rec.waitFor([&] { return rec.frames >= 1; }));
    // Nobody calls stop() on this stream: its screen's removal alone must bring the report.
    ASSERT_TRUE(displays().removeScreen(id));
    ASSERT_TRUE(rec.waitFor([&] { return rec.stops == 1; }));

    const auto other = add("64x64");
    displays().setStreamStopReports(false);
    StreamRecorder silent;
    silent.width = silent.height = 64;
    silent.picture.assign(64 * 64 * 4, 0);
    auto quiet = displays().createDisplayStream(other, 64, 64, false, queue, silent.handler());
    ASSERT_EQ(quiet->start(), 0);
    ASSERT_TRUE(silent.waitFor([&] { return silent.frames >= 1; }));
    ASSERT_EQ(quiet->stop(), 0);
    quiet.reset();  // joins the producer: nothing more can be queued
    // The queue runs tasks in order, so once this one has run, a stop report queued earlier would
    // have run too. A count of 0 then means that none was sent, not that it is still to come.
    std::promise<void> drained;
    queue->async([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(silent.stops, 0);
    EXPECT_EQ(displays().createDisplayStream(0x999, 64, 64, false, queue, silent.handler()), nullptr);
}

struct CallbackLog {
    std::mutex mutex;
    std::vector<std::pair<os::DisplayId, uint32_t>> calls;
    // Registration takes a plain function and a pointer handed back as info, so the log travels as
    // that pointer and has to exist until the callback is removed.
    static void callback(os::DisplayId display, uint32_t flags, void* info) {
        auto* log = static_cast<CallbackLog*>(info);
        std::lock_guard<std::mutex> g(log->mutex);
        log->calls.emplace_back(display, flags);
    }
};

TEST_F(SimDisplayTest, ReconfigurationCallbacksSeeBeginThenTheChange) {
    CallbackLog log;
    ASSERT_EQ(displays().registerReconfigurationCallback(&CallbackLog::callback, &log), 0);
    const auto main = add("800x600");
    const auto second = add("800x600");
    // Without at=, the second screen stood at 800,0, right of the first, so this moves it down by
    // 100.
    ASSERT_TRUE(displays().moveScreen(second, 800, 100));
    EXPECT_FALSE(displays().moveScreen(main, 5, 5)) << "the first screen stays at 0,0";
    ASSERT_TRUE(displays().removeScreen(main));
    // Adding and moving make two calls each, a begin and the change. Removing the main screen
    // makes three, as the second screen is also told that it moved and became main. The refused
    // move leaves no entry.
    EXPECT_THAT(log.calls,
                ElementsAre(std::make_pair(main, os::kDisplayBeginConfigurationFlag),
                            std::make_pair(main, os::kDisplayAddFlag | os::kDisplayEnabledFlag |
                                                     os::kDisplayDesktopShapeChangedFlag),
                            std::make_pair(second, os::kDisplayBeginConfigurationFlag),
                            std::make_pair(second, os::kDisplayAddFlag | os::kDisplayEnabledFlag |
                                                       os::kDisplayDesktopShapeChangedFlag),
                            std::make_pair(second, os::kDisplayBeginConfigurationFlag),
                            std::make_pair(second, os::kDisplayMovedFlag | os::kDisplayDesktopShapeChangedFlag),
                            std::make_pair(main, os::kDisplayBeginConfigurationFlag),
                            std::make_pair(main, os::kDisplayRemoveFlag | os::kDisplayDisabledFlag |
                                                     os::kDisplayDesktopShapeChangedFlag),
                            std::make_pair(second, os::kDisplayMovedFlag | os::kDisplaySetMainFlag |
                                                       os::kDisplayDesktopShapeChangedFlag)));
    // The second screen was at 800,100 and moves by -800,-100 to take the origin.
    EXPECT_EQ(displays().bounds(second)->x, 0) << "the new main screen defines the origin";
    EXPECT_EQ(displays().bounds(second)->y, 0);
    // A registration is known by its function and its info pointer together; once removed, the
    // same pair is an error.
    ASSERT_EQ(displays().removeReconfigurationCallback(&CallbackLog::callback, &log), 0);
    EXPECT_NE(displays().removeReconfigurationCallback(&CallbackLog::callback, &log), 0);
    const size_t before = log.calls.size();
    add("100x100");
    EXPECT_EQ(log.calls.size(), before);
}

TEST_F(SimDisplayTest, ModesAndMirroring) {
    const auto main = add("1920x1080");
    const auto extra = add("2560x1600 scale=2 modes=1280x800,2560x1600@2,2048x1536");
    auto modes = displays().displayModes(extra);
    ASSERT_TRUE(modes);
    ASSERT_EQ(modes->size(), 3u);
    // The current mode is the one that fits the screen's 2560x1600 at scale 2, which is second in
    // the list, not the first one given.
    EXPECT_EQ(displays().currentDisplayMode(extra), 1u);
    EXPECT_EQ((*modes)[1].width, 1280u);
    // The first mode is 1280 wide as well, so only the density tells the two apart.
    EXPECT_EQ((*modes)[1].density, 2.0f);

    CallbackLog log;
    displays().registerReconfigurationCallback(&CallbackLog::callback, &log);
    os::DisplayConfiguration config;
    EXPECT_NE(displays().configureDisplayMode(config, extra, 2), 0) << "not begun";
    ASSERT_EQ(displays().beginConfiguration(config), 0);
    // Three modes have the indices 0 to 2. The refused index does not spoil the configuration,
    // which takes index 2 next.
    EXPECT_NE(displays().configureDisplayMode(config, extra, 3), 0);
    ASSERT_EQ(displays().configureDisplayMode(config, extra, 2), 0);
    ASSERT_EQ(displays().completeConfiguration(config, os::ConfigureOption::Permanently), 0);
    auto now = displays().screen(extra);
    EXPECT_EQ(now->pixelWidth, 2048);
    // 2048x1536 was listed without @2, so the change of mode also takes the screen from scale 2 to
    // 1.
    EXPECT_EQ(now->scale, 1);
    EXPECT_EQ(displays().displayImage(extra)->width, 2048);
    EXPECT_EQ(log.calls.back(),
              std::make_pair(extra, os::kDisplaySetModeFlag | os::kDisplayDesktopShapeChangedFlag));

    ASSERT_TRUE(displays().setMirror(extra, main));
    EXPECT_EQ(displays().screens().size(), 1u) << "a mirroring display is not a screen of its own";
    EXPECT_EQ(displays().onlineDisplays(10)->size(), 2u);
    // The argument is the most displays to return, not a number that must be there.
    EXPECT_EQ(displays().onlineDisplays(1)->size(), 1u);
    EXPECT_FALSE(displays().setMirror(main, extra)) << "the main screen does not mirror";
    // Screen 0 as the source ends the mirroring, and the display counts as a screen again.
    ASSERT_TRUE(displays().setMirror(extra, 0));
    EXPECT_EQ(displays().screens().size(), 2u);
    // The log is a local variable, so its callback must be gone before the test returns; TearDown
    // still changes the screens.
    displays().removeReconfigurationCallback(&CallbackLog::callback, &log);
}

TEST_F(SimDisplayTest, DisplayServicesFollowTheScreens) {
    add("100x100 vendor=0x610 model=0xa050 location=IOService:/x/display0 product=\"Panel\"");
    add("100x100 service=none");
    add("100x100 service=noinfo");
    add("100x100 service=noids");
    add("100x100 service=nolocation product=\"\"");
    // Five screens give four services, so from the second on the indices are one less than the
    // screens': 1 is noinfo, 2 is noids and 3 is nolocation.
    auto services = displays().displayServices();
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 4u) << "a screen without a service has none listed";
    auto first = (*services)[0]->info();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->vendorId, 0x610u);
    EXPECT_EQ(first->productId, 0xa050u);
    EXPECT_EQ(first->location, "IOService:/x/display0");
    EXPECT_THAT(first->productNames, ElementsAre(std::make_pair(std::string("en_US"), std::string("Panel"))));
    // With noinfo the service is still listed but has nothing to tell, unlike none, where the
    // service itself is missing.
    EXPECT_FALSE((*services)[1]->info());
    EXPECT_FALSE((*services)[2]->info()->vendorId);
    EXPECT_TRUE((*services)[2]->info()->location);
    EXPECT_FALSE((*services)[3]->info()->location);
    // An empty product gives no names at all rather than one empty name.
    EXPECT_TRUE((*services)[3]->info()->productNames.empty());
}

TEST_F(SimDisplayTest, SystemProfilerListsTheOnlineDisplays) {
    const auto main = add("1920x1080 name=\"Main Panel\" vendor=0x610 model=0xa050 serial=0xfd626d62");
    const auto air = add("1920x1080 service=none name=\"NuvariDisplay\"");
    // Mirroring takes the second display off the list of screens, but the report covers online
    // displays and must still have both.
    ASSERT_TRUE(displays().setMirror(air, main));
    auto result = sim().processes().run("/usr/sbin/system_profiler", {"SPDisplaysDataType", "-xml"});
    ASSERT_TRUE(result.succeeded());
    // Starts as null so that the check after parsing can tell a failure. The nodes fetched below
    // belong to this root and are not freed one by one.
    plist_t root = nullptr;
    plist_from_xml(result.out.data(), static_cast<uint32_t>(result.out.size()), &root);
    ASSERT_TRUE(root);
    ASSERT_EQ(plist_get_node_type(root), PLIST_ARRAY);
    ASSERT_EQ(plist_array_get_size(root), 1u);
    plist_t items = plist_dict_get_item(plist_array_get_item(root, 0), "_items");
    plist_t list = plist_dict_get_item(plist_array_get_item(items, 0), "spdisplays_ndrvs");
    ASSERT_EQ(plist_array_get_size(list), 2u);
    // Answers "(none)" for a missing key, which the mirror status checks need to tell a missing
    // entry from an empty one. The string is copied, so it may outlive the tree.
    auto text = [](plist_t dict, const char* key) -> std::string {
        plist_t node = plist_dict_get_item(dict, key);
        if (!node) return "(none)";
        uint64_t n = 0;
        const char* s = plist_get_string_ptr(node, &n);
        return std::string(s, n);
    };
    plist_t first = plist_array_get_item(list, 0), second = plist_array_get_item(list, 1);
    EXPECT_EQ(text(first, "_name"), "Main Panel");
    EXPECT_EQ(text(first, "_spdisplays_CGSDID"), std::to_string(main));
    // The report writes these numbers in hexadecimal without 0x, while the display id above is
    // decimal.
    EXPECT_EQ(text(first, "_spdisplays_display-vendor-id"), "610");
    EXPECT_EQ(text(first, "_spdisplays_display-product-id"), "a050");
    EXPECT_EQ(text(first, "_spdisplays_display-serial-number"), "fd626d62");
    EXPECT_EQ(text(first, "spdisplays_mirror_status"), "(none)");
    EXPECT_EQ(text(second, "_name"), "NuvariDisplay");
    EXPECT_NE(text(second, "spdisplays_mirror_status"), "(none)");
    plist_free(root);

    auto plain = sim().processes().run("/usr/sbin/system_profiler", {"SPDisplaysDataType"});
    EXPECT_THAT(plain.out, HasSubstr("Main Panel"));
}

TEST(SerialQueueTest, RunsTasksInOrderOnItsOwnThreadAndDrainsOnDestruction) {
    std::vector<int> order;
    std::thread::id worker;
    {
        // The inner block ends the queue's life: its destructor returns after all 50 tasks have
        // run, which is why order and worker can be read below without a lock.
        os::SerialQueue queue("q");
        for (int i = 0; i < 50; ++i)
            queue.async([&, i] {
                order.push_back(i);
                worker = std::this_thread::get_id();
            });
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_NE(worker, std::this_thread::get_id());

    // The last owner may let go from a task of the queue itself.
    auto queue = std::make_shared<os::SerialQueue>();
    std::promise<void> ran;
    // The task owns a share of the queue, and mutable lets it give that share up. If it is the
    // last one, the queue ends on its own thread, which cannot wait for itself to finish.
    queue->async([&ran, q = queue]() mutable {
        q.reset();
        ran.set_value();
    });
    // Either side may turn out to be the last owner, depending on whether the task has run yet;
    // both ways the promise must be kept.
    queue.reset();
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
