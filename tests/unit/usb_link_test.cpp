// The USB links: the adb tool's output readers and path rules, the Android
// enumeration, the IOKit watch on the simulated Mac's USB bus, and Android
// sessions through adb forwardings with the control-port protocol, against
// an in-process stand-in for the adb tool (support/fake_adb_device.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "connection.h"
#include "global.h"
#include "loop_socket.h"
#include "nuvari_usb/adb_enumeration.h"
#include "nuvari_usb/adb_session.h"
#include "nuvari_usb/adb_tool.h"
#include "nuvari_usb/usb_control_port.h"
#include "nuvari_usb/usb_device_manager.h"
#include "nuvari_usb/usbmux_link.h"
#include "os/run_loop.h"
#include "receive_path.h"
#include "status.h"
#include "support/eventually.h"
#include "support/fake_adb_device.h"
#include "support/private_network.h"
#include "support/session_fixture.h"
#include "support/settling_clock.h"

namespace {

using namespace std::chrono_literals;

constexpr int kUsbControl = 0;  // the device's control connection, held as role 0

std::vector<uint8_t> requestBytes(uint32_t port, uint32_t type, uint32_t extra = 0) {
    std::vector<uint8_t> payload(8 + extra, 0xEE);
    le::put32(payload.data(), port);
    le::put32(payload.data() + 4, type);
    return wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONNECT_PORT, payload);
}

std::vector<uint8_t> packetOf(const WirePacket& p) { return wireBytes(p.major, p.minor, p.payload); }

