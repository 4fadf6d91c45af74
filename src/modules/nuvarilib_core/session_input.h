// A device's input on its way into the Mac: a small queue per session and one
// worker thread that injects what waits in it, off the network loop, off the
// packet lock and beside the session's display work, so that what a person
// types and clicks reaches the Mac while a display is rebuilt for seconds.
//
// The system takes input at its own pace (a move some 10 ms, a release some
// 50 ms); a device that reports faster than that builds a queue. Moves that
// wait merge (an absolute move keeps the newest position, relative ones keep
// their steps), never changing where the pointer ends, so a press or a key is
// never late behind them; every press, release, key and scroll keeps its place
// and is carried out. Only a queue of state changes far beyond what a person's
// hands make is refused: it ends the session that sent it, and what its device
// held down is let go.
//
// A queue belongs to one session, from the session's start to its end: a
// session that starts again (a USB device's ports reopened, the Internet
// client's next pair of tunnels) gets a new one, with nothing of the last.
// What waits when a session ends was sent before its end and is still carried
// out, but only until another session's input or START comes and for a
// second at most; then it is dropped. The end's let-go follows it at once,
// before any input of a later session, and lets go only of what the ended
// session's own reports hold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "hid_input.h"
#include "os/clock.h"
#include "protocol.h"

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;
struct _DISP_INFO;

// Waiting state changes (presses, releases, keys, scrolls) past which a
// session's input is a flood. The fastest hands make some twenty a second
// (ten keys, each pressed and let go), and the worker carries them out faster
// than that (a key at once, a click in some 70 ms), so a person has a few
// waiting at most; 2048 are over a minute and a half of the fastest hands,
// while the queue they fill stays small (with a move between each two, some
// 300 KB, and a few MB should each of those moves keep all its steps).
inline constexpr size_t kMaxWaitingInputChanges = 2048;

// How long input that waits when its session ends may still be carried out:
// what a device sent just before its STOP lands, and a flood it left behind
// does not go on for minutes.
inline constexpr std::chrono::seconds kEndedInputTimeLimit{1};

// The steps a merged relative move keeps; those past them add up into the
// last. At 120 Hz that is a second of moves behind one press or key, while
// a person's moves wait some 70 ms at most.
inline constexpr size_t kMaxMergedSteps = 128;

// One report as it waits: a keyboard report, an absolute pointer report, or
// a relative one with its movement in points.
using InputReport = std::variant<__KEYBOARD_INPUT, __AP_MOUSE_INPUT, HidRelativeMove>;

struct WaitingInput {
    InputReport report;
    // The display the session showed when the report came: its points are
    // that display's, also when it is carried out after the session's end.
    std::shared_ptr<_DISP_INFO> shown;
    // Its buttons are those of the pointer report before it and it scrolls
    // nothing: a move or a drag, which a later one of its kind may join.
    bool move = false;
};

// One session's input, from its start to its end; the session holds the
// queue of its current start.
struct SessionInputQueue {
    SessionInputQueue(uint32_t clientId, HidOwner owner) : ClientID(clientId), Owner(owner) {}

    const uint32_t ClientID;
    // What its reports hold on the Mac is its own, and its end lets go of it.
    const HidOwner Owner;

    std::mutex Lock;
    // New input, the session's end, a later session's start, the engine's stop.
    std::condition_variable Changed;
    std::deque<WaitingInput> Waiting;
    // Of Waiting: those that are not moves.
    size_t WaitingChanges = 0;
    // The buttons of the last pointer report queued.
    uint8_t LastLeft = 0;
    uint8_t LastRight = 0;
    // Reports merged into waiting ones since the queue was last empty: one
    // trace line for the run.
    size_t Merged = 0;
    // A worker serves the queue; it leaves once nothing waits and it is told
    // to (Stop, or the session's end), or when the engine stops.
    bool WorkerRunning = false;
    std::thread::id Worker;
    bool Stop = false;
    // A report is being injected.
    bool Injecting = false;
    // The device flooded: nothing more of it is taken.
    bool Refused = false;
    // Its session has ended (at EndedAt, on the machine's clock): nothing more
    // is taken, and what its reports hold is let go once nothing of it waits.
    bool Ended = false;
    os::Clock::TimePoint EndedAt{};
    // What waits of an ended session is dropped: a later session started.
    bool CutOff = false;
};

// One report of the session's device, from the request processor (on the
// network loop, under the packet lock): queued for the session's worker, which
// is started when it has none. On a loop its owner runs by hand it is injected
// here and now.
void NuvariCore_Socket_QueueInput(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                  const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                  const InputReport& report);

// The session ended: its queue takes nothing more, and what waits in it is
// carried out as far as the bounds above let it, then what its reports hold
// is let go (at once when nothing waits). The next start of the session gets
// a queue of its own. Never waits; the caller may hold the packet lock and
// the client-list lock, not DisplayLock.
void NuvariCore_Socket_EndInput(_CLIENT_CONTEXT& session);

// A session starts: what ended sessions' queues still hold is dropped, and
// this returns once their reports under way are done and let go (at most
// kEndedInputTimeLimit on the machine's clock), so that nothing of theirs
// reaches the Mac after it. The caller may hold the packet lock, not
// DisplayLock.
void NuvariCore_Socket_CutOffEndedInput();

// Drops what waits in every queue of the session and waits until their
// workers have left (from such a worker itself, not for that worker). Waits
// for the report under way, on the machine's clock; not to be called with
// DisplayLock held.
void NuvariCore_Socket_WaitForInputWorker(const _CLIENT_CONTEXT& session);

// The engine stops (Global.NuvariCoreState is 0 already): every worker drops
// what waits and leaves once its report under way is done, so that joining
// the confirmation threads, where they run, ends.
void NuvariCore_Socket_StopInputWorkers();
