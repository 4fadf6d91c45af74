#include "wifi_accept.h"

#include <poll.h>

#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <vector>

#include "client.h"
#include "connection.h"
#include "global.h"
#include "nuvari_air/air_link.h"
#include "receive_path.h"
#include "session_end.h"
#include "session_watch.h"
#include "status.h"
#include "trace/trace.h"

namespace {

uint32_t maxClientNum() {
    std::lock_guard<std::mutex> g(Global.Clients.MaxClientNumLock);
    return Global.Clients.MaxClientNum;
}

// Connections the Mac keeps from one address, and from everywhere, in every
// state: waiting for their session, in one, or kept by a device after its
// STOP. A device needs five, five more cover its next session while the last
// one's are still there. Beyond them a flood would eat the descriptors the
// Mac has.
constexpr size_t kConnectionsPerAddress = 10;
constexpr size_t kConnectionsOverall = 40;
// What a connection may send before its session forms, and one read of it.
constexpr size_t kEarlyBytesLimit = 65536;
constexpr size_t kEarlyReadSize = 4096;
// A port whose accept failed (no descriptors left, say) tries again after this.
constexpr std::chrono::milliseconds kAcceptRetryPause{200};

void forget(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& c) {
    NuvariCore_Socket_ConnectionDelete(c);
    NuvariCore_Socket_ConnectionRemove(c);
}

// Whether another accepted connection from peer may be kept. At a limit the
// connections of the oldest stopped session (from peer, for its own limit)
// make room: that STOP was answered, nothing is owed on them. A live
// session's never do.
bool admitted(const std::string& peer) {
    for (;;) {
        size_t fromPeer = 0, overall = 0;
        {
            std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
            for (const auto& c : Global.Connections.ClientConnectionList) {
                if (c->AcceptedAt == kNever) continue;
                ++overall;
                if (NuvariCore_Socket_PeerAddress(*c) == peer) ++fromPeer;
            }
        }
        // The new connection is not counted yet: it has not been let in.
        const bool peerFull = fromPeer >= kConnectionsPerAddress;
        if (!peerFull && overall < kConnectionsOverall) return true;
        if (!NuvariCore_Session_CloseOldestStopped(peerFull ? peer : std::string())) return false;
    }
}

void handOver(const std::shared_ptr<_CLIENT_CONTEXT>& session, const std::shared_ptr<_CLIENT_TCP_CONNECTION>& c,
              const boost::system::error_code& error);

// Whether the peer has hung up or reset the connection, whatever it sent before
// that is still unread.
bool hungUp(_CLIENT_TCP_CONNECTION& c) {
    if (!c.tcp.pClientSocket || !c.tcp.pClientSocket->open) return true;
    pollfd p{c.tcp.pClientSocket->socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Waiting connections from peer whose end has come but whose read has not yet
// told: gone before they could count towards (and be bound into) a session.
void dropHungUp(const std::string& peer) {
    std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> dead;
    {
        std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
        for (const auto& c : Global.Connections.ClientConnectionList)
            if (!c->Bound && c->AcceptedAt != kNever && NuvariCore_Socket_PeerAddress(*c) == peer && hungUp(*c))
                dead.push_back(c);
    }
    for (const auto& c : dead) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "closed before its session formed, addr: %s, ClientSocketType: %d",
                 peer.c_str(), static_cast<int>(c->ClientSocketType.load()));
        forget(c);
    }
}

// Reads a connection before its session forms: its end is seen as it happens
// (it leaves the list at once and can never be bound into a later session),
// and what it sends is kept for the session.
void readEarly(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& c) {
    auto buffer = std::shared_ptr<uint8_t[]>(BufferPool::malloc(static_cast<int32_t>(kEarlyReadSize)));
    if (!buffer) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "early read buffer allocation fail");
        forget(c);
        return;
    }
    c->EarlyReadPending = true;
    uint8_t* data = buffer.get();
    c->tcp.pClientSocket->socket.async_read_some(
        boost::asio::buffer(data, kEarlyReadSize),
        [c, buffer](const boost::system::error_code& error, size_t bytes) {
            c->EarlyReadPending = false;
            if (!error) {
                if (bytes > kEarlyReadSize || bytes > kEarlyBytesLimit - c->EarlyBytes.size()) {
                    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "sent too much before its session formed, addr: %s",
                             NuvariCore_Socket_PeerAddress(*c).c_str());
                    forget(c);
                    return;
                }
                c->EarlyBytes.insert(c->EarlyBytes.end(), buffer.get(), buffer.get() + bytes);
            }
            if (const auto session = c->BoundSession.lock()) {
                handOver(session, c, error);
                return;
            }
            if (error) {
                if (error != boost::asio::error::operation_aborted)
                    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1,
                             "closed before its session formed, addr: %s, ClientSocketType: %d",
                             NuvariCore_Socket_PeerAddress(*c).c_str(), static_cast<int>(c->ClientSocketType.load()));
                forget(c);
                return;
            }
            readEarly(c);
        });
}

