/*
 * Creates device sessions, keeps them in one shared list and answers questions about them for
 * other modules. A session is built and numbered first, listed in a separate step, and then looked
 * up by ID, USB device or connection. Lookups and removals work under ClientContextListLock and
 * hand out shared pointers, so a session stays usable after the lock is released. Removal marks
 * the session and erases it under that lock, then stops its monitoring thread outside it, because
 * that stop can wait for seconds. State changes go through the UpdateStatus overloads, and the
 * move to READY clears the marks left by an earlier end.
 */
#include "client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "connection.h"
#include "cursor.h"
#include "global.h"
#include "lifecycle.h"
#include "module_seams.h"
#include "os/machine.h"
#include "status.h"
#include "trace/trace.h"

namespace {

using SessionList = std::vector<std::shared_ptr<_CLIENT_CONTEXT>>;

// READY and CONNECTED both count, so a device with its ports up is reported as connected before it
// is started.
bool isConnectedState(int32_t state) {
    return state == CLIENT_STATE_READY || state == CLIENT_STATE_CONNECTED;
}

std::string upper(const std::string& text) {
    std::string out = text;
    // toupper is undefined for negative values other than EOF, so a byte above 127 has to pass
    // through unsigned char first.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The predicate runs with the list lock held and must not take that lock itself, since std::mutex
// is not recursive. The result may leave the list as soon as this returns; the shared pointer
// keeps it alive, not listed.
template <class Pred>
std::shared_ptr<_CLIENT_CONTEXT> findFirst(Pred pred) {
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& session : Global.Clients.ClientContextList)
        if (pred(*session)) return session;
    return nullptr;
}

// A session that leaves the list has ended: what its device asked for and
// what still waits to be done for it goes.
void leaveList(_CLIENT_CONTEXT& session) {
    // Set before the two calls below, so NuvariCore_Client_IsEnded already answers true while
    // deferred work and input are being dropped. Callers hold the client-list lock.
    session.Removed = 1;
    NuvariCore_Socket_DropDeferred(session);
    NuvariCore_Socket_EndInput(session);
}

// Takes every session that matches off the list, under the lock; their
// monitoring threads are stopped by the caller once the lock is released.
template <class Pred>
SessionList takeAll(Pred pred) {
    SessionList taken;
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    auto& list = Global.Clients.ClientContextList;
    for (auto it = list.begin(); it != list.end();) {
        if (!pred(**it)) {
            ++it;
            continue;
        }
        NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_INFO, 1, "Remove ClientContext. ClientContext->ClientID : %d",
                 (*it)->ClientID);
        leaveList(**it);
        // The copy is taken before the erase, so the list never drops the last reference here and
        // the session's deleter cannot run under the list lock.
        taken.push_back(*it);
        // erase returns the entry after the removed one, so this branch does not advance the
        // iterator again; doing so would skip a session.
        it = list.erase(it);
    }
    return taken;
}

// Works from the engine-wide connection list, not from a session's slots: it gathers connected,
// still unbound TCP connections that share the given connection's peer address and ticks off their
// socket types. Two connections of the same type fill one mark, so duplicates cannot stand in for
// a missing port. A null connection gives an empty peer, which matches nothing and ends as
// incomplete.
long wifiReadiness(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    const std::string peer = connection ? NuvariCore_Socket_PeerAddress(*connection) : std::string();
    std::array<bool, kClientConnectionSlots> marked{};
    {
        std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
        for (const auto& c : Global.Connections.ClientConnectionList) {
            NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_VERB, 0, "tcpConnection: %p, ct: %d, cs: %d, cst: %d",
                     static_cast<void*>(c.get()), static_cast<int>(c->ConnectionType.load()),
                     static_cast<int>(c->ConnectionState.load()), static_cast<int>(c->ClientSocketType.load()));
            if (c->ConnectionType != CONNECTION_TYPE_TCP || c->ConnectionState != CONNECTION_STATE_CONNECTED) continue;
            // One that was bound stays its session's (connection.h).
            if (c->Bound) continue;
            if (peer.empty() || NuvariCore_Socket_PeerAddress(*c) != peer) continue;
            // Read once into a local, so the value checked against the array size is the one used
            // as index.
            const uint32_t type = c->ClientSocketType;
            if (type < kClientConnectionSlots) marked[type] = true;
        }
    }
    // Each type from CONTROL to CURSOR needs a mark; a single gap means the device is still
    // connecting.
    for (uint32_t type = CLIENT_SOCKET_CONTROL; type <= CLIENT_SOCKET_CURSOR; ++type)
        if (!marked[type]) return NUVARI_ERR_PORTS_INCOMPLETE;
    return NUVARI_OK;
}

