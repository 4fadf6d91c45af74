#include "wifi_accept.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "client.h"
#include "connection.h"
#include "global.h"
#include "nuvari_air/air_link.h"
#include "receive_path.h"
#include "status.h"
#include "trace/trace.h"

namespace {

uint32_t maxClientNum() {
    std::lock_guard<std::mutex> g(Global.Clients.MaxClientNumLock);
    return Global.Clients.MaxClientNum;
}

// Whether a session holds the connection already; the client-list lock is held.
bool boundToSessionLocked(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    for (const auto& session : Global.Clients.ClientContextList)
        for (const auto& slot : session->ClientConnectionArray)
            if (slot.load() == connection) return true;
    return false;
}

// Whether the device has already closed (or reset) an accepted connection:
// a peek that finds the end of the stream, or an error other than "nothing yet".
bool closedByPeer(_CLIENT_TCP_CONNECTION& c) {
    if (!c.tcp.pClientSocket || !c.tcp.pClientSocket->open) return true;
    uint8_t byte;
    const ssize_t n = ::recv(c.tcp.pClientSocket->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Connections from peer that belong to no session and that the device has
// closed meanwhile (it dropped out before opening all its ports) leave the
// list. Left there, they would count towards its next attempt and be bound to
// that session, whose first read of them would end it at once.
void dropClosedLeftovers(const std::string& peer) {
    std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> dead;
    {
        std::lock_guard<std::mutex> clients(Global.Clients.ClientContextListLock);
        std::lock_guard<std::mutex> connections(Global.Connections.ClientConnectionListLock);
        for (const auto& c : Global.Connections.ClientConnectionList) {
            if (c->ConnectionType != CONNECTION_TYPE_TCP || c->ConnectionState != CONNECTION_STATE_CONNECTED) continue;
            if (NuvariCore_Socket_PeerAddress(*c) != peer || boundToSessionLocked(c)) continue;
            if (closedByPeer(*c)) dead.push_back(c);
        }
    }
    for (const auto& c : dead) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "closed before its session formed, addr: %s, ClientSocketType: %d",
                 peer.c_str(), static_cast<int>(c->ClientSocketType.load()));
        NuvariCore_Socket_ConnectionDelete(c);
        NuvariCore_Socket_ConnectionRemove(c);
    }
}

void rearm(const std::shared_ptr<TcpAcceptor>& acceptor) {
    if (const long r = NuvariCore_Socket_Accept(acceptor); r < 0)
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Connsvc_Service_Accept fail. Status : %ld", r);
}

}  // namespace

long NuvariCore_Socket_Accept(const std::shared_ptr<TcpAcceptor>& acceptor) {
    if (NuvariCore_Client_GetCountConnectedDevice() >= static_cast<int64_t>(maxClientNum())) {
        const long r = NuvariCore_Air_CloseAcceptor();
        if (r < 0)
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Air_CloseAcceptor fail. Error Code : %ld", r);
        return r;
    }
    std::shared_ptr<_CLIENT_TCP_CONNECTION> connection;
    if (const long r = NuvariCore_Socket_ConnectionNew(connection); r < 0) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_ConnectionNew fail");
        return r;
    }
    boost::system::error_code ec;
    const auto local = acceptor->socket.local_endpoint(ec);
    connection->ClientSocketType = NuvriCore_Socket_GetClientSocketType(ec ? 0 : local.port());
    NuvariCore_Socket_ConnectionAdd(connection);
    const auto socket = connection->tcp.pClientSocket;
    acceptor->acceptPending = true;
    acceptor->socket.async_accept(socket->socket, *connection->tcp.Endpoint,
                                  [acceptor, socket](const boost::system::error_code& error) {
                                      NuvariCore_Socket_OnAccept(acceptor, socket, error);
                                  });
    return 2;
}

