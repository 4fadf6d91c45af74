/*
 * Creates, lists, finds and closes connections, and keeps the order and byte count of a
 * connection's unwritten packets. Closing and unlisting are separate steps: ConnectionDelete
 * closes the sockets but leaves the object listed, while ConnectionRemove unlists it and closes
 * nothing. Memory goes with the last shared pointer, whose deleter closes whatever is still open.
 * An atomic open flag on each socket lets just one of several closing callers do the work. The
 * connection list is used under ClientConnectionListLock and the session list under
 * ClientContextListLock; the removal by network type takes the session lock first, then the
 * connection lock.
 */
#include "connection.h"

#include <exception>
#include <new>

#include "client.h"
#include "global.h"
#include "module_seams.h"
#include "receive_path.h"
#include "status.h"
#include "trace/trace.h"

namespace tcp = boost::asio::ip;

namespace {

template <class S>
void closeNow(S& s) {
    // Errors land in ec and are ignored, so a socket that was never connected, whose shutdown
    // fails, is still closed. Shutdown has to come before close, as it needs an open descriptor.
    boost::system::error_code ec;
    s.socket.cancel(ec);
    s.socket.shutdown(boost::asio::socket_base::shutdown_both, ec);
    s.socket.close(ec);
}

template <class S>
bool shutdownClose(const std::shared_ptr<S>& s) {
    // The exchange reads and clears the flag in one step: if two threads close the same socket,
    // one gets true and goes on, the other gets false.
    if (!s || !s->open.exchange(false)) return false;
    // The lambda holds its own shared pointer, so the socket stays alive until the loop has run
    // the close, even if the caller lets go at once.
    NuvariCore_Loop_Run(s->loop, [s] { closeNow(*s); });
    return true;
}

// The close part of ConnectionDelete, also used by the deleter, which has no
// shared pointer any more.
void closeConnection(_CLIENT_TCP_CONNECTION& c) {
    // The call is true just for the one that really closed the socket, so the peer's address is
    // traced once however often a connection is closed.
    if (NuvariCore_Socket_Shutdown_Close(c.tcp.pClientSocket) && c.ConnectionType == CONNECTION_TYPE_TCP) {
        if (c.tcp.Endpoint)
            NuvariCore_Socket_PrintInformationAboutTcpEndpoint(*c.tcp.Endpoint);
        else
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "No connection addr (NULL Endpoint)");
    }
    // A connection without a stream socket has a null pointer here, which the call answers with
    // false.
    NuvariCore_Socket_Shutdown_Close(c.stream.pClientSocket);
}

// A socket released by its last owner: nothing else refers to it any more
// (every pending operation holds a reference), so it is closed right here.
template <class S>
void releaseSocket(S* s) {
    if (!s) return;
    s->open = false;
    // This runs even if the socket was closed earlier; on a closed socket the calls merely fill
    // the error code.
    closeNow(*s);
    delete s;
}

}  // namespace

// The packet is moved from only on success. After false the caller still holds it whole, its done
// function included, and has to deal with it.
bool SendQueue::push(OutgoingPacket& packet) {
    // One packet alone always goes: a frame's size is its sender's business.
    if (!packets.empty() && packet.length > kMaxQueuedBytes - queuedBytes) return false;
    queuedBytes += packet.length;
    packets.push_back(std::move(packet));
    return true;
}

// The queue must not be empty, since front() of an empty deque is undefined. The full length is
// taken off the count, however much of the packet was already sent.
OutgoingPacket SendQueue::pop() {
    OutgoingPacket front = std::move(packets.front());
    packets.pop_front();
    queuedBytes -= front.length;
    return front;
}

// The swap empties the live queue in one go, so the packets' done functions can run over the
// returned deque without disturbing it. The writing flag is left as it was.
std::deque<OutgoingPacket> SendQueue::takeAll() {
    std::deque<OutgoingPacket> all;
    all.swap(packets);
    queuedBytes = 0;
    return all;
}

