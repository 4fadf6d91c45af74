// Where a device session's say ends, and what must not hold up other devices
// meanwhile: after STOP nothing of the device is carried out and the next
// device gets in, while the device's connections stay until it closes them or
// the limit passes; disconnect-all closes whatever a device still holds open;
// input waits on the session's own queue, off the network loop, the packet
// lock and the session's display work, with every press, release and key
// carried out in order and only a flood refused, which ends its session;
// display requests keep their order, a waiting one gives way to a newer one
// of its kind and is answered with its result, and none of an ended session
// is carried out.
//
// The device here is written from the protocol's byte layouts (header,
// requests, input records), not from the engine's record code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "client.h"
#include "connection.h"
#include "display_list.h"
#include "global.h"
#include "loop_socket.h"
#include "packet_sender.h"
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
constexpr uint16_t kAbsoluteMouse = 3, kRelativeMouse = 4, kKeyboard = 6;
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
// A relative pointer report, 5 bytes: the buttons, dx and dy (0 to 150 as
// they are, above meaning the value less 256), the wheel.
Bytes relativeBytes(uint8_t left, uint8_t dx, uint8_t dy) {
    return {left, 0, dx, dy, 0};
}
// A keyboard report, 10 bytes: four modifier bytes, then six key usages (0: none).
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

// Requests kept behind the session's display work, those that a newer one
// replaced among them.
size_t keptRequests(_CLIENT_CONTEXT& session) {
    std::lock_guard<std::mutex> g(session.RequestOrder.Lock);
    size_t n = 0;
    for (const auto& p : session.RequestOrder.Packets) n += 1 + p.replaced.size();
    return n;
}

// Display work of the session is under way (or the requests kept behind it).
bool busy(_CLIENT_CONTEXT& session) {
    std::lock_guard<std::mutex> g(session.RequestOrder.Lock);
    return session.RequestOrder.Busy;
}

// The input queue of the session's current start, once its first report made it.
std::shared_ptr<SessionInputQueue> inputOf(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    std::shared_ptr<SessionInputQueue> queue;
    EXPECT_TRUE(eventually([&] { return (queue = session->Input.load()) != nullptr; })) << "no input queued";
    return queue;
}

size_t waitingInput(SessionInputQueue& queue) {
    std::lock_guard<std::mutex> g(queue.Lock);
    return queue.Waiting.size();
}

// The queue's input is carried out and its worker waits for more, or has left.
bool inputDone(SessionInputQueue& queue) {
    std::lock_guard<std::mutex> g(queue.Lock);
    return queue.Waiting.empty() && !queue.Injecting;
}

bool inputWorkerLeft(SessionInputQueue& queue) {
    std::lock_guard<std::mutex> g(queue.Lock);
    return !queue.WorkerRunning;
}

// A report of the queue is being injected (held on the manual clock).
bool injecting(SessionInputQueue& queue) {
    std::lock_guard<std::mutex> g(queue.Lock);
    return queue.Injecting;
}

