// The Internet road, end to end: prosody in the test's own network, engine-host
// signed in to the account, and device-sim signed in to the same account with
// a resource of its own, its protocol carried by two Jingle tunnels over
// libnice pseudo-TCP on loopback, in both signalling dialects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_road.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class InternetRoadTest : public XmppRoadTest {};

// The device opens its tunnels in the dialect of the parameter.
class InternetDialectTest : public InternetRoadTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(InternetDialectTest, ADeviceOnTheAccountSeesTheScreenUntilItGoesAway) {
    auto args = with({"--auto-connect", "1234"}, xmpp(ProsodyServer::kToken));
    startHost(args);
    EXPECT_THAT(hostUntilText("GOOGLE_LOGIN"), Contains(HasSubstr("subtype=NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS")));
    std::vector<std::string> printed;
    EXPECT_EQ(runDevice(with(deviceXmpp(GetParam()), {"--code=1234", "--sound=on", "internet", "certify/auto=1", "describe",
                                            "confirm", "srv-info/displays=1", "resolution", "sound=on", "start",
                                            "frames=3", "sound-ms=300", "page=0", "keepalive=1",
                                            "presence=away", "wait-closed"}),
                        &printed),
              0);
    EXPECT_THAT(printed, Contains(HasSubstr("signed-in mac=tester@nuvari.test/nuvari")));
    EXPECT_THAT(printed, Contains(HasSubstr("connected control tester@nuvari.test/nuvari#0")));
    EXPECT_THAT(printed, Contains(HasSubstr("connected screen tester@nuvari.test/nuvari#1")));
    // The frames were decoded, not only counted; sound and keep-alives came on stream 0.
    EXPECT_THAT(printed, Contains(::testing::ContainsRegex("^video frames=[0-9]+ pictures=[1-9]")));
    const auto lines = hostUntil(noti(1, "STOP"));
    EXPECT_THAT(lines, Contains(noti(1, "SETDEVICE")));
    EXPECT_THAT(lines, Contains(noti(1, "START")));
    // The token is nowhere in what the host printed.
    for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr(ProsodyServer::kToken)));

    // New tunnels after the device went away: the same client, on its feet again;
    // its going offline ends it too.
    EXPECT_EQ(runDevice(with(deviceXmpp(GetParam()), {"--code=1234", "internet", "describe", "confirm", "ping",
                                            "presence=unavailable", "wait-closed"})),
              0);
    EXPECT_THAT(hostUntil(noti(1, "STOP")), Contains(noti(1, "SETDEVICE")));
}

TEST_F(InternetRoadTest, AWrongTokenIsRefusedAndTheDeviceFindsNoMac) {
    startHost(xmpp("wrong-token"));
    EXPECT_THAT(hostUntilText("GOOGLE_LOGIN"), Contains(HasSubstr("subtype=NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR")));
    auto device = startDevice(with(deviceXmpp(), {"--timeout-ms=1500", "internet"}));
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
        auto line = device->readLine(std::chrono::seconds(30));
        if (!line) break;
        lines.push_back(*line);
    }
    EXPECT_EQ(device->wait(), 3);
    EXPECT_THAT(lines, Contains("FAIL internet: no presence of the Mac came"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, InternetDialectTest, ::testing::Values("jingle", "google"));

}  // namespace
