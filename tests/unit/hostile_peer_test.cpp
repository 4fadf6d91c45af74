// Peers on the Mac's network that do not play by the rules: a pending accept
// at clean-up, peers that read nothing, guess codes, hold the only session
// slot, flood the ports, leave dead connections behind or send headers that
// cannot be. After each, a good device still gets through, and what the
// engine holds returns to where it was.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>

#include "code_guard.h"
#include "connection.h"
#include "global.h"
#include "lifecycle.h"
#include "nuvari_air/air_link.h"
#include "packet_sender.h"
#include "session_watch.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/session_fixture.h"
#include "support/stepping_clock.h"
#include "wifi_accept.h"

namespace {

using namespace std::chrono_literals;

// Descriptors a peer could leave behind: network sockets and files. The local
// sockets and pipes of the engine's idle links (the iOS link's tries to reach
// its multiplexing service, the Android link's runs of the adb tool) come and
// go in their own time and are not counted.
size_t networkDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(d)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd == dirfd(d)) continue;
            struct stat st {};
            if (fstat(static_cast<int>(fd), &st) != 0 || S_ISFIFO(st.st_mode)) continue;
            int domain = 0;
            socklen_t size = sizeof domain;
            if (S_ISSOCK(st.st_mode) &&
                getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX)
                continue;
            ++n;
        }
        closedir(d);
    }
    return n;
}

size_t listedConnections() {
    std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
    return Global.Connections.ClientConnectionList.size();
}

// Accepted connections that wait for their session, from one address or from all.
size_t waitingConnections(const std::string& from = {}) {
    std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
    size_t n = 0;
    for (const auto& c : Global.Connections.ClientConnectionList)
        if (!c->Bound && c->AcceptedAt != kNever && (from.empty() || NuvariCore_Socket_PeerAddress(*c) == from)) ++n;
    return n;
}

// Accepted connections the Mac keeps, in every state (waiting for their
// session, in one, kept after a STOP), from one address or from all.
size_t keptConnections(const std::string& from = {}) {
    std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
    size_t n = 0;
    for (const auto& c : Global.Connections.ClientConnectionList)
        if (c->AcceptedAt != kNever && (from.empty() || NuvariCore_Socket_PeerAddress(*c) == from)) ++n;
    return n;
}

