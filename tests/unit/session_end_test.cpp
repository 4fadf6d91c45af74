// Where a device session's say ends, and what must not hold up other devices
// meanwhile: after STOP nothing of the device is carried out and the next
// device gets in, while the device's connections stay until it closes them or
// the limit passes; disconnect-all closes whatever a device still holds open;
// a burst of input waits on the session's own bounded queue, off the network
// loop and the packet lock, and goes with its session; display requests keep
// their order, only a few wait, and none of an ended session is carried out.
//
// The device here is written from the protocol's byte layouts (header,
// requests, input records), not from the engine's record code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "client.h"
#include "connection.h"
#include "display_list.h"
#include "global.h"
#include "os/sim/sim_machine.h"
#include "request_order.h"
#include "session_end.h"
#include "support/eventually.h"
#include "support/held_reconfigurations.h"
#include "support/session_fixture.h"
#include "ui_request.h"
#include "virtual_display.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The protocol's numbers, from its tables.
constexpr uint16_t kRequest = 0, kResponse = 1, kData = 2, kNotification = 3;
constexpr uint16_t kConfirmation = 1, kSetDevice = 2, kSetResolution = 3, kStart = 5, kStop = 6, kPing = 8, kSound = 9,
                   kDispExtend = 10;
constexpr uint16_t kAbsoluteMouse = 3, kKeyboard = 6;
constexpr uint16_t kViewChanged = 2;
constexpr int kControl = 2;

