// The client registry: identifiers, lookups, removal, the readiness test, the
// state wait and the stopping of a session's monitoring thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client.h"
#include "connection.h"
#include "global.h"
#include "lifecycle.h"
#include "notification.h"
#include "support/engine_fixture.h"

namespace {

using namespace std::chrono_literals;

// Adds the registry's globals to the engine fixture. Global outlives a single test, so whatever a
// test lists there has to be taken out again afterwards. The static helpers list sessions and
// connections without a real device behind them.
class ClientRegistryTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // A fatal failure inside the base SetUp returns only from that function, so it has to be
        // asked for here before going on.
        if (HasFatalFailure()) return;
        ASSERT_EQ(NuvariCore_GlobalsInit(), 0);
    }
    void TearDown() override {
        // The registry is emptied before the base fixture goes down, and NuvariCoreState returns
        // to 0 because some tests set it to 1.
        NuvariCore_Client_RemoveAll();
        NuvariCore_Socket_RemoveAllClientConnectionList();
        NuvariCore_GlobalNotificationThread_Cleanup();
        Global.NuvariCoreState = 0;
        EngineFixture::TearDown();
    }

    static std::shared_ptr<_CLIENT_CONTEXT> added(CLIENT_NETWORK_TYPE type = CLIENT_NETWORK_WIFI,
                                                  const std::string& usbId = "") {
        std::shared_ptr<_CLIENT_CONTEXT> s;
        EXPECT_EQ(NuvariCore_Client_New(s), 0);
        // The fields are filled in before the session is listed, so whoever finds it in the list
        // sees its network type and device id complete. The device type is set only together with
        // an id.
        s->ClientNetworkType = type;
        s->USBDeviceID = usbId;
        if (!usbId.empty()) s->USBDeviceType = type;
        NuvariCore_Client_Add(s);
        return s;
    }
    // A listed connection as an accept leaves it, without a socket behind it.
    static std::shared_ptr<_CLIENT_TCP_CONNECTION> listed(uint32_t type, const char* peer, bool connected = true) {
        std::shared_ptr<_CLIENT_TCP_CONNECTION> c;
        EXPECT_EQ(NuvariCore_Socket_ConnectionNew(c), 0);
        c->ClientSocketType = type;
        *c->tcp.Endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer), 40000 + type);
        // This marks the record only. Tests that need an open socket set pClientSocket->open
        // themselves.
        c->ConnectionState = connected ? CONNECTION_STATE_CONNECTED : CONNECTION_STATE_NOT_CONNECTED;
        NuvariCore_Socket_ConnectionAdd(c);
        return c;
    }
    static std::vector<uint32_t> listedIds() {
        // The ids are copied under the list's lock, in list order, so tests can check order as
        // well as membership.
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        std::vector<uint32_t> ids;
        for (const auto& s : Global.Clients.ClientContextList) ids.push_back(s->ClientID);
        return ids;
    }
};

TEST_F(ClientRegistryTest, IdentifiersCountFromOneAndAreNeverReused) {
    auto first = added();
    EXPECT_EQ(first->ClientID, 1u);
    EXPECT_EQ(first->ClientInfo->ClientID, 1u);
    EXPECT_EQ(first->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_EQ(first->USBCMonitoringInterval, 3000);
    // The list is empty after this, yet the next session gets 2: the id comes from a running
    // count, not from the length of the list.
    NuvariCore_Client_Remove(first);
    EXPECT_EQ(added()->ClientID, 2u);
}

TEST_F(ClientRegistryTest, Lookups) {
    auto wifi = added(CLIENT_NETWORK_WIFI);
    auto usb = added(CLIENT_NETWORK_ADB_USB, "AB12cd");
    // Letter case is ignored but the length is not: "ab12CD" finds "AB12cd", while the shorter
    // "AB12C" finds nothing.
    EXPECT_EQ(NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "ab12CD"), usb);
    EXPECT_EQ(NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "AB12C"), nullptr);
    // The links number their devices each on their own: the same text from the
    // other link is another device.
    EXPECT_EQ(NuvariCore_Client_Find(CLIENT_NETWORK_ITUNES_USB, "AB12cd"), nullptr);
    auto ios = added(CLIENT_NETWORK_ITUNES_USB, "AB12cd");
    EXPECT_EQ(NuvariCore_Client_Find(CLIENT_NETWORK_ITUNES_USB, "AB12cd"), ios);
    EXPECT_EQ(NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "AB12cd"), usb);
    NuvariCore_Client_Remove(ios);
    // Old traces are dropped so that the message can only come from the lookup with the empty id.
    clearTraces();
    EXPECT_EQ(NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, std::string()), nullptr);
    EXPECT_TRUE(traced("USBDeviceID is empty"));
    EXPECT_EQ(NuvariCore_Client_Find(2u), usb);
    EXPECT_EQ(NuvariCore_Client_Find(9u), nullptr);

    // By connection: the very object in a slot, never the USB control connection.
    auto data = listed(CLIENT_SOCKET_SCREEN, "10.0.0.2");
    // Both connections have the same peer address, so a lookup by address would find the session
    // for either. Only the one stored in the slot array may lead to it.
    auto control = listed(CLIENT_SOCKET_UNKNOWN, "10.0.0.2");
    usb->ClientConnectionArray[CLIENT_SOCKET_SCREEN].store(data);
    usb->USBCConnection.store(control);
    EXPECT_EQ(NuvariCore_Client_Find(data), usb);
    EXPECT_EQ(NuvariCore_Client_Find(control), nullptr);
    // The typed empty pointer selects the overload that takes a connection.
    EXPECT_EQ(NuvariCore_Client_Find(std::shared_ptr<_CLIENT_TCP_CONNECTION>()), nullptr);
    (void)wifi;
}