void resetClose(TestDevice& device, int role) {
    const linger hard{1, 0};
    setsockopt(device.fd(role), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    device.close(role);
}

class HostilePeerTest : public SessionFixture {
protected:
    void SetUp() override {
        // The clock first: a keep-alive pass the thread made by the system's
        // clock in the middle of a test would start a peer's keep-alive time early.
        clock = os::sim::simMachine().useManualClock();
        SessionFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(clock->awaitSleepers(kIdleEngineSleepers));
        settle();
        descriptors = networkDescriptors();
    }
    void TearDown() override {
        os::sim::simMachine().useSystemClock();
        SessionFixture::TearDown();
    }

    // Once the engine holds no connection but the ones waiting for accepts.
    static void settle() {
        EXPECT_TRUE(eventually([] { return sessions() == 0 && listedConnections() == 5; }))
            << sessions() << " sessions, " << listedConnections() << " connections";
    }
    // Moves the clock on and runs the watch (the keep-alive thread may run it too).
    void pass(std::chrono::nanoseconds d) {
        clock->advance(std::chrono::duration_cast<os::Clock::Duration>(d));
        NuvariCore_Socket_WatchPass();
    }
    // A device connects as soon as the ports listen again.
    static bool reconnect(TestDevice& device) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (device.connectAll() && device.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_CHKCONNECTION)) return true;
            device.closeAll();
            usleep(10000);
        }
        return false;
    }
    // A good device's road: it connects, describes itself, confirms with the
    // right code, starts and stops; then everything it held is given back.
    void goodDeviceRoad(const std::string& from = "127.0.0.1") {
        {
            TestDevice device(from);
            ASSERT_TRUE(reconnect(device));
            expectAnswer(device, MIRVEL_MINOR_SET_DEVICE, encodeRecord(deviceDescription()), 1, 0);
            expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"1234"), 1, 0);
            expectStarted(device);
            expectAnswer(device, MIRVEL_MINOR_STOP, {}, 1, 0);
        }
        settle();
        // No more than before: a descriptor of the engine's own that was open
        // for a moment when the count was taken may be closed by now.
        EXPECT_TRUE(eventually([&] { return networkDescriptors() <= descriptors; }))
            << networkDescriptors() << " descriptors open, " << descriptors << " before";
    }

    // The right code from an address is checked after wait: unanswered a moment
    // before, answered once the time has come.
    void expectRightCodeChecked(const std::string& from, std::chrono::milliseconds wait) {
        TestDevice device(from);
        ASSERT_TRUE(reconnect(device));
        EXPECT_TRUE(device.unanswered(CLIENT_SOCKET_CONTROL, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONFIRMATION,
                                      confirmationPayload(1, u"1234")));
        pass(wait - 100ms);
        const auto notYet = device.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_CHKCONNECTION);
        ASSERT_TRUE(notYet);
        EXPECT_EQ(notYet->minor, MIRVEL_MINOR_CHKCONNECTION) << "not yet";
        pass(200ms);
        const auto reply = device.read(CLIENT_SOCKET_CONTROL);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->minor, MIRVEL_MINOR_CONFIRMATION);
        EXPECT_EQ(reply->payload, resultBytes(1, 0));
    }

    std::shared_ptr<os::ManualClock> clock;
    size_t descriptors = 0;
};

TEST_F(HostilePeerTest, CloseAcceptorOnALoopThatDoesNotGetToItSaysSo) {
    std::promise<void> release;
    auto released = release.get_future().share();
    boost::asio::post(Global.Loops.IoService, [released] { released.wait(); });
    // Every wait of this thread gives up at once: the loop is still busy.
    os::sim::simMachine().setClock(std::make_shared<SteppingClock>());
    EXPECT_LT(NuvariCore_Air_CloseAcceptor(), 0);
    release.set_value();
    os::sim::simMachine().setClock(clock);
    EXPECT_TRUE(eventually([] {
        TestDevice late;
        return !late.connect(CLIENT_SOCKET_CONTROL);
    })) << "the close still came";
    EXPECT_EQ(NuvariCore_Air_OpenAcceptor(), 2);
    goodDeviceRoad();
}

TEST_F(HostilePeerTest, APeerThatReadsNothingIsCutOffOnceAndEndsOnce) {
    const auto before = NotificationRecorder::instance().received().size();
    // The trace file keeps every line: the log's memory keeps the newest 1000,
    // and each reply still queued at the cut adds an error line of its own.
    const auto filed = [](const std::string& text) {
        const auto folder = NuvariLogFolder();
        size_t n = 0;
        for (const char* name : {"FENNIMAR-0.log", "FENNIMAR-1.log"})
            for (const auto& line : splitLines(readFileText(folder / name)))
                if (line.find(text) != std::string::npos) ++n;
        return n;
    };
    {
        TestDevice greedy;
        // Only warnings and errors: the requests' own traces would crowd out the log.
        DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, DBG_LEVEL_WARN, DBG_LEVEL_WARN, 0);
        ASSERT_TRUE(connect(greedy));
        // Each request of 10 bytes asks for a reply of 3729; the device reads none.
        const std::vector<uint8_t> one = wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_GET_SRV_INFO, {});
        std::vector<uint8_t> many;
        for (int i = 0; i < 2000; ++i) many.insert(many.end(), one.begin(), one.end());
        for (int round = 0; round < 20 && filed("connection cut off") == 0; ++round) {
            if (!greedy.sendRaw(CLIENT_SOCKET_CONTROL, many)) break;
        }
        EXPECT_TRUE(eventually([&] { return filed("connection cut off") > 0; }));
        for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(greedy.closedByMac(role, 10s)) << role;
    }
    settle();
    EXPECT_TRUE(notificationsDelivered());
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, DBG_LEVEL_TRACE, 0, 0);
    EXPECT_EQ(filed("session torn down"), 1u);
    EXPECT_EQ(filed("connection cut off"), 1u);
    EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u) << "one STOP for one end";
    EXPECT_EQ(NotificationRecorder::instance().received().size(), before + 1);
    goodDeviceRoad();
}

