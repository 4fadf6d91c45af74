// The iOS road over USB, end to end: a stand-in for the USB multiplexing
// service (tests/peers/fake_usbmuxd.py) on the simulated Mac's service socket
// reports an attached device and splices every Connect to device-sim, which
// serves its ports as a device does. The engine hears of the device on its
// listen connection, opens the control port and every data port through a
// service connection of their own, and runs the same protocol as over Wi-Fi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_road.h"

#if defined(PYTHON_PATH) && defined(FAKE_USBMUXD_PATH)

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class IosRoadTest : public UsbmuxRoadTest {
protected:
    // Asks for the session's description until it holds text; what it said last.
    std::string awaitClient(int id, const std::string& text) {
        std::string described;
        for (int i = 0; i < 100; ++i) {
            described = client(id);
            if (described.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(100ms);
        }
        return described;
    }
};

TEST_F(IosRoadTest, AnAttachedDeviceReachesReadyAndDecodesVideo) {
    startService();
    startHost({"--auto-connect", "1234"});
    ASSERT_TRUE(service_->readUntil("listen", 20s));
    auto device = startIosDevice(
        {"usb", "describe", "confirm-usb", "srv-info", "resolution", "start", "frames=5", "wait=1000", "stop"});
    ASSERT_TRUE(reached(*device, "ok frames=5"));
    EXPECT_THAT(client(1), HasSubstr("result=0 network=CLIENT_NETWORK_ITUNES_USB name=\"Tablet\""));
    const auto before = device->lines();
    EXPECT_THAT(before, Contains(HasSubstr("recv usb-control RESPONSE/CONNECT_PORT size=5 result=1 error=0")));
    std::vector<std::string> lines;
    EXPECT_EQ(finish(*device, lines), 0);
    EXPECT_THAT(lines, Contains(AllOf(StartsWith("video frames="), HasSubstr("size=1280x800"))));
    // Every port went through a service connection of its own: the control port and four data ports.
    size_t connects = 0;
    for (const auto& line : service_->lines()) connects += line.rfind("connect 5 ", 0) == 0;
    while (connects < 5) {
        const auto line = service_->readLine(5s);
        if (!line) break;
        connects += line->rfind("connect 5 ", 0) == 0;
    }
    EXPECT_EQ(connects, 5u);
}

TEST_F(IosRoadTest, DetachedEndsTheSession) {
    startService();
    startHost({"--auto-connect", "1234"});
    auto device = startIosDevice({"usb", "describe", "confirm-usb", "wait"});
    ASSERT_TRUE(reached(*device, "ok confirm-usb"));
    tell("detach 5");
    std::vector<std::string> lines;
    EXPECT_EQ(finish(*device, lines), 0);
    EXPECT_THAT(awaitClient(1, "result=-1"), HasSubstr("result=-1"));
}

TEST_F(IosRoadTest, GarbageIsSkippedAndALostServiceConnectionIsBuiltAnew) {
    startService({"--split"});
    startHost({"--auto-connect", "1234"});
    ASSERT_TRUE(service_->readUntil("listen", 20s));
    auto first = startIosDevice({"usb", "describe", "confirm-usb", "wait"});
    ASSERT_TRUE(reached(*first, "ok confirm-usb"));
    // A burst of garbage on the listen connection, then news of a second device:
    // the stream is framed again and the first session goes on.
    tell("garbage 700");
    tell("attach 6");
    EXPECT_THAT(awaitClient(2, "result=0"), HasSubstr("result=0"));
    EXPECT_THAT(client(1), HasSubstr("network=CLIENT_NETWORK_ITUNES_USB"));

    // The service connection is lost: the iOS sessions go, the link listens
    // again and the still attached device connects anew.
    tell("detach 6");
    tell("drop");
    std::vector<std::string> lines;
    EXPECT_EQ(finish(*first, lines), 0);
    ASSERT_TRUE(service_->readUntil("listen", 20s));
    auto again = startIosDevice({"usb", "describe", "confirm-usb", "resolution", "start", "frames=2", "wait=500", "stop"});
    EXPECT_TRUE(reached(*again, "ok frames=2"));
    EXPECT_EQ(finish(*again, lines), 0);
}

}  // namespace

#endif
