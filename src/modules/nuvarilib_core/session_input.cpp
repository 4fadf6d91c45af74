#include "session_input.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "client.h"
#include "global.h"
#include "loop_socket.h"
#include "packet_sender.h"
#include "receive_path.h"
#include "trace/trace.h"

namespace {

using Session = std::shared_ptr<_CLIENT_CONTEXT>;

// A relative sum past every display's size lands off them all, as any larger
// one would: the sum stops there instead of overflowing.
constexpr int64_t kMaxRelativeSum = 1 << 20;

// The sessions whose worker runs. A worker holds its session while it is
// listed here, so the pointers stay valid under the lock.
std::mutex g_workersLock;
std::vector<_CLIENT_CONTEXT*> g_workers;

bool engineStopping() { return Global.NuvariCoreState == 0; }

bool sameKeys(const __KEYBOARD_INPUT& a, const __KEYBOARD_INPUT& b) {
    return a.ctrl == b.ctrl && a.shift == b.shift && a.option == b.option && a.command == b.command &&
           std::equal(std::begin(a.keys), std::end(a.keys), std::begin(b.keys));
}

template <class Report>
bool sameButtons(const Report& a, uint8_t left, uint8_t right) {
    return a.left == left && a.right == right;
}

int32_t addUp(int32_t a, int32_t b) {
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{a} + b, -kMaxRelativeSum, kMaxRelativeSum));
}

// Whether a report changes nothing but where the pointer is, given the
// buttons of the pointer report before it.
bool isMove(const SessionInputQueue& q, const InputReport& report) {
    if (const auto* a = std::get_if<__AP_MOUSE_INPUT>(&report)) return sameButtons(*a, q.LastLeft, q.LastRight);
    if (const auto* r = std::get_if<HidRelativeMove>(&report))
        return r->wheel == 0 && sameButtons(*r, q.LastLeft, q.LastRight);
    return false;
}

// Takes the report into the last waiting one when that one does the same with
// less: a move of its kind with the same buttons, or the same keyboard report.
// A move never joins a press, a release or a scroll, nor one of them a move.
bool mergeIntoLast(SessionInputQueue& q, const InputReport& report, const std::shared_ptr<_DISP_INFO>& shown) {
    if (q.Waiting.empty()) return false;
    WaitingInput& last = q.Waiting.back();
    if (const auto* k = std::get_if<__KEYBOARD_INPUT>(&report)) {
        const auto* waiting = std::get_if<__KEYBOARD_INPUT>(&last.report);
        return waiting && sameKeys(*waiting, *k);
    }
    if (!last.move || !isMove(q, report)) return false;
    if (const auto* a = std::get_if<__AP_MOUSE_INPUT>(&report)) {
        auto* waiting = std::get_if<__AP_MOUSE_INPUT>(&last.report);
        if (!waiting) return false;
        waiting->x_pos = a->x_pos;
        waiting->y_pos = a->y_pos;
        last.shown = shown;
        return true;
    }
    const auto& r = std::get<HidRelativeMove>(report);
    auto* waiting = std::get_if<HidRelativeMove>(&last.report);
    if (!waiting) return false;
    waiting->dx = addUp(waiting->dx, r.dx);
    waiting->dy = addUp(waiting->dy, r.dy);
    return true;
}

void noteButtons(SessionInputQueue& q, const InputReport& report) {
    if (const auto* a = std::get_if<__AP_MOUSE_INPUT>(&report)) {
        q.LastLeft = a->left;
        q.LastRight = a->right;
    } else if (const auto* r = std::get_if<HidRelativeMove>(&report)) {
        q.LastLeft = r->left;
        q.LastRight = r->right;
    }
}

// What waits, dropped; the queue's lock is held. How many were dropped.
size_t dropWaiting(SessionInputQueue& q) {
    const size_t dropped = q.Waiting.size();
    q.Waiting.clear();
    q.WaitingChanges = 0;
    return dropped;
}

