/*
 * Keeps a TCP control connection to an Android device alive over an adb forwarding and opens data
 * connections over forwardings of their own. The monitoring loop drives the control side: each
 * pass either finds the connection open and sends a keep-alive, or clears the old connections,
 * forwards a local port, connects to it and starts reading. Data ports follow the same route, but
 * are opened through kAdbControlLink and retried a few times. A connection carries its forwarding
 * as a nonzero LocalPort, so whatever ends it must take that port and have adb remove it.
 */
#include "adb_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "adb_enumeration.h"
#include "adb_tool.h"
#include "client.h"
#include "connection.h"
#include "global.h"
#include "lifecycle.h"
#include "module_seams.h"
#include "os/machine.h"
#include "receive_path.h"
#include "status.h"
#include "trace/trace.h"
#include "usb_device_manager.h"

namespace ip = boost::asio::ip;

namespace {

// Counts connects, not retries: six tries have five pauses between them, so a port that never
// opens costs 2.5 seconds of sleep besides the connects themselves.
constexpr int kDataPortAttempts = 6;
constexpr int kDataPortRetryPause = 500;   // milliseconds
constexpr int32_t kWaitingPause = 1000;    // while all data ports are open
constexpr int32_t kFallbackPortBase = 49152;
constexpr uint32_t kFallbackPortSpan = 16383;

std::string errnoText(const boost::system::error_code& ec) { return ec.message(); }

// The control connection lost its route: its forwarding goes with it.
void adbControlLost(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                    const std::shared_ptr<_CLIENT_TCP_CONNECTION>& control) {
    // The device ID serves as the adb serial number here, so a session on any other network type
    // is left alone.
    if (session->ClientNetworkType == CLIENT_NETWORK_ADB_USB) NuvariCore_Adb_RemoveForwarding(control, session->USBDeviceID);
}

// Prepares an open socket that is not yet connected. The first option that cannot be set ends the
// work with false, and the caller then gives up the whole socket.
bool setOptions(TcpSocket& s) {
    boost::system::error_code ec;
    s.socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
    // Linger with a time of zero makes a close drop unsent data and reset the connection at once,
    // so closing does not wait for a device that has stopped reading. The check below covers this
    // option and the one before it.
    if (!ec) s.socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
    if (ec) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "AdbConnection SetOption(reuse_Addr) fail. Error value : %d", ec.value());
        return false;
    }
    s.socket.set_option(ip::tcp::no_delay(true), ec);
    if (ec) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "AdbConnection SetOption(no_delay) fail. Error value : %d", ec.value());
        return false;
    }
    // The sizes the system gave are read for the trace only. A failed read does not stop the
    // setup, because ec is set anew by the receive-buffer option further down.
    boost::asio::socket_base::receive_buffer_size receive;
    s.socket.get_option(receive, ec);
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_TRACE, 0, "def_send_buffer_size: %d, def_receive_buffer_size: %d",
             os::machine().socketBuffers().sendBuffer(s.socket.native_handle()), receive.value());
    // The helper returns 0 on success and the error number otherwise, so a nonzero value enters
    // the failure branch.
    if (const int error = os::machine().socketBuffers().setSendBuffer(s.socket.native_handle(), kAdbSocketBufferSize)) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "AdbConnection SetOption(send_buffer_size) fail. Error value : %d",
                 error);
        return false;
    }
    // Done before the connect because TCP settles its window scale in the handshake, and a buffer
    // enlarged later could not be fully used.
    s.socket.set_option(boost::asio::socket_base::receive_buffer_size(kAdbSocketBufferSize), ec);
    if (ec) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "AdbConnection SetOption(receive_buffer_size) fail. Error value : %d",
                 ec.value());
        return false;
    }
    return true;
}

// Blocks until the connect ends. Endpoint is dereferenced unchecked, so
// NuvariCore_Adb_SetForwarding must have succeeded on this connection first. The result tests
// false on success and true on an error.
boost::system::error_code connectNow(const _CLIENT_TCP_CONNECTION& c) {
    boost::system::error_code ec;
    c.tcp.pClientSocket->socket.connect(*c.tcp.Endpoint, ec);
    return ec;
}

