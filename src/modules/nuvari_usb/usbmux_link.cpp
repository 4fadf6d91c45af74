#include "usbmux_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/write.hpp>

#include "client.h"
#include "connection.h"
#include "global.h"
#include "nuvari_usb/ios_session.h"
#include "nuvari_usb/usb_device_manager.h"
#include "os/machine.h"
#include "receive_path.h"
#include "session_watch.h"
#include "status.h"
#include "trace/trace.h"

namespace {

using stream_protocol = boost::asio::local::stream_protocol;

constexpr auto kConnectRetryPause = std::chrono::milliseconds(500);
// How long the link waits after a Detached that left no iOS session open
// before it builds its listen connection again: the other devices of a set
// unplugged together have their Detached handled on this one first.
constexpr auto kRebuildSettle = std::chrono::milliseconds(500);
// How long after the rebuilt connection connected, or after its last
// Attached, the service's report of what is attached counts as complete.
constexpr auto kReportSettle = std::chrono::seconds(1);
constexpr auto kForwardingPause = std::chrono::milliseconds(200);
// The service takes a connection and answers a Connect at once; a service
// that takes longer than this is as good as gone, and the thread it blocks
// has other devices to serve.
constexpr int kServiceTimeLimitMs = 5000;
// How often a connection is tried again while the service's queue of
// connections is full.
constexpr int32_t kConnectRoomPause = 50;  // milliseconds

std::string servicePath() { return os::machine().systemPath(kMuxdSocketPath).string(); }

// (Re)opens a stream socket with the options every service connection has.
long openStreamSocket(StreamSocket& s) {
    boost::system::error_code ec;
    if (s.socket.is_open()) s.socket.close(ec);
    s.socket.open(stream_protocol(), ec);
    if (ec) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "MuxdConnection open fail. Error value : %d", ec.value());
        return NUVARI_ERR_SOCKET_OPEN;
    }
    s.open = true;
    s.socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (ec) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "MuxdConnection SetOption(reuse_Addr) fail. Error value : %d",
                 ec.value());
        return NUVARI_ERR_GENERAL;
    }
    s.socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
    if (ec) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "MuxdConnection SetOption(linger) fail. Error value : %d",
                 ec.value());
        return NUVARI_ERR_GENERAL;
    }
    return NUVARI_OK;
}

// Connects fd to the service without waiting in the system for room in its
// queue of connections, where a service that takes none would hold the
// thread for ever (a device's monitoring thread long after its device went):
// tried again until the time limit, and not after running is cleared.
boost::system::error_code connectWhileRoom(int fd, const stream_protocol::endpoint& endpoint,
                                           const std::atomic<uint8_t>* running) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return {errno, boost::asio::error::get_system_category()};
    os::Clock& clock = os::machine().clock();
    const auto deadline = clock.now() + std::chrono::milliseconds(kServiceTimeLimitMs);
    int error = 0;
    for (;;) {
        error = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 ? 0 : errno;
        if (error != EAGAIN) break;
        if (clock.now() >= deadline) {
            error = ETIMEDOUT;
            break;
        }
        if (!running) {
            clock.sleepFor(std::chrono::milliseconds(kConnectRoomPause));
        } else if (!NuvariCore_USB_SleepWhileRunning(*running, kConnectRoomPause)) {
            error = ECANCELED;
            break;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return {error, boost::asio::error::get_system_category()};
}

// Waits for the descriptor to be ready for events until the deadline; false on
// expiry or error.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (r < 0 && errno != EINTR) return false;
    }
}

// The whole message, in as many writes as the socket takes, within the deadline.
bool writeAll(int fd, const uint8_t* data, size_t size, std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        if (!waitReady(fd, POLLOUT, deadline)) return false;
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void startListenReceive(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& muxd, std::shared_ptr<uint8_t[]> buffer) {
    auto socket = muxd->stream.pClientSocket;
    if (!socket) return;
    NuvariCore_Loop_Run(socket->loop, [socket, muxd, buffer = std::move(buffer)]() mutable {
        uint8_t* data = buffer.get();
        socket->socket.async_read_some(boost::asio::buffer(data, kMuxdReadBufferCapacity),
                                       [muxd, buffer = std::move(buffer)](const boost::system::error_code& error,
                                                                         size_t bytes) mutable {
                                           // A read left pending on a listen connection since
                                           // replaced (an engine run before, a rebuild) speaks
                                           // for the old service connection, not the current one.
                                           if (muxd != Global.Muxd.iTunesMuxdConnection.load()) {
                                               NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_TRACE, 0,
                                                        "read of a replaced muxd connection ignored");
                                               return;
                                           }
                                           NuvariCore_iTunes_OnRead(error, std::move(buffer), bytes);
                                       });
    });
}

