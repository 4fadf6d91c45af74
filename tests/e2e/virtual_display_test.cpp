// The extended desktop below 10.13, end to end: the engine switches the
// virtual display driver's screen on for a device that asks for an extended
// desktop, in the mode of the device's size, captures it and sends it;
// SET_RESOLUTION changes its mode; the screen goes when the last device has
// gone or asks for no extended desktop, and when the Mac sleeps. engine-host
// prints the simulated Mac's screens on request; device-sim decodes every
// frame and prints its size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine_road.h"

namespace {

using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A device that stays connected while the test looks at the Mac: its output
// is read on a thread of its own, so that a device printing a line a frame
// never waits for a full pipe while the test talks to the host.
class RunningDevice {
public:
    explicit RunningDevice(std::unique_ptr<ChildProcess> device) : device_(std::move(device)) {
        reader_ = std::thread([this] {
            for (int i = 0; i < 200000; ++i) {
                auto line = device_->readLine(std::chrono::seconds(60));
                std::lock_guard<std::mutex> g(mutex_);
                if (!line) break;
                lines_.push_back(*line);
                changed_.notify_all();
            }
            std::lock_guard<std::mutex> g(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~RunningDevice() { end(); }

    // True once the device printed a line starting with prefix.
    bool waitFor(const std::string& prefix) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_ || saidLocked(prefix); });
        return saidLocked(prefix);
    }
    // Ends the device's waiting step, unless the device has ended on its own: its exit status.
    std::optional<int> end() {
        if (!reader_.joinable()) return status_;
        bool done;
        {
            std::lock_guard<std::mutex> g(mutex_);
            done = saidLocked("exit ");
        }
        if (!done) device_->signal(SIGINT);
        reader_.join();
        status_ = device_->wait();
        if (status_ != 0) ADD_FAILURE() << "device-sim said:" << text();
        return status_;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }
    std::string text() {
        std::string all;
        for (const auto& l : lines()) all += "\n  " + l;
        return all;
    }

private:
    bool saidLocked(const std::string& prefix) const {
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    std::unique_ptr<ChildProcess> device_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::optional<int> status_;
};

// The sizes of the decoded frames in the order they came, each run of frames
// of one size counted once.
std::vector<std::string> frameSizes(const std::vector<std::string>& lines) {
    static const std::regex frame(R"(^frame n=\d+ .* size=(\d+x\d+) )");
    std::vector<std::string> sizes;
    for (const auto& l : lines) {
        std::smatch m;
        if (std::regex_search(l, m, frame) && (sizes.empty() || sizes.back() != m[1].str())) sizes.push_back(m[1]);
    }
    return sizes;
}

class ExtendedDesktopTest : public EngineRoadTest {
protected:
    void startMac() { startHost({"--auto-connect", "1234", "--sim", "system_version=10.12.6"}); }

    // The simulated Mac's screens, once its graphics stack has taken in every
    // change of the driver: one "screen ..." line each.
    std::vector<std::string> screens() {
        host_->send("screens");
        std::vector<std::string> listed;
        for (const auto& line : hostUntil("screens count="))
            if (line.rfind("screen id=", 0) == 0) listed.push_back(line);
        return listed;
    }
    // The driver's screen as "WxH", or empty when there is none.
    std::string virtualScreen() {
        static const std::regex driver(R"(^screen id=\d+ size=(\d+x\d+) scale=\d+ location=".*zkvdisp.*")");
        std::string size;
        for (const auto& line : screens()) {
            std::smatch m;
            if (std::regex_search(line, m, driver)) size = m[1];
        }
        return size;
    }
    // The engine switches the display off on its own threads after the device
    // has gone: looked at again for a while.
    std::string virtualScreenOnceGone() {
        std::string size = virtualScreen();
        for (int i = 0; i < 100 && !size.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            size = virtualScreen();
        }
        return size;
    }
    RunningDevice extendingDevice(const std::string& size, std::vector<std::string> steps) {
        // The confirmation waits while the engine looks for the display and its size.
        std::vector<std::string> args = {"--code=1234", "--extend=on", "--size=" + size, "--frame-lines",
                                         "--timeout-ms=20000", "connect", "describe", "confirm"};
        args.insert(args.end(), steps.begin(), steps.end());
        args.push_back("wait=60000");
        return RunningDevice(startDevice(args));
    }
};

TEST_F(ExtendedDesktopTest, TheExtendedDesktopIsOnWhileADeviceUsesItInTheModeItAskedFor) {
    startMac();
    EXPECT_EQ(virtualScreen(), "");

    // The driver's screen comes second, after the Mac's own (1280x800).
    RunningDevice extended = extendingDevice(
        "1366x768", {"resolution=1366x768:2:1", "start", "frames=3", "resolution=768x1024:2:1", "frames=5"});
    ASSERT_TRUE(extended.waitFor("step 9 wait")) << extended.text();
    EXPECT_EQ(virtualScreen(), "768x1024");
    EXPECT_THAT(frameSizes(extended.lines()), ElementsAre("1366x768", "768x1024")) << extended.text();
    // What was captured is the screen's own picture, drawn into the driver's memory, with its frame counter.
    EXPECT_THAT(extended.lines(), Contains(ContainsRegex("^frame n=[0-9]+ .* size=768x1024 counter=[0-9]+ ")));

    EXPECT_EQ(extended.end(), 0);
    EXPECT_EQ(virtualScreenOnceGone(), "");
}

TEST_F(ExtendedDesktopTest, ADeviceThatNoLongerExtendsTheDesktopSwitchesTheDisplayOff) {
    startMac();
    RunningDevice device = extendingDevice("1280x1024", {"resolution=1280x1024:2:1", "start", "frames=2", "extend=off"});
    ASSERT_TRUE(device.waitFor("step 8 wait")) << device.text();
    EXPECT_EQ(virtualScreen(), "");
    EXPECT_THAT(frameSizes(device.lines()), Contains("1280x1024")) << device.text();
    EXPECT_EQ(device.end(), 0);
}

TEST_F(ExtendedDesktopTest, SleepSwitchesTheDisplayOffAndWakeDoesNotBringItBack) {
    startMac();
    RunningDevice device = extendingDevice("1280x1024", {"resolution=1280x1024:2:1", "start", "frames=2"});
    ASSERT_TRUE(device.waitFor("step 7 wait")) << device.text();
    ASSERT_EQ(virtualScreen(), "1280x1024");
    host_->send("sleep");
    EXPECT_EQ(hostUntil("request sleep").back(), "request sleep result=0");
    EXPECT_EQ(virtualScreen(), "");
    host_->send("wake");
    EXPECT_EQ(hostUntil("request wake").back(), "request wake result=0");
    EXPECT_EQ(virtualScreen(), "");
    // The Mac closed the device's connections, which ends its waiting.
    EXPECT_TRUE(device.waitFor("exit 0")) << device.text();
    EXPECT_EQ(device.end(), 0);
}

TEST_F(ExtendedDesktopTest, ASizeTheDriverLacksGetsItsDefaultModeAndTheApplicationIsAskedForIt) {
    startMac();
    RunningDevice device = extendingDevice("1000x700", {"resolution=1024x768:2:1", "start", "frames=2"});
    ASSERT_TRUE(device.waitFor("step 7 wait")) << device.text();
    EXPECT_EQ(virtualScreen(), "1024x768");
    EXPECT_THAT(frameSizes(device.lines()), ElementsAre("1024x768")) << device.text();
    EXPECT_EQ(device.end(), 0);
    EXPECT_THAT(host_->lines(), Contains(HasSubstr("subtype=NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION size=8 "
                                                   "data=e803bc0200000000 width=1000 height=700 hidpi=0")));
    EXPECT_EQ(virtualScreenOnceGone(), "");
}

// A size the driver has no mode for, asked for again by SET_RESOLUTION: the
// mode change fails, the display keeps its size, and its frames still come.
TEST_F(ExtendedDesktopTest, ASizeTheDisplayCannotTakeLeavesItsSizeAndItsFramesComing) {
    startMac();
    RunningDevice device = extendingDevice("1600x1000", {"resolution=1600x1000:2:1", "start", "frames=2"});
    ASSERT_TRUE(device.waitFor("step 7 wait")) << device.text();
    EXPECT_EQ(virtualScreen(), "1024x768");
    EXPECT_THAT(frameSizes(device.lines()), ElementsAre("1024x768")) << device.text();
    EXPECT_EQ(device.end(), 0);
}

// With HiDPI on, the device's size is the display's size in pixels: the
// driver's HiDPI mode of those pixels comes on and is taken as the size asked
// for, without a further request to the application.
TEST_F(ExtendedDesktopTest, WithHidpiTheHidpiModeOfTheDevicesPixelsIsTakenAsItIs) {
    startHost({"--auto-connect", "1234", "--hidpi", "--sim", "system_version=10.12.6"});
    RunningDevice device = extendingDevice("2048x1536", {"resolution=2048x1536:2:1", "start", "frames=2"});
    ASSERT_TRUE(device.waitFor("step 7 wait")) << device.text();
    EXPECT_THAT(screens(), Contains(ContainsRegex("^screen id=[0-9]+ size=2048x1536 scale=2 location=\".*zkvdisp")));
    EXPECT_THAT(frameSizes(device.lines()), ElementsAre("2048x1536")) << device.text();
    EXPECT_EQ(device.end(), 0);
    EXPECT_THAT(host_->lines(), Not(Contains(HasSubstr("NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION"))));
}

}  // namespace