TEST_F(HostilePeerTest, OneSessionEndTellsTheApplicationOnce) {
    struct Case {
        const char* label;
        bool stopFirst;
    };
    for (const Case c : {Case{"a closed socket", false}, Case{"STOP, then the device leaves", true}}) {
        SCOPED_TRACE(c.label);
        NotificationRecorder::instance().reset();
        {
            TestDevice device;
            ASSERT_TRUE(reconnect(device));
            expectAnswer(device, MIRVEL_MINOR_SET_DEVICE, encodeRecord(deviceDescription()), 1, 0);
            expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"1234"), 1, 0);
            if (c.stopFirst) expectAnswer(device, MIRVEL_MINOR_STOP, {}, 1, 0);
            device.close(CLIENT_SOCKET_SOUND);
            for (int role : {CLIENT_SOCKET_CONTROL, CLIENT_SOCKET_SCREEN, CLIENT_SOCKET_AUX, CLIENT_SOCKET_CURSOR})
                EXPECT_TRUE(device.closedByMac(role)) << role;
        }
        settle();
        EXPECT_TRUE(notificationsDelivered());
        EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u);
    }
    goodDeviceRoad();
}

TEST_F(HostilePeerTest, WrongCodesCloseTheSessionAndMakeTheirAddressWait) {
    const std::string guesser = "127.0.0.5";
    {
        TestDevice device(guesser);
        ASSERT_TRUE(reconnect(device));
        for (int i = 0; i < kWrongCodesPerSession - 1; ++i)
            expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"000" + std::u16string(1, u'0' + i)),
                         0, RESPONSE_ERROR_WRONG_CODE);
        ASSERT_TRUE(device.send(CLIENT_SOCKET_CONTROL, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONFIRMATION,
                                confirmationPayload(1, u"9999")));
        for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(device.closedByMac(role)) << role;
    }
    settle();
    // Even the right code from there waits; it is checked once its time has come.
    expectRightCodeChecked(guesser, 1000ms);
    settle();
    // The right code forgave the address; one that never failed is checked at once anyway.
    goodDeviceRoad(guesser);
    goodDeviceRoad("127.0.0.6");
}

TEST_F(HostilePeerTest, EachWrongCodeAfterASessionClosedWaitsLonger) {
    const std::string guesser = "127.0.0.5";
    for (int i = 0; i < kWrongCodesPerSession; ++i) NuvariCore_CodeGuard_WrongCode(guesser);
    int64_t previousWait = 0;
    for (int i = 0; i < 6; ++i) {
        const int64_t wait = NuvariCore_CodeGuard_CheckTime(guesser) - NuvariCore_Watch_Now();
        EXPECT_GT(wait, previousWait) << i;
        EXPECT_LE(wait, NuvariCore_Watch_Ticks(kLongestCodeWait));
        previousWait = wait;
        NuvariCore_CodeGuard_WrongCode(guesser);
    }
    EXPECT_EQ(NuvariCore_CodeGuard_CheckTime("127.0.0.6"), kNever);
    NuvariCore_CodeGuard_RightCode(guesser);
    EXPECT_EQ(NuvariCore_CodeGuard_CheckTime(guesser), kNever);
}

