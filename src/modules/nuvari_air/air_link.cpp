/*
 * Runs the Mac's end of the Wi-Fi link: TCP listeners for device connections and a UDP socket that
 * answers discovery probes. Most public functions pass one of the OnLoop functions to the loop and
 * wait for its result. Ports and acceptors sit in Global.Air under the same index, and a port of 0
 * marks an unused entry; the acceptor array has no lock here because the loop's thread does the
 * work on it. The discovery socket and the last sender's endpoint are guarded by
 * BroadcastSocketLock. Discovery runs in a circle: armReceive starts a receive, onDatagram answers
 * it and calls armReceive again.
 */
#include "nuvari_air/air_link.h"

#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "display_list.h"
#include "global.h"
#include "platform/mac/nuvarilib/command_runner.h"
#include "platform/mac/nuvarilib/mac_system_info.h"
#include "protocol.h"
#include "status.h"
#include "trace/trace.h"
#include "wifi_accept.h"

namespace ip = boost::asio::ip;

namespace {

using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// A receive that failed is started again only after this pause, so that a
// socket that keeps failing does not keep the loop spinning.
constexpr std::chrono::milliseconds kReceiveRetryPause{100};
// Connections the system may hold for a port while its accept is re-armed: a
// device opens its five ports at once, and others may knock meanwhile.
constexpr int kListenBacklog = 8;

boost::asio::io_context& loop() {
    return Global.Loops.IoService;
}

// Closes one listening port on the loop's thread; its pending accept ends with
// the operation-aborted error.
void closeAcceptorNow(int index, TcpAcceptor& acceptor) {
    // Cleared before the socket calls, so that allListening and listenOne count the port as closed
    // even when cancel or close reports an error.
    acceptor.open = false;
    boost::system::error_code ec;
    acceptor.socket.cancel(ec);
    if (ec)
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_TRACE, 0, "ListenSocketAcceptor[%d] cancel fail. Error value : %d", index,
                 ec.value());
    // A failed cancel does not stop the close; ec is simply reused for its result.
    acceptor.socket.close(ec);
    if (ec)
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "ListenSocketAcceptor[%d] close fail. Error value : %d", index,
                 ec.value());
}

// Closes the sockets but leaves the acceptor objects in the array, where listenOne later replaces
// them. Errors of single ports are traced and do not change the result, which is NUVARI_OK in each
// case.
long closeAcceptorsOnLoop() {
    auto& air = Global.Air;
    for (int i = 0; i < kClientPortCount; ++i) {
        if (air.ClientPortArray[i] == 0) continue;
        if (!air.ClientAcceptorArray[i]) {
            NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_TRACE, 0, "Global.ClientAcceptorArray[%d] is NULL", i);
            continue;
        }
        closeAcceptorNow(i, *air.ClientAcceptorArray[i]);
    }
    return NUVARI_OK;
}

// Releases the acceptors of the entries 0 to last after a failed listen. Each is
// closed first: an accept pending on it holds it alive otherwise.
void releaseAcceptors(int last) {
    // Entries after last are left as they were, because the failed listen had not reached them.
    for (int i = 0; i <= last && i < kClientPortCount; ++i) {
        auto& acceptor = Global.Air.ClientAcceptorArray[i];
        if (!acceptor) continue;
        closeAcceptorNow(i, *acceptor);
        acceptor.reset();
    }
}