CLIENT_SOCKET_TYPE NuvriCore_Socket_GetClientSocketType(uint32_t localPort) {
    // Below the base the difference would wrap; only the seven ports from 5110 have a role.
    if (localPort < kSocketTypePortBase || localPort - kSocketTypePortBase >= kClientConnectionSlots)
        return CLIENT_SOCKET_UNKNOWN;
    // For example, 5110 gives 0 and 5112 gives 2, while 5117 would give 7 and was turned away
    // above.
    return static_cast<CLIENT_SOCKET_TYPE>(localPort - kSocketTypePortBase);
}

// The caller's pointer is assigned only at the very end. On any allocation failure it keeps its
// old value, and the half-built connection is freed by its deleter, which copes with missing
// sockets.
long NuvariCore_Socket_ConnectionNew(std::shared_ptr<_CLIENT_TCP_CONNECTION>& out) {
    std::shared_ptr<_CLIENT_TCP_CONNECTION> c;
    try {
        // Should the shared pointer fail to allocate its own bookkeeping, it calls the deleter on
        // the new object before throwing, so nothing leaks.
        c = std::shared_ptr<_CLIENT_TCP_CONNECTION>(new _CLIENT_TCP_CONNECTION(),
                                                    NuvariCore_Socket_TcpConnection_Deleter);
    } catch (const std::bad_alloc&) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "SvcConnection allocation fail");
        return NUVARI_ERR_ALLOC;
    }
    try {
        c->tcp.pClientSocket =
            std::shared_ptr<TcpSocket>(new TcpSocket(Global.Loops.IoService), SPIP_TCP_SOCKET_Deleter);
    } catch (const std::bad_alloc&) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "ClientSocket allocation fail");
        return NUVARI_ERR_ALLOC;
    }
    try {
        c->tcp.Endpoint = std::shared_ptr<tcp::tcp::endpoint>(new tcp::tcp::endpoint(tcp::address_v4::any(), 0),
                                                              SPIP_TCP_ENDPOINT_Deleter);
    } catch (const std::bad_alloc&) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Endpoint allocation fail");
        return NUVARI_ERR_ALLOC;
    }
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_VERB, 0, "tcp socket %p", static_cast<void*>(c->tcp.pClientSocket.get()));
    out = std::move(c);
    return NUVARI_OK;
}

// Duplicates are not looked for: a connection added twice is listed twice, and one
// ConnectionRemove takes off just one of the entries.
void NuvariCore_Socket_ConnectionAdd(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    if (!connection) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "TcpConnection is null");
        return;
    }
    std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
    Global.Connections.ClientConnectionList.push_back(connection);
}

// Matches by the identity of the TCP socket object, not by address or port. The returned shared
// pointer keeps the connection alive after the lock is released, though it may be unlisted by
// then.
std::shared_ptr<_CLIENT_TCP_CONNECTION> NuvariCore_Socket_ConnectionFind(const std::shared_ptr<TcpSocket>& socket) {
    if (!socket) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Socket is null");
        return nullptr;
    }
    std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
    for (const auto& c : Global.Connections.ClientConnectionList) {
        if (c->tcp.pClientSocket == socket) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_VERB, 0, "Find matched connection");
            return c;
        }
    }
    return nullptr;
}

void NuvariCore_Socket_ConnectionRemove(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    if (!connection) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "TcpConnection is null");
        return;
    }
    // The state changes even when the connection turns out not to be on the list.
    connection->ConnectionState = CONNECTION_STATE_NOT_CONNECTED;
    std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
    auto& list = Global.Connections.ClientConnectionList;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == connection) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "Find and Remove matched service connection");
            // Erasing invalidates the iterator, so the loop has to end here.
            list.erase(it);
            return;
        }
    }
}

// May be called repeatedly, as sockets already closed are passed over. The connection's state and
// its place on the list stay as they are.
void NuvariCore_Socket_ConnectionDelete(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    if (!connection) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "ServiceConnection is null");
        return;
    }
    closeConnection(*connection);
}

