// Connections: every byte stream between the engine and a device, the socket
// types that give each its role, the engine-wide list of data connections and
// the operations that create, find, close and remove them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loop_socket.h"
#include "packet_reader.h"
#include "protocol.h"
#include "session_watch.h"

struct _CLIENT_CONTEXT;

enum CONNECTION_STATE : uint32_t {
    CONNECTION_STATE_NOT_CONNECTED = 0,
    CONNECTION_STATE_CONNECTED = 3,
};

enum CONNECTION_TYPE : uint32_t {
    CONNECTION_TYPE_TCP = 0,
    CONNECTION_TYPE_STREAM = 1,  // local stream socket to the USB multiplexing service
    CONNECTION_TYPE_GOOGLE = 2,  // Internet tunnel stream
};

// One packet waiting to be written, with what to do once it is (or fails).
struct OutgoingPacket {
    ByteBuffer bytes;
    size_t length = 0;
    size_t sent = 0;  // bytes the socket has taken so far
    // Runs on the loop's thread with the write's outcome.
    std::function<void(const boost::system::error_code&, size_t, ByteBuffer)> done;
};

// The packets of one connection in the order they were sent: one write at a
// time, so packets from different threads never interleave on the wire.
// Touched only on the thread of the connection's loop.
struct SendQueue {
    // What a connection may hold unwritten: a peer that leaves more unread
    // (while it keeps asking) is cut off rather than filling the Mac's memory.
    static constexpr size_t kMaxQueuedBytes = 8u << 20;

    std::deque<OutgoingPacket> packets;
    size_t queuedBytes = 0;
    // A wait for the socket to take more bytes is pending.
    bool writing = false;

    // Appends the packet; false, and nothing queued, when it would pass the cap
    // (a packet to an empty queue always fits).
    bool push(OutgoingPacket& packet);
    OutgoingPacket pop();
    std::deque<OutgoingPacket> takeAll();
};

struct _CLIENT_TCP_CONNECTION {
    _CLIENT_TCP_CONNECTION() = default;
    _CLIENT_TCP_CONNECTION(const _CLIENT_TCP_CONNECTION&) = delete;
    _CLIENT_TCP_CONNECTION& operator=(const _CLIENT_TCP_CONNECTION&) = delete;

    std::atomic<uint32_t> ClientSocketType{CLIENT_SOCKET_UNKNOWN};
    std::atomic<uint32_t> ConnectionState{CONNECTION_STATE_NOT_CONNECTED};
    std::atomic<uint32_t> ConnectionType{CONNECTION_TYPE_TCP};
    struct {
        std::shared_ptr<TcpSocket> pClientSocket;
        std::shared_ptr<boost::asio::ip::tcp::endpoint> Endpoint;
    } tcp;
    struct {
        std::shared_ptr<StreamSocket> pClientSocket;
        std::shared_ptr<boost::asio::local::stream_protocol::endpoint> Endpoint;
    } stream;
    // The receive ring: capacity 0 until the connection is bound to a session.
    MirvelPacketReader ConnectionDataQueue;
    // The adb forwarding's local port of an Android connection, 0 for none.
    // Set by the thread that makes the forwarding; taken by whichever removes
    // it first.
    std::atomic<uint32_t> LocalPort{0};
    SendQueue Outgoing;
    // A USB control connection's refusals in a row not yet traced, and whether
    // a failed write on it was traced; the USB event loop's thread only.
    uint32_t RefusedRequests = 0;
    bool WriteFailureTraced = false;

    // A Wi-Fi connection before its session forms. AcceptedAt (os::Clock time
    // stamp, kNever for the other links) bounds the wait; Bound is set once a
    // session holds it. Meanwhile its bytes are read into EarlyBytes, so that
    // its end is seen at once and what it sent reaches the session later.
    // EarlyBytes and EarlyReadPending belong to the loop's thread; so does
    // BoundSession, which the loop sets under the connection-list lock, and
    // which other threads read under it.
    //
    // A connection belongs to the session it was bound to for good, with one
    // receive pending: its session listed or not (a device that sent STOP
    // keeps its connections, its session off the list), it is bound for no
    // other, so the next session from the same address is made of its own
    // five. Until it is closed it stays on the connection list, where the
    // Wi-Fi accept counts it against its address and all devices.
    std::atomic<int64_t> AcceptedAt{kNever};
    std::atomic<bool> Bound{false};
    std::weak_ptr<_CLIENT_CONTEXT> BoundSession;
    std::vector<uint8_t> EarlyBytes;
    bool EarlyReadPending = false;
    // An Internet tunnel stream's device: its full JID, whole. Set before the
    // connection is handed to its session and never changed after.
    std::string PeerJid;
};