using Session = std::shared_ptr<_CLIENT_CONTEXT>;

bool passed(int64_t since, int64_t now, std::chrono::nanoseconds wait) {
    return since != kNever && now - since >= NuvariCore_Watch_Ticks(wait);
}

// Whether one of the sessions holds a device's attention: connected, or with
// data ports open (a lost control connection has taken its count already,
// its data connections have yet to end).
bool servesDevice(const std::vector<Session>& sessions) {
    for (const auto& s : sessions) {
        if (s->ClientState >= CLIENT_STATE_READY) return true;
        for (const auto& slot : s->ClientConnectionArray)
            if (slot.load()) return true;
    }
    return false;
}

// The iOS link's sessions of one network type, or all of them.
std::vector<Session> iosSessions(std::optional<CLIENT_NETWORK_TYPE> networkType) {
    std::vector<Session> found;
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& s : Global.Clients.ClientContextList)
        if (s->USBDeviceType == CLIENT_NETWORK_ITUNES_USB && (!networkType || s->ClientNetworkType == *networkType))
            found.push_back(s);
    return found;
}

// Sessions that served a device have ended without their connections'
// failures taking them down: the Wi-Fi ports the limit closed open again.
void reopenWifiPorts() {
    if (const auto r = NuvariCore_Socket_ReopenPortsWhenRoom(); r && *r < 0)
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_Air_OpenAcceptor fail. Error Code : %ld", *r);
}

// Ends the session of a device that is gone: the session removed and its
// monitoring thread stopped, then its connections closed, whose failing
// receives take the session down (receive_path).
void endDeviceSession(const Session& session) {
    // The thread is waited for on this loop, which serves every device: its
    // pause ends now, and an opening of the control port under way gives up.
    NuvariCore_USB_StopRunning(session->USBCMonitoringthreadRun);
    // Off the list before the close: a control connection the thread was
    // opening meanwhile is either closed here or let go of by the thread.
    NuvariCore_Client_Remove(session);
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    NuvariCore_Socket_DisconnectConnection(session);
}

// Ends the sessions the rebuilt listen connection's report left out, once
// it has had its time: their devices went while the link was down.
void endUnreportedSessions(int64_t now) {
    std::vector<std::weak_ptr<_CLIENT_CONTEXT>> unreported;
    {
        std::lock_guard<std::mutex> g(Global.Muxd.MuxdLinkLock);
        if (Global.Muxd.MuxdUnreported.empty()) return;
        const int64_t connectedAt = Global.Muxd.MuxdConnectedAt;
        const int64_t lastAttached = Global.Muxd.MuxdReportLastAt;
        if (!passed(connectedAt, now, kReportSettle) ||
            (lastAttached != kNever && !passed(lastAttached, now, kReportSettle)))
            return;
        unreported.swap(Global.Muxd.MuxdUnreported);
    }
    std::vector<Session> gone;
    for (const auto& weak : unreported)
        if (auto s = weak.lock(); s && NuvariCore_Client_Find(s->ClientID) == s) gone.push_back(s);
    // Their monitoring threads are told first, so that their stops overlap.
    for (const auto& s : gone) NuvariCore_USB_StopRunning(s->USBCMonitoringthreadRun);
    const bool served = servesDevice(gone);
    for (const auto& s : gone) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1,
                 "USBDeviceID: %s, ClientID: %d, not reported attached since the rebuild; session ended",
                 s->USBDeviceID.c_str(), s->ClientID);
        endDeviceSession(s);
    }
    if (served) reopenWifiPorts();
}