void NuvariCore_Socket_OnAccept(const std::shared_ptr<TcpAcceptor>& acceptor, const std::shared_ptr<TcpSocket>& socket,
                                const boost::system::error_code& error) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "begin: socket %p", static_cast<void*>(socket.get()));
    acceptor->acceptPending = false;
    if (error) {
        if (error == boost::asio::error::eof)
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 0, "Service listen disconnected");
        else
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "error value : %d, msg : %s", error.value(),
                     error.message().c_str());
        if (const auto connection = NuvariCore_Socket_ConnectionFind(socket))
            NuvariCore_Socket_ConnectionRemove(connection);
        else
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 0, "Can not find Service Connection");
        return;
    }
    socket->open = true;
    const auto connection = NuvariCore_Socket_ConnectionFind(socket);
    if (!connection) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Can not find Service Connection");
        return;
    }
    connection->ConnectionState = CONNECTION_STATE_CONNECTED;
    const std::string peer = NuvariCore_Socket_PeerAddress(*connection);
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1, "accepted, addr: %s, ClientSocketType: %d", peer.c_str(),
             static_cast<int>(connection->ClientSocketType.load()));
    dropClosedLeftovers(peer);

    if (NuvariCore_Client_IsConnectedAllMirvelPort(nullptr, connection, CLIENT_NETWORK_WIFI) != NUVARI_OK) {
        rearm(acceptor);
        return;
    }
    if (const auto existing = NuvariCore_Client_Find(connection)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1,
                 "Already created ClientContext. ClientID : %d, ClientState : %d, NetworkType : %d", existing->ClientID,
                 static_cast<int>(existing->ClientState.load()), static_cast<int>(existing->ClientNetworkType.load()));
        rearm(acceptor);
        return;
    }
    std::shared_ptr<_CLIENT_CONTEXT> session;
    if (NuvariCore_Client_New(session) < 0) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Client_New fail.");
        return;
    }
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1, "NuvariCore_Client_New.ClientID : %d", session->ClientID);
    NuvariCore_Client_Add(session);
    NuvariCore_Socket_AddConnection_GlobalToClientContext(session, peer);
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1, "Connecting all Mirvel port success. IP Addr : %s", peer.c_str());
    if (NuvariCore_Client_UpdateStatus(session, CLIENT_STATE_READY) < 0 ||
        NuvariCore_Client_UpdateStatus(session, CLIENT_NETWORK_WIFI) < 0) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Client_UpdateStatus fail.");
        return;
    }
    rearm(acceptor);
}

long NuvariCore_Socket_AddConnection_GlobalToClientContext(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                           const std::string& peerAddress) {
    std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> bound;
    {
        std::lock_guard<std::mutex> clients(Global.Clients.ClientContextListLock);
        std::lock_guard<std::mutex> connections(Global.Connections.ClientConnectionListLock);
        for (const auto& c : Global.Connections.ClientConnectionList) {
            if (c->ConnectionType != CONNECTION_TYPE_TCP || !c->tcp.Endpoint) continue;
            if (NuvariCore_Socket_PeerAddress(*c) != peerAddress) continue;
            // A connection already read for another session stays with it: one
            // session and one pending receive per connection.
            if (boundToSessionLocked(c)) continue;
            const uint32_t type = c->ClientSocketType;
            if (type >= kClientConnectionSlots) continue;
            if (!c->ConnectionDataQueue.setCapacity(MirvelPacketReader::kConnectionCapacity)) {
                NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
                         "ConnectionDataQueue allocation fail. ClientSocketType : %d", static_cast<int>(type));
                continue;
            }
            session->ClientConnectionArray[type].store(c);
            bound.push_back(c);
        }
    }
    for (const auto& c : bound) {
        ByteBuffer buffer = BufferPool::malloc(kReceiveBufferSize);
        if (!buffer) {
            // Never read into a missing buffer; the connection stays bound and unread.
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "receive buffer allocation fail. ClientSocketType : %d",
                     static_cast<int>(c->ClientSocketType.load()));
            continue;
        }
        NuvariCore_Socket_StartRead(session, c, std::shared_ptr<uint8_t[]>(std::move(buffer)));
    }
    return NUVARI_OK;
}