TEST_F(HostilePeerTest, GuessersOnManyAddressesMakeEveryCheckWaitAndAKnownCodeStillGetsIn) {
    // Addresses that guess one after the other until the network's budget is spent.
    for (int guessed = 0, address = 10; guessed < kWrongCodesPerMinute; ++address) {
        TestDevice device("127.0.0." + std::to_string(address));
        ASSERT_TRUE(reconnect(device));
        for (int i = 0; i < kWrongCodesPerSession - 1 && guessed < kWrongCodesPerMinute; ++i, ++guessed)
            expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"0000"), 0,
                         RESPONSE_ERROR_WRONG_CODE);
        device.closeAll();
        settle();
    }
    // An address that never failed: its code waits, a few seconds at most.
    expectRightCodeChecked("127.0.0.40", kCodeWaitPastBudget);
    settle();
    // The budget is a minute's: after it a wrong code, and the next right one, are checked at once.
    pass(std::chrono::minutes(1));
    {
        TestDevice device("127.0.0.41");
        ASSERT_TRUE(reconnect(device));
        expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"0000"), 0, RESPONSE_ERROR_WRONG_CODE);
    }
    settle();
    goodDeviceRoad("127.0.0.42");
}

TEST_F(HostilePeerTest, MalformedConfirmationsLeaveNothingPending) {
    struct Case {
        const char* label;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        {"wrong size", std::vector<uint8_t>(10, 1)},
        {"unknown type", confirmationPayload(7, u"1234")},
        {"USB confirmation over Wi-Fi", confirmationPayload(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            TestDevice device;
            ASSERT_TRUE(reconnect(device));
            expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, c.payload, 0, 0);
            expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(1, u"1234"), 1, 0);
        }
        settle();
    }
}

TEST_F(HostilePeerTest, ASilentPeerLosesTheOnlySlotAfterTheConfirmationTimeLimit) {
    struct Case {
        const char* label;
        std::optional<int64_t> setting;
        std::chrono::seconds limit;
    };
    for (const Case c : {Case{"default", std::nullopt, 30s}, Case{"set to 5 s", 5, 5s}}) {
        SCOPED_TRACE(c.label);
        auto& defaults = os::sim::simMachine().defaults();
        if (c.setting)
            defaults.set("confirmation_time_limit", *c.setting);
        else
            defaults.remove("confirmation_time_limit");
        {
            TestDevice squatter("127.0.0.9");
            // The ports listen again a moment after the last device's session ended.
            ASSERT_TRUE(eventually([&] {
                if (squatter.connectAll()) return true;
                squatter.closeAll();
                return false;
            }));
            ASSERT_TRUE(eventually([] { return sessions() == 1; }));
            // The ports close a moment after the session formed.
            EXPECT_TRUE(eventually([] {
                TestDevice other;
                return !other.connect(CLIENT_SOCKET_CONTROL);
            })) << "the slot is taken";
            pass(c.limit - 1s);
            EXPECT_EQ(sessions(), 1u);
            pass(2s);
            for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(squatter.closedByMac(role)) << role;
        }
        settle();
        goodDeviceRoad();
    }
}

TEST_F(HostilePeerTest, KeepAlivesWithoutAnyAnswerEndTheSession) {
    {
        TestDevice device;
        ASSERT_TRUE(confirmed(device));
        NuvariCore_Socket_SendReq_CheckConnectionPass();
        pass(kKeepAliveTimeLimit - 1s);
        // Any packet from the device answers for it.
        ASSERT_TRUE(device.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_CHKCONNECTION));
        pass(5s);
        EXPECT_EQ(sessions(), 1u);
        NuvariCore_Socket_SendReq_CheckConnectionPass();
        pass(kKeepAliveTimeLimit + 1s);
        for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(device.closedByMac(role)) << role;
    }
    settle();
    goodDeviceRoad();
}