// Takes one port from nothing to a pending accept, stopping at the first step that fails. It does
// not clean up after itself: a negative return leaves the half-built acceptor in the array for
// listenOnLoop to release. acceptResult is written only once the port listens.
long listenOne(int index, int32_t port, long& acceptResult) {
    auto& entry = Global.Air.ClientAcceptorArray[index];
    std::shared_ptr<TcpAcceptor> acceptor;
    try {
        acceptor = std::shared_ptr<TcpAcceptor>(new TcpAcceptor(loop()), SPIP_TCP_ACCEPTOR_Deleter);
    } catch (const std::bad_alloc&) {
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "ListenSocketAcceptor Allocation fail");
        return NUVARI_ERR_ALLOC;
    }
    // The former listener has to give up the port before the bind below asks for it.
    if (entry && entry->open) closeAcceptorNow(index, *entry);
    // Stored before the first step that can fail, so that releaseAcceptors finds this acceptor and
    // closes it whichever step that is.
    entry = acceptor;
    auto& a = acceptor->socket;
    boost::system::error_code ec;
    a.open(ip::tcp::v4(), ec);
    if (ec) {
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "ListenSocketAcceptor Open fail. Error value : %d", ec.value());
        return NUVARI_ERR_SOCKET_OPEN;
    }
    // True from the moment the descriptor exists, not from when the port listens, which is why
    // allListening looks at acceptPending as well.
    acceptor->open = true;
    a.set_option(ip::tcp::no_delay(true), ec);
    // Has to come before the bind: it lets a reopened port bind while earlier connections on it
    // are still in TIME_WAIT. It is skipped when no_delay failed, so that ec keeps the first
    // error.
    if (!ec) a.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (ec) {
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1,
                 "ListenSocketAcceptor SetOption(option_reuseAddr) fail. Error value : %d", ec.value());
        return NUVARI_ERR_SOCKET_OPTION;
    }
    // For a connection, linger with a time of zero means that closing it throws away unsent data
    // and resets it, instead of going through the normal shutdown.
    a.set_option(boost::asio::socket_base::linger(true, 0), ec);
    if (ec) {
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "ListenSocketAcceptor SetOption fail. Error value : %d", ec.value());
        return NUVARI_ERR_SOCKET_OPTION;
    }
    // Listens on all IPv4 interfaces. The cast keeps only the low 16 bits, so entries of
    // ClientPortArray must lie within 1 to 65535: 65537 would bind port 1.
    a.bind(ip::tcp::endpoint(ip::address_v4::any(), static_cast<uint16_t>(port)), ec);
    if (ec) {
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "ListenSocketAcceptor Bind fail. Error value : %d", ec.value());
        // Only helps to diagnose the failure; its own result is ignored and the bind error is what
        // the caller gets.
        NuvariCore_Log_MacosScanBindSocketPort(port);
        return NUVARI_ERR_SOCKET_BIND;
    }
    a.listen(kListenBacklog, ec);
    if (ec) {
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "ListenSocketAcceptor listen fail. Error value : %d", ec.value());
        return NUVARI_ERR_SOCKET_LISTEN;
    }
    NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_TRACE, 0, "ListenSocketAcceptor listen success. PortNumber : %d", port);
    // A result of zero or more travels back through acceptResult while the function itself returns
    // NUVARI_OK; a negative one becomes the return value and makes the caller release the ports.
    acceptResult = NuvariCore_Socket_Accept(acceptor);
    if (acceptResult < 0) {
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_Accept fail");
        return acceptResult;
    }
    return NUVARI_OK;
}

// All or nothing: if the port at index 2 fails, the acceptors at 0, 1 and 2 are closed and dropped
// and that error is returned. On success the result is that of the last accept started, or
// NUVARI_OK when every port is 0.
long listenOnLoop() {
    long acceptResult = NUVARI_OK;
    for (int i = 0; i < kClientPortCount; ++i) {
        const int32_t port = Global.Air.ClientPortArray[i];
        if (port == 0) continue;
        if (const long r = listenOne(i, port, acceptResult); r < 0) {
            releaseAcceptors(i);
            return r;
        }
    }
    return acceptResult;
}

// Every listening port open with an accept pending.
bool allListening() {
    const auto& air = Global.Air;
    for (int i = 0; i < kClientPortCount; ++i) {
        if (air.ClientPortArray[i] == 0) continue;
        const auto& a = air.ClientAcceptorArray[i];
        if (!a || !a->open || !a->acceptPending) return false;
    }
    // Also reached when every port is 0: nothing is missing then, and openAcceptorsOnLoop has
    // nothing to open.
    return true;
}

// Returns 2 when the ports were left alone, otherwise the result of listenOnLoop. One port that is
// not accepting is enough to reopen them all: with four of five in order, the four are closed and
// opened again too.
long openAcceptorsOnLoop() {
    // Closing ports that listen would drop the connections waiting in their
    // backlog: a device connecting while another session's connections fail
    // one after the other (each reopening the ports) would lose them.
    if (allListening()) return 2;
    closeAcceptorsOnLoop();
    const long r = listenOnLoop();
    if (r < 0) NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "NuvariCore_Air_ListenClientAcceptors Error : %ld", r);
    return r;
}

