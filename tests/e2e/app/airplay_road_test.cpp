// The extended desktop from 10.13 end to end: the application with the real
// engine in the test host, the simulated Mac's own AirPlay sender, and
// device-sim as a device that asks for an extended desktop. The AirPlay screen
// has to appear, become a separate display, take the device's size through the
// display-settings page's mode change, be captured and sent at that size, and
// go away with the device.
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "app_road.h"
#include "support/file_text.h"

namespace {

using namespace app_road;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kAirPlayScreen = "name=\"NuvariDisplay";

// The engine's display requests to the application.
std::string displayRequest(int client, int subType) {
    return "noti client=" + std::to_string(client) + " type=4 subtype=" + std::to_string(subType) + " ";
}
constexpr int kChangeResolution = 1280, kEnableAirPlay = 1281, kDisableAirPlay = 1282;

struct Road {
    const char* version;
    bool ask;          // the user is asked through the connect popup instead of an auto-connect code
    const char* size;  // the device's; the AirPlay screen starts in 1920x1080
    const char* name;
};

class AirPlayRoadTest : public AppRoadTest, public ::testing::WithParamInterface<Road> {
protected:
    // The engine's trace file, where the application's lines go too.
    std::string trace() {
        const auto folder = home_ / "data/Zelkora/NuvariCore";
        return readFileText(folder / "FENNIMAR-1.log") + readFileText(folder / "FENNIMAR-0.log");
    }
    // The device's first decoded frame of that size; nothing when none came.
    std::optional<std::string> frameOfSize(Program& device, const std::string& size) {
        for (int i = 0; i < 2000; ++i) {
            const auto frame = device.waitFor("frame n=");
            if (!frame) return std::nullopt;
            if (frame->find(" size=" + size + " ") != std::string::npos) return frame;
        }
        return std::nullopt;
    }
    // The system's AirPlay sender ends its session on a thread of its own, and
    // takes the screen off the list before its state turns idle. Asks for both
    // until the screen is gone and the sender idle; the last answers.
    std::pair<std::string, std::string> displaysAndSenderOnceTheAirPlaySessionEnded() {
        std::string displays, sender;
        for (int i = 0; i < 100; ++i) {
            displays = command("displays", "displays");
            sender = command("airplay", "airplay ");
            if (displays.find(kAirPlayScreen) == std::string::npos && startsWith(sender, "airplay state=idle ")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return {displays, sender};
    }
};

TEST_P(AirPlayRoadTest, ADeviceAskingForAnExtendedDesktopGetsTheAirPlayScreenUntilItLeaves) {
    extraSimConfig_ = "accessibility = granted\nscreen_recording = granted\nloopback_audio = present\n";
    const Road road = GetParam();
    auto& app = startApp(road.version);
    if (!road.ask) command("option auto-connect 4821");
    EXPECT_THAT(command("displays", "displays"), Not(HasSubstr(kAirPlayScreen)));

    const std::string size = road.size;
    const bool resized = size != "1920x1080";
    auto device = startDevice({"--code=4821", "--name=Tab", "--extend=on", "--native=" + size, "--size=" + size,
                               "--timeout-ms=30000", "--confirm-timeout-ms=30000", "--frame-lines", "probe",
                               "connect", "describe", road.ask ? "confirm-ask" : "confirm", "srv-info", "resolution",
                               "start", "extend=on:" + size, "srv-info/displays=2", "resolution=" + size + ":2:1",
                               "frames=3", "wait=60000"});
    if (road.ask) {
        // Accepted in the popup: the engine switches the display on before the device hears the answer.
        ASSERT_TRUE(app.waitFor("popup shown type=2 "));
        command("press 2 left");
    }
    const auto frame = frameOfSize(*device, size);
    ASSERT_TRUE(frame) << "no frame of the requested size; device-sim said:" << device->transcript();
    EXPECT_THAT(*frame, HasSubstr("key=1")) << "a new size starts with a key frame";
    // A fault in the stream ends device-sim with a violation at once; a few
    // more frames make sure the stream goes on.
    EXPECT_TRUE(device->waitFor("frame n=") && device->waitFor("frame n=")) << device->transcript();

    // The system shows the AirPlay screen at that size, separate, streamed to by its sender.
    const std::string shown = command("displays", "displays");
    EXPECT_THAT(shown, HasSubstr("size=" + size + " scale=1 mirror=0 " + kAirPlayScreen)) << shown;
    EXPECT_THAT(command("airplay", "airplay "), StartsWith("airplay state=streaming "));
    EXPECT_TRUE(app.saw(displayRequest(0, kEnableAirPlay)));
    EXPECT_EQ(app.saw(displayRequest(1, kChangeResolution)), resized);
    const std::string during = trace();
    for (const char* line : {"airplay service started", "connect success, retry_count: "}) EXPECT_THAT(during, HasSubstr(line));
    if (resized) {
        EXPECT_THAT(during, HasSubstr("normal requested and found matched normal display mode"));
        EXPECT_THAT(during, HasSubstr("found match"));
    } else {
        EXPECT_THAT(during, HasSubstr("resolution match; display change not required"));
    }
    EXPECT_THAT(during, Not(HasSubstr("airplay service stopped")));

    // The last device leaves: the receiver stops, the system's AirPlay screen goes.
    device->child().signal(SIGTERM);
    finish(*device);
    EXPECT_TRUE(app.waitFor(noti(1, kStop)));
    EXPECT_TRUE(app.waitFor(displayRequest(0, kDisableAirPlay)));
    const auto [displays, sender] = displaysAndSenderOnceTheAirPlaySessionEnded();
    EXPECT_THAT(displays, Not(HasSubstr(kAirPlayScreen)));
    EXPECT_THAT(sender, StartsWith("airplay state=idle "));
    EXPECT_THAT(trace(), HasSubstr("airplay service stopped"));
    EXPECT_FALSE(app.saw("error"));
    quitThroughTheMenu();
}

INSTANTIATE_TEST_SUITE_P(FromHighSierra, AirPlayRoadTest,
                         ::testing::Values(Road{"10.13", false, "2048x1536", "HighSierra"},
                                           Road{"10.15", false, "2048x1536", "Catalina"},
                                           Road{"10.15", true, "2048x1536", "CatalinaAskingTheUser"},
                                           Road{"10.13", false, "1920x1080", "HighSierraInTheFirstSize"}),
                         [](const auto& info) { return std::string(info.param.name); });

class AirPlaySizeTest : public AirPlayRoadTest {};

// With HiDPI on, the device's size is the AirPlay screen's size in pixels:
// the display-settings page sets the HiDPI mode of half as many points, and
// the engine's next check finds it. HiDPI goes on once the screen is up and
// separate, as the page sets the option from the screen's mode when it comes.
TEST_F(AirPlaySizeTest, WithHidpiTheDevicesPixelsComeInAHidpiModeTheEngineFinds) {
    extraSimConfig_ = "accessibility = granted\nscreen_recording = granted\nloopback_audio = present\n";
    startApp("10.13");
    command("option auto-connect 4821");
    const std::string size = "2048x1536";
    auto device = startDevice({"--code=4821", "--name=Tab", "--extend=on", "--native=1920x1080", "--size=1920x1080",
                               "--timeout-ms=30000", "--confirm-timeout-ms=30000", "--frame-lines", "probe",
                               "connect", "describe", "confirm", "start", "extend=on:1920x1080",
                               "resolution=1920x1080:2:1", "frames=2", "wait=3000", "extend=on:" + size,
                               "srv-info/displays=2", "resolution=" + size + ":2:1", "frames=3", "wait=60000"});
    ASSERT_TRUE(device->waitFor("step 9 wait")) << device->transcript();
    command("option hidpi on");
    const auto frame = frameOfSize(*device, size);
    ASSERT_TRUE(frame) << "no frame of the requested size; device-sim said:" << device->transcript();
    ASSERT_TRUE(device->waitFor("step 14 wait")) << device->transcript();
    EXPECT_THAT(command("displays", "displays"), HasSubstr("size=" + size + " scale=2 mirror=0 " + kAirPlayScreen));
    const std::string during = trace();
    EXPECT_THAT(during, HasSubstr("requested; width: 2048, height: 1536, hidpi: 1"));
    EXPECT_THAT(during, HasSubstr("hidpi requested and found matched hidpi display mode"));
    // Checked before the page had set the mode, maybe, but found once it had.
    EXPECT_THAT(during, HasSubstr("] found match"));
    EXPECT_THAT(during, Not(HasSubstr("not found match, loop_count: 4")));
    device->child().signal(SIGTERM);
    finish(*device);
    quitThroughTheMenu();
}

// A size the AirPlay screen has no mode for: the display-settings page cannot
// set it, nor can SET_RESOLUTION; the screen keeps the size it came up in and
// the device gets its frames at that size.
TEST_F(AirPlaySizeTest, ASizeTheAirPlayScreenCannotTakeLeavesItsSizeAndItsFramesComing) {
    extraSimConfig_ = "accessibility = granted\nscreen_recording = granted\nloopback_audio = present\n";
    startApp("10.13");
    command("option auto-connect 4821");
    const std::string size = "1600x1000";
    auto device = startDevice({"--code=4821", "--name=Tab", "--extend=on", "--native=" + size, "--size=" + size,
                               "--timeout-ms=30000", "--confirm-timeout-ms=30000", "--frame-lines", "probe",
                               "connect", "describe", "confirm", "srv-info", "resolution", "start",
                               "extend=on:" + size, "srv-info/displays=2", "resolution=" + size + ":2:1", "frames=3",
                               "wait=60000"});
    const auto frame = frameOfSize(*device, "1920x1080");
    ASSERT_TRUE(frame) << "no frame of the AirPlay screen's size; device-sim said:" << device->transcript();
    EXPECT_THAT(command("displays", "displays"), HasSubstr("size=1920x1080 scale=1 mirror=0 " + std::string(kAirPlayScreen)));
    device->child().signal(SIGTERM);
    finish(*device);
    quitThroughTheMenu();
}

}  // namespace
