/*
 * Sends packets to devices and runs the thread that asks idle ones for a sign of life. Tunnel
 * bytes go straight to the XMPP side; TCP and local stream bytes join the connection's Outgoing
 * queue, which is worked on the socket's loop thread and therefore takes no lock. Synchronous
 * senders wait for the packet's completion up to kSyncSendTimeout, or write in place when they
 * already run on the loop. Asynchronous ones return once the packet is handed to the loop and
 * learn the outcome through its done callback.
 */
#include "packet_sender.h"

#include <poll.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <vector>

#include "connection.h"
#include "global.h"
#include "module_seams.h"
#include "os/machine.h"
#include "protocol.h"
#include "receive_path.h"
#include "session_watch.h"
#include "status.h"
#include "trace/trace.h"

namespace {

using Completion = std::function<void(const boost::system::error_code&, size_t, ByteBuffer)>;

// Locked because sends are counted from loop threads and from the callers' threads. A session
// without ClientInfo counts nothing.
void countSent(const std::shared_ptr<_CLIENT_CONTEXT>& session, uint64_t bytes) {
    std::lock_guard<std::mutex> g(session->ClientInfoLock);
    if (session->ClientInfo) session->ClientInfo->DeviceInfo.DataTransferSize += bytes;
}

// Gives the buffer back to the completion together with the outcome. A standard exception is
// traced here so that it does not unwind into the loop that runs this.
void finish(OutgoingPacket& packet, const boost::system::error_code& error, size_t bytes) {
    if (!packet.done) return;
    try {
        packet.done(error, bytes, std::move(packet.bytes));
    } catch (const std::exception& e) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "write completion exception: %s", e.what());
    }
}

// Either code means that the socket's send buffer is full for now, not that the connection failed.
bool wouldBlock(const boost::system::error_code& error) {
    return error == boost::asio::error::would_block || error == boost::asio::error::try_again;
}

// Each setting costs a system call, and the sender asks for it on every write.
template <class Socket>
void makeNonBlocking(Socket& socket, boost::system::error_code& error) {
    if (!socket.socket.non_blocking()) socket.socket.non_blocking(true, error);
}

// A packet's outcome is told later on the loop, never inside the send that
// settled it: the sender may hold locks its completion takes.
template <class Socket>
void settle(Socket& socket, OutgoingPacket packet, const boost::system::error_code& error, size_t bytes) {
    auto held = std::make_shared<OutgoingPacket>(std::move(packet));
    // post never runs its handler inside the call, even on the loop's own thread, which is what
    // keeps the completion out of the sender's locks.
    boost::asio::post(socket.loop, [held, error, bytes] { finish(*held, error, bytes); });
}

template <class Socket>
void failQueued(Socket& socket, SendQueue& queue, const boost::system::error_code& error) {
    for (auto& p : queue.takeAll()) {
        // Read before the packet is moved away. It is the part already written, so a completion
        // can be told of an error with a count above 0.
        const size_t sent = p.sent;
        settle(socket, std::move(p), error, sent);
    }
}

// Writes what the socket takes now, oldest packet first, without blocking; on
// the loop's thread. Empty when the queue is written out, would-block when the
// socket is full; any other error has failed every queued packet.
template <class Socket>
boost::system::error_code writeQueued(Socket& socket, SendQueue& queue) {
    boost::system::error_code error;
    // If the socket cannot be made non-blocking, the loop is skipped and the error fails the whole
    // queue below.
    makeNonBlocking(socket, error);
    while (!error && !queue.packets.empty()) {
        OutgoingPacket& front = queue.packets.front();
        const size_t n = socket.socket.write_some(
            boost::asio::buffer(front.bytes.get() + front.sent, front.length - front.sent), error);
        if (error) break;
        front.sent += n;
        // A short write keeps the packet at the front. Of 1000 bytes the socket may take 600; the
        // next round then offers the 400 from offset 600 on.
        if (front.sent < front.length) continue;
        // Taken off the queue before it is settled, so a later failure of the queue cannot report
        // the same packet twice.
        OutgoingPacket done = queue.pop();
        const size_t length = done.length;
        settle(socket, std::move(done), {}, length);
    }
    // The same fate awaits every packet behind a failed one.
    if (error && !wouldBlock(error)) failQueued(socket, queue, error);
    return error;
}

