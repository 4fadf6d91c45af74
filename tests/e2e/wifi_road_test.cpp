// The Wi-Fi road of a device, end to end: engine-host runs the engine as the
// application does and prints its notifications; device-sim plays the device
// and checks every reply against the protocol (exit 0 when all came as
// expected). Both run as programs in a network of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine_road.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class WifiRoadTest : public EngineRoadTest {};

TEST_F(WifiRoadTest, ADeviceWithTheAutoConnectCodeGoesTheWholeRoad) {
    startHost({"--auto-connect", "1234", "--sim", "host_name=Studio", "--sim", "system_version=10.14"});
    std::vector<std::string> printed;
    // The simulated Mac's one screen is listed and shown.
    EXPECT_EQ(runDevice({"--code=1234", "--name=Tab", "probe", "connect", "certify/auto=1", "describe", "confirm",
                         "srv-info/displays=1", "resolution", "sound=on", "extend=off", "start", "page=0",
                         "keepalive=2", "page=1", "ping", "stop", "disconnect"},
                        &printed),
              0);
    EXPECT_THAT(printed,
                Contains(HasSubstr("recv udp size=38 from=127.0.0.1:5111 name=\"Studio\" platform=1 os=10.14")));
    auto lines = hostUntil(noti(1, "STOP"));
    // From 10.14 the application hears once, at start-up, that sound cannot be had.
    const std::string noSound =
        "noti client=4294967295 type=NUVARI_NOTI_TYPE_INITIALIZE subtype=NUVARI_NOTI_SUBTYPE_ERROR_SOUND_MOJAVE size=0 "
        "data=-";
    EXPECT_EQ(count(lines, noSound), 1u);
    lines.erase(std::remove(lines.begin(), lines.end(), noSound), lines.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), noti(1, "SETDEVICE"));
    EXPECT_THAT(lines, Contains(noti(1, "START")));
    // The ports reopened once the device had gone: the next device is a new session.
    EXPECT_EQ(runDevice({"connect", "describe", "disconnect"}), 0);
    EXPECT_THAT(hostUntil(noti(2, "SETDEVICE")), Not(Contains(HasSubstr("client=3"))));
}

TEST_F(WifiRoadTest, AWrongCodeIsRefusedAndTheDeviceIsKeptWaiting) {
    startHost({"--auto-connect", "1234"});
    EXPECT_EQ(runDevice({"--code=4321", "connect", "describe", "confirm/refused", "start/none", "resolution/none",
                         "sound=on/none", "extend=on/none", "srv-info", "disconnect"}),
              0);
    const auto lines = hostUntil(noti(1, "STOP"));
    EXPECT_THAT(lines, Not(Contains(noti(1, "START"))));
}

TEST_F(WifiRoadTest, TheUserIsAskedAndHisAnswerReachesTheDevice) {
    auto& host = startHost({"--confirm", "ask"});
    auto accepted = startDevice({"--name=Tablet", "--confirm-timeout-ms=20000", "connect", "describe", "confirm-ask",
                                 "start", "stop", "disconnect"});
    auto lines = hostUntil("ask ");
    EXPECT_EQ(lines.back(), "ask client=1 name=\"Tablet\"");
    EXPECT_THAT(lines, Contains(noti(1, "CONFIRMATION")));
    host.send("yes");
    // The answer's line and the notifications come on different threads, in either order.
    auto seen = hostUntil("confirm ");
    EXPECT_EQ(seen.back(), "confirm client=1 result=1 status=0");
    std::vector<std::string> printed;
    EXPECT_EQ(finish(*accepted, printed), 0);
    if (std::find(seen.begin(), seen.end(), noti(1, "STOP")) == seen.end()) {
        const auto more = hostUntil(noti(1, "STOP"));
        seen.insert(seen.end(), more.begin(), more.end());
    }
    EXPECT_THAT(seen, Contains(noti(1, "START")));

    auto refused = startDevice(
        {"--confirm-timeout-ms=20000", "connect", "describe", "confirm-ask/refused", "start/none", "disconnect"});
    EXPECT_EQ(hostUntil("ask ").back(), "ask client=2 name=\"device-sim\"");
    host.send("no");
    EXPECT_EQ(host.readUntil("confirm "), "confirm client=2 result=0 status=0");
    EXPECT_EQ(finish(*refused, printed), 0);
}

TEST_F(WifiRoadTest, ADeviceThatDropsOutIsCleanedUpAndMayComeBack) {
    startHost({"--auto-connect", "1234"});
    // Gone after a part of its ports, then after describing itself.
    EXPECT_EQ(runDevice({"connect=control,screen,sound", "disconnect"}), 0);
    EXPECT_EQ(runDevice({"connect", "describe", "disconnect=sound"}), 0);
    const auto lines = hostUntil(noti(1, "STOP"));
    EXPECT_THAT(lines, Contains(noti(1, "SETDEVICE")));
    EXPECT_EQ(runDevice({"--code=1234", "connect", "describe", "confirm", "start", "disconnect"}), 0);
    EXPECT_THAT(hostUntil(noti(2, "START")), Contains(noti(2, "SETDEVICE")));
}

TEST_F(WifiRoadTest, TheApplicationDisconnectsSleepsAndWakes) {
    auto& host = startHost({"--auto-connect", "1234"});
    auto device = startDevice({"--code=1234", "connect", "describe", "confirm", "start", "wait-closed"});
    hostUntil(noti(1, "START"));
    // The START notification can come before the reply reaches the device.
    ASSERT_EQ(device->readUntil("ok start"), "ok start");
    host.send("disconnect-all");
    // The answer and the notifications come on different threads, in either order.
    auto seen = hostUntil("request disconnect-all");
    if (std::find(seen.begin(), seen.end(), noti(1, "STOP")) == seen.end()) seen = hostUntil(noti(1, "STOP"));
    EXPECT_THAT(seen, Contains(noti(1, "STOP")));
    std::vector<std::string> printed;
    EXPECT_EQ(finish(*device, printed), 0) << ::testing::PrintToString(printed);

    device = startDevice({"connect", "describe", "wait-closed"});
    hostUntil(noti(2, "SETDEVICE"));
    host.send("sleep");
    EXPECT_EQ(hostUntil("request sleep").back(), "request sleep result=0");
    EXPECT_EQ(finish(*device, printed), 0);
    EXPECT_EQ(runDevice({"connect/refused"}), 0) << "asleep: nothing listens";
    host.send("wake");
    EXPECT_EQ(hostUntil("request wake").back(), "request wake result=0");
    EXPECT_EQ(runDevice({"probe", "connect", "describe", "disconnect"}), 0);
}

TEST_F(WifiRoadTest, OnlyTheProbeIsAnswered) {
    startHost({});
    EXPECT_EQ(runDevice({"probe=mirvel/none", "probe=MIRVE/none", "probe=MIRVELX", "probe"}), 0);
}

}  // namespace
