/*
 * Follows the mouse pointer and sends connected sessions the cursor's picture and its position on
 * the display they show. One thread repeats turns: it copies the sessions and displays, lets
 * CursorWatch compare the pointer with the last pass, and then either waits or makes a send pass.
 * A pass fills one shared packet with the picture, fixes its size with finish(), and then changes
 * only the found flag and position for each session. Sending happens after the client-list lock is
 * released. Init starts the thread; Cleanup clears the run flag, wakes the thread and joins it.
 */
#include "cursor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "byte_order.h"
#include "client.h"
#include "display_list.h"
#include "global.h"
#include "os/machine.h"
#include "packet_sender.h"
#include "trace/trace.h"

namespace {

// The picture follows the record's fields.
constexpr size_t kImage = __CURSOR_INPUT_EX::kSize;

__CURSOR_INPUT_EX readFields(std::span<const uint8_t> payload) {
    __CURSOR_INPUT_EX c;
    le::ByteReader r(payload);
    readRecord(r, 0, c);
    return c;
}

void writeFields(std::span<uint8_t> payload, const __CURSOR_INPUT_EX& c) {
    le::ByteWriter w(payload);
    writeRecord(w, 0, c);
}

__MIRVEL_HEADER readHeader(const uint8_t* packet) {
    __MIRVEL_HEADER h;
    le::ByteReader r(packet, kCursorHeaderSize);
    readRecord(r, 0, h);
    return h;
}

// A display entry looks this many points bigger on every side, so a cursor
// whose picture starts just off the edge still shows.
constexpr int kEdgeSlack = 10;

// Lookups by point see only the first nine entries of the list.
constexpr size_t kFindLimit = 9;

}  // namespace

// Must succeed before the packet is used. The message types are written once here; finish() later
// changes only the size and keeps them.
long CursorPacket::allocate() {
    buffer_ = BufferPool::malloc(kCursorSendBufferSize);
    if (!buffer_) {
        NV_TRACE(DBG_AREA_CURSOR, DBG_LEVEL_ERR, 1, "cursor sendbuf allocation failed");
        return -10;
    }
    // Zeroing makes the record start with cursorType 0 and no picture, which the watch relies on
    // to notice the first picture read.
    std::memset(buffer_.get(), 0, kCursorSendBufferSize);
    __MIRVEL_HEADER h;
    h.MajorType = MIRVEL_MAJOR_DATA;
    h.MinorType = MIRVEL_DATA_CURSOR_INPUT_EX;
    le::ByteWriter w(buffer_.get(), kCursorHeaderSize);
    writeRecord(w, 0, h);
    return 0;
}

// The length comes from the header, so it is right only after finish(). The clamp keeps the span
// inside the buffer whatever the header says.
std::span<const uint8_t> CursorPacket::bytes() const {
    if (!buffer_) return {};
    const uint32_t length = readHeader(buffer_.get()).PacketSize;
    return {buffer_.get(), kCursorHeaderSize + std::min<size_t>(length, kCursorSendBufferSize - kCursorHeaderSize)};
}

// This is the whole room after the header, not just the part in use, so a picture of any permitted
// length can be written into it.
std::span<uint8_t> CursorPacket::payload() {
    if (!buffer_) return {};
    return {buffer_.get() + kCursorHeaderSize, kCursorSendBufferSize - kCursorHeaderSize};
}

// Returns a decoded copy; changing it does not touch the packet. The setters therefore read the
// record, change it and write all of it back.
__CURSOR_INPUT_EX CursorPacket::fields() const {
    if (!buffer_) return {};
    return readFields({buffer_.get() + kCursorHeaderSize, kCursorSendBufferSize - kCursorHeaderSize});
}

void CursorPacket::setFound(uint8_t found) {
    __CURSOR_INPUT_EX c = fields();
    c.bCursorFound = found;
    writeFields(payload(), c);
}

// The same two fields serve three purposes during a turn: first the pointer's position, then the
// hot spot stored with the picture, and last the position sent to a session.
void CursorPacket::setPosition(int32_t x, int32_t y) {
    __CURSOR_INPUT_EX c = fields();
    c.x = x;
    c.y = y;
    writeFields(payload(), c);
}

int32_t CursorPacket::cursorType() const { return fields().cursorType; }
int32_t CursorPacket::x() const { return fields().x; }
int32_t CursorPacket::y() const { return fields().y; }
uint32_t CursorPacket::imageLength() const { return fields().imageLength; }