Bytes packet(uint16_t major, uint16_t minor, const Bytes& payload = {}) {
    return wireBytes(major, minor, payload);
}
Bytes& operator+=(Bytes& a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SET_DEVICE, 411 bytes: a name, the first resolution (397), no sound (404),
// the extended display off with the native size (406).
Bytes deviceBytes() {
    Bytes b(411, 0);
    const std::u16string name = u"Tablet";
    putLe(b, 1, name.size(), 4);
    for (size_t i = 0; i < name.size(); ++i) putLe(b, 5 + 2 * i, name[i], 2);
    putLe(b, 397, 1280, 2);
    putLe(b, 399, 800, 2);
    b[401] = 2;
    putLe(b, 407, 1280, 2);
    putLe(b, 409, 800, 2);
    return b;
}
// CONFIRMATION, 170 bytes: type 1 (a code), its length at 136, its units at 140.
Bytes codeBytes(const std::u16string& code) {
    Bytes b(170, 0);
    putLe(b, 0, 1, 4);
    putLe(b, 136, code.size(), 4);
    for (size_t i = 0; i < code.size(); ++i) putLe(b, 140 + 2 * i, code[i], 2);
    return b;
}
// __RESOLUTION_INFO, 7 bytes.
Bytes resolutionBytes(uint16_t width, uint16_t height, uint16_t monitorIndex) {
    Bytes b(7, 0);
    putLe(b, 0, width, 2);
    putLe(b, 2, height, 2);
    b[4] = 2;
    putLe(b, 5, monitorIndex, 2);
    return b;
}
// DISP_EXTEND, 5 bytes.
Bytes extendBytes(uint8_t onOff, uint16_t width, uint16_t height) {
    Bytes b(5, 0);
    b[0] = onOff;
    putLe(b, 1, width, 2);
    putLe(b, 3, height, 2);
    return b;
}
// An absolute pointer report, 6 bytes, and a keyboard report, 10 bytes.
Bytes pointerBytes(uint8_t left, uint16_t x, uint16_t y) {
    Bytes b(6, 0);
    b[0] = left;
    putLe(b, 2, x, 2);
    putLe(b, 4, y, 2);
    return b;
}
Bytes keyBytes(uint8_t usage) {
    Bytes b(10, 0);
    b[4] = usage;
    return b;
}
Bytes pageBytes(uint32_t page) {
    Bytes b(4, 0);
    putLe(b, 0, page, 4);
    return b;
}

bool pong(TestDevice& device) {
    const auto reply = device.request(kControl, kPing);
    return reply && reply->major == kResponse && reply->minor == kPing && reply->payload.empty();
}

void expectResult(const std::optional<WirePacket>& reply, uint16_t minor, uint8_t ok, int32_t error) {
    ASSERT_TRUE(reply) << "no answer to request " << minor;
    EXPECT_EQ(reply->major, kResponse);
    EXPECT_EQ(reply->minor, minor);
    EXPECT_EQ(reply->payload, resultBytes(ok, error)) << "request " << minor;
}

// Connections from the address whose accept the engine has handled.
size_t acceptedFrom(const std::string& address) {
    std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
    size_t n = 0;
    for (const auto& c : Global.Connections.ClientConnectionList)
        if (c->ConnectionState == CONNECTION_STATE_CONNECTED && NuvariCore_Socket_PeerAddress(*c) == address) ++n;
    return n;
}

size_t keptPackets(_CLIENT_CONTEXT& session) {
    std::lock_guard<std::mutex> g(session.RequestOrder.Lock);
    return session.RequestOrder.Packets.size();
}

class SessionEndTest : public SessionFixture {
protected:
    // How many kept packets the session's end dropped, as its trace line tells.
    static size_t droppedAtTheEnd() {
        const std::string text = " kept packets dropped";
        for (const auto& line : traces())
            if (const size_t at = line.find(text); at != std::string::npos) {
                const size_t from = line.find_last_of(' ', at - 1) + 1;
                return std::stoul(line.substr(from, at - from));
            }
        return 0;
    }
    // A device connects once the ports listen (they open again a moment
    // after a session's end).
    static bool reconnect(TestDevice& device) {
        for (int attempt = 0; attempt < 300; ++attempt) {
            if (device.connectAll() && pong(device)) return true;
            device.closeAll();
            usleep(10000);
        }
        return false;
    }
    static std::shared_ptr<_CLIENT_CONTEXT> sessionOf(const std::string& address) {
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        for (const auto& s : Global.Clients.ClientContextList)
            if (const auto c = NuvariCore_Client_Connection(*s, kControl);
                c && NuvariCore_Socket_PeerAddress(*c) == address)
                return s;
        return nullptr;
    }
    // Connected, described, confirmed with the code and on its display page
    // (so that no keep-alive waits for its answer while a test holds the clock).
    static std::shared_ptr<_CLIENT_CONTEXT> bringUp(TestDevice& device, const std::string& address) {
        if (!reconnect(device)) {
            ADD_FAILURE() << address << " could not connect";
            return nullptr;
        }
        expectResult(device.request(kControl, kSetDevice, deviceBytes()), kSetDevice, 1, 0);
        expectResult(device.request(kControl, kConfirmation, codeBytes(u"1234")), kConfirmation, 1, 0);
        if (!device.send(kControl, kNotification, kViewChanged, pageBytes(1)) || !pong(device)) return nullptr;
        return sessionOf(address);
    }
    static bool virtualDisplayShown() {
        os::sim::simMachine().simIOKit().graphics().waitUntilIdle();
        NuvariCore_Display_JoinDispChangedThreads();
        return NuvariCore_Display_IsEnabledVirtualDisplay();
    }
    static uint16_t virtualDisplayIndex() {
        for (const auto& display : NuvariCore_Display_CopyList())
            if (NuvariCore_Display_IsVddm(display)) return display->MonitorIndex;
        return 0xFFFF;
    }
};

TEST_F(SessionEndTest, DisconnectAllClosesWhatADeviceHoldsOpenListedOrNot) {
    struct Case {
        const char* what;
        bool confirmed;  // else only four of its five ports are connected
    };
    for (const Case c : {Case{"a session taken off the list", true}, Case{"ports waiting for their session", false}}) {
        SCOPED_TRACE(c.what);
        std::vector<int> roles;
        TestDevice device("127.0.0.23");
        if (c.confirmed) {
            const auto session = bringUp(device, "127.0.0.23");
            ASSERT_TRUE(session);
            // Its connections stay open, but no listed session holds them.
            NuvariCore_Client_Remove(session);
            for (int role = kFirstRole; role <= kLastRole; ++role) roles.push_back(role);
        } else {
            // The ports listen again one after the other once the last device has gone.
            for (int role = kControl; role < kLastRole; ++role)
                ASSERT_TRUE(eventually([&] { return device.connect(role); })) << role;
            roles = {kControl, kControl + 1, kControl + 2, kControl + 3};
            ASSERT_TRUE(eventually([] { return acceptedFrom("127.0.0.23") == 4; }));
        }
        ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL, nullptr), 0);
        for (int role : roles) EXPECT_TRUE(device.closedByMac(role, 10s)) << role;
        // The ports listen again for the next device.
        TestDevice next("127.0.0.24");
        EXPECT_TRUE(bringUp(next, "127.0.0.24"));
    }
}

