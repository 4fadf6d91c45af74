#include "request_order.h"

#include <utility>

#include "client.h"
#include "global.h"
#include "hid_input.h"
#include "protocol.h"
#include "receive_path.h"
#include "request_processor.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// The session whose kept packets this thread handles now, and work one of them
// asked for: it runs once that packet is done, before the next one.
struct RequestedWork {
    std::function<void()> work;
    SessionWork kind = SessionWork::DisplayOperation;
};
thread_local const _CLIENT_CONTEXT* tDraining = nullptr;
thread_local RequestedWork tRequested;

bool isInputReport(int major, int minor) {
    return major == MIRVEL_MAJOR_DATA && (minor == MIRVEL_DATA_KEYBOARD_INPUT || minor == MIRVEL_DATA_AP_MOUSE_INPUT ||
                                          minor == MIRVEL_DATA_RP_MOUSE_INPUT);
}

bool mayRebuildDisplay(int major, int minor) {
    return major == MIRVEL_MAJOR_REQUEST && (minor == MIRVEL_MINOR_DISP_EXTEND || minor == MIRVEL_MINOR_SET_RESOLUTION);
}

// What a kept packet takes of what a session may send while it waits: its
// header too, or packets without payload would be kept without bound.
size_t keptBytes(size_t payloadBytes) {
    return __MIRVEL_HEADER::kSize + payloadBytes;
}

// Counts what a kept packet stands for in, or out; the order's lock is held.
void count(SessionRequestOrder& order, const DeferredPacket& packet, bool in) {
    const auto add = [in](size_t& total, size_t n) { total = in ? total + n : total - n; };
    if (packet.operation) return;
    add(order.Bytes, keptBytes(packet.payload.size()));
    if (isInputReport(packet.major, packet.minor)) add(order.InputReports, 1);
    if (mayRebuildDisplay(packet.major, packet.minor)) add(order.DisplayRequests, 1);
}

// Whether one more packet of a bounded kind may be kept; the first one dropped
// in a run is traced, and the run's size once one is kept again.
bool roomFor(const _CLIENT_CONTEXT& session, size_t kept, size_t limit, size_t& dropped, const char* what) {
    if (kept >= limit) {
        if (dropped++ == 0)
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "ClientID : %d, %zu %s wait already; later ones are dropped",
                     session.ClientID, kept, what);
        return false;
    }
    if (dropped != 0) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "ClientID : %d, %zu %s were dropped", session.ClientID, dropped,
                 what);
        dropped = 0;
    }
    return true;
}

// The packets kept for the session, taken out; the order's lock is held.
std::deque<DeferredPacket> takeKept(SessionRequestOrder& order) {
    std::deque<DeferredPacket> kept;
    kept.swap(order.Packets);
    order.Bytes = 0;
    order.InputReports = 0;
    order.DisplayRequests = 0;
    return kept;
}


void injectInput(const std::shared_ptr<_CLIENT_CONTEXT>& session, const std::function<void()>& work) {
    SessionRequestOrder& order = session->RequestOrder;
    {
        std::lock_guard<std::mutex> g(order.Lock);
        // Input of a session that ended, or of an engine that stops, goes nowhere.
        if (NuvariCore_Client_IsEnded(*session) || Global.NuvariCoreState == 0) return;
        order.Injecting = true;
    }
    work();
    bool release;
    {
        std::lock_guard<std::mutex> g(order.Lock);
        order.Injecting = false;
        release = std::exchange(order.ReleasePending, false);
    }
    if (release) NuvariCore_HID_ReleaseAll();
}

// Handles the packets kept behind work, then lets the session's next packets
// through. Each one may ask for more work, which runs in turn.
void drain(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    SessionRequestOrder& order = session->RequestOrder;
    tDraining = session.get();
    for (;;) {
        DeferredPacket packet;
        std::deque<DeferredPacket> dropped;
        {
            std::lock_guard<std::mutex> g(order.Lock);
            if (NuvariCore_Client_IsEnded(*session)) dropped = takeKept(order);
            if (order.Packets.empty()) {
                order.Busy = false;
                break;
            }
            packet = std::move(order.Packets.front());
            order.Packets.pop_front();
            count(order, packet, false);
        }
        if (packet.operation) {
            NuvariCore_Socket_RunSessionWork(session, packet.operation, packet.kind);
            continue;
        }
        static const uint8_t kNoPayload = 0;
        const long r = NuvariCore_Socket_MirvelPacketProccessor(
            session, packet.connection, packet.payload.empty() ? &kNoPayload : packet.payload.data(),
            static_cast<int>(packet.payload.size()), packet.major, packet.minor);
        if (r < 0)
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_MirvelPacketProccessor fail.(%ld)", r);
        if (tRequested.work) {
            const RequestedWork requested = std::exchange(tRequested, RequestedWork{});
            NuvariCore_Socket_RunSessionWork(session, requested.work, requested.kind);
        }
    }
    tDraining = nullptr;
}

}  // namespace