// On the USB event loop's thread: a rebuild that has become due, and the end
// of the sessions the last rebuild's report left out.
void settleListenLink() {
    const int64_t now = NuvariCore_Watch_Now();
    const int64_t due = Global.Muxd.MuxdRebuildDue;
    if (due != kNever && now >= due) {
        Global.Muxd.MuxdRebuildDue = kNever;
        // A device whose session opened meanwhile keeps the link as it is.
        if (!NuvariCore_iTunes_IsAppleDeviceConnected()) {
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "no iOS session open; muxd connection built again");
            NuvariCore_Socket_DisconnectMuxdConnection();
        }
    }
    endUnreportedSessions(now);
}

}  // namespace

void NuvariCore_iTunes_WatchPass() {
    bool pending = Global.Muxd.MuxdRebuildDue != kNever;
    if (!pending) {
        std::lock_guard<std::mutex> g(Global.Muxd.MuxdLinkLock);
        pending = !Global.Muxd.MuxdUnreported.empty();
    }
    if (pending) NuvariCore_Loop_Run(Global.Loops.UsbIoService, settleListenLink);
}

long NuvariCore_iTunes_MuxdConnectionNew(std::shared_ptr<_CLIENT_TCP_CONNECTION>& out, bool useUsbLoop) {
    std::shared_ptr<_CLIENT_TCP_CONNECTION> c;
    try {
        c = std::shared_ptr<_CLIENT_TCP_CONNECTION>(new _CLIENT_TCP_CONNECTION(),
                                                    NuvariCore_Socket_TcpConnection_Deleter);
        auto& loop = useUsbLoop ? Global.Loops.UsbIoService : Global.Loops.IoService;
        c->stream.pClientSocket = std::shared_ptr<StreamSocket>(new StreamSocket(loop), SPIP_STREAM_SOCKET_Deleter);
        c->stream.Endpoint = std::shared_ptr<stream_protocol::endpoint>(new stream_protocol::endpoint(servicePath()),
                                                                         SPIP_STREAM_ENDPOINT_Deleter);
    } catch (const std::exception& e) {
        // A path too long for a local socket address lands here too.
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "MuxdConnection allocation fail: %s", e.what());
        return NUVARI_ERR_ALLOC;
    }
    c->ConnectionType = CONNECTION_TYPE_STREAM;
    c->ConnectionState = CONNECTION_STATE_NOT_CONNECTED;
    c->ClientSocketType = CLIENT_SOCKET_UNKNOWN;
    if (const long r = openStreamSocket(*c->stream.pClientSocket); r < 0) return r;
    out = std::move(c);
    return NUVARI_OK;
}

bool NuvariCore_iTunes_MuxdConnect(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                   boost::system::error_code& ec, const std::atomic<uint8_t>* running) {
    auto& s = *connection->stream.pClientSocket;
    if (!s.socket.is_open() && openStreamSocket(s) < 0) {
        ec = boost::asio::error::bad_descriptor;
        return false;
    }
    ec = connectWhileRoom(s.socket.native_handle(), *connection->stream.Endpoint, running);
    // A local socket whose connect failed is not tried again as it is.
    if (ec) openStreamSocket(s);
    return !ec;
}

