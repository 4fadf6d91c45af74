#include "session_input.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "client.h"
#include "global.h"
#include "loop_socket.h"
#include "os/machine.h"
#include "packet_sender.h"
#include "receive_path.h"
#include "trace/trace.h"

namespace {

using Queue = std::shared_ptr<SessionInputQueue>;

// A relative sum past every display's size lands off them all, as any larger
// one would: the sum stops there instead of overflowing.
constexpr int64_t kMaxRelativeSum = 1 << 20;

// The queues whose worker runs, and of the ended ones the order they ended in.
// An ended queue leaves the list only once what its reports hold is let go,
// so that a later session's input, which waits while an ended queue is
// listed, comes after that let-go. Lock order: this lock, then a queue's.
std::mutex g_queuesLock;
std::condition_variable g_queuesChanged;
std::vector<Queue> g_queues;
// The ended ones among them, in the order they ended.
std::vector<const SessionInputQueue*> g_ended;
// g_ended's size, for a worker to look at with its own queue's lock held.
std::atomic<size_t> g_endedListed{0};

std::atomic<HidOwner> g_nextOwner{kHidNobody};

// The queue this thread's worker serves.
thread_local const SessionInputQueue* tServing = nullptr;

bool engineStopping() { return Global.NuvariCoreState == 0; }
os::Clock& machineClock() { return os::machine().clock(); }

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

bool onItsDisplay(const __AP_MOUSE_INPUT& point, const std::shared_ptr<_DISP_INFO>& shown) {
    return shown && NuvariCore_HID_IsOnDisplay(NuvariCore_HID_Display(*shown), point);
}

// Takes the report into the last waiting one when that one does the same with
// less: a move of its kind with the same buttons, or the same keyboard report.
// A move never joins a press, a release or a scroll, nor one of them a move.
// Merging never changes where the pointer ends: a point that would be ignored
// (off its display) does not replace one that would be taken, and a relative
// move keeps each step, as each may be taken or not.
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
        if (onItsDisplay(*a, shown)) {
            *waiting = *a;
            last.shown = shown;
            return true;
        }
        // Ignored in its turn, as is the waiting one when that is off its
        // display too; behind one that is taken it waits on its own.
        return !onItsDisplay(*waiting, last.shown);
    }
    const auto& r = std::get<HidRelativeMove>(report);
    auto* waiting = std::get_if<HidRelativeMove>(&last.report);
    if (!waiting) return false;
    if (waiting->later.size() < kMaxMergedSteps) {
        waiting->later.push_back({r.dx, r.dy});
    } else {
        HidStep& tail = waiting->later.back();
        tail.dx = addUp(tail.dx, r.dx);
        tail.dy = addUp(tail.dy, r.dy);
    }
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

void traceMerged(const SessionInputQueue& q, size_t merged) {
    if (merged != 0)
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_TRACE, 0, "ClientID : %d, %zu input reports merged into waiting ones",
                 q.ClientID, merged);
}

void traceDropped(const SessionInputQueue& q, size_t dropped) {
    if (dropped != 0)
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_WARN, 1, "ClientID : %d, %zu waiting input reports dropped", q.ClientID,
                 dropped);
}