// Counts the session's slots whose socket is open. With 3 open the result is incomplete and the
// caller can ask again later; with 4 it is OK; with 5 it is an error of its own, not a form of
// readiness.
long usbReadiness(const _CLIENT_CONTEXT& session, CLIENT_NETWORK_TYPE networkType) {
    constexpr int kDataPorts = 4;
    int connected = 0;
    for (const auto& slot : session.ClientConnectionArray) {
        // The local reference keeps the connection alive while its socket is examined, even if
        // another thread empties the slot meanwhile.
        const auto c = slot.load();
        if (!c) continue;
        // An iTunes USB connection carries its socket in the stream member, the other link types
        // in tcp, so the link type decides which one is examined.
        const bool open = networkType == CLIENT_NETWORK_ITUNES_USB
                              ? c->stream.pClientSocket && c->stream.pClientSocket->open
                              : c->tcp.pClientSocket && c->tcp.pClientSocket->open;
        if (open) ++connected;
    }
    NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_TRACE, 0, "connectedSocketNum : %d", connected);
    if (connected == kDataPorts) return NUVARI_OK;
    if (connected < kDataPorts) {
        NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_TRACE, 0, "Network Type : %d", static_cast<int>(networkType));
        return NUVARI_ERR_PORTS_INCOMPLETE;
    }
    NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_ERR, 1, "connectedSocketNum : %d, maxSocketNum : %d", connected, kDataPorts);
    return NUVARI_ERR_TOO_MANY_SOCKETS;
}

}  // namespace

// The caller gets its own reference, which stays valid if the slot is emptied right afterwards.
std::shared_ptr<_CLIENT_TCP_CONNECTION> NuvariCore_Client_Connection(const _CLIENT_CONTEXT& session, uint32_t type) {
    if (type >= kClientConnectionSlots) return nullptr;
    return session.ClientConnectionArray[type].load();
}

long NuvariCore_Client_New(std::shared_ptr<_CLIENT_CONTEXT>& out) {
    std::shared_ptr<_CLIENT_CONTEXT> session;
    try {
        // The deleter is attached at creation, so whichever holder lets go last also closes the
        // connections. If an allocation below fails, it runs on a session whose slots are still
        // empty, and out is left untouched.
        session = std::shared_ptr<_CLIENT_CONTEXT>(new _CLIENT_CONTEXT(), NuvariCore_Client_ClientContextDeleter);
        session->ClientInfo = std::make_unique<_NUVARI_UI_REQUEST_CLIENT_INFO>();
        session->SetDeviceInfo = std::make_unique<SET_DEVICE_INFO>();
    } catch (const std::bad_alloc&) {
        NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_ERR, 1, "ClientContext allocation fail");
        return NUVARI_ERR_ALLOC;
    }
    {
        // Reading and incrementing under one lock keeps two sessions created at the same time from
        // getting the same ID.
        std::lock_guard<std::mutex> g(Global.Clients.NextClientIDLock);
        session->ClientID = Global.Clients.NextClientID++;
    }
    session->ClientInfo->ClientID = session->ClientID;
    out = std::move(session);
    return NUVARI_OK;
}

// Does not look for an existing entry: a session added twice is listed twice, and a single Remove
// takes off only the first entry.
void NuvariCore_Client_Add(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    if (!session) {
        NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_ERR, 1, "ClientContext is null");
        return;
    }
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    // Cleared under the list lock, before the session can be found, so one listed again is not
    // taken for ended because of its earlier removal.
    session->Removed = 0;
    Global.Clients.ClientContextList.push_back(session);
}