void NuvariCore_iTunes_MuxdPortOpen(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& muxd, int32_t pauseFirstMs) {
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_TRACE, 0, "==>");
    if (!muxd) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "Global.iTunesMuxdConnection is null.");
        return;
    }
    auto& run = Global.Muxd.MuxdConnectThreadRun;
    if (pauseFirstMs > 0) NuvariCore_USB_SleepWhileRunning(run, pauseFirstMs);
    // On a Mac without the service this thread tries twice a second for as
    // long as the engine runs: its lines would push everything else out of
    // the trace files.
    RepeatedFailureTrace failures;
    // A thread whose connection was replaced meanwhile (one that outlived its
    // stop) leaves the link to the thread of the new one.
    while (run && Global.Muxd.iTunesMuxdConnection.load() == muxd) {
        boost::system::error_code ec;
        if (!NuvariCore_iTunes_MuxdConnect(muxd, ec, &run)) {
            const bool eof = ec == boost::asio::error::eof;
            if (const uint64_t n = failures.failed(eof ? "eof" : ec.category().name() + std::to_string(ec.value()))) {
                if (eof)
                    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_WARN, 0, "Service listen disconnected%s",
                             RepeatedFailureTrace::repeatsText(n).c_str());
                else
                    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 0,
                             "itunes muxd connect error, value : %d, connect port : %d%s", ec.value(), 0,
                             RepeatedFailureTrace::repeatsText(n).c_str());
            }
            NuvariCore_USB_SleepWhileRunning(run, static_cast<int32_t>(kConnectRetryPause.count()));
            continue;
        }
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "itunes muxd connect success, port: %d%s", 0,
                 RepeatedFailureTrace::untoldText(failures.succeeded()).c_str());
        Global.Muxd.MuxdConnectedAt = NuvariCore_Watch_Now();
        muxd->ConnectionState = CONNECTION_STATE_CONNECTED;
        std::shared_ptr<uint8_t[]> buffer(BufferPool::malloc(kMuxdReadBufferCapacity).release(),
                                          std::default_delete<uint8_t[]>());
        if (!buffer) {
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "socket buffer allocation failed.");
            return;
        }
        startListenReceive(muxd, std::move(buffer));
        if (const long r = NuvariCore_iTunes_EnumDevices(); r < 0)
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_EnumDevices fail. ErrorCode : %ld", r);
        break;
    }
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_TRACE, 0, "<==");
}

long NuvariCore_iTunes_StartListenLink(bool rebuild, int32_t pauseFirstMs) {
    NuvariCore_iTunes_MuxdOpenThreadCleanUp();
    std::shared_ptr<_CLIENT_TCP_CONNECTION> muxd;
    if (const long r = NuvariCore_iTunes_MuxdConnectionNew(muxd, true); r < 0) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_MuxdConnectionNew fail. ErrorCode : %ld", r);
        return r;
    }
    std::lock_guard<std::mutex> g(Global.Muxd.MuxdLinkLock);
    if (rebuild && Global.Muxd.MuxdLinkStopped) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "muxd link stopped; not built again");
        return NUVARI_OK;
    }
    Global.Muxd.MuxdLinkStopped = false;
    Global.Muxd.iTunesMuxdConnection = muxd;
    Global.Muxd.MuxdConnectThreadRun = 1;
    Global.Muxd.MuxdConnectThread =
        TimedJoinThread::start([muxd, pauseFirstMs] { NuvariCore_iTunes_MuxdPortOpen(muxd, pauseFirstMs); });
    if (!Global.Muxd.MuxdConnectThread) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_MuxdPortOpen thread allocation failed.");
        Global.Muxd.MuxdConnectThreadRun = 0;
        Global.Muxd.iTunesMuxdConnection.store(nullptr);
        return NUVARI_ERR_ALLOC;
    }
    return NUVARI_OK;
}

void NuvariCore_iTunes_StopListenLink() {
    {
        std::lock_guard<std::mutex> g(Global.Muxd.MuxdLinkLock);
        Global.Muxd.MuxdLinkStopped = true;
        // Its sessions go with it; a start builds the link afresh.
        Global.Muxd.MuxdRebuildDue = kNever;
        Global.Muxd.MuxdUnreported.clear();
    }
    NuvariCore_iTunes_MuxdOpenThreadCleanUp();
}

long NuvariCore_iTunes_EnumDevices() {
    const auto muxd = Global.Muxd.iTunesMuxdConnection.load();
    if (!muxd || !muxd->stream.pClientSocket) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "Cannot find muxdconnection in global list");
        return NUVARI_ERR_GENERAL;
    }
    const auto message = MuxdMessage(MuxdListenBody());
    ByteBuffer buffer = BufferPool::malloc(static_cast<int32_t>(message.size()));
    if (!buffer) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "Socket buffer allocation failed.");
        return NUVARI_ERR_ALLOC;
    }
    std::copy(message.begin(), message.end(), buffer.get());
    auto socket = muxd->stream.pClientSocket;
    auto held = std::make_shared<ByteBuffer>(std::move(buffer));
    const size_t size = message.size();
    NuvariCore_Loop_Run(socket->loop, [socket, held, size] {
        const uint8_t* data = held->get();
        boost::asio::async_write(socket->socket, boost::asio::buffer(data, size),
                                 [socket, held](const boost::system::error_code& error, size_t) {
                                     NuvariCore_iTunes_OnWrite(error, std::move(*held));
                                 });
    });
    return NUVARI_OK;
}