const std::vector<uint8_t> kPortConnected = {0x01, 0x02, 0x01, 0x00, 0x0B, 0x00, 0x05, 0x00,
                                             0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kPortFailed = {0x01, 0x02, 0x01, 0x00, 0x0B, 0x00, 0x05, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kClientLimit = {0x01, 0x02, 0x01, 0x00, 0x0B, 0x00, 0x05, 0x00,
                                           0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kKeepAlive = {0x01, 0x02, 0x03, 0x00, 0x06, 0x00, 0x05, 0x00,
                                         0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

// The forwardings the adb tool was asked to make (not to remove).
size_t forwardsAsked(FakeAdbDevice& adb) {
    size_t n = 0;
    for (const auto& c : adb.commands()) n += c.size() == 5 && c[2] == "forward" && c[3] != "--remove";
    return n;
}

// ---- the tool's output ----

TEST(AdbOutputTest, DeviceListTakesLinesOfTwoTabSeparatedFieldsAfterTheHeader) {
    const std::string notUtf8 = "R5\xff\xfe";
    const auto lines = NuvariCore_Adb_ReadDeviceList("List of devices attached\n"
                                                     "R58M12345\tdevice\n"
                                                     "three\tfields\there\n"
                                                     "no tab at all\n" +
                                                     notUtf8 + "\tunauthorized\n\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].serial, "R58M12345");
    EXPECT_EQ(lines[0].state, "device");
    EXPECT_EQ(lines[1].serial, notUtf8);
    EXPECT_EQ(lines[1].state, "unauthorized");
    // The header is skipped even when it looks like a device.
    EXPECT_TRUE(NuvariCore_Adb_ReadDeviceList("A\tdevice\n").empty());
    EXPECT_TRUE(NuvariCore_Adb_ReadDeviceList("").empty());
}

TEST(AdbOutputTest, ForwardListAndVersion) {
    const auto forwards = NuvariCore_Adb_ReadForwardList("R58M tcp:50123 tcp:5110\nbroken line\n\n"
                                                         "127.0.0.1:5555  tcp:50124 tcp:5113\n");
    ASSERT_EQ(forwards.size(), 2u);
    EXPECT_EQ(forwards[0].serial, "R58M");
    EXPECT_EQ(forwards[0].local, "tcp:50123");
    EXPECT_EQ(forwards[0].remote, "tcp:5110");
    EXPECT_EQ(forwards[1].serial, "127.0.0.1:5555");
    EXPECT_EQ(NuvariCore_Adb_ReadVersion("Android Debug Bridge version 1.0.41\nVersion 29.0.6-debian\n"), "1.0.41");
    EXPECT_EQ(NuvariCore_Adb_ReadVersion("adb: not found\n"), "");
}

// ---- the control port's reader ----

TEST(UsbControlReaderTest, CutsRequestsWhateverTheirLength) {
    MirvelPacketReader ring;
    ASSERT_TRUE(ring.setCapacity(4096));
    UsbConnectionRequest r;
    // Header first, payload later: nothing until the payload is there.
    const auto screen = requestBytes(5113, 3);
    ASSERT_TRUE(ring.push(screen.data(), 10));
    EXPECT_EQ(NuvariCore_USBC_CutRequest(ring, r), ControlCut::NeedMore);
    ASSERT_TRUE(ring.push(screen.data() + 10, screen.size() - 10));
    ASSERT_EQ(NuvariCore_USBC_CutRequest(ring, r), ControlCut::Request);
    EXPECT_EQ(r.port, 5113u);
    EXPECT_EQ(r.type, 3u);
    EXPECT_EQ(ring.size(), 0u);
    // PacketSize 12: the first 8 bytes count and all 12 go; PacketSize 4: type reads 0.
    const auto longer = requestBytes(5112, 2, 4);
    ASSERT_TRUE(ring.push(longer.data(), longer.size()));
    std::vector<uint8_t> shorter = wireBytes(0, 11, {0xF8, 0x13, 0x00, 0x00});
    ASSERT_TRUE(ring.push(shorter.data(), shorter.size()));
    ASSERT_EQ(NuvariCore_USBC_CutRequest(ring, r), ControlCut::Request);
    EXPECT_EQ(r.type, 2u);
    ASSERT_EQ(NuvariCore_USBC_CutRequest(ring, r), ControlCut::Request);
    EXPECT_EQ(r.port, 5112u);
    EXPECT_EQ(r.type, 0u);
    EXPECT_EQ(NuvariCore_USBC_CutRequest(ring, r), ControlCut::NeedMore);
    // The longest request there may be is still cut as one...
    std::vector<uint8_t> longest = requestBytes(5113, 3, kControlRequestMaxPayload - 8);
    ASSERT_TRUE(ring.push(longest.data(), longest.size()));
    ASSERT_EQ(NuvariCore_USBC_CutRequest(ring, r), ControlCut::Request);
    EXPECT_EQ(r.port, 5113u);
    EXPECT_EQ(ring.size(), 0u);
    // ...and a length no request has is fatal, even before its payload came.
    auto huge = wireBytes(0, 11, {});
    le::put32(huge.data() + 6, kControlRequestMaxPayload + 1);
    ASSERT_TRUE(ring.push(huge.data(), huge.size()));
    EXPECT_EQ(NuvariCore_USBC_CutRequest(ring, r), ControlCut::Fatal);
}

TEST(UsbControlReaderTest, OnlyDataPortTypesAndRealPortsAreAccepted) {
    struct Case {
        uint32_t port, type;
        bool ok;
    };
    for (const Case c : {Case{5112, 2, true}, Case{5116, 6, true}, Case{1, 3, true}, Case{65535, 4, true},
                         Case{5112, 1, false}, Case{5112, 7, false}, Case{0, 3, false}, Case{65536, 3, false},
                         Case{5110, 0, false}})
        EXPECT_EQ(NuvariCore_USBC_IsAcceptableRequest({c.port, c.type}), c.ok) << c.port << "/" << c.type;
}

// ---- the tool's path and commands ----

class AdbToolTest : public EngineFixture {
protected:
    std::string tool(const std::string& name, mode_t mode = 0755) {
        const auto path = home.path() / name;
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path.string();
    }
    static void running(std::vector<os::RunningProcess> list) {
        os::sim::simMachine().setRunningProcesses(std::move(list));
    }
};

TEST_F(AdbToolTest, TheRunningToolIsTakenOnlyWhenItIsTheUsersOwnExecutableFile) {
    const uint32_t me = os::machine().currentUser();
    const std::string good = tool("adb-good");
    const std::string plain = tool("adb-plain", 0644);
    std::filesystem::create_directories(home.path() / "adb-folder");
    os::sim::simMachine().configure("app_resources", (home.path() / "resources").string());
    struct Case {
        os::RunningProcess process;
        std::string expected;
    };
    for (const Case& c : {Case{{10, me + 1, "adb", good}, "adb"}, Case{{11, me, "adb", "adb-good"}, "adb"},
                          Case{{12, me, "adb", plain}, "adb"},
                          Case{{13, me, "adb", (home.path() / "adb-folder").string()}, "adb"},
                          Case{{14, me, "adbd", good}, "adb"}, Case{{15, me, "ADB", good}, good},
                          Case{{16, me, "adb", ""}, "adb"}}) {
        running({c.process});
        EXPECT_EQ(NuvariCore_Mac_Adb_GetPath(), c.expected) << c.process.pid;
    }
    // Another user's tool first in the list does not shadow the user's own.
    running({{20, me + 1, "adb", good}, {21, me, "adb", good}});
    EXPECT_EQ(NuvariCore_Mac_Adb_GetPath(), good);
    // The bundled tool comes before the search path.
    running({});
    std::filesystem::create_directories(home.path() / "resources");
    std::filesystem::copy_file(good, home.path() / "resources" / "adb");
    EXPECT_EQ(NuvariCore_Mac_Adb_GetPath(), (home.path() / "resources" / "adb").string());
    os::sim::simMachine().setRunningProcesses(std::nullopt);
    EXPECT_EQ(NuvariCore_Mac_Adb_GetPath(), (home.path() / "resources" / "adb").string());
}

TEST_F(AdbToolTest, CommandsPassTheSerialAsOneArgument) {
    const std::string serial = "weird serial; rm -rf $HOME";
    FakeAdbDevice adb(serial);
    EXPECT_TRUE(NuvariCore_Mac_Adb_Forward(serial, 50123, 5110));
    EXPECT_TRUE(NuvariCore_Mac_Adb_Forward_Remove(serial, 50123));
    EXPECT_FALSE(NuvariCore_Mac_Adb_Forward_Remove(serial, 50123));
    EXPECT_EQ(NuvariCore_Mac_Adb_StartServer(), 0);
    EXPECT_EQ(NuvariCore_Mac_Adb_KillServer(), 0);
    EXPECT_EQ(NuvariCore_Log_Mac_Adb_Version(), 0);
    EXPECT_TRUE(traced("version: 1.0.41"));
    const std::vector<std::vector<std::string>> expected = {
        {"-s", serial, "forward", "tcp:50123", "tcp:5110"}, {"-s", serial, "forward", "--remove", "tcp:50123"},
        {"-s", serial, "forward", "--remove", "tcp:50123"}, {"start-server"}, {"kill-server"}, {"version"}};
    EXPECT_EQ(adb.commands(), expected);
}

TEST_F(AdbToolTest, WithoutAToolEveryCommandFails) {
    std::string out;
    EXPECT_EQ(NuvariCore_Mac_Adb_GetDeviceList(out), -1);
    EXPECT_FALSE(NuvariCore_Mac_Adb_Forward("X", 50000, 5110));
    EXPECT_EQ(NuvariCore_Mac_Adb_StartServer(), -1);
    EXPECT_EQ(NuvariCore_Log_Mac_Adb_Version(), -1);
    EXPECT_EQ(NuvariCore_Adb_GetDeviceList(), -1);
}

TEST_F(AdbToolTest, WithoutAFreePortTheForwardingTakesOneOfTheDynamicRange) {
    // The network hands out one port only, and it is taken.
    ASSERT_EQ(nuvari_test_write_file("/proc/sys/net/ipv4/ip_local_port_range", "61000 61000"), 0);
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(61000);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(NuvariCore_Mac_Adb_GetUnusedTcpLocalPort(), -1);
    struct Case {
        uint32_t random;
        int32_t port;
    };
    for (const Case c : {Case{0, 49152}, Case{16382, 65534}, Case{16383, 49152}, Case{0xFFFFFFFF, 49152 + 15}}) {
        std::vector<uint8_t> bytes(4);
        le::put32(bytes.data(), c.random);
        os::sim::simMachine().simRandomSource().setNext(bytes);
        EXPECT_EQ(NuvariCore_Adb_ChooseLocalPort(), c.port) << c.random;
    }
    ::close(taken);
}

TEST_F(AdbToolTest, ALocalPortIsFreeOrInTheDynamicRange) {
    for (int i = 0; i < 20; ++i) {
        const int32_t port = NuvariCore_Adb_ChooseLocalPort();
        EXPECT_GT(port, 0);
        EXPECT_LE(port, 65535);
    }
}

// ---- the enumeration ----

class AdbEnumerationTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(NuvariCore_GlobalsInit(), 0);
        NuvariCore_Adb_ClearDeviceList();
    }
    void TearDown() override {
        NuvariCore_Client_RemoveAll();
        NuvariCore_GlobalNotificationThread_Cleanup();
        EngineFixture::TearDown();
    }
    static std::vector<std::string> known() {
        std::lock_guard<std::mutex> g(Global.Adb.AdbDeviceListLock);
        return AdbDeviceList.ArrPrevSerialNum;
    }
    static std::shared_ptr<_CLIENT_CONTEXT> session(const std::string& serial) {
        return NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, serial);
    }
};

TEST_F(AdbEnumerationTest, ANewDeviceIsReportedOnceAndAGoneOneCleanedUp) {
    FakeAdbDevice adb("R58M12345");
    adb.refuseForwardsTo(kUsbControlPort);  // keeps the session in its first state
    ASSERT_EQ(NuvariCore_Adb_GetDeviceList(), 0);
    EXPECT_TRUE(NuvariCore_Adb_IsDeviceListChanged());
    EXPECT_TRUE(traced("ADB Device Connected. SerialNumber : R58M12345"));
    const auto s = session("r58m12345");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_NE(s->ClientNetworkType, CLIENT_NETWORK_ADB_USB);
    EXPECT_TRUE(s->USBCMonitoringthread);
    EXPECT_EQ(known(), std::vector<std::string>{"R58M12345"});
    // The same listing again changes nothing; a second report keeps the one session.
    ASSERT_EQ(NuvariCore_Adb_GetDeviceList(), 0);
    EXPECT_FALSE(NuvariCore_Adb_IsDeviceListChanged());
    _USB_INFO again;
    again.USBDeviceID = "R58M12345";
    EXPECT_EQ(NuvariCore_USB_DeviceCreate(CLIENT_NETWORK_ADB_USB, &again), 0);
    EXPECT_TRUE(traced("USBDeviceID: R58M12345 already exists"));
    // The monitoring thread tried and keeps trying the control port.
    EXPECT_TRUE(eventually([&] { return adb.countCommands("-s") > 0; }));

    adb.unplug();
    ASSERT_EQ(NuvariCore_Adb_GetDeviceList(), 0);
    EXPECT_TRUE(NuvariCore_Adb_IsDeviceListChanged());
    EXPECT_TRUE(traced("ADB Device Disconnected. SerialNumber : R58M12345"));
    EXPECT_FALSE(session("R58M12345"));
    EXPECT_FALSE(s->USBCMonitoringthread->joinable());
    EXPECT_TRUE(known().empty());
}

TEST_F(AdbEnumerationTest, SerialsAreComparedWhole) {
    {
        std::lock_guard<std::mutex> g(Global.Adb.AdbDeviceListLock);
        AdbDeviceList.ArrPrevSerialNum = {"127.0.0.1:5555"};
    }
    FakeAdbDevice adb("127.0.0.1:55555");
    adb.refuseForwardsTo(kUsbControlPort);
    ASSERT_EQ(NuvariCore_Adb_GetDeviceList(), 0);
    EXPECT_TRUE(NuvariCore_Adb_IsDeviceListChanged());
    EXPECT_TRUE(traced("ADB Device Connected. SerialNumber : 127.0.0.1:55555"));
    EXPECT_TRUE(traced("ADB Device Disconnected. SerialNumber : 127.0.0.1:5555"));
    EXPECT_EQ(known(), std::vector<std::string>{"127.0.0.1:55555"});
    EXPECT_TRUE(session("127.0.0.1:55555"));
}

TEST_F(AdbEnumerationTest, OnlyUsableDevicesAreReported) {
    FakeAdbDevice adb("R58M");
    adb.refuseForwardsTo(kUsbControlPort);
    for (const char* state : {"unauthorized", "offline"}) {
        adb.setState(state);
        EXPECT_EQ(NuvariCore_Adb_GetDeviceList(), NUVARI_ERR_ADB_NOT_READY) << state;
        EXPECT_FALSE(NuvariCore_Adb_IsDeviceListChanged());
        EXPECT_FALSE(session("R58M"));
    }
    adb.setState("DEVICE");
    EXPECT_EQ(NuvariCore_Adb_GetDeviceList(), 0);
    EXPECT_TRUE(NuvariCore_Adb_IsDeviceListChanged());
    EXPECT_TRUE(session("R58M"));
}

TEST_F(AdbEnumerationTest, AControlPortThatRefusesMakesTheDeviceNewAgain) {
    FakeAdbDevice adb("R58M");
    adb.deafTo(kUsbControlPort);
    ASSERT_EQ(NuvariCore_Adb_GetDeviceList(), 0);
    ASSERT_TRUE(NuvariCore_Adb_IsDeviceListChanged());
    const auto first = session("R58M");
    ASSERT_TRUE(first);
    // The session goes, its forwarding with it, and the known devices are forgotten.
    EXPECT_TRUE(eventually([&] { return !session("R58M"); }));
    EXPECT_TRUE(traced("USBC_Connect - Error No"));
    EXPECT_TRUE(eventually([&] { return adb.forwardedPorts().empty(); }));
    EXPECT_TRUE(known().empty());
    // The next listing reports it again, as a new session.
    ASSERT_EQ(NuvariCore_Adb_GetDeviceList(), 0);
    EXPECT_TRUE(NuvariCore_Adb_IsDeviceListChanged());
    const auto second = session("R58M");
    ASSERT_TRUE(second);
    EXPECT_NE(second->ClientID, first->ClientID);
}

TEST_F(AdbEnumerationTest, ALineWithoutASerialIsNoDevice) {
    FakeAdbDevice adb("");
    EXPECT_EQ(NuvariCore_Adb_GetDeviceList(), 0);
    EXPECT_FALSE(NuvariCore_Adb_IsDeviceListChanged());
    EXPECT_EQ(sessions(), 0u);
}

TEST_F(AdbEnumerationTest, AFailedListingKeepsTheKnownDevices) {
    {
        std::lock_guard<std::mutex> g(Global.Adb.AdbDeviceListLock);
        AdbDeviceList.ArrPrevSerialNum = {"R58M"};
        AdbDeviceList.ArrCurrSerialNum = {"R58M"};
    }
    Global.Adb.AdbEnumThreadRun = 1;
    EXPECT_EQ(NuvariCore_Adb_Retry_GetDeviceList(), -1);
    Global.Adb.AdbEnumThreadRun = 0;
    EXPECT_FALSE(NuvariCore_Adb_IsDeviceListChanged());
    EXPECT_EQ(known(), std::vector<std::string>{"R58M"});
}

TEST_F(AdbEnumerationTest, AListingThatFailsTwiceRestartsTheServerAndTriesOnceMore) {
    using Commands = std::vector<std::vector<std::string>>;
    const std::vector<std::string> list{"devices"}, kill{"kill-server"}, start{"start-server"};
    struct Case {
        int failing;
        const char* state;
        long result;
        Commands commands;
        std::chrono::milliseconds paused;
    };
    const Case cases[] = {
        {0, "device", 0, {list}, 0ms},
        {1, "device", 0, {list, list}, 0ms},
        {2, "device", 0, {list, list, kill, start, list}, 1500ms},
        {3, "device", NUVARI_ERR_GENERAL, {list, list, kill, start, list}, 1500ms},
        {0, "unauthorized", NUVARI_ERR_ADB_NOT_READY, {list}, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failing) + " failing, " + c.state);
        FakeAdbDevice adb("R58M", c.state);
        adb.failListings(c.failing);
        // The pause after the restart takes no time, and is measured.
        const auto clock = std::make_shared<SettlingClock>(nullptr);
        os::sim::simMachine().setClock(clock);
        Global.Adb.AdbEnumThreadRun = 1;
        EXPECT_EQ(NuvariCore_Adb_Retry_GetDeviceList(), c.result);
        Global.Adb.AdbEnumThreadRun = 0;
        os::sim::simMachine().useSystemClock();
        EXPECT_EQ(adb.commands(), c.commands);
        EXPECT_EQ(clock->slept(), c.paused);
    }
}

TEST_F(AdbEnumerationTest, ADeviceNotUsableYetIsListedAgainWithoutWaiting) {
    struct Case {
        const char* state;
        bool known;
        bool listedAgain;  // without anything waking the enumeration
    };
    for (const Case c : {Case{"unauthorized", false, true}, Case{"offline", false, true}, Case{"device", true, false}}) {
        SCOPED_TRACE(c.state);
        FakeAdbDevice adb("R58M", c.state);
        {
            std::lock_guard<std::mutex> g(Global.Adb.AdbDeviceListLock);
            AdbDeviceList.ArrPrevSerialNum.clear();
            if (c.known) AdbDeviceList.ArrPrevSerialNum.push_back("R58M");
        }
        _EVENT_ITEM& event = *Global.DeviceChangeEvent;
        NuvariCore_Event_InitEvent(&event);
        Global.Adb.AdbEnumThreadRun = 1;
        // The pauses between the thread's rounds take no time; its clock is its own.
        std::thread enumeration([] {
            os::sim::simMachine().setClock(std::make_shared<SettlingClock>(nullptr));
            NuvariCore_Adb_EnumDeviceThread();
        });
        if (c.listedAgain) {
            EXPECT_TRUE(eventually([&] { return adb.countCommands("devices") > 4; }));
        } else {
            EXPECT_TRUE(eventually([&] { return event.State == EVENT_STATE_WAITING; }));
            EXPECT_EQ(adb.countCommands("devices"), 4u) << "one burst of four rounds, then the wait";
        }
        Global.Adb.AdbEnumThreadRun = 0;
        NuvariCore_Event_WakeupSignal(&event);
        enumeration.join();
        os::sim::simMachine().useSystemClock();
    }
}

// Where the Mac has no adb tool every burst of listings fails alike, for as
// long as the engine runs: the listing's, the server restart's and the
// burst's failures are traced at the first burst and then once a minute,
// while the bursts run at their pace.
TEST_F(AdbEnumerationTest, WithoutAToolTheBurstsTraceTheirFailuresOnceAMinute) {
    std::atomic<int> runs{0};
    os::sim::simMachine().processes().setHandler("adb", [&](const os::ProcessRequest&) {
        ++runs;
        os::ProcessResult r;
        r.error = "adb: command not found";
        return r;
    });
    _EVENT_ITEM& event = *Global.DeviceChangeEvent;
    NuvariCore_Event_InitEvent(&event);
    Global.Adb.AdbEnumThreadRun = 1;
    std::promise<std::shared_ptr<SettlingClock>> madeClock;
    // The pauses of the rounds take no time; the clock is the thread's own.
    std::thread enumeration([&] {
        auto clock = std::make_shared<SettlingClock>(nullptr);
        os::sim::simMachine().setClock(clock);
        madeClock.set_value(clock);
        NuvariCore_Adb_EnumDeviceThread();
    });
    const auto clock = madeClock.get_future().get();
    // Ten bursts of four rounds, each round 3 s on the clock: two minutes.
    constexpr int kBursts = 10;
    for (int burst = 1; burst <= kBursts; ++burst) {
        ASSERT_TRUE(eventually([&] { return event.State == EVENT_STATE_WAITING; })) << "burst " << burst;
        if (burst < kBursts) NuvariCore_Event_WakeupSignal(&event);
    }
    Global.Adb.AdbEnumThreadRun = 0;
    NuvariCore_Event_WakeupSignal(&event);
    enumeration.join();
    os::sim::simMachine().useSystemClock();
    os::sim::simMachine().configure("adb_on_path", "none");

    // Each round: list, list, kill and start the server, list.
    EXPECT_EQ(runs.load(), kBursts * 4 * 5);
    EXPECT_GE(clock->skipped(), std::chrono::seconds(kBursts * 4 * 3 - 1));
    for (const char* line :
         {"NuvariCore_Adb_GetDeviceList() fail. Error Code : -1",
          "runProcess fail, output: , errorDescription: adb: command not found",
          "runProcess fail. errorDescription:\nadb: command not found", "runProcess fail. output:\n"}) {
        SCOPED_TRACE(line);
        EXPECT_GE(tracedCount(line), 2u) << "the first failure and a minute's";
        EXPECT_LE(tracedCount(line), 3u);
        const auto lines = traces();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(line) != std::string::npos && l.find(" times since the last such line") != std::string::npos;
        })) << "no line tells how many failed since";
    }
}

