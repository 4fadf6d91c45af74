// The main job takes a USB device that comes while it runs: the application
// runs as scripts/run-app.sh runs it, the real adb tool and its server (on a
// port of the test's own) reach the fake device daemon, which bridges to
// device-sim, and sim-usb plugs the device's cable into the application's
// simulated Mac. The engine's watch hears of it and finds the device.
#include <chrono>
#include <thread>

#include "app_road.h"
#include "support/file_text.h"

#if defined(ADB_PATH) && defined(PYTHON_PATH) && defined(FAKE_ADBD_PATH)

namespace {

using namespace app_road;
using namespace std::chrono_literals;

constexpr const char* kServerPort = "25037";
constexpr int kDaemonPort = 25555;
// device-sim serves its port N at N + 20000; the daemon adds the same.
constexpr int kDeviceOffset = 20000;
const std::string kSerial = "127.0.0.1:" + std::to_string(kDaemonPort);

class UsbMainJobTest : public AppRoadTest {
protected:
    void SetUp() override {
        AppRoadTest::SetUp();
        if (HasFatalFailure()) return;
        // Every adb of this test, the application's included, talks to this server only,
        // which keeps its log in the temporary folder: the test's own.
        setenv("ANDROID_ADB_SERVER_PORT", kServerPort, 1);
        setenv("TMPDIR", home_.path().c_str(), 1);
        // The tools reach the main job's simulated Mac, which keeps its files here.
        setenv("XDG_DATA_HOME", (home_ / "user/data").c_str(), 1);
    }
    void TearDown() override {
        if (job_) {
            job_->child().signal(SIGTERM);
            job_->child().wait();
        }
        run(ADB_PATH, {"kill-server"});
        if (daemon_) daemon_->signal(SIGTERM);
        if (HasFailure() && job_) std::printf("the main job said:%s\n", job_->transcript().c_str());
        AppRoadTest::TearDown();
    }

    // Runs a program to its end: what it printed and its status.
    static std::pair<std::string, int> run(const std::string& program, const std::vector<std::string>& args) {
        ChildProcess tool(program, args);
        std::string printed;
        while (auto line = tool.readLine(20s)) printed += *line + "\n";
        return {printed, tool.wait().value_or(-1)};
    }
    // Waits for the application's trace file to hold text.
    bool traced(const std::string& text) {
        const auto log = home_ / "user/data/Zelkora/NuvariCore/FENNIMAR-0.log";
        for (int i = 0; i < 300; ++i) {
            if (readFileText(log).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::unique_ptr<Program> job_;
    std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(UsbMainJobTest, ADevicePluggedInWhileTheApplicationRunsGetsItsSession) {
    std::ofstream(home_ / "sim.conf") << "adb_on_path = host\npreferred_languages = en-US\n";
    job_ = std::make_unique<Program>(RUN_APP_SCRIPT, std::vector<std::string>{BUILD_FOLDER, (home_ / "user").string()});
    ASSERT_TRUE(job_->waitFor("with the auto-connect code ")) << "the main job did not start";
    ASSERT_TRUE(answersProbes()) << "the application never answered a probe";

    // A cable of another kind: it reaches the engine's watch, and no session comes of it.
    ASSERT_EQ(run(SIM_USB_PATH, {"attach", "Keyboard", "Keyboard Interface"}),
              std::make_pair(std::string("attached id=1\n"), 0));
    ASSERT_TRUE(traced("device added, deviceName: Keyboard Interface"));

    // The phone: adb's server hears of it, then its cable is plugged in.
    daemon_ = std::make_unique<ChildProcess>(
        PYTHON_PATH, std::vector<std::string>{FAKE_ADBD_PATH, "--port", std::to_string(kDaemonPort), "--offset",
                                              std::to_string(kDeviceOffset)});
    ASSERT_EQ(daemon_->readLine(), "listening " + std::to_string(kDaemonPort));
    EXPECT_EQ(run(ADB_PATH, {"connect", kSerial}).first, "connected to " + kSerial + "\n");
    auto device = startDevice({"--usb-port=" + std::to_string(5110 + kDeviceOffset), "--confirm-timeout-ms=20000",
                               "--name=Pixel", "usb", "describe", "confirm-usb", "resolution", "start", "frames=2",
                               "stop"});
    ASSERT_EQ(run(SIM_USB_PATH, {"attach", "Phone", "ADB Interface"}),
              std::make_pair(std::string("attached id=2\n"), 0));
    EXPECT_TRUE(device->waitFor("ok frames=2")) << device->transcript();
    finish(*device);
    EXPECT_TRUE(traced("ADB Device Connected. SerialNumber : " + kSerial));

    EXPECT_EQ(run(SIM_USB_PATH, {"detach", "2"}), std::make_pair(std::string("detached id=2\n"), 0));
    EXPECT_EQ(run(SIM_USB_PATH, {"detach", "2"}).second, 1) << "pulled out already";
}

}  // namespace

#endif