// Bytes the Mac wrote to a device's connection that it has not read.
int unreadBytes(int fd) {
    int n = -1;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

void discardUnread(int fd) {
    uint8_t chunk[65536];
    while (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
}

std::vector<os::EventType> typesOf(const std::vector<os::sim::InjectedEvent>& events) {
    std::vector<os::EventType> types;
    for (const auto& e : events) types.push_back(e.type);
    return types;
}

class SessionEndTest : public SessionFixture {
protected:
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
    // Brought up and bound to the Mac's own screen, with what the Mac's input
    // recorded so far forgotten.
    static std::shared_ptr<_CLIENT_CONTEXT> bringUpOnScreen(TestDevice& device, const std::string& address) {
        os::sim::simMachine().simInput().reset();
        auto session = bringUp(device, address);
        if (session)
            expectResult(device.request(kControl, kSetResolution, resolutionBytes(1280, 800, 0)), kSetResolution, 1, 0);
        return session;
    }
    // The session's display work is held while the device writes a display
    // request and then the request of minor type kept, which waits behind it;
    // then the connection's loop is held by other work until letGo is set.
    static void keptBehindDisplayWorkWithItsLoopHeld(TestDevice& device, _CLIENT_CONTEXT& session, uint16_t kept,
                                                     std::shared_future<void> letGo) {
        boost::asio::io_context* loop = NuvariCore_Socket_ConnectionLoop(*NuvariCore_Client_Connection(session, kControl));
        ASSERT_TRUE(loop);
        std::promise<void> held;
        std::unique_lock<std::mutex> turn(Global.Confirmation.VirtualDisplayOperationLock);
        Bytes burst = packet(kRequest, kDispExtend, extendBytes(1, 1366, 768));
        burst += packet(kRequest, kept);
        ASSERT_TRUE(device.sendRaw(kControl, burst));
        ASSERT_TRUE(eventually([&] { return keptRequests(session) == 1; }));
        NuvariCore_Loop_Run(*loop, [&held, letGo] {
            held.set_value();
            letGo.wait();
        });
        held.get_future().wait();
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
// the test holds the display operations' turn, the others wait behind it. Of
// each run of waiting requests of one kind only the newest is carried out,
// and it answers for the ones it replaced; one behind a request of the other
// kind replaces nothing before it. Every request has its answer, in the order
// they came, and the ping sent after them comes last. Meanwhile the loop
// serves another device.
TEST_F(SessionEndTest, WaitingDisplayRequestsGiveWayToNewerOnesAndAllAreAnswered) {
    NuvariCore_SetMaxClient(2);
    TestDevice device("127.0.0.41");
    const auto session = bringUp(device, "127.0.0.41");
    ASSERT_TRUE(session);
    expectResult(device.request(kControl, kDispExtend, extendBytes(1, 1366, 768)), kDispExtend, 1, 0);
    const uint16_t extended = virtualDisplayIndex();
    ASSERT_NE(extended, 0xFFFF);
    // Its answer leaves before its thread is done: the burst finds no work under way.
    ASSERT_TRUE(eventually([&] { return !busy(*session); }));
    clearTraces();
    {
        std::unique_lock<std::mutex> turn(Global.Confirmation.VirtualDisplayOperationLock);
        Bytes burst;
        for (int i = 0; i < 4; ++i)
            burst += packet(kRequest, kSetResolution,
                            i % 2 ? resolutionBytes(1366, 768, extended) : resolutionBytes(1920, 1080, extended));
        for (int i = 0; i < 4; ++i) burst += packet(kRequest, kDispExtend, extendBytes(1, 1366, 768));
        burst += packet(kRequest, kSetResolution, resolutionBytes(1920, 1080, extended));
        burst += packet(kRequest, kPing);
        ASSERT_TRUE(device.sendRaw(kControl, burst));
        // All but the first, which waits for its turn.
        ASSERT_TRUE(eventually([&] { return keptRequests(*session) == 9; }));
        TestDevice other("127.0.0.42");
        EXPECT_TRUE(bringUp(other, "127.0.0.42")) << "the loop waits for a display operation";
    }
    std::vector<uint16_t> answered;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto reply = device.read(kControl);
        ASSERT_TRUE(reply);
        answered.push_back(reply->minor);
        if (reply->minor != kPing) expectResult(reply, reply->minor, 1, 0);
    }
    EXPECT_THAT(answered, ::testing::ElementsAre(kSetResolution, kSetResolution, kSetResolution, kSetResolution,
                                                 kDispExtend, kDispExtend, kDispExtend, kDispExtend, kSetResolution,
                                                 kPing));
    // The first size under way, the newest of the three behind it, the one
    // behind the DISP_EXTEND requests.
    EXPECT_EQ(tracedCount("width: 1920, height: 1080, imgQuality"), 2u);
    EXPECT_EQ(tracedCount("width: 1366, height: 768, imgQuality"), 1u);
    EXPECT_TRUE(traced("2 waiting requests (0/3) replaced by a newer one"));
    EXPECT_TRUE(traced("3 waiting requests (0/10) replaced by a newer one"));
    ASSERT_TRUE(virtualDisplayShown());
    const auto shown = NuvariCore_Display_Find(virtualDisplayIndex());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->Width, 1920);
    EXPECT_EQ(shown->Height, 1080);
}

// A user picks one size after the other while the extended display is being
// switched on: every pick is answered, with the result of the newest, which
// is the one carried out, on the virtual display as on a mirrored one.
TEST_F(SessionEndTest, TheNewestOfTheSizesPickedWhileTheDisplayChangesIsCarriedOutAndEveryOneAnswered) {
    struct Case {
        const char* what;
        bool virtualDisplay;  // else the Mac's own screen, mirrored
        const char* address;
    };
    for (const Case c : {Case{"virtual display", true, "127.0.0.43"}, Case{"mirror", false, "127.0.0.44"}}) {
        SCOPED_TRACE(c.what);
        TestDevice device(c.address);
        const auto session = bringUp(device, c.address);
        ASSERT_TRUE(session);
        expectResult(device.request(kControl, kDispExtend, extendBytes(1, 1366, 768)), kDispExtend, 1, 0);
        const uint16_t index = c.virtualDisplay ? virtualDisplayIndex() : 0;
        ASSERT_NE(index, 0xFFFF);
        ASSERT_TRUE(eventually([&] { return !busy(*session); }));
        clearTraces();
        {
            std::unique_lock<std::mutex> turn(Global.Confirmation.VirtualDisplayOperationLock);
            Bytes burst = packet(kRequest, kDispExtend, extendBytes(1, 1366, 768));
            burst += packet(kRequest, kSetResolution, resolutionBytes(1280, 800, index));
            burst += packet(kRequest, kSetResolution, resolutionBytes(1024, 768, index));
            burst += packet(kRequest, kSetResolution, resolutionBytes(800, 600, index));
            ASSERT_TRUE(device.sendRaw(kControl, burst));
            ASSERT_TRUE(eventually([&] { return keptRequests(*session) == 3; }));
        }
        expectResult(device.read(kControl), kDispExtend, 1, 0);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            expectResult(device.read(kControl), kSetResolution, 1, 0);
        }
        EXPECT_TRUE(pong(device)) << "more answers than requests";
        EXPECT_FALSE(traced("width: 1280, height: 800, imgQuality"));
        EXPECT_FALSE(traced("width: 1024, height: 768, imgQuality"));
        EXPECT_EQ(tracedCount("monitorIndex: " + std::to_string(index) + ", width: 800, height: 600, imgQuality"), 1u);
        // The resize is answered before the system has shown it: the display
        // list is rebuilt, and the session bound again, once it has.
        if (c.virtualDisplay) {
            ASSERT_TRUE(virtualDisplayShown());
        }
        const auto bound = session->DispInfo.load();
        ASSERT_TRUE(bound);
        EXPECT_EQ(bound->MonitorIndex, index);
        if (c.virtualDisplay) {
            const auto shown = NuvariCore_Display_Find(virtualDisplayIndex());
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->Width, 800);
            EXPECT_EQ(shown->Height, 600);
        } else {
            EXPECT_TRUE(traced("mirror resolution change is not supported yet"));
        }
        device.closeAll();
        ASSERT_TRUE(eventually([&] { return session->TornDown == 1 && sessions() == 0; }));
        // Nobody is left: the virtual display goes before the next case.
        ASSERT_TRUE(eventually([] { return !virtualDisplayShown(); }));
    }
}

