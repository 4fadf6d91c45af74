/*
 * Each connection is served by a read loop: a completed receive goes through the connection's
 * ring, the packets cut from it are handed to the request processor in turn, and then the next
 * receive starts with the same buffer. A failed write, a failed read on a connection still in its
 * slot, or a stream that cannot be cut brings the whole session down. Several connections may fail
 * at nearly the same time, so the flags TornDown and StopNotified on the session let the first
 * caller through and turn the others away. Sockets are closed and slots emptied under the client
 * list lock, which is released before the session's end steps run.
 */
#include "receive_path.h"

#include <algorithm>
#include <exception>

#include "client.h"
#include "connection.h"
#include "global.h"
#include "module_seams.h"
#include "notification.h"
#include "nuvari_air/air_link.h"
#include "request_processor.h"
#include "session_end.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// Asio reports eof when the peer closed its side in order; a reset or a cancelled operation has
// another code and takes the error branch of both handlers.
bool isEndOfFile(const boost::system::error_code& error) {
    return error == boost::asio::error::eof;
}

// The limit is copied out, so the lock is not held while the caller compares it with the number of
// devices.
uint32_t maxClientNum() {
    std::lock_guard<std::mutex> g(Global.Clients.MaxClientNumLock);
    return Global.Clients.MaxClientNum;
}

void signalDeviceChange() {
    if (_EVENT_ITEM* event = Global.DeviceChangeEvent.get()) NuvariCore_Event_WakeupSignal(event);
}

// The trace of a failed state change differs between the receive and the send side.
constexpr const char* kReadUpdateStatusFail = "NuvariCore_Client_UpdateStatus fail. tmErr %ld";
constexpr const char* kWriteUpdateStatusFail = "NuvariCore_Client_UpdateStatus fail";

// A connection of the session failed: the whole session comes down, and the
// engine goes back to waiting for a device.
void tearDownSession(const std::shared_ptr<_CLIENT_CONTEXT>& session, const char* updateStatusFail) {
    // Every other connection of the session fails after the first and comes
    // here too, as does every write still queued on them: once is enough.
    if (session->TornDown.exchange(1) != 0) return;
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "ClientID : %d, session torn down", session->ClientID);
    // Told before the sockets close. NuvariCore_Socket_DisconnectConnection tells it again when it
    // closes one, and StopNotified makes that second call do nothing.
    NuvariCore_Socket_NotifySessionStop(session);
    // Read once, so that the removal under the lock and the USB step at the end decide on the same
    // value.
    const uint32_t networkType = session->ClientNetworkType;
    bool removed = false;
    {
        // This mutex is not recursive: no caller may come here holding it, and what runs in this
        // block must not take it again.
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        // Must come before the slots are emptied, since it finds the sockets through them.
        NuvariCore_Socket_DisconnectConnection(session);
        // The exchange empties a slot and takes its connection in one step, so two paths cannot
        // both take the same one out of it.
        for (auto& slot : session->ClientConnectionArray)
            if (auto c = slot.exchange(nullptr)) NuvariCore_Socket_ConnectionRemove(c);
        // Those a later connection of the device took the slot from go with
        // it: nothing would close them after this, nor take them off the list.
        NuvariCore_Socket_CloseBoundConnections(session);
        // A USB session stays for its monitoring thread to reopen the ports.
        if (networkType == CLIENT_NETWORK_WIFI) removed = NuvariCore_Client_Remove_WithoutLock(session);
        if (const long r = NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_INITIALIZING); r < 0)
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, updateStatusFail, r);
    }
    // Left until the list lock is released: stopping a thread that was itself waiting for that
    // lock could otherwise hang.
    if (removed) NuvariCore_Client_USBC_MonitoringThreadStop(session);
    // A session whose device sent STOP ended then; the end of its connections
    // only closes them.
    NuvariCore_Session_RunEndSteps(session);
    // Cleared last, so that a monitoring thread that sees it change finds the old connections gone
    // and the end steps done.
    if (networkType == CLIENT_NETWORK_ITUNES_USB || networkType == CLIENT_NETWORK_ADB_USB)
        session->USBCMonitoringthreadWait = 0;
}