TEST_F(HostilePeerTest, AFloodOfConnectionsIsCappedTimedOutAndReclaimed) {
    std::vector<std::unique_ptr<TestDevice>> flood;
    auto knock = [&](const std::string& from) {
        flood.push_back(std::make_unique<TestDevice>(from));
        flood.back()->connect(CLIENT_SOCKET_SCREEN);
    };
    for (int i = 0; i < 30; ++i) knock("127.0.0.9");
    for (int i = 0; i < 60; ++i) knock("127.0.1." + std::to_string(i + 1));
    ASSERT_TRUE(eventually([] { return traced("too many connections kept for devices"); }));
    usleep(200000);
    EXPECT_LE(waitingConnections("127.0.0.9"), 10u);
    EXPECT_LE(waitingConnections(), 40u);
    EXPECT_GT(waitingConnections(), 0u);
    // Those that hang up are reclaimed at once, the rest once their time is up.
    for (size_t i = 0; i < 30; ++i) flood[i]->closeAll();
    EXPECT_TRUE(eventually([] { return waitingConnections("127.0.0.9") == 0; }));
    pass(kHandshakeTimeLimit - 1s);
    EXPECT_GT(waitingConnections(), 0u);
    pass(2s);
    EXPECT_TRUE(eventually([] { return waitingConnections() == 0; }));
    flood.clear();
    settle();
    goodDeviceRoad();
}

// Devices that connect, send STOP and keep their five, from one address and
// from a new one each time: the Mac keeps no more than an address and all
// devices may have, the oldest stopped device's connections giving way first,
// and the next device is served on its own new connections, from the flood's
// address too.
TEST_F(HostilePeerTest, WhatStoppedDevicesKeepGivesWayOldestFirst) {
    struct Case {
        const char* label;
        std::string (*address)(int device);
        // Stopped devices whose connections fit: ten from an address, forty in all.
        int fit;
    };
    const Case cases[] = {
        {"one address", [](int) { return std::string("127.0.0.9"); }, 2},
        {"an address each", [](int device) { return "127.0.4." + std::to_string(device + 1); }, 8},
    };
    constexpr int kGone = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::unique_ptr<TestDevice>> stopped;
        for (int i = 0; i < c.fit + kGone; ++i) {
            stopped.push_back(std::make_unique<TestDevice>(c.address(i)));
            ASSERT_TRUE(reconnect(*stopped.back())) << "device " << i;
            expectAnswer(*stopped.back(), MIRVEL_MINOR_STOP, {}, 1, 0);
            EXPECT_LE(keptConnections(c.address(i)), 10u) << "device " << i;
            EXPECT_LE(keptConnections(), 40u) << "device " << i;
        }
        EXPECT_TRUE(traced("connections kept after STOP closed to make room"));
        for (int i = 0; i < c.fit + kGone; ++i)
            for (int role = kFirstRole; role <= kLastRole; ++role)
                if (i < kGone)
                    EXPECT_TRUE(stopped[i]->closedByMac(role)) << "device " << i << " role " << role;
                else
                    EXPECT_FALSE(stopped[i]->closedByMac(role, 50ms)) << "device " << i << " role " << role;

        // The next device from the first one's address: its own five are its session.
        TestDevice next(c.address(0));
        const auto session = confirmed(next);
        ASSERT_TRUE(session);
        for (int role = kFirstRole; role <= kLastRole; ++role) {
            const auto connection = NuvariCore_Client_Connection(*session, role);
            ASSERT_TRUE(connection && connection->tcp.Endpoint) << role;
            EXPECT_EQ(connection->tcp.Endpoint->port(), next.port(role)) << role;
        }
        expectStarted(next);
        // Room for it came from the oldest of those left, never from the newest.
        EXPECT_TRUE(stopped[kGone]->closedByMac(CLIENT_SOCKET_CONTROL));
        EXPECT_FALSE(stopped.back()->closedByMac(CLIENT_SOCKET_CONTROL, 50ms));
        expectAnswer(next, MIRVEL_MINOR_STOP, {}, 1, 0);
        next.closeAll();
        stopped.clear();
        settle();
    }
    goodDeviceRoad();
}