// Writes the queue on; when the socket is full, once more when it can take
// more. On the socket's loop thread.
template <class Socket>
void writeNext(const std::shared_ptr<Socket>& socket, const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    SendQueue& queue = connection->Outgoing;
    // While writing is set, a wait for the socket is pending and its handler will carry on with
    // the queue. Newly queued packets just line up; a second wait would be one too many.
    if (queue.writing || queue.packets.empty()) return;
    if (!socket->open) {
        // Closed, or its close is on the way: nothing more is written on it.
        failQueued(*socket, queue, boost::asio::error::operation_aborted);
        return;
    }
    // Any other result means that the queue is written out or has been failed, so there is nothing
    // to wait for.
    if (!wouldBlock(writeQueued(*socket, queue))) return;
    queue.writing = true;
    // The handler owns both the socket and the connection, so they outlive the wait even if the
    // session drops them meanwhile.
    socket->socket.async_wait(boost::asio::socket_base::wait_write,
                              [socket, connection](const boost::system::error_code& error) {
                                  SendQueue& q = connection->Outgoing;
                                  // Cleared first, since writeNext returns at once while it is
                                  // set.
                                  q.writing = false;
                                  if (error) {
                                      failQueued(*socket, q, error);
                                      return;
                                  }
                                  writeNext(socket, connection);
                              });
}

// Waits until the socket takes more bytes or the deadline passed; false then.
template <class Socket>
bool awaitWritable(Socket& socket, os::Clock& clock, std::chrono::steady_clock::time_point deadline) {
    // Polling in slices of 20 ms lets the loop read the clock again, so the wait overruns the
    // deadline by about one slice at most.
    constexpr int kPollSliceMs = 20;
    while (clock.now() < deadline) {
        pollfd fd{socket.socket.native_handle(), POLLOUT, 0};
        // A negative result or an error condition on the socket also counts as writable: the write
        // that follows finds out what is wrong.
        if (::poll(&fd, 1, kPollSliceMs) != 0) return true;
    }
    return false;
}

// A synchronous send on the loop's own thread, which cannot wait for the loop:
// what is queued before it goes first, then its own bytes, written here and
// now, so that it reports what became of them. Bounded like a send waited for
// from another thread.
template <class Socket>
long writeInPlace(const char* function, Socket& socket, const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                  const uint8_t* data, size_t length, bool& stalled) {
    os::Clock& clock = os::machine().clock();
    const auto deadline = clock.now() + kSyncSendTimeout;
    // A wait armed by writeNext may still be pending while the queue is emptied here. Its handler
    // later goes on with whatever is queued by then, perhaps nothing.
    SendQueue& queue = connection->Outgoing;
    size_t sent = 0;
    boost::system::error_code error;
    if (!socket.open) error = boost::asio::error::operation_aborted;
    while (!error) {
        // The caller's bytes start only once the queue is empty, which keeps packets in the order
        // they were sent and never puts one inside another.
        if (queue.packets.empty()) {
            makeNonBlocking(socket, error);
            if (error) break;
            // Checked at the top of the round after the last write. For 500 bytes taken as 300 and
            // 200, the third round returns. sent then also equals length for the trace if an error
            // ends the loop earlier it shows how far the write came.
            if (sent == length) return NUVARI_OK;
            sent += socket.socket.write_some(boost::asio::buffer(data + sent, length - sent), error);
        } else {
            // A hard error here has already failed the queued packets, and it ends this send as
            // well before its own first byte.
            error = writeQueued(socket, queue);
        }
        // Goes on after progress; after a hard error the loop condition ends the loop instead.
        if (!wouldBlock(error)) continue;
        error.clear();
        if (!awaitWritable(socket, clock, deadline)) {
            // Tells the caller to close the connection. Part of the packet may be out already, and
            // another packet sent after that part would be read as its remainder.
            stalled = true;
            return NUVARI_ERR_SOCKET_WRITE;
        }
    }
    DbgOut(DBG_AREA_SOCKET, DBG_LEVEL_ERR, function, __LINE__, 1,
           "write_some error. rlt : %zu, sendSize : %d, length : %zu, error : %d, error msg : %s", sent, 0, length,
           error.value(), error.message().c_str());
    return NUVARI_ERR_SOCKET_WRITE;
}