// Call this after the picture is in place, as the size depends on imageLength. Later changes of
// the found flag or position do not alter the size, so one call serves all sessions of a pass.
void CursorPacket::finish() {
    if (!buffer_) return;
    __CURSOR_INPUT_EX c = fields();
    if (c.imageLength > kCursorImageCapacity) {  // never a packet that runs past the buffer
        c.imageLength = 0;
        writeFields(payload(), c);
    }
    // A zero byte is written straight after the picture, which is why the picture reader keeps one
    // byte free.
    le::ByteWriter(payload()).u8(kImage + c.imageLength, 0);
    __MIRVEL_HEADER h = readHeader(buffer_.get());
    // PacketSize counts the payload alone; bytes() adds the header's length to it.
    h.PacketSize = c.imageLength + static_cast<uint32_t>(kCursorPayloadFixedSize + __CURSOR_INPUT_EX::kTrailerSize);
    le::ByteWriter w(buffer_.get(), kCursorHeaderSize);
    writeRecord(w, 0, h);
}

// Returns 0 with a picture, -1 when there is no cursor or no room for the record, and -10 when the
// picture is too big.
long NuvariCore_Get_MacoscursorImage(std::span<uint8_t> payload, uint32_t capacity) {
    if (payload.size() < kImage + 1) return -1;
    // The check above keeps this subtraction from wrapping. With room for 50 picture bytes after
    // the record and its closing zero, a capacity of 100 becomes 50.
    capacity = std::min<uint64_t>(capacity, payload.size() - kImage - 1);
    __CURSOR_INPUT_EX c = readFields(payload);
    const auto cursor = os::machine().cursor().currentSystemCursor();
    if (!cursor || cursor->png.size() > capacity) {
        if (cursor)
            NV_TRACE(DBG_AREA_CURSOR, DBG_LEVEL_WARN, 1, "cursor picture of %zu bytes does not fit in %u bytes, left out",
                     cursor->png.size(), capacity);
        else
            NV_TRACE(DBG_AREA_CURSOR, DBG_LEVEL_WARN, 1, "no system cursor shown");
        // The record stays usable without a picture: length and hot spot become 0, so a packet can
        // still carry the position. cursorType keeps its earlier value.
        c.imageLength = 0;
        c.x = 0;
        c.y = 0;
        writeFields(payload, c);
        return cursor ? -10 : -1;
    }
    c.imageLength = static_cast<uint32_t>(cursor->png.size());
    // The hot spot overwrites whatever position the record held, so the caller must have kept the
    // pointer's location elsewhere.
    c.x = static_cast<int32_t>(cursor->hotSpot.x);
    c.y = static_cast<int32_t>(cursor->hotSpot.y);
    c.cursorType = 1;
    writeFields(payload, c);
    le::ByteWriter(payload).bytes(kImage, cursor->png.data(), c.imageLength);
    return 0;
}

long NuvariCore_Cursor_GetPosition(int* x, int* y, void*) {
    const os::PointF p = os::machine().input().pointerLocation();
    // lround rounds halves away from zero, so 10.5 becomes 11 and -0.5 becomes -1. Either pointer
    // may be null.
    if (x) *x = static_cast<int>(std::lround(p.x));
    if (y) *y = static_cast<int>(std::lround(p.y));
    return 0;
}

bool NuvariCore_Cursor_IsPositionInDisplay(int x, int y, const CursorDisplay* display, int) {
    if (!display) return false;
    // Width and Height are divided by the scale to compare with the pointer's points; the position
    // is used as it is. A display at 0 with width 2880 and scale 2 reaches from -10 to 0 + 1440 +
    // 10 = 1450, both ends included.
    const int scale = display->BackingScale > 0 ? display->BackingScale : 1;
    const int left = display->PositionX - kEdgeSlack;
    const int right = display->PositionX + display->Width / scale + kEdgeSlack;
    const int top = display->PositionY - kEdgeSlack;
    const int bottom = display->PositionY + display->Height / scale + kEdgeSlack;
    return x >= left && x <= right && y >= top && y <= bottom;
}

bool NuvariCore_Cursor_IsPositionInDisplay(int x, int y, const std::shared_ptr<_DISP_INFO>& display, int) {
    if (!display) return false;
    const CursorDisplay shown = NuvariCore_Cursor_Display(*display);
    return NuvariCore_Cursor_IsPositionInDisplay(x, y, &shown);
}

CursorDisplay NuvariCore_Cursor_Display(const _DISP_INFO& entry) {
    return {entry.MonitorIndex, entry.PositionX, entry.PositionY, entry.Width, entry.Height, entry.BackingScale};
}