std::shared_ptr<_CLIENT_CONTEXT> NuvariCore_Client_Find(CLIENT_NETWORK_TYPE link, const std::string& usbDeviceId) {
    // Sessions start with an empty USBDeviceID, so an empty key does not identify a device and is
    // refused before the search.
    if (usbDeviceId.empty()) {
        NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_ERR, 1, "USBDeviceID is empty");
        return nullptr;
    }
    const std::string wanted = upper(usbDeviceId);
    // Both sides are upper-cased, so "ab12" finds "AB12", but only on the same link.
    return findFirst(
        [&](const _CLIENT_CONTEXT& s) { return s.USBDeviceType == link && upper(s.USBDeviceID) == wanted; });
}

std::shared_ptr<_CLIENT_CONTEXT> NuvariCore_Client_Find(uint32_t clientId) {
    return findFirst([&](const _CLIENT_CONTEXT& s) { return s.ClientID == clientId; });
}

std::shared_ptr<_CLIENT_CONTEXT> NuvariCore_Client_Find(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    // Unused slots load as null, so searching for a null connection would match the first session
    // with an empty slot.
    if (!connection) return nullptr;
    return findFirst([&](const _CLIENT_CONTEXT& s) {
        return std::any_of(s.ClientConnectionArray.begin(), s.ClientConnectionArray.end(),
                           [&](const ConnectionSlot& slot) { return slot.load() == connection; });
    });
}

// A session that is no longer listed returns early, so a repeated call does not stop the thread
// again. The inner block ends before the stop so that the list lock is free during the wait.
void NuvariCore_Client_Remove(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    if (!session) return;
    {
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        if (!NuvariCore_Client_Remove_WithoutLock(session)) return;
    }
    NuvariCore_Client_USBC_MonitoringThreadStop(session);
}

// Matches by pointer identity, not by ClientID. On false nothing was changed.
bool NuvariCore_Client_Remove_WithoutLock(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    auto& list = Global.Clients.ClientContextList;
    const auto it = std::find(list.begin(), list.end(), session);
    if (it == list.end()) return false;
    NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_INFO, 1, "Find and Remove ClientContext. ClientContext->ClientID : %d",
             session->ClientID);
    leaveList(*session);
    list.erase(it);
    return true;
}

// takeAll has released the list lock by the time the loop starts. The threads are stopped one
// after another, so the waits can add up.
void NuvariCore_Client_RemoveAll() {
    for (const auto& session : takeAll([](const _CLIENT_CONTEXT&) { return true; }))
        NuvariCore_Client_USBC_MonitoringThreadStop(session);
}

void NuvariCore_Client_RemoveAll(CLIENT_NETWORK_TYPE networkType) {
    const auto taken = takeAll([&](const _CLIENT_CONTEXT& s) { return s.ClientNetworkType == networkType; });
    for (const auto& session : taken) NuvariCore_Client_USBC_MonitoringThreadStop(session);
}

long NuvariCore_Client_UpdateStatus(const std::shared_ptr<_CLIENT_CONTEXT>& session, CLIENT_STATE state) {
    if (!session) {
        NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_ERR, 1, "ClientContext is null");
        return NUVARI_ERR_GENERAL;
    }
    // exchange stores the new state and yields the old one in a single step, so when two threads
    // set READY together only one sees the change and does the reset. CONNECTED to READY resets as
    // well; READY to READY does not.
    const int32_t before = session->ClientState.exchange(state);
    if (state == CLIENT_STATE_READY && before != CLIENT_STATE_READY) {
        // A session (re)starts its life here: its limits count from now, and its
        // next end is told and taken down once again.
        session->CreatedAt = NuvariCore_Watch_Now();
        session->KeepAliveSince = kNever;
        session->StopNotified = 0;
        session->TornDown = 0;
        session->Ended = 0;
        session->Stopped = 0;
        session->AwaitsKeyFrame = 1;
    }
    return NUVARI_OK;
}

long NuvariCore_Client_UpdateStatus(const std::shared_ptr<_CLIENT_CONTEXT>& session, CLIENT_NETWORK_TYPE networkType) {
    if (!session) {
        NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_ERR, 1, "ClientContext is null");
        return NUVARI_ERR_GENERAL;
    }
    session->ClientNetworkType = networkType;
    return NUVARI_OK;
}