template <class Socket>
void enqueueOn(const std::shared_ptr<Socket>& socket, const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
               OutgoingPacket packet) {
    auto held = std::make_shared<OutgoingPacket>(std::move(packet));
    // The queue is touched inside this job, not on the calling thread, so packets from several
    // threads need no lock among them.
    NuvariCore_Loop_Run(socket->loop, [socket, connection, held] {
        SendQueue& queue = connection->Outgoing;
        if (!socket->open) {
            settle(*socket, std::move(*held), boost::asio::error::operation_aborted, 0);
            return;
        }
        // A refusal means that too much is waiting already. The packet stays in held, so its
        // length can be traced and its completion still be told.
        if (!queue.push(*held)) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
                     "peer reads nothing, %zu bytes wait to be written: connection cut off",
                     queue.queuedBytes + held->length);
            NuvariCore_Socket_Shutdown_Close(socket);
            settle(*socket, std::move(*held), boost::asio::error::no_buffer_space, 0);
            return;
        }
        writeNext(socket, connection);
    });
}

// Queues a packet on a TCP or local stream connection; false for any other kind
// (or a kind without its socket).
bool enqueue(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, OutgoingPacket packet) {
    // When this returns false the packet is destroyed and its done callback never runs, so each
    // caller has to report the failure itself.
    const uint32_t kind = connection->ConnectionType;
    if (kind == CONNECTION_TYPE_TCP && connection->tcp.pClientSocket) {
        enqueueOn(connection->tcp.pClientSocket, connection, std::move(packet));
        return true;
    }
    if (kind == CONNECTION_TYPE_STREAM && connection->stream.pClientSocket) {
        enqueueOn(connection->stream.pClientSocket, connection, std::move(packet));
        return true;
    }
    return false;
}

// Stream 0 unless the connection is the session's second tunnel stream.
// -1 for a connection that is not one of the session's tunnels now (a reply
// that was under way when its device went): it must not reach the next device.
int tunnelStreamIndex(const _CLIENT_CONTEXT& session, const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    // The null test matters: an empty slot would otherwise match a missing connection and give its
    // index.
    for (int i = 0; i < 2; ++i)
        if (connection && session.google_connection[i].load() == connection) return i;
    return -1;
}

// A device that takes nothing for the whole bound has stopped reading: its
// connection is given up, else every later send to it would wait as long.
void closeStalled(const char* function, const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, size_t length) {
    DbgOut(DBG_AREA_SOCKET, DBG_LEVEL_ERR, function, __LINE__, 1,
           "write did not complete within %lld ms; closing the connection. length : %zu",
           static_cast<long long>(kSyncSendTimeout.count()), length);
    NuvariCore_Socket_Shutdown_Close(connection->tcp.pClientSocket);
    NuvariCore_Socket_Shutdown_Close(connection->stream.pClientSocket);
}