bool NuvariCore_Socket_Shutdown_Close(const std::shared_ptr<TcpSocket>& socket) {
    return shutdownClose(socket);
}
bool NuvariCore_Socket_Shutdown_Close(const std::shared_ptr<StreamSocket>& socket) {
    return shutdownClose(socket);
}
bool NuvariCore_Socket_Shutdown_Close(const std::shared_ptr<UdpSocket>& socket) {
    return shutdownClose(socket);
}

bool NuvariCore_Socket_IsExistedClientSocketType(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                 CLIENT_SOCKET_TYPE type) {
    if (!session) return false;
    for (size_t i = 0; i < kClientConnectionSlots; ++i) {
        // Loading the slot takes a shared reference, so the connection cannot vanish between the
        // null check and the comparison, even if another thread empties the slot. The type stored
        // in the connection decides, not the slot's index.
        const auto c = session->ClientConnectionArray[i].load();
        if (c && c->ClientSocketType == type) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "index: %d, ClientSocketType: %d exists", static_cast<int>(i),
                     static_cast<int>(type));
            return true;
        }
    }
    return false;
}

std::string NuvariCore_Socket_AddressText(const tcp::address& address) {
    try {
        return address.to_string();
    } catch (const std::exception&) {
        return {};
    }
}

void NuvariCore_Socket_PrintInformationAboutTcpEndpoint(const tcp::tcp::endpoint& endpoint) {
    const std::string address = NuvariCore_Socket_AddressText(endpoint.address());
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "connection addr : %s, port : %d", address.c_str(),
             static_cast<int>(endpoint.port()));
}

std::string NuvariCore_Socket_PeerAddress(const _CLIENT_TCP_CONNECTION& connection) {
    if (connection.ConnectionType == CONNECTION_TYPE_GOOGLE) return connection.PeerJid;
    if (!connection.tcp.Endpoint) return {};
    return NuvariCore_Socket_AddressText(connection.tcp.Endpoint->address());
}

std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> NuvariCore_Socket_BoundConnections(
    const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> bound;
    std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
    // Bound is tested first because an unbound connection's weak pointer gives null, which would
    // equal a null session. A null session thus matches only bound connections whose session no
    // longer exists.
    for (const auto& c : Global.Connections.ClientConnectionList)
        if (c->Bound && c->BoundSession.lock() == session) bound.push_back(c);
    return bound;
}

void NuvariCore_Socket_CloseBoundConnections(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    // The loop walks a copy made under the list lock and released again. ConnectionRemove takes
    // that same non-recursive lock and erases from the list, so walking the list itself would
    // deadlock.
    for (const auto& c : NuvariCore_Socket_BoundConnections(session)) {
        NuvariCore_Socket_ConnectionDelete(c);
        NuvariCore_Socket_ConnectionRemove(c);
    }
}

void NuvariCore_Socket_DisconnectClientContextConnection() {
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    // EndSession is called with the session-list lock held, so it must not take that lock or
    // change the list being walked.
    for (const auto& session : Global.Clients.ClientContextList) NuvariCore_Socket_EndSession(session);
}

void NuvariCore_Socket_DisconnectClientContextConnection(CLIENT_NETWORK_TYPE networkType) {
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    // Unlike the variant without a type, this one calls DisconnectConnection rather than
    // EndSession. It also runs under the session-list lock.
    for (const auto& session : Global.Clients.ClientContextList)
        if (session->ClientNetworkType == networkType) NuvariCore_Socket_DisconnectConnection(session);
}

void NuvariCore_Socket_DisconnectDeviceConnections() {
    // Connections are copied under the lock and closed after it; the copies keep each one alive
    // until then. They stay listed, with their state unchanged.
    std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> open;
    {
        std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
        for (const auto& c : Global.Connections.ClientConnectionList)
            if (c->ConnectionState == CONNECTION_STATE_CONNECTED) open.push_back(c);
    }
    for (const auto& c : open) NuvariCore_Socket_ConnectionDelete(c);
}

