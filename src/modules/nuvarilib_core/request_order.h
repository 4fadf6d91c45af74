// The order of a session's requests while a virtual-display operation of the
// session is under way off the network loop. Switching the virtual display on,
// resizing it or switching it off waits seconds on the application and the
// system; it runs on a thread of its own so that the network loop and the
// packet lock keep serving every session. The session's later requests are
// kept meanwhile and handled after it, in the order they came, so their
// answers leave after the operation's answer. Its input does not wait: it has
// a queue of its own (session_input.h).
//
// A waiting SET_RESOLUTION that a newer SET_RESOLUTION follows (a DISP_EXTEND
// a newer DISP_EXTEND) is not carried out: the device wants what it asked for
// last, and each would rebuild the display for seconds. The newer one takes
// its place and answers for it with its own result. Every request kept is
// answered; one that has nothing to do nor to answer is not kept. What a
// session may have kept is bounded, and a session that sends more ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;

// What a device may have sent while it waits: more is a peer that floods, and
// its session ends.
inline constexpr size_t kMaxDeferredRequestBytes = 1024 * 1024;

// A packet kept for later, or work asked for while other work ran.
struct DeferredPacket {
    std::shared_ptr<_CLIENT_TCP_CONNECTION> connection;
    std::vector<uint8_t> payload;
    int major = 0;
    int minor = 0;
    std::function<void()> operation;  // set for work, which has no packet
    // The connections of the waiting requests of its kind it replaced, oldest
    // first: each is owed its answer.
    std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> replaced;
    // What it counts against the bound: its bytes and those of the ones it replaced.
    size_t bytes = 0;
};

// Member of every session.
struct SessionRequestOrder {
    std::mutex Lock;
    // 1 from the start of work until the packets kept behind it are handled.
    bool Busy = false;
    // Signalled when Busy goes back to false.
    std::condition_variable Idle;
    std::deque<DeferredPacket> Packets;
    size_t Bytes = 0;
    // The session sent more than it may have kept: it is being ended, and
    // nothing more of it is kept or handled until it has.
    bool Overflowed = false;
};

// true when the packet was kept to be handled after the session's running
// work, or needs no handling; false when the caller handles it now: input
// (its own queue takes it), a STOP (its session ends at once, and what was
// kept goes with it), and anything of a session without work under way.
bool NuvariCore_Socket_DeferWhileBusy(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                      const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                      const uint8_t* payload, int size, int major, int minor);

// Runs work of the session on a confirmation thread, then the packets that
// came meanwhile. Work asked for while the session's last work has not
// finished waits its turn behind it. Work of a session that has ended by its
// turn is not carried out; a display operation under way when it ended
// switches the virtual display off afterwards if no session is connected any
// more. false when no thread could be had: nothing ran.
bool NuvariCore_Socket_RunInOrder(const std::shared_ptr<_CLIENT_CONTEXT>& session, std::function<void()> work);

// The connections owed the answer of minor type that the request being
// carried out now gives: those of the requests it replaced while they waited,
// oldest first. Taken once; empty for any other request or thread.
std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> NuvariCore_Socket_TakeReplacedRequests(
    const _CLIENT_CONTEXT& session, int minor);

// The session ended: the packets and work kept for it are dropped. Never
// waits; the caller may hold the packet lock.
void NuvariCore_Socket_DropDeferred(_CLIENT_CONTEXT& session);

// Waits until no thread does work of the session any more: its input worker
// has left (what still waits of its input is dropped) and its display work,
// with the requests kept behind it, is over. Meant for a session that has
// ended, whose kept requests are then dropped rather than carried out; of a
// live one, the worker starts again with its next report. The wait lasts as
// long as the display operation under way (seconds) and the report under way
// (on the machine's clock). From one of those threads itself it does not wait
// for that thread. Not to be called with the packet lock, DisplayLock, the
// client-list lock or the display operations' lock held: that work takes them.
void NuvariCore_Socket_WaitForSessionWork(const std::shared_ptr<_CLIENT_CONTEXT>& session);
