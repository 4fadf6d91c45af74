// The order of a session's packets while work of the session is under way off
// the network loop. Switching the virtual display on, resizing it or switching
// it off waits seconds on the application and the system, and injecting an
// input report waits the system's own pace (tens of milliseconds); both run on
// a thread of their own so that the network loop and the packet lock keep
// serving every session. The session's later packets are kept meanwhile and
// handled after it, in the order they came, so their answers leave after the
// work's answer and its input reaches the Mac in the order it was sent. What
// is kept is bounded, and a session that ends drops it.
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
// Input reports kept to be injected: each takes up to some 55 ms of the
// system's pace, so these are a few seconds of input; later ones are dropped.
inline constexpr size_t kMaxDeferredInputReports = 64;
// Requests that may rebuild the virtual display (DISP_EXTEND, SET_RESOLUTION)
// kept behind the work under way; each may take seconds, and the display
// operations of every session take their turns one after the other.
inline constexpr size_t kMaxDeferredDisplayRequests = 2;

// What a piece of a session's work is: a virtual-display operation (never two
// at once, of one session or of several) or the injection of an input report.
enum class SessionWork { DisplayOperation, Input };

// A packet kept for later, or work asked for while other work ran.
struct DeferredPacket {
    std::shared_ptr<_CLIENT_TCP_CONNECTION> connection;
    std::vector<uint8_t> payload;
    int major = 0;
    int minor = 0;
    std::function<void()> operation;  // set for work, which has no packet
    SessionWork kind = SessionWork::DisplayOperation;
};

// Member of every session.
struct SessionRequestOrder {
    std::mutex Lock;
    // 1 from the start of work until the packets kept behind it are handled.
    bool Busy = false;
    std::deque<DeferredPacket> Packets;
    size_t Bytes = 0;
    // Of Packets: input reports and requests that may rebuild the virtual display.
    size_t InputReports = 0;
    size_t DisplayRequests = 0;
    // Dropped since the last one of their kind was kept: one trace line for a run.
    size_t DroppedInput = 0;
    size_t DroppedDisplay = 0;
    size_t DroppedOverBytes = 0;
    // An input report of the session is being injected; a session that ends
    // meanwhile lets go of what its device held once the report is done.
    bool Injecting = false;
    bool ReleasePending = false;
};

// true when the packet was kept to be handled after the session's running
// work, or dropped as one too many; false when the caller handles it now (a
// STOP always: its session ends at once, and what was kept goes with it).
bool NuvariCore_Socket_DeferWhileBusy(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                      const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                      const uint8_t* payload, int size, int major, int minor);

// Runs work of the session on a confirmation thread, then the packets that
// came meanwhile. Work asked for while the session's last work has not
// finished waits its turn behind it. Work of a session that has ended by its
// turn is not carried out; a display operation under way when it ended
// switches the virtual display off afterwards if no session is connected any
// more. false when no thread could be had: nothing ran.
bool NuvariCore_Socket_RunInOrder(const std::shared_ptr<_CLIENT_CONTEXT>& session, std::function<void()> work,
                                  SessionWork kind = SessionWork::DisplayOperation);

// Runs work of the session here and now, with what RunInOrder adds around it
// (the display operations' lock, the checks of an ended session).
void NuvariCore_Socket_RunSessionWork(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                      const std::function<void()>& work, SessionWork kind);

// The session ended: the packets and work kept for it are dropped.
void NuvariCore_Socket_DropDeferred(_CLIENT_CONTEXT& session);

// Lets go of every key and button the devices hold, for a session that ended:
// at once, or, while one of its input reports is being injected, right after
// that report (the caller does not wait for it).
void NuvariCore_Socket_ReleaseInputOfEndedSession(const std::shared_ptr<_CLIENT_CONTEXT>& session);