template <class Socket>
void readInto(const std::shared_ptr<Socket>& socket, const std::shared_ptr<_CLIENT_CONTEXT>& session,
              const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, std::shared_ptr<uint8_t[]> buffer) {
    // Posted to the socket's own loop, so the receive is started there whichever thread asks. The
    // captured pointers keep session, connection, socket and buffer alive until the completion has
    // run.
    NuvariCore_Loop_Run(socket->loop, [socket, session, connection, buffer = std::move(buffer)]() mutable {
        // Taken before the buffer is moved into the completion below: both are arguments of one
        // call, whose order of evaluation is not fixed, so buffer.get() there could already give
        // null.
        uint8_t* data = buffer.get();
        // No more than the ring has room for beside the part of a packet it
        // holds: a read it cannot take would cut the stream at a random point.
        // Cutting leaves room whenever the connection goes on.
        const size_t room = connection->ConnectionDataQueue.room();
        // With 300000 bytes of room at most 300000 are read; with 2000000 the buffer's 1048576 is
        // the limit. With no room the full size is asked for, since a read of zero bytes would
        // complete at once with nothing and be started again without end.
        socket->socket.async_read_some(
            boost::asio::buffer(data, room > 0 ? std::min<size_t>(room, kReceiveBufferSize) : kReceiveBufferSize),
            [session, connection, buffer = std::move(buffer), socket](const boost::system::error_code& error,
                                                                      size_t bytes) mutable {
                // An exception that leaves an Asio handler comes out of the loop's run call, and
                // could stop the service of other connections on the same loop.
                try {
                    NuvariCore_Socket_OnRead(session, connection, std::move(buffer), bytes, error);
                } catch (const std::exception& e) {
                    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "receive handler exception: %s", e.what());
                }
            });
    });
}

}  // namespace

bool NuvariCore_Socket_StartRead(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                 const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                 std::shared_ptr<uint8_t[]> buffer) {
    // Loaded once, so the choice stays the same even if the type changes meanwhile. When the
    // result is false no receive is pending, and the buffer is let go with the parameter.
    switch (connection->ConnectionType.load()) {
        case CONNECTION_TYPE_TCP:
            if (!connection->tcp.pClientSocket) return false;
            readInto(connection->tcp.pClientSocket, session, connection, std::move(buffer));
            return true;
        case CONNECTION_TYPE_STREAM:
            if (!connection->stream.pClientSocket) return false;
            readInto(connection->stream.pClientSocket, session, connection, std::move(buffer));
            return true;
        default:
            return false;
    }
}

void NuvariCore_Socket_OnRead(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                              const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                              std::shared_ptr<uint8_t[]> buffer, size_t bytes, const boost::system::error_code& error) {
    if (!error) {
        // The loop reads at most the buffer's size; anything else is not a receive of ours.
        if (bytes > static_cast<size_t>(kReceiveBufferSize)) bytes = 0;
        if (bytes > 0) {
            // Parsing is finished before the next receive starts. That keeps the packets in
            // arrival order and lets the one buffer be used again.
            if (const long r = NuvariCore_Socket_MirvelPacketParser(session, connection, buffer.get(), bytes); r < 0) {
                NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_MirvelPacketParserss fail. tmErr : %ld",
                         r);
                // This calls back into NuvariCore_Socket_OnRead with an error, which runs the
                // failure path below; returning here keeps a new receive from being started on the
                // closed connection.
                NuvariCore_Socket_EndUnreadableStream(session, connection);
                return;
            }
        }
        if (!NuvariCore_Socket_StartRead(session, connection, std::move(buffer)))
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Unusable ConnectionType : %d",
                     static_cast<int>(connection->ConnectionType.load()));
        return;
    }

    {
        // The block ends before the teardown, which takes this same lock.
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        if (connection->ConnectionType == CONNECTION_TYPE_TCP && connection->tcp.Endpoint) {
            const std::string address = NuvariCore_Socket_PeerAddress(*connection);
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 1,
                     "Connection(CONNECTION_TYPE_TCP) addr : %s, port : %d, localPort : %d", address.c_str(),
                     static_cast<int>(connection->tcp.Endpoint->port()), static_cast<int>(connection->LocalPort));
        }
    }
    if (isEndOfFile(error)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "Socket Disconnected");
        signalDeviceChange();
    } else {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Read - Error No : %d, Msg : %s", error.value(),
                 error.message().c_str());
    }
    if (!session) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "ClientContext is Null. Do nothing");
        return;
    }
    // A connection a later one of the device superseded in its slot (a leftover
    // of an attempt before, swept in with the rest) is no reason to end the session.
    if (session->TornDown == 0 && NuvariCore_Client_Connection(*session, connection->ClientSocketType) != connection) {
        // TornDown is looked at first because a teardown empties the slots, after which every
        // connection of the session would look superseded. Those go on to tearDownSession and
        // return at its flag.
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "ClientID : %d, a superseded connection ended, ClientSocketType : %d",
                 session->ClientID, static_cast<int>(connection->ClientSocketType.load()));
        // Only this connection is closed and taken off the list; the one that now holds the slot
        // goes on working.
        NuvariCore_Socket_ConnectionDelete(connection);
        NuvariCore_Socket_ConnectionRemove(connection);
        return;
    }
    tearDownSession(session, kReadUpdateStatusFail);
}