void NuvariCore_iTunes_MuxdOpenThreadCleanUp() {
    std::shared_ptr<TimedJoinThread> thread;
    {
        // Taken out under the lock and joined outside it, so that a rebuild
        // on the USB event loop never waits behind the join.
        std::lock_guard<std::mutex> g(Global.Muxd.MuxdLinkLock);
        thread = std::exchange(Global.Muxd.MuxdConnectThread, nullptr);
        if (thread) Global.Muxd.MuxdConnectThreadRun = 0;
    }
    if (!thread) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_TRACE, 0, "Global.MuxdConnectThread == NULL");
        return;
    }
    if (!thread->joinable())
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "Global.MuxdConnectThread timed_join() <<< joinable() == false");
    else if (thread->timed_join(os::machine().clock().now() + std::chrono::seconds(1)))
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_TRACE, 0, "Global.MuxdConnectThread timed_join() <<< signalled");
    else  // detached: it ends at its next look at the run flag
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "Global.MuxdConnectThread timed_join() <<< timeout");
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_TRACE, 0, "MuxdConnectThread reset");
}

void NuvariCore_iTunes_OnRead(const boost::system::error_code& error, std::shared_ptr<uint8_t[]> buffer,
                              size_t bytes) {
    if (error) {
        if (error == boost::asio::error::eof)
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_WARN, 1, "Muxd Disconnected");
        else
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "Read - Error No : %d, Msg : %s", error.value(),
                     error.message().c_str());
        buffer.reset();
        Global.Muxd.MuxdReadBuffer.clear();
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_WARN, 1, "=========================================================");
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_WARN, 1, "==================== Muxd Disconnected ==================");
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_WARN, 1, "=========================================================");
        if (const long r = NuvariCore_iTunes_ReconnectMuxd(); r < 0)
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_ReconnectMuxd fail. ErrorCode : %ld", r);
        return;
    }
    if (bytes > kMuxdReadBufferCapacity) bytes = 0;
    MuxdTakeMessages(Global.Muxd.MuxdReadBuffer, buffer.get(), bytes,
                     [](const _USBMUXD_HEADER& header, std::vector<uint8_t>&& body) {
                         const long r =
                             NuvariCore_iTunes_Dispatcher(header, body.data(), static_cast<int32_t>(body.size()));
                         if (r < 0)
                             NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_WARN, 1,
                                      "NuvariCore_iTunes_Dispatcher fail. ErrorCode : %ld", r);
                     });
    // The dispatcher may have closed the listen connection; the receive started
    // on it then completes with an error, which rebuilds the link.
    if (const auto muxd = Global.Muxd.iTunesMuxdConnection.load()) startListenReceive(muxd, std::move(buffer));
}

long NuvariCore_iTunes_Dispatcher(_USBMUXD_HEADER header, const uint8_t* body, int32_t bodySize) {
    if (header.message != MESSAGE_PLIST) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_WARN, 1, "MuxdHeader.message is not MESSAGE_PLIST. Skip packet. message : %d",
                 header.message);
        return NUVARI_OK;
    }
    const char* xml = reinterpret_cast<const char*>(body);
    uint32_t status = MUXD_DEVICE_UNKNOWN;
    _USB_INFO info;
    if (bodySize < 0 || !GetDeviceListFromxml(xml, static_cast<uint32_t>(bodySize), status, info)) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_TRACE, 0, "skip unknown packet, xml: %.*s, size: %d", bodySize, xml, bodySize);
        return NUVARI_OK;
    }
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_TRACE, 0, "GetDeviceListFromxml success, xml: %.*s, size: %d", bodySize, xml,
             bodySize);
    if (status == MUXD_DEVICE_ATTACHED) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "iOS Device Attached.");
        const long r = NuvariCore_iTunes_ConnectedDeviceEvent(info);
        if (r < 0)
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_ConnectedDeviceEvent return error. ErrorCode : %ld", r);
        return r;
    }
    if (status == MUXD_DEVICE_DETACHED) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "iOS Device Detached.");
        const long r = NuvariCore_iTunes_DisconnectedDeviceEvent(info);
        if (r < 0)
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1,
                     "NuvariCore_iTunes_DisconnectedDeviceEvent return error. ErrorCode : %ld", r);
        // Starting over makes the service report every device still attached,
        // once the Detached of devices that went with this one are handled.
        if (Global.Muxd.MuxdRebuildDue != kNever || !NuvariCore_iTunes_IsAppleDeviceConnected()) {
            Global.Muxd.MuxdRebuildDue = NuvariCore_Watch_Now() + NuvariCore_Watch_Ticks(kRebuildSettle);
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1,
                     "muxd connection built again in %lld ms unless more devices go",
                     static_cast<long long>(kRebuildSettle.count()));
        }
        return r;
    }
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_WARN, 1, "Unknown deviceStatus, deviceStatus: %d", status);
    return NUVARI_OK;
}