void NuvariCore_Socket_RunSessionWork(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                      const std::function<void()>& work, SessionWork kind) {
    if (kind == SessionWork::Input) {
        injectInput(session, work);
        return;
    }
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

bool NuvariCore_Socket_DeferWhileBusy(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                      const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                      const uint8_t* payload, int size, int major, int minor) {
    if (tDraining == session.get()) return false;
    SessionRequestOrder& order = session->RequestOrder;
    std::lock_guard<std::mutex> g(order.Lock);
    if (!order.Busy) return false;
    // The device ends its session now, not after what it sent before: what
    // was kept goes with the session, and the next device need not wait for it.
    if (major == MIRVEL_MAJOR_REQUEST && minor == MIRVEL_MINOR_STOP) return false;
    const auto bytes = static_cast<size_t>(size > 0 ? size : 0);
    if (keptBytes(bytes) > kMaxDeferredRequestBytes - order.Bytes) {
        // One line for a run: a flood traced packet by packet would hold the loop.
        if (order.DroppedOverBytes++ == 0)
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
                     "ClientID : %d, too much sent while the display changes; packet dropped (%d/%d)",
                     session->ClientID, major, minor);
        return true;
    }
    if (order.DroppedOverBytes != 0) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "ClientID : %d, %zu packets sent too much were dropped",
                 session->ClientID, order.DroppedOverBytes);
        order.DroppedOverBytes = 0;
    }
    if (isInputReport(major, minor) &&
        !roomFor(*session, order.InputReports, kMaxDeferredInputReports, order.DroppedInput, "input reports"))
        return true;
    if (mayRebuildDisplay(major, minor) && !roomFor(*session, order.DisplayRequests, kMaxDeferredDisplayRequests,
                                                    order.DroppedDisplay, "display requests"))
        return true;
    DeferredPacket packet;
    packet.connection = connection;
    packet.payload.assign(payload, payload + bytes);
    packet.major = major;
    packet.minor = minor;
    count(order, packet, true);
    order.Packets.push_back(std::move(packet));
    return true;
}

bool NuvariCore_Socket_RunInOrder(const std::shared_ptr<_CLIENT_CONTEXT>& session, std::function<void()> work,
                                  SessionWork kind) {
    if (tDraining == session.get()) {
        // Its packet still holds the packet lock: the work follows it.
        tRequested = {std::move(work), kind};
        return true;
    }
    {
        std::lock_guard<std::mutex> g(session->RequestOrder.Lock);
        if (session->RequestOrder.Busy) {
            // The thread that runs the session's last work takes this up in its turn.
            DeferredPacket later;
            later.operation = std::move(work);
            later.kind = kind;
            session->RequestOrder.Packets.push_back(std::move(later));
            return true;
        }
        session->RequestOrder.Busy = true;
    }
    if (Global.Confirmation.ConfirmationThreads.create_thread([session, work = std::move(work), kind] {
            NuvariCore_Socket_RunSessionWork(session, work, kind);
            drain(session);
        }))
        return true;
    std::lock_guard<std::mutex> g(session->RequestOrder.Lock);
    session->RequestOrder.Busy = false;
    return false;
}

void NuvariCore_Socket_DropDeferred(_CLIENT_CONTEXT& session) {
    std::deque<DeferredPacket> dropped;
    {
        std::lock_guard<std::mutex> g(session.RequestOrder.Lock);
        dropped = takeKept(session.RequestOrder);
    }
    if (!dropped.empty())
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "ClientID : %d, the session ended; %zu kept packets dropped",
                 session.ClientID, dropped.size());
}

void NuvariCore_Socket_ReleaseInputOfEndedSession(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    {
        SessionRequestOrder& order = session->RequestOrder;
        std::lock_guard<std::mutex> g(order.Lock);
        if (order.Injecting) {
            order.ReleasePending = true;
            return;
        }
    }
    NuvariCore_HID_ReleaseAll();
}