// Display requests of one write: the first rebuilds the virtual display while
// the test holds the display operations' turn; two wait behind it, the others
// are dropped; once the turn comes they are answered in order, and the ping
// sent after them last. Meanwhile the loop serves another device.
TEST_F(SessionEndTest, DisplayRequestsKeepTheirOrderAndOnlyAFewWait) {
    NuvariCore_SetMaxClient(2);
    TestDevice device("127.0.0.41");
    ASSERT_TRUE(bringUp(device, "127.0.0.41"));
    expectResult(device.request(kControl, kDispExtend, extendBytes(1, 1366, 768)), kDispExtend, 1, 0);
    const uint16_t extended = virtualDisplayIndex();
    ASSERT_NE(extended, 0xFFFF);
    {
        std::unique_lock<std::mutex> turn(Global.Confirmation.VirtualDisplayOperationLock);
        Bytes burst;
        for (int i = 0; i < 4; ++i)
            burst += packet(kRequest, kSetResolution,
                            i % 2 ? resolutionBytes(1366, 768, extended) : resolutionBytes(1920, 1080, extended));
        for (int i = 0; i < 4; ++i) burst += packet(kRequest, kDispExtend, extendBytes(1, 1366, 768));
        burst += packet(kRequest, kPing);
        ASSERT_TRUE(device.sendRaw(kControl, burst));
        ASSERT_TRUE(eventually([] { return traced("display requests wait already; later ones are dropped"); }));
        TestDevice other("127.0.0.42");
        EXPECT_TRUE(bringUp(other, "127.0.0.42")) << "the loop waits for a display operation";
    }
    for (int i = 0; i < 1 + static_cast<int>(kMaxDeferredDisplayRequests); ++i) {
        SCOPED_TRACE(i);
        expectResult(device.read(kControl), kSetResolution, 1, 0);
    }
    const auto last = device.read(kControl);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->minor, kPing) << "a dropped display request was carried out";
}

// Packets without payload cost what their headers take: a device that floods
// empty notices while its work waits cannot make the engine keep more than
// the bound of bytes it may send meanwhile.
TEST_F(SessionEndTest, EmptyPacketsCountAgainstWhatAWaitingSessionMayKeep) {
    TestDevice device("127.0.0.63");
    const auto session = bringUp(device, "127.0.0.63");
    ASSERT_TRUE(session);
    constexpr size_t kEmpty = 120000;  // 1.2 MB of headers
    static_assert(kEmpty * kWireHeaderSize > kMaxDeferredRequestBytes);
    {
        std::unique_lock<std::mutex> turn(Global.Confirmation.VirtualDisplayOperationLock);
        ASSERT_TRUE(device.send(kControl, kRequest, kDispExtend, extendBytes(1, 1366, 768)));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(session->RequestOrder.Lock);
            return session->RequestOrder.Busy;
        }));
        Bytes flood;
        for (size_t i = 0; i < kEmpty; ++i) flood += packet(kNotification, 0);
        ASSERT_TRUE(device.sendRaw(kControl, flood));
        // Its end comes once what it sent was read, and drops what was kept.
        ASSERT_EQ(::shutdown(device.fd(kControl), SHUT_WR), 0);
        ASSERT_TRUE(eventually([&] { return session->TornDown == 1; }, 20s));
        EXPECT_LE(droppedAtTheEnd(), kMaxDeferredRequestBytes / kWireHeaderSize);
        // One line for the run, not one a packet, which would hold the loop.
        EXPECT_EQ(tracedCount("too much sent while the display changes"), 1u);
    }
    Global.Confirmation.ConfirmationThreads.join_all();
}

