// A device's input on its way into the Mac: a small queue per session and one
// worker thread that injects what waits in it, off the network loop, off the
// packet lock and beside the session's display work, so that what a person
// types and clicks reaches the Mac while a display is rebuilt for seconds.
//
// The system takes input at its own pace (a move some 10 ms, a release some
// 50 ms); a device that reports faster than that builds a queue. Moves that
// wait merge (an absolute move keeps the newest position, relative ones add
// up), so a press or a key is never late behind them; every press, release,
// key and scroll keeps its place and is carried out. Only a queue of state
// changes far beyond what a person's hands make is refused: it ends the
// session that sent it, and what its device held down is let go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "hid_input.h"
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
// 100 KB).
inline constexpr size_t kMaxWaitingInputChanges = 2048;

// One report as it waits: a keyboard report, an absolute pointer report, or
// a relative one with its movement in points (summed when moves merge).
using InputReport = std::variant<__KEYBOARD_INPUT, __AP_MOUSE_INPUT, HidRelativeMove>;

struct WaitingInput {
    InputReport report;
    // The display the session showed when the report came: its points are
    // that display's, also when it is carried out after the session's end.
    std::shared_ptr<_DISP_INFO> shown;
    // Its buttons are those of the pointer report before it and it scrolls
    // nothing: a move or a drag, which a later one of its kind may take over.
    bool move = false;
};

// Member of every session.
struct SessionInputQueue {
    std::mutex Lock;
    // New input, the session's end, the engine's stop, the worker's leaving.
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
    // A worker serves the queue; it leaves once Stop is set and nothing waits,
    // or when the engine stops.
    bool WorkerRunning = false;
    std::thread::id Worker;
    bool Stop = false;
    // A report is being injected; a session that ends meanwhile lets go of what
    // its device held once nothing of it waits.
    bool Injecting = false;
    bool ReleasePending = false;
    // The device flooded: nothing more of it is taken until its session ends.
    bool Refused = false;
};

// One report of the session's device, from the request processor (on the
// network loop, under the packet lock): queued for the session's worker, which
// is started when it has none. On a loop its owner runs by hand it is injected
// here and now.
void NuvariCore_Socket_QueueInput(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                  const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                  const InputReport& report);

// The session ended: nothing more of its device is taken, and its worker
// leaves once it has carried out what waits, which the device sent before
// its end. Never waits for the worker.
void NuvariCore_Socket_FinishInput(_CLIENT_CONTEXT& session);

// Lets go of every key and button the devices hold, for a session that ended:
// at once, or, while its input is still being carried out, by its worker once
// nothing of it waits (the caller does not wait for it). The caller may hold
// the packet lock, not DisplayLock.
void NuvariCore_Socket_ReleaseInputOfEndedSession(const std::shared_ptr<_CLIENT_CONTEXT>& session);

// Drops what waits and waits until the session's worker has left (at once
// when called from that worker). Waits for the report under way, on the
// machine's clock; not to be called with DisplayLock held.
void NuvariCore_Socket_WaitForInputWorker(const std::shared_ptr<_CLIENT_CONTEXT>& session);

// The engine stops (Global.NuvariCoreState is 0 already): every worker drops
// what waits and leaves once its report under way is done, so that joining
// the confirmation threads, where they run, ends.
void NuvariCore_Socket_StopInputWorkers();