// A connection bound to its session: what it sent before goes to the parser,
// then the session's reads take over (or its failure ends the session).
void handOver(const std::shared_ptr<_CLIENT_CONTEXT>& session, const std::shared_ptr<_CLIENT_TCP_CONNECTION>& c,
              const boost::system::error_code& error) {
    if (!c->EarlyBytes.empty()) {
        std::vector<uint8_t> early;
        early.swap(c->EarlyBytes);
        if (const long r = NuvariCore_Socket_MirvelPacketParser(session, c, early.data(), early.size()); r < 0) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_MirvelPacketParserss fail. tmErr : %ld", r);
            NuvariCore_Socket_EndUnreadableStream(session, c);
            return;
        }
    }
    if (error && error != boost::asio::error::operation_aborted) {
        NuvariCore_Socket_OnRead(session, c, nullptr, 0, error);
        return;
    }
    ByteBuffer buffer = BufferPool::malloc(kReceiveBufferSize);
    if (!buffer) {
        // Never read into a missing buffer; the connection stays bound and unread.
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "receive buffer allocation fail. ClientSocketType : %d",
                 static_cast<int>(c->ClientSocketType.load()));
        return;
    }
    NuvariCore_Socket_StartRead(session, c, std::shared_ptr<uint8_t[]>(std::move(buffer)));
}

void retryAcceptLater(const std::shared_ptr<TcpAcceptor>& acceptor);

// The session the device at peer already has, if any.
std::shared_ptr<_CLIENT_CONTEXT> sessionOfPeer(const std::string& peer) {
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& session : Global.Clients.ClientContextList)
        for (const auto& slot : session->ClientConnectionArray)
            if (const auto c = slot.load(); c && NuvariCore_Socket_PeerAddress(*c) == peer) return session;
    return nullptr;
}

void rearm(const std::shared_ptr<TcpAcceptor>& acceptor) {
    if (const long r = NuvariCore_Socket_Accept(acceptor); r < 0)
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Connsvc_Service_Accept fail. Status : %ld", r);
}

// Re-arms a port whose accept failed while it listens, after a pause, so that
// an error that lasts does not keep the loop spinning.
void retryAcceptLater(const std::shared_ptr<TcpAcceptor>& acceptor) {
    try {
        auto timer = std::make_shared<boost::asio::steady_timer>(acceptor->loop, kAcceptRetryPause);
        timer->async_wait([timer, acceptor](const boost::system::error_code&) {
            if (acceptor->open && !acceptor->acceptPending) rearm(acceptor);
        });
    } catch (const std::exception& e) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "accept retry not armed: %s", e.what());
    }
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
    acceptor->acceptPending = true;
    // The accept writes into the connection's socket and endpoint: the handler
    // keeps the connection alive until it has run, whatever clean-up did to
    // the list meanwhile.
    acceptor->socket.async_accept(connection->tcp.pClientSocket->socket, *connection->tcp.Endpoint,
                                  [acceptor, connection](const boost::system::error_code& error) {
                                      NuvariCore_Socket_OnAccept(acceptor, connection->tcp.pClientSocket, error);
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
        // Closing the port aborts its accept; any other failure would leave it deaf.
        if (error != boost::asio::error::operation_aborted && acceptor->open) retryAcceptLater(acceptor);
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
    // Those whose end has come count no more.
    dropHungUp(peer);
    if (!admitted(peer)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "too many connections kept for devices; addr: %s closed",
                 peer.c_str());
        forget(connection);
        rearm(acceptor);
        return;
    }
    connection->AcceptedAt = NuvariCore_Watch_Now();
    readEarly(connection);

    if (const auto existing = NuvariCore_Client_Find(connection)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1,
                 "Already created ClientContext. ClientID : %d, ClientState : %d, NetworkType : %d", existing->ClientID,
                 static_cast<int>(existing->ClientState.load()), static_cast<int>(existing->ClientNetworkType.load()));
        rearm(acceptor);
        return;
    }
    // Accepted after its device's session formed: it joins that session.
    if (const auto existing = sessionOfPeer(peer)) {
        NuvariCore_Socket_AddConnection_GlobalToClientContext(existing, peer);
        rearm(acceptor);
        return;
    }
    // A new session of its own five, none that another session had.
    if (NuvariCore_Client_IsConnectedAllMirvelPort(nullptr, connection, CLIENT_NETWORK_WIFI) != NUVARI_OK) {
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
        std::lock_guard<std::mutex> connections(Global.Connections.ClientConnectionListLock);
        for (const auto& c : Global.Connections.ClientConnectionList) {
            if (c->ConnectionType != CONNECTION_TYPE_TCP || !c->tcp.Endpoint) continue;
            // Only connections whose accept has been handled: one the system
            // accepted meanwhile has its address already, but not yet its read.
            if (c->AcceptedAt == kNever) continue;
            if (NuvariCore_Socket_PeerAddress(*c) != peerAddress) continue;
            // One that was bound stays its session's (connection.h).
            if (c->Bound) continue;
            const uint32_t type = c->ClientSocketType;
            if (type >= kClientConnectionSlots) continue;
            if (!c->ConnectionDataQueue.setCapacity(MirvelPacketReader::kConnectionCapacity)) {
                NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
                         "ConnectionDataQueue allocation fail. ClientSocketType : %d", static_cast<int>(type));
                continue;
            }
            session->ClientConnectionArray[type].store(c);
            c->Bound = true;
            c->BoundSession = session;
            bound.push_back(c);
        }
    }
    for (const auto& c : bound) {
        // A pending early read hands over when it completes; its cancel makes it complete now.
        if (c->EarlyReadPending) {
            boost::system::error_code ignored;
            c->tcp.pClientSocket->socket.cancel(ignored);
        } else {
            handOver(session, c, {});
        }
    }
    return NUVARI_OK;
}