// A display request whose session ended before its turn came is not carried
// out; one under way when it ended switches the display off again once it is
// done, as nobody is left.
TEST_F(SessionEndTest, DisplayRequestsOfAnEndedSessionLeaveNoDisplayBehind) {
    struct Case {
        const char* what;
        bool underWay;
    };
    for (const Case c : {Case{"waiting its turn", false}, Case{"under way", true}}) {
        SCOPED_TRACE(c.what);
        clearTraces();
        TestDevice device("127.0.0.51");
        const auto session = bringUp(device, "127.0.0.51");
        ASSERT_TRUE(session);
        Bytes burst;
        for (int i = 0; i < 3; ++i) burst += packet(kRequest, kDispExtend, extendBytes(1, 1366, 768));
        {
            std::unique_lock<std::mutex> turn(Global.Confirmation.VirtualDisplayOperationLock, std::defer_lock);
            std::optional<HeldReconfigurations> held;
            if (c.underWay) {
                held.emplace();
            } else {
                turn.lock();
            }
            ASSERT_TRUE(device.sendRaw(kControl, burst));
            // Switched on, the operation waits for the display list, which the held notices keep behind.
            if (c.underWay) {
                ASSERT_TRUE(eventually([] { return traced("ZKVDispEnable success"); }));
            }
            ASSERT_TRUE(eventually([&] { return keptPackets(*session) == 2; }));
            device.closeAll();
            ASSERT_TRUE(eventually([&] { return session->TornDown == 1 && sessions() == 0; }));
            ASSERT_FALSE(traced("answered anyway")) << "the operation was over before the session ended";
        }
        Global.Confirmation.ConfirmationThreads.join_all();
        EXPECT_FALSE(virtualDisplayShown());
        EXPECT_EQ(tracedCount("ZKVDispEnable success"), c.underWay ? 1u : 0u);
        EXPECT_TRUE(traced("2 kept packets dropped"));
        EXPECT_EQ(traced("its display request is not carried out"), !c.underWay);
        EXPECT_EQ(traced("while its display request ran; display switched off"), c.underWay);
    }
}

// A STOP ends the session when it comes, not after the display requests it
// was sent behind: the device has its answer and the next device is served
// while the one under way still waits for its turn, and neither it nor those
// kept behind it are carried out afterwards.
TEST_F(SessionEndTest, AStopBehindDisplayRequestsEndsTheSessionAtOnce) {
    TestDevice device("127.0.0.61");
    const auto session = bringUp(device, "127.0.0.61");
    ASSERT_TRUE(session);
    {
        std::unique_lock<std::mutex> turn(Global.Confirmation.VirtualDisplayOperationLock);
        Bytes burst;
        for (int i = 0; i < 3; ++i) burst += packet(kRequest, kDispExtend, extendBytes(1, 1366, 768));
        ASSERT_TRUE(device.sendRaw(kControl, burst));
        ASSERT_TRUE(eventually([&] { return keptPackets(*session) == kMaxDeferredDisplayRequests; }));
        ASSERT_TRUE(device.send(kControl, kRequest, kStop, {}));
        expectResult(device.read(kControl, 5s), kStop, 1, 0);
        EXPECT_EQ(keptPackets(*session), 0u);
        TestDevice next("127.0.0.62");
        EXPECT_TRUE(bringUp(next, "127.0.0.62")) << "the next device waits for the display requests";
    }
    Global.Confirmation.ConfirmationThreads.join_all();
    EXPECT_FALSE(virtualDisplayShown());
    EXPECT_FALSE(traced("ZKVDispEnable success"));
    EXPECT_TRUE(traced("its display request is not carried out"));
}

// The engine's time is the test's: it stands still but where a test moves it.
class ManualClockSessionTest : public SessionEndTest {
protected:
    void SetUp() override {
        clock = os::sim::simMachine().useManualClock();
        SessionEndTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(clock->awaitSleepers(kIdleEngineSleepers));
    }
    void TearDown() override {
        // Input still being injected (after a failure) finishes before the engine stops.
        letTimeRun();
        os::sim::simMachine().useSystemClock();
        SessionEndTest::TearDown();
    }
    // A second of the clock in small steps: waits of the system's pace that
    // are under way end, each in its turn.
    void letTimeRun() {
        for (int step = 0; step < 200; ++step) {
            clock->advance(5ms);
            usleep(500);
        }
    }
    // Moves the engine's time on by step and has the watch look at the sessions.
    void pass(os::Clock::Duration step) {
        clock->advance(step);
        NuvariCore_Socket_WatchPass();
    }
    // Every connection of the device is still open: nothing the Mac sends
    // (it sends nothing to a stopped device) and no close within a moment.
    static ::testing::AssertionResult allOpen(TestDevice& device) {
        for (int role = kFirstRole; role <= kLastRole; ++role)
            if (device.closedByMac(role, 100ms)) return ::testing::AssertionFailure() << "role " << role << " closed";
        return ::testing::AssertionSuccess();
    }
    std::shared_ptr<os::ManualClock> clock;
};