void traceMerged(const _CLIENT_CONTEXT& session, size_t merged) {
    if (merged != 0)
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_TRACE, 0, "ClientID : %d, %zu input reports merged into waiting ones",
                 session.ClientID, merged);
}

// The displays a report is placed on, as they stand under DisplayLock: they
// must not change while it is read. The injection itself, with its waits,
// runs on that picture without the lock.
HidScreens screensNow() {
    std::lock_guard<std::mutex> g(Global.Display.DisplayLock);
    return NuvariCore_HID_Screens();
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void inject(const WaitingInput& input) {
    std::visit(Overloaded{
                   [](__KEYBOARD_INPUT keys) { NuvariCore_HID_Keyboard_Input(keys); },
                   [&](const __AP_MOUSE_INPUT& point) {
                       std::optional<HidDisplay> shown;
                       HidScreens screens;
                       {
                           std::lock_guard<std::mutex> g(Global.Display.DisplayLock);
                           if (input.shown) shown = NuvariCore_HID_Display(*input.shown);
                           screens = NuvariCore_HID_Screens();
                       }
                       NuvariCore_HID_AP_Mouse(shown ? &*shown : nullptr, screens, point);
                   },
                   [](const HidRelativeMove& move) { NuvariCore_HID_RP_Mouse(screensNow(), move); },
               },
               input.report);
}

// The session ended while its input was carried out: once nothing of it
// waits any more, what its device held is let go. The queue's lock is held.
void letGoIfEnded(SessionInputQueue& q, std::unique_lock<std::mutex>& lock) {
    if (!std::exchange(q.ReleasePending, false)) return;
    lock.unlock();
    NuvariCore_HID_ReleaseAll();
    lock.lock();
}

// Injects what waits, one report after the other, with the queue's lock held
// between them. A worker waits for more and leaves once told to; in place
// (no worker could be had) it returns once nothing waits.
void serve(_CLIENT_CONTEXT& session, std::unique_lock<std::mutex>& lock, bool worker) {
    SessionInputQueue& q = session.InputQueue;
    for (;;) {
        if (worker) q.Changed.wait(lock, [&] { return !q.Waiting.empty() || q.Stop || engineStopping(); });
        // Input of an engine that stops goes nowhere; that of a session that
        // ended came before its end and is carried out.
        if (engineStopping()) dropWaiting(q);
        if (q.Waiting.empty()) {
            traceMerged(session, std::exchange(q.Merged, 0));
            letGoIfEnded(q, lock);
            if (!worker || q.Stop || engineStopping()) return;
            continue;
        }
        const WaitingInput next = std::move(q.Waiting.front());
        q.Waiting.pop_front();
        if (!next.move) --q.WaitingChanges;
        q.Injecting = true;
        lock.unlock();
        inject(next);
        lock.lock();
        q.Injecting = false;
    }
}

void work(const Session& session) {
    SessionInputQueue& q = session->InputQueue;
    // Listed before it first looks at the engine's state: a stop that comes
    // later finds it.
    {
        std::lock_guard<std::mutex> g(g_workersLock);
        g_workers.push_back(session.get());
    }
    {
        std::unique_lock<std::mutex> lock(q.Lock);
        q.Worker = std::this_thread::get_id();
        serve(*session, lock, true);
        q.Worker = {};
        q.WorkerRunning = false;
    }
    {
        std::lock_guard<std::mutex> g(g_workersLock);
        g_workers.erase(std::remove(g_workers.begin(), g_workers.end(), session.get()), g_workers.end());
    }
    q.Changed.notify_all();
}

// What waits, dropped with a trace line when drop is set; the worker leaves
// once nothing waits.
void dropInput(_CLIENT_CONTEXT& session, bool drop) {
    SessionInputQueue& q = session.InputQueue;
    size_t dropped = 0;
    size_t merged = 0;
    {
        std::lock_guard<std::mutex> g(q.Lock);
        if (drop) {
            dropped = dropWaiting(q);
            merged = std::exchange(q.Merged, 0);
        }
        // Its end lets go of every button: a device that starts over starts from none.
        q.LastLeft = q.LastRight = 0;
        q.Refused = false;
        q.Stop = true;
    }
    q.Changed.notify_all();
    traceMerged(session, merged);
    if (dropped != 0)
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_WARN, 1, "ClientID : %d, %zu waiting input reports dropped", session.ClientID,
                 dropped);
}

}  // namespace

