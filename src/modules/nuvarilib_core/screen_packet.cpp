/*
 * Packs a display's coded frame behind its header and queues it to the sessions bound to that
 * display. NuvariCore_Display_SendSync takes a snapshot of those sessions, then for each one picks
 * the connection, builds a packet of its own, collects the outcome of the frame before and queues
 * the new one. The entry's PendingScreenWrites carries that outcome from one call to the next.
 * Nothing here locks that list, so calls for the same entry must not overlap.
 */
#include "screen_packet.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "byte_buffers.h"
#include "byte_order.h"
#include "client.h"
#include "display_list.h"
#include "global.h"
#include "packet_sender.h"
#include "request_processor.h"
#include "status.h"
#include "trace/trace.h"

namespace {

using Session = std::shared_ptr<_CLIENT_CONTEXT>;

// The sessions bound to the entry, taken together with their binding under the
// client-list lock, so that no write happens under it.
std::vector<Session> sessionsShowing(const std::shared_ptr<_DISP_INFO>& entry) {
    std::vector<Session> showing;
    // The copied shared pointers keep the sessions alive after the lock is released, even if one
    // leaves the list meanwhile. A null entry would match sessions with no display bound;
    // NuvariCore_Display_SendSync turns null away first.
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& session : Global.Clients.ClientContextList)
        if (session->DispInfo.load() == entry) showing.push_back(session);
    return showing;
}

// The result can be null when the slot is empty, so the caller has to check it before sending.
std::shared_ptr<_CLIENT_TCP_CONNECTION> screenConnection(const _CLIENT_CONTEXT& session) {
    if (session.ClientNetworkType == CLIENT_NETWORK_GOOGLE) return session.google_connection[1].load();
    return session.ClientConnectionArray[CLIENT_SOCKET_SCREEN].load();
}

}  // namespace

size_t NuvariCore_Display_WriteScreenHeader(uint8_t* out, size_t capacity, bool extended, uint32_t width,
                                            uint32_t height, uint32_t frameLength) {
    const size_t size = extended ? kScreenExHeaderSize : __MIRVEL_HEADER::kSize;
    // The last test keeps PacketSize from wrapping: the extended record takes 28 bytes, so a
    // frameLength of 4294967268 would give a sum of 0.
    if (!out || capacity < size || (extended && frameLength > UINT32_MAX - ScreenExInfo::kSize)) return 0;
    le::ByteWriter w(out, size);
    __MIRVEL_HEADER header;
    header.MajorType = MIRVEL_MAJOR_DATA;
    header.MinorType = extended ? MIRVEL_DATA_SCREEN_EX : MIRVEL_DATA_SCREEN;
    // Counts what follows the 10-byte header, not the header itself. A frame of 1000 bytes gives
    // 1000 in the plain form and 1028 in the extended one.
    header.PacketSize = extended ? frameLength + static_cast<uint32_t>(ScreenExInfo::kSize) : frameLength;
    writeRecord(w, 0, header);
    if (extended) {
        ScreenExInfo info;
        info.width = width;
        info.height = height;
        info.frameLength = frameLength;
        writeRecord(w, __MIRVEL_HEADER::kSize, info);
    }
    return w.ok() ? size : 0;
}

namespace {

// The outcome of the frame queued to the session before, waited for when it is
// still being written; 0 when there was none. Writes to sessions that no longer
// show the entry are forgotten.
long takePreviousWrite(_DISP_INFO& entry, const std::vector<Session>& showing, const Session& session) {
    auto& pending = entry.PendingScreenWrites;
    // A session has at most one element here, because its old one is taken out below before a new
    // one is added.
    std::erase_if(pending, [&](const PENDING_SCREEN_WRITE& p) {
        const auto s = p.session.lock();
        return !s || std::find(showing.begin(), showing.end(), s) == showing.end();
    });
    const auto it = std::find_if(pending.begin(), pending.end(),
                                 [&](const PENDING_SCREEN_WRITE& p) { return p.session.lock() == session; });
    if (it == pending.end()) return NUVARI_OK;
    // Taken out of the element before the erase destroys it, so the write stays alive during the
    // wait.
    const std::shared_ptr<QueuedWrite> write = std::move(it->write);
    pending.erase(it);
    return NuvariCore_Socket_WaitQueuedWrite(*write);
}

}  // namespace