TEST_F(AdbEnumerationTest, TheMonitoringThreadTriesTheControlPortEveryThreeSeconds) {
    const auto clock = os::sim::simMachine().useManualClock();
    FakeAdbDevice adb("R58M");
    adb.refuseForwardsTo(kUsbControlPort);
    ASSERT_EQ(NuvariCore_Adb_GetDeviceList(), 0);
    ASSERT_TRUE(NuvariCore_Adb_IsDeviceListChanged());
    ASSERT_TRUE(eventually([&] { return forwardsAsked(adb) == 1; }));
    // The session's monitoring thread is the only one here that sleeps on the clock.
    ASSERT_TRUE(clock->awaitSleepers(1));
    clock->advance(2999ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(forwardsAsked(adb), 1u) << "tried again before the interval";
    clock->advance(1ms);
    EXPECT_TRUE(eventually([&] { return forwardsAsked(adb) == 2; }));
}

// ---- the IOKit watch ----

class UsbWatchTest : public EngineFixture {};

TEST_F(UsbWatchTest, InterfacesComingAndGoingWakeTheEnumeration) {
    FakeAdbDevice adb("R58M");
    adb.unplug();
    auto& bus = os::sim::simMachine().simIOKit().usb();
    // The watch lives as long as the process; other tests of this process may
    // have registered it and left devices plugged in.
    const size_t interestsBefore = bus.interestCount();
    const uint32_t keyboard = bus.attach("Keyboard", {"Keyboard Interface"});
    ASSERT_EQ(NuvariCore_Startup(), 0);
    const auto loop = os::RunLoop::current();
    // An interface there before start-up is taken at the registration, or
    // arrives through the run loop once the watch exists.
    loop->runPending();
    EXPECT_TRUE(traced("device added, deviceName: Keyboard Interface"));
    EXPECT_EQ(bus.interestCount(), interestsBefore + 1);
    ASSERT_TRUE(eventually([&] { return adb.countCommands("devices") >= 1; }));
    // Nothing arrives on the thread until it runs its loop.
    const uint32_t phone = bus.attach("Phone", {"ADB Interface", "MTP Interface"});
    EXPECT_FALSE(traced("device added, deviceName: ADB Interface"));
    EXPECT_EQ(loop->runPending(), 1u);
    EXPECT_TRUE(traced("device added, deviceName: ADB Interface"));
    EXPECT_TRUE(traced("device added, deviceName: MTP Interface"));
    EXPECT_EQ(bus.interestCount(), interestsBefore + 3);
    // The enumeration looks again.
    const size_t listings = adb.countCommands("devices");
    adb.setState("device");
    ASSERT_TRUE(eventually([&] { return NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "R58M") != nullptr; }));
    EXPECT_GT(adb.countCommands("devices"), listings);

    ASSERT_TRUE(bus.detach(phone));
    EXPECT_EQ(loop->runPending(), 2u);
    EXPECT_EQ(tracedCount("device removed, deviceName: "), 2u);
    EXPECT_EQ(bus.interestCount(), interestsBefore + 1);
    // A second start-up does not register a second time.
    NuvariCore_Cleanup();
    ASSERT_EQ(NuvariCore_Startup(), 0);
    bus.attach("Mouse", {"Mouse Interface"});
    EXPECT_EQ(loop->runPending(), 1u);
    EXPECT_EQ(tracedCount("device added, deviceName: Mouse Interface"), 1u);
    bus.detach(keyboard);
    loop->runPending();
}