long NuvariCore_iTunes_ConnectedDeviceEvent(const _USB_INFO& info) {
    // The identifier later goes into every Connect body: only a number the
    // service could have given makes a session.
    if (!MuxdConnectBody(info.USBDeviceID, 0)) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "Attached device has an unusable DeviceID (%zu bytes); ignored",
                 info.USBDeviceID.size());
        return NUVARI_ERR_GENERAL;
    }
    const long r = NuvariCore_USB_DeviceCreate(CLIENT_NETWORK_ITUNES_USB, &info);
    if (r < 0) NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_USB_DeviceCreate() fail. ErrorCode : %ld", r);
    // Reported attached: a session that outlived a rebuild stays.
    const Session reported = NuvariCore_Client_Find(CLIENT_NETWORK_ITUNES_USB, info.USBDeviceID);
    std::lock_guard<std::mutex> g(Global.Muxd.MuxdLinkLock);
    auto& unreported = Global.Muxd.MuxdUnreported;
    if (!unreported.empty()) {
        Global.Muxd.MuxdReportLastAt = NuvariCore_Watch_Now();
        std::erase_if(unreported, [&](const std::weak_ptr<_CLIENT_CONTEXT>& weak) {
            const auto s = weak.lock();
            return !s || s == reported;
        });
    }
    return r;
}

long NuvariCore_iTunes_DisconnectedDeviceEvent(const _USB_INFO& info) {
    const long r = NuvariCore_iTunes_CleanupDevice(info);
    if (r < 0)
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_iTunes_CleanupDevice fail. USBDeviceID : %s, Error No : %ld",
                 info.USBDeviceID.c_str(), r);
    else
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "NuvariCore_iTunes_CleanupDevice success. USBDeviceID : %s",
                 info.USBDeviceID.c_str());
    return r;
}

long NuvariCore_iTunes_CleanupDevice(const _USB_INFO& info) {
    const auto session = NuvariCore_Client_Find(CLIENT_NETWORK_ITUNES_USB, info.USBDeviceID);
    if (!session) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_Client_Find fail. USBDeviceID: %s",
                 info.USBDeviceID.c_str());
        return NUVARI_ERR_CLIENT_NOT_FOUND;
    }
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "USBDeviceID: %s, ClientID: %d", info.USBDeviceID.c_str(),
             session->ClientID);
    endDeviceSession(session);
    return NUVARI_OK;
}

bool NuvariCore_iTunes_IsAppleDeviceConnected() {
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_TRACE, 0, "ClientContextList size : %zu", Global.Clients.ClientContextList.size());
    for (const auto& s : Global.Clients.ClientContextList) {
        const int32_t state = s->ClientState;
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_TRACE, 0, "ClientNetworkType : %d, ClientState : %d",
                 static_cast<int>(s->ClientNetworkType.load()), state);
        if (s->ClientNetworkType == CLIENT_NETWORK_ITUNES_USB && state >= CLIENT_STATE_USBC_OPENED &&
            state <= CLIENT_STATE_CONNECTED)
            return true;
    }
    return false;
}

