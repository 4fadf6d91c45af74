/*
 * Opens an iOS device's control port and the data ports it asks for, each over its own multiplexer
 * connection that is first connected and then forwarded to a port on the device. The monitoring
 * thread repeats the control-port opening, which ends by starting the reader; the requests it
 * reads come back through kIosControlLink to the data-port opener. The two sides share the
 * session's connection slots, which are atomic and hold the connections. An opening that fails
 * before its connection is in use deletes it and frees its slot, so that a later attempt starts
 * clean.
 */
#include "ios_session.h"

#include <mutex>

#include "client.h"
#include "connection.h"
#include "global.h"
#include "receive_path.h"
#include "status.h"
#include "trace/trace.h"
#include "usb_device_manager.h"
#include "usbmux_link.h"

namespace {

// Device port for the control connection alone; the numbers of data ports come from the device's
// requests.
constexpr uint16_t kIosControlPort = 5110;
// A data port with this number has its socket's send buffer raised before it connects.
constexpr uint32_t kIosScreenPort = 5113;
constexpr int32_t kWaitingPause = 1000;  // milliseconds, while all data ports are open

// The last forwarding error of a control-port opening on any iOS session: the
// same error again is not traced. It only decides about a trace line.
std::atomic<long> g_lastForwardingError{0};

// A data port that could not be opened leaves nothing behind: its slot is
// free for the device's next request for that socket type.
void dropDataPort(const std::shared_ptr<_CLIENT_CONTEXT>& session, CLIENT_SOCKET_TYPE type,
                  const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    // A copy, because a failed compare_exchange overwrites its expected value. The slot is cleared
    // only while it still holds this connection, so one that has taken its place meanwhile stays.
    auto expected = connection;
    session->ClientConnectionArray[type].compare_exchange_strong(expected, nullptr);
    NuvariCore_Socket_ConnectionDelete(connection);
}

}  // namespace

// The last member is null because there is no separate route to take down when the control
// connection is lost; controlLost in usb_control_port.cpp tests for that before calling.
const UsbControlLink kIosControlLink{CLIENT_NETWORK_ITUNES_USB, NuvariCore_iTunes_ConnectMirvelCPort, nullptr};

long NuvariCore_USB_PrepareAppleDevice() {
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_VERB, 0, "========== NuvariCore_USB_PrepareAppleDevice ==>");
    const long r = NuvariCore_iTunes_StartListenLink(false, 0);
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_VERB, 0, "<== NuvariCore_USB_PrepareAppleDevice ==========");
    return r;
}

// Holds the session by value, so it stays alive as long as the thread runs. The run flag is tested
// at the bottom of the loop, so one pass is made even if the flag is already clear.
void NuvariCore_iTunes_USBC_MonitoringThread(std::shared_ptr<_CLIENT_CONTEXT> session) {
    if (!session) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "ClientContext is null");
        return;
    }
    do {
        // Set by NuvariCore_USBC_Dispatch once the session is ready. The continue jumps to the
        // loop's condition, so a stop during the pause still ends the thread.
        if (session->USBCMonitoringthreadWait) {
            NuvariCore_USB_SleepWhileRunning(session->USBCMonitoringthreadRun, kWaitingPause);
            continue;
        }
        // Success (0) goes round again without a pause; the next call then finds the port open,
        // returns 5, and that non-zero result brings the pause. Failures wait the same interval
        // before the next attempt.
        if (NuvariCore_iTunes_OpenUSBCPort(session, &session->USBCMonitoringthreadRun) != 0)
            NuvariCore_USB_SleepWhileRunning(session->USBCMonitoringthreadRun, session->USBCMonitoringInterval);
    } while (session->USBCMonitoringthreadRun);
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "NuvariCore_iTunes_USBC_MonitoringThread end.");
}