// What waits of an ended session once its time is up or a later session has
// started: dropped. The queue's lock is held.
void dropWhenDue(SessionInputQueue& q) {
    if (q.CutOff) {
        if (const size_t dropped = dropWaiting(q))
            NV_TRACE(DBG_AREA_HID, DBG_LEVEL_WARN, 1,
                     "ClientID : %d, a later session started; %zu input reports of the ended session dropped",
                     q.ClientID, dropped);
    } else if (machineClock().now() - q.EndedAt >= kEndedInputTimeLimit) {
        if (const size_t dropped = dropWaiting(q))
            NV_TRACE(DBG_AREA_HID, DBG_LEVEL_WARN, 1,
                     "ClientID : %d, %zu input reports still waiting %lld s after the session ended; dropped",
                     q.ClientID, dropped, static_cast<long long>(kEndedInputTimeLimit.count()));
    }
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

void inject(const WaitingInput& input, HidOwner owner) {
    std::visit(Overloaded{
                   [&](__KEYBOARD_INPUT keys) { NuvariCore_HID_Keyboard_Input(keys, owner); },
                   [&](const __AP_MOUSE_INPUT& point) {
                       std::optional<HidDisplay> shown;
                       HidScreens screens;
                       {
                           std::lock_guard<std::mutex> g(Global.Display.DisplayLock);
                           if (input.shown) shown = NuvariCore_HID_Display(*input.shown);
                           screens = NuvariCore_HID_Screens();
                       }
                       NuvariCore_HID_AP_Mouse(shown ? &*shown : nullptr, screens, point, owner);
                   },
                   [&](const HidRelativeMove& move) { NuvariCore_HID_RP_Mouse(screensNow(), move, owner); },
               },
               input.report);
}

// The listed queues whose input comes before self's: for a live queue (or
// none) every ended one, for an ended one those that ended before it.
// g_queuesLock is held.
std::vector<Queue> endedBefore(const SessionInputQueue* self) {
    const auto mine = std::find(g_ended.begin(), g_ended.end(), self);
    std::vector<Queue> earlier;
    for (const Queue& q : g_queues)
        if (std::find(g_ended.begin(), mine, q.get()) != mine) earlier.push_back(q);
    return earlier;
}

// What ended before self still waits: dropped, and waited for until its
// report under way is done and let go, for a bounded time (a report takes
// tens of milliseconds).
void awaitEarlierEnds(const SessionInputQueue* self) {
    std::unique_lock<std::mutex> lock(g_queuesLock);
    const std::vector<Queue> earlier = endedBefore(self);
    if (earlier.empty()) return;
    for (const Queue& q : earlier) {
        {
            std::lock_guard<std::mutex> g(q->Lock);
            q->CutOff = true;
        }
        q->Changed.notify_all();
    }
    if (!machineClock().waitFor(lock, g_queuesChanged, kEndedInputTimeLimit,
                                [&] { return endedBefore(self).empty() || engineStopping(); }))
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_ERR, 1, "input of an ended session still under way; the next goes ahead");
}

// Injects what waits, one report after the other, with the queue's lock held
// between them. A worker waits for more and leaves once told to; in place
// (no worker could be had) it returns once nothing waits.
void serve(SessionInputQueue& q, std::unique_lock<std::mutex>& lock, bool worker) {
    // The next report waited for those before it once, however that wait ended.
    bool waited = false;
    for (;;) {
        if (worker)
            q.Changed.wait(lock, [&] { return !q.Waiting.empty() || q.Stop || q.Ended || engineStopping(); });
        // Input of an engine that stops goes nowhere.
        if (engineStopping())
            dropWaiting(q);
        else if (q.Ended)
            dropWhenDue(q);
        if (q.Waiting.empty()) {
            traceMerged(q, std::exchange(q.Merged, 0));
            if (!worker || q.Stop || q.Ended || engineStopping()) return;
            continue;
        }
        // What sessions that ended before this one left comes first, with the
        // let-go after it; meanwhile this one may have ended or been cut off.
        if (g_endedListed != 0 && !waited) {
            lock.unlock();
            awaitEarlierEnds(&q);
            lock.lock();
            waited = true;
            continue;
        }
        waited = false;
        const WaitingInput next = std::move(q.Waiting.front());
        q.Waiting.pop_front();
        if (!next.move) --q.WaitingChanges;
        q.Injecting = true;
        lock.unlock();
        inject(next, q.Owner);
        lock.lock();
        q.Injecting = false;
    }
}

// The queue's worker has left: an ended queue lets go of what its reports
// hold, then leaves the list. Neither lock is held.
void leave(const Queue& q) {
    bool ended;
    {
        std::lock_guard<std::mutex> g(q->Lock);
        ended = q->Ended;
    }
    if (ended) NuvariCore_HID_ReleaseHeldBy(q->Owner);
    {
        std::lock_guard<std::mutex> g(g_queuesLock);
        if (const auto it = std::find(g_queues.begin(), g_queues.end(), q); it != g_queues.end()) g_queues.erase(it);
        if (ended) std::erase(g_ended, q.get());
        g_endedListed = g_ended.size();
    }
    g_queuesChanged.notify_all();
    q->Changed.notify_all();
}

void work(const Queue& q) {
    tServing = q.get();
    {
        std::unique_lock<std::mutex> lock(q->Lock);
        q->Worker = std::this_thread::get_id();
        serve(*q, lock, true);
        q->Worker = {};
        q->WorkerRunning = false;
    }
    leave(q);
    tServing = nullptr;
}

// The session's queue of its current start, made when it has none.
Queue currentQueue(_CLIENT_CONTEXT& session) {
    Queue q = session.Input.load();
    if (q) return q;
    try {
        Queue fresh = std::make_shared<SessionInputQueue>(session.ClientID, ++g_nextOwner);
        // Two loops of the session may come at once (an Internet client's two tunnels).
        if (session.Input.compare_exchange_strong(q, fresh)) return fresh;
        return q;
    } catch (const std::bad_alloc&) {
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_ERR, 1, "ClientID : %d, input queue allocation fail", session.ClientID);
        return nullptr;
    }
}

}  // namespace