void NuvariCore_Socket_OnWrite(const boost::system::error_code& error, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                               const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, ByteBuffer packet,
                               size_t bytes) {
    (void)connection;
    // Released before anything else, so the packet's memory is not held through a teardown or a
    // wait for the lock.
    packet.reset();
    if (!error) {
        if (session) {
            // The lock covers the test of ClientInfo as well as the addition, so the info cannot
            // be replaced between the two by a thread that takes the same lock. Failed sends add
            // nothing to the count.
            std::lock_guard<std::mutex> g(session->ClientInfoLock);
            if (session->ClientInfo) session->ClientInfo->DeviceInfo.DataTransferSize += bytes;
        }
        return;
    }
    if (isEndOfFile(error)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "Socket Disconnected");
        signalDeviceChange();
    } else {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Write - Error No : %d  Error Msg : %s", error.value(),
                 error.message().c_str());
    }
    if (!session) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "ClientContext is Null. Do nothing");
        return;
    }
    tearDownSession(session, kWriteUpdateStatusFail);
}

long NuvariCore_Socket_MirvelPacketParser(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                          const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                          const uint8_t* bytes, size_t count) {
    MirvelPacketReader& ring = connection->ConnectionDataQueue;
    // A failed append ends the call before anything is cut.
    if (const long r = ring.append(bytes, count); r < 0) return r;
    MirvelPacket packet;
    // One receive may complete several packets or none. The loop runs until the ring needs more
    // bytes, and the start of an unfinished packet stays there for the next call.
    for (;;) {
        const CutResult cut = ring.cut(packet);
        if (cut == CutResult::NeedMore) break;
        // Packets cut earlier in this call have already been handled; only what follows is lost
        // with the connection.
        if (cut == CutResult::TooLarge) return NUVARI_ERR_RECEIVE_BUFFER_FULL;
        // A dropped one neither reaches the processor nor counts as a sign of life, and cutting
        // goes on behind it.
        if (cut == CutResult::Dropped) continue;
        // Any packet shows the device is there: keep-alives sent so far are answered.
        if (session) session->KeepAliveSince = kNever;
        // In state 0 packets are still cut and then discarded, so the ring empties and the stream
        // stays aligned for later.
        if (Global.NuvariCoreState != 0) {
            const long r = NuvariCore_Socket_MirvelPacketProccessor(session, connection, packet.payload.get(),
                                                                    static_cast<int>(packet.size()),
                                                                    packet.header.MajorType, packet.header.MinorType);
            // A request that fails is only traced: the framing is intact, so the next packet can
            // still be read. The result of this method speaks of the stream, not of the requests.
            if (r < 0)
                NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_MirvelPacketProccessor fail.(%ld)", r);
        } else {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "NUVARICORE_STATE_NOT_READY");
        }
        // The processor gets a bare pointer that is good until here; what it needs later it has to
        // copy, as NuvariCore_Socket_DeferWhileBusy does.
        packet.payload.reset();
    }
    return NUVARI_OK;
}

void NuvariCore_Socket_EndUnreadableStream(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                           const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
             "ClientID : %d, ClientSocketType : %d, stream cannot be framed; connection closed",
             session ? static_cast<int>(session->ClientID) : -1, static_cast<int>(connection->ClientSocketType.load()));
    // Closed here and not left to the teardown: without a session, or with one already torn down,
    // the call below returns without closing anything.
    NuvariCore_Socket_ConnectionDelete(connection);
    // The end of the connection as if the device had closed it: its session
    // comes down the same way.
    NuvariCore_Socket_OnRead(session, connection, nullptr, 0, boost::asio::error::message_size);
}