// A control port that refuses the connection: the session goes, and the
// devices are forgotten so that the next listing makes it a new one.
void dropRefusedSession(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    // Cleared first, so that the monitoring loop that led here finds the flag down at the end of
    // its pass and does not open the port again.
    session->USBCMonitoringthreadRun = 0;
    {
        // The client-list lock is released before the device-list lock is taken, and taken again
        // afterwards. The device-list lock comes first in the lock order, so asking for it while
        // holding the client-list lock could deadlock with a thread that holds both in the right
        // order.
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        NuvariCore_Socket_DisconnectConnection(session);
    }
    {
        std::lock_guard<std::mutex> g(Global.Adb.AdbDeviceListLock);
        auto& known = AdbDeviceList.ArrPrevSerialNum;
        if (known.empty())
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_TRACE, 0, "Global.AdbDeviceList.ArrPrevSerialNum.size() == 0.");
        for (const auto& serial : known)
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_TRACE, 0, "SerialNumber prev : %s, ClientContext's SerialNumber : %s",
                     serial.c_str(), session->SerialNumber.c_str());
        // The whole list goes, not just this session's serial number: with devices A and B known
        // and A refusing the connection, neither is known afterwards.
        known.clear();
    }
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    // The monitoring thread is the caller: it ends after this pass by itself.
    NuvariCore_Client_Remove_WithoutLock(session);
}

// A data port that could not be opened leaves nothing behind: its slot is
// free for the device's next request.
void dropDataPort(const std::shared_ptr<_CLIENT_CONTEXT>& session, CLIENT_SOCKET_TYPE type,
                  const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    // The slot is emptied only while it still holds this very connection, so one that another
    // thread has put there since is kept. The exchange needs a copy because it overwrites its
    // expected value when the comparison fails.
    auto expected = connection;
    session->ClientConnectionArray[type].compare_exchange_strong(expected, nullptr);
    // Has to come before the connection is deleted, since the local port to remove is read from
    // it. With a LocalPort of 0 no command is run.
    NuvariCore_Adb_RemoveForwarding(connection, session->USBDeviceID);
    NuvariCore_Socket_ConnectionDelete(connection);
}

}  // namespace

// Hands the shared control-port code what differs for adb: the network type, the function that
// opens a data port and the one that cleans up after a lost control connection.
const UsbControlLink kAdbControlLink{CLIENT_NETWORK_ADB_USB, NuvariCore_Adb_ConnectMirvelCPort, adbControlLost};

// Takes the session by value, so this reference keeps it alive until the loop ends, even after
// dropRefusedSession has removed it from the client list. The loop tests its run flag after the
// pass, so one pass is made whatever the flag says at the start.
void NuvariCore_Adb_USBC_MonitoringThread(std::shared_ptr<_CLIENT_CONTEXT> session) {
    if (!session) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "ClientContext is null");
        return;
    }
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_INFO, 1, "==> ClientID: %d, USBDeviceID: %s", session->ClientID,
             session->USBDeviceID.c_str());
    uint8_t lastWait = 0;
    do {
        // Read once per pass, so that the trace and the branch below act on the same value even if
        // another thread changes the flag in between.
        const uint8_t wait = session->USBCMonitoringthreadWait;
        if (wait != lastWait)
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_INFO, 1, "flag changed, USBCMonitoringthreadWait: %d", wait);
        lastWait = wait;
        if (wait) {
            NuvariCore_USB_SleepWhileRunning(session->USBCMonitoringthreadRun, kWaitingPause);
            continue;
        }
        const long r = NuvariCore_Adb_OpenUSBCPort(session);
        // A newly opened port gets no pause: the next pass follows at once, normally finds it open
        // and sends the first keep-alive. A result of 5 or a failure waits out the interval first,
        // which also spaces the attempts at a port that cannot be opened.
        if (r == 0) continue;
        if (r == 5) NuvariCore_Adb_SendKeepAlive(session);
        NuvariCore_USB_SleepWhileRunning(session->USBCMonitoringthreadRun, session->USBCMonitoringInterval);
    } while (session->USBCMonitoringthreadRun);
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_INFO, 1, "<== ClientID: %d, USBDeviceID: %s", session->ClientID,
             session->USBDeviceID.c_str());
}