// What a waiting session keeps counts its packets' headers too: a device that
// floods empty pings (each owed an answer) while its work waits passes the
// bound, and its session ends, in one trace line, not one a packet, which
// would hold the loop. Packets that change nothing and are owed nothing are
// not kept at all: a flood of them leaves the session as it was.
TEST_F(SessionEndTest, EmptyPacketsCountAgainstWhatAWaitingSessionMayKeep) {
    struct Case {
        const char* what;
        uint16_t major, minor;
        bool ends;
        const char* address;
    };
    constexpr size_t kEmpty = 120000;  // 1.2 MB of headers
    static_assert(kEmpty * kWireHeaderSize > kMaxDeferredRequestBytes);
    for (const Case c : {Case{"pings", kRequest, kPing, true, "127.0.0.63"},
                         Case{"notices of nothing", kNotification, 0, false, "127.0.0.64"}}) {
        SCOPED_TRACE(c.what);
        clearTraces();
        TestDevice device(c.address);
        const auto session = bringUp(device, c.address);
        ASSERT_TRUE(session);
        Bytes flood;
        for (size_t i = 0; i < kEmpty; ++i) flood += packet(c.major, c.minor);
        {
            std::unique_lock<std::mutex> turn(Global.Confirmation.VirtualDisplayOperationLock);
            ASSERT_TRUE(device.send(kControl, kRequest, kDispExtend, extendBytes(1, 1366, 768)));
            ASSERT_TRUE(eventually([&] { return busy(*session); }));
            // The Mac may close the connection before all of it is written.
            const bool written = device.sendRaw(kControl, flood);
            if (c.ends) {
                for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(device.closedByMac(role)) << role;
                ASSERT_TRUE(eventually([&] { return session->TornDown == 1; }, 20s));
                EXPECT_EQ(keptRequests(*session), 0u);
            } else {
                EXPECT_TRUE(written);
                ASSERT_TRUE(device.send(kControl, kRequest, kPing));
                EXPECT_TRUE(eventually([&] { return keptRequests(*session) == 1; }));
            }
        }
        EXPECT_EQ(tracedCount("bytes sent while the display changes; session ended"), c.ends ? 1u : 0u);
        if (!c.ends) {
            expectResult(device.read(kControl), kDispExtend, 1, 0);
            const auto reply = device.read(kControl);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->minor, kPing);
            EXPECT_EQ(session->TornDown, 0);
            device.closeAll();
            ASSERT_TRUE(eventually([&] { return session->TornDown == 1; }));
        }
        Global.Confirmation.ConfirmationThreads.join_all();
    }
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
            ASSERT_TRUE(eventually([&] { return keptRequests(*session) == 2; }));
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

// While an ended session's display operation is under way (the system holds
// the display change), devices connect, STOP and leave again and again. Each
// end opens the ports again at once and then waits for the operation to look
// whether the display is to go: one waiting end looks for all of them, so
// threads do not pile up behind it. Once the operation is over the display is
// off and the next device is served.
TEST_F(SessionEndTest, EndsDuringADisplayOperationWaitForItOnce) {
    TestDevice device("127.0.0.85");
    const auto session = bringUp(device, "127.0.0.85");
    ASSERT_TRUE(session);
    {
        HeldReconfigurations held;
        ASSERT_TRUE(device.send(kControl, kRequest, kDispExtend, extendBytes(1, 1366, 768)));
        ASSERT_TRUE(eventually([] { return traced("ZKVDispEnable success"); }));
        device.closeAll();
        ASSERT_TRUE(eventually([&] { return session->TornDown == 1 && sessions() == 0; }));
        const size_t threads = openThreads();
        for (int i = 0; i < 40; ++i) {
            TestDevice next("127.0.8." + std::to_string(i + 1));
            ASSERT_TRUE(reconnect(next)) << "device " << i;
            expectResult(next.request(kControl, kStop), kStop, 1, 0);
        }
        // A few threads of the engine's own may come and go meanwhile.
        EXPECT_LE(openThreads(), threads + 4) << "threads piled up behind the display operation";
    }
    Global.Confirmation.ConfirmationThreads.join_all();
    NuvariCore_Session_JoinEndThreads();
    EXPECT_FALSE(virtualDisplayShown());
    TestDevice next("127.0.0.86");
    ASSERT_TRUE(bringUp(next, "127.0.0.86"));
    expectResult(next.request(kControl, kStart), kStart, 1, 0);
}

// Requests kept behind display work are handled on their connection's loop,
// as they would have been had they not waited: a START closes the listening
// ports there and queues its key-state notice for it, and a thread holding
// the packet lock must never wait for that loop, which may be waiting for the
// lock with the next packet it read. So while the loop is held, the START
// waits for it, and is answered once it runs.
TEST_F(SessionEndTest, RequestsKeptBehindDisplayWorkAreHandledOnTheirLoop) {
    TestDevice device("127.0.0.65");
    const auto session = bringUp(device, "127.0.0.65");
    ASSERT_TRUE(session);
    ASSERT_TRUE(notificationsDelivered());
    const size_t starts = received(NUVARI_NOTI_SUBTYPE_INITIALIZE_START);
    std::promise<void> letGo;
    keptBehindDisplayWorkWithItsLoopHeld(device, *session, kStart, letGo.get_future().share());
    if (HasFatalFailure()) return;
    // The display work is done without the loop; the START is not handled beside it.
    ASSERT_TRUE(eventually([] { return NuvariCore_Display_IsEnabledVirtualDisplay(); }));
    EXPECT_FALSE(eventually([&] { return received(NUVARI_NOTI_SUBTYPE_INITIALIZE_START) > starts; }, 2s))
        << "the START was handled off its loop";
    letGo.set_value();
    expectResult(device.read(kControl), kDispExtend, 1, 0);
    expectResult(device.read(kControl), kStart, 1, 0);
    EXPECT_TRUE(eventually([&] { return !busy(*session); }));
}