TEST_F(UsbWatchTest, AnInterfaceComingOrGoingWakesTheWaitingEnumeration) {
    FakeAdbDevice adb("R58M");
    adb.unplug();
    auto& bus = os::sim::simMachine().simIOKit().usb();
    const uint32_t keyboard = bus.attach("Keyboard", {"Keyboard Interface"});
    const auto clock = os::sim::simMachine().useManualClock();
    ASSERT_EQ(NuvariCore_Startup(), 0);
    const auto loop = os::RunLoop::current();
    _EVENT_ITEM& event = *Global.DeviceChangeEvent;
    // The enumeration runs its rounds until it waits for news.
    const auto awaitWaiting = [&] {
        for (int step = 0; step < 300 && event.State != EVENT_STATE_WAITING; ++step) {
            loop->runPending();
            clock->advance(100ms);
            std::this_thread::sleep_for(5ms);
        }
        return eventually([&] { return event.State == EVENT_STATE_WAITING; });
    };
    ASSERT_TRUE(awaitWaiting());
    for (const bool arrival : {true, false}) {
        SCOPED_TRACE(arrival ? "arrival" : "removal");
        const size_t listings = adb.countCommands("devices");
        if (arrival)
            bus.attach("Phone", {"ADB Interface"});
        else
            ASSERT_TRUE(bus.detach(keyboard));
        EXPECT_EQ(loop->runPending(), 1u);
        EXPECT_TRUE(eventually([&] { return adb.countCommands("devices") > listings; }));
        ASSERT_TRUE(awaitWaiting());
    }
    auto cleanup = std::async(std::launch::async, NuvariCore_Cleanup);
    for (int step = 0; step < 300 && cleanup.wait_for(5ms) != std::future_status::ready; ++step)
        clock->advance(100ms);
    cleanup.wait();
}