long NuvariCore_Socket_PushBuffer(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, const uint8_t* bytes,
                                  size_t count) {
    if (!connection) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "USBCConnection is NULL");
        return NUVARI_ERR_GENERAL;
    }
    MirvelPacketReader& ring = connection->ConnectionDataQueue;
    // No packet is cut here, so the bytes stay in the ring until something else cuts them.
    if (!ring.push(bytes, count)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
                 "ConnectionDataQueue is full. QueueSize : %zu, QueueCapacity : %zu, ReceivedSize : %zu", ring.size(),
                 ring.capacity(), count);
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_VERB, 0,
             "Complete data push. QueueSize : %zu, QueueCapacity : %zu, ReceivedSize : %zu", ring.size(),
             ring.capacity(), count);
    return NUVARI_OK;
}

// Takes no list lock itself, because tearDownSession calls it with that lock held.
bool NuvariCore_Socket_DisconnectConnection(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    if (!session) return false;
    const bool android = session->ClientNetworkType == CLIENT_NETWORK_ADB_USB;
    bool closed = false;
    for (auto& slot : session->ClientConnectionArray) {
        // The local pointer keeps the connection alive even if another thread empties the slot
        // during the loop.
        const auto c = slot.load();
        if (!c) continue;
        if (c->tcp.pClientSocket) {
            // The |= always makes the call; a short-circuiting || would skip closing once one
            // socket had been closed.
            closed |= NuvariCore_Socket_Shutdown_Close(c->tcp.pClientSocket);
            if (android) NuvariCore_Adb_RemoveForwarding(c, session->USBDeviceID);
        }
        if (c->stream.pClientSocket) closed |= NuvariCore_Socket_Shutdown_Close(c->stream.pClientSocket);
    }
    // The control connection is closed too but does not count in the result: if it alone was open,
    // the application is not told and false is returned.
    if (const auto control = session->USBCConnection.load()) {
        if (control->tcp.pClientSocket) {
            NuvariCore_Socket_Shutdown_Close(control->tcp.pClientSocket);
            if (android) NuvariCore_Adb_RemoveForwarding(control, session->USBDeviceID);
        }
        NuvariCore_Socket_Shutdown_Close(control->stream.pClientSocket);
    }
    if (closed) {
        NuvariCore_Socket_NotifySessionStop(session);
        signalDeviceChange();
    }
    return closed;
}

std::optional<long> NuvariCore_Socket_DisableDisplayWhenNobodyIsLeft() {
    // An empty result means there was nothing to do, which the caller can tell from a 0 returned
    // by the switch-off itself.
    if (NuvariCore_Client_IsExistConnectedDevice() || !NuvariCore_Display_IsEnabledVirtualDisplay()) return std::nullopt;
    return NuvariCore_Display_DisableVirtualDisplay();
}

std::optional<long> NuvariCore_Socket_ReopenPortsWhenRoom() {
    // With a limit of 2, one connected device lets the ports open and two do not. The limit is
    // widened to the signed type so that the comparison is not made in unsigned numbers.
    if (Global.NuvariCoreState != 1 ||
        NuvariCore_Client_GetCountConnectedDevice() >= static_cast<int64_t>(maxClientNum()))
        return std::nullopt;
    return NuvariCore_Air_OpenAcceptor();
}

void NuvariCore_Socket_EndSession(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    // The session must not be null here, although NuvariCore_Socket_DisconnectConnection accepts
    // that.
    if (session->ClientNetworkType == CLIENT_NETWORK_GOOGLE)
        NuvariCore_Google_ClientContext_Disconnect(session);
    else
        NuvariCore_Socket_DisconnectConnection(session);
}

void NuvariCore_Socket_NotifySessionStop(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    // The exchange gives back the old value: the first caller sees 0 and sends the notice, later
    // ones see 1 and return, even when they arrive together on different threads.
    if (session->StopNotified.exchange(1) != 0) return;
    NuvariCore_Notification_SendNoti(session->ClientID, NUVARI_NOTI_TYPE_INITIALIZE,
                                     NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP);
}
