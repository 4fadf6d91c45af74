// The senders every packet to a device leaves through, the broadcast to the
// sessions in one state, the server-status notice and the keep-alive loop.
//
// Writes happen on the thread of the connection's event loop, one packet at a
// time per connection, so packets sent from different threads never
// interleave. A synchronous send from another thread waits for its write a
// bounded time: a device that stops reading cannot hold up its caller, and the
// connection it stalls is closed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "byte_buffers.h"
#include "client.h"

struct _CLIENT_TCP_CONNECTION;

// How long a synchronous send waits for its write before it gives up on the connection.
inline constexpr std::chrono::milliseconds kSyncSendTimeout{5000};

// 0 sent; 1 null packet; -1 null connection or session; -24 write error; -30
// unknown connection kind. The caller keeps the packet.
long NuvariCore_Socket_SendPacket_Sync(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                       const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                       const uint8_t* packet);
// The same for length bytes at data (a screen frame's parts).
long NuvariCore_Socket_SendPacket_Sync2(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                        const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, const uint8_t* data,
                                        int length);
// A write queued by NuvariCore_Socket_SendPacket_Queued, whose outcome its
// sender takes later.
struct QueuedWrite;
// Queues length bytes (handed over) behind what the connection still writes and
// returns without waiting: the write to take the outcome of, or null with
// *result set (-1 null connection or session, -30 unknown kind, -10 no packet).
// An Internet tunnel write is done before the return. As with the synchronous
// senders, a failed write leaves the connection open.
std::shared_ptr<QueuedWrite> NuvariCore_Socket_SendPacket_Queued(
    const std::shared_ptr<_CLIENT_CONTEXT>& session, const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
    ByteBuffer packet, size_t length, long* result);
// Waits for a queued write at most kSyncSendTimeout: 0 written (its bytes
// counted), -24 failed, or stalled (then its connection is closed, as a
// synchronous send does).
long NuvariCore_Socket_WaitQueuedWrite(QueuedWrite& write);
// Queues the packet; its completion (NuvariCore_Socket_OnWrite) counts the
// bytes, releases it and takes the session down on an error. 0 queued or
// written; 1 null packet; -1 null connection or session; -30 unknown kind.
long NuvariCore_Socket_SendPacket_Async(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                        const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, ByteBuffer packet);

// Queues length bytes (handed over) on a TCP or local stream connection, under
// the same cap on unwritten bytes as every packet (a peer past it is cut off);
// done runs on the connection's loop with the outcome. false, and done never
// run, for a connection without such a socket.
bool NuvariCore_Socket_Enqueue(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, ByteBuffer packet,
                               size_t length,
                               std::function<void(const boost::system::error_code&, size_t, ByteBuffer)> done);

// Sends the packet on the control connection of every session in state; 0, or
// the first failure, which ends the walk.
long NuvariCore_Socket_SendPacket_Sync_ToSelectedClient(const uint8_t* packet, CLIENT_STATE state);
long NuvariCore_Socket_SendNoti_SrvStatusChanged();

// The event loop a TCP or local stream connection's socket runs on; null for
// an Internet tunnel stream or a connection without a socket.
boost::asio::io_context* NuvariCore_Socket_ConnectionLoop(const _CLIENT_TCP_CONNECTION& connection);

// The connection the engine sends its own control packets on: tunnel stream 0
// for an Internet session, the control slot otherwise.
std::shared_ptr<_CLIENT_TCP_CONNECTION> NuvariCore_Socket_ControlConnection(const _CLIENT_CONTEXT& session);

// Body of the keep-alive thread: a check-connection request once a second to
// every ready or started session that is not on its display page.
void NuvariCore_Socket_SendReq_CheckConnection();
// One pass of it, for the loop above and for tests.
void NuvariCore_Socket_SendReq_CheckConnectionPass();