TEST_F(UsbWatchTest, WithoutAnIosLinkOrAdbToolTheAndroidLinkStillStarts) {
    // A system root so deep that the multiplexing service's socket path does
    // not fit a local socket address: the iOS link cannot even be prepared.
    const std::filesystem::path root = os::sim::simMachine().systemPath("/");
    os::sim::simMachine().configure("system_root", (home.path() / std::string(120, 'r')).string());
    const long started = NuvariCore_Startup();
    os::sim::simMachine().configure("system_root", root.string());
    ASSERT_EQ(started, 0);
    EXPECT_TRUE(traced("NuvariCore_iTunes_MuxdConnectionNew fail"));
    EXPECT_TRUE(traced("NuvariCore_USB_PrepareAppleDevice fail"));
    EXPECT_EQ(Global.Muxd.MuxdConnectThread, nullptr);
    EXPECT_FALSE(traced("NuvariCore_USB_Prepare fail"));
    EXPECT_FALSE(traced("NuvariCore_USB_Init fail"));
    EXPECT_TRUE(NotificationRecorder::instance().received().empty());
    EXPECT_TRUE(traced("NuvariCore_Mac_Adb_StartServer fail, but ignored"));
    EXPECT_TRUE(Global.Loops.UsbIoServiceServed);
}

TEST_F(UsbWatchTest, WithoutAMultiplexingServiceTheIosLinkKeepsTrying) {
    // No service answers: the link is prepared all the same and its connect
    // thread tries again; start-up goes on as with a working link.
    ASSERT_EQ(NuvariCore_Startup(), 0);
    EXPECT_FALSE(traced("NuvariCore_USB_PrepareAppleDevice fail"));
    EXPECT_NE(Global.Muxd.MuxdConnectThread, nullptr);
    EXPECT_TRUE(eventually([] { return traced("itunes muxd connect error"); }));
    EXPECT_FALSE(traced("NuvariCore_USB_Init fail"));
    EXPECT_TRUE(NotificationRecorder::instance().received().empty());
}

// ---- Android sessions ----

class AndroidSessionTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        if (HasFatalFailure()) return;
        // The enumeration lists at once: the session is made and opens the control port.
        ASSERT_TRUE(adb.accept(kUsbControlPort, device, kUsbControl));
        session = NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "SIM1");
        ASSERT_TRUE(session);
        const auto alive = device.read(kUsbControl);
        ASSERT_TRUE(alive);
        EXPECT_EQ(packetOf(*alive), kKeepAlive);
        EXPECT_EQ(session->ClientState, CLIENT_STATE_USBC_OPENED);
        EXPECT_EQ(session->ClientNetworkType, CLIENT_NETWORK_ADB_USB);
    }

    // Asks for one data port and takes the Mac's connection to it; the reply.
    std::vector<uint8_t> openPort(uint32_t port, int type) {
        EXPECT_TRUE(device.sendRaw(kUsbControl, requestBytes(port, static_cast<uint32_t>(type))));
        EXPECT_TRUE(adb.accept(port, device, type)) << port;
        return nextReply();
    }
    std::vector<uint8_t> nextReply() {
        for (int i = 0; i < 10; ++i) {
            const auto p = device.read(kUsbControl);
            if (!p) return {};
            const auto bytes = packetOf(*p);
            if (bytes != kKeepAlive) return bytes;
        }
        return {};
    }
    void openAllPorts() {
        for (int type : {CLIENT_SOCKET_CONTROL, CLIENT_SOCKET_SCREEN, CLIENT_SOCKET_SOUND, CLIENT_SOCKET_CURSOR})
            ASSERT_EQ(openPort(kSocketTypePortBase + type, type), kPortConnected) << type;
    }
    // Every data port open and the display shown, so that the session's
    // input is carried out; the simulated input devices start afresh.
    void readyForInput() {
        ASSERT_NO_FATAL_FAILURE(openAllPorts());
        ASSERT_TRUE(eventually([&] { return session->ClientState == CLIENT_STATE_READY; }));
        __RESOLUTION_INFO shown{1280, 800, 2, 0};
        expectAnswer(device, MIRVEL_MINOR_SET_RESOLUTION, encodeRecord(shown), 1, 0);
        os::sim::simMachine().simInput().reset();
    }

    FakeAdbDevice adb{"SIM1"};
    TestDevice device;
    std::shared_ptr<_CLIENT_CONTEXT> session;
};

TEST_F(AndroidSessionTest, FourDataPortsMakeTheSessionReady) {
    const auto forwards = adb.commands();
    ASSERT_FALSE(forwards.empty());
    EXPECT_EQ(adb.forwardedPorts(), std::multiset<uint32_t>{kUsbControlPort});
    // The screen port's request exactly as a device writes it.
    EXPECT_TRUE(device.sendRaw(kUsbControl, {0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x08, 0x00, 0x00, 0x00, 0xF9, 0x13,
                                             0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(adb.accept(5113, device, CLIENT_SOCKET_SCREEN));
    EXPECT_EQ(nextReply(), kPortConnected);
    // Two requests in one write, and one whose payload comes in a second write.
    auto two = requestBytes(5112, CLIENT_SOCKET_CONTROL);
    const auto sound = requestBytes(5114, CLIENT_SOCKET_SOUND);
    two.insert(two.end(), sound.begin(), sound.end());
    ASSERT_TRUE(device.sendRaw(kUsbControl, two));
    ASSERT_TRUE(adb.accept(5112, device, CLIENT_SOCKET_CONTROL));
    ASSERT_TRUE(adb.accept(5114, device, CLIENT_SOCKET_SOUND));
    EXPECT_EQ(nextReply(), kPortConnected);
    EXPECT_EQ(nextReply(), kPortConnected);
    EXPECT_EQ(session->ClientState, CLIENT_STATE_USBC_OPENED);
    const auto cursor = requestBytes(5116, CLIENT_SOCKET_CURSOR);
    ASSERT_TRUE(device.sendRaw(kUsbControl, {cursor.begin(), cursor.begin() + 10}));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(device.sendRaw(kUsbControl, {cursor.begin() + 10, cursor.end()}));
    ASSERT_TRUE(adb.accept(5116, device, CLIENT_SOCKET_CURSOR));
    EXPECT_EQ(nextReply(), kPortConnected);
    EXPECT_TRUE(eventually([&] { return session->ClientState == CLIENT_STATE_READY; }));
    EXPECT_EQ(session->USBCMonitoringthreadWait, 1);
    EXPECT_EQ(adb.forwardedPorts(), (std::multiset<uint32_t>{5110, 5112, 5113, 5114, 5116}));
    // From here the data ports speak the protocol as over Wi-Fi.
    const auto pong = device.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_CHKCONNECTION);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->major, MIRVEL_MAJOR_RESPONSE);
    expectAnswer(device, MIRVEL_MINOR_SET_DEVICE, encodeRecord(deviceDescription()), 1, 0);
    expectAnswer(device, MIRVEL_MINOR_CONFIRMATION, confirmationPayload(MIRVEL_CERTIFICATION_TYPE_USB), 1, 0);
}

TEST_F(AndroidSessionTest, KeepAlivesRunUntilTheSessionIsReady) {
    // One every interval while the control port is open...
    const auto second = device.read(kUsbControl, 5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(packetOf(*second), kKeepAlive);
    openAllPorts();
    ASSERT_TRUE(eventually([&] { return session->ClientState == CLIENT_STATE_READY; }));
    // ...and none once the data ports carry the session.
    EXPECT_FALSE(device.read(kUsbControl, 4s));
}

TEST_F(AndroidSessionTest, LosingTheControlPortEndsTheStreamingSessionAndItIsOpenedAgain) {
    openAllPorts();
    ASSERT_TRUE(eventually([&] { return session->ClientState == CLIENT_STATE_READY; }));
    device.close(kUsbControl);
    // Nothing is left streaming: the data ports close and their forwardings go.
    EXPECT_TRUE(device.closedByMac(CLIENT_SOCKET_SCREEN));
    EXPECT_TRUE(device.closedByMac(CLIENT_SOCKET_CONTROL));
    EXPECT_TRUE(eventually([&] { return session->USBCMonitoringthreadWait == 0; }));
    // The monitoring thread opens the control port again within its interval.
    ASSERT_TRUE(adb.accept(kUsbControlPort, device, kUsbControl, 6s));
    EXPECT_TRUE(eventually([&] { return adb.forwardedPorts() == std::multiset<uint32_t>{kUsbControlPort}; }));
    EXPECT_EQ(NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "SIM1"), session);
    EXPECT_EQ(openPort(5113, CLIENT_SOCKET_SCREEN), kPortConnected);
}

TEST_F(AndroidSessionTest, EveryForwardingGoesOnceWhenTheSessionEnds) {
    openAllPorts();
    ASSERT_TRUE(eventually([&] { return session->ClientState == CLIENT_STATE_READY; }));
    // The device leaves by a data port: the engine closes everything, the control port included.
    device.close(CLIENT_SOCKET_SCREEN);
    EXPECT_TRUE(device.closedByMac(kUsbControl));
    // The monitoring thread opens the control port anew once the old one is gone.
    ASSERT_TRUE(adb.accept(kUsbControlPort, device, kUsbControl, 6s));
    EXPECT_TRUE(eventually([&] { return adb.forwardedPorts() == std::multiset<uint32_t>{kUsbControlPort}; }));
    std::map<std::string, int> removals;  // by local port
    for (const auto& c : adb.commands())
        if (c.size() == 5 && c[3] == "--remove") ++removals[c[4]];
    EXPECT_EQ(removals.size(), 5u) << "the control port's and the four data ports'";
    for (const auto& [port, times] : removals) EXPECT_EQ(times, 1) << port;
    EXPECT_FALSE(traced("NuvariCore_Adb_Forward_Remove fail"));
}

// The session is ready again with a queue of input of its own: the clicks
// its last end left waiting stop when its new input comes, and the key it
// then presses stays held (the last end's let-go is over before it).
TEST_F(AndroidSessionTest, ASessionReadyAgainKeepsTheKeyItPressesWhateverItsLastEndLeft) {
    auto& input = os::sim::simMachine().simInput();
    ASSERT_NO_FATAL_FAILURE(readyForInput());
    std::vector<uint8_t> clicks;
    for (int i = 0; i < 400; ++i)
        for (uint8_t left : {1, 0}) {
            const auto click = wireBytes(MIRVEL_MAJOR_DATA, MIRVEL_DATA_AP_MOUSE_INPUT, {left, 0, 100, 0, 100, 0});
            clicks.insert(clicks.end(), click.begin(), click.end());
        }
    ASSERT_TRUE(device.sendRaw(CLIENT_SOCKET_CONTROL, clicks));
    std::shared_ptr<SessionInputQueue> last;
    ASSERT_TRUE(eventually([&] {
        if (!(last = session->Input.load())) return false;
        std::lock_guard<std::mutex> g(last->Lock);
        return last->WaitingChanges > 100;
    }));
    device.close(CLIENT_SOCKET_SCREEN);
    EXPECT_TRUE(device.closedByMac(kUsbControl));
    ASSERT_TRUE(adb.accept(kUsbControlPort, device, kUsbControl, 6s));
    openAllPorts();
    ASSERT_TRUE(eventually([&] { return session->ClientState == CLIENT_STATE_READY; }));
    ASSERT_EQ(NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "SIM1"), session);

    ASSERT_TRUE(device.send(CLIENT_SOCKET_CONTROL, MIRVEL_MAJOR_DATA, MIRVEL_DATA_KEYBOARD_INPUT,
                            {0, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(eventually([&] { return input.keysDown().count(0) == 1; }, 5s));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(last->Lock);
        return !last->WorkerRunning;
    })) << "the last end's clicks go on";
    EXPECT_EQ(input.keysDown().count(0), 1u) << "the key was let go";
    EXPECT_FALSE(input.buttonDown(os::MouseButton::Left));
}

