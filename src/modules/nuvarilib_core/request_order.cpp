#include "request_order.h"

#include <utility>

#include "client.h"
#include "global.h"
#include "loop_socket.h"
#include "packet_sender.h"
#include "protocol.h"
#include "receive_path.h"
#include "request_processor.h"
#include "session_input.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// The session whose kept packets this thread handles now, and work one of them
// asked for: it runs once that packet is done, before the next one.
thread_local const _CLIENT_CONTEXT* tDraining = nullptr;
thread_local std::function<void()> tRequested;
// The session whose work this thread runs, from its first work to its last kept packet.
thread_local const _CLIENT_CONTEXT* tWorkingFor = nullptr;

// The requests the packet being handled replaced, owed its answer.
struct ReplacedRequests {
    const _CLIENT_CONTEXT* session = nullptr;
    int minor = 0;
    std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> connections;
};
thread_local ReplacedRequests tReplaced;

bool isInputReport(int major, int minor) {
    return major == MIRVEL_MAJOR_DATA && (minor == MIRVEL_DATA_KEYBOARD_INPUT || minor == MIRVEL_DATA_AP_MOUSE_INPUT ||
                                          minor == MIRVEL_DATA_RP_MOUSE_INPUT);
}

// Packets the processor does nothing with and answers nothing to: input aside
// (it never waits here), every other DATA packet, the device's responses,
// notices other than the queue count and the page (and those too short to be
// read), and the requests that are not handled.
bool changesNothing(int major, int minor, size_t bytes) {
    switch (major) {
        case MIRVEL_MAJOR_REQUEST:
            return minor == MIRVEL_MINOR_CANCEL || minor < MIRVEL_MINOR_CERTIFICATION ||
                   minor > MIRVEL_MINOR_DISP_EXTEND;
        case MIRVEL_MAJOR_NOTIFICATION:
            if (minor == MIRVEL_NOTIFICATION_CLIENT_QUEUE_CNT) return bytes < QueueCountInfo::kSize;
            if (minor == MIRVEL_NOTIFICATION_VIEW_CHANGED) return bytes < ViewChangedInfo::kSize;
            return true;
        default:
            return true;
    }
}

// Requests whose newest one is all the device wants of their kind: each sets
// the whole of what it is about (the display's size and binding; the extended
// display on or off at a size). Only well-formed ones: a malformed request is
// answered with its failure, whatever came before or after it.
bool givesWay(int major, int minor, size_t bytes) {
    if (major != MIRVEL_MAJOR_REQUEST) return false;
    if (minor == MIRVEL_MINOR_SET_RESOLUTION) return bytes >= __RESOLUTION_INFO::kSize;
    if (minor == MIRVEL_MINOR_DISP_EXTEND) return bytes == DISP_EXTEND::kSize;
    return false;
}

// What a kept packet takes of what a session may send while it waits: its
// header too, or packets without payload would be kept without bound.
size_t keptBytes(size_t payloadBytes) {
    return __MIRVEL_HEADER::kSize + payloadBytes;
}

// The newest kept request, notices aside (they touch no display), when it is
// one the new request replaces; the order's lock is held.
DeferredPacket* replaceable(SessionRequestOrder& order, int major, int minor, size_t bytes) {
    if (!givesWay(major, minor, bytes)) return nullptr;
    for (auto it = order.Packets.rbegin(); it != order.Packets.rend(); ++it) {
        if (!it->operation && it->major == MIRVEL_MAJOR_NOTIFICATION) continue;
        if (it->operation || it->major != major || it->minor != minor || !givesWay(major, minor, it->payload.size()))
            return nullptr;
        return &*it;
    }
    return nullptr;
}

// What was kept for the session, taken out: how many packets and pieces of
// work it stood for. The order's lock is held.
size_t takeKept(SessionRequestOrder& order) {
    size_t requests = 0;
    for (const auto& packet : order.Packets) requests += 1 + packet.replaced.size();
    order.Packets.clear();
    order.Bytes = 0;
    return requests;
}