void NuvariCore_Socket_QueueInput(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                  const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                  const InputReport& report) {
    const Queue q = currentQueue(*session);
    if (!q) return;
    // A loop its owner runs by hand has nobody to hand the report to.
    if (boost::asio::io_context* loop = connection ? NuvariCore_Socket_ConnectionLoop(*connection) : nullptr;
        loop && !NuvariCore_Loop_IsServed(*loop)) {
        if (!NuvariCore_Client_IsEnded(*session)) inject({report, session->DispInfo.load()}, q->Owner);
        return;
    }
    bool start = false;
    bool refused = false;
    {
        std::lock_guard<std::mutex> listed(g_queuesLock);
        std::lock_guard<std::mutex> g(q->Lock);
        if (q->Refused || q->Ended || NuvariCore_Client_IsEnded(*session) || engineStopping()) return;
        q->Stop = false;
        const auto shown = session->DispInfo.load();
        if (mergeIntoLast(*q, report, shown)) {
            ++q->Merged;
        } else {
            const bool move = isMove(*q, report);
            if (!move && q->WaitingChanges >= kMaxWaitingInputChanges) {
                // What waits goes with the session; the rest of the flood is not looked at.
                refused = q->Refused = true;
                dropWaiting(*q);
            } else {
                q->Waiting.push_back({report, shown, move});
                if (!move) ++q->WaitingChanges;
            }
        }
        noteButtons(*q, report);
        if (!refused && !q->WorkerRunning) {
            // Listed before anything of it is carried out: an end or a start that
            // comes meanwhile finds it.
            g_queues.push_back(q);
            start = q->WorkerRunning = true;
        }
    }
    if (refused) {
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_ERR, 1,
                 "ClientID : %d, %zu input changes wait already, more than a person makes; session ended",
                 session->ClientID, kMaxWaitingInputChanges);
        NuvariCore_Socket_EndSession(session);
        return;
    }
    if (start && !Global.Confirmation.ConfirmationThreads.create_thread([q] { work(q); })) {
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_ERR, 1, "input worker start fail; injected in place");
        {
            std::unique_lock<std::mutex> lock(q->Lock);
            serve(*q, lock, false);
            q->WorkerRunning = false;
        }
        leave(q);
        return;
    }
    q->Changed.notify_all();
}

void NuvariCore_Socket_EndInput(_CLIENT_CONTEXT& session) {
    const Queue q = session.Input.exchange(nullptr);
    if (!q) return;
    bool letGoNow;
    {
        std::lock_guard<std::mutex> listed(g_queuesLock);
        std::lock_guard<std::mutex> g(q->Lock);
        q->Ended = true;
        q->EndedAt = machineClock().now();
        letGoNow = !q->WorkerRunning;
        if (!letGoNow) {
            g_ended.push_back(q.get());
            g_endedListed = g_ended.size();
        }
    }
    q->Changed.notify_all();
    // Nothing of it waits or is under way: what it holds goes now.
    if (letGoNow) NuvariCore_HID_ReleaseHeldBy(q->Owner);
}

void NuvariCore_Socket_CutOffEndedInput() {
    awaitEarlierEnds(nullptr);
}

void NuvariCore_Socket_WaitForInputWorker(const _CLIENT_CONTEXT& session) {
    const auto ofSession = [&](const Queue& q) { return q->ClientID == session.ClientID && q.get() != tServing; };
    std::unique_lock<std::mutex> lock(g_queuesLock);
    for (const Queue& q : g_queues) {
        if (!ofSession(q)) continue;
        size_t dropped, merged;
        {
            std::lock_guard<std::mutex> g(q->Lock);
            dropped = dropWaiting(*q);
            merged = std::exchange(q->Merged, 0);
            q->Stop = true;
        }
        q->Changed.notify_all();
        traceMerged(*q, merged);
        traceDropped(*q, dropped);
    }
    g_queuesChanged.wait(lock, [&] { return std::none_of(g_queues.begin(), g_queues.end(), ofSession); });
}

void NuvariCore_Socket_StopInputWorkers() {
    std::lock_guard<std::mutex> listed(g_queuesLock);
    for (const Queue& q : g_queues) {
        // Under its lock, so that a worker about to wait cannot miss it.
        { std::lock_guard<std::mutex> g(q->Lock); }
        q->Changed.notify_all();
    }
    g_queuesChanged.notify_all();
}