// A device that sent STOP keeps its five connections, and a device from the
// same address connects its own: those five are the new session, each read
// and written on its own, frames on its own screen connection, while the
// stopped device's stay untouched until it closes them.
TEST_F(SessionEndTest, TheNextSessionFromAnAddressIsMadeOfItsOwnConnectionsOnly) {
    TestDevice stopped("127.0.0.71");
    const auto first = bringUpOnScreen(stopped, "127.0.0.71");
    ASSERT_TRUE(first);
    expectStarted(stopped);
    expectResult(stopped.request(kControl, kStop), kStop, 1, 0);

    TestDevice next("127.0.0.71");
    const auto session = bringUpOnScreen(next, "127.0.0.71");
    ASSERT_TRUE(session) << "the next device's connections were refused";
    ASSERT_NE(session, first);
    for (int role = kFirstRole; role <= kLastRole; ++role) {
        const auto c = NuvariCore_Client_Connection(*session, role);
        ASSERT_TRUE(c && c->tcp.Endpoint) << role;
        EXPECT_EQ(c->tcp.Endpoint->port(), next.port(role)) << "role " << role << " is not the next device's";
    }
    expectStarted(next);
    const auto frames = [&](int n) {
        for (int frame = 0; frame < n; ++frame) {
            const auto data = next.read(kControl + 1, 10s);
            ASSERT_TRUE(data) << "frame " << frame;
            EXPECT_EQ(data->major, kData);
        }
    };
    frames(3);
    // What the stopped device was sent before its STOP is long there: read
    // past it, whatever comes after is the next device's.
    for (int role = kFirstRole; role <= kLastRole; ++role) discardUnread(stopped.fd(role));
    frames(3);
    for (int role = kFirstRole; role <= kLastRole; ++role) {
        EXPECT_EQ(unreadBytes(stopped.fd(role)), 0) << "written to the stopped device's role " << role;
        EXPECT_FALSE(stopped.closedByMac(role, 50ms)) << role;
    }
    // The stopped device's connections are still its session's, and no other's.
    for (int role = kFirstRole; role <= kLastRole; ++role) {
        std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
        const auto& list = Global.Connections.ClientConnectionList;
        const auto kept = std::find_if(list.begin(), list.end(), [&](const auto& c) {
            return c->tcp.Endpoint && c->tcp.Endpoint->port() == stopped.port(role);
        });
        ASSERT_NE(kept, list.end()) << role;
        EXPECT_EQ((*kept)->BoundSession.lock(), first) << "role " << role << " was bound again";
    }
    EXPECT_TRUE(pong(next));

    // The stopped device lets go of one: the Mac closes its others, none of the next device's.
    stopped.close(kControl);
    for (int role = kFirstRole + 1; role <= kLastRole; ++role) EXPECT_TRUE(stopped.closedByMac(role)) << role;
    EXPECT_TRUE(pong(next));
    EXPECT_EQ(NuvariCore_Client_Find(session->ClientID), session);
}

// Sleep and clean-up while a request kept behind display work waits for its
// loop to handle it (the loop busy with something else): they return, and
// nothing of the session's is left under way.
TEST_F(SessionEndTest, SleepAndCleanUpReturnWhileAKeptRequestWaitsForItsLoop) {
    for (const bool sleep : {true, false}) {
        SCOPED_TRACE(sleep ? "sleep" : "clean-up");
        if (Global.NuvariCoreState != 1) {
            ASSERT_EQ(NuvariCore_Startup(), 0);
        }
        TestDevice device("127.0.0.79");
        const auto session = bringUp(device, "127.0.0.79");
        ASSERT_TRUE(session);
        std::promise<void> letGo;
        keptBehindDisplayWorkWithItsLoopHeld(device, *session, kPing, letGo.get_future().share());
        if (HasFatalFailure()) return;
        // The display work ends (its answer waits for the display list, some
        // seconds without the loop) and hands the ping to the loop, which is held.
        auto stopped = std::async(std::launch::async, [sleep] {
            if (sleep)
                NuvariCore_SystemSleep();
            else
                NuvariCore_Cleanup();
        });
        EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout) << "the loop is held";
        letGo.set_value();
        EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
        stopped.get();
        EXPECT_FALSE(busy(*session)) << "the kept request is still under way";
        auto waited = std::async(std::launch::async, [&] { NuvariCore_Socket_WaitForSessionWork(session); });
        EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
        waited.get();
        if (sleep) NuvariCore_Cleanup();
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
        ASSERT_TRUE(eventually([&] { return keptRequests(*session) == 2; }));
        ASSERT_TRUE(device.send(kControl, kRequest, kStop, {}));
        expectResult(device.read(kControl, 5s), kStop, 1, 0);
        EXPECT_TRUE(eventually([&] { return keptRequests(*session) == 0; }));
        TestDevice next("127.0.0.62");
        EXPECT_TRUE(bringUp(next, "127.0.0.62")) << "the next device waits for the display requests";
    }
    Global.Confirmation.ConfirmationThreads.join_all();
    EXPECT_FALSE(virtualDisplayShown());
    EXPECT_FALSE(traced("ZKVDispEnable success"));
    EXPECT_TRUE(traced("its display request is not carried out"));
}