// Declared ahead because armReceive and onDatagram call each other.
void onDatagram(const std::shared_ptr<UdpSocket>& socket, std::shared_ptr<uint8_t[]> buffer, size_t bytes,
                const boost::system::error_code& error);

// Starts the one receive of the discovery socket, if it is still the current one and open.
long armReceive(const std::shared_ptr<UdpSocket>& socket) {
    auto& air = Global.Air;
    std::shared_ptr<uint8_t[]> buffer;
    {
        // A socket that createBroadcastOnLoop has since replaced fails this test, which ends its
        // receive circle. The lock is let go again while the buffer is allocated.
        std::lock_guard<std::mutex> g(air.BroadcastSocketLock);
        if (!socket || socket != air.BroadcastSocket || !socket->open) {
            NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1,
                     "Air broadcast socket is closed already. so stop read broadcast message");
            return NUVARI_ERR_GENERAL;
        }
    }
    ByteBuffer raw = BufferPool::malloc(static_cast<int32_t>(kDiscoveryReceiveSize));
    if (!raw) {
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "malloc fail.");
        return NUVARI_ERR_ALLOC;
    }
    buffer = std::shared_ptr<uint8_t[]>(std::move(raw));
    std::lock_guard<std::mutex> g(air.BroadcastSocketLock);
    uint8_t* data = buffer.get();
    // The handler holds both the socket and the buffer, so they outlive the receive. The sender is
    // written into the shared BroadcastRemoteEndpoint, so two receives pending at once would
    // overwrite each other's sender.
    socket->socket.async_receive_from(boost::asio::buffer(data, kDiscoveryReceiveSize), air.BroadcastRemoteEndpoint,
                                      [socket, buffer](const boost::system::error_code& error, size_t bytes) mutable {
                                          onDatagram(socket, std::move(buffer), bytes, error);
                                      });
    return NUVARI_OK;
}

// One completed receive of the discovery socket.
void onDatagram(const std::shared_ptr<UdpSocket>& socket, std::shared_ptr<uint8_t[]> buffer, size_t bytes,
                const boost::system::error_code& error) {
    // Ends the circle: no new receive is started on this path.
    if (error == boost::asio::error::eof) {
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_WARN, 0, "Socket Disconnected");
        return;
    }
    // Possible when NuvariCore_Air_BroadCast_OnRead found no current socket.
    if (!socket) return;
    if (error) {
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "Read - Error No : %d, Msg : %s", error.value(),
                 error.message().c_str());
        // Given back now, so that it is not held during the pause.
        buffer.reset();
        try {
            auto timer = std::make_shared<boost::asio::steady_timer>(loop(), kReceiveRetryPause);
            // The handler owns the timer; without that the timer would be destroyed on leaving
            // this block, which cancels the wait. armReceive tests the socket again after the
            // pause, so one replaced meanwhile is not read again.
            timer->async_wait([timer, socket](const boost::system::error_code&) { armReceive(socket); });
        } catch (const std::exception& e) {
            NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "receive retry not armed: %s", e.what());
        }
        return;
    }
    ip::udp::endpoint sender;
    {
        std::lock_guard<std::mutex> g(Global.Air.BroadcastSocketLock);
        sender = Global.Air.BroadcastRemoteEndpoint;
    }
    // The length is capped at what armReceive allocates, since NuvariCore_Air_BroadCast_OnRead
    // passes on whatever count its caller gives. A datagram that is no probe is traced and the
    // receiving goes on.
    if (!isDiscoveryProbe({buffer.get(), std::min(bytes, kDiscoveryReceiveSize)})) {
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "received unknown broadcast message");
    } else {
        const std::string address = NuvariCore_Socket_AddressText(sender.address());
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_INFO, 0, "received broadcast message");
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_TRACE, 0, "sender: %s", address.c_str());
        // Without a reply buffer this probe stays unanswered, but the next receive is still
        // started.
        if (ByteBuffer reply = NuvariCore_Air_DiscoveryReply()) {
            // Shared so that the send's handler can keep the bytes alive until the send has
            // completed.
            std::shared_ptr<uint8_t[]> held(std::move(reply));
            std::lock_guard<std::mutex> g(Global.Air.BroadcastSocketLock);
            uint8_t* data = held.get();
            // The destination is fixed here: the next receive overwrites the remote endpoint.
            socket->socket.async_send_to(boost::asio::buffer(data, __PC_DISCOVERY_INFO::kSize), sender,
                                         [held, socket](const boost::system::error_code& e, size_t n) {
                                             NuvariCore_Air_BroadCast_OnWrite(held, e, n);
                                         });
        }
    }
    // Released before armReceive allocates the next one, so the circle holds one receive buffer at
    // a time.
    buffer.reset();
    armReceive(socket);
}