// With room for several devices, live sessions fill what the Mac keeps: the
// next connections are refused, however many come and from wherever, and the
// live sessions lose none of theirs. Once one of them stops, its connections
// make room for the next device, and the others stay as they were.
TEST_F(HostilePeerTest, ALiveSessionsConnectionsNeverGoToMakeRoom) {
    // One place more than the live sessions, so that the ports stay open.
    constexpr int kLive = 8;
    ASSERT_GE(NuvariCore_SetMaxClient(kLive + 1), 0);
    std::vector<std::unique_ptr<TestDevice>> live;
    for (int i = 0; i < kLive; ++i) {
        live.push_back(std::make_unique<TestDevice>("127.0.5." + std::to_string(i + 1)));
        ASSERT_TRUE(i == 0 ? confirmed(*live.back()) : connect(*live.back())) << "device " << i;
    }
    for (const char* from : {"127.0.6.1", "127.0.6.2", "127.0.5.1"}) {
        SCOPED_TRACE(from);
        TestDevice extra(from);
        ASSERT_TRUE(extra.connect(CLIENT_SOCKET_CONTROL));
        EXPECT_TRUE(extra.closedByMac(CLIENT_SOCKET_CONTROL)) << "one more was kept";
    }
    EXPECT_TRUE(traced("too many connections kept for devices"));
    for (int i = 0; i < kLive; ++i)
        for (int role = kFirstRole; role <= kLastRole; ++role)
            EXPECT_TRUE(live[i]->request(role, MIRVEL_MINOR_CHKCONNECTION)) << "device " << i << " role " << role;

    expectAnswer(*live.back(), MIRVEL_MINOR_STOP, {}, 1, 0);
    TestDevice next("127.0.7.1");
    ASSERT_TRUE(confirmed(next));
    expectStarted(next);
    EXPECT_TRUE(live.back()->closedByMac(CLIENT_SOCKET_CONTROL));
    for (int i = 0; i + 1 < kLive; ++i)
        for (int role = kFirstRole; role <= kLastRole; ++role)
            EXPECT_TRUE(live[i]->request(role, MIRVEL_MINOR_CHKCONNECTION)) << "device " << i << " role " << role;
    next.closeAll();
    live.clear();
    ASSERT_GE(NuvariCore_SetMaxClient(1), 0);
    settle();
    goodDeviceRoad();
}

// Of two screen connections from one address, the later one holds the
// session's slot and the earlier one is bound and read beside it; when the
// session ends, the earlier one goes with it instead of staying open, counted
// against its address for good.
TEST_F(HostilePeerTest, AConnectionTakenOverInItsSlotGoesWithItsSession) {
    {
        TestDevice earlier("127.0.0.31");
        ASSERT_TRUE(earlier.connect(CLIENT_SOCKET_SCREEN));
        ASSERT_TRUE(eventually([] { return keptConnections("127.0.0.31") == 1; }));
        TestDevice device("127.0.0.31");
        const auto session = connect(device);
        ASSERT_TRUE(session);
        const auto screen = NuvariCore_Client_Connection(*session, CLIENT_SOCKET_SCREEN);
        ASSERT_TRUE(screen && screen->tcp.Endpoint);
        EXPECT_EQ(screen->tcp.Endpoint->port(), device.port(CLIENT_SOCKET_SCREEN));
        EXPECT_EQ(keptConnections("127.0.0.31"), 6u);
        device.close(CLIENT_SOCKET_CONTROL);
        EXPECT_TRUE(device.closedByMac(CLIENT_SOCKET_SCREEN));
        EXPECT_TRUE(earlier.closedByMac(CLIENT_SOCKET_SCREEN)) << "the connection taken over stayed open";
    }
    settle();
    EXPECT_EQ(keptConnections(), 0u);
    goodDeviceRoad();
}