long NuvariCore_Display_SendSync(const std::shared_ptr<_DISP_INFO>& entry, const uint8_t* frame, uint32_t length,
                                 bool keyFrame, bool* keyFrameWanted) {
    if (!entry || !frame) return NUVARI_ERR_NULL_ARGUMENT;
    const int monitor = entry->MonitorIndex;
    // Keeps the buffer size within int32_t: the longest frame let through is 2147483608 bytes, and
    // with the 39 for the header that is exactly INT32_MAX.
    if (length > static_cast<uint32_t>(INT32_MAX) - kScreenHeaderBufferSize) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "frame of %u bytes too long. Monitorindex %d", length, monitor);
        return NUVARI_ERR_GENERAL;
    }
    // Stays 0 when no session shows the entry. Trouble with one session does not end the loop; the
    // next one overwrites its result.
    long result = NUVARI_OK;
    const std::vector<Session> showing = sessionsShowing(entry);
    for (const auto& session : showing) {
        const auto connection = screenConnection(*session);
        const int32_t state = session->ClientState;
        if (!connection) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "pClientConnection == NULL. Monitorindex %d", monitor);
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1,
                     "ClientState: %d,  NetworkType: %d, Width: %d, Height: %d, MonitorIndex: %d", state,
                     session->ClientNetworkType.load(), entry->Width, entry->Height, monitor);
            result = NUVARI_ERR_NO_SCREEN_CONNECTION;
            continue;
        }
        const uint32_t page = session->ClientScreenPage;
        if (page == MIRVEL_SCREEN_DISPLAY_PAGE && state == CLIENT_STATE_CONNECTED) {
            // A session that started while the display was already being
            // coded (for another one, or one that left the moment before)
            // takes the stream up at a key frame, asked for now rather than
            // at the end of the group.
            if (!keyFrame && session->AwaitsKeyFrame) {
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 0, "ClientID : %d waits for a key frame. Monitorindex %d",
                         session->ClientID, monitor);
                // Set to true but not cleared here, so the caller must start it at false. One
                // waiting session is enough to ask, and the skipped frame counts as success.
                if (keyFrameWanted) *keyFrameWanted = true;
                result = NUVARI_OK;
                continue;
            }
            // The frame's write goes out without waiting; its copy is the one
            // the queue needs anyway, header and frame in a single packet.
            ByteBuffer packet = BufferPool::malloc(static_cast<int32_t>(kScreenHeaderBufferSize + length));
            // Allocated before the header form is known, so it has room for the larger one. A
            // 1000-byte frame gets 1039 bytes, of which 1010 or 1038 are sent.
            if (!packet) {
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "displayHeader == NULL. Monitorindex %d", monitor);
                result = NUVARI_ERR_ALLOC;
                continue;
            }
            const bool extended = NuvariCore_Client_CopySetDeviceInfo(session).client_extra & kClientExtraScreenEx;
            const size_t headerSize = NuvariCore_Display_WriteScreenHeader(
                packet.get(), kScreenHeaderBufferSize, extended, entry->Width, entry->Height, length);
            if (headerSize == 0) {
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "no header for %u bytes. Monitorindex %d", length, monitor);
                result = NUVARI_ERR_GENERAL;
                continue;
            }
            std::memcpy(packet.get() + headerSize, frame, length);
            // Waiting before queueing leaves at most one frame of this function outstanding per
            // session. The wait is inside the loop, so a slow device also delays the sessions
            // after it. An error here does not stop the new frame from being queued.
            long r = takePreviousWrite(*entry, showing, session);
            if (r < 0)
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 1,
                         "NuvariCore_Socket_SendPacket_Sync2, error: %ld. Monitor index %d", r, monitor);
            long queued = NUVARI_OK;
            auto write = NuvariCore_Socket_SendPacket_Queued(session, connection, std::move(packet),
                                                             headerSize + length, &queued);
            if (write) {
                // The list holds the session weakly, so a pending write does not keep a session
                // that has ended alive.
                entry->PendingScreenWrites.push_back({session, std::move(write)});
                // Cleared only once the key frame is queued. If queueing fails, the session goes
                // on waiting and the next predicted frame asks for a key frame again.
                if (keyFrame) session->AwaitsKeyFrame = 0;
            } else {
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 1,
                         "NuvariCore_Socket_SendPacket_Sync2, error: %ld. Monitor index %d", queued, monitor);
                // An error in queueing this frame replaces the one from the frame before.
                r = queued;
            }
            result = r;
            continue;
        }
        // A session that gets no frames must not hold the pacing back.
        NuvariCore_Socket_SetQCount(session, 0);
        if (page != MIRVEL_SCREEN_DISPLAY_PAGE) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 0,
                     "Client Screen page is not Display. Skip frame. clientContext->ClientScreenPage : %u", page);
            result = NUVARI_ERR_NOT_ON_DISPLAY_PAGE;
        }
        // Tested last, so a session that is both off its display page and not connected reports
        // -129 rather than -128.
        if (state != CLIENT_STATE_CONNECTED) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 0,
                     "Client state is not CLIENT_STATE_CONNECTED. clientContext->ClientState : %d", state);
            result = NUVARI_ERR_NOT_CONNECTED;
        }
    }
    return result;
}
