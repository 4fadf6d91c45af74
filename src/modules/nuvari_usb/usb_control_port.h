// The control connection of a USB-linked device (its TCP port 5110): the
// device asks over it, one request per data port, for the engine to connect
// to its data ports; the engine answers each request, and once four data
// ports are connected the session is ready. The framing, the reader, the
// request handling, the replies and the keep-alive are the same for both USB
// links; what differs (how a data port is opened, how the control port's
// route is taken down) comes from the link's UsbControlLink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// clang-format off
#include <utility>  // asio 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/system/error_code.hpp>
// clang-format on

#include "packet_reader.h"
#include "protocol.h"

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;

// One per link, for the life of the process: receives in flight refer to it.
struct UsbControlLink {
    CLIENT_NETWORK_TYPE networkType;
    // Opens the data port the device asked for; 0, or negative after undoing
    // what it had made.
    long (*openDataPort)(CLIENT_SOCKET_TYPE type, uint32_t port, const std::shared_ptr<_CLIENT_CONTEXT>& session);
    // Takes down what routes the lost control connection to the device; may be null.
    void (*controlLost)(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                        const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection);
};

// ---- the reader ----

// A request announces at most this much payload; a longer one ends the
// control connection (requests carry 8 bytes).
inline constexpr uint32_t kControlRequestMaxPayload = 1024;

struct UsbConnectionRequest {
    uint32_t port = 0;  // the device's TCP port to connect to
    uint32_t type = 0;  // the CLIENT_SOCKET_TYPE the connection takes
};

enum class ControlCut { NeedMore, Request, Fatal };

// Takes the next request off the front of the control connection's ring:
// the 10-byte header (its types are not looked at) and exactly PacketSize
// payload bytes, of which the first 8 (zeros where missing) are the request.
// Fatal, ring untouched, for a PacketSize above kControlRequestMaxPayload.
ControlCut NuvariCore_USBC_CutRequest(MirvelPacketReader& ring, UsbConnectionRequest& out);

// A requested data port the engine will connect: socket types 2 to 6 and
// ports 1 to 65535.
bool NuvariCore_USBC_IsAcceptableRequest(const UsbConnectionRequest& request);

// ---- the connection ----

// Starts receiving on the session's control connection; 0, -1 without one, -10.
long NuvariCore_USBC_StartRead(const UsbControlLink& link, const std::shared_ptr<_CLIENT_CONTEXT>& session);
// Completion of a receive on the control connection (on the USB event loop).
long NuvariCore_USBC_OnRead(const UsbControlLink& link, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                            const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                            std::shared_ptr<uint8_t[]> buffer, size_t bytes, const boost::system::error_code& error);
// Handles one request read from control: the client limit, the data port, the
// reply (on control), readiness.
long NuvariCore_USBC_Dispatch(const UsbControlLink& link, const std::shared_ptr<_CLIENT_TCP_CONNECTION>& control,
                              CLIENT_SOCKET_TYPE type, uint32_t port, const std::shared_ptr<_CLIENT_CONTEXT>& session);
// Writes the 15-byte CONNECT_PORT reply on control; false when nothing could be written.
bool NuvariCore_USBC_SendReply(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                               const std::shared_ptr<_CLIENT_TCP_CONNECTION>& control, uint8_t result,
                               int32_t errorCode);
// Writes one SRV_CHECKCONNECTION notification: 1, or 0 when nothing was written.
int NuvariCore_USBC_SendKeepAlive(const std::shared_ptr<_CLIENT_CONTEXT>& session);