// Builds and binds the new socket completely before touching the old one, so a failure at any step
// leaves the former socket in place and answering.
long createBroadcastOnLoop() {
    auto& air = Global.Air;
    std::shared_ptr<UdpSocket> socket;
    {
        std::lock_guard<std::mutex> g(air.BroadcastSocketLock);
        try {
            socket = std::shared_ptr<UdpSocket>(new UdpSocket(loop()), SPIP_UDP_SOCKET_Deleter);
        } catch (const std::bad_alloc&) {
            NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "BroadCastSocket allocation fail.");
            return NUVARI_ERR_ALLOC;
        }
        boost::system::error_code ec;
        socket->socket.open(ip::udp::v4(), ec);
        if (ec) {
            NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "Boadcast socket Open fail. Error value : %d", ec.value());
            return NUVARI_ERR_SOCKET_OPEN;
        }
        socket->open = true;
        socket->socket.set_option(ip::udp::socket::reuse_address(true), ec);
        // The former socket is still bound to the port at this point; sharing the port is what
        // lets the new one bind beside it.
        if (!ec) socket->socket.set_option(ReusePort(true), ec);
        if (ec) {
            NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "Boadcast socket SetOption(reuseAddr) fail. Error value : %d",
                     ec.value());
            return NUVARI_ERR_SOCKET_OPTION;
        }
        socket->socket.bind(ip::udp::endpoint(ip::address_v4::any(), kDiscoveryPort), ec);
        if (ec) {
            NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "Boadcast socket Bind fail. Error value : %d", ec.value());
            return NUVARI_ERR_SOCKET_BIND;
        }
        // A former socket still open would keep answering on the same port.
        NuvariCore_Socket_Shutdown_Close(air.BroadcastSocket);
        air.BroadcastSocket = socket;
    }
    NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_INFO, 0, "Creating broadcast socket is success.");
    // Outside the block above because armReceive takes BroadcastSocketLock itself, and a
    // std::mutex locked twice by one thread would hang the loop.
    armReceive(socket);
    return NUVARI_OK;
}

// The listening ports come first: if they fail, no new discovery socket is made to invite devices
// to them. If only the discovery socket fails, the ports stay open although the result is
// negative.
long initOnLoop() {
    closeAcceptorsOnLoop();
    if (const long r = listenOnLoop(); r < 0) {
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "NuvariCore_Air_ListenClientAcceptors Error : %ld", r);
        return r;
    }
    const long r = createBroadcastOnLoop();
    if (r < 0) NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "NuvariCore_Air_BroadCast_Create Error : %ld", r);
    return r;
}

}  // namespace

long NuvariCore_Air_Init() {
    return NuvariCore_Loop_Call(loop(), initOnLoop, kAirLoopTimeout, NUVARI_ERR_GENERAL);
}

long NuvariCore_Air_CloseAcceptor() {
    // Waited for, so that the ports refuse connections once this returns. A
    // loop too busy to get to it in time has closed nothing, and says so.
    return NuvariCore_Loop_Call(loop(), closeAcceptorsOnLoop, kAirLoopTimeout, NUVARI_ERR_GENERAL);
}

void NuvariCore_Air_CloseAcceptorWithoutWaiting() {
    NuvariCore_Loop_Run(loop(), [] { closeAcceptorsOnLoop(); });
}

long NuvariCore_Air_OpenAcceptor() {
    return NuvariCore_Loop_Call(loop(), openAcceptorsOnLoop, kAirLoopTimeout, NUVARI_ERR_GENERAL);
}

// Has no allListening test, unlike NuvariCore_Air_OpenAcceptor: listenOne replaces every open
// listener, and connections waiting in its backlog are lost.
long NuvariCore_Air_ListenClientAcceptors() {
    return NuvariCore_Loop_Call(loop(), listenOnLoop, kAirLoopTimeout, NUVARI_ERR_GENERAL);
}