long NuvariCore_iTunes_OpenUSBCPort(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                    const std::atomic<uint8_t>* running) {
    if (const auto control = session->USBCConnection.load();
        control && control->stream.pClientSocket && control->stream.pClientSocket->open && session->ClientState > 0)
        return 5;
    // Data ports opened through the previous control connection end before a new one is made. The
    // exchange empties a slot and takes its connection in one step, so two threads cannot both
    // take the same one out.
    for (auto& slot : session->ClientConnectionArray) {
        if (const auto c = slot.exchange(nullptr)) {
            NuvariCore_Socket_ConnectionRemove(c);
            NuvariCore_Socket_ConnectionDelete(c);
        }
    }
    if (const auto old = session->USBCConnection.exchange(nullptr)) NuvariCore_Socket_ConnectionDelete(old);

    std::shared_ptr<_CLIENT_TCP_CONNECTION> control;
    if (const long r = NuvariCore_iTunes_MuxdConnectionNew(control, true); r < 0) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_USBCConnectionNew fail");
        return r;
    }
    boost::system::error_code ec;
    if (!NuvariCore_iTunes_MuxdConnect(control, ec, running)) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "Mirvel(Muxd) Open error, connect_error: %d (%s)", ec.value(),
                 ec.message().c_str());
        NuvariCore_Socket_ConnectionDelete(control);
        return NUVARI_ERR_GENERAL;
    }
    if (const long r = NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_USBC_OPENED); r < 0) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_Client_UpdateStatus fail");
        NuvariCore_Socket_ConnectionDelete(control);
        return r;
    }
    if (const long r =
            NuvariCore_iTunes_SetForwarding(session, control, session->USBDeviceID, kIosControlPort, running);
        r < 0) {
        // exchange returns the previous error, so only a change is traced: -1, -1, -10 gives lines
        // for the first and third. The initial 0 never equals a negative r, so the first error is
        // traced.
        if (g_lastForwardingError.exchange(r) != r) {
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "SetForwarding error : %ld, ClientID: %d", r, session->ClientID);
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "if same error occurs, log will not be printed");
        }
        NuvariCore_Socket_ConnectionDelete(control);
        // Nothing is open: the session waits, as before the attempt, for the next one.
        NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_INITIALIZING);
        return NUVARI_ERR_GENERAL;
    }
    session->USBCConnection.store(control);
    // A session that ended meanwhile (its device detached) was closed before
    // this connection was its own: nobody else would let go of it. Looked at
    // after the store, so that an end that comes later finds it to close.
    if (session->Removed) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "ClientID : %d, session ended while its control port opened",
                 session->ClientID);
        auto expected = control;
        session->USBCConnection.compare_exchange_strong(expected, nullptr);
        NuvariCore_Socket_ConnectionDelete(control);
        NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_INITIALIZING);
        return NUVARI_ERR_GENERAL;
    }
    if (const long r = NuvariCore_Client_UpdateStatus(session, CLIENT_NETWORK_ITUNES_USB); r < 0) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_Client_UpdateStatus fail. ClientID : %d, Error Code : %ld",
                 session->ClientID, r);
        return r;
    }
    if (const long r = NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_USBC_OPENED); r < 0) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_Client_UpdateStatus fail");
        return r;
    }
    // Must come after the store above: the reader takes its connection from
    // session->USBCConnection and fails when that is empty.
    if (const long r = NuvariCore_iTunes_ReadAsyncUSBCPort(session); r < 0) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_ReadAsyncUSBCPort fail");
        return r;
    }
    return NUVARI_OK;
}

long NuvariCore_iTunes_ReadAsyncUSBCPort(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    return NuvariCore_USBC_StartRead(kIosControlLink, session);
}

// Reserves the slot before the connection is opened, so another request for the same type is
// refused while this one is in progress. On success the slot and out share the connection, and a
// caller that fails later must free the slot; on failure out is left as it was.
long NuvariCore_iTunes_MirvelPortMuxdConnectionNew(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                   std::shared_ptr<_CLIENT_TCP_CONNECTION>& out,
                                                   CLIENT_SOCKET_TYPE type) {
    // type indexes the array below, so the range test has to come first.
    if (type >= kClientConnectionSlots) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_MirvelPortMuxdConnectionNew fail. SocketType : %d",
                 static_cast<int>(type));
        return NUVARI_ERR_GENERAL;
    }
    auto& slot = session->ClientConnectionArray[type];
    if (const auto taken = slot.load()) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_MirvelPortMuxdConnectionNew fail. SocketType : %d",
                 static_cast<int>(type));
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "ClientContext->ClientConnectionArray[%d] : %p",
                 static_cast<int>(type), static_cast<void*>(taken.get()));
        return NUVARI_ERR_GENERAL;
    }
    std::shared_ptr<_CLIENT_TCP_CONNECTION> c;
    if (NuvariCore_iTunes_MuxdConnectionNew(c, false) < 0) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_MuxdConnectionNew fail");
        return NUVARI_ERR_GENERAL;
    }
    slot.store(c);
    out = std::move(c);
    return NUVARI_OK;
}