TEST_F(ClientRegistryTest, RemovalByNetworkTypeKeepsTheOthersInOrder) {
    added(CLIENT_NETWORK_WIFI);
    added(CLIENT_NETWORK_ITUNES_USB);
    added(CLIENT_NETWORK_ADB_USB);
    added(CLIENT_NETWORK_ITUNES_USB);
    added(CLIENT_NETWORK_WIFI);
    // The five sessions have the ids 1 to 5 in the order of their adding. Numbers 2 and 4 are the
    // iTunes ones, which leaves 1, 3 and 5.
    NuvariCore_Client_RemoveAll(CLIENT_NETWORK_ITUNES_USB);
    EXPECT_THAT(listedIds(), ::testing::ElementsAre(1u, 3u, 5u));

    // A session that is not listed: nothing is logged and its thread is left alone.
    std::shared_ptr<_CLIENT_CONTEXT> stray;
    ASSERT_EQ(NuvariCore_Client_New(stray), 0);
    // The flag still reading 1 after the removal is the sign that nobody tried to stop this
    // thread.
    stray->USBCMonitoringthreadRun = 1;
    stray->USBCMonitoringthread = TimedJoinThread::start([] {});
    clearTraces();
    NuvariCore_Client_Remove(stray);
    EXPECT_FALSE(traced("Find and Remove ClientContext"));
    EXPECT_EQ(stray->USBCMonitoringthreadRun, 1);
    EXPECT_THAT(listedIds(), ::testing::ElementsAre(1u, 3u, 5u));
}

TEST_F(ClientRegistryTest, WifiReadinessNeedsEveryPortFromOneAddress) {
    // Ends up as the connection of the last role. The readiness test takes it as the reference
    // whose address the other ports have to share.
    std::shared_ptr<_CLIENT_TCP_CONNECTION> last;
    for (uint32_t type = CLIENT_SOCKET_CONTROL; type <= CLIENT_SOCKET_CURSOR; ++type)
        last = listed(type, "192.168.0.5");
    // The session plays no part.
    EXPECT_EQ(NuvariCore_Client_IsConnectedAllMirvelPort(nullptr, last, CLIENT_NETWORK_WIFI), 0);
    NuvariCore_Socket_RemoveAllClientConnectionList();

    struct Case {
        const char* screenPeer;
        bool screenConnected;
        long expected;
    };
    // One port that comes from another address or is not connected turns 0 into -32. The
    // IPv6-mapped form of the same IPv4 address also counts as another address, so the two forms
    // are not treated as equal.
    for (const Case c : {Case{"192.168.0.5", true, 0}, Case{"192.168.0.6", true, -32}, Case{"192.168.0.5", false, -32},
                         Case{"::ffff:192.168.0.5", true, -32}}) {
        SCOPED_TRACE(c.screenPeer);
        // Without this, the good connections of an earlier round would still be listed and could
        // stand in for the bad screen port.
        NuvariCore_Socket_RemoveAllClientConnectionList();
        std::shared_ptr<_CLIENT_TCP_CONNECTION> control = listed(CLIENT_SOCKET_CONTROL, "192.168.0.5");
        listed(CLIENT_SOCKET_SCREEN, c.screenPeer, c.screenConnected);
        for (uint32_t type = CLIENT_SOCKET_SOUND; type <= CLIENT_SOCKET_CURSOR; ++type) listed(type, "192.168.0.5");
        listed(CLIENT_SOCKET_UNKNOWN, "192.168.0.5");  // a role outside the slots marks nothing
        EXPECT_EQ(NuvariCore_Client_IsConnectedAllMirvelPort(nullptr, control, CLIENT_NETWORK_WIFI), c.expected);
    }
}

