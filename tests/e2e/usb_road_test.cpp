// The Android road over USB, end to end: the real adb tool and its server
// (on a port of the test's own, with a home folder of the test's own) reach a
// fake device daemon (tests/peers/fake_adbd.py) that bridges every stream the
// engine opens to device-sim, which serves its ports as an Android device
// does. The engine finds the device through adb, forwards its ports and runs
// the same protocol on them as over Wi-Fi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine_road.h"

#if defined(ADB_PATH) && defined(PYTHON_PATH) && defined(FAKE_ADBD_PATH)

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kServerPort = "25037";
constexpr int kDaemonPort = 25555;
// device-sim serves its port N at N + 20000; the daemon adds the same.
constexpr int kDeviceOffset = 20000;
const std::string kSerial = "127.0.0.1:" + std::to_string(kDaemonPort);

class UsbRoadTest : public EngineRoadTest {
protected:
    void SetUp() override {
        EngineRoadTest::SetUp();
        if (HasFatalFailure()) return;
        // Every adb of this test, the engine's included, talks to this server only.
        setenv("ANDROID_ADB_SERVER_PORT", kServerPort, 1);
        setenv("HOME", home.path().c_str(), 1);
    }
    void TearDown() override {
        EngineRoadTest::TearDown();
        adb({"kill-server"});
        if (daemon_) daemon_->signal(SIGTERM);
    }

    void startDaemon(bool unauthorized = false) {
        std::vector<std::string> args = {FAKE_ADBD_PATH, "--port", std::to_string(kDaemonPort), "--offset",
                                          std::to_string(kDeviceOffset)};
        if (unauthorized) args.push_back("--unauthorized");
        daemon_ = std::make_unique<ChildProcess>(PYTHON_PATH, args, env());
        ASSERT_EQ(daemon_->readLine(), "listening " + std::to_string(kDaemonPort));
    }
    // Runs adb to its end; what it printed.
    std::vector<std::string> adb(const std::vector<std::string>& args) {
        ChildProcess tool(ADB_PATH, args, env());
        std::vector<std::string> lines;
        while (auto line = tool.readLine(20s)) lines.push_back(*line);
        tool.wait();
        return lines;
    }
    // The device as the server lists it ("device", "unauthorized"), once it is listed.
    std::string awaitListed() {
        for (int i = 0; i < 100; ++i) {
            for (const auto& line : adb({"devices"}))
                if (line.rfind(kSerial + "\t", 0) == 0) return line.substr(kSerial.size() + 1);
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
    // Presents the device to the server and plugs a USB device into the Mac,
    // which wakes the engine's look at the adb devices.
    std::vector<std::string> plugIn() {
        auto said = adb({"connect", kSerial});
        host_->send("usb-attach Android");
        EXPECT_TRUE(host_->readUntil("usb attached id="));
        return said;
    }
    std::unique_ptr<ChildProcess> startUsbDevice(std::vector<std::string> steps) {
        std::vector<std::string> args = {"--usb-port=" + std::to_string(5110 + kDeviceOffset),
                                         "--confirm-timeout-ms=20000", "--name=Pixel"};
        args.insert(args.end(), steps.begin(), steps.end());
        return startDevice(args);
    }
    std::vector<std::string> forwards() {
        std::vector<std::string> lines;
        for (const auto& line : adb({"forward", "--list"}))
            if (!line.empty()) lines.push_back(line);
        return lines;
    }
    ChildProcess& startUsbHost() { return startHost({"--auto-connect", "1234", "--sim", "adb_on_path=host"}); }

    std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(UsbRoadTest, AnAdbDeviceReachesReadyAndDecodesVideo) {
    startDaemon();
    startUsbHost();
    auto device = startUsbDevice(
        {"usb", "describe", "confirm-usb", "srv-info", "resolution", "start", "frames=5", "wait=1000", "stop"});
    EXPECT_THAT(plugIn(), Contains("connected to " + kSerial));
    // Asked while it streams: a STOP ends the session.
    ASSERT_TRUE(reached(*device, "ok frames=5"));
    EXPECT_THAT(hostUntil(noti(1, "START")), Contains(noti(1, "SETDEVICE")));
    EXPECT_THAT(client(1), HasSubstr("result=0 network=CLIENT_NETWORK_ADB_USB name=\"Pixel\""));
    const auto before = device->lines();
    EXPECT_THAT(before, Contains(HasSubstr("connected usb-control")));
    EXPECT_THAT(before, Contains(HasSubstr("recv usb-control RESPONSE/CONNECT_PORT size=5 result=1 error=0")));
    std::vector<std::string> lines;
    EXPECT_EQ(finish(*device, lines), 0);
    // The screen decoded at the size asked for.
    EXPECT_THAT(lines, Contains(AllOf(StartsWith("video frames="), HasSubstr("size=1280x800"))));
}

TEST_F(UsbRoadTest, AnUnauthorizedDeviceGetsNoSession) {
    startDaemon(true);
    startUsbHost();
    auto device = startUsbDevice({"--confirm-timeout-ms=4000", "usb"});
    plugIn();
    EXPECT_EQ(awaitListed(), "unauthorized");
    const auto status = device->wait(30s);
    EXPECT_EQ(status, 3);
    EXPECT_THAT(client(1), HasSubstr("result=-1"));
    EXPECT_TRUE(forwards().empty());
}

TEST_F(UsbRoadTest, DisconnectingTheDeviceEndsItsSession) {
    startDaemon();
    startUsbHost();
    auto device = startUsbDevice({"usb", "describe", "confirm-usb", "wait"});
    plugIn();
    ASSERT_TRUE(reached(*device, "ok confirm-usb"));
    EXPECT_EQ(forwards().size(), 5u);
    EXPECT_THAT(adb({"disconnect", kSerial}), Contains("disconnected " + kSerial));
    // The device's connections end, and with the next listing its session.
    std::vector<std::string> lines;
    EXPECT_EQ(finish(*device, lines), 0);
    std::string described;
    for (int i = 0; i < 100; ++i) {
        described = client(1);
        if (described.find("result=-1") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_THAT(described, HasSubstr("result=-1"));
    EXPECT_TRUE(forwards().empty());
}

TEST_F(UsbRoadTest, AWifiDeviceAndAnAdbDeviceInTurn) {
    startDaemon();
    startUsbHost();
    auto wifi = startDevice({"--code=1234", "--name=Tab", "connect", "describe", "confirm", "resolution", "start",
                             "frames=2", "wait=1000", "stop", "disconnect"});
    ASSERT_TRUE(reached(*wifi, "ok frames=2"));
    EXPECT_THAT(client(1), HasSubstr("result=0 network=CLIENT_NETWORK_WIFI name=\"Tab\""));
    std::vector<std::string> lines;
    EXPECT_EQ(finish(*wifi, lines), 0);
    hostUntil(noti(1, "STOP"));
    auto device = startUsbDevice(
        {"usb", "describe", "confirm-usb", "resolution", "start", "frames=2", "wait=1000", "stop"});
    plugIn();
    ASSERT_TRUE(reached(*device, "ok frames=2"));
    EXPECT_THAT(client(2), HasSubstr("result=0 network=CLIENT_NETWORK_ADB_USB name=\"Pixel\""));
    EXPECT_EQ(finish(*device, lines), 0);
}

}  // namespace

#endif