// The common body of the two synchronous senders.
long sendSync(const char* function, const std::shared_ptr<_CLIENT_CONTEXT>& session,
              const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, const uint8_t* data, size_t length) {
    const uint32_t kind = connection->ConnectionType;
    if (kind == CONNECTION_TYPE_GOOGLE) {
        // Tunnel data is handed over and counted at once, with no completion to wait for.
        // NUVARI_OK here says that it was passed on, not that it arrived.
        if (Global.Xmpp.m_pXmppLib.load())
            NuvariCore_Google_StreamWrite(tunnelStreamIndex(*session, connection), data, static_cast<int>(length));
        countSent(session, length);
        return NUVARI_OK;
    }
    boost::asio::io_context* loop = NuvariCore_Socket_ConnectionLoop(*connection);
    if (!loop) {
        DbgOut(DBG_AREA_SOCKET, DBG_LEVEL_ERR, function, __LINE__, 1, "ConnectionType : %d", static_cast<int>(kind));
        return NUVARI_ERR_UNKNOWN_TYPE;
    }
    if (length == 0) {
        countSent(session, 0);
        return NUVARI_OK;
    }
    // Waiting here on the loop's own thread would block the very thread that has to write the
    // packet, and the wait could only time out.
    if (NuvariCore_Loop_IsOwnThread(*loop)) {
        bool stalled = false;
        long r = NUVARI_ERR_UNKNOWN_TYPE;
        if (kind == CONNECTION_TYPE_TCP)
            r = writeInPlace(function, *connection->tcp.pClientSocket, connection, data, length, stalled);
        else if (kind == CONNECTION_TYPE_STREAM)
            r = writeInPlace(function, *connection->stream.pClientSocket, connection, data, length, stalled);
        if (stalled) closeStalled(function, connection, length);
        if (r == NUVARI_OK) countSent(session, length);
        return r;
    }
    // The bytes travel in a copy: a write that outlasts this call must not read
    // from a buffer the caller has taken back.
    OutgoingPacket packet;
    packet.bytes = BufferPool::malloc(static_cast<int32_t>(length));
    if (!packet.bytes) {
        DbgOut(DBG_AREA_SOCKET, DBG_LEVEL_ERR, function, __LINE__, 1,
               "TcpConnection sync write exception. message : %s", "allocation fail");
        return NUVARI_ERR_GENERAL;
    }
    std::memcpy(packet.bytes.get(), data, length);
    packet.length = length;

    // Shared between this call and the completion, because after a timeout this call returns while
    // the packet may still be unsettled; a local variable would be gone by then.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        boost::system::error_code error;
    };
    auto outcome = std::make_shared<Outcome>();
    // Copied for the same reason: the completion may trace after this call has returned.
    const std::string name = function;
    packet.done = [outcome, name, length](const boost::system::error_code& error, size_t bytes, ByteBuffer) {
        if (error)
            DbgOut(DBG_AREA_SOCKET, DBG_LEVEL_ERR, name.c_str(), __LINE__, 1,
                   "write_some error. rlt : %zu, sendSize : %d, length : %zu, error : %d, error msg : %s", bytes, 0,
                   length, error.value(), error.message().c_str());
        // Set under the mutex, so the waiting thread cannot test the flag and fall asleep between
        // the change and the notification.
        std::lock_guard<std::mutex> g(outcome->mutex);
        outcome->finished = true;
        outcome->error = error;
        outcome->done.notify_all();
    };
    if (!enqueue(connection, std::move(packet))) {
        DbgOut(DBG_AREA_SOCKET, DBG_LEVEL_ERR, function, __LINE__, 1, "ConnectionType : %d", static_cast<int>(kind));
        return NUVARI_ERR_UNKNOWN_TYPE;
    }
    std::unique_lock<std::mutex> lock(outcome->mutex);
    if (!os::machine().clock().waitFor(lock, outcome->done, kSyncSendTimeout, [&] { return outcome->finished; })) {
        // Released before closing, since the close leads to the packet's completion, which takes
        // this mutex.
        lock.unlock();
        closeStalled(function, connection, length);
        return NUVARI_ERR_SOCKET_WRITE;
    }
    if (outcome->error) return NUVARI_ERR_SOCKET_WRITE;
    // error has been read under the lock; it is released before countSent takes the session's own
    // lock. Failed sends, even partly written ones, are not counted.
    lock.unlock();
    countSent(session, length);
    return NUVARI_OK;
}

// The checks both synchronous sends begin with, traced under the caller's
// name: 1 without bytes (nothing to send), NUVARI_ERR_GENERAL without a
// connection or session, NUVARI_OK when the send may go ahead.
long refuseSyncSend(const char* function, const uint8_t* data, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                    const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    const char* missing = !data         ? "Packet is null"
                          : !connection ? "TcpConnection is null"
                          : !session    ? "ClientContext is null"
                                        : nullptr;
    if (!missing) return NUVARI_OK;
    DbgOut(DBG_AREA_SOCKET, DBG_LEVEL_ERR, function, __LINE__, 1, "%s", missing);
    // Missing bytes win over a missing connection or session. The 1 is positive, so callers that
    // test for a result below 0 do not take it for a failure.
    if (!data) return 1;
    return NUVARI_ERR_GENERAL;
}

}  // namespace