TEST_F(ClientRegistryTest, UsbReadinessCountsOpenDataPortsAndInternetIsUnknown) {
    auto session = added(CLIENT_NETWORK_ADB_USB);
    struct Case {
        int open;
        long expected;
    };
    // Ready means exactly four open sockets: three give -32, and five give -31 instead of passing
    // as enough.
    for (const Case c : {Case{3, -32}, Case{4, 0}, Case{5, -31}}) {
        SCOPED_TRACE(c.open);
        // Every slot is written in each round, with null from c.open onwards, so no connection of
        // the round before is counted. All of them have the screen role, which shows that the
        // number counts here and not the role.
        for (int i = 0; i < static_cast<int>(kClientConnectionSlots); ++i) {
            auto conn = i < c.open ? listed(CLIENT_SOCKET_SCREEN, "127.0.0.1") : nullptr;
            if (conn) conn->tcp.pClientSocket->open = true;
            session->ClientConnectionArray[i].store(conn);
        }
        EXPECT_EQ(NuvariCore_Client_IsConnectedAllMirvelPort(session, nullptr, CLIENT_NETWORK_ADB_USB), c.expected);
    }
    // With the slots empty, the result -30 comes from the network type, for which there is no
    // readiness rule.
    for (auto& slot : session->ClientConnectionArray) slot.store(nullptr);
    EXPECT_EQ(NuvariCore_Client_IsConnectedAllMirvelPort(session, nullptr, CLIENT_NETWORK_GOOGLE), -30);
}

TEST_F(ClientRegistryTest, StateWait) {
    auto session = added();
    session->ClientState = CLIENT_STATE_CONNECTED;
    // The last argument is the number of tries. With 0 the state is not compared, so even a
    // session already in the wanted state gives -121.
    EXPECT_EQ(CheckClientStateEqual(session, CLIENT_STATE_CONNECTED, true, 0), -121) << "no try, no look";
    Global.NuvariCoreState = 1;
    // A match returns 4 and not 0, so a caller must not read 0 as success here.
    EXPECT_EQ(CheckClientStateEqual(session, CLIENT_STATE_CONNECTED, true, 1), 4);
    EXPECT_EQ(CheckClientStateEqual(session, CLIENT_STATE_READY, true, 1), -121);
    // The third argument ties the wait to NuvariCoreState. With true and a state of 0 the wait
    // gives up with -120; with false the state is ignored and the three tries run out with -121.
    Global.NuvariCoreState = 0;
    EXPECT_EQ(CheckClientStateEqual(session, CLIENT_STATE_READY, true, 1), -120);
    EXPECT_EQ(CheckClientStateEqual(session, CLIENT_STATE_READY, false, 3), -121);
}

TEST_F(ClientRegistryTest, CountsOfConnectedDevicesAndStatusSetters) {
    clearTraces();
    EXPECT_EQ(NuvariCore_Client_GetCountConnectedDevice(), 0);
    EXPECT_TRUE(traced("no device connected"));
    EXPECT_FALSE(NuvariCore_Client_IsExistConnectedDevice());
    auto a = added(), b = added(), c = added();
    // Ready and connected sessions count as connected devices, while one with only its USB control
    // link opened does not, so three sessions give 2.
    EXPECT_EQ(NuvariCore_Client_UpdateStatus(a, CLIENT_STATE_READY), 0);
    EXPECT_EQ(NuvariCore_Client_UpdateStatus(b, CLIENT_STATE_CONNECTED), 0);
    EXPECT_EQ(NuvariCore_Client_UpdateStatus(c, CLIENT_STATE_USBC_OPENED), 0);
    EXPECT_EQ(NuvariCore_Client_GetCountConnectedDevice(), 2);
    EXPECT_TRUE(NuvariCore_Client_IsExistConnectedDevice());
    Global.NuvariCoreState = 1;
    EXPECT_FALSE(NuvariCore_Client_IsCursorShowInDisplays(10, 10)) << "the started session shows no display";
    // UpdateStatus is overloaded on its second argument: a client state, a network type or a
    // screen page. The first two are tried here without a session, and each returns -1.
    EXPECT_EQ(NuvariCore_Client_UpdateStatus(nullptr, CLIENT_STATE_READY), -1);
    EXPECT_EQ(NuvariCore_Client_UpdateStatus(nullptr, CLIENT_NETWORK_WIFI), -1);
    EXPECT_TRUE(traced("ClientContext is null"));
    // A page other than the display page is stored as it is.
    EXPECT_EQ(NuvariCore_Client_UpdateStatus(a, __SCREEN_NUMBER{2}), 0);
    EXPECT_EQ(a->ClientScreenPage, 2u);
}