// What a connection sends before its session forms is kept for the session,
// up to 64 KiB: one that sends more is closed, the address's others stay.
TEST_F(HostilePeerTest, AConnectionThatSendsTooMuchBeforeItsSessionIsClosed) {
    {
        TestDevice device("127.0.0.33");
        ASSERT_TRUE(device.connect(CLIENT_SOCKET_SCREEN));
        ASSERT_TRUE(device.connect(CLIENT_SOCKET_CONTROL));
        ASSERT_TRUE(eventually([] { return keptConnections("127.0.0.33") == 2; }));
        const std::vector<uint8_t> ping = wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CHKCONNECTION, {});
        std::vector<uint8_t> pings;
        while (pings.size() <= 65536) pings.insert(pings.end(), ping.begin(), ping.end());
        ASSERT_TRUE(device.sendRaw(CLIENT_SOCKET_CONTROL, pings));
        EXPECT_TRUE(device.closedByMac(CLIENT_SOCKET_CONTROL));
        EXPECT_TRUE(traced("sent too much before its session formed, addr: 127.0.0.33"));
        EXPECT_FALSE(device.closedByMac(CLIENT_SOCKET_SCREEN, 50ms));
        EXPECT_EQ(keptConnections("127.0.0.33"), 1u);
    }
    settle();
    goodDeviceRoad();
}

TEST_F(HostilePeerTest, AnAcceptThatRunsOutOfDescriptorsTriesAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime checks whether memory is readable through a pipe
    // of its own; with no descriptor to spare it takes every object for a bad
    // one. The main build runs this test.
    GTEST_SKIP() << "needs descriptors the sanitizers' runtime would take";
#endif
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> peers;
    for (int i = 0; i < 4; ++i) peers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit tight = limit;
    tight.rlim_cur = openDescriptors();  // room for one more accept
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in mac{};
    mac.sin_family = AF_INET;
    mac.sin_port = htons(5112);
    inet_pton(AF_INET, "127.0.0.1", &mac.sin_addr);
    for (int fd : peers) ::connect(fd, reinterpret_cast<sockaddr*>(&mac), sizeof mac);
    const bool failed = eventually([] { return traced("error value : 24"); });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_TRUE(failed) << "the accept ran out of descriptors";
    for (int fd : peers) ::close(fd);
    settle();
    goodDeviceRoad();
}

TEST_F(HostilePeerTest, DeadConnectionsOfAnEarlierAttemptAreNeverBoundIntoTheNext) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const auto before = received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP);
        {
            TestDevice partial;
            for (int role : {CLIENT_SOCKET_CONTROL, CLIENT_SOCKET_SCREEN, CLIENT_SOCKET_SOUND}) {
                ASSERT_TRUE(partial.connect(role));
                ASSERT_TRUE(partial.sendRaw(role, {0x01, 0x02, 0x00}));
            }
            for (int role : {CLIENT_SOCKET_CONTROL, CLIENT_SOCKET_SCREEN, CLIENT_SOCKET_SOUND})
                resetClose(partial, role);
        }
        TestDevice device;
        const auto session = connect(device);
        ASSERT_TRUE(session);
        usleep(50000);
        for (int role = kFirstRole; role <= kLastRole; ++role)
            EXPECT_TRUE(device.request(role, MIRVEL_MINOR_CHKCONNECTION)) << role;
        EXPECT_EQ(session->ClientState, CLIENT_STATE_READY);
        EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), before);
        device.closeAll();
        // The session's end is told once; it must have arrived before the next
        // round counts, or that round would take it for one of its own.
        EXPECT_TRUE(NotificationRecorder::instance().waitUntil([&](const std::vector<RecordedNotification>& all) {
            return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const RecordedNotification& n) {
                       return n.subType == NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP;
                   })) == before + 1;
        }));
        settle();
    }
    goodDeviceRoad();
}