void NuvariCore_Socket_QueueInput(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                  const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                  const InputReport& report) {
    // A loop its owner runs by hand has nobody to hand the report to.
    if (boost::asio::io_context* loop = connection ? NuvariCore_Socket_ConnectionLoop(*connection) : nullptr;
        loop && !NuvariCore_Loop_IsServed(*loop)) {
        if (!NuvariCore_Client_IsEnded(*session)) inject({report, session->DispInfo.load()});
        return;
    }
    SessionInputQueue& q = session->InputQueue;
    bool start = false;
    bool refused = false;
    {
        std::lock_guard<std::mutex> g(q.Lock);
        if (q.Refused || NuvariCore_Client_IsEnded(*session) || engineStopping()) return;
        // A session that ended before and is ready again has its input served anew.
        q.Stop = false;
        const auto shown = session->DispInfo.load();
        if (mergeIntoLast(q, report, shown)) {
            ++q.Merged;
        } else {
            const bool move = isMove(q, report);
            if (!move && q.WaitingChanges >= kMaxWaitingInputChanges) {
                // What waits goes with the session; the rest of the flood is not looked at.
                refused = q.Refused = true;
                dropWaiting(q);
            } else {
                q.Waiting.push_back({report, shown, move});
                if (!move) ++q.WaitingChanges;
            }
        }
        noteButtons(q, report);
        if (!refused && !q.WorkerRunning) start = q.WorkerRunning = true;
    }
    if (refused) {
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_ERR, 1,
                 "ClientID : %d, %zu input changes wait already, more than a person makes; session ended",
                 session->ClientID, kMaxWaitingInputChanges);
        NuvariCore_Socket_EndSession(session);
        return;
    }
    if (start && !Global.Confirmation.ConfirmationThreads.create_thread([session] { work(session); })) {
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_ERR, 1, "input worker start fail; injected in place");
        std::unique_lock<std::mutex> lock(q.Lock);
        serve(*session, lock, false);
        q.WorkerRunning = false;
        return;
    }
    q.Changed.notify_all();
}

void NuvariCore_Socket_FinishInput(_CLIENT_CONTEXT& session) {
    dropInput(session, false);
}

void NuvariCore_Socket_ReleaseInputOfEndedSession(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    {
        SessionInputQueue& q = session->InputQueue;
        std::lock_guard<std::mutex> g(q.Lock);
        if (q.Injecting || !q.Waiting.empty()) {
            q.ReleasePending = true;
            return;
        }
    }
    NuvariCore_HID_ReleaseAll();
}

void NuvariCore_Socket_WaitForInputWorker(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    dropInput(*session, true);
    SessionInputQueue& q = session->InputQueue;
    std::unique_lock<std::mutex> lock(q.Lock);
    if (q.Worker == std::this_thread::get_id()) return;
    q.Changed.wait(lock, [&] { return !q.WorkerRunning; });
}

void NuvariCore_Socket_StopInputWorkers() {
    std::lock_guard<std::mutex> g(g_workersLock);
    for (_CLIENT_CONTEXT* session : g_workers) {
        // Under its lock, so that a worker about to wait cannot miss it.
        { std::lock_guard<std::mutex> q(session->InputQueue.Lock); }
        session->InputQueue.Changed.notify_all();
    }
}