long NuvariCore_Air_BroadCast_Create() {
    return NuvariCore_Loop_Call(loop(), createBroadcastOnLoop, kAirLoopTimeout, NUVARI_ERR_GENERAL);
}

// Call it only when no receive is pending: createBroadcastOnLoop has already started one, and both
// would share the remote endpoint. The pointer is copied under the lock and the lock released,
// since armReceive takes it again.
long NuvariCore_Air_BroadCast_SetAsyncRead() {
    return NuvariCore_Loop_Call(
        loop(),
        [] {
            std::shared_ptr<UdpSocket> socket;
            {
                std::lock_guard<std::mutex> g(Global.Air.BroadcastSocketLock);
                socket = Global.Air.BroadcastSocket;
            }
            return armReceive(socket);
        },
        kAirLoopTimeout, NUVARI_ERR_GENERAL);
}

// Returns null when the pool has no buffer. The size allocated here, the writer's limit and the
// length onDatagram sends are all kSize and must stay equal.
ByteBuffer NuvariCore_Air_DiscoveryReply() {
    ByteBuffer reply = BufferPool::malloc(static_cast<int32_t>(__PC_DISCOVERY_INFO::kSize));
    if (!reply) return nullptr;
    __PC_DISCOVERY_INFO info;
    info.Platform = SystemInfo.platform;
    info.OSMajor = SystemInfo.major;
    info.OSMinor = SystemInfo.minor;
    info.OSExtra = SystemInfo.os_extra;
    uint8_t name[__PC_DISCOVERY_INFO::kNameBytes];
    NuvariCore_Get_MacName(name);
    uint16_t units[__PC_DISCOVERY_INFO::kNameBytes / 2];
    // Two name bytes make one unit, low byte first: for i = 3 bytes 6 and 7 are read, and 41 00 in
    // hex becomes 0x0041.
    for (size_t i = 0; i < std::size(units); ++i) units[i] = le::get16(name + 2 * i);
    setDiscoveryPcName(info, units, std::size(units));
    le::ByteWriter out(reply.get(), __PC_DISCOVERY_INFO::kSize);
    writeRecord(out, 0, info);
    return reply;
}

// For a completion that does not carry its socket: it is treated as belonging to the current one.
// The lock is released before onDatagram, which takes it again.
void NuvariCore_Air_BroadCast_OnRead(std::shared_ptr<uint8_t[]> buffer, size_t bytes,
                                     const boost::system::error_code& error) {
    std::shared_ptr<UdpSocket> socket;
    {
        std::lock_guard<std::mutex> g(Global.Air.BroadcastSocketLock);
        socket = Global.Air.BroadcastSocket;
    }
    onDatagram(socket, std::move(buffer), bytes, error);
}

void NuvariCore_Air_BroadCast_OnWrite(std::shared_ptr<uint8_t[]> buffer, const boost::system::error_code& error,
                                      size_t bytes) {
    (void)bytes;
    if (error == boost::asio::error::eof)
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_WARN, 0, "Socket Disconnected");
    else if (error)
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_ERR, 1, "Write - Error No : %d, Msg : %s", error.value(),
                 error.message().c_str());
    else
        NV_TRACE(DBG_AREA_AIR, DBG_LEVEL_INFO, 0, "UDP socket sending success.");
    // Drops only this function's reference; the send handler in onDatagram has its own, so the
    // memory goes when that handler is destroyed.
    buffer.reset();
}

// Closes directly instead of going through the loop. The lock keeps the close apart from
// armReceive and onDatagram as they start a receive or a send, so the caller must not hold it
// already.
long NuvariCore_Air_DisconnectBroadcastSocket() {
    std::lock_guard<std::mutex> g(Global.Air.BroadcastSocketLock);
    NuvariCore_Socket_Shutdown_Close(Global.Air.BroadcastSocket);
    return NUVARI_OK;
}

// For port 5112 this runs "lsof +c 0 -i :5112", where +c 0 asks for command names that are not cut
// short. A run that yields no output object counts as a failure.
long NuvariCore_Log_MacosScanBindSocketPort(int32_t port) {
    std::optional<std::string> output, error;
    if (!execute_command("lsof", {"+c", "0", "-i", ":" + std::to_string(port)}, output, error) || !output) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_TRACE, 0, "Failed to get bind port info");
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_TRACE, 0, "binded port(%d) info >> \n%s", port, output->c_str());
    return NUVARI_OK;
}
