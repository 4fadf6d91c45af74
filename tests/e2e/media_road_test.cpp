// The Mac's media and the device's input, end to end: engine-host runs the
// engine on the simulated Mac and prints every event the Mac is given;
// device-sim plays the device, sends its reports and decodes what it gets.
// Both run as programs in a network of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_road.h"
#include "support/file_text.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

class MediaRoadTest : public EngineRoadTest {
protected:
    // engine-host accepting the devices' code and printing the Mac's input events.
    void startInputHost() { startHost({"--auto-connect", "1234", "--input-lines"}); }
    // A device that asks for sound before the engine's sound thread has made
    // its capture and encoder is refused sound (the application hears of it);
    // the engine's log file tells when they are made.
    bool soundReady() const {
        const auto log = home / "data" / "Zelkora" / "NuvariCore" / "FENNIMAR-0.log";
        for (int i = 0; i < 500; ++i) {
            if (readFileText(log).find("audio_frame_size: 9216") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Runs device-sim to its end (it must exit 0): what it printed.
    std::vector<std::string> deviceLines(std::vector<std::string> args) {
        args.insert(args.begin(), "--code=1234");
        std::vector<std::string> lines;
        finish(*startDevice(args), lines);
        return lines;
    }
    // The next n input lines of the host (other lines are passed over).
    std::vector<std::string> hostInput(size_t n) {
        std::vector<std::string> seen;
        for (int i = 0; i < 10000 && seen.size() < n; ++i) {
            auto line = host_->readLine();
            if (!line) break;
            if (line->rfind("input ", 0) == 0) seen.push_back(*line);
        }
        return seen;
    }
};

// What the device holds down reaches the Mac as key events in the order of the
// reports, modifiers as flags, and whatever it still holds when it goes is let go.
TEST_F(MediaRoadTest, TheDevicesKeysArriveAsTheMacsEventsInOrder) {
    startInputHost();
    deviceLines({"connect", "describe", "confirm", "start", "key=ctrl+c", "key", "key=shift+a+b", "key=shift+b+return",
                 "ping", "disconnect"});
    const std::vector<std::string> expected = {
        "input n=1 type=key-down tap=hid key=8 flags=0x40000",   // c with control
        "input n=2 type=key-up tap=hid key=59 flags=0x0",        // control, then c
        "input n=3 type=key-up tap=hid key=8 flags=0x0",         //
        "input n=4 type=key-down tap=hid key=0 flags=0x20000",   // a and b with shift
        "input n=5 type=key-down tap=hid key=11 flags=0x20000",  //
        "input n=6 type=key-up tap=hid key=0 flags=0x0",         // a let go, return pressed
        "input n=7 type=key-down tap=hid key=36 flags=0x20000",  //
        "input n=8 type=key-up tap=hid key=56 flags=0x0",        // the device went: shift, b, return
        "input n=9 type=key-up tap=hid key=11 flags=0x0",        //
        "input n=10 type=key-up tap=hid key=36 flags=0x0",
    };
    EXPECT_THAT(hostInput(expected.size()), ElementsAreArray(expected));
}

// The pointer reports of a device showing the Mac's 1280 x 800 screen become
// the Mac's mouse events in order (each press with its move first, the
// repeated releases that make sure the system saw the button go up, a move
// before the scroll); a button still held when the device goes is let go.
// The cursor follows: the device gets the picture with its corner at the
// pointer less the hot spot (4, 4).
TEST_F(MediaRoadTest, TheDevicesClicksArriveAsTheMacsEventsInOrderAndTheCursorFollows) {
    startInputHost();
    const auto png = home / "cursor.png";
    const auto lines =
        deviceLines({"--cursor-png=" + png.string(), "connect", "describe", "confirm", "start", "resolution",
                     "abs=100,100", "abs=100,100,left", "abs=300,200,left", "abs=300,200", "abs=900,600,right",
                     "abs=900,600", "wheel=3", "cursor-at=896,596", "abs=500,400,left", "ping", "disconnect"});
    const std::vector<std::string> expected = {
        "input n=1 type=moved tap=session x=100 y=100 button=left clicks=0",
        "input n=2 type=moved tap=session x=100 y=100 button=left clicks=0",  // the press
        "input n=3 type=left-down tap=session x=100 y=100 button=left clicks=0",
        "input n=4 type=left-dragged tap=session x=300 y=200 button=left clicks=0",
        "input n=5 type=left-up tap=session x=300 y=200 button=left clicks=0",  // the release, twice
        "input n=6 type=left-up tap=session x=300 y=200 button=left clicks=0",
        "input n=7 type=moved tap=session x=300 y=200 button=left clicks=0",
        "input n=8 type=moved tap=session x=900 y=600 button=left clicks=0",  // the right press
        "input n=9 type=right-down tap=session x=900 y=600 button=right clicks=0",
        "input n=10 type=right-up tap=session x=900 y=600 button=right clicks=0",  // three times
        "input n=11 type=right-up tap=session x=900 y=600 button=right clicks=0",
        "input n=12 type=right-up tap=session x=900 y=600 button=right clicks=0",
        "input n=13 type=moved tap=session x=900 y=600 button=left clicks=0",  // the scroll
        "input n=14 type=scroll tap=hid wheel=3,0",
        "input n=15 type=moved tap=session x=500 y=400 button=left clicks=0",  // held as the device goes
        "input n=16 type=left-down tap=session x=500 y=400 button=left clicks=0",
        "input n=17 type=left-up tap=session x=500 y=400 button=left clicks=0",
    };
    EXPECT_THAT(hostInput(expected.size()), ElementsAreArray(expected));
    EXPECT_THAT(lines,
                testing::Contains(testing::AllOf(HasSubstr("found=1 x=896 y=596 type=1"), HasSubstr("picture=16x20"))));
    const std::string picture = readFileText(png);
    EXPECT_EQ(picture.substr(0, 4), "\x89PNG");
}

// A key the device holds when the Mac goes to sleep is let go with the
// session that the sleep ends.
TEST_F(MediaRoadTest, AKeyHeldWhenTheMacSleepsIsLetGo) {
    startInputHost();
    auto device =
        startDevice({"--code=1234", "connect", "describe", "confirm", "start", "key=a", "ping", "wait-closed"});
    // The ping's answer comes after the key was handled.
    ASSERT_TRUE(device->readUntil("ok ping"));
    EXPECT_THAT(hostInput(1), ElementsAreArray({"input n=1 type=key-down tap=hid key=0 flags=0x0"}));
    host_->send("sleep");
    EXPECT_THAT(hostInput(1), ElementsAreArray({"input n=2 type=key-up tap=hid key=0 flags=0x0"}));
    std::vector<std::string> lines;
    EXPECT_EQ(finish(*device, lines), 0) << "the device saw the Mac close its connections";
    host_->send("wake");
}

// The Mac's sound as the device decodes it: 1 kHz on the left and 440 Hz on
// the right; nothing while the device shows another page or turned sound off,
// and the sound comes back when it returns to the display page or asks again.
TEST_F(MediaRoadTest, TheMacsSoundReachesTheDeviceOnlyOnItsDisplayPageWhileSoundIsOn) {
    startInputHost();
    ASSERT_TRUE(soundReady());
    const auto lines =
        deviceLines({"--sound=on", "connect", "describe", "confirm", "start", "sound-ms=500", "tone=1000,440", "page=2",
                     "ping", "wait=300", "sound-ms/none", "page=1", "sound-ms=300", "sound=off", "wait=300",
                     "sound-ms/none", "sound=on", "sound-ms=300", "disconnect"});
    // The tone step itself fails the device unless each channel carries its tone.
    EXPECT_THAT(lines, testing::Contains("ok tone=1000,440"));
    EXPECT_THAT(lines, testing::Contains(HasSubstr("tone channel=left freq=")));
    EXPECT_THAT(lines, testing::Contains("ok sound-ms/none").Times(2));
}

// A device that does not ask for sound hears nothing, and nothing is captured for it.
TEST_F(MediaRoadTest, ADeviceThatAsksForNoSoundGetsNone) {
    startInputHost();
    ASSERT_TRUE(soundReady());
    deviceLines({"--sound=off", "connect", "describe", "confirm", "start", "wait=300", "sound-ms/none", "disconnect"});
}

}  // namespace