// The role that belongs to a local port: port - 5110 for the ports 5110 to
// 5116, CLIENT_SOCKET_UNKNOWN for every other port.
CLIENT_SOCKET_TYPE NuvriCore_Socket_GetClientSocketType(uint32_t localPort);

// A TCP connection on IoService with socket type 99 and an empty ring; 0, or -10.
long NuvariCore_Socket_ConnectionNew(std::shared_ptr<_CLIENT_TCP_CONNECTION>& out);
void NuvariCore_Socket_ConnectionAdd(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection);
std::shared_ptr<_CLIENT_TCP_CONNECTION> NuvariCore_Socket_ConnectionFind(const std::shared_ptr<TcpSocket>& socket);
// Sets the state to 0 and takes the connection off the list; closes nothing.
void NuvariCore_Socket_ConnectionRemove(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection);
// Closes the connection's sockets; freeing is left to its last owner.
void NuvariCore_Socket_ConnectionDelete(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection);

// Cancels, shuts down and closes an open socket on its loop's thread (posted
// when called elsewhere). true when this call closed it; false when it was
// absent, never opened or closed already.
bool NuvariCore_Socket_Shutdown_Close(const std::shared_ptr<TcpSocket>& socket);
bool NuvariCore_Socket_Shutdown_Close(const std::shared_ptr<StreamSocket>& socket);
bool NuvariCore_Socket_Shutdown_Close(const std::shared_ptr<UdpSocket>& socket);

bool NuvariCore_Socket_IsExistedClientSocketType(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                 CLIENT_SOCKET_TYPE type);
void NuvariCore_Socket_PrintInformationAboutTcpEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
// An address as dotted IPv4 or IPv6 text; empty should the conversion fail.
std::string NuvariCore_Socket_AddressText(const boost::asio::ip::address& address);
// The peer's address as text: a TCP peer's IP address, an Internet tunnel
// stream's device JID; empty without either.
std::string NuvariCore_Socket_PeerAddress(const _CLIENT_TCP_CONNECTION& connection);

// The listed connections bound to the session: those in its slots, and those
// a later connection of its device took a slot from.
std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> NuvariCore_Socket_BoundConnections(
    const std::shared_ptr<_CLIENT_CONTEXT>& session);
// Closes those and takes them off the list at once.
void NuvariCore_Socket_CloseBoundConnections(const std::shared_ptr<_CLIENT_CONTEXT>& session);

void NuvariCore_Socket_DisconnectClientContextConnection();
void NuvariCore_Socket_DisconnectClientContextConnection(CLIENT_NETWORK_TYPE networkType);
// Closes every established connection of a device on the list, whether or not
// a listed session holds it (one whose session was taken off the list, one
// still waiting for its session to form); the pending accepts stay. What each
// belonged to ends through its receive path.
void NuvariCore_Socket_DisconnectDeviceConnections();
void NuvariCore_Socket_RemoveClientConnectionList();
void NuvariCore_Socket_RemoveClientConnectionList(CLIENT_NETWORK_TYPE networkType);
void NuvariCore_Socket_RemoveAllClientConnectionList();
void NuvariCore_Socket_DisconnectMuxdConnection();

// Shared-pointer deleters: each traces and releases its object, an open socket
// being closed first.
void SPIP_TCP_ACCEPTOR_Deleter(TcpAcceptor* acceptor);
void SPIP_TCP_SOCKET_Deleter(TcpSocket* socket);
void SPIP_UDP_SOCKET_Deleter(UdpSocket* socket);
void SPIP_STREAM_SOCKET_Deleter(StreamSocket* socket);
void SPIP_TCP_ENDPOINT_Deleter(boost::asio::ip::tcp::endpoint* endpoint);
void SPIP_STREAM_ENDPOINT_Deleter(boost::asio::local::stream_protocol::endpoint* endpoint);
void NuvariCore_Socket_TcpConnection_Deleter(_CLIENT_TCP_CONNECTION* connection);
