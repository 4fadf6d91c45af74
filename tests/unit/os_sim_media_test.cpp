/*
 * Drives the simulated machine's input, cursor and audio and checks what can be read back. The
 * tests set state through simInput(), simCursor() and simAudio(), then look at the result there or
 * through the general interfaces input() and cursor(). They share one machine, so each test resets
 * the part it uses before relying on it. Audio results arrive with a delay, so those tests wait
 * for notices or poll for captured samples before judging.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "os/sim/sim_machine.h"
#include "support/stepping_clock.h"
#include "support/tone_detector.h"

namespace {

using namespace std::chrono_literals;
using os::EventTap;
using os::EventType;
using os::MouseButton;
using os::sim::SimAudio;

os::sim::SimMachine& sim() { return os::sim::simMachine(); }

// Pixels are packed rows of four bytes each, so the alpha of pixel (x, y) is at (y * width + x) *
// 4 + 3.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

bool readPng(const std::vector<uint8_t>& bytes, Picture& out) {
    png_image image{};
    // libpng refuses the read unless the version is filled in first.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
    // The format has to be set between the two reads: PNG_IMAGE_SIZE and the finishing read both
    // go by it.
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows without gaps, which is the size the vector was given.
    return png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) != 0;
}

TEST(SimInputTest, EventsAreRecordedAndMoveThePointerWithinTheScreens) {
    auto clock = std::make_shared<SteppingClock>();
    sim().setClock(clock);
    auto& input = sim().simInput();
    input.reset();
    // The second screen lies to the left of the first, with x from -1440 up to 0 and y from 360 up
    // to 1260.
    input.setScreenBounds([] { return std::vector<os::sim::RectF>{{0, 0, 1920, 1080}, {-1440, 360, 1440, 900}}; });

    input.postMouse(EventTap::Session, EventType::MouseMoved, {100, 200}, MouseButton::Left, 0);
    EXPECT_EQ(input.pointerLocation(), (os::PointF{100, 200}));
    clock->advance(7ms);
    // x -2000 is clamped to the left screen's edge at -1440, while y 500 is already within its 360
    // to 1260.
    input.postMouse(EventTap::Hid, EventType::LeftMouseDown, {-2000, 500}, MouseButton::Left, 2);
    EXPECT_EQ(input.pointerLocation(), (os::PointF{-1440, 500})) << "kept on the nearest screen";
    EXPECT_TRUE(input.buttonDown(MouseButton::Left));
    // The far edge is not part of the screen, so x 3000 becomes 1920 - 1 = 1919, and y -50 becomes
    // 0.
    input.postMouse(EventTap::Session, EventType::MouseMoved, {3000, -50}, MouseButton::Left, 0);
    EXPECT_EQ(input.pointerLocation(), (os::PointF{1919, 0}));
    input.postKey(EventTap::Hid, 8, true, os::kEventFlagControl);
    input.postScroll(EventTap::Hid, -3, 0);
    input.postMouse(EventTap::Session, EventType::KeyDown, {1, 1}, MouseButton::Left, 0);  // not a mouse type

    const auto events = input.events();
    // Six posts leave five events, since the KeyDown sent through postMouse is dropped. Indexes 0
    // to 4 are move, press, move, key and scroll.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1].location, (os::PointF{-2000, 500})) << "the event keeps where it was posted";
    EXPECT_EQ(events[1].clickState, 2);
    EXPECT_EQ(events[1].tap, EventTap::Hid);
    EXPECT_EQ(events[1].time - events[0].time, 7ms);
    EXPECT_EQ(events[3].keyCode, 8);
    EXPECT_EQ(events[3].flags, os::kEventFlagControl);
    // No key-up was posted, so key 8 still counts as held.
    EXPECT_THAT(input.keysDown(), ::testing::ElementsAre(8));
    EXPECT_EQ(events[4].wheel1, -3);
    input.warpPointer({5.5, 6.5});
    EXPECT_EQ(sim().input().pointerLocation(), (os::PointF{5.5, 6.5}));

    // Without screens of its own the pointer keeps to the Mac's displays.
    input.setScreenBounds(nullptr);
    const auto main = sim().displays().bounds(sim().displays().onlineDisplays(8)->front());
    ASSERT_TRUE(main);
    input.postMouse(EventTap::Session, EventType::MouseMoved, {main->width + 500, 20}, MouseButton::Left, 0);
    EXPECT_EQ(input.pointerLocation(), (os::PointF{main->x + main->width - 1, 20}));
    // The machine outlives this test, and later tests must not be left on a clock that nobody
    // advances.
    sim().useSystemClock();
}

TEST(SimCursorTest, ArrowPictureAndControls) {
    auto& cursor = sim().simCursor();
    cursor.reset();
    const auto image = sim().cursor().currentSystemCursor();
    ASSERT_TRUE(image);
    Picture arrow;
    ASSERT_TRUE(readPng(image->png, arrow));
    EXPECT_EQ(arrow.width, 16u);
    EXPECT_EQ(arrow.height, 20u);
    // In a picture 16 pixels wide, (4, 4) is pixel 68, so its alpha is byte 275.
    EXPECT_EQ(arrow.rgba[(4 * 16 + 4) * 4 + 3], 255) << "the tip is at the hot spot";
    EXPECT_EQ(image->hotSpot, (os::PointF{4, 4}));

    const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    // Eight bytes make two pixels; 3 by 1 would need twelve.
    EXPECT_FALSE(cursor.setPicturePixels(3, 1, pixels, {0, 0})) << "pixels of another size";
    ASSERT_TRUE(cursor.setPicturePixels(2, 1, pixels, {1, 0}));
    Picture two;
    ASSERT_TRUE(readPng(sim().cursor().currentSystemCursor()->png, two));
    // The alphas 4 and 8 come back with their colours unscaled, so the trip through PNG loses
    // nothing.
    EXPECT_EQ(two.rgba, pixels);

    cursor.setVisible(false);
    EXPECT_FALSE(sim().cursor().currentSystemCursor());
    cursor.setDrawnInFramebuffer(true);
    EXPECT_TRUE(sim().cursor().isDrawnInFramebuffer());
    cursor.reset();
}

TEST(SimAudioTest, SettingsAndDevices) {
    auto& audio = sim().simAudio();
    audio.reset();
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    } cases[] = {
        {"loopback_audio", "absent", true},    {"loopback_audio", "present", true}, {"loopback_audio", "maybe", false},
        {"airplay_audio_device", "present", true}, {"loopback_audio_format", "int16 1 22050", true},
        {"loopback_audio_format", "float32 2", false}, {"loopback_audio_format", "float32 2 44100 x", false},
        {"loopback_audio_format", "double 2 44100", false}, {"builtin_output_name", "", false},
    };
    // The rows run in order and build on each other: the AirPlay row adds the device looked up
    // next, and the accepted "int16 1 22050" must survive the refused formats after it, as the
    // stream format below shows.
    for (const auto& c : cases) EXPECT_EQ(sim().configure(c.key, c.value), c.ok) << c.key << " = " << c.value;
    EXPECT_NE(audio.deviceId(SimAudio::kAirPlayDeviceName), 0u);
    os::AudioStreamFormat f;
    ASSERT_EQ(audio.streamFormat(audio.deviceId(SimAudio::kLoopbackName), os::AudioScope::Input, f), 0);
    EXPECT_EQ(f, os::int16PcmFormat(22050, 1));
    EXPECT_NE(audio.streamFormat(audio.deviceId(SimAudio::kBuiltInOutputName), os::AudioScope::Input, f), 0)
        << "the built-in output has no input";

    // Losing the default output falls back to the first output device, with a notice.
    std::atomic<int> notices = 0;
    // The counter comes in through the void pointer. The same function and pointer pair is passed
    // again to remove the listener.
    auto listener = [](void* n) { ++*static_cast<std::atomic<int>*>(n); };
    ASSERT_EQ(audio.addDefaultOutputListener(listener, &notices), 0);
    ASSERT_TRUE(audio.setDefaultOutputByName(SimAudio::kAirPlayDeviceName));
    // Notices can lag behind the change, so each change is waited out before the next step.
    ASSERT_TRUE(audio.waitForNotifications());
    ASSERT_TRUE(audio.removeDevice(SimAudio::kAirPlayDeviceName));
    ASSERT_TRUE(audio.waitForNotifications());
    EXPECT_EQ(audio.defaultOutputName(), SimAudio::kBuiltInOutputName);
    EXPECT_GE(notices.load(), 1);
    // The listener has to go before notices leaves scope, because it was registered with that
    // variable's address.
    EXPECT_EQ(audio.removeDefaultOutputListener(listener, &notices), 0);
    audio.reset();
}

TEST(SimAudioTest, InputUnitDeliversTheTwoTones) {
    auto& audio = sim().simAudio();
    audio.reset();
    const os::AudioDeviceId loopback = audio.deviceId(SimAudio::kLoopbackName);
    std::vector<os::AudioBufferLayout> layout;
    ASSERT_EQ(audio.streamConfiguration(loopback, os::AudioScope::Input, layout), 0);
    ASSERT_EQ(layout.size(), 1u);
    // Two channels of four-byte floats, interleaved in one buffer, take 8 bytes a frame.
    EXPECT_EQ(layout[0].byteSize, SimAudio::kFramesPerCycle * 8);

    std::unique_ptr<os::AudioInputUnit> unit;
    ASSERT_EQ(audio.newInputUnit(unit), 0);
    os::AudioBufferList buffers = os::AudioBufferList::forLayout(layout);
    std::mutex lock;
    std::vector<float> captured;
    std::atomic<bool> signalsBlocked = false;
    ASSERT_EQ(unit->setCurrentDevice(loopback), 0);
    // The unit only announces frames; the callback fetches them with render() and passes on any
    // error status. It captures locals by reference, so the unit has to be stopped before they go.
    ASSERT_EQ(unit->setInputCallback([&](uint32_t frames) {
        if (auto s = unit->render(frames, buffers)) return s;
        sigset_t mask;
        // With a null set pthread_sigmask changes nothing and just reports the calling thread's
        // mask, here that of the thread running the callback.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        signalsBlocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
        std::lock_guard<std::mutex> g(lock);
        const auto* f = reinterpret_cast<const float*>(buffers.buffers[0].data.data());
        captured.insert(captured.end(), f, f + buffers.buffers[0].byteSize / 4);
        return 0;
    }), 0);
    // The format is accepted here; that it differs from the device's float stream comes out only
    // at start().
    ASSERT_EQ(unit->setStreamFormat(os::int16PcmFormat(44100, 2)), 0);
    EXPECT_EQ(unit->start(), os::kAudioDeviceUnsupportedFormatError) << "the unit converts nothing";
    ASSERT_EQ(unit->setStreamFormat(os::floatPcmFormat(44100, 2)), 0);
    ASSERT_EQ(unit->start(), 0);
    EXPECT_EQ(audio.runningInputUnits(), 1);
    // Waits about 5 s at most (1000 sleeps of 5 ms). The inner braces release the lock before each
    // sleep, so the callback is not held up. 16384 floats are 8192 stereo frames, roughly 0.19 s
    // of sound.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (captured.size() >= 16384) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(unit->stop(), 0);
    EXPECT_EQ(audio.runningInputUnits(), 0);
    ASSERT_GE(captured.size(), 16384u);
    EXPECT_TRUE(signalsBlocked) << "the system's threads leave the process's signals to the program";
    const std::span<const float> first(captured.data(), 16384);
    // Channel 0 carries the 1000 Hz tone and channel 1 the 440 Hz one, so swapped or mixed
    // channels would fail here.
    EXPECT_GT(toneShare(channel(first, 2, 0), 1000, 44100), 0.95);
    EXPECT_GT(toneShare(channel(first, 2, 1), 440, 44100), 0.95);

    // 16 bytes hold two stereo float frames, fewer than a cycle delivers, so render() has to
    // refuse.
    os::AudioBufferList small = os::AudioBufferList::forLayout({{2, 16}});
    EXPECT_EQ(unit->render(SimAudio::kFramesPerCycle, small), os::kAudioParameterError) << "never past the room given";
    unit.reset();
    EXPECT_EQ(audio.liveInputUnits(), 0);
}

}  // namespace