// Keys typed while DISP_EXTEND switches the extended display on (its turn
// held here) reach the Mac meanwhile, every one with its release, in order.
TEST_F(SessionEndTest, KeysTypedWhileTheDisplayIsRebuiltAllArriveWithTheirReleases) {
    auto& input = os::sim::simMachine().simInput();
    input.reset();
    TestDevice device("127.0.0.37");
    const auto session = bringUp(device, "127.0.0.37");
    ASSERT_TRUE(session);
    constexpr int kKeys = 40;
    std::vector<std::string> typed;
    {
        std::unique_lock<std::mutex> turn(Global.Confirmation.VirtualDisplayOperationLock);
        ASSERT_TRUE(device.send(kControl, kRequest, kDispExtend, extendBytes(1, 1366, 768)));
        ASSERT_TRUE(eventually([&] { return busy(*session); }));
        for (int i = 0; i < kKeys; ++i) {
            // The letters a to z (usages 4 to 29), each pressed and let go.
            ASSERT_TRUE(device.send(kControl, kData, kKeyboard, keyBytes(static_cast<uint8_t>(4 + i % 26))));
            ASSERT_TRUE(device.send(kControl, kData, kKeyboard, keyBytes(0)));
        }
        EXPECT_TRUE(eventually([&] { return input.eventCount() >= 2 * kKeys; })) << "input waits for the display";
        for (const auto& e : input.events())
            typed.push_back((e.type == os::EventType::KeyDown ? "down " : e.type == os::EventType::KeyUp ? "up " : "? ") +
                            std::to_string(e.keyCode));
    }
    // Mac key codes of a to z.
    constexpr uint16_t kLetters[26] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46,
                                       45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
    std::vector<std::string> wanted;
    for (int i = 0; i < kKeys; ++i) {
        wanted.push_back("down " + std::to_string(kLetters[i % 26]));
        wanted.push_back("up " + std::to_string(kLetters[i % 26]));
    }
    EXPECT_EQ(typed, wanted);
    EXPECT_TRUE(input.keysDown().empty());
    expectResult(device.read(kControl), kDispExtend, 1, 0);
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
    TestDevice device("127.0.0.21");
    const auto session = bringUpOnScreen(device, "127.0.0.21");
    ASSERT_TRUE(session);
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

// The limit closes what a stopped device keeps, also while a device from the
// same address is served: that one's connections stay.
TEST_F(ManualClockSessionTest, TheLimitClosesAStoppedDevicesConnectionsNotThoseOfTheNextFromItsAddress) {
    TestDevice stopped("127.0.0.72");
    ASSERT_TRUE(bringUp(stopped, "127.0.0.72"));
    expectResult(stopped.request(kControl, kStop), kStop, 1, 0);
    TestDevice next("127.0.0.72");
    const auto session = bringUp(next, "127.0.0.72");
    ASSERT_TRUE(session);
    pass(kStoppedConnectionsTimeLimit + 1s);
    for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(stopped.closedByMac(role)) << role;
    EXPECT_TRUE(allOpen(next));
    EXPECT_TRUE(pong(next));
    EXPECT_EQ(session->TornDown, 0);
}

// Input under the manual clock: the system's pace holds the report under way
// while the test writes what follows it.
class SessionInputTest : public ManualClockSessionTest {
protected:
    void SetUp() override {
        ManualClockSessionTest::SetUp();
        if (HasFatalFailure()) return;
        NuvariCore_SetMaxClient(2);
    }
    // Time runs as far as the pauses of the input need until done holds:
    // each step goes to the earliest pause when it is due within 50 ms (the
    // engine's idle threads pause longer and sleep on); while none is, time
    // stands and the threads get on.
    bool runUntil(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return done();
            const auto now = clock->now();
            const auto next = clock->nextDeadline();
            if (next > now && next - now <= 50ms)
                clock->advance(next - now);
            else
                std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // The device writes clicks and STOP at once, the first press under way
    // (held on the clock) before the rest comes; the STOP has its answer.
    // The session's queue of input.
    std::shared_ptr<SessionInputQueue> clicksThenStop(TestDevice& device, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                      int clicks) {
        const Bytes press = packet(kData, kAbsoluteMouse, pointerBytes(1, 100, 100));
        const Bytes release = packet(kData, kAbsoluteMouse, pointerBytes(0, 100, 100));
        if (!device.sendRaw(kControl, press)) return nullptr;
        const auto queue = inputOf(session);
        if (!queue || !eventually([&] { return injecting(*queue); })) return nullptr;
        Bytes burst = release;
        for (int i = 1; i < clicks; ++i) {
            burst += press;
            burst += release;
        }
        burst += packet(kRequest, kStop);
        if (!device.sendRaw(kControl, burst)) return nullptr;
        expectResult(device.read(kControl, 5s), kStop, 1, 0);
        return queue;
    }
    // The press under way (a move, then the button) is finished and let go,
    // and nothing after it reaches the Mac.
    void expectOnlyThePressUnderWay(os::sim::SimInput& input, SessionInputQueue& queue) {
        EXPECT_TRUE(runUntil([&] { return inputWorkerLeft(queue); }));
        EXPECT_THAT(typesOf(input.events()), ::testing::ElementsAre(os::EventType::MouseMoved,
                                                                    os::EventType::LeftMouseDown,
                                                                    os::EventType::LeftMouseUp));
        EXPECT_FALSE(input.buttonDown(os::MouseButton::Left));
    }
};

// A press, 150 drags and the release in one write, absolute and relative:
// the drags that wait behind the press become one, the press and the release
// keep their places, and the button is up at the end. The relative drags add
// up to more than one report can carry.
TEST_F(SessionInputTest, ADragWrittenAtOnceEndsWithTheButtonUp) {
    struct Case {
        const char* what;
        uint16_t minor;
        const char* address;
    };
    for (const Case c : {Case{"absolute", kAbsoluteMouse, "127.0.0.38"}, Case{"relative", kRelativeMouse, "127.0.0.39"}}) {
        SCOPED_TRACE(c.what);
        auto& input = os::sim::simMachine().simInput();
        TestDevice device(c.address);
        const auto session = bringUpOnScreen(device, c.address);
        ASSERT_TRUE(session);
        input.warpPointer({100, 100});
        const bool absolute = c.minor == kAbsoluteMouse;
        Bytes burst = packet(kData, c.minor, absolute ? pointerBytes(1, 100, 100) : relativeBytes(1, 0, 0));
        for (int i = 1; i <= 150; ++i)
            burst += packet(kData, c.minor,
                            absolute ? pointerBytes(1, static_cast<uint16_t>(100 + 2 * i), 100) : relativeBytes(1, 2, 0));
        burst += packet(kData, c.minor, absolute ? pointerBytes(0, 400, 100) : relativeBytes(0, 0, 0));
        burst += packet(kRequest, kPing);
        ASSERT_TRUE(device.sendRaw(kControl, burst));
        // Answered once every report before it is queued.
        const auto reply = device.read(kControl);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->minor, kPing);
        const auto queue = inputOf(session);
        ASSERT_TRUE(queue);
        ASSERT_TRUE(runUntil([&] { return inputDone(*queue); }));

        const auto events = input.events();
        using os::EventType;
        // The press's move, the press, one drag, the release twice (the
        // second makes sure), the release's move.
        EXPECT_THAT(typesOf(events),
                    ::testing::ElementsAre(EventType::MouseMoved, EventType::LeftMouseDown, EventType::LeftMouseDragged,
                                           EventType::LeftMouseUp, EventType::LeftMouseUp, EventType::MouseMoved));
        std::vector<double> at;
        for (const auto& e : events) at.push_back(e.location.x);
        EXPECT_THAT(at, ::testing::ElementsAre(100, 100, 400, 400, 400, 400));
        EXPECT_FALSE(input.buttonDown(os::MouseButton::Left));
        device.closeAll();
        ASSERT_TRUE(eventually([&] { return session->TornDown == 1 && sessions() == 0; }));
    }
}

// Moves at 120 Hz, faster than the system takes them, then a click: moves
// that wait merge, so the press is not kept behind them, and what reaches the
// Mac keeps the order it was sent in.
TEST_F(SessionInputTest, AClickAfterFastMovesIsNotKeptBehindThem) {
    auto& input = os::sim::simMachine().simInput();
    TestDevice device("127.0.0.40");
    const auto session = bringUpOnScreen(device, "127.0.0.40");
    ASSERT_TRUE(session);
    constexpr int kMoves = 120;
    for (int i = 0; i < kMoves; ++i) {
        ASSERT_TRUE(device.send(kControl, kData, kAbsoluteMouse, pointerBytes(0, static_cast<uint16_t>(100 + i), 200)));
        ASSERT_TRUE(pong(device));  // queued
        clock->advance(8333us);
    }
    const size_t before = input.eventCount();
    Bytes click = packet(kData, kAbsoluteMouse, pointerBytes(1, 300, 200));
    click += packet(kData, kAbsoluteMouse, pointerBytes(0, 300, 200));
    ASSERT_TRUE(device.sendRaw(kControl, click));
    ASSERT_TRUE(pong(device));
    const auto queue = inputOf(session);
    ASSERT_TRUE(queue);
    ASSERT_TRUE(runUntil([&] { return inputDone(*queue); }));

    using os::EventType;
    const auto events = input.events();
    const auto press = std::find_if(events.begin(), events.end(),
                                    [](const auto& e) { return e.type == EventType::LeftMouseDown; });
    ASSERT_NE(press, events.end());
    // The move under way, the newest of those waiting, the press's own.
    EXPECT_LE(press - (events.begin() + static_cast<ptrdiff_t>(before)), 3);
    EXPECT_LT(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.type == EventType::MouseMoved; }),
              kMoves);
    double x = 0;
    for (auto e = events.begin(); e != press; ++e) {
        EXPECT_EQ(e->type, EventType::MouseMoved);
        EXPECT_GE(e->location.x, x) << "a move went back";
        x = e->location.x;
    }
    EXPECT_EQ(x, 300) << "the press's own move";
    EXPECT_THAT(typesOf(std::vector<os::sim::InjectedEvent>(press, events.end())),
                ::testing::ElementsAre(EventType::LeftMouseDown, EventType::LeftMouseUp, EventType::LeftMouseUp,
                                       EventType::MouseMoved));
    EXPECT_FALSE(input.buttonDown(os::MouseButton::Left));
}