// Null for tunnel connections and for a kind whose socket is not set; sendSync reports that as an
// unknown type.
boost::asio::io_context* NuvariCore_Socket_ConnectionLoop(const _CLIENT_TCP_CONNECTION& connection) {
    if (connection.ConnectionType == CONNECTION_TYPE_TCP && connection.tcp.pClientSocket)
        return &connection.tcp.pClientSocket->loop;
    if (connection.ConnectionType == CONNECTION_TYPE_STREAM && connection.stream.pClientSocket)
        return &connection.stream.pClientSocket->loop;
    return nullptr;
}

// Takes the length from the packet's own header, so packet must point to one complete framed
// packet.
long NuvariCore_Socket_SendPacket_Sync(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                       const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                       const uint8_t* packet) {
    if (const long r = refuseSyncSend(__FUNCTION__, packet, session, connection); r != NUVARI_OK) return r;
    return sendSync(__FUNCTION__, session, connection, packet, mirvelPacketLength(packet));
}

long NuvariCore_Socket_SendPacket_Sync2(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                        const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, const uint8_t* data,
                                        int length) {
    if (const long r = refuseSyncSend(__FUNCTION__, data, session, connection); r != NUVARI_OK) return r;
    // Must precede the cast: -1 as a size_t would be an enormous length.
    if (length < 0) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "invalid length : %d", length);
        return NUVARI_ERR_GENERAL;
    }
    return sendSync(__FUNCTION__, session, connection, data, static_cast<size_t>(length));
}

// Links a queued send with the thread that later waits for it. mutex guards finished and result
// once the packet is queued. The connection is held weakly, since this record is owned by a
// completion lying in that connection's own queue and must not keep it alive.
struct QueuedWrite {
    std::weak_ptr<_CLIENT_TCP_CONNECTION> connection;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    long result = NUVARI_OK;
};

// Starts a send and returns at once; the outcome is fetched with
// NuvariCore_Socket_WaitQueuedWrite. A null return means that nothing was queued, with the reason
// in result, which may be null. Splitting start and wait lets a caller queue a packet while
// holding locks and wait after releasing them.
std::shared_ptr<QueuedWrite> NuvariCore_Socket_SendPacket_Queued(
    const std::shared_ptr<_CLIENT_CONTEXT>& session, const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
    ByteBuffer packet, size_t length, long* result) {
    long ignored = 0;
    long& r = result ? *result : ignored;
    r = NUVARI_OK;
    if (!packet) {
        // A missing packet is reported as a failed allocation, so callers can pass on a fresh
        // buffer without testing it.
        r = NUVARI_ERR_ALLOC;
        return nullptr;
    }
    if (!connection || !session) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "%s", !connection ? "TcpConnection is null" : "ClientContext is null");
        r = NUVARI_ERR_GENERAL;
        return nullptr;
    }
    auto write = std::make_shared<QueuedWrite>();
    write->connection = connection;
    const uint32_t kind = connection->ConnectionType;
    if (kind == CONNECTION_TYPE_GOOGLE) {
        if (Global.Xmpp.m_pXmppLib.load())
            NuvariCore_Google_StreamWrite(tunnelStreamIndex(*session, connection), packet.get(),
                                          static_cast<int>(length));
        countSent(session, length);
        // No lock is needed, as nobody else has the record yet. A later wait returns at once.
        write->finished = true;
        return write;
    }
    if (length == 0) {
        write->finished = true;
        return write;
    }
    OutgoingPacket out;
    out.length = length;
    out.bytes = std::move(packet);
    // Holding the session lets the bytes be counted even if the caller has let go of it before the
    // write ends.
    out.done = [write, session, length](const boost::system::error_code& error, size_t bytes, ByteBuffer) {
        if (error)
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
                     "write_some error. rlt : %zu, sendSize : %d, length : %zu, error : %d, error msg : %s", bytes, 0,
                     length, error.value(), error.message().c_str());
        else
            countSent(session, length);
        std::lock_guard<std::mutex> g(write->mutex);
        write->finished = true;
        write->result = error ? NUVARI_ERR_SOCKET_WRITE : NUVARI_OK;
        write->done.notify_all();
    };
    if (!enqueue(connection, std::move(out))) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "ConnectionType : %d", static_cast<int>(kind));
        r = NUVARI_ERR_UNKNOWN_TYPE;
        return nullptr;
    }
    return write;
}