// The first match wins, which matters where the slack makes neighbours overlap: with displays
// meeting at 1440, x = 1435 lies in both. The result points into the vector and is valid only
// while that is unchanged.
const CursorDisplay* NuvariCore_Cursor_FindDisplay(const std::vector<CursorDisplay>& displays, int x, int y) {
    for (size_t i = 0; i < displays.size() && i < kFindLimit; ++i) {
        // The whole-desktop entry would match nearly everywhere and hide the real display, so it
        // is passed over. It still counts towards the limit.
        if (displays[i].MonitorIndex == kCursorWholeDesktopIndex) continue;
        if (NuvariCore_Cursor_IsPositionInDisplay(x, y, &displays[i])) return &displays[i];
    }
    return nullptr;
}

// Works out one session's share of a pass without changing the session. px and py are the
// picture's top-left corner, not the pointer itself.
CursorDelivery NuvariCore_Cursor_ForSession(const CursorSession& session, const std::vector<CursorDisplay>& displays,
                                            int px, int py, bool drawnInFramebuffer, bool screensSleeping) {
    CursorDelivery d;
    if (!session.display) return d;
    const bool wholeDesktop = session.display->MonitorIndex == kCursorWholeDesktopIndex;
    // For a whole-desktop session the real display under the cursor only decides whether it is
    // found; the position is still measured from the session's own entry.
    const CursorDisplay* reference = wholeDesktop ? NuvariCore_Cursor_FindDisplay(displays, px, py) : session.display;
    if (!session.connected || !session.hasCursorConnection || !reference) return d;
    d.skipped = false;
    d.found = NuvariCore_Cursor_IsPositionInDisplay(px, py, reference) ? 1 : 0;
    if (wholeDesktop) {
        // Whole-desktop positions stay in points, because the displays below may have different
        // scales.
        d.x = px - session.display->PositionX;
        d.y = py - session.display->PositionY;
    } else {
        // Points become the display's pixels: px 110 on a display at 100 with scale 2 gives x =
        // 20.
        d.x = (px - session.display->PositionX) * session.display->BackingScale;
        d.y = (py - session.display->PositionY) * session.display->BackingScale;
    }
    if (drawnInFramebuffer) {
        NV_TRACE(DBG_AREA_CURSOR, DBG_LEVEL_VERB, 0, "CGCursorIsDrawnInFramebuffer, bCursorFound: %d", d.found);
        // A cursor drawn into the framebuffer is already among the screen's pixels, so the device
        // is told not to show another. If it was showing one, the send rule below still lets this
        // message through.
        d.found = 0;
    }
    if (screensSleeping) {
        NV_TRACE(DBG_AREA_CURSOR, DBG_LEVEL_TRACE, 0, "screen_sleep_state: %d", 1);
        d.found = 0;
    }
    // A device hears of the cursor while it is on its display, and once more when it leaves.
    d.send = (d.found == 1 || session.CursorShown == 1) && session.onDisplayPage;
    return d;
}

CursorWatch::Step CursorWatch::reading(bool shown, int x, int y, uint8_t screenZoomed, int32_t cursorType) {
    const bool wasShown = wasShown_;
    // Updated on every reading, so leaving the displays yields exactly one SendPass: shown, shown,
    // gone, gone gives its closing pass at the first "gone" and WaitIdle at the second.
    wasShown_ = shown;
    if (shown) {
        const bool changed =
            screenZoomed != lastZoomed_ || x != lastX_ || y != lastY_ || cursorType != typeBeforeRead_;
        return changed ? Step::SendPass : Step::WaitResting;
    }
    // The pass after the cursor left every shown display is the last one.
    return wasShown ? Step::SendPass : Step::WaitIdle;
}

// Stores what the pass starts from, before the picture is read. On the first pass cursorType is 0
// and a successful read makes it 1, so the next reading differs and a second pass follows even if
// the pointer rests; after that both are 1.
void CursorWatch::beginPass(int x, int y, uint8_t screenZoomed, int32_t cursorType) {
    lastX_ = x;
    lastY_ = y;
    lastZoomed_ = screenZoomed;
    typeBeforeRead_ = cursorType;
}

bool NuvariCore_Cursor_ShownOnSessions(std::span<const CursorSession> sessions, int x, int y) {
    return std::any_of(sessions.begin(), sessions.end(), [&](const CursorSession& s) {
        // A whole-desktop session counts the cursor as shown wherever it is. Others are tested
        // with the pointer's own location, as the picture's corner is not known yet.
        return s.connected && s.display &&
               (s.display->MonitorIndex == kCursorWholeDesktopIndex ||
                NuvariCore_Cursor_IsPositionInDisplay(x, y, s.display));
    });
}