void runSessionWork(const std::shared_ptr<_CLIENT_CONTEXT>& session, const std::function<void()>& work) {
    std::lock_guard<std::mutex> g(Global.Confirmation.VirtualDisplayOperationLock);
    if (NuvariCore_Client_IsEnded(*session)) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 1,
                 "ClientID : %d, the session ended; its display request is not carried out", session->ClientID);
        return;
    }
    work();
    // Its end came while the work ran, and its teardown may have looked for a
    // display that was not there yet.
    if (!NuvariCore_Client_IsEnded(*session)) return;
    if (const auto r = NuvariCore_Socket_DisableDisplayWhenNobodyIsLeft()) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 1, "the session ended while its display request ran; display switched off");
        if (*r < 0)
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Display_DisableVirtualDisplay fail. Error Code : %ld", *r);
    }
}

void becomeIdle(SessionRequestOrder& order) {
    {
        std::lock_guard<std::mutex> g(order.Lock);
        order.Busy = false;
    }
    order.Idle.notify_all();
}

// Those that the request replaced and that its handling did not answer (its
// session ended, or it was refused unanswered) are not answered either.
void forgetReplaced(const _CLIENT_CONTEXT& session, int major, int minor) {
    if (!tReplaced.connections.empty())
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "ClientID : %d, %zu replaced requests (%d/%d) not answered",
                 session.ClientID, tReplaced.connections.size(), major, minor);
    tReplaced = {};
}

// One kept request handled as its loop would have handled it; the work it
// asked for, if any, is handed back, to answer for what it replaced.
std::function<void()> handleKept(const std::shared_ptr<_CLIENT_CONTEXT>& session, DeferredPacket& packet) {
    if (!packet.replaced.empty())
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1,
                 "ClientID : %d, %zu waiting requests (%d/%d) replaced by a newer one; it answers for them",
                 session->ClientID, packet.replaced.size(), packet.major, packet.minor);
    tReplaced = {session.get(), packet.minor, std::move(packet.replaced)};
    tDraining = session.get();
    static const uint8_t kNoPayload = 0;
    const long r = NuvariCore_Socket_MirvelPacketProccessor(
        session, packet.connection, packet.payload.empty() ? &kNoPayload : packet.payload.data(),
        static_cast<int>(packet.payload.size()), packet.major, packet.minor);
    tDraining = nullptr;
    if (r < 0) NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_MirvelPacketProccessor fail.(%ld)", r);
    std::function<void()> work = std::exchange(tRequested, nullptr);
    if (!work || tReplaced.connections.empty()) {
        forgetReplaced(*session, packet.major, packet.minor);
        return work;
    }
    // The work gives the answer, on the thread that runs it.
    return [session, major = packet.major, owed = std::exchange(tReplaced, {}), work = std::move(work)] {
        tReplaced = owed;
        work();
        forgetReplaced(*session, major, owed.minor);
    };
}

void drain(const std::shared_ptr<_CLIENT_CONTEXT>& session);

// Runs the work on a thread of its own, then what is kept behind it. false
// when no thread could be had.
bool startWork(const std::shared_ptr<_CLIENT_CONTEXT>& session, std::function<void()> work) {
    return Global.Confirmation.ConfirmationThreads.create_thread([session, work = std::move(work)] {
        tWorkingFor = session.get();
        runSessionWork(session, work);
        drain(session);
        tWorkingFor = nullptr;
    });
}

// Handles the packets kept behind the session's work in order, then lets its
// next packets through. A request is handled on its connection's loop, as it
// would have been had it not waited: a thread that holds the packet lock must
// never wait for that loop (a START closes the listening ports there), which
// may be waiting for the lock with the next packet it read. Work a request
// asks for runs on a work thread in its turn, and what is kept behind it
// waits for it.
void drain(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    SessionRequestOrder& order = session->RequestOrder;
    for (;;) {
        DeferredPacket packet;
        boost::asio::io_context* elsewhere = nullptr;
        {
            std::lock_guard<std::mutex> g(order.Lock);
            // The end dropped them already but for a packet kept since.
            if (NuvariCore_Client_IsEnded(*session)) takeKept(order);
            if (order.Packets.empty()) break;
            if (!order.Packets.front().operation) {
                boost::asio::io_context* loop = NuvariCore_Socket_ConnectionLoop(*order.Packets.front().connection);
                if (loop && NuvariCore_Loop_IsServed(*loop) && !NuvariCore_Loop_IsOwnThread(*loop)) elsewhere = loop;
            }
            if (!elsewhere) {
                packet = std::move(order.Packets.front());
                order.Packets.pop_front();
                order.Bytes -= packet.bytes;
            }
        }
        // Outside the order's lock: a loop that stopped meanwhile has it run here and now.
        if (elsewhere) {
            NuvariCore_Loop_Run(*elsewhere, [session] { drain(session); });
            return;
        }
        std::function<void()> work = packet.operation ? std::move(packet.operation) : handleKept(session, packet);
        if (!work) continue;
        if (tWorkingFor == session.get()) {
            runSessionWork(session, work);
            continue;
        }
        if (startWork(session, work)) return;
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "session work thread start fail; run in place");
        runSessionWork(session, work);
    }
    becomeIdle(order);
}

}  // namespace