// Returns immediately if the write has already ended. It must not run on the connection's loop
// thread, because the completion it waits for is posted there.
long NuvariCore_Socket_WaitQueuedWrite(QueuedWrite& write) {
    std::unique_lock<std::mutex> lock(write.mutex);
    if (os::machine().clock().waitFor(lock, write.done, kSyncSendTimeout, [&] { return write.finished; }))
        return write.result;
    lock.unlock();
    // The connection may be gone by now, and then there is nothing to close. The length is not
    // kept in the record, so the trace shows 0.
    if (const auto connection = write.connection.lock()) closeStalled(__FUNCTION__, connection, 0);
    return NUVARI_ERR_SOCKET_WRITE;
}

// NUVARI_OK means that the packet was handed on. For a socket, errors of the write itself reach
// NuvariCore_Socket_OnWrite later, along with the buffer.
long NuvariCore_Socket_SendPacket_Async(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                        const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, ByteBuffer packet) {
    if (!packet) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Packet is Null.");
        return 1;
    }
    if (!connection) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "TcpConnection is Null.");
        return NUVARI_ERR_GENERAL;
    }
    if (!session) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "ClientContext is Null.");
        return NUVARI_ERR_GENERAL;
    }
    // Read from the header before the buffer is moved into the queue entry.
    const uint64_t length = mirvelPacketLength(packet.get());
    const uint32_t kind = connection->ConnectionType;
    if (kind == CONNECTION_TYPE_GOOGLE) {
        if (Global.Xmpp.m_pXmppLib.load())
            NuvariCore_Google_StreamWrite(tunnelStreamIndex(*session, connection), packet.get(),
                                          static_cast<int>(length));
        return NUVARI_OK;
    }
    OutgoingPacket out;
    out.length = static_cast<size_t>(length);
    out.bytes = std::move(packet);
    // Owns session and connection until the packet is settled, so OnWrite gets both even if they
    // were dropped elsewhere in the meantime.
    out.done = [session, connection](const boost::system::error_code& error, size_t bytes, ByteBuffer sent) {
        NuvariCore_Socket_OnWrite(error, session, connection, std::move(sent), bytes);
    };
    if (!enqueue(connection, std::move(out))) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "Unknown Connection Type. ConnectionType : %d",
                 static_cast<int>(kind));
        return NUVARI_ERR_UNKNOWN_TYPE;
    }
    return NUVARI_OK;
}

// After true, done runs later on the loop with the outcome; after false it is never called. The
// length comes from the caller, not from a packet header.
bool NuvariCore_Socket_Enqueue(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, ByteBuffer packet,
                               size_t length, Completion done) {
    if (!connection || !packet) return false;
    OutgoingPacket out;
    out.length = length;
    out.bytes = std::move(packet);
    out.done = std::move(done);
    return enqueue(connection, std::move(out));
}

// Tunnel sessions carry control traffic on stream 0, others in the control slot. The result may be
// null; otherwise it keeps the connection alive while the caller uses it, even if the slot is
// changed.
std::shared_ptr<_CLIENT_TCP_CONNECTION> NuvariCore_Socket_ControlConnection(const _CLIENT_CONTEXT& session) {
    if (session.ClientNetworkType == CLIENT_NETWORK_GOOGLE) return session.google_connection[0].load();
    return session.ClientConnectionArray[CLIENT_SOCKET_CONTROL].load();
}