// After STOP nothing of the device counts any more, but its connections stay
// for it to close (it may still be reading the answer): the next device is
// served meanwhile, and the first connection the device closes takes the
// others with it.
TEST_F(ManualClockSessionTest, AfterStopNothingTheDeviceSendsIsCarriedOutAndItsConnectionsStayForIt) {
    auto& input = os::sim::simMachine().simInput();
    input.reset();
    TestDevice device("127.0.0.21");
    const auto session = bringUp(device, "127.0.0.21");
    ASSERT_TRUE(session);
    expectResult(device.request(kControl, kSetResolution, resolutionBytes(1280, 800, 0)), kSetResolution, 1, 0);
    expectStarted(device);
    ASSERT_TRUE(notificationsDelivered());
    const size_t starts = received(NUVARI_NOTI_SUBTYPE_INITIALIZE_START);

    // STOP, and in the same write what a device that kept control would send.
    Bytes burst = packet(kRequest, kStop);
    burst += packet(kRequest, kSetResolution, resolutionBytes(1280, 800, 0));
    burst += packet(kRequest, kSound, {1, 0});
    burst += packet(kRequest, kStart);
    burst += packet(kData, kKeyboard, keyBytes(0x04));
    burst += packet(kData, kAbsoluteMouse, pointerBytes(1, 100, 100));
    burst += packet(kRequest, kPing);
    ASSERT_TRUE(device.sendRaw(kControl, burst));
    expectResult(device.read(kControl), kStop, 1, 0);
    ASSERT_TRUE(eventually([] { return tracedCount("the session ended; packet dropped") >= 6; }));
    EXPECT_FALSE(device.read(kControl, 100ms)) << "answered after STOP";
    pass(1s);
    EXPECT_TRUE(allOpen(device)) << "a second after STOP";

    // The ports listen again: the next device is served.
    TestDevice next("127.0.0.22");
    EXPECT_TRUE(bringUp(next, "127.0.0.22"));
    EXPECT_TRUE(allOpen(device));

    // The device lets go of one connection; the Mac closes the rest.
    device.close(kControl + 1);
    for (int role = kFirstRole; role <= kLastRole; ++role) {
        if (role == kControl + 1) continue;
        EXPECT_TRUE(device.closedByMac(role)) << role;
    }
    EXPECT_TRUE(eventually([&] { return session->TornDown == 1; }));
    NuvariCore_Session_JoinEndThreads();
    Global.Confirmation.ConfirmationThreads.join_all();
    EXPECT_EQ(input.eventCount(), 0u) << "input after STOP reached the Mac";
    ASSERT_TRUE(notificationsDelivered());
    EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_START), starts);
    EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u) << "the application hears of one end once";
    EXPECT_EQ(sessions(), 1u);
}

// A device that keeps its connections after STOP has them closed by the Mac
// once the limit has passed, on every link; its end is not told twice.
TEST_F(ManualClockSessionTest, ConnectionsAStoppedDeviceKeepsAreClosedOnceTheLimitPassed) {
    struct Case {
        const char* what;
        CLIENT_NETWORK_TYPE link;
        const char* address;
    };
    for (const Case c : {Case{"Wi-Fi", CLIENT_NETWORK_WIFI, "127.0.0.25"},
                         Case{"USB", CLIENT_NETWORK_ADB_USB, "127.0.0.26"}}) {
        SCOPED_TRACE(c.what);
        clearTraces();
        TestDevice device(c.address);
        const auto session = bringUp(device, c.address);
        ASSERT_TRUE(session);
        session->ClientNetworkType = c.link;
        ASSERT_TRUE(notificationsDelivered());
        const size_t stops = received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP);
        expectResult(device.request(kControl, kStop), kStop, 1, 0);
        pass(kStoppedConnectionsTimeLimit - 1s);
        EXPECT_TRUE(allOpen(device)) << "closed before the limit";
        EXPECT_FALSE(traced("after STOP; closed"));
        pass(2s);
        for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(device.closedByMac(role)) << role;
        EXPECT_TRUE(traced("connections kept 10 s after STOP; closed"));
        EXPECT_TRUE(eventually([&] { return session->TornDown == 1; }));
        ASSERT_TRUE(notificationsDelivered());
        EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), stops + 1);
    }
}

// The input of a device that floods waits on its session's queue while the
// first report's waits are held on the manual clock: the loop and the packet
// lock serve another device, the queue holds what it may and drops the rest,
// and when the device goes the queue goes with it; only the report under way
// finishes, and what it pressed is let go.
class SessionInputTest : public ManualClockSessionTest {
protected:
    void SetUp() override {
        ManualClockSessionTest::SetUp();
        if (HasFatalFailure()) return;
        NuvariCore_SetMaxClient(2);
    }
    // Time runs: the press under way (a move, then the button) is finished
    // and let go, and nothing after it reaches the Mac.
    void expectOnlyThePressUnderWay(os::sim::SimInput& input) {
        for (int step = 0; step < 4000 && input.eventCount() < 3; ++step) {
            clock->advance(5ms);
            usleep(500);
        }
        letTimeRun();
        std::vector<os::EventType> types;
        for (const auto& e : input.events()) types.push_back(e.type);
        EXPECT_THAT(types, ::testing::ElementsAre(os::EventType::MouseMoved, os::EventType::LeftMouseDown,
                                                  os::EventType::LeftMouseUp));
        EXPECT_FALSE(input.buttonDown(os::MouseButton::Left));
    }
};

