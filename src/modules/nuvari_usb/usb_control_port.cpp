#include "usb_control_port.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "client.h"
#include "connection.h"
#include "global.h"
#include "packet_sender.h"
#include "receive_path.h"
#include "status.h"
#include "trace/trace.h"

namespace {

constexpr size_t kHeaderSize = __MIRVEL_HEADER::kSize;
constexpr size_t kRequestSize = 8;
// The reply's error code when the Mac serves as many devices as it may.
constexpr int32_t kConnectionLimitError = 9;

// The last read error traced on a control connection: the same error again
// is traced only once, until a read leaves less than a header buffered.
// Used on the USB event loop's thread only.
int last_error = 0;

uint32_t maxClientNum() {
    std::lock_guard<std::mutex> g(Global.Clients.MaxClientNumLock);
    return Global.Clients.MaxClientNum;
}

// Calls use with the control connection's socket, TCP (Android) or local
// stream (iOS); false when it has none.
template <class Use>
bool withControlSocket(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& control, Use&& use) {
    if (!control) return false;
    if (const auto tcp = control->tcp.pClientSocket) {
        use(tcp);
        return true;
    }
    if (const auto stream = control->stream.pClientSocket) {
        use(stream);
        return true;
    }
    return false;
}

// Queues the 15-byte packet on the control connection, behind what it still
// writes and under the cap every connection has: a device that asks without
// reading the answers is cut off. A failed write is traced once per
// connection; the receive side notices the loss.
bool writeControlPacket(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                        const std::shared_ptr<_CLIENT_TCP_CONNECTION>& control, ByteBuffer packet) {
    if (!packet || !session || !control) return false;
    const size_t length = mirvelPacketLength(packet.get());
    return NuvariCore_Socket_Enqueue(
        control, std::move(packet), length, [session, control](const boost::system::error_code& error, size_t, ByteBuffer) {
            if (!error || error == boost::asio::error::operation_aborted || control->WriteFailureTraced) return;
            control->WriteFailureTraced = true;
            const int localPort = session->USBCConnection.load() ? static_cast<int>(control->LocalPort) : -1;
            if (error == boost::asio::error::eof)
                NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "Disconnected. ClientID : %d, LocalPort : %d", session->ClientID,
                         localPort);
            else
                NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "Write - Error No : %d, Msg : %s, ClientID : %d, LocalPort : %d",
                         error.value(), error.message().c_str(), session->ClientID, localPort);
        });
}

// A request refused without opening anything: the first of a run on the
// connection is traced, the others only counted, so that a device repeating
// one cannot fill the trace. true for the first.
bool firstRefusal(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& control) {
    if (!control) return true;
    if (control->RefusedRequests < UINT32_MAX) ++control->RefusedRequests;
    return control->RefusedRequests == 1;
}

// The run of refusals ends (a request carried out, the connection's end): its
// count, when there were more than the one traced.
void endRefusals(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& control, const _CLIENT_CONTEXT& session) {
    if (!control) return;
    const uint32_t refused = std::exchange(control->RefusedRequests, 0);
    if (refused > 1)
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "%u requests refused in a row. ClientID : %d", refused, session.ClientID);
}

void readInto(const UsbControlLink& link, const std::shared_ptr<_CLIENT_CONTEXT>& session,
              const std::shared_ptr<_CLIENT_TCP_CONNECTION>& control, std::shared_ptr<uint8_t[]> buffer) {
    withControlSocket(control, [&](const auto& socket) {
        NuvariCore_Loop_Run(socket->loop, [&link, socket, session, control, buffer = std::move(buffer)]() mutable {
            uint8_t* data = buffer.get();
            // No more than the ring has room for beside the part of a request it
            // holds: bytes read and then dropped would cut the requests after them
            // at the wrong places.
            const MirvelPacketReader& ring = control->ConnectionDataQueue;
            const size_t room = ring.capacity() - ring.size();
            socket->socket.async_read_some(
                boost::asio::buffer(data, room > 0 ? std::min<size_t>(room, kReceiveBufferSize) : kReceiveBufferSize),
                [&link, session, control, buffer = std::move(buffer), socket](const boost::system::error_code& error,
                                                                             size_t bytes) mutable {
                    NuvariCore_USBC_OnRead(link, session, control, std::move(buffer), bytes, error);
                });
        });
    });
}

