// The receive path of a data connection: bytes collected in the connection's
// ring and cut into packets for the request processor, in arrival order; the
// completion of a send; and the teardown of a whole session when one of its
// connections fails, after which the engine waits for a device again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

// clang-format off
#include <utility>
#include <boost/system/error_code.hpp>
// clang-format on

#include "byte_buffers.h"

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;

inline constexpr int32_t kReceiveBufferSize = 1048576;

// Starts the next receive of at most 1 MiB into buffer; the completion runs
// NuvariCore_Socket_OnRead on the connection's loop. false when the
// connection's kind cannot be read this way.
bool NuvariCore_Socket_StartRead(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                 const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                 std::shared_ptr<uint8_t[]> buffer);

// Completion of a receive, on the connection's loop thread.
void NuvariCore_Socket_OnRead(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                              const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                              std::shared_ptr<uint8_t[]> buffer, size_t bytes, const boost::system::error_code& error);

// Completion of an asynchronous send; the packet is released here.
void NuvariCore_Socket_OnWrite(const boost::system::error_code& error, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                               const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, ByteBuffer packet,
                               size_t bytes);

// Appends the bytes to the connection's ring and hands every complete packet
// to the request processor; 0, or -40 when the ring overflowed or met a packet
// it can never hold: the stream cannot be followed any further.
long NuvariCore_Socket_MirvelPacketParser(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                          const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                          const uint8_t* bytes, size_t count);

// Ends a connection whose stream the parser refused (a packet too large for
// its ring): its sockets are closed and its session ends as after a failed read.
void NuvariCore_Socket_EndUnreadableStream(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                           const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection);

// Appends received bytes to the ring without parsing, all or none; 0 or -1.
long NuvariCore_Socket_PushBuffer(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection, const uint8_t* bytes,
                                  size_t count);

// Closes every socket of the session; true when it closed a data socket (the
// application has then been told and the device-change event signalled). The
// connections stay in their slots and in the list.
bool NuvariCore_Socket_DisconnectConnection(const std::shared_ptr<_CLIENT_CONTEXT>& session);

// What an ended session leaves the Mac to do, for every link alike. Each gives
// nothing when there was nothing to do, else the result of what it did, for
// the caller's trace line. The virtual display goes once no device is
// connected any more.
std::optional<long> NuvariCore_Socket_DisableDisplayWhenNobodyIsLeft();
// The listening ports a START shut open again while fewer devices than the
// limit are connected; an engine that is stopping or asleep keeps them closed.
std::optional<long> NuvariCore_Socket_ReopenPortsWhenRoom();

// Ends the session the way its link ends it: an Internet client through its
// own link (which takes no list lock), any other by closing its sockets.
void NuvariCore_Socket_EndSession(const std::shared_ptr<_CLIENT_CONTEXT>& session);

// Tells the application that the session ended (INITIALIZE_STOP), once per end
// however many paths see it.
void NuvariCore_Socket_NotifySessionStop(const std::shared_ptr<_CLIENT_CONTEXT>& session);