long NuvariCore_iTunes_ReconnectMuxd() {
    if (Global.SystemSleeping) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "do not reconnect muxd in system sleep state");
        return NUVARI_OK;
    }
    {
        std::lock_guard<std::mutex> g(Global.Muxd.MuxdLinkLock);
        if (Global.Muxd.MuxdLinkStopped) {
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "muxd link stopped; not built again");
            return NUVARI_OK;
        }
    }
    // Their connections leave their slots before they fail, so their ends do
    // not take the sessions down: what a session's end does for the Wi-Fi
    // ports is done here.
    const bool served = servesDevice(iosSessions(CLIENT_NETWORK_ITUNES_USB));
    NuvariCore_Socket_DisconnectClientContextConnection(CLIENT_NETWORK_ITUNES_USB);
    NuvariCore_Socket_RemoveClientConnectionList(CLIENT_NETWORK_ITUNES_USB);
    NuvariCore_Client_RemoveAll(CLIENT_NETWORK_ITUNES_USB);
    if (served) reopenWifiPorts();
    // Sessions whose control port never opened stay; the rebuilt connection's
    // report of what is attached tells which of their devices are still there.
    {
        std::vector<std::weak_ptr<_CLIENT_CONTEXT>> survivors;
        for (const auto& s : iosSessions(std::nullopt)) survivors.push_back(s);
        std::lock_guard<std::mutex> g(Global.Muxd.MuxdLinkLock);
        Global.Muxd.MuxdUnreported = std::move(survivors);
        Global.Muxd.MuxdReportLastAt = kNever;
        Global.Muxd.MuxdRebuildDue = kNever;
    }
    // A service that takes the connection and drops it at once is asked again
    // only after the pause between connect attempts, not as fast as it drops.
    const int64_t connectedAt = Global.Muxd.MuxdConnectedAt.exchange(kNever);
    const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(
        os::Clock::Duration(connectedAt == kNever ? 0 : NuvariCore_Watch_Now() - connectedAt));
    int32_t pauseFirstMs = 0;
    if (lived < kConnectRetryPause) {
        pauseFirstMs = static_cast<int32_t>(kConnectRetryPause.count());
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_WARN, 1, "muxd connection lived %lld ms; built again in %d ms",
                 static_cast<long long>(lived.count()), pauseFirstMs);
    }
    const long r = NuvariCore_iTunes_StartListenLink(true, pauseFirstMs);
    if (r < 0) NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "NuvariCore_USB_PrepareAppleDevice fail. ErrorCode : %ld", r);
    return r;
}

long NuvariCore_iTunes_SetForwarding(const std::shared_ptr<_CLIENT_CONTEXT>&,
                                     const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                     const std::string& deviceId, uint16_t port, const std::atomic<uint8_t>* running) {
    if (!connection || !connection->stream.pClientSocket) return NUVARI_ERR_GENERAL;
    const auto body = MuxdConnectBody(deviceId, port);
    if (!body) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "Muxd connect refused: the device identifier is not a number");
        return NUVARI_ERR_GENERAL;
    }
    const auto message = MuxdMessage(*body);
    if (!running) {
        os::machine().clock().sleepFor(kForwardingPause);
    } else if (!NuvariCore_USB_SleepWhileRunning(*running, static_cast<int32_t>(kForwardingPause.count()))) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_INFO, 1, "Muxd connect to port %d not made: stopped", static_cast<int>(port));
        return NUVARI_ERR_GENERAL;
    }

    const int fd = connection->stream.pClientSocket->socket.native_handle();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServiceTimeLimitMs);
    if (!writeAll(fd, message.data(), message.size(), deadline)) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "Connection->stream.pClientSocket->write_some fail.");
        return NUVARI_ERR_GENERAL;
    }
    return MuxdReadConnectAnswer([&](uint8_t* into, size_t most) -> long {
        for (;;) {
            if (!waitReady(fd, POLLIN, deadline)) return -1;
            const ssize_t n = ::recv(fd, into, most, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return n;  // 0 is the service closing the connection: a failure too
        }
    });
}

void NuvariCore_iTunes_OnWrite(const boost::system::error_code& error, ByteBuffer buffer) {
    if (error == boost::asio::error::eof)
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_WARN, 1, "Muxd Disconnected");
    else if (error)
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 1, "Write - Error No : %d  Error Msg : %s", error.value(),
                 error.message().c_str());
    buffer.reset();
}
