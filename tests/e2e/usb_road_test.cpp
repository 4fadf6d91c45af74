// The Android road over USB, end to end: the real adb tool and its server
// (on a port of the test's own, with a home folder of the test's own) reach a
// fake device daemon (tests/peers/fake_adbd.py) that bridges every stream the
// engine opens to device-sim, which serves its ports as an Android device
// does. The engine finds the device through adb, forwards its ports and runs
// the same protocol on them as over Wi-Fi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

class UsbRoadTest : public AdbRoadTest {
protected:
    ChildProcess& startUsbHost() { return startHost({"--auto-connect", "1234", "--sim", "adb_on_path=host"}); }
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