TEST_F(AndroidSessionTest, ADataPortThatRefusesIsTriedSixTimesHalfASecondApart) {
    adb.deafTo(5113);
    // Opened here as the USB event loop would open it; its pauses take no time.
    const auto clock = std::make_shared<SettlingClock>(nullptr);
    os::sim::simMachine().setClock(clock);
    const long opened = NuvariCore_Adb_ConnectMirvelCPort(CLIENT_SOCKET_SCREEN, 5113, session);
    os::sim::simMachine().useSystemClock();
    EXPECT_EQ(opened, NUVARI_ERR_GENERAL);
    EXPECT_EQ(tracedCount("Mirvel Port(adb) Open fail. Retry Count"), 6u);
    EXPECT_TRUE(traced("Mirvel Port(adb) Open fail. Retry Count : 0"));
    EXPECT_EQ(clock->sleeps(), 5);
    EXPECT_EQ(clock->slept(), 2500ms);
    // Nothing is left behind: the slot is free and the forwarding gone.
    EXPECT_FALSE(NuvariCore_Client_Connection(*session, CLIENT_SOCKET_SCREEN));
    EXPECT_TRUE(eventually([&] { return adb.forwardedPorts() == std::multiset<uint32_t>{kUsbControlPort}; }));
}

TEST_F(AndroidSessionTest, AFloodOfRefusedRequestsIsTracedOnceAndCutOffWhenItsAnswersPileUp) {
    // What the trace file takes at its usual level.
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, DBG_LEVEL_INFO, 0, 0);
    const auto one = requestBytes(5117, 7);
    std::vector<uint8_t> many;
    for (int i = 0; i < 4000; ++i) many.insert(many.end(), one.begin(), one.end());
    // The device asks and asks, and reads no answer.
    for (int round = 0; round < 2000 && !traced("connection cut off"); ++round)
        if (!device.sendRaw(kUsbControl, many)) break;
    EXPECT_TRUE(eventually([] { return traced("connection cut off"); }));
    EXPECT_TRUE(device.closedByMac(kUsbControl));
    // The run of refusals ends with the connection: one line with its count.
    EXPECT_TRUE(eventually([] { return traced("requests refused in a row"); }));
    EXPECT_EQ(tracedCount("Refused request"), 1u);
    EXPECT_EQ(tracedCount("requests refused in a row"), 1u);
    EXPECT_FALSE(traced("Dispacher fail"));
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, DBG_LEVEL_TRACE, 0, 0);
    // The same device, reading as it should, then gets its control port and its session.
    ASSERT_TRUE(adb.accept(kUsbControlPort, device, kUsbControl, 6s));
    openAllPorts();
    EXPECT_TRUE(eventually([&] { return session->ClientState == CLIENT_STATE_READY; }));
}