// 2,000 clicks (64 KB) written while the first one's waits are held on the
// manual clock: far more than a person makes. The session that sent them
// ends, in one trace line; meanwhile the loop and the packet lock serve
// another device; of the burst only the press under way reaches the Mac, and
// it is let go.
TEST_F(SessionInputTest, AClickFloodEndsOnlyItsSessionAndLetsGoOfTheButton) {
    struct Case {
        const char* what;
        CLIENT_NETWORK_TYPE link;  // a USB link's session stays listed when it ends
        const char* flooder;
        const char* other;
    };
    for (const Case c : {Case{"Wi-Fi", CLIENT_NETWORK_WIFI, "127.0.0.31", "127.0.0.32"},
                         Case{"USB", CLIENT_NETWORK_ITUNES_USB, "127.0.0.33", "127.0.0.34"}}) {
        SCOPED_TRACE(c.what);
        clearTraces();
        auto& input = os::sim::simMachine().simInput();
        TestDevice flooder(c.flooder);
        const auto session = bringUpOnScreen(flooder, c.flooder);
        ASSERT_TRUE(session);
        session->ClientNetworkType = c.link;
        // The first press is under way before the rest comes.
        const Bytes press = packet(kData, kAbsoluteMouse, pointerBytes(1, 100, 100));
        const Bytes release = packet(kData, kAbsoluteMouse, pointerBytes(0, 100, 100));
        ASSERT_TRUE(flooder.sendRaw(kControl, press));
        const auto queue = inputOf(session);
        ASSERT_TRUE(queue);
        ASSERT_TRUE(eventually([&] { return injecting(*queue); }));
        Bytes burst = release;
        for (int i = 1; i < 2000; ++i) {
            burst += press;
            burst += release;
        }
        ASSERT_EQ(press.size() + burst.size(), 64000u);
        // The Mac may close the connection before all of it is written.
        (void)flooder.sendRaw(kControl, burst);
        for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(flooder.closedByMac(role)) << role;
        ASSERT_TRUE(eventually([&] { return session->TornDown == 1 && waitingInput(*queue) == 0; }));
        EXPECT_EQ(tracedCount("input changes wait already, more than a person makes; session ended"), 1u);

        // The packet lock is free, and the loop serves another device.
        EXPECT_TRUE(eventually([] {
            std::unique_lock<std::mutex> lock(Global.Requests.PacketLock, std::try_to_lock);
            return lock.owns_lock();
        }));
        TestDevice other(c.other);
        const auto served = bringUp(other, c.other);
        ASSERT_TRUE(served) << "the loop waits for the input";
        EXPECT_NE(served, session);
        EXPECT_EQ(input.eventCount(), 0u) << "the first report's first wait is held";

        expectOnlyThePressUnderWay(input, *queue);
        EXPECT_TRUE(pong(other));
        other.closeAll();
        ASSERT_TRUE(eventually([&] { return served->TornDown == 1; }));
    }
}

// Relative moves with keys and scrolls among them, written while the first
// move is under way: the moves between two of the others become one, the
// same keyboard report twice is one, and every key and scroll keeps its place.
TEST_F(SessionInputTest, KeysAndScrollsKeepTheirPlaceAmongMergedMoves) {
    auto& input = os::sim::simMachine().simInput();
    input.reset();
    input.warpPointer({100, 100});
    TestDevice device("127.0.0.45");
    const auto session = bringUp(device, "127.0.0.45");
    ASSERT_TRUE(session);
    const Bytes move = packet(kData, kRelativeMouse, relativeBytes(0, 2, 0));
    const auto moves = [&](int n) {
        Bytes b;
        for (int i = 0; i < n; ++i) b += move;
        return b;
    };
    ASSERT_TRUE(device.sendRaw(kControl, move));
    const auto queue = inputOf(session);
    ASSERT_TRUE(queue);
    ASSERT_TRUE(eventually([&] { return injecting(*queue); }));
    Bytes burst = moves(10);
    burst += packet(kData, kKeyboard, keyBytes(0x04));
    burst += packet(kData, kKeyboard, keyBytes(0x04));
    burst += packet(kData, kKeyboard, keyBytes(0));
    burst += moves(10);
    burst += packet(kData, kRelativeMouse, {0, 0, 0, 0, 3});
    burst += moves(10);
    burst += packet(kData, kRelativeMouse, {0, 0, 0, 0, 0xFE});
    burst += moves(10);
    burst += packet(kRequest, kPing);
    ASSERT_TRUE(device.sendRaw(kControl, burst));
    const auto reply = device.read(kControl);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->minor, kPing);
    ASSERT_TRUE(runUntil([&] { return inputDone(*queue); }));

    std::vector<std::string> posted;
    for (const auto& e : input.events()) {
        switch (e.type) {
            case os::EventType::MouseMoved: posted.push_back("move " + std::to_string(int(e.location.x))); break;
            case os::EventType::KeyDown: posted.push_back("down " + std::to_string(e.keyCode)); break;
            case os::EventType::KeyUp: posted.push_back("up " + std::to_string(e.keyCode)); break;
            case os::EventType::ScrollWheel: posted.push_back("scroll " + std::to_string(e.wheel1)); break;
            default: posted.push_back("?");
        }
    }
    // The first move, the ten behind it, the key (code 0) and its release, ten
    // moves, the scroll (with the move every relative report makes), and so on.
    EXPECT_THAT(posted, ::testing::ElementsAre("move 102", "move 122", "down 0", "up 0", "move 142", "move 142",
                                               "scroll 3", "move 162", "move 162", "scroll -2", "move 182"));
}