namespace {

// The pause after a send pass, as the engine set it up; twice it while the
// cursor rests on a shown display.
std::chrono::milliseconds cursorInterval() {
    // Zero or a negative interval falls back to the default, so the thread cannot spin without
    // pausing.
    const int32_t interval = Global.Cursor.CursorInterval.load();
    return interval > 0 ? std::chrono::milliseconds(interval) : kCursorInterval;
}

}  // namespace

// Performs one turn and returns how long to pause before the next. It works on the passed copies
// alone and reports changes through each session's CursorShown.
std::chrono::milliseconds NuvariCore_Cursor_WatchTurn(CursorWatch& watch, CursorPacket& packet,
                                                      std::span<CursorSession> sessions,
                                                      const std::vector<CursorDisplay>& displays, uint8_t screenZoomed,
                                                      bool screensSleeping, const CursorSend& send) {
    const bool anyReady =
        std::any_of(sessions.begin(), sessions.end(), [](const CursorSession& s) { return s.ready || s.connected; });
    // The watch is not fed on this path, so it keeps its last reading until a session is there
    // again.
    if (!anyReady || !packet.allocated()) return kCursorIdleWait;
    int x = 0, y = 0;
    NuvariCore_Cursor_GetPosition(&x, &y, nullptr);
    packet.setPosition(x, y);
    const bool shown = NuvariCore_Cursor_ShownOnSessions(sessions, x, y);
    switch (watch.reading(shown, x, y, screenZoomed, packet.cursorType())) {
        case CursorWatch::Step::WaitResting: return 2 * cursorInterval();
        case CursorWatch::Step::WaitIdle: return kCursorIdleWait;
        case CursorWatch::Step::SendPass: break;
    }
    // Has to come before the picture is read, since reading can change cursorType and the watch
    // needs the earlier value.
    watch.beginPass(x, y, screenZoomed, packet.cursorType());
    // The read replaces x and y in the packet with the hot spot. A pointer at 500 with a hot spot
    // of 4 puts the corner at 496; without a usable picture the hot spot is 0 and the corner is
    // the pointer.
    const long read = NuvariCore_Get_MacoscursorImage(packet.payload(), kCursorImageCapacity);
    if (read < 0) NV_TRACE(DBG_AREA_CURSOR, DBG_LEVEL_WARN, 1, "NuvariCore_Get_MacoscursorImage failed: %ld", read);
    // Runs even after a failed read, so the packet then goes out with a valid size and no picture.
    packet.finish();
    // Where the picture's top-left corner lies.
    const int px = x - packet.x();
    const int py = y - packet.y();
    const bool drawnInFramebuffer = os::machine().cursor().isDrawnInFramebuffer();
    for (size_t i = 0; i < sessions.size(); ++i) {
        const CursorDelivery d =
            NuvariCore_Cursor_ForSession(sessions[i], displays, px, py, drawnInFramebuffer, screensSleeping);
        if (d.skipped) continue;
        // All sessions share this packet, so send must be done with the bytes before it returns:
        // the next session overwrites them.
        packet.setFound(d.found);
        packet.setPosition(d.x, d.y);
        if (d.send && send) send(i, packet.bytes());
        // Kept for the next pass, where a 1 here lets the message that the cursor has left go out.
        sessions[i].CursorShown = d.found;
    }
    return cursorInterval();
}

// ---- the cursor thread ----

namespace {

// Ends the thread's pauses when the run flag is cleared.
std::mutex g_cursorWakeLock;
std::condition_variable g_cursorWake;

bool cursorThreadRuns() { return Global.Cursor.CursorThreadRun.load() != 0; }

void cursorPause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(g_cursorWakeLock);
    // The run flag is tested under the lock before sleeping and after each wake-up, so a stop ends
    // the pause early and a stray wake-up does not.
    os::machine().clock().waitFor(lock, g_cursorWake, d, [] { return !cursorThreadRuns(); });
}

// One turn's reading of the sessions, all taken in one hold of the client-list
// lock, with what is needed to send to each of them afterwards without it.
struct CursorReading {
    // clients, connections and sessions run in parallel: index i means the same session in all
    // three, and send relies on it.
    std::vector<std::shared_ptr<_CLIENT_CONTEXT>> clients;
    std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> connections;  // the cursor connection, or empty
    std::vector<CursorSession> sessions;
    // A deque leaves existing elements in place when it grows at the end. A vector could move them
    // and leave the sessions' display pointers dangling.
    std::deque<CursorDisplay> shown;  // what each session shows; CursorSession::display points here
    std::vector<CursorDisplay> displays;
};