// The control connection is gone: its route goes, the session falls back to
// waiting for the monitoring thread to open the control port again. Data ports
// opened through it end with it, so that nothing is left streaming to a device
// whose control port is lost; the receive path then tears the session down.
void controlLost(const UsbControlLink& link, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                 const std::shared_ptr<_CLIENT_TCP_CONNECTION>& control) {
    if (session->USBCConnection.load() != control) return;
    if (link.controlLost) link.controlLost(session, control);
    const bool dataPorts = std::any_of(session->ClientConnectionArray.begin(), session->ClientConnectionArray.end(),
                                       [](const ConnectionSlot& slot) { return slot.load() != nullptr; });
    if (dataPorts) {
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        NuvariCore_Socket_DisconnectConnection(session);
    }
    NuvariCore_Socket_Shutdown_Close(control->tcp.pClientSocket);
    NuvariCore_Socket_Shutdown_Close(control->stream.pClientSocket);
    if (NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_INITIALIZING) < 0)
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Client_UpdateStatus fail");
    auto expected = control;
    session->USBCConnection.compare_exchange_strong(expected, nullptr);
}

}  // namespace

ControlCut NuvariCore_USBC_CutRequest(MirvelPacketReader& ring, UsbConnectionRequest& out) {
    uint8_t header[kHeaderSize];
    if (!ring.copyFront(header, kHeaderSize)) return ControlCut::NeedMore;
    __MIRVEL_HEADER h;
    if (!decodeRecord(std::span<const uint8_t>(header, kHeaderSize), h)) return ControlCut::Fatal;
    if (h.PacketSize > kControlRequestMaxPayload) return ControlCut::Fatal;
    const size_t total = kHeaderSize + h.PacketSize;
    uint8_t packet[kHeaderSize + kControlRequestMaxPayload];
    if (!ring.copyFront(packet, total)) return ControlCut::NeedMore;
    ring.discard(total);
    uint8_t request[kRequestSize] = {};
    std::copy_n(packet + kHeaderSize, std::min<size_t>(h.PacketSize, kRequestSize), request);
    out.port = le::get32(request);
    out.type = le::get32(request + 4);
    return ControlCut::Request;
}

bool NuvariCore_USBC_IsAcceptableRequest(const UsbConnectionRequest& request) {
    return request.type >= CLIENT_SOCKET_CONTROL && request.type <= CLIENT_SOCKET_CURSOR && request.port >= 1 &&
           request.port <= 65535;
}

long NuvariCore_USBC_StartRead(const UsbControlLink& link, const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    if (!session) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "ClientContext is null");
        return NUVARI_ERR_GENERAL;
    }
    const auto control = session->USBCConnection.load();
    if (!control || (!control->tcp.pClientSocket && !control->stream.pClientSocket)) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "USBCConnection is null");
        return NUVARI_ERR_GENERAL;
    }
    ByteBuffer buffer = BufferPool::malloc(kReceiveBufferSize);
    if (!buffer || !control->ConnectionDataQueue.setCapacity(MirvelPacketReader::kConnectionCapacity)) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "Socket buffer allocation failed.");
        return NUVARI_ERR_ALLOC;
    }
    readInto(link, session, control, std::shared_ptr<uint8_t[]>(buffer.release()));
    return NUVARI_OK;
}