// A control connection counts as open only when it has a socket, the socket's open flag is set and
// ClientState is above 0. If one of these is missing, everything is taken down and built again
// from a new socket and a new local port.
long NuvariCore_Adb_OpenUSBCPort(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    if (const auto control = session->USBCConnection.load();
        control && control->tcp.pClientSocket && control->tcp.pClientSocket->open && session->ClientState > 0)
        return 5;
    // Data connections do not outlive the control connection. Exchanging each slot for null means
    // that only one thread can get hold of a given connection to close it.
    for (auto& slot : session->ClientConnectionArray) {
        if (const auto c = slot.exchange(nullptr)) {
            NuvariCore_Socket_ConnectionRemove(c);
            NuvariCore_Socket_ConnectionDelete(c);
        }
    }
    // The old forwarding is removed before a new one is made, so that reconnecting does not pile
    // up forwardings in the adb server.
    if (const auto old = session->USBCConnection.exchange(nullptr)) {
        if (session->ClientNetworkType == CLIENT_NETWORK_ADB_USB) NuvariCore_Adb_RemoveForwarding(old, session->USBDeviceID);
        NuvariCore_Socket_ConnectionDelete(old);
    }
    std::shared_ptr<_CLIENT_TCP_CONNECTION> control;
    // The control connection runs on the USB loop, while data connections pass false and run on
    // the general one.
    if (const long r = NuvariCore_Adb_ConnectionNew(control, true); r < 0) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_ConnectionNew fail");
        return r;
    }
    // On failure the connection is still known only to this function and goes with the local
    // pointer. No removal is needed here, as SetForwarding either made no forwarding or has
    // already tried to remove it.
    if (const long r = NuvariCore_Adb_SetForwarding(control, session->USBDeviceID, kUsbControlPort); r < 0) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_SetForwarding, error: %ld, ClientID : %d", r,
                 session->ClientID);
        return NUVARI_ERR_GENERAL;
    }
    // Stored before the connect, so that the connection can be reached through the session when
    // dropRefusedSession disconnects it.
    session->USBCConnection.store(control);
    if (const auto ec = connectNow(*control)) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "USBC_Connect - Error No : %d  Error Msg : %s", ec.value(),
                 errnoText(ec).c_str());
        NuvariCore_Adb_RemoveForwarding(control, session->USBDeviceID);
        dropRefusedSession(session);
        return NUVARI_ERR_GENERAL;
    }
    // The network type is passed on before reading starts, because adbControlLost removes the
    // forwarding only for a session of the adb type. An early return from here on leaves the
    // connection in the session, where the next pass judges it by the test at the top.
    if (const long r = NuvariCore_Client_UpdateStatus(session, CLIENT_NETWORK_ADB_USB); r < 0) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Client_UpdateStatus fail. ClientID : %d, Error Code : %ld",
                 session->ClientID, r);
        return r;
    }
    if (const long r = NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_USBC_OPENED); r < 0) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Client_UpdateStatus fail");
        return r;
    }
    if (const long r = NuvariCore_Adb_ReadAsyncUSBCPort(session); r < 0) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_ReadAsyncUSBCPort fail");
        return r;
    }
    return NUVARI_OK;
}

long NuvariCore_Adb_ReadAsyncUSBCPort(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    return NuvariCore_USBC_StartRead(kAdbControlLink, session);
}

int NuvariCore_Adb_SendKeepAlive(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    return NuvariCore_USBC_SendKeepAlive(session);
}

