#include "request_order.h"

#include <utility>

#include "client.h"
#include "global.h"
#include "request_processor.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// The session whose kept packets this thread handles now, and an operation one
// of them asked for: it runs once that packet is done, before the next one.
thread_local const _CLIENT_CONTEXT* tDraining = nullptr;
thread_local std::function<void()> tRequested;

void runOperation(const std::function<void()>& work) {
    std::lock_guard<std::mutex> g(Global.Confirmation.VirtualDisplayOperationLock);
    work();
}

// Handles the packets kept behind an operation, then lets the session's next
// packets through. Each one may ask for another operation, which runs in turn.
void drain(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    SessionRequestOrder& order = session->RequestOrder;
    tDraining = session.get();
    for (;;) {
        DeferredPacket packet;
        {
            std::lock_guard<std::mutex> g(order.Lock);
            if (order.Packets.empty()) {
                order.Busy = false;
                break;
            }
            packet = std::move(order.Packets.front());
            order.Packets.pop_front();
            order.Bytes -= packet.payload.size();
        }
        if (packet.operation) {
            runOperation(packet.operation);
            continue;
        }
        static const uint8_t kNoPayload = 0;
        const long r = NuvariCore_Socket_MirvelPacketProccessor(
            session, packet.connection, packet.payload.empty() ? &kNoPayload : packet.payload.data(),
            static_cast<int>(packet.payload.size()), packet.major, packet.minor);
        if (r < 0)
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_MirvelPacketProccessor fail.(%ld)", r);
        if (tRequested) runOperation(std::exchange(tRequested, nullptr));
    }
    tDraining = nullptr;
}

}  // namespace

bool NuvariCore_Socket_DeferWhileBusy(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                      const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                      const uint8_t* payload, int size, int major, int minor) {
    if (tDraining == session.get()) return false;
    SessionRequestOrder& order = session->RequestOrder;
    std::lock_guard<std::mutex> g(order.Lock);
    if (!order.Busy) return false;
    const auto bytes = static_cast<size_t>(size > 0 ? size : 0);
    if (bytes > kMaxDeferredRequestBytes - order.Bytes) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1,
                 "ClientID : %d, too much sent while the display changes; packet dropped (%d/%d)", session->ClientID,
                 major, minor);
        return true;
    }
    order.Packets.push_back({connection, std::vector<uint8_t>(payload, payload + bytes), major, minor, nullptr});
    order.Bytes += bytes;
    return true;
}

bool NuvariCore_Socket_RunInOrder(const std::shared_ptr<_CLIENT_CONTEXT>& session, std::function<void()> work) {
    if (tDraining == session.get()) {
        // Its packet still holds the packet lock: the operation follows it.
        tRequested = std::move(work);
        return true;
    }
    {
        std::lock_guard<std::mutex> g(session->RequestOrder.Lock);
        if (session->RequestOrder.Busy) {
            // The thread that runs the session's last operation takes this one up in its turn.
            DeferredPacket later;
            later.operation = std::move(work);
            session->RequestOrder.Packets.push_back(std::move(later));
            return true;
        }
        session->RequestOrder.Busy = true;
    }
    if (Global.Confirmation.ConfirmationThreads.create_thread([session, work = std::move(work)] {
            runOperation(work);
            drain(session);
        }))
        return true;
    std::lock_guard<std::mutex> g(session->RequestOrder.Lock);
    session->RequestOrder.Busy = false;
    return false;
}