// Sends to the sessions in the given state one after another and stops at the first failure, so
// later ones get nothing then. Without a matching session the result is NUVARI_OK.
long NuvariCore_Socket_SendPacket_Sync_ToSelectedClient(const uint8_t* packet, CLIENT_STATE state) {
    std::vector<std::shared_ptr<_CLIENT_CONTEXT>> sessions;
    {
        // Only the copying is done under the lock. Each send may block for up to kSyncSendTimeout,
        // and the copied pointers keep the sessions alive meanwhile.
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        sessions = Global.Clients.ClientContextList;
    }
    long result = NUVARI_OK;
    for (const auto& session : sessions) {
        if (session->ClientState != state) continue;
        result = NuvariCore_Socket_SendPacket_Sync(session, NuvariCore_Socket_ControlConnection(*session), packet);
        if (result < 0) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
                     "NuvariCore_Socket_SendPacket_Sync fail. ClientID : %d, Error : %ld", session->ClientID, result);
            return result;
        }
    }
    return result;
}

long NuvariCore_Socket_SendNoti_SrvStatusChanged() {
    ByteBuffer packet =
        NuvariCore_Socket_GetMirvelHeader(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_SRV_STATUS_CHANGED, 0);
    if (!packet) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_GetMirvelHeader fail.");
        return NUVARI_ERR_GENERAL;
    }
    const long r = NuvariCore_Socket_SendPacket_Sync_ToSelectedClient(packet.get(), CLIENT_STATE_CONNECTED);
    if (r < 0) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_SendPacket_Sync_ToSelectedClient fail.");
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "Success Send packet (MIRVEL_NOTIFICATION_SRV_STATUS_CHANGED).");
    return r;
}

// The list stays locked for the whole pass. Socket sends here do not wait for the device, and
// their completions are posted to the loop rather than run under this lock.
void NuvariCore_Socket_SendReq_CheckConnectionPass() {
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& session : Global.Clients.ClientContextList) {
        // Relies on the numeric order of the states: whatever lies below READY is not asked yet.
        if (session->ClientState < CLIENT_STATE_READY) continue;
        const auto connection = NuvariCore_Socket_ControlConnection(*session);
        if (!connection) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 0, "skip send; control connection not found");
            continue;
        }
        if (session->ClientScreenPage == MIRVEL_SCREEN_DISPLAY_PAGE) continue;
        ByteBuffer packet = NuvariCore_Socket_GetMirvelHeader(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CHKCONNECTION, 0);
        if (!packet) continue;
        // The device's next packet clears it; the watch ends a session that stays silent.
        int64_t none = kNever;
        // Sets the time only if none is set, so the first unanswered request counts. With requests
        // at 100 and 101 and no packet between them, it stays 100. A failed exchange overwrites
        // none, which is why it is declared anew for each session.
        session->KeepAliveSince.compare_exchange_strong(none, NuvariCore_Watch_Now());
        if (NuvariCore_Socket_SendPacket_Async(session, connection, std::move(packet)) < 0)
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 0, "fail to call NuvariCore_Socket_SendPacket");
    }
}

// Body of the keep-alive thread: it sends the requests, lets the watch look at the sessions, then
// sleeps until a second has passed or the run flag changes.
void NuvariCore_Socket_SendReq_CheckConnection() {
    auto& keepAlive = Global.KeepAlive;
    while (keepAlive.SendCheckConnectionThreadRun == 1) {
        NuvariCore_Socket_SendReq_CheckConnectionPass();
        NuvariCore_Socket_WatchPass();
        // Read each time: a test may replace the clock while the thread runs.
        os::Clock& clock = os::machine().clock();
        // Counted from the end of the pass, so a slow pass delays the next one instead of causing
        // several in a row.
        const auto next = clock.now() + std::chrono::seconds(1);
        // Waits on the run flag's lock so that a stop need not sit out the second.
        std::unique_lock<std::mutex> lock(keepAlive.SendCheckConnectionThreadLock);
        // The condition is tested before sleeping too, so a stop that came during the pass ends
        // the thread without another wait.
        clock.waitUntil(lock, keepAlive.SendCheckConnectionThreadWake, next,
                        [&] { return keepAlive.SendCheckConnectionThreadRun != 1; });
    }
}