std::shared_ptr<_CLIENT_TCP_CONNECTION> cursorConnection(const _CLIENT_CONTEXT& client) {
    // An Internet session has no cursor connection of its own: its packets share the tunnel's first stream.
    return client.ClientNetworkType == CLIENT_NETWORK_GOOGLE ? client.google_connection[0].load()
                                                             : client.ClientConnectionArray[CLIENT_SOCKET_CURSOR].load();
}

void readSessions(CursorReading& r) {
    // The displays are copied before the client-list lock is taken, which keeps that lock's hold
    // short.
    for (const auto& entry : NuvariCore_Display_CopyList())
        if (entry) r.displays.push_back(NuvariCore_Cursor_Display(*entry));
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& client : Global.Clients.ClientContextList) {
        if (!client) continue;
        CursorSession s;
        const int32_t state = client->ClientState;
        s.ready = state == CLIENT_STATE_READY;
        s.connected = state == CLIENT_STATE_CONNECTED;
        if (const auto display = client->DispInfo.load()) {
            r.shown.push_back(NuvariCore_Cursor_Display(*display));
            s.display = &r.shown.back();
        }
        auto connection = cursorConnection(*client);
        s.hasCursorConnection = connection != nullptr;
        s.onDisplayPage = client->ClientScreenPage == MIRVEL_SCREEN_DISPLAY_PAGE;
        s.CursorShown = client->CursorShown;
        // All three lists grow together, even when the connection is null, so that the indices
        // stay aligned.
        r.sessions.push_back(s);
        r.clients.push_back(client);
        r.connections.push_back(std::move(connection));
    }
}

std::chrono::milliseconds cursorTurn(CursorWatch& watch, CursorPacket& packet) {
    CursorReading r;
    readSessions(r);
    // The flags are remembered so that only changed ones are written back after the turn.
    std::vector<uint8_t> shownBefore;
    for (const CursorSession& s : r.sessions) shownBefore.push_back(s.CursorShown);
    // Capturing by reference is enough, as the function is used only within this turn. It is
    // called only for sessions that had a cursor connection, so connections[i] is not null here.
    const CursorSend send = [&r](size_t i, std::span<const uint8_t> bytes) {
        // Not checked: a connection that fails is taken down by its session's own handling.
        NuvariCore_Socket_SendPacket_Sync(r.clients[i], r.connections[i], bytes.data());
    };
    const auto wait = NuvariCore_Cursor_WatchTurn(watch, packet, r.sessions, r.displays, Global.Display.ScreenZoomed,
                                                  Global.Display.ScreensSleeping != 0, send);
    // Writing back only changes avoids overwriting, with an old value, what another thread may
    // have set meanwhile. The shared pointers in clients keep the sessions alive though the list
    // lock is no longer held.
    for (size_t i = 0; i < r.sessions.size(); ++i)
        if (r.sessions[i].CursorShown != shownBefore[i]) r.clients[i]->CursorShown = r.sessions[i].CursorShown;
    return wait;
}

}  // namespace

void NuvariCore_Cursor_CaptureThread() {
    // Packet and watch belong to this run of the thread, so a restart begins with a zeroed record
    // and no earlier readings.
    CursorPacket packet;
    if (packet.allocate() < 0) return;  // traced
    CursorWatch watch;
    while (cursorThreadRuns()) cursorPause(cursorTurn(watch, packet));
}

long NuvariCore_Cursor_Init() {
    NuvariCore_Cursor_Cleanup();  // never two cursor threads
    Global.Cursor.CursorInterval = static_cast<int32_t>(kCursorInterval.count());
    {
        std::lock_guard<std::mutex> g(g_cursorWakeLock);
        // The flag must be set before the thread is created; otherwise the thread could see 0 and
        // end at once.
        Global.Cursor.CursorThreadRun = 1;
    }
    if (!Global.Cursor.CursorThreads.create_thread(NuvariCore_Cursor_CaptureThread)) {
        NV_TRACE(DBG_AREA_CURSOR, DBG_LEVEL_ERR, 1, "cursor thread start fail");
        // With no thread running, the flag is put back to match.
        Global.Cursor.CursorThreadRun = 0;
        return -1;
    }
    return 0;
}

void NuvariCore_Cursor_Cleanup() {
    {
        std::lock_guard<std::mutex> g(g_cursorWakeLock);
        // Changed under the wake lock so that it cannot slip between the thread's test of the flag
        // and its sleep. Otherwise the notification could be lost and the join would wait out the
        // whole pause.
        Global.Cursor.CursorThreadRun = 0;
    }
    g_cursorWake.notify_all();
    // The wake lock is already released here; the thread needs it to leave its pause, so joining
    // while holding it would deadlock.
    Global.Cursor.CursorThreads.join_all();
}