// Builds the connection in a local pointer and moves it to out as the last step, so on an early
// return the deleters release whatever had been made.
long NuvariCore_Adb_ConnectionNew(std::shared_ptr<_CLIENT_TCP_CONNECTION>& out, bool onUsbLoop) {
    std::shared_ptr<_CLIENT_TCP_CONNECTION> c;
    try {
        // If the shared pointer cannot allocate its own bookkeeping, it calls the deleter on the
        // new object before throwing, so this catch covers both allocations.
        c = std::shared_ptr<_CLIENT_TCP_CONNECTION>(new _CLIENT_TCP_CONNECTION(),
                                                    NuvariCore_Socket_TcpConnection_Deleter);
    } catch (const std::bad_alloc&) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "AdbConnection allocation fail");
        return NUVARI_ERR_ALLOC;
    }
    c->ClientSocketType = CLIENT_SOCKET_UNKNOWN;
    try {
        auto& loop = onUsbLoop ? Global.Loops.UsbIoService : Global.Loops.IoService;
        c->tcp.pClientSocket = std::shared_ptr<TcpSocket>(new TcpSocket(loop), SPIP_TCP_SOCKET_Deleter);
    } catch (const std::bad_alloc&) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "ClientSocket allocation fail");
        return NUVARI_ERR_ALLOC;
    }
    TcpSocket& s = *c->tcp.pClientSocket;
    boost::system::error_code ec;
    // Opened explicitly because the options below need a native socket, and as IPv4 because the
    // endpoint is the IPv4 loopback address.
    s.socket.open(ip::tcp::v4(), ec);
    if (ec) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "AdbConnection Open fail. Error value : %d", ec.value());
        return NUVARI_ERR_GENERAL;
    }
    // This flag is separate from the socket's own state. OpenUSBCPort reads it to tell whether the
    // control connection is still up.
    s.open = true;
    if (!setOptions(s)) return NUVARI_ERR_GENERAL;
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_VERB, 0, "tcp socket %p", static_cast<void*>(&s));
    out = std::move(c);
    return NUVARI_OK;
}

int32_t NuvariCore_Adb_ChooseLocalPort() {
    const int32_t port = NuvariCore_Mac_Adb_GetUnusedTcpLocalPort();
    if (port > 0) return port;
    uint32_t random = 0;
    os::machine().randomSource().fill(reinterpret_cast<uint8_t*>(&random), sizeof random);
    // The remainder is at most 16382, which keeps the sum within 16 bits. A random value of 20000
    // leaves 3617 and gives port 52769.
    return kFallbackPortBase + static_cast<int32_t>(random % kFallbackPortSpan);
}

long NuvariCore_Adb_SetForwarding(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                  const std::string& serial, uint32_t remotePort) {
    const int32_t localPort = NuvariCore_Adb_ChooseLocalPort();
    if (!NuvariCore_Mac_Adb_Forward(serial, localPort, static_cast<int32_t>(remotePort))) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1,
                 "NuvariCore_Adb_Forward fail. deviceID : %s, localPort : %d, remotePort : %d", serial.c_str(),
                 localPort, static_cast<int>(remotePort));
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_TRACE, 0,
             "NuvariCore_Adb_Forward success. deviceID : %s, localPort : %d, remotePort : %d", serial.c_str(),
             localPort, static_cast<int>(remotePort));
    // Set only once adb has accepted the forwarding, so a nonzero value stands for something to
    // remove. It must precede the endpoint's allocation, whose failure path finds the port to
    // remove here.
    connection->LocalPort = static_cast<uint32_t>(localPort);
    try {
        connection->tcp.Endpoint = std::shared_ptr<ip::tcp::endpoint>(
            new ip::tcp::endpoint(ip::address_v4::loopback(), static_cast<uint16_t>(localPort)),
            SPIP_TCP_ENDPOINT_Deleter);
    } catch (const std::bad_alloc&) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "ClientEndpoint allocation fail. remove forward");
        NuvariCore_Adb_RemoveForwarding(connection, serial);
        return NUVARI_ERR_ALLOC;
    }
    return NUVARI_OK;
}

long NuvariCore_Adb_RemoveForwarding(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                     const std::string& serial) {
    if (!connection) return NUVARI_OK;
    // Taken, so that the control-port loss and the session's disconnect,
    // whichever comes second, find nothing left to remove.
    const uint32_t localPort = connection->LocalPort.exchange(0);
    if (localPort == 0) return NUVARI_OK;
    if (!NuvariCore_Mac_Adb_Forward_Remove(serial, static_cast<int32_t>(localPort))) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_Forward_Remove fail. deviceID : %s, localPort : %d",
                 serial.c_str(), static_cast<int>(localPort));
        // A failed removal puts the port back so that a later call can try again, but only if the
        // field is still 0. With 50000 taken and the tool failing, it becomes 50000 again, while a
        // port stored in the meantime stays.
        uint32_t none = 0;
        connection->LocalPort.compare_exchange_strong(none, localPort);
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_TRACE, 0, "NuvariCore_Adb_Forward_Remove success. deviceID : %s, localPort : %d",
             serial.c_str(), static_cast<int>(localPort));
    return NUVARI_OK;
}

