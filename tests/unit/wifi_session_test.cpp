// Five Wi-Fi connections from one address become one session; the listening
// ports follow the number of connected sessions; a failing connection takes
// its whole session down and the engine waits for a device again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "connection.h"
#include "event.h"
#include "global.h"
#include "nuvari_usb/adb_enumeration.h"
#include "receive_path.h"
#include "sound.h"
#include "wifi_accept.h"
#include "support/session_fixture.h"

namespace {

class WifiSessionTest : public SessionFixture {
protected:
    static size_t listedConnections() {
        std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
        return Global.Connections.ClientConnectionList.size();
    }
    // Waits (bounded) until n accepted connections are listed: by then their
    // accept handling, session assembly included, is done.
    static bool awaitAccepted(size_t n) {
        for (int attempt = 0; attempt < 500; ++attempt) {
            {
                std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
                size_t accepted = 0;
                for (const auto& c : Global.Connections.ClientConnectionList)
                    if (c->ConnectionState == CONNECTION_STATE_CONNECTED) ++accepted;
                if (accepted >= n) return true;
            }
            usleep(10000);
        }
        return false;
    }
    // Connects again until the ports listen (they reopen once the old session is gone).
    static bool reconnect(TestDevice& device) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (device.connectAll()) return true;
            device.closeAll();
            usleep(10000);
        }
        return false;
    }
};

TEST_F(WifiSessionTest, FiveConnectionsFromOneAddressInAnyOrderMakeOneReadySession) {
    TestDevice device("127.0.0.7");
    for (int role : {CLIENT_SOCKET_CURSOR, CLIENT_SOCKET_AUX, CLIENT_SOCKET_SOUND, CLIENT_SOCKET_SCREEN})
        ASSERT_TRUE(device.connect(role));
    ASSERT_TRUE(awaitAccepted(4));
    EXPECT_EQ(sessions(), 0u) << "four ports are not a session";
    ASSERT_TRUE(device.connect(CLIENT_SOCKET_CONTROL));
    // Every connection is read: each answers a ping.
    for (int role = kFirstRole; role <= kLastRole; ++role) {
        const auto pong = device.request(role, MIRVEL_MINOR_CHKCONNECTION);
        ASSERT_TRUE(pong) << role;
        EXPECT_EQ(pong->major, MIRVEL_MAJOR_RESPONSE);
    }
    ASSERT_EQ(sessions(), 1u);
    const auto session = NuvariCore_Client_Find(1u);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->ClientState, CLIENT_STATE_READY);
    EXPECT_EQ(session->ClientNetworkType, CLIENT_NETWORK_WIFI);
    for (uint32_t type = 0; type < kClientConnectionSlots; ++type) {
        const auto c = NuvariCore_Client_Connection(*session, type);
        EXPECT_EQ(c != nullptr, type >= CLIENT_SOCKET_CONTROL) << type;
        if (c) {
            EXPECT_EQ(c->ClientSocketType, type);
        }
    }
    // With one device allowed, the ports closed when the session formed.
    TestDevice other("127.0.0.8");
    for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_FALSE(other.connect(role)) << role;
}

TEST_F(WifiSessionTest, PortsFromTwoAddressesAreNoSession) {
    TestDevice first("127.0.0.7"), second("127.0.0.8");
    for (int role = kFirstRole; role < kLastRole; ++role) ASSERT_TRUE(first.connect(role));
    ASSERT_TRUE(second.connect(CLIENT_SOCKET_CURSOR));
    ASSERT_TRUE(awaitAccepted(5));
    EXPECT_EQ(sessions(), 0u);
    // They all stay listed, next to the one waiting on each port for its accept
    // (the last port's next one is listed just after its accept).
    for (int i = 0; i < 500 && listedConnections() != 5u + 5u; ++i) usleep(10000);
    EXPECT_EQ(listedConnections(), 5u + 5u);
}

TEST_F(WifiSessionTest, TheLaterOfTwoScreenConnectionsTakesTheSlotAndBothAreRead) {
    TestDevice device("127.0.0.7"), spare("127.0.0.7");
    ASSERT_TRUE(device.connect(CLIENT_SOCKET_CONTROL));
    ASSERT_TRUE(device.connect(CLIENT_SOCKET_SCREEN));
    ASSERT_TRUE(spare.connect(CLIENT_SOCKET_SCREEN));
    ASSERT_TRUE(device.connect(CLIENT_SOCKET_SOUND));
    ASSERT_TRUE(device.connect(CLIENT_SOCKET_AUX));
    ASSERT_TRUE(device.connect(CLIENT_SOCKET_CURSOR));
    ASSERT_TRUE(device.request(CLIENT_SOCKET_SCREEN, MIRVEL_MINOR_CHKCONNECTION));
    ASSERT_TRUE(spare.request(CLIENT_SOCKET_SCREEN, MIRVEL_MINOR_CHKCONNECTION));
    const auto session = NuvariCore_Client_Find(1u);
    ASSERT_TRUE(session);
    const auto screen = NuvariCore_Client_Connection(*session, CLIENT_SOCKET_SCREEN);
    ASSERT_TRUE(screen && screen->tcp.Endpoint);
    EXPECT_EQ(screen->tcp.Endpoint->port(), spare.port(CLIENT_SOCKET_SCREEN));
}