void NuvariCore_Socket_RemoveClientConnectionList() {
    std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
    // ConnectionRemove would lock the same mutex again, so the sockets are closed here and the
    // list is cleared as a whole. The connections' states are therefore not reset.
    for (const auto& c : Global.Connections.ClientConnectionList) NuvariCore_Socket_ConnectionDelete(c);
    // Clearing may drop last references, so the connection deleter can run under this lock and
    // must not take it.
    Global.Connections.ClientConnectionList.clear();
}

void NuvariCore_Socket_RemoveClientConnectionList(CLIENT_NETWORK_TYPE networkType) {
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& session : Global.Clients.ClientContextList) {
        if (session->ClientNetworkType != networkType) continue;
        for (auto& slot : session->ClientConnectionArray) {
            // The exchange empties the slot and takes over its reference in one step, so two
            // threads cannot both remove the same slot's connection. Sockets are not closed
            // explicitly; that happens when the last owner lets go.
            if (auto c = slot.exchange(nullptr)) NuvariCore_Socket_ConnectionRemove(c);
        }
    }
}

void NuvariCore_Socket_RemoveAllClientConnectionList() {
    std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
    for (const auto& c : Global.Connections.ClientConnectionList)
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0,
                 "Remove ClientConnection. ClientSocketType : %d, ConnectionState : %d, ConnectionType : %d",
                 static_cast<int>(c->ClientSocketType.load()), static_cast<int>(c->ConnectionState.load()),
                 static_cast<int>(c->ConnectionType.load()));
    // Nothing is closed explicitly here: a connection with another owner keeps its sockets open
    // and merely leaves the list.
    Global.Connections.ClientConnectionList.clear();
}

void NuvariCore_Socket_DisconnectMuxdConnection() {
    // Loaded once, so the null check and the close see the same object even if the global changes
    // in between. The global itself is not reset.
    const auto muxd = Global.Muxd.iTunesMuxdConnection.load();
    if (!muxd) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "Global.iTunesMuxdConnection is null");
        return;
    }
    NuvariCore_Socket_ConnectionDelete(muxd);
}

void SPIP_TCP_ACCEPTOR_Deleter(TcpAcceptor* acceptor) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_VERB, 0, "tcp acceptor deleter %p", static_cast<void*>(acceptor));
    if (!acceptor) return;
    boost::system::error_code ec;
    // There is no shutdown step, because a listening socket carries no byte stream to end.
    acceptor->socket.cancel(ec);
    acceptor->socket.close(ec);
    delete acceptor;
}

void SPIP_TCP_SOCKET_Deleter(TcpSocket* socket) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_VERB, 0, "tcp socket deleter %p", static_cast<void*>(socket));
    releaseSocket(socket);
}

void SPIP_UDP_SOCKET_Deleter(UdpSocket* socket) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_VERB, 0, "udp socket deleter %p", static_cast<void*>(socket));
    releaseSocket(socket);
}

void SPIP_STREAM_SOCKET_Deleter(StreamSocket* socket) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_VERB, 0, "stream socket deleter %p", static_cast<void*>(socket));
    releaseSocket(socket);
}

void SPIP_TCP_ENDPOINT_Deleter(tcp::tcp::endpoint* endpoint) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_VERB, 0, "tcp endpoint deleter %p", static_cast<void*>(endpoint));
    delete endpoint;
}

void SPIP_STREAM_ENDPOINT_Deleter(boost::asio::local::stream_protocol::endpoint* endpoint) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_VERB, 0, "stream endpoint deleter %p", static_cast<void*>(endpoint));
    delete endpoint;
}

void NuvariCore_Socket_TcpConnection_Deleter(_CLIENT_TCP_CONNECTION* connection) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_VERB, 0, "NuvariCore_Socket_TcpConnection_Deleter %p",
             static_cast<void*>(connection));
    if (!connection) return;
    // Deleting the connection only drops its socket references. A pending operation may hold
    // another one, so the sockets are closed explicitly first, which ends such operations.
    closeConnection(*connection);
    delete connection;
}