long NuvariCore_USBC_OnRead(const UsbControlLink& link, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                            const std::shared_ptr<_CLIENT_TCP_CONNECTION>& control, std::shared_ptr<uint8_t[]> buffer,
                            size_t bytes, const boost::system::error_code& error) {
    if (error) {
        // The run of refusals ends with the connection, also one the monitoring
        // thread has replaced already.
        endRefusals(control, *session);
        if (session->USBCConnection.load() == control && error.value() != last_error)
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1,
                     "Read - Error No : %d, Msg : %s, ClientID : %d, LocalPort : %d (same error log will not be printed)",
                     error.value(), error.message().c_str(), session->ClientID, static_cast<int>(control->LocalPort));
        controlLost(link, session, control);
        last_error = error.value();
        return NUVARI_ERR_GENERAL;
    }
    if (bytes > static_cast<size_t>(kReceiveBufferSize)) bytes = 0;
    MirvelPacketReader& ring = control->ConnectionDataQueue;
    if (NuvariCore_Socket_PushBuffer(control, buffer.get(), bytes) < 0) {
        readInto(link, session, control, std::move(buffer));
        return NUVARI_ERR_GENERAL;
    }
    UsbConnectionRequest request;
    for (;;) {
        const ControlCut cut = NuvariCore_USBC_CutRequest(ring, request);
        if (cut == ControlCut::NeedMore) break;
        if (cut == ControlCut::Fatal) {
            // A length no request has: the stream cannot be trusted any further.
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "Control packet too long. ClientID : %d", session->ClientID);
            ring.clear();
            endRefusals(control, *session);
            controlLost(link, session, control);
            return NUVARI_ERR_GENERAL;
        }
        // What is still buffered from a connection the monitoring thread has
        // replaced (one cut off for not reading, say) is not served: its
        // answers and its refusals would go to the connection in its place.
        if (session->USBCConnection.load() != control) {
            ring.clear();
            break;
        }
        if (NuvariCore_USBC_Dispatch(link, control, static_cast<CLIENT_SOCKET_TYPE>(request.type), request.port,
                                     session) < 0)
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_USBC_Dispacher fail. conInfo.type : %d, conInfo.port : %d",
                     static_cast<int>(request.type), static_cast<int>(request.port));
    }
    if (ring.size() < kHeaderSize) last_error = 0;
    readInto(link, session, control, std::move(buffer));
    return NUVARI_OK;
}

long NuvariCore_USBC_Dispatch(const UsbControlLink& link, const std::shared_ptr<_CLIENT_TCP_CONNECTION>& control,
                              CLIENT_SOCKET_TYPE type, uint32_t port, const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    const auto connected = static_cast<uint32_t>(NuvariCore_Client_GetCountConnectedDevice());
    const uint32_t limit = maxClientNum();
    if (connected >= limit) {
        if (firstRefusal(control))
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_INFO, 1, "Connection Limited. currConnectedNum : %d, maxClientNum : %d",
                     static_cast<int>(connected), static_cast<int>(limit));
        NuvariCore_USBC_SendReply(session, control, 0, kConnectionLimitError);
        return NUVARI_OK;
    }
    // A port the engine does not open, or a role the session already has, is
    // answered at once: nothing is made for it.
    if (!NuvariCore_USBC_IsAcceptableRequest({port, type}) || NuvariCore_Socket_IsExistedClientSocketType(session, type)) {
        if (firstRefusal(control))
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "Refused request. SocketType : %d, Port : %d, ClientID : %d",
                     static_cast<int>(type), static_cast<int>(port), session->ClientID);
        NuvariCore_USBC_SendReply(session, control, 0, 0);
        return NUVARI_OK;
    }
    endRefusals(control, *session);
    const long r = link.openDataPort(type, port, session);
    if (r < 0) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_ConnectMirvelCPort fail. ClientID : %d", session->ClientID);
        // The device would otherwise wait for an answer that never comes.
        NuvariCore_USBC_SendReply(session, control, 0, 0);
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_TRACE, 0, "[ADB][FENN-132] Mirvel Port open success. ClientID : %d, PortNum : %d",
             session->ClientID, static_cast<int>(port));
    NuvariCore_USBC_SendReply(session, control, 1, 0);
    if (NuvariCore_Client_IsConnectedAllMirvelPort(session, nullptr, link.networkType) != NUVARI_OK) return r;
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_INFO, 1, "[ADB][FENN-132] All Mirvel Port opened. ClientID : %d", session->ClientID);
    if (const long u = NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_READY); u < 0) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Client_UpdateStatus fail. ClientID : %d, Error Code : %ld",
                 session->ClientID, u);
        return NUVARI_ERR_GENERAL;
    }
    session->USBCMonitoringthreadWait = 1;
    return NUVARI_OK;
}

bool NuvariCore_USBC_SendReply(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                               const std::shared_ptr<_CLIENT_TCP_CONNECTION>& control, uint8_t result,
                               int32_t errorCode) {
    return writeControlPacket(session, control, makeResponseResultPacket(MIRVEL_MINOR_CONNECT_PORT, result, errorCode));
}

int NuvariCore_USBC_SendKeepAlive(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    ResponseResult alive;
    alive.Result = 1;
    alive.ErrorCode = 0;
    return writeControlPacket(
               session, session ? session->USBCConnection.load() : nullptr,
               makeRecordPacket(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_SRV_CHECKCONNECTION, alive))
               ? 1
               : 0;
}