TEST_F(WifiSessionTest, AClosedConnectionTakesTheSessionDownAndTheDeviceCanComeBack) {
    TestDevice device;
    const auto session = confirmed(device);
    ASSERT_TRUE(session);
    std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> old;
    for (int role = kFirstRole; role <= kLastRole; ++role) old.push_back(NuvariCore_Client_Connection(*session, role));
    device.close(CLIENT_SOCKET_SOUND);
    // The Mac closes the rest of the session.
    for (int role : {CLIENT_SOCKET_CONTROL, CLIENT_SOCKET_SCREEN, CLIENT_SOCKET_AUX, CLIENT_SOCKET_CURSOR})
        EXPECT_TRUE(device.closedByMac(role)) << role;
    // One notice for the session's end, however many of its connections fail.
    ASSERT_TRUE(NotificationRecorder::instance().waitFor(1 + 1));
    // Torn down once off the list, under whose lock its state is set as well;
    // then every notice it queued has arrived.
    for (int i = 0; i < 1000 && sessions() > 0; ++i) usleep(5000);
    ASSERT_EQ(sessions(), 0u);
    ASSERT_TRUE(notificationsDelivered());
    EXPECT_EQ(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u);
    EXPECT_EQ(session->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_EQ(NuvariCore_Client_Connection(*session, CLIENT_SOCKET_CONTROL), nullptr);

    TestDevice again;
    ASSERT_TRUE(reconnect(again));
    ASSERT_TRUE(again.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_CHKCONNECTION));
    EXPECT_EQ(sessions(), 1u);
    EXPECT_TRUE(NuvariCore_Client_Find(2u)) << "a new session, a new identifier";
    EXPECT_FALSE(NuvariCore_Client_Find(1u));
    std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
    for (const auto& c : old) {
        const auto& list = Global.Connections.ClientConnectionList;
        EXPECT_EQ(std::find(list.begin(), list.end(), c), list.end())
            << "the failed session's connections left the list";
    }
}

TEST_F(WifiSessionTest, ConnectionsLeftByADeviceThatDroppedOutDoNotSpoilItsNextAttempt) {
    {
        TestDevice partial;
        for (int role : {CLIENT_SOCKET_CONTROL, CLIENT_SOCKET_SCREEN, CLIENT_SOCKET_SOUND})
            ASSERT_TRUE(partial.connect(role));
        ASSERT_TRUE(awaitAccepted(3));
    }
    TestDevice device;
    const auto session = connect(device);
    ASSERT_TRUE(session);
    for (int role = kFirstRole; role <= kLastRole; ++role)
        EXPECT_TRUE(device.request(role, MIRVEL_MINOR_CHKCONNECTION)) << role;
    EXPECT_EQ(session->ClientState, CLIENT_STATE_READY);
    EXPECT_EQ(sessions(), 1u);
    EXPECT_TRUE(traced("closed before its session formed"));
}

TEST_F(WifiSessionTest, StartKeepsThePortsClosedWhileProbesAreStillAnswered) {
    TestDevice device;
    ASSERT_TRUE(confirmed(device));
    expectStarted(device);
    TestDevice other("127.0.0.8");
    EXPECT_FALSE(other.connect(CLIENT_SOCKET_CONTROL));
    const auto reply = probeMac(textBytes("MIRVEL"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), __PC_DISCOVERY_INFO::kSize);
}

TEST_F(WifiSessionTest, TheLimitOfConnectedDevicesOpensAndClosesThePorts) {
    TestDevice first("127.0.0.7");
    ASSERT_TRUE(connect(first));
    // Room for two: the ports listen again, a second device becomes a session.
    EXPECT_EQ(NuvariCore_SetMaxClient(2), 2);
    TestDevice second("127.0.0.8");
    ASSERT_TRUE(connect(second));
    EXPECT_EQ(sessions(), 2u);
    TestDevice third("127.0.0.9");
    EXPECT_FALSE(third.connect(CLIENT_SOCKET_CONTROL)) << "two connected devices fill the limit";
    // A limit below the connected count closes them; one above opens them.
    EXPECT_EQ(NuvariCore_SetMaxClient(1), 0);
    EXPECT_FALSE(third.connect(CLIENT_SOCKET_CONTROL));
    EXPECT_EQ(NuvariCore_SetMaxClient(3), 2);
    EXPECT_TRUE(third.connect(CLIENT_SOCKET_CONTROL));
}