TEST_F(SessionInputTest, AnInputBurstWaitsOnItsSessionsBoundedQueueAndGoesWithIt) {
    struct Case {
        const char* what;
        CLIENT_NETWORK_TYPE link;  // a USB link's session stays listed when it ends
        const char* flooder;
        const char* other;
    };
    for (const Case c : {Case{"Wi-Fi", CLIENT_NETWORK_WIFI, "127.0.0.31", "127.0.0.32"},
                         Case{"USB", CLIENT_NETWORK_ADB_USB, "127.0.0.33", "127.0.0.34"}}) {
        SCOPED_TRACE(c.what);
        clearTraces();
        auto& input = os::sim::simMachine().simInput();
        input.reset();
        TestDevice flooder(c.flooder);
        const auto session = bringUp(flooder, c.flooder);
        ASSERT_TRUE(session);
        expectResult(flooder.request(kControl, kSetResolution, resolutionBytes(1280, 800, 0)), kSetResolution, 1, 0);
        session->ClientNetworkType = c.link;
        // 2,000 presses and releases in one write: 64 KB.
        Bytes burst;
        for (int i = 0; i < 2000; ++i) {
            burst += packet(kData, kAbsoluteMouse, pointerBytes(1, 100, 100));
            burst += packet(kData, kAbsoluteMouse, pointerBytes(0, 100, 100));
        }
        ASSERT_EQ(burst.size(), 64000u);
        ASSERT_TRUE(flooder.sendRaw(kControl, burst));
        ASSERT_TRUE(eventually([] { return traced("input reports wait already; later ones are dropped"); }));
        EXPECT_EQ(keptPackets(*session), kMaxDeferredInputReports);

        // The packet lock is free, and the loop serves another device.
        EXPECT_TRUE(eventually([] {
            std::unique_lock<std::mutex> lock(Global.Requests.PacketLock, std::try_to_lock);
            return lock.owns_lock();
        }));
        TestDevice other(c.other);
        ASSERT_TRUE(bringUp(other, c.other)) << "the loop waits for the input";
        EXPECT_EQ(input.eventCount(), 0u) << "the first report's first wait is held";

        flooder.closeAll();
        // Its end marks it torn down first, then drops what it kept.
        ASSERT_TRUE(eventually([&] { return session->TornDown == 1 && keptPackets(*session) == 0; }));
        EXPECT_TRUE(pong(other)) << "the session's end waits for the report under way";

        expectOnlyThePressUnderWay(input);
        EXPECT_TRUE(pong(other));
    }
}

// A STOP sent behind a burst of input ends the session while the report under
// way still waits: the device has its answer, and of the burst only that
// report reaches the Mac, let go afterwards.
TEST_F(SessionInputTest, AStopBehindAnInputBurstEndsTheSessionAtOnce) {
    auto& input = os::sim::simMachine().simInput();
    input.reset();
    TestDevice device("127.0.0.35");
    const auto session = bringUp(device, "127.0.0.35");
    ASSERT_TRUE(session);
    expectResult(device.request(kControl, kSetResolution, resolutionBytes(1280, 800, 0)), kSetResolution, 1, 0);
    Bytes burst;
    for (int i = 0; i < 40; ++i) {
        burst += packet(kData, kAbsoluteMouse, pointerBytes(1, 100, 100));
        burst += packet(kData, kAbsoluteMouse, pointerBytes(0, 100, 100));
    }
    ASSERT_TRUE(device.sendRaw(kControl, burst));
    ASSERT_TRUE(eventually([&] { return keptPackets(*session) == kMaxDeferredInputReports; }));
    ASSERT_TRUE(device.send(kControl, kRequest, kStop, {}));
    expectResult(device.read(kControl, 5s), kStop, 1, 0);
    EXPECT_EQ(keptPackets(*session), 0u);
    EXPECT_EQ(input.eventCount(), 0u) << "the first report's first wait is held";

    expectOnlyThePressUnderWay(input);
}

}  // namespace