bool NuvariCore_Socket_DeferWhileBusy(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                      const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                      const uint8_t* payload, int size, int major, int minor) {
    if (tDraining == session.get()) return false;
    // The device ends its session now, not after what it sent before: what
    // was kept goes with the session, and the next device need not wait for it.
    if (major == MIRVEL_MAJOR_REQUEST && minor == MIRVEL_MINOR_STOP) return false;
    SessionRequestOrder& order = session->RequestOrder;
    const auto bytes = static_cast<size_t>(size > 0 ? size : 0);
    {
        std::lock_guard<std::mutex> g(order.Lock);
        if (order.Overflowed) return true;
        // Input does not wait for the display: a person's typing and clicking
        // reach the Mac while it is rebuilt.
        if (!order.Busy || isInputReport(major, minor)) return false;
        if (changesNothing(major, minor, bytes)) return true;
        const size_t weight = keptBytes(bytes);
        if (weight <= kMaxDeferredRequestBytes - order.Bytes) {
            order.Bytes += weight;
            if (DeferredPacket* older = replaceable(order, major, minor, bytes)) {
                older->replaced.push_back(std::move(older->connection));
                older->connection = connection;
                older->payload.assign(payload, payload + bytes);
                older->bytes += weight;
                return true;
            }
            DeferredPacket packet;
            packet.connection = connection;
            packet.payload.assign(payload, payload + bytes);
            packet.major = major;
            packet.minor = minor;
            packet.bytes = weight;
            order.Packets.push_back(std::move(packet));
            return true;
        }
        // Requests owed an answer are not dropped as one too many: the
        // session that sent them ends, and they go with it.
        order.Overflowed = true;
        takeKept(order);
    }
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
             "ClientID : %d, more than %zu bytes sent while the display changes; session ended", session->ClientID,
             kMaxDeferredRequestBytes);
    NuvariCore_Socket_EndSession(session);
    return true;
}

bool NuvariCore_Socket_RunInOrder(const std::shared_ptr<_CLIENT_CONTEXT>& session, std::function<void()> work) {
    if (tDraining == session.get()) {
        // Its packet still holds the packet lock: the work follows it, in turn.
        tRequested = std::move(work);
        return true;
    }
    {
        std::lock_guard<std::mutex> g(session->RequestOrder.Lock);
        if (session->RequestOrder.Busy) {
            // The thread that runs the session's last work takes this up in its turn.
            DeferredPacket later;
            later.operation = std::move(work);
            session->RequestOrder.Packets.push_back(std::move(later));
            return true;
        }
        session->RequestOrder.Busy = true;
    }
    if (startWork(session, std::move(work))) return true;
    becomeIdle(session->RequestOrder);
    return false;
}

std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> NuvariCore_Socket_TakeReplacedRequests(
    const _CLIENT_CONTEXT& session, int minor) {
    if (tReplaced.session != &session || tReplaced.minor != minor) return {};
    return std::exchange(tReplaced.connections, {});
}

void NuvariCore_Socket_DropDeferred(_CLIENT_CONTEXT& session) {
    size_t dropped;
    {
        std::lock_guard<std::mutex> g(session.RequestOrder.Lock);
        dropped = takeKept(session.RequestOrder);
        session.RequestOrder.Overflowed = false;
    }
    if (dropped != 0)
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "ClientID : %d, the session ended; %zu kept packets dropped",
                 session.ClientID, dropped);
}

void NuvariCore_Socket_WaitForSessionWork(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    NuvariCore_Socket_WaitForInputWorker(*session);
    if (tWorkingFor == session.get()) return;
    SessionRequestOrder& order = session->RequestOrder;
    std::unique_lock<std::mutex> lock(order.Lock);
    order.Idle.wait(lock, [&] { return !order.Busy; });
}