long NuvariCore_Client_UpdateStatus(const std::shared_ptr<_CLIENT_CONTEXT>& session, __SCREEN_NUMBER page) {
    if (!session) {
        NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_ERR, 1, "ClientContext is null");
        return NUVARI_ERR_GENERAL;
    }
    // Only entering the display page resets the unchanged-frame count; reporting the same page
    // again leaves it alone. A missing display is logged and the page is still stored.
    if (page == MIRVEL_SCREEN_DISPLAY_PAGE && session->ClientScreenPage != MIRVEL_SCREEN_DISPLAY_PAGE) {
        std::lock_guard<std::mutex> g(Global.Display.DisplayLock);
        if (const auto display = session->DispInfo.load())
            NuvariCore_Display_ResetUnchangedFrameCount(display);
        else
            NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_WARN, 0, "ClientID : %d, DispInfo is null.", session->ClientID);
    }
    session->ClientScreenPage = page;
    return NUVARI_OK;
}

// Wi-Fi is judged by the connection's peer address and ignores the session, while the USB kinds
// are judged by the session's slots and ignore the connection.
long NuvariCore_Client_IsConnectedAllMirvelPort(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                                CLIENT_NETWORK_TYPE networkType) {
    switch (networkType) {
        case CLIENT_NETWORK_WIFI:
            return wifiReadiness(connection);
        case CLIENT_NETWORK_ITUNES_USB:
        case CLIENT_NETWORK_ADB_USB:
        case CLIENT_NETWORK_ZKNUSDK:
            if (!session) return NUVARI_ERR_PORTS_INCOMPLETE;
            return usbReadiness(*session, networkType);
        default:
            NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_ERR, 1, "Unknown Network Type. %d : ", static_cast<int>(networkType));
            return NUVARI_ERR_UNKNOWN_TYPE;
    }
}

// Each pass checks the state, then the engine, then sleeps, and only then counts the pass against
// tries. With tries = 1 the state is read once and a mismatch still costs one NuvariCore_Sleep(1)
// before the wait error. The session must not be null.
long CheckClientStateEqual(const std::shared_ptr<_CLIENT_CONTEXT>& session, CLIENT_STATE wanted,
                           bool stopWhenNotRunning, uint32_t tries) {
    if (tries == 0) return NUVARI_ERR_STATE_WAIT;
    for (uint32_t pass = 1;; ++pass) {
        if (session->ClientState == wanted) return kClientStateEqual;
        if (stopWhenNotRunning && Global.NuvariCoreState == 0) return NUVARI_ERR_NOT_READY;
        NuvariCore_Sleep(1);
        if (tries != 0xFFFFFFFFu && pass >= tries) return NUVARI_ERR_STATE_WAIT;
    }
}

long NuvariCore_Client_InitUIRequestInfo(CLIENT_NETWORK_TYPE networkType, uint32_t nameLength,
                                         const uint16_t* deviceName, uint64_t bytesSent,
                                         const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    if (!session || !deviceName) {
        NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_ERR, 1, "ClientContext is null");
        return NUVARI_ERR_GENERAL;
    }
    // ClientInfo is written and SetDeviceInfo read under the same lock, so width and height come
    // from one consistent description.
    std::lock_guard<std::mutex> g(session->ClientInfoLock);
    _NUVARI_DEVICE_INFO& info = session->ClientInfo->DeviceInfo;
    info.NetworkType = static_cast<int32_t>(networkType);
    info.DeviceNameLength = std::min<uint32_t>(nameLength, NUVARI_DEVICE_NAME_MAX);
    // Copies the whole DeviceName array whatever nameLength says, so deviceName must point to a
    // buffer at least that large.
    std::memcpy(info.DeviceName, deviceName, sizeof info.DeviceName);
    info.Width = session->SetDeviceInfo->resolution.width;
    info.Height = session->SetDeviceInfo->resolution.height;
    info.DataTransferSize = bytesSent;
    return NUVARI_OK;
}

// Stops at the first match, unlike the count below, which visits and traces each connected
// session.
bool NuvariCore_Client_IsExistConnectedDevice() {
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    return std::any_of(Global.Clients.ClientContextList.begin(), Global.Clients.ClientContextList.end(),
                       [](const auto& s) { return isConnectedState(s->ClientState); });
}