// A monitoring thread that needs the client list to finish its round.
std::shared_ptr<TimedJoinThread> listReadingThread(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    // Set before the thread starts, since the loop ends as soon as it reads anything but 1.
    session->USBCMonitoringthreadRun = 1;
    // The raw pointer holds no share in the session, so the caller has to keep the session alive
    // until the thread has ended.
    return TimedJoinThread::start([raw = session.get()] {
        // The bound on the rounds lets the thread end even if nobody clears the flag.
        for (int round = 0; round < 200000 && raw->USBCMonitoringthreadRun == 1; ++round) {
            // A stop that waited for this thread while holding the same lock would block it here,
            // and the wait would run into its timeout.
            std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        }
    });
}

TEST_F(ClientRegistryTest, MonitoringThreadsAreStoppedOutsideTheClientListLock) {
    auto first = added(CLIENT_NETWORK_ADB_USB), second = added(CLIENT_NETWORK_ITUNES_USB);
    first->USBCMonitoringthread = listReadingThread(first);
    second->USBCMonitoringthread = listReadingThread(second);
    clearTraces();
    NuvariCore_Client_RemoveAll();
    // One line for each of the two threads. A timeout in its place would mean that the list lock
    // was held during the wait.
    EXPECT_EQ(tracedCount("timed_join() <<< signalled"), 2u);
    EXPECT_FALSE(traced("timed_join() <<< timeout"));
    EXPECT_FALSE(first->USBCMonitoringthread->joinable());

    auto third = added(CLIENT_NETWORK_ADB_USB);
    third->USBCMonitoringthread = listReadingThread(third);
    NuvariCore_Client_USBC_MonitoringThreadStopAll();
    EXPECT_TRUE(traced("ClientID : 3, timed_join() <<< signalled"));
    clearTraces();
    // The thread was already joined by the call above, so this one finds nothing to wait for and
    // only traces that.
    NuvariCore_Client_USBC_MonitoringThreadStop(third);
    EXPECT_TRUE(traced("ClientID : 3, timed_join() <<< joinable() == false"));
}