// Requests still buffered from a control connection the monitoring thread has
// replaced are not served: no data port is opened for them, and neither their
// answers nor their refusals go to the connection in its place.
TEST_F(AndroidSessionTest, RequestsLeftOnAReplacedControlConnectionAreNotServed) {
    std::shared_ptr<_CLIENT_TCP_CONNECTION> replaced;
    ASSERT_EQ(NuvariCore_Socket_ConnectionNew(replaced), 0);
    ASSERT_TRUE(replaced->ConnectionDataQueue.setCapacity(MirvelPacketReader::kConnectionCapacity));
    auto left = requestBytes(5117, 7);
    const auto screen = requestBytes(5113, CLIENT_SOCKET_SCREEN);
    left.insert(left.end(), screen.begin(), screen.end());
    std::shared_ptr<uint8_t[]> buffer(new uint8_t[kReceiveBufferSize]);
    std::copy(left.begin(), left.end(), buffer.get());
    // Received on the USB loop as the read of the replaced connection.
    ASSERT_EQ(NuvariCore_Loop_Call(
                  Global.Loops.UsbIoService,
                  [s = session, replaced, buffer, n = left.size()] {
                      return NuvariCore_USBC_OnRead(kAdbControlLink, s, replaced, buffer, n, {});
                  },
                  10s, -100),
              NUVARI_OK);
    EXPECT_FALSE(traced("Refused request"));
    EXPECT_FALSE(NuvariCore_Client_Connection(*session, CLIENT_SOCKET_SCREEN));
    // The first answer on the session's own connection is to its own request.
    EXPECT_EQ(openPort(5114, CLIENT_SOCKET_SOUND), kPortConnected);
}

TEST_F(AndroidSessionTest, RefusedAndFailedRequestsGetTheFailureReplyAndLeaveNothingBehind) {
    for (const auto& [port, type] : std::vector<std::pair<uint32_t, uint32_t>>{{5117, 7}, {0, 3}, {70000, 3}}) {
        ASSERT_TRUE(device.sendRaw(kUsbControl, requestBytes(port, type)));
        EXPECT_EQ(nextReply(), kPortFailed) << port << "/" << type;
    }
    adb.refuseForwardsTo(5114);
    ASSERT_TRUE(device.sendRaw(kUsbControl, requestBytes(5114, CLIENT_SOCKET_SOUND)));
    EXPECT_EQ(nextReply(), kPortFailed);
    EXPECT_FALSE(NuvariCore_Client_Connection(*session, CLIENT_SOCKET_SOUND));
    EXPECT_EQ(adb.forwardedPorts(), std::multiset<uint32_t>{kUsbControlPort});
    // The slot is free for the next request.
    EXPECT_EQ(openPort(5113, CLIENT_SOCKET_SCREEN), kPortConnected);
    ASSERT_TRUE(device.sendRaw(kUsbControl, requestBytes(5113, CLIENT_SOCKET_SCREEN)));
    EXPECT_EQ(nextReply(), kPortFailed);
}

TEST_F(AndroidSessionTest, TheClientLimitIsAnsweredWithoutOpeningAPort) {
    {
        std::lock_guard<std::mutex> g(Global.Clients.MaxClientNumLock);
        Global.Clients.MaxClientNum = 0;
    }
    ASSERT_TRUE(device.sendRaw(kUsbControl, requestBytes(5113, CLIENT_SOCKET_SCREEN)));
    EXPECT_EQ(nextReply(), kClientLimit);
    EXPECT_EQ(adb.forwardedPorts(), std::multiset<uint32_t>{kUsbControlPort});
}

TEST_F(AndroidSessionTest, AnOverlongRequestEndsTheControlConnection) {
    auto huge = wireBytes(0, 11, {});
    le::put32(huge.data() + 6, 1u << 20);
    ASSERT_TRUE(device.sendRaw(kUsbControl, huge));
    EXPECT_TRUE(device.closedByMac(kUsbControl));
    EXPECT_TRUE(traced("Control packet too long"));
    // Its forwarding went with it.
    EXPECT_TRUE(eventually([&] {
        const auto all = adb.commands();
        return std::any_of(all.begin(), all.end(), [](const auto& c) { return c.size() == 5 && c[3] == "--remove"; });
    }));
}

TEST_F(AndroidSessionTest, AnUnpluggedDeviceLosesItsSessionAndForwardings) {
    openAllPorts();
    adb.unplug();
    NuvariCore_Event_WakeupSignal(Global.DeviceChangeEvent.get());
    EXPECT_TRUE(eventually([&] { return !NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "SIM1"); }));
    EXPECT_TRUE(device.closedByMac(CLIENT_SOCKET_SCREEN));
    EXPECT_TRUE(eventually([&] { return adb.forwardedPorts().empty(); }));
    EXPECT_FALSE(session->USBCMonitoringthread->joinable());
}

// The tool lists a thousand more devices, one of them again and again, as
// well as the one served: sessions (and their threads) are made for as many
// as the link serves, the served device carries on, and once the others have
// left the listing a newcomer gets its session.
TEST_F(AndroidSessionTest, AListingOfMoreDevicesThanTheLinkServesHasTheRestLeftOut) {
    std::vector<std::string> listed;
    for (int i = 0; i < 1000; ++i) listed.push_back("FLOOD" + std::to_string(i));
    listed.insert(listed.end(), 100, "FLOOD0");
    listed.insert(listed.end(), 100, "SIM1");
    const size_t threads = openThreads();
    adb.listAlso(listed);
    NuvariCore_Event_WakeupSignal(Global.DeviceChangeEvent.get());
    ASSERT_TRUE(eventually([] { return traced("ADB devices left out") || sessions() > kMaxUsbSessionsPerLink; }));
    EXPECT_EQ(sessions(), kMaxUsbSessionsPerLink);
    EXPECT_TRUE(traced(std::to_string(1000 - (kMaxUsbSessionsPerLink - 1)) + " ADB devices left out"));
    EXPECT_FALSE(traced("SerialNumber : FLOOD999"));
    EXPECT_LE(openThreads(), threads + kMaxUsbSessionsPerLink - 1);
    EXPECT_EQ(NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "SIM1"), session);

    auto& input = os::sim::simMachine().simInput();
    ASSERT_NO_FATAL_FAILURE(readyForInput());
    ASSERT_TRUE(device.send(CLIENT_SOCKET_CONTROL, MIRVEL_MAJOR_DATA, MIRVEL_DATA_KEYBOARD_INPUT,
                            {0, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(eventually([&] { return input.keysDown().count(0) == 1; }, 5s));

    // The others go in the listing in which the newcomer comes: it gets the
    // place they leave at the listing after.
    adb.listAlso({"NEWCOMER"});
    NuvariCore_Event_WakeupSignal(Global.DeviceChangeEvent.get());
    EXPECT_TRUE(eventually([] { return NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "NEWCOMER") != nullptr; }, 10s));
    EXPECT_EQ(sessions(), 2u);
    EXPECT_EQ(session->ClientState, CLIENT_STATE_READY);
    EXPECT_EQ(NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "SIM1"), session);
}

}  // namespace