int32_t NuvariCore_Client_GetCountConnectedDevice() {
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    const auto& list = Global.Clients.ClientContextList;
    if (list.empty()) NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_TRACE, 0, "no device connected");
    int32_t count = 0;
    for (const auto& s : list) {
        if (!isConnectedState(s->ClientState)) continue;
        NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_TRACE, 0, "ClientID: %d, ClientState: %d, NetworkType: %d", s->ClientID,
                 static_cast<int>(s->ClientState.load()), static_cast<int>(s->ClientNetworkType.load()));
        ++count;
    }
    NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_TRACE, 0, "connected device: %d", count);
    return count;
}

bool NuvariCore_Client_IsCursorShowInDisplays(int32_t x, int32_t y) {
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& session : Global.Clients.ClientContextList) {
        // Only 4 is "started"; the engine having stopped means not started either.
        if (CheckClientStateEqual(session, CLIENT_STATE_CONNECTED, true, 1) != kClientStateEqual) continue;
        const auto display = session->DispInfo.load();
        if (!display) continue;
        // A session showing the whole desktop settles the answer without testing the coordinates.
        if (display->MonitorIndex == kWholeDesktopMonitorIndex) return true;
        if (NuvariCore_Cursor_IsPositionInDisplay(x, y, display)) return true;
    }
    return false;
}

void NuvariCore_Client_USBC_MonitoringThreadStop(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    if (!session || !session->USBCMonitoringthread) return;
    std::lock_guard<std::mutex> g(session->USBCMonitoringLock);
    // Cleared before the join: the thread ends by reading this flag, so joining first would just
    // run into the deadline.
    session->USBCMonitoringthreadRun = 0;
    NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_INFO, 1, "ClientID : %d, start USBCMonitoringThread join >>>.",
             session->ClientID);
    TimedJoinThread& thread = *session->USBCMonitoringthread;
    if (thread.joinable()) {
        // The wait allows one monitoring interval plus 2000 ms: the default 3000 gives 5000 ms,
        // and a negative interval counts as 0 and gives 2000 ms.
        const auto deadline = os::machine().clock().now() +
                              std::chrono::milliseconds(std::max<int32_t>(session->USBCMonitoringInterval, 0) + 2000);
        if (thread.timed_join(deadline))
            NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_INFO, 1, "ClientID : %d, timed_join() <<< signalled",
                     session->ClientID);
        else
            // Detached: it ends by itself when it next reads its run flag.
            NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_ERR, 1, "ClientID : %d, timed_join() <<< timeout", session->ClientID);
    } else {
        NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_INFO, 1, "ClientID : %d, timed_join() <<< joinable() == false",
                 session->ClientID);
    }
    NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_INFO, 1, "ClientID : %d, start USBCMonitoringThread join <<<.",
             session->ClientID);
}

// Works on a copy of the list so the lock is free during the joins. The sessions themselves stay
// listed.
void NuvariCore_Client_USBC_MonitoringThreadStopAll() {
    SessionList sessions;
    {
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        sessions = Global.Clients.ClientContextList;
    }
    for (const auto& session : sessions) NuvariCore_Client_USBC_MonitoringThreadStop(session);
}

// The returned copy is made before the guard is released, so later changes to the session do not
// reach it. The session must not be null.
SET_DEVICE_INFO NuvariCore_Client_CopySetDeviceInfo(const std::shared_ptr<_CLIENT_CONTEXT>& session) {
    std::lock_guard<std::mutex> g(session->ClientInfoLock);
    return *session->SetDeviceInfo;
}

// Runs on whichever thread drops the last reference, which may be well after the session left the
// list. The connections are closed before the delete because the slots that hold them go with the
// session.
void NuvariCore_Client_ClientContextDeleter(_CLIENT_CONTEXT* session) {
    if (!session) {
        NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_ERR, 1, "ClientContext is null");
        return;
    }
    NV_TRACE(DBG_AREA_CLIENT, DBG_LEVEL_VERB, 0, "NuvariCore_Client_ClientContextDeleter %p",
             static_cast<void*>(session));
    for (auto& slot : session->ClientConnectionArray)
        if (auto c = slot.load()) NuvariCore_Socket_ConnectionDelete(c);
    if (auto c = session->USBCConnection.load()) NuvariCore_Socket_ConnectionDelete(c);
    delete session;
}
