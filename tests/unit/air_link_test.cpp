// The Wi-Fi link: the discovery responder on port 5111 and the listening
// ports, started by the engine on the simulated Mac.
#include "nuvari_air/air_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "display_list.h"
#include "global.h"
#include "support/engine_fixture.h"
#include "support/test_device.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Tests call start() themselves rather than from SetUp(), because the host name and system version
// have to be configured before NuvariCore_Startup() runs. A test that needs the start-up to fail
// leaves start() out and calls NuvariCore_Startup() directly.
class AirLinkTest : public EngineFixture {
protected:
    // A failed ASSERT in here returns from start() only, not from the test that called it, so the
    // test would go on without a started engine and fail again further down.
    void start(const std::string& hostName = "Mac", const std::string& version = "10.12") {
        ASSERT_TRUE(os::sim::simMachine().configure("host_name", hostName));
        ASSERT_TRUE(os::sim::simMachine().configure("system_version", version));
        ASSERT_EQ(NuvariCore_Startup(), 0);
    }
};

TEST_F(AirLinkTest, AProbeIsAnsweredWithTheMacsNameAndVersionToItsSender) {
    start("Mac", "10.14");
    sockaddr_in from{};
    int sourcePort = 0;
    // The text goes on after the six letters, so this also shows that trailing bytes do not spoil
    // a probe.
    const auto reply = probeMac(textBytes("MIRVEL and more"), &from, std::chrono::seconds(5), &sourcePort);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 38u);
    // The reply has to leave from the discovery port itself, not from a temporary port picked for
    // sending.
    EXPECT_EQ(ntohs(from.sin_port), kDiscoveryPort);
    // Two lead bytes, then the name as 16 two-byte units with the low byte first, zero-filled up
    // to offset 34, then four bytes: 0x01, major 10, minor 14 and os_extra. That makes 2 + 32 + 4
    // = 38.
    std::vector<uint8_t> expected = {0x02, 0x01, 'M', 0, 'a', 0, 'c', 0};
    expected.resize(34, 0);
    expected.insert(expected.end(), {0x01, 10, 14, SystemInfo.os_extra.load()});
    EXPECT_EQ(*reply, expected);
    // The comparison above takes its last byte from this same field, so it would also pass if the
    // field had never been filled in. This check rules that out.
    EXPECT_NE(SystemInfo.os_extra.load(), 0);
}

TEST_F(AirLinkTest, ALongNameKeepsSixteenUnitsAndLosesTheLastHighByte) {
    start("ABCDEFGHIJKLMNOPQRST");
    const auto reply = probeMac(textBytes("MIRVEL"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 38u);
    // Of the 20 letters, A to P fit and Q to T are dropped. The last round, i = 15, reads 'P' at
    // offset 32 and its high byte at 33, just before the four version bytes.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ((*reply)[2 + 2 * i], 'A' + i);
        EXPECT_EQ((*reply)[3 + 2 * i], 0);
    }
}

TEST_F(AirLinkTest, OnlyTheSixLettersMakeAProbe) {
    start();
    // Wrong case, one letter short, empty, and the right letters one place late. The empty string
    // still goes out as a zero-length UDP datagram, so it too has to be received and counted as
    // unknown.
    for (const std::string bad : {"mirvel", "MIRVE", "", "XMIRVEL"}) {
        // The counts below are exact, so each round must start without the traces of the one
        // before.
        clearTraces();
        // Datagrams are handled in order: once the probe behind it is answered,
        // the bad one has been looked at, and it was not answered before.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in mac{};
        mac.sin_family = AF_INET;
        mac.sin_port = htons(kDiscoveryPort);
        inet_pton(AF_INET, "127.0.0.1", &mac.sin_addr);
        ::sendto(fd, bad.data(), bad.size(), 0, reinterpret_cast<sockaddr*>(&mac), sizeof mac);
        ::sendto(fd, "MIRVEL", 6, 0, reinterpret_cast<sockaddr*>(&mac), sizeof mac);
        // recv() below would block forever if no answer came; the poll limits the wait to five
        // seconds.
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0) << bad;
        // Larger than the 38 bytes expected, so a reply that is too long shows up in the length
        // instead of being cut to fit.
        uint8_t reply[64];
        EXPECT_EQ(::recv(fd, reply, sizeof reply, 0), 38) << bad;
        // One trace of each kind shows that both datagrams were seen and only the second was taken
        // as a probe. Neither text contains the other, so they cannot be counted twice.
        EXPECT_EQ(tracedCount("received unknown broadcast message"), 1u) << bad;
        EXPECT_EQ(tracedCount("received broadcast message"), 1u) << bad;
        ::close(fd);
    }
}