// Reached from NuvariCore_USBC_Dispatch through kIosControlLink; a negative result makes it answer
// the device with result 0. Once the slot is taken, every failure goes through dropDataPort,
// without which the device's next request for this type would find the slot occupied.
long NuvariCore_iTunes_ConnectMirvelCPort(CLIENT_SOCKET_TYPE type, uint32_t port,
                                          const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "ClientID : %d, ClientSocketType : %d, PortNum: %d", session->ClientID,
             static_cast<int>(type), static_cast<int>(port));
    if (NuvariCore_Socket_IsExistedClientSocketType(session, type)) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "error, ClientSocketType: %d, already exists", static_cast<int>(type));
        return NUVARI_ERR_GENERAL;
    }
    std::shared_ptr<_CLIENT_TCP_CONNECTION> c;
    if (NuvariCore_iTunes_MirvelPortMuxdConnectionNew(session, c, type) < 0) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_MirvelConnectionNew, error: %ld", NUVARI_ERR_GENERAL);
        return NUVARI_ERR_GENERAL;
    }
    // Works on the native handle before the connect, so the new connection must already have an
    // open socket. Other ports skip the call through the short circuit.
    if (port == kIosScreenPort &&
        !NuvariCore_USB_RaiseScreenSendBuffer(c->stream.pClientSocket->socket.native_handle(), DBG_AREA_ITUNES)) {
        dropDataPort(session, type, c);
        return NUVARI_ERR_GENERAL;
    }
    boost::system::error_code ec;
    if (!NuvariCore_iTunes_MuxdConnect(c, ec)) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "Mirvel(Muxd) Open error, connect_error: %d (%s)", ec.value(),
                 ec.message().c_str());
        dropDataPort(session, type, c);
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "Mirvel(Muxd) Open Success. ClientID : %d, ClientSocketType : %d, PortNum : %d",
             session->ClientID, static_cast<int>(type), static_cast<int>(port));
    c->ConnectionState = CONNECTION_STATE_CONNECTED;
    c->ClientSocketType = type;
    // The ring needs its capacity before the first read is started below, since received bytes are
    // gathered in it.
    if (!c->ConnectionDataQueue.setCapacity(MirvelPacketReader::kConnectionCapacity)) {
        dropDataPort(session, type, c);
        return NUVARI_ERR_ALLOC;
    }
    // The cast loses nothing for requests from Dispatch, which refuses ports outside 1 to 65535;
    // unchecked, 65537 would turn into 1.
    if (const long r = NuvariCore_iTunes_SetForwarding(session, c, session->USBDeviceID, static_cast<uint16_t>(port));
        r < 0) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_SetForwarding, error: %ld", r);
        dropDataPort(session, type, c);
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1,
             "NuvariCore_iTunes_SetForwarding Success. ClientID : %d, ClientSocketType : %d, PortNum: %d",
             session->ClientID, static_cast<int>(type), static_cast<int>(port));
    // Allocated before the connection is added: dropDataPort only frees the slot and deletes,
    // while an added connection also needs NuvariCore_Socket_ConnectionRemove, as in
    // NuvariCore_iTunes_OpenUSBCPort.
    ByteBuffer buffer = BufferPool::malloc(kReceiveBufferSize);
    if (!buffer) {
        dropDataPort(session, type, c);
        return NUVARI_ERR_ALLOC;
    }
    NuvariCore_Socket_ConnectionAdd(c);
    NuvariCore_Socket_StartRead(session, c, std::shared_ptr<uint8_t[]>(buffer.release()));
    return NUVARI_OK;
}