TEST_F(WifiSessionTest, DisconnectAllClosesEverySessionAndThePortsReopen) {
    TestDevice device;
    ASSERT_TRUE(confirmed(device));
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL, nullptr), 0);
    for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(device.closedByMac(role)) << role;
    ASSERT_TRUE(NotificationRecorder::instance().waitFor(2));
    EXPECT_GE(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u);
    TestDevice again;
    ASSERT_TRUE(reconnect(again));
    ASSERT_TRUE(again.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_CHKCONNECTION));
}

TEST_F(WifiSessionTest, SleepEndsTheSessionAndWakeListensAgain) {
    TestDevice device;
    ASSERT_TRUE(confirmed(device));
    EXPECT_EQ(NuvariCore_SystemSleep(), 0);
    for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(device.closedByMac(role)) << role;
    // The callback survives sleep: the application hears of the disconnect.
    ASSERT_TRUE(NotificationRecorder::instance().waitFor(2));
    EXPECT_GE(received(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u);
    EXPECT_EQ(sessions(), 0u);
    TestDevice asleep;
    EXPECT_FALSE(asleep.connect(CLIENT_SOCKET_CONTROL));
    EXPECT_FALSE(probeMac(textBytes("MIRVEL"), nullptr, std::chrono::milliseconds(200)));

    EXPECT_EQ(NuvariCore_SystemWake(), 0);
    TestDevice awake;
    ASSERT_TRUE(connect(awake));
    EXPECT_TRUE(probeMac(textBytes("MIRVEL")));
}

TEST_F(WifiSessionTest, CleanupClosesTheDevicesConnections) {
    TestDevice device;
    ASSERT_TRUE(confirmed(device));
    NuvariCore_Cleanup();
    for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(device.closedByMac(role)) << role;
    EXPECT_EQ(sessions(), 0u);
    EXPECT_EQ(listedConnections(), 0u);
}

TEST_F(WifiSessionTest, AnEndedSessionLeavesSoundOffAndAUsbSessionWaitingForItsPorts) {
    struct Case {
        const char* what;
        CLIENT_NETWORK_TYPE type;
        bool kept;
    };
    const Case cases[] = {
        {"Wi-Fi", CLIENT_NETWORK_WIFI, false},
        {"iOS over USB", CLIENT_NETWORK_ITUNES_USB, true},
        {"Android over USB", CLIENT_NETWORK_ADB_USB, true},
    };
    // The Android enumeration waits on the device-change event and would take
    // the signal away before it is looked at.
    NuvariCore_Adb_EnumDeviceThread_Cleanup();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<_CLIENT_CONTEXT> session;
        ASSERT_EQ(NuvariCore_Client_New(session), 0);
        session->ClientNetworkType = c.type;
        session->ClientState = CLIENT_STATE_CONNECTED;
        session->USBCMonitoringthreadWait = 1;
        NuvariCore_Client_Add(session);
        std::shared_ptr<_CLIENT_TCP_CONNECTION> connection;
        ASSERT_EQ(NuvariCore_Socket_ConnectionNew(connection), 0);
        // The session's own control connection: one it no longer holds would
        // be a superseded leftover, no reason to end the session.
        connection->ClientSocketType = CLIENT_SOCKET_CONTROL;
        session->ClientConnectionArray[CLIENT_SOCKET_CONTROL].store(connection);
        {
            // The device had asked for sound.
            std::lock_guard<std::mutex> g(NuvariCore_Sound_Globals().sound_state_lock);
            NuvariCore_Sound_Globals().sound_state = 1;
        }
        Global.DeviceChangeEvent->State = EVENT_STATE_IDLE;

        // The device closed a connection.
        NuvariCore_Socket_OnRead(session, connection, nullptr, 0, boost::asio::error::eof);
        EXPECT_EQ(NuvariCore_Sound_Globals().sound_state.load(), 0);
        EXPECT_EQ(Global.DeviceChangeEvent->State.load(), EVENT_STATE_SIGNALED) << "the device watch is woken";
        EXPECT_EQ(NuvariCore_Client_Find(session->ClientID) != nullptr, c.kept);
        EXPECT_EQ(session->ClientState, CLIENT_STATE_INITIALIZING);
        EXPECT_EQ(session->USBCMonitoringthreadWait, c.kept ? 0 : 1) << "its monitoring thread reopens the ports";
        NuvariCore_Client_Remove(session);
    }

    // A connection that failed otherwise: closing the session's other sockets wakes the watch.
    TestDevice device;
    const auto session = connect(device);
    ASSERT_TRUE(session);
    Global.DeviceChangeEvent->State = EVENT_STATE_IDLE;
    NuvariCore_Socket_OnRead(session, NuvariCore_Client_Connection(*session, CLIENT_SOCKET_SOUND), nullptr, 0,
                             boost::asio::error::connection_reset);
    EXPECT_EQ(Global.DeviceChangeEvent->State.load(), EVENT_STATE_SIGNALED);
    for (int role = kFirstRole; role <= kLastRole; ++role) EXPECT_TRUE(device.closedByMac(role)) << role;
}