TEST_F(AirLinkTest, ReceiveErrorsDoNotEndTheResponder) {
    start();
    // A reply to a socket that is gone comes back as an error on the next receive.
    for (int i = 0; i < 3; ++i) {
        // A new socket each round, closed right after sending, so that the answer finds nobody on
        // its port and the system reports that back to the responder.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in mac{};
        mac.sin_family = AF_INET;
        mac.sin_port = htons(kDiscoveryPort);
        inet_pton(AF_INET, "127.0.0.1", &mac.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&mac), sizeof mac);
        ::send(fd, "MIRVEL", 6, 0);
        ::close(fd);
    }
    // An answer now means that the responder went on to another receive after the failed ones.
    EXPECT_TRUE(probeMac(textBytes("MIRVEL")));
}

TEST_F(AirLinkTest, ClosingTheDiscoverySocketEndsItsReceiveLoop) {
    start();
    ASSERT_TRUE(probeMac(textBytes("MIRVEL")));
    // The loop has started the next receive once it gets to this.
    NuvariCore_Loop_Call(
        Global.Loops.IoService, [] { return 0L; }, std::chrono::seconds(5), -1);
    clearTraces();
    EXPECT_EQ(NuvariCore_Air_DisconnectBroadcastSocket(), 0);
    // The receive loop ends on another thread some time after the call returns, so this polls for
    // its last trace, at most 500 times 10 ms, or five seconds.
    for (int attempt = 0; attempt < 500 && !traced("so stop read broadcast message"); ++attempt) usleep(10000);
    EXPECT_EQ(tracedCount("Air broadcast socket is closed already. so stop read broadcast message"), 1u);
    // The aborted receive is reported once; a loop that kept retrying on the closed socket would
    // add more of these.
    EXPECT_EQ(tracedCount("Read - Error No"), 1u);
    // Silence is the expected result here, so the wait is kept short.
    EXPECT_FALSE(probeMac(textBytes("MIRVEL"), nullptr, std::chrono::milliseconds(200)));
    // Closing it again changes nothing.
    EXPECT_EQ(NuvariCore_Air_DisconnectBroadcastSocket(), 0);
}

TEST_F(AirLinkTest, ClosingThePortsTwiceClosesNothingTheSecondTime) {
    start();
    EXPECT_EQ(NuvariCore_Air_CloseAcceptor(), 0);
    TestDevice device;
    for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_FALSE(device.connect(role));
    clearTraces();
    EXPECT_EQ(NuvariCore_Air_CloseAcceptor(), 0);
    // On ports that are already closed the cancelling fails and is traced, but nothing is closed
    // again and the call still returns 0.
    EXPECT_EQ(tracedCount("cancel fail"), 5u);
    EXPECT_EQ(tracedCount("close fail"), 0u);
    EXPECT_EQ(NuvariCore_Air_OpenAcceptor(), 2);
    // The same device that was refused above gets through, so closing twice does not stop the
    // ports from being opened again.
    EXPECT_TRUE(device.connect(CLIENT_SOCKET_CONTROL));
}

TEST_F(AirLinkTest, APortInUseFailsTheStartUpAndIsReported) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    // The address stays zero, which means all interfaces, so the port is taken for the whole
    // machine before the engine tries to bind it.
    any.sin_family = AF_INET;
    any.sin_port = htons(5113);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    std::vector<std::string> asked;
    // Stands in for the real lsof with one fixed line of output and keeps the arguments it was
    // called with. It holds a reference to the local variable asked, so it has to be removed
    // before this test returns.
    os::sim::simMachine().processes().setHandler("lsof", [&](const os::ProcessRequest& r) {
        asked = r.args;
        os::ProcessResult result;
        result.started = true;
        result.exitStatus = 0;
        result.out = "holder 42 tester TCP *:5113 (LISTEN)\n";
        return result;
    });

    // Called directly because start() asserts a result of 0.
    EXPECT_EQ(NuvariCore_Startup(), -23);
    os::sim::simMachine().processes().setHandler("lsof", nullptr);
    EXPECT_THAT(asked, ElementsAre("+c", "0", "-i", ":5113"));
    EXPECT_TRUE(traced("binded port(5113) info >> \nholder 42 tester TCP *:5113 (LISTEN)"));
    // From here on, a failed start-up must leave nothing behind: no running state, no dispatcher
    // or notification thread, no acceptor for the control or screen role, and no open discovery
    // socket.
    EXPECT_EQ(Global.NuvariCoreState, 0);
    EXPECT_EQ(Global.Loops.DispatcherThreadCount, 0);
    EXPECT_FALSE(Global.Noti.NotiThread.joinable());
    EXPECT_FALSE(Global.Air.ClientAcceptorArray[CLIENT_SOCKET_CONTROL]);
    EXPECT_FALSE(Global.Air.ClientAcceptorArray[CLIENT_SOCKET_SCREEN]);
    EXPECT_TRUE(!Global.Air.BroadcastSocket || !Global.Air.BroadcastSocket->open)
        << "no discovery socket without the ports";
    TestDevice device;
    EXPECT_FALSE(device.connect(CLIENT_SOCKET_CONTROL)) << "the port opened before the failure was released";
    ::close(holder);
}

}  // namespace
