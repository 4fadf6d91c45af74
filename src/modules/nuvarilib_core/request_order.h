// The order of a session's packets while a virtual-display operation of the
// session is under way. Switching the virtual display on, resizing it or
// switching it off waits seconds on the application and the system, on a
// thread of its own so that the network loop keeps serving every session; the
// session's later packets are kept meanwhile and handled after it, in the
// order they came, so their answers leave after the operation's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;

// What a device may have sent while it waits; more is a peer that floods, and
// what passes it is dropped.
inline constexpr size_t kMaxDeferredRequestBytes = 1024 * 1024;

// A packet kept for later, or an operation asked for while another one ran.
struct DeferredPacket {
    std::shared_ptr<_CLIENT_TCP_CONNECTION> connection;
    std::vector<uint8_t> payload;
    int major = 0;
    int minor = 0;
    std::function<void()> operation;  // set for an operation, which has no packet
};

// Member of every session.
struct SessionRequestOrder {
    std::mutex Lock;
    // 1 from the start of an operation until the packets kept behind it are handled.
    bool Busy = false;
    std::deque<DeferredPacket> Packets;
    size_t Bytes = 0;
};

// true when the packet was kept to be handled after the session's running
// operation; false when the caller handles it now.
bool NuvariCore_Socket_DeferWhileBusy(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                      const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                      const uint8_t* payload, int size, int major, int minor);

// Runs a virtual-display operation of the session on a confirmation thread,
// then the packets that came meanwhile. Operations never overlap, of one
// session or of several; one asked for while the session's last one has not
// finished waits its turn behind it. false when no thread could be had:
// nothing ran.
bool NuvariCore_Socket_RunInOrder(const std::shared_ptr<_CLIENT_CONTEXT>& session, std::function<void()> work);