TEST_F(WifiSessionTest, ConnectionsOfAFormedSessionNeverMakeASecondOne) {
    TestDevice device;
    const auto session = connect(device);
    ASSERT_TRUE(session);
    // The accept of a connection that the session already holds (its accept
    // ran after the session took it) makes no session of its own.
    const auto screen = NuvariCore_Client_Connection(*session, CLIENT_SOCKET_SCREEN);
    ASSERT_TRUE(screen);
    // A listening port of a loop nobody runs: accepting again on it leads nowhere.
    boost::asio::io_context idle;
    auto acceptor = std::make_shared<TcpAcceptor>(idle);
    NuvariCore_Socket_OnAccept(acceptor, screen->tcp.pClientSocket, {});
    EXPECT_EQ(sessions(), 1u);
    EXPECT_TRUE(traced("Already created ClientContext"));

    // Assembling another session from the same address takes none of them.
    std::shared_ptr<_CLIENT_CONTEXT> other;
    ASSERT_EQ(NuvariCore_Client_New(other), 0);
    NuvariCore_Socket_AddConnection_GlobalToClientContext(other, "127.0.0.1");
    for (int role = kFirstRole; role <= kLastRole; ++role) {
        EXPECT_EQ(NuvariCore_Client_Connection(*other, role), nullptr) << role;
        EXPECT_TRUE(NuvariCore_Client_Connection(*session, role)) << role;
    }
    for (int role = kFirstRole; role <= kLastRole; ++role)
        EXPECT_TRUE(device.request(role, MIRVEL_MINOR_CHKCONNECTION)) << role;
}

TEST_F(WifiSessionTest, AValidStreamCutAnywhereIsReadWholeHoweverLarge) {
    TestDevice device;
    ASSERT_TRUE(connect(device));
    // Some 4 MiB: data packets of up to 70 KB (dropped unread, the device is not
    // confirmed) whose payloads are made of ping bytes, each followed by a real
    // ping. Pings read out of a payload would be answered too.
    const std::vector<uint8_t> ping = wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CHKCONNECTION, {});
    std::mt19937 random(35);
    std::vector<uint8_t> stream;
    size_t pings = 0;
    while (stream.size() < (4u << 20)) {
        std::vector<uint8_t> payload(random() % (70 * 1024));
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = ping[i % ping.size()];
        const auto data = wireBytes(MIRVEL_MAJOR_DATA, MIRVEL_DATA_PC_TOUCH_INPUT, payload);
        stream.insert(stream.end(), data.begin(), data.end());
        stream.insert(stream.end(), ping.begin(), ping.end());
        ++pings;
    }
    // Its end: a request answered differently.
    const auto last = wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CERTIFICATION, {});
    stream.insert(stream.end(), last.begin(), last.end());

    // Written in pieces cut at random points, while the answers are read.
    std::thread writer([&] {
        std::mt19937 cuts(135);
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(1 + cuts() % 200000, stream.size() - at);
            if (!device.sendRaw(CLIENT_SOCKET_CONTROL,
                                std::vector<uint8_t>(stream.begin() + at, stream.begin() + at + n)))
                return;
            at += n;
        }
    });
    size_t answered = 0;
    bool ended = false;
    for (size_t i = 0; i < pings + 10 && !ended; ++i) {
        const auto reply = device.read(CLIENT_SOCKET_CONTROL);
        if (!reply) break;
        ASSERT_EQ(reply->major, MIRVEL_MAJOR_RESPONSE);
        if (reply->minor == MIRVEL_MINOR_CERTIFICATION) ended = true;
        if (reply->minor == MIRVEL_MINOR_CHKCONNECTION) ++answered;
    }
    writer.join();
    EXPECT_TRUE(ended) << "the last request was answered";
    EXPECT_EQ(answered, pings) << "every ping answered once, and nothing else taken for one";
    EXPECT_FALSE(traced("ReadBuffer is full."));
    EXPECT_EQ(sessions(), 1u);
}

}  // namespace