TEST_F(HostilePeerTest, AHeaderThatCanNeverFitEndsTheSession) {
    // REQUEST/SET_DEVICE announcing one byte more than a receive ring holds,
    // laid out by hand; a ping after it is part of its payload.
    const std::vector<uint8_t> huge = {0x01, 0x02, 0x00, 0x00, 0x02, 0x00, 0xF7, 0xFF, 0x0F, 0x00,
                                       0x01, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "sent before the session formed" : "sent by a confirmed session");
        clearTraces();
        const size_t stops = received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP);
        {
            TestDevice device;
            if (early) {
                for (int role = kFirstRole; role < kLastRole; ++role) ASSERT_TRUE(device.connect(role));
                ASSERT_TRUE(device.sendRaw(CLIENT_SOCKET_CONTROL, huge));
                ASSERT_TRUE(device.connect(kLastRole));
            } else {
                ASSERT_TRUE(confirmed(device));
                ASSERT_TRUE(device.sendRaw(CLIENT_SOCKET_CONTROL, huge));
            }
            // The Mac closes every connection of the session, answering nothing.
            for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(device.closedByMac(role)) << role;
            EXPECT_TRUE(traced("PacketSize : 1048567 can never fit"));
        }
        settle();
        EXPECT_TRUE(notificationsDelivered());
        EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), stops + 1);
    }
    {
        // Garbage, then a signature with a major type that does not exist: neither is a header.
        TestDevice device;
        ASSERT_TRUE(reconnect(device));
        std::vector<uint8_t> bogus = {0xAA, 0x01, 0x02, 0x09, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
        ASSERT_TRUE(device.sendRaw(CLIENT_SOCKET_CONTROL, bogus));
        EXPECT_TRUE(device.unanswered(CLIENT_SOCKET_CONTROL, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CHKCONNECTION));
    }
    settle();
    goodDeviceRoad();
}

// What clean-up does when the loop was too busy to close a port: the list that
// held the pending accept's connection is emptied, then the loop is drained.
// The accept must write into a connection that is still alive (ASan).
class PendingAcceptTest : public EngineFixture {};

TEST_F(PendingAcceptTest, APendingAcceptKeepsItsConnectionAliveThroughCleanUp) {
    uint32_t limitBefore;
    {
        std::lock_guard<std::mutex> g(Global.Clients.MaxClientNumLock);
        limitBefore = Global.Clients.MaxClientNum;
        Global.Clients.MaxClientNum = 1;
    }
    auto& loop = Global.Loops.IoService;
    auto acceptor = std::shared_ptr<TcpAcceptor>(new TcpAcceptor(loop), SPIP_TCP_ACCEPTOR_Deleter);
    boost::system::error_code ec;
    acceptor->socket.open(boost::asio::ip::tcp::v4(), ec);
    acceptor->socket.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    acceptor->socket.bind({boost::asio::ip::address_v4::loopback(), 5112}, ec);
    acceptor->socket.listen(8, ec);
    ASSERT_FALSE(ec) << ec.message();
    acceptor->open = true;
    ASSERT_EQ(NuvariCore_Socket_Accept(acceptor), 2);

    NuvariCore_Socket_RemoveClientConnectionList();
    NuvariCore_Socket_RemoveAllClientConnectionList();
    TestDevice peer;
    ASSERT_TRUE(peer.connect(CLIENT_SOCKET_CONTROL));
    loop.restart();
    for (int i = 0; i < 200 && acceptor->acceptPending; ++i) {
        loop.poll();
        usleep(5000);
    }
    EXPECT_FALSE(acceptor->acceptPending) << "the accept completed";
    acceptor->open = false;
    acceptor->socket.close(ec);
    loop.poll();
    {
        std::lock_guard<std::mutex> g(Global.Clients.MaxClientNumLock);
        Global.Clients.MaxClientNum = limitBefore;
    }
}

}  // namespace