TEST_F(ClientRegistryTest, AMonitoringThreadThatOutlivesItsWaitIsLeftToEndByItself) {
    // The stop's deadline follows this clock, which moves only when the test advances it, so the
    // five seconds pass without real waiting.
    auto clock = os::sim::simMachine().useManualClock();
    auto session = added(CLIENT_NETWORK_ADB_USB);
    std::promise<void> release;
    auto released = release.get_future().share();
    // Shared ownership, because the thread is detached later and may still write the flag when the
    // test body has moved on.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    session->USBCMonitoringthreadRun = 1;
    session->USBCMonitoringthread = TimedJoinThread::start([released, ended] {
        // This wait runs on real time and is bounded, so the thread ends even if the test never
        // releases it.
        released.wait_for(30s);
        *ended = true;
    });
    // The stop blocks until the clock is advanced, so it needs a thread of its own.
    auto stopping = std::async(std::launch::async, [&] { NuvariCore_Client_USBC_MonitoringThreadStop(session); });
    // The clock may be advanced only once the stop is sleeping; otherwise its deadline would be
    // counted from the later time.
    ASSERT_TRUE(clock->awaitSleepers(1));
    // The interval of 3000 ms plus 2000 ms gives 5000 ms: at 4999 the stop still waits, and one
    // more millisecond ends it.
    clock->advance(4999ms);
    ASSERT_TRUE(clock->awaitSleepers(1)) << "still waiting: the deadline is the interval plus two seconds";
    clock->advance(1ms);
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(traced("ClientID : 1, timed_join() <<< timeout"));
    EXPECT_FALSE(session->USBCMonitoringthread->joinable()) << "detached, not destroyed joinable";
    // The thread is still held by the promise, so the stop returned without it having finished.
    EXPECT_FALSE(*ended);
    release.set_value();
    // Polls in real time for about five seconds at least, as a detached thread can no longer be
    // joined.
    for (int i = 0; i < 1000 && !*ended; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(*ended);
}

TEST_F(ClientRegistryTest, SocketTypesFromLocalPorts) {
    struct Case {
        uint32_t port;
        CLIENT_SOCKET_TYPE type;
    };
    // 5112 and 5116 are the outermost ports with a role, and 5117 lies just past them. 0 and
    // 0xFFFFFFFF try the ends of the unsigned range, where arithmetic on the port could wrap
    // around.
    for (const Case c :
         {Case{5112, CLIENT_SOCKET_CONTROL}, Case{5113, CLIENT_SOCKET_SCREEN}, Case{5116, CLIENT_SOCKET_CURSOR},
          Case{5117, CLIENT_SOCKET_UNKNOWN}, Case{5109, CLIENT_SOCKET_UNKNOWN}, Case{80, CLIENT_SOCKET_UNKNOWN},
          Case{0, CLIENT_SOCKET_UNKNOWN}, Case{0xFFFFFFFF, CLIENT_SOCKET_UNKNOWN}}) {
        EXPECT_EQ(NuvriCore_Socket_GetClientSocketType(c.port), c.type) << c.port;
    }
}

TEST_F(ClientRegistryTest, ConnectionListOperations) {
    std::shared_ptr<_CLIENT_TCP_CONNECTION> loose;
    ASSERT_EQ(NuvariCore_Socket_ConnectionNew(loose), 0);
    loose->ConnectionState = CONNECTION_STATE_CONNECTED;
    NuvariCore_Socket_ConnectionRemove(loose);
    EXPECT_EQ(loose->ConnectionState, CONNECTION_STATE_NOT_CONNECTED) << "not listed, still marked";

    // An open socket closes once; closing it again, or no socket, reports nothing closed.
    boost::system::error_code ec;
    // The socket is opened but connected to nothing, which is enough for is_open() to tell whether
    // the close reached it. The separate open flag is set by hand to match.
    loose->tcp.pClientSocket->socket.open(boost::asio::ip::tcp::v4(), ec);
    ASSERT_FALSE(ec);
    loose->tcp.pClientSocket->open = true;
    EXPECT_TRUE(NuvariCore_Socket_Shutdown_Close(loose->tcp.pClientSocket));
    EXPECT_FALSE(NuvariCore_Socket_Shutdown_Close(loose->tcp.pClientSocket));
    EXPECT_FALSE(NuvariCore_Socket_Shutdown_Close(std::shared_ptr<TcpSocket>()));
    EXPECT_FALSE(loose->tcp.pClientSocket->socket.is_open());

    // Removing the list closes every listed socket; records held elsewhere live on.
    auto session = added();
    auto held = listed(CLIENT_SOCKET_CONTROL, "10.0.0.9");
    held->tcp.pClientSocket->socket.open(boost::asio::ip::tcp::v4(), ec);
    held->tcp.pClientSocket->open = true;
    session->ClientConnectionArray[CLIENT_SOCKET_CONTROL].store(held);
    NuvariCore_Socket_RemoveClientConnectionList();
    {
        // The block releases the lock before the calls that follow, since one thread cannot take a
        // std::mutex twice.
        std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
        EXPECT_TRUE(Global.Connections.ClientConnectionList.empty());
    }
    EXPECT_FALSE(held->tcp.pClientSocket->socket.is_open());
    // Emptying the list leaves the session's slots alone: the control slot still holds the record,
    // though its socket is closed. The existence test therefore answers from the slot and not from
    // the socket.
    EXPECT_EQ(NuvariCore_Client_Connection(*session, CLIENT_SOCKET_CONTROL), held);
    EXPECT_TRUE(NuvariCore_Socket_IsExistedClientSocketType(session, CLIENT_SOCKET_CONTROL));
    EXPECT_FALSE(NuvariCore_Socket_IsExistedClientSocketType(session, CLIENT_SOCKET_CURSOR));

    clearTraces();
    NuvariCore_Socket_DisconnectMuxdConnection();
    EXPECT_TRUE(traced("Global.iTunesMuxdConnection is null"));
}

}  // namespace