// An engine that stops while a session's worker waits for more input: the
// worker leaves, and the clean-up that joins it ends.
TEST_F(SessionInputTest, TheEngineStopsWhileASessionsInputWorkerWaits) {
    auto& input = os::sim::simMachine().simInput();
    input.reset();
    TestDevice device("127.0.0.46");
    const auto session = bringUp(device, "127.0.0.46");
    ASSERT_TRUE(session);
    ASSERT_TRUE(device.send(kControl, kData, kKeyboard, keyBytes(0x04)));
    ASSERT_TRUE(eventually([&] { return input.eventCount() == 1u; }));
    const auto queue = inputOf(session);
    ASSERT_TRUE(queue);
    ASSERT_TRUE(eventually([&] { return inputDone(*queue); }));
    auto cleanup = std::async(std::launch::async, [] { NuvariCore_Cleanup(); });
    const bool ended = runUntil([&] { return cleanup.wait_for(0s) == std::future_status::ready; });
    EXPECT_TRUE(ended) << "the clean-up waits for the input worker";
    if (!ended) NuvariCore_Socket_WaitForInputWorker(*session);
    cleanup.get();
    EXPECT_TRUE(inputWorkerLeft(*queue));
}

// The wait for a session's work, once it has ended with a display request
// and an input report under way: it returns only when both are done.
TEST_F(SessionInputTest, TheWaitForAnEndedSessionsWorkLastsUntilItsDisplayAndInputWorkAreDone) {
    auto& input = os::sim::simMachine().simInput();
    TestDevice device("127.0.0.47");
    const auto session = bringUpOnScreen(device, "127.0.0.47");
    ASSERT_TRUE(session);
    std::unique_lock<std::mutex> turn(Global.Confirmation.VirtualDisplayOperationLock);
    Bytes burst = packet(kRequest, kDispExtend, extendBytes(1, 1366, 768));
    burst += packet(kData, kAbsoluteMouse, pointerBytes(1, 100, 100));
    burst += packet(kData, kAbsoluteMouse, pointerBytes(0, 100, 100));
    ASSERT_TRUE(device.sendRaw(kControl, burst));
    const auto queue = inputOf(session);
    ASSERT_TRUE(queue);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(queue->Lock);
        return queue->Injecting && queue->Waiting.size() == 1;
    }));
    device.closeAll();
    ASSERT_TRUE(eventually([&] { return session->TornDown == 1; }));
    auto waited = std::async(std::launch::async, [&] { NuvariCore_Socket_WaitForSessionWork(session); });
    // The press under way finishes and is let go; the display request still waits for its turn.
    ASSERT_TRUE(runUntil([&] { return inputWorkerLeft(*queue); }));
    EXPECT_FALSE(input.buttonDown(os::MouseButton::Left));
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "the display work is not over";
    turn.unlock();
    EXPECT_EQ(waited.wait_for(20s), std::future_status::ready);
    waited.get();
    EXPECT_TRUE(traced("its display request is not carried out"));
    EXPECT_FALSE(busy(*session));
}

// A STOP sent behind a burst of input ends the session while the report under
// way still waits: the device has its answer at once, and the burst it sent
// before (ten clicks, well within the second an ended session's input has)
// is still carried out, every press with its release, and let go.
TEST_F(SessionInputTest, AStopBehindAnInputBurstEndsTheSessionAtOnce) {
    auto& input = os::sim::simMachine().simInput();
    TestDevice device("127.0.0.35");
    const auto session = bringUpOnScreen(device, "127.0.0.35");
    ASSERT_TRUE(session);
    Bytes burst;
    constexpr int kClicks = 10;
    for (int i = 0; i < kClicks; ++i) {
        burst += packet(kData, kAbsoluteMouse, pointerBytes(1, 100, 100));
        burst += packet(kData, kAbsoluteMouse, pointerBytes(0, 100, 100));
    }
    ASSERT_TRUE(device.sendRaw(kControl, burst));
    // All but the first, which is under way.
    const auto queue = inputOf(session);
    ASSERT_TRUE(queue);
    ASSERT_TRUE(eventually([&] { return waitingInput(*queue) == 2 * kClicks - 1; }));
    ASSERT_TRUE(device.send(kControl, kRequest, kStop, {}));
    expectResult(device.read(kControl, 5s), kStop, 1, 0);
    EXPECT_EQ(input.eventCount(), 0u) << "the first report's first wait is held";

    ASSERT_TRUE(runUntil([&] { return inputWorkerLeft(*queue); }));
    // Presses close together make double clicks, which post more of both.
    const auto events = input.events();
    for (const auto type : {os::EventType::LeftMouseDown, os::EventType::LeftMouseUp})
        EXPECT_GE(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.type == type; }), kClicks)
            << "what was sent before the STOP was lost";
    EXPECT_FALSE(input.buttonDown(os::MouseButton::Left));
}

