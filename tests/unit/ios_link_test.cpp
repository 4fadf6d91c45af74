// The iOS link against a stand-in multiplexing service on the simulated Mac's
// socket: devices reported by the service become sessions and go with their
// Detached, garbage on the listen connection is skipped, and a lost service
// connection is built anew; a device behind the service gets its control port
// and data ports opened through service connections of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "client.h"
#include "connection.h"
#include "global.h"
#include "lifecycle.h"
#include "nuvari_usb/ios_session.h"
#include "nuvari_usb/usb_device_manager.h"
#include "nuvari_usb/usbmux_link.h"
#include "status.h"
#include "support/child_process.h"
#include "support/engine_fixture.h"
#include "support/eventually.h"
#include "support/test_device.h"

namespace {

using namespace std::chrono_literals;

class IosLinkTest : public EngineFixture {
protected:
    void startService(std::vector<std::string> extra = {}) {
        socketPath = os::sim::simMachine().systemPath(kMuxdSocketPath);
        std::filesystem::create_directories(socketPath.parent_path());
        std::vector<std::string> args{NUVARI_TESTS_DIR "/peers/fake_usbmuxd.py", "--socket", socketPath.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        service = std::make_unique<ChildProcess>("/usr/bin/python3", args);
        ASSERT_TRUE(service->started());
        ASSERT_TRUE(service->readUntil("ready"));
    }
    // Tells the service a command and waits until it has carried it out.
    void tell(const std::string& command) {
        service->send(command);
        ASSERT_TRUE(service->readUntil("done " + command.substr(0, command.find(' ')))) << command;
    }
    static std::shared_ptr<_CLIENT_CONTEXT> session(const std::string& id) {
        return NuvariCore_Client_Find(CLIENT_NETWORK_ITUNES_USB, id);
    }
    // Whether every session waits, its control port's last opening refused.
    static bool allRefused() {
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        return std::all_of(Global.Clients.ClientContextList.begin(), Global.Clients.ClientContextList.end(),
                           [](const auto& s) { return s->ClientState == CLIENT_STATE_INITIALIZING; });
    }
    // The lines of the service that start with prefix, after reading all it said so far.
    size_t serviceSaid(const std::string& prefix) {
        while (service->readLine(10ms)) {
        }
        size_t n = 0;
        for (const auto& line : service->lines()) n += line.rfind(prefix, 0) == 0;
        return n;
    }
    // Moves the manual clock on in small steps until done holds (bounded).
    template <class Done>
    bool advanceUntil(os::ManualClock& clock, Done done, int steps = 100) {
        for (int step = 0; step < steps && !done(); ++step) {
            clock.advance(100ms);
            std::this_thread::sleep_for(20ms);
        }
        return eventually(done);
    }
    // Clean-up on a manual clock: the monitoring threads' joins are timed by it.
    void cleanUp(os::ManualClock& clock, int steps = 100) {
        auto cleanup = std::async(std::launch::async, NuvariCore_Cleanup);
        EXPECT_TRUE(advanceUntil(clock, [&] { return cleanup.wait_for(0s) == std::future_status::ready; }, steps));
        cleanup.wait();
    }

    std::filesystem::path socketPath;
    std::unique_ptr<ChildProcess> service;
};

TEST_F(IosLinkTest, AttachedDevicesBecomeSessionsAndDetachedOnesGo) {
    startService({"--attach", "5"});
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    ASSERT_TRUE(eventually([] { return session("5") != nullptr; }));
    const auto five = session("5");
    EXPECT_EQ(five->SerialNumber, "fake-serial-5");
    EXPECT_EQ(five->ProductID, "4776");
    // An adb device of the same number is another device.
    EXPECT_EQ(NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "5"), nullptr);

    // Reported again (the service repeats itself after a rebuild): still one session.
    tell("attach 5");
    tell("attach 6");
    ASSERT_TRUE(eventually([] { return session("6") != nullptr; }));
    EXPECT_EQ(session("5"), five);