long NuvariCore_Adb_MirvelPortConnectionNew(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                            std::shared_ptr<_CLIENT_TCP_CONNECTION>& out, CLIENT_SOCKET_TYPE type) {
    // Guards the array index below, as the type decides the slot.
    if (type >= kClientConnectionSlots) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_MirvelPortConnectionNew fail. SocketType : %d",
                 static_cast<int>(type));
        return NUVARI_ERR_GENERAL;
    }
    auto& slot = session->ClientConnectionArray[type];
    // An occupied slot refuses the request and is not replaced. The loaded reference keeps the
    // other connection alive while its address is traced.
    if (const auto taken = slot.load()) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_MirvelPortMuxdConnectionNew fail. SocketType : %d",
                 static_cast<int>(type));
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "ClientContext->ClientConnectionArray[%d] : %p", static_cast<int>(type),
                 static_cast<void*>(taken.get()));
        return NUVARI_ERR_GENERAL;
    }
    std::shared_ptr<_CLIENT_TCP_CONNECTION> c;
    if (NuvariCore_Adb_ConnectionNew(c, false) < 0) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_ConnectionNew fail");
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_TRACE, 0, "NuvariCore_Adb_ConnectionNew success");
    // Filled before anything is forwarded or connected, so the slot is already taken for a second
    // request of this type while the port is being opened.
    slot.store(c);
    out = std::move(c);
    return NUVARI_OK;
}

// Once the slot is filled, each failure goes through dropDataPort, which leaves the slot free for
// another request.
long NuvariCore_Adb_ConnectMirvelCPort(CLIENT_SOCKET_TYPE type, uint32_t port,
                                       const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    if (NuvariCore_Socket_IsExistedClientSocketType(session, type)) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "ClientSocketType is already exist. ClientSocketType : %d",
                 static_cast<int>(type));
        return NUVARI_ERR_GENERAL;
    }
    std::shared_ptr<_CLIENT_TCP_CONNECTION> c;
    if (const long r = NuvariCore_Adb_MirvelPortConnectionNew(session, c, type); r < 0) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_MirvelConnectionNew fail. ClientID : %d, Error : %ld",
                 session->ClientID, r);
        return r;
    }
    c->ConnectionState = CONNECTION_STATE_CONNECTED;
    c->ClientSocketType = type;
    // Sized before adb is run, so a failed allocation costs no forwarding.
    if (!c->ConnectionDataQueue.setCapacity(MirvelPacketReader::kConnectionCapacity)) {
        dropDataPort(session, type, c);
        return NUVARI_ERR_ALLOC;
    }
    if (NuvariCore_Adb_SetForwarding(c, session->USBDeviceID, port) < 0) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_SetForwarding fail. ClientID : %d, ClientSocketType : %d",
                 session->ClientID, static_cast<int>(type));
        dropDataPort(session, type, c);
        return NUVARI_ERR_GENERAL;
    }
    // The counter holds the tries still to come: it starts at 5, and a failure at 0 gives up
    // without another pause. The forwarding and the socket stay the same throughout.
    for (int left = kDataPortAttempts - 1;; --left) {
        if (!connectNow(*c)) break;
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "Mirvel Port(adb) Open fail. Retry Count : %d", left);
        if (left == 0) {
            dropDataPort(session, type, c);
            return NUVARI_ERR_GENERAL;
        }
        NuvariCore_Sleep(kDataPortRetryPause);
    }
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_TRACE, 0, "Mirvel Port(adb) Open Success");
    ByteBuffer buffer = BufferPool::malloc(kReceiveBufferSize);
    if (!buffer) {
        dropDataPort(session, type, c);
        return NUVARI_ERR_ALLOC;
    }
    // A screen port left with a smaller buffer than asked for still streams.
    if (port == kUsbScreenPort)
        NuvariCore_USB_RaiseScreenSendBuffer(c->tcp.pClientSocket->socket.native_handle(), DBG_AREA_ADB);
    // The connection is added before its read starts, so nothing is read from one that has not
    // been added. Ownership of the buffer moves to the shared pointer given to the read.
    NuvariCore_Socket_ConnectionAdd(c);
    NuvariCore_Socket_StartRead(session, c, std::shared_ptr<uint8_t[]>(buffer.release()));
    return NUVARI_OK;
}