// A device writes 200 clicks and STOP at once and goes; the next device starts
// while the clicks still wait, and holds a key. Nothing of the first reaches
// the Mac once the next has its START's answer, and the first one's let-go
// takes nothing of what the next one pressed.
TEST_F(SessionInputTest, AnEndedSessionsInputStopsAtTheNextStartAndItsLetGoLeavesTheNextOnesKey) {
    auto& input = os::sim::simMachine().simInput();
    TestDevice first("127.0.0.73");
    const auto ended = bringUpOnScreen(first, "127.0.0.73");
    ASSERT_TRUE(ended);
    expectStarted(first);
    const auto queue = clicksThenStop(first, ended, 200);
    ASSERT_TRUE(queue);
    first.closeAll();

    TestDevice next("127.0.0.74");
    ASSERT_TRUE(bringUp(next, "127.0.0.74"));
    auto started = std::async(std::launch::async, [&] { return next.request(kControl, kStart); });
    // The click under way is done and let go before the START is answered.
    ASSERT_TRUE(runUntil([&] { return started.wait_for(0s) == std::future_status::ready; }));
    expectResult(started.get(), kStart, 1, 0);
    const size_t atStart = input.eventCount();
    EXPECT_FALSE(input.buttonDown(os::MouseButton::Left));
    EXPECT_TRUE(inputWorkerLeft(*queue));
    EXPECT_TRUE(traced("a later session started"));

    const auto pressedAt = clock->now();
    ASSERT_TRUE(next.send(kControl, kData, kKeyboard, keyBytes(0x04)));
    ASSERT_TRUE(runUntil([&] { return input.keysDown().count(0) == 1; }));
    EXPECT_LE(input.events().back().time - pressedAt, 100ms) << "the key waited";
    // Well past the first session's bound, the key is still held.
    for (int second = 0; second < 2; ++second) letTimeRun();
    const auto events = input.events();
    ASSERT_GE(events.size(), atStart);
    EXPECT_THAT(typesOf({events.begin() + static_cast<ptrdiff_t>(atStart), events.end()}),
                ::testing::ElementsAre(os::EventType::KeyDown))
        << "the first device's input reached the Mac after the next one started";
    EXPECT_EQ(input.keysDown().count(0), 1u) << "the next device's key was let go";
}

// Input an ended session left waiting is carried out for a second after its
// end at most, then dropped, and what it held is let go.
TEST_F(SessionInputTest, WhatAnEndedSessionLeftWaitingIsCarriedOutForASecondAtMost) {
    auto& input = os::sim::simMachine().simInput();
    TestDevice device("127.0.0.75");
    const auto session = bringUpOnScreen(device, "127.0.0.75");
    ASSERT_TRUE(session);
    const auto queue = clicksThenStop(device, session, 200);
    ASSERT_TRUE(queue);
    const auto stoppedAt = clock->now();
    ASSERT_TRUE(runUntil([&] { return inputWorkerLeft(*queue); }));
    const auto events = input.events();
    const auto presses = std::count_if(events.begin(), events.end(),
                                       [](const auto& e) { return e.type == os::EventType::LeftMouseDown; });
    EXPECT_GT(presses, 0) << "nothing sent before the STOP was carried out";
    EXPECT_LT(presses, 200);
    // The report under way when the second was up takes some 70 ms more.
    for (const auto& e : events) EXPECT_LE(e.time - stoppedAt, kEndedInputTimeLimit + 100ms);
    EXPECT_TRUE(traced("input reports still waiting 1 s after the session ended; dropped"));
    EXPECT_FALSE(input.buttonDown(os::MouseButton::Left));
}

// Ten moves of +100 from x = 700 on the 1,280 points of the screen, and
// absolute moves that end with a point off it: one by one the pointer stops at
// 1,200, where the last move that stays on the screen takes it, and so it
// does when they wait behind a click and merge.
TEST_F(SessionInputTest, MergedMovesEndWhereTheirPartsWouldHaveTakenThePointer) {
    struct Case {
        const char* what;
        uint16_t minor;
        bool behindAClick;  // else each is carried out before the next comes
        const char* address;
    };
    for (const Case c : {Case{"relative, one by one", kRelativeMouse, false, "127.0.0.76"},
                         Case{"relative, behind a click", kRelativeMouse, true, "127.0.0.77"},
                         Case{"absolute, behind a click", kAbsoluteMouse, true, "127.0.0.78"}}) {
        SCOPED_TRACE(c.what);
        auto& input = os::sim::simMachine().simInput();
        TestDevice device(c.address);
        const auto session = bringUpOnScreen(device, c.address);
        ASSERT_TRUE(session);
        input.warpPointer({700, 400});
        const bool relative = c.minor == kRelativeMouse;
        std::vector<Bytes> moves;
        for (int i = 1; i <= 10; ++i)
            moves.push_back(packet(kData, c.minor,
                                   relative ? relativeBytes(0, 100, 0)
                                            : pointerBytes(0, static_cast<uint16_t>(std::min(700 + 100 * i, 1300)), 400)));
        if (c.behindAClick) {
            Bytes burst = packet(kData, c.minor, relative ? relativeBytes(1, 0, 0) : pointerBytes(1, 700, 400));
            burst += packet(kData, c.minor, relative ? relativeBytes(0, 0, 0) : pointerBytes(0, 700, 400));
            for (const auto& m : moves) burst += m;
            burst += packet(kRequest, kPing);
            ASSERT_TRUE(device.sendRaw(kControl, burst));
            ASSERT_TRUE(device.read(kControl));
            const auto queue = inputOf(session);
            ASSERT_TRUE(queue);
            ASSERT_TRUE(runUntil([&] { return inputDone(*queue); }));
        } else {
            for (const auto& m : moves) {
                ASSERT_TRUE(device.sendRaw(kControl, m));
                ASSERT_TRUE(pong(device));
                const auto queue = inputOf(session);
                ASSERT_TRUE(queue);
                ASSERT_TRUE(runUntil([&] { return inputDone(*queue); }));
                clock->advance(30ms);
            }
        }
        EXPECT_EQ(input.pointerLocation().x, 1200);
        const auto events = input.events();
        // Merged, the moves that wait are one.
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const auto& e) { return e.type == os::EventType::MouseMoved && e.location.x > 700; }),
                  c.behindAClick ? 1 : 5);
        device.closeAll();
        ASSERT_TRUE(eventually([&] { return session->TornDown == 1; }));
    }
}

}  // namespace