    tell("detach 6");
    ASSERT_TRUE(eventually([] { return session("6") == nullptr; }));
    // No iOS session is open, so the link starts over and hears of device 5 again.
    ASSERT_TRUE(service->readUntil("listen"));
    EXPECT_TRUE(eventually([] { return session("5") != nullptr; }));
}

TEST_F(IosLinkTest, GarbageAndSplitMessagesAreFramedAgain) {
    startService({"--split", "--stray"});
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    tell("garbage 300");
    tell("attach 7");
    EXPECT_TRUE(eventually([] { return session("7") != nullptr; }));
    EXPECT_TRUE(traced("Find muxd header"));
}

TEST_F(IosLinkTest, ALostServiceConnectionIsBuiltAnew) {
    startService();
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    tell("drop");
    ASSERT_TRUE(service->readUntil("listen"));
    EXPECT_TRUE(traced("Muxd Disconnected"));
    tell("attach 8");
    EXPECT_TRUE(eventually([] { return session("8") != nullptr; }));
}

TEST_F(IosLinkTest, TheServiceRefusingAConnectIsARefusal) {
    startService();
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    std::shared_ptr<_CLIENT_TCP_CONNECTION> connection;
    ASSERT_EQ(NuvariCore_iTunes_MuxdConnectionNew(connection, false), 0);
    boost::system::error_code ec;
    ASSERT_TRUE(NuvariCore_iTunes_MuxdConnect(connection, ec)) << ec.message();
    // Device 9 is not attached: the service answers a non-zero Number.
    EXPECT_EQ(NuvariCore_iTunes_SetForwarding(nullptr, connection, "9", 5110), NUVARI_ERR_USBMUX_REFUSED);
    ASSERT_TRUE(service->readUntil("connect 9 5110"));
}

TEST_F(IosLinkTest, StartUpsAndCleanUpsInTurnLeaveNoDescriptorBehind) {
    startService();
    const auto cycle = [&] {
        ASSERT_EQ(NuvariCore_Startup(), 0);
        ASSERT_TRUE(service->readUntil("listen"));
        NuvariCore_Cleanup();
    };
    // The first run opens what the engine keeps for good (its event loops' own).
    cycle();
    const size_t before = openDescriptors();
    for (int i = 0; i < 4; ++i) cycle();
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(IosLinkTest, AServiceThatDropsEveryConnectionIsAskedAgainOnlyAfterAPause) {
    startService();
    // A run first: what the engine keeps for good is open before the count.
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    NuvariCore_Cleanup();
    const size_t descriptors = openDescriptors();
    clearTraces();
    const auto clock = os::sim::simMachine().useManualClock();
    tell("slam");
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(eventually([] { return traced("muxd connection lived 0 ms; built again in 500 ms"); }));
    // While time stands still nothing more happens.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tracedCount("itunes muxd connect success"), 1u);
    // Each pause brings one more connection, not more.
    ASSERT_TRUE(advanceUntil(*clock, [] { return tracedCount("itunes muxd connect success") == 2; }));
    EXPECT_EQ(tracedCount("itunes muxd connect success"), 2u);
    // Served again, the link listens and a device gets its session.
    tell("serve");
    ASSERT_TRUE(advanceUntil(*clock, [&] { return serviceSaid("listen") == 2; }));
    tell("attach 4");
    EXPECT_TRUE(eventually([] { return session("4") != nullptr; }));
    cleanUp(*clock);
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(IosLinkTest, NoRebuildWhileTheSystemSleeps) {
    startService({"--attach", "3"});
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    // Sleep closes the listen connection; its loss builds nothing.
    NuvariCore_SystemSleep();
    EXPECT_TRUE(traced("do not reconnect muxd in system sleep state"));
    EXPECT_EQ(Global.Muxd.MuxdConnectThread, nullptr);
    EXPECT_EQ(session("3"), nullptr);
    EXPECT_EQ(serviceSaid("listen"), 1u);
    // The wake builds it again, and the device comes back.
    NuvariCore_SystemWake();
    ASSERT_TRUE(service->readUntil("listen"));
    EXPECT_TRUE(eventually([] { return session("3") != nullptr; }));
}

TEST_F(IosLinkTest, WithoutAServiceTheEngineRunsAndTriesAgainAfterAPause) {
    const auto clock = os::sim::simMachine().useManualClock();
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(eventually([] { return tracedCount("itunes muxd connect error") == 1; }));
    // While time stands still nothing more happens: no busy loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tracedCount("itunes muxd connect error"), 1u);
    const auto advanceUntil = [&](auto done) {
        for (int step = 0; step < 40 && !done(); ++step) {
            clock->advance(std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return eventually(done);
    };
    // Time goes on in steps: the tries go on twice a second, and the same
    // failure is not traced again until a minute after its line, which then
    // counts every try since.
    for (int step = 0; step < 20; ++step) {
        clock->advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(tracedCount("itunes muxd connect error"), 1u) << "every try traced";
    clock->advance(std::chrono::seconds(58));
    ASSERT_TRUE(advanceUntil([] { return tracedCount("itunes muxd connect error") == 2; }));
    unsigned tries = 0;
    for (const auto& line : traces())
        if (line.find("itunes muxd connect error") != std::string::npos)
            std::sscanf(line.substr(line.find("connect port : 0") + 16).c_str(), ", %u times since the last such line",
                        &tries);
    EXPECT_GE(tries, 2u);
    EXPECT_LE(tries, 10u) << "more tries than the pauses allow";
    // The service comes: the next try finds it.
    startService({"--attach", "3"});
    EXPECT_TRUE(advanceUntil([] { return session("3") != nullptr; }));
    // The new session's monitoring thread pauses on the clock before each
    // forwarding request, and clean-up's join of it is timed by the same clock:
    // time has to go on for clean-up to end.
    auto cleanup = std::async(std::launch::async, NuvariCore_Cleanup);
    EXPECT_TRUE(advanceUntil([&] { return cleanup.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    cleanup.wait();
    EXPECT_EQ(Global.Muxd.MuxdConnectThread, nullptr);
}

TEST_F(IosLinkTest, DevicesDetachingTogetherAreAllHandledBeforeTheLinkRebuilds) {
    const auto clock = os::sim::simMachine().useManualClock();
    startService();
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    const size_t idle = openThreads();
    // Ten devices whose control ports refuse (nothing behind the service):
    // each session's first opening fails, and it waits for its next try.
    constexpr int kDevices = 10;
    for (int id = 1; id <= kDevices; ++id) tell("attach " + std::to_string(id));
    ASSERT_TRUE(eventually([] { return sessions() == kDevices; }));
    ASSERT_TRUE(advanceUntil(*clock, [&] { return serviceSaid("connect ") >= kDevices && allRefused(); }));
    const size_t attempts = serviceSaid("connect ");

    // They go one after the other: each Detached is heard and ends its
    // session, the link staying as it is meanwhile.
    for (int id = 1; id <= kDevices; ++id) {
        tell("detach " + std::to_string(id));
        ASSERT_TRUE(eventually([&] { return session(std::to_string(id)) == nullptr; })) << "device " << id;
    }
    EXPECT_EQ(serviceSaid("listen"), 1u);
    // With nothing open, the link starts over once they have settled.
    ASSERT_TRUE(advanceUntil(*clock, [&] { return serviceSaid("listen") == 2; }));
    EXPECT_EQ(sessions(), 0u);
    EXPECT_TRUE(eventually([&] { return openThreads() <= idle; })) << openThreads() << " threads, " << idle << " idle";
    // Nobody tries their ports any more, nor rebuilds the link again.
    for (int step = 0; step < 10; ++step) {
        clock->advance(1s);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(serviceSaid("connect "), attempts);
    EXPECT_EQ(serviceSaid("listen"), 2u);
    cleanUp(*clock);
}

TEST_F(IosLinkTest, TheRebuiltLinksReportEndsTheSessionsOfDevicesThatWentMeanwhile) {
    const auto clock = os::sim::simMachine().useManualClock();
    startService();
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    const size_t idle = openThreads();
    for (const char* id : {"1", "2", "3"}) tell(std::string("attach ") + id);
    ASSERT_TRUE(eventually([] { return sessions() == 3; }));
    const auto three = session("3");
    // The service drops the listen connection; the link is built again after
    // the pause between tries (the clock stands still meanwhile). Two devices
    // go while nobody listens: their Detached reach no one.
    tell("drop");
    tell("detach 1");
    tell("detach 2");
    ASSERT_TRUE(advanceUntil(*clock, [&] { return serviceSaid("listen") == 2; }));
    // The service reports device 3 only: the other two sessions end.
    ASSERT_TRUE(advanceUntil(*clock, [] { return session("1") == nullptr && session("2") == nullptr; }));
    EXPECT_EQ(session("3"), three) << "a device still attached keeps its session";
    EXPECT_EQ(sessions(), 1u);
    EXPECT_TRUE(traced("USBDeviceID: 1, ClientID: 1, not reported attached since the rebuild; session ended"));
    // One monitoring thread is left, device 3's.
    EXPECT_TRUE(eventually([&] { return openThreads() <= idle + 1; }))
        << openThreads() << " threads, " << idle << " idle";
    const auto gone = [&] { return serviceSaid("connect 1 ") + serviceSaid("connect 2 "); };
    const size_t attempts = gone();
    for (int step = 0; step < 10; ++step) {
        clock->advance(1s);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(gone(), attempts) << "the gone devices' ports are not tried any more";
    EXPECT_GT(serviceSaid("connect 3 "), 0u);
    cleanUp(*clock);
}

// ---- a device behind the service ----

constexpr int kControlRole = 0;  // the device's control connection, held as role 0
// The service reaches the device's port P at 127.0.0.1:P + kDeviceOffset.
constexpr uint32_t kDeviceOffset = 20000;

std::vector<uint8_t> requestBytes(uint32_t port, uint32_t type) {
    std::vector<uint8_t> payload(8);
    le::put32(payload.data(), port);
    le::put32(payload.data() + 4, type);
    return wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONNECT_PORT, payload);
}

class IosSessionTest : public IosLinkTest {
protected:
    void TearDown() override {
        IosLinkTest::TearDown();
        for (const auto& [port, fd] : listeners_) ::close(fd);
        os::sim::simMachine().socketBuffers().setLimit(os::sim::SimSocketBuffers::kDefaultLimit);
    }
    // Device 5, attached, whose given ports listen.
    void startDevice(std::initializer_list<uint32_t> ports) {
        for (const uint32_t port : ports) listen(port);
        startService({"--offset", std::to_string(kDeviceOffset), "--attach", "5"});
    }
    void listen(uint32_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port + kDeviceOffset));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
        // Room for every connection the Mac makes before the device takes one.
        ASSERT_EQ(::listen(fd, 256), 0);
        listeners_[port] = fd;
    }
    // The Mac's connection to the device's port through the service, held by device as role.
    bool accept(uint32_t port, TestDevice& device, int role) {
        pollfd p{listeners_.at(port), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        const int fd = ::accept4(listeners_.at(port), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        device.adopt(role, fd);
        return true;
    }
    static int sendBuffer(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& c) {
        return os::sim::simMachine().socketBuffers().sendBuffer(c->stream.pClientSocket->socket.native_handle());
    }

    std::map<uint32_t, int> listeners_;
};

TEST_F(IosSessionTest, TheScreenPortSettlesForHalfTheBufferTheSystemRefuses) {
    // A Mac whose socket buffers stop short of 1 MiB.
    os::sim::simMachine().socketBuffers().setLimit(768 * 1024);
    startDevice({5110, 5113});
    ASSERT_EQ(NuvariCore_Startup(), 0);
    TestDevice device;
    ASSERT_TRUE(accept(5110, device, kControlRole));
    ASSERT_TRUE(device.sendRaw(kControlRole, requestBytes(5113, CLIENT_SOCKET_SCREEN)));
    ASSERT_TRUE(accept(5113, device, CLIENT_SOCKET_SCREEN));
    const auto reply = device.read(kControlRole);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, resultBytes(1, 0));
    const auto screen = session("5")->ClientConnectionArray[CLIENT_SOCKET_SCREEN].load();
    ASSERT_TRUE(screen);
    EXPECT_EQ(sendBuffer(screen), 512 * 1024);
    EXPECT_TRUE(traced("reduce socket size to : 512"));
}

TEST_F(IosSessionTest, ARefusedControlPortLeavesNothingOpenAndALostOneIsOpenedAgain) {
    startDevice({5110});
    tell("refuse 3");
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(eventually([&] { return serviceSaid("connect 5 5110") == 1; }));
    // The test opens the control port itself from here; the stop waits for
    // the monitoring thread's refused opening to end.
    const auto s = session("5");
    ASSERT_TRUE(s);
    NuvariCore_Client_USBC_MonitoringThreadStop(s);
    EXPECT_EQ(s->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_EQ(s->USBCConnection.load(), nullptr);

    tell("refuse 3");
    EXPECT_EQ(NuvariCore_iTunes_OpenUSBCPort(s), NUVARI_ERR_GENERAL);
    EXPECT_EQ(s->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_EQ(s->USBCConnection.load(), nullptr);

    // Accepted: the control port is open, and open it stays.
    TestDevice device;
    EXPECT_EQ(NuvariCore_iTunes_OpenUSBCPort(s), 0);
    ASSERT_TRUE(accept(5110, device, kControlRole));
    EXPECT_EQ(s->ClientState, CLIENT_STATE_USBC_OPENED);
    EXPECT_EQ(s->ClientNetworkType, CLIENT_NETWORK_ITUNES_USB);
    EXPECT_EQ(NuvariCore_iTunes_OpenUSBCPort(s), 5);

    // The device closes it: the session waits for the next opening, which opens it anew.
    device.close(kControlRole);
    ASSERT_TRUE(eventually([&] { return s->USBCConnection.load() == nullptr; }));
    EXPECT_EQ(s->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_EQ(NuvariCore_iTunes_OpenUSBCPort(s), 0);
    ASSERT_TRUE(accept(5110, device, kControlRole));
    ASSERT_TRUE(device.sendRaw(kControlRole, requestBytes(5113, 9)));
    const auto reply = device.read(kControlRole);
    ASSERT_TRUE(reply) << "the reopened control port answers";
    EXPECT_EQ(reply->payload, resultBytes(0, 0));
}

// The service reports a hundred more devices, and the one served again and
// again: sessions (and their threads) are made for as many as the link
// serves, the served device carries on, and once the others are detached a
// newcomer gets its session.
TEST_F(IosSessionTest, AServiceReportingMoreDevicesThanTheLinkServesHasTheRestLeftOut) {
    startDevice({5110, 5113});
    ASSERT_EQ(NuvariCore_Startup(), 0);
    TestDevice device;
    ASSERT_TRUE(accept(5110, device, kControlRole));
    const auto five = session("5");
    ASSERT_TRUE(five);
    const size_t threads = openThreads();
    for (int id = 100; id < 200; ++id) tell("attach " + std::to_string(id));
    for (int i = 0; i < 20; ++i) tell("attach 5");
    const size_t leftOut = 100 - (kMaxUsbSessionsPerLink - 1);
    ASSERT_TRUE(eventually([&] { return tracedCount("not taken") == leftOut || sessions() > kMaxUsbSessionsPerLink; }));
    EXPECT_EQ(sessions(), kMaxUsbSessionsPerLink);
    EXPECT_TRUE(traced("USBDeviceID: 199 not taken"));
    EXPECT_LE(openThreads(), threads + kMaxUsbSessionsPerLink - 1);
    EXPECT_EQ(session("5"), five);

    ASSERT_TRUE(device.sendRaw(kControlRole, requestBytes(5113, CLIENT_SOCKET_SCREEN)));
    ASSERT_TRUE(accept(5113, device, CLIENT_SOCKET_SCREEN));
    const auto reply = device.read(kControlRole);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, resultBytes(1, 0));

    for (int id = 100; id < 200; ++id) tell("detach " + std::to_string(id));
    ASSERT_TRUE(eventually([] { return sessions() == 1; }));
    tell("attach 6");
    EXPECT_TRUE(eventually([] { return session("6") != nullptr; }));
    EXPECT_EQ(session("5"), five);
    EXPECT_EQ(five->ClientState, CLIENT_STATE_USBC_OPENED);
}

// The service takes no more connections: the test fills its queue, and a
// connection to it finds no room. The engine's time is the test's; clean-up
// comes with the service taking connections again.
class IosStalledServiceTest : public IosSessionTest {
protected:
    void SetUp() override {
        IosSessionTest::SetUp();
        clock = os::sim::simMachine().useManualClock();
    }
    void TearDown() override {
        if (!queued.empty()) serve();
        cleanUp(*clock);
        IosSessionTest::TearDown();
    }
    void stall() {
        tell("stall");
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
        for (int i = 0; i < 256; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                queued.push_back(fd);
                continue;
            }
            EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
            ::close(fd);
            break;
        }
        EXPECT_FALSE(queued.empty());
    }
    void serve() {
        tell("serve");
        for (const int fd : queued) ::close(fd);
        queued.clear();
    }
    static auto controlPortOpened(const char* id) {
        return [id] {
            const auto s = session(id);
            return s && s->ClientNetworkType == CLIENT_NETWORK_ITUNES_USB;
        };
    }
    static auto endedTimes(const std::string& id, size_t times) {
        return [=] { return tracedCount("NuvariCore_iTunes_CleanupDevice success. USBDeviceID : " + id) == times; };
    }

    std::shared_ptr<os::ManualClock> clock;
    std::vector<int> queued;
};

// Devices come and go while the service takes no connection, one again and
// again, then many at once: the monitoring thread of each device that went
// ends with it instead of waiting for the service for ever, the device served
// meanwhile is answered within the service's time limit, and once the service
// takes connections again a device that comes is served.
TEST_F(IosStalledServiceTest, ThreadsOfDevicesThatWentEndWithThem) {
    startDevice({5110});
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(advanceUntil(*clock, controlPortOpened("5")));
    TestDevice device;
    ASSERT_TRUE(accept(5110, device, kControlRole));
    ASSERT_NO_FATAL_FAILURE(stall());
    const size_t threads = openThreads();

    for (size_t round = 1; round <= 3; ++round) {
        tell("attach 7");
        ASSERT_TRUE(eventually([] { return session("7") != nullptr; }));
        tell("detach 7");
        ASSERT_TRUE(advanceUntil(*clock, endedTimes("7", round))) << "round " << round;
    }
    for (int id = 100; id < 110; ++id) tell("attach " + std::to_string(id));
    ASSERT_TRUE(eventually([] { return sessions() == 11; }));
    for (int id = 100; id < 110; ++id) tell("detach " + std::to_string(id));
    ASSERT_TRUE(advanceUntil(*clock, endedTimes("109", 1), 1000));
    EXPECT_FALSE(traced("timed_join() <<< timeout"));
    EXPECT_TRUE(eventually([&] { return openThreads() <= threads; }))
        << openThreads() << " threads, " << threads << " before the devices came";

    // The device served meanwhile asks for a data port, which the USB event
    // loop waits for no longer than the service's time limit.
    clearTraces();
    ASSERT_TRUE(device.sendRaw(kControlRole, requestBytes(5113, CLIENT_SOCKET_SCREEN)));
    std::optional<WirePacket> refused;
    for (int step = 0; step < 100 && !(refused = device.read(kControlRole, 20ms)); ++step) clock->advance(100ms);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload, resultBytes(0, 0));
    EXPECT_TRUE(traced("Mirvel(Muxd) Open error, connect_error: " + std::to_string(ETIMEDOUT)));

    serve();
    tell("attach 8");
    EXPECT_TRUE(advanceUntil(*clock, controlPortOpened("8")));
}

TEST_F(IosSessionTest, TheMonitoringThreadTriesTheControlPortEveryThreeSeconds) {
    const auto clock = os::sim::simMachine().useManualClock();
    // The device does not listen on its control port: the service refuses every Connect.
    startDevice({});
    ASSERT_EQ(NuvariCore_Startup(), 0);
    const auto attempts = [&] { return serviceSaid("connect 5 5110"); };
    // Seen at most one step after the refusal: the next try is due 3 s after it.
    ASSERT_TRUE(advanceUntil(*clock, [&] { return attempts() == 1; }));
    // The refusal is seen before the monitoring thread begins its pause: the
    // clock moves only once all five of the engine's threads that sleep on it
    // here, that one among them, are asleep.
    ASSERT_TRUE(clock->awaitSleepers(5));
    clock->advance(2800ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(attempts(), 1u) << "tried again before the interval";
    clock->advance(300ms);
    EXPECT_TRUE(advanceUntil(*clock, [&] { return attempts() == 2; }, 5));
    cleanUp(*clock);
}

// How a started iOS session ends.
enum class IosEnd { kServiceConnectionLost, kControlConnectionLostWithIt, kDetached };

// A started iOS session ends: the Wi-Fi ports that the start closed open again.
class IosSessionEndTest : public IosSessionTest, public ::testing::WithParamInterface<IosEnd> {
protected:
    // A connection request: the device's port, then the socket type, each 4 bytes little-endian.
    static std::vector<uint8_t> portRequest(uint32_t port, uint32_t type) {
        return wireBytes(
            0, 11,
            {static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8), 0, 0, static_cast<uint8_t>(type), 0, 0, 0});
    }
};

TEST_P(IosSessionEndTest, ThePortsOpenAgain) {
    startDevice({5110, 5112, 5113, 5114, 5116});
    ASSERT_EQ(NuvariCore_Startup(), 0);
    TestDevice device;
    ASSERT_TRUE(accept(5110, device, kControlRole));
    for (const auto& [port, type] : {std::pair{5112u, 2}, {5113u, 3}, {5114u, 4}, {5116u, 6}}) {
        ASSERT_TRUE(device.sendRaw(kControlRole, portRequest(port, type)));
        ASSERT_TRUE(accept(port, device, type)) << port;
        const auto reply = device.read(kControlRole);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, (std::vector<uint8_t>{1, 0, 0, 0, 0})) << port;
    }
    ASSERT_TRUE(eventually([] { return session("5") && session("5")->ClientState == CLIENT_STATE_READY; }));
    // START (01 02 00 00 05 00, no payload) on the device's control data port.
    ASSERT_TRUE(device.sendRaw(CLIENT_SOCKET_CONTROL, wireBytes(0, 5, {})));
    const auto started = device.read(CLIENT_SOCKET_CONTROL);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->major, 1);
    EXPECT_EQ(started->payload, (std::vector<uint8_t>{1, 0, 0, 0, 0}));
    TestDevice wifi;
    EXPECT_FALSE(wifi.connect(CLIENT_SOCKET_CONTROL)) << "the ports close for a started session";

    switch (GetParam()) {
        case IosEnd::kControlConnectionLostWithIt:
            device.close(kControlRole);
            [[fallthrough]];
        case IosEnd::kServiceConnectionLost:
            tell("drop");
            break;
        case IosEnd::kDetached:
            tell("detach 5");
            break;
    }
    ASSERT_TRUE(eventually([] { return session("5") == nullptr; }));
    // A Wi-Fi device gets its session at once.
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        wifi.closeAll();
        served = wifi.connectAll() && wifi.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_CHKCONNECTION).has_value();
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served) << "the Wi-Fi ports listen again";
}

INSTANTIATE_TEST_SUITE_P(Ends, IosSessionEndTest,
                         ::testing::Values(IosEnd::kServiceConnectionLost, IosEnd::kControlConnectionLostWithIt,
                                           IosEnd::kDetached),
                         [](const ::testing::TestParamInfo<IosEnd>& info) {
                             switch (info.param) {
                                 case IosEnd::kServiceConnectionLost:
                                     return "ServiceConnectionLost";
                                 case IosEnd::kControlConnectionLostWithIt:
                                     return "ControlConnectionLostWithIt";
                                 default:
                                     return "Detached";
                             }
                         });

// A device that goes while the Mac is busy with it, on the engine's manual
// clock. The device behind the service behaves as one does: it serves the
// newest control connection the Mac opens, asks for its data ports on it,
// describes itself, confirms as a USB device and starts, and begins again
// with the next control connection when the Mac closes the one it serves.
// Its payloads are laid out here byte by byte.
class IosDeviceGoesTest : public IosSessionTest {
protected:
    static constexpr uint32_t kControl = 5110;
    static constexpr std::pair<uint32_t, uint32_t> kDataPorts[] = {{5112, 2}, {5113, 3}, {5114, 4}, {5116, 6}};
    // The engine's time goes on in steps while the device waits, each after
    // a moment of real time in which the engine does what needs no waiting.
    static constexpr auto kStep = 100ms;
    static constexpr auto kMoment = 50ms;
    // How many steps the device waits for any one thing.
    static constexpr int kStepsPerWait = 100;

    void SetUp() override {
        IosSessionTest::SetUp();
        clock = os::sim::simMachine().useManualClock();
    }
    void TearDown() override {
        // Steps enough for an engine that takes its time over every Detached
        // still to come.
        cleanUp(*clock, 1000);
        IosSessionTest::TearDown();
    }
    static bool closedByPeer(int fd) {
        pollfd p{fd, POLLIN, 0};
        uint8_t byte;
        return fd < 0 || (::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
    }
    void pass() {
        std::this_thread::sleep_for(kMoment);
        clock->advance(kStep);
    }
    // A connection the Mac has made to the device's port through the service
    // and the device has yet to take; -1 when none waits.
    int pending(uint32_t port) {
        pollfd p{listeners_.at(port), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 ? ::accept4(listeners_.at(port), nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }
    // The newest control connection the Mac has opened, the older ones
    // closed; false when it opened none within the wait.
    bool takeNewestControl(TestDevice& device) {
        int newest = -1;
        for (int step = 0; step < kStepsPerWait && newest < 0; ++step) {
            for (int fd; (fd = pending(kControl)) >= 0;) {
                if (newest >= 0) ::close(newest);
                newest = fd;
            }
            if (newest < 0) pass();
        }
        if (newest < 0) return false;
        device.adopt(kControlRole, newest);
        return true;
    }
    // A data port the Mac connects through the service; false when the control
    // connection closes first or the wait ends.
    bool acceptData(TestDevice& device, uint32_t port, int role) {
        for (int step = 0; step < kStepsPerWait; ++step) {
            if (const int fd = pending(port); fd >= 0) {
                device.adopt(role, fd);
                return true;
            }
            if (closedByPeer(device.fd(kControlRole))) return false;
            pass();
        }
        return false;
    }
    // The answer [1, 0] to a request of minor type on role, the engine's time
    // going on meanwhile.
    bool carriedOut(TestDevice& device, int role, uint16_t minor) {
        for (int step = 0; step < kStepsPerWait; ++step) {
            if (const auto reply = device.read(role, kMoment))
                return reply->major == MIRVEL_MAJOR_RESPONSE && reply->minor == minor &&
                       reply->payload == resultBytes(1, 0);
            if (closedByPeer(device.fd(role))) return false;
            clock->advance(kStep);
        }
        return false;
    }
    // The data ports asked for on the Mac's newest control connection.
    bool openPorts(TestDevice& device) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (!takeNewestControl(device)) return false;
            bool opened = true;
            for (const auto& [port, type] : kDataPorts) {
                opened = device.sendRaw(kControlRole, requestBytes(port, type)) &&
                         acceptData(device, port, static_cast<int>(type)) &&
                         carriedOut(device, kControlRole, MIRVEL_MINOR_CONNECT_PORT);
                if (!opened) break;
            }
            if (opened) return true;
        }
        return false;
    }
    // SET_DEVICE (411 bytes: the name "Tablet" at 1 and 5, 1280 x 800 asked
    // for at 397, the native size at 406), CONFIRMATION as a USB device (170
    // bytes, type 2 at 0, no code), START; the start's key-state notice
    // follows its answer.
    bool describeConfirmAndStart(TestDevice& device) {
        std::vector<uint8_t> description(411);
        const std::string name = "Tablet";
        putLe(description, 1, name.size(), 4);
        for (size_t i = 0; i < name.size(); ++i) putLe(description, 5 + 2 * i, static_cast<uint8_t>(name[i]), 2);
        putLe(description, 397, 1280, 2);
        putLe(description, 399, 800, 2);
        description[401] = 2;
        putLe(description, 407, 1280, 2);
        putLe(description, 409, 800, 2);
        std::vector<uint8_t> confirmation(170);
        confirmation[0] = 2;
        const int control = CLIENT_SOCKET_CONTROL;
        for (const auto& [minor, payload] : {std::pair{MIRVEL_MINOR_SET_DEVICE, description},
                                             {MIRVEL_MINOR_CONFIRMATION, confirmation},
                                             {MIRVEL_MINOR_START, std::vector<uint8_t>{}}})
            if (!device.sendRaw(control, wireBytes(MIRVEL_MAJOR_REQUEST, minor, payload)) ||
                !carriedOut(device, control, minor))
                return false;
        const auto notice = device.read(control);
        return notice && notice->major == MIRVEL_MAJOR_NOTIFICATION &&
               notice->minor == MIRVEL_NOTIFICATION_SRV_KEY_CHANGED;
    }
    static bool started() {
        const auto s = session("5");
        return s && s->ClientState == CLIENT_STATE_CONNECTED;
    }

    std::shared_ptr<os::ManualClock> clock;
};

// The service reports the started device detached and attached again and
// again, as a loose cable makes it.
TEST_F(IosDeviceGoesTest, ADeviceThatComesAndGoesFastIsServedAgainAndLeavesNothingBehind) {
    startDevice({kControl, 5112, 5113, 5114, 5116});
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    const size_t idleDescriptors = openDescriptors();
    const size_t idleThreads = openThreads();
    TestDevice device;
    ASSERT_TRUE(openPorts(device));
    ASSERT_TRUE(describeConfirmAndStart(device));
    ASSERT_TRUE(started());
    // The engine's idle count plus what the started session holds, and the
    // device's own descriptors (the test's process counts them too): no more
    // once the device is served anew. (A thread that the confirmation's work
    // has yet to end may count here too.)
    const size_t descriptors = openDescriptors();
    const size_t threads = openThreads();

    // 150 Detached and Attached in one burst: each Attached makes a session
    // anew, the last one the 151st. It is all handled without the engine's
    // time going on: a Detached waits for nothing.
    tell("flap 150 5");
    const auto latest = [] {
        const auto s = session("5");
        return s ? s->ClientID : 0u;
    };
    ASSERT_TRUE(eventually([&] { return latest() == 151; })) << "the session of the last Attached: " << latest();
    const auto stormEnd = clock->now();
    for (const int role : {kControlRole, 2, 3, 4, 6})
        EXPECT_TRUE(device.closedByMac(role, 10s)) << "the first session's connection " << role << " is left open";

    ASSERT_TRUE(openPorts(device)) << "the device's ports are not opened again";
    ASSERT_TRUE(describeConfirmAndStart(device)) << "the device is not started again";
    EXPECT_TRUE(started());
    EXPECT_LE(clock->now() - stormEnd, 10s) << "served again only after the engine's time went on that long";
    EXPECT_EQ(sessions(), 1u);

    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }, 30s))
        << openDescriptors() << " descriptors open, " << descriptors << " with the first session, " << idleDescriptors
        << " idle";
    EXPECT_TRUE(eventually([&] { return openThreads() <= threads; }, 30s))
        << openThreads() << " threads, " << threads << " with the first session, " << idleThreads << " idle";
}

// The device goes while the service has yet to answer the Connect of its
// control port, and answers only after the engine gave up waiting for the
// monitoring thread: the connection the answer completes is the Mac's to close.
TEST_F(IosDeviceGoesTest, AControlPortOpenedAfterItsDeviceWentIsClosed) {
    startDevice({kControl});
    tell("hold");
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(advanceUntil(*clock, [&] { return serviceSaid("held 5 5110") == 1; }));
    std::weak_ptr<_CLIENT_CONTEXT> gone = session("5");
    ASSERT_FALSE(gone.expired());
    tell("detach 5");
    // The Detached waits for the monitoring thread, held in the exchange,
    // until the engine's time for that wait is up.
    ASSERT_TRUE(advanceUntil(*clock, [] { return traced("timed_join() <<< timeout"); }));
    EXPECT_EQ(session("5"), nullptr);
    tell("answer");
    TestDevice device;
    ASSERT_TRUE(accept(kControl, device, kControlRole));
    EXPECT_TRUE(device.closedByMac(kControlRole, 10s)) << "the control port is left open";
    EXPECT_TRUE(eventually([&] { return gone.expired(); })) << "the ended session is held on to";
}

TEST(ScreenSendBufferTest, OneMebibyteThenHalfThenTheSystemsSize) {
    auto& buffers = os::sim::simMachine().socketBuffers();
    struct Case {
        const char* label;
        int domain;
        int limit;
        int before;  // set first; 0 for the system's own size
        int after;
    };
    const Case cases[] = {
        {"granted", AF_UNIX, 8 << 20, 0, 1 << 20},
        {"1 MiB refused", AF_UNIX, 768 << 10, 0, 512 << 10},
        {"both refused: the system's size", AF_UNIX, 300 << 10, 0, 8 << 10},
        {"TCP, both refused", AF_INET, 300 << 10, 0, 128 << 10},
        {"large enough already", AF_INET, 8 << 20, 2 << 20, 2 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int fd = ::socket(c.domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (c.before) {
            ASSERT_EQ(buffers.setSendBuffer(fd, c.before), 0);
        }
        buffers.setLimit(c.limit);
        EXPECT_TRUE(NuvariCore_USB_RaiseScreenSendBuffer(fd, DBG_AREA_ITUNES));
        EXPECT_EQ(buffers.sendBuffer(fd), c.after);
        buffers.setLimit(os::sim::SimSocketBuffers::kDefaultLimit);
        ::close(fd);
    }
}

}  // namespace
