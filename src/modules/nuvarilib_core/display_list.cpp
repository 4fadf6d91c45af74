/*
 * Keeps the list of displays and the life of each entry's display thread: an entry is created with
 * its event, filled, given a thread and then appended, and it is freed when its last shared
 * pointer goes. A display change runs on a thread of its own, which notes the sessions bound to
 * each list position, stops and drops the old entries, enumerates the screens again, appends the
 * whole-desktop entry computed from them, and binds the sessions to the new entries. The list
 * itself is guarded by DisplayListLock, while DisplayLock keeps a rebuild and a reset of all
 * threads apart. Stopping a thread means clearing its run flag first and then waking the waits it
 * may be in, so that it sees the flag at once.
 */
#include "display_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "client.h"
#include "cursor.h"
#include "display_thread.h"
#include "global.h"
#include "os/machine.h"
#include "packet_sender.h"
#include "platform/mac/nuvarilib/mac_display_info.h"
#include "platform/mac/nuvarilib/mac_system_info.h"
#include "status.h"
#include "trace/trace.h"

_SYS_INFO SystemInfo;

namespace {

// The limit holds for each thread separately. A clean-up stops the entries one after another, so
// three threads that do not end in time cost it about 1.5 seconds.
constexpr auto kThreadJoinLimit = std::chrono::microseconds(500000);
constexpr char kWholeDesktopName[] = "Total Screen";

// The reconfiguration threads: each runs one NuvariCore_Display_DispChanged.
// Clean-up and sleep wait for them, so none rebuilds a list that is being emptied.
ThreadGroup& reconfigurationThreads() {
    static ThreadGroup threads;
    return threads;
}

// The entry's name as bytes: every non-zero byte of its units, at most 63.
std::string narrowName(const _DISP_INFO& entry) {
    // Both bytes of a unit are taken, low byte first, so a name stored with two characters to a
    // unit reads the same as one with a character to a unit: 0x6B7A gives "zk", and 0x007A
    // followed by 0x006B gives "zk" too.
    std::string name;
    for (size_t i = 0; i < kMonitorNameUnits && name.size() < kMonitorNameUnits - 1; ++i) {
        const uint16_t unit = entry.MonitorName[i];
        const uint8_t low = static_cast<uint8_t>(unit & 0xFF), high = static_cast<uint8_t>(unit >> 8);
        if (low) name.push_back(static_cast<char>(low));
        // One unit can add two bytes, and the loop condition has only made room for the first, so
        // the limit is checked again here.
        if (high && name.size() < kMonitorNameUnits - 1) name.push_back(static_cast<char>(high));
    }
    return name;
}

std::string traceName(const _DISP_INFO& entry) {
    return WideCharToUString(entry.MonitorNameLength, entry.MonitorName);
}

CursorDisplay cursorDisplay(const _DISP_INFO& entry) {
    return {entry.MonitorIndex, entry.PositionX, entry.PositionY, entry.Width, entry.Height, entry.BackingScale};
}

// The display a session moves to when its old list position holds no screen
// entry any more: the virtual display, or the first entry.
std::shared_ptr<_DISP_INFO> fallbackDisplay(const std::vector<std::shared_ptr<_DISP_INFO>>& list) {
    // The virtual display is looked up in SystemInfo's list under DisplayListLock, so the caller
    // must not hold that lock. When no screen is left, the first entry is the whole desktop; only
    // an empty list gives an empty result.
    auto display = NuvariCore_Display_GetVddmDisplayInfo();
    if (!display && !list.empty()) display = list.front();
    return display;
}

// A display thread that holds a still screen waits for its stream's next
// picture: whatever asks the thread to look again wakes that wait too.
void wakeStreamWait(_DISP_INFO& entry) {
    {
        // The flag is set under the lock that the waiting thread checks it with. A notification
        // alone would be lost if it came between that thread's check and its wait.
        std::lock_guard<std::mutex> g(entry.StreamLock);
        entry.StreamWaitWoken = true;
    }
    entry.StreamFrameArrived.notify_all();
}

}  // namespace

// ---- the list ----

long NuvariCore_Display_New(std::shared_ptr<_DISP_INFO>& out) {
    // Allocation failures become an error code instead of an exception. If only one of the two
    // allocations succeeds, its unique pointer frees it on return.
    std::unique_ptr<_DISP_INFO> made(new (std::nothrow) _DISP_INFO());
    std::unique_ptr<_EVENT_ITEM> event(new (std::nothrow) _EVENT_ITEM());
    if (!made || !event) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "displayInfo allocation failed");
        return NUVARI_ERR_ALLOC;
    }
    NuvariCore_Event_InitEvent(event.get());
    made->DisplayThreadEvent = std::move(event);
    try {
        // From here on the entry is freed by the deleter rather than by a plain delete. If the
        // constructor throws, it has already called the deleter on the entry, and out keeps its
        // former value.
        out = std::shared_ptr<_DISP_INFO>(made.release(), NuvariCore_Display_DispInfo_Deleter);
    } catch (const std::bad_alloc&) {
        // The shared pointer's own block could not be had; it released the entry.
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "displayInfo allocation failed");
        return NUVARI_ERR_ALLOC;
    }
    return NUVARI_OK;
}

namespace {

// The entry's display thread anew: its old one stopped, a reset asked for so
// that the first pass sets up capture and encoder at the entry's size.
long startThread(const std::shared_ptr<_DISP_INFO>& entry, int8_t start) {
    // The old thread is stopped before the run flag is raised again further down; raising it first
    // would have the stop clear the flag meant for the new thread.
    NuvariCore_Display_ClearThread(entry);
    {
        std::lock_guard<std::mutex> g(entry->ResetLock);
        entry->ResetRequested = 1;
    }
    if (!start) {
        entry->DisplayThread.reset();
        return NUVARI_OK;
    }
    uint32_t generation;
    {
        // The flag and the number change together under one lock. An old thread that outlived its
        // stop finds ThreadRun at 1 again, but its own number, say 1, no longer matches the
        // current 2, so it still ends.
        std::lock_guard<std::mutex> g(entry->ThreadRunLock);
        entry->ThreadRun = 1;
        generation = ++entry->ThreadGeneration;
    }
    // The lambda holds its own shared pointer, so the entry outlives its thread even after the
    // list and the sessions have let go of it.
    auto thread = TimedJoinThread::start([entry, generation] { NuvariCore_Display_Thread(entry, generation); });
    long result = NUVARI_OK;
    if (!thread) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Display_Thread thread allocation failed");
        std::lock_guard<std::mutex> g(entry->ThreadRunLock);
        // The flag goes back to 0 so that the entry does not claim a running thread. The empty
        // handle stored below makes a later ClearThread return early.
        entry->ThreadRun = 0;
        result = NUVARI_ERR_ALLOC;
    }
    entry->DisplayThread = std::move(thread);
    return result;
}

}  // namespace

long NuvariCore_Display_Add(const std::shared_ptr<_DISP_INFO>& entry, int8_t start) {
    if (!entry) return NUVARI_ERR_NULL_ARGUMENT;
    // Done before DisplayListLock is taken, because stopping an old thread may wait up to the join
    // limit and would hold up every lookup meanwhile. The new thread may therefore already run
    // while its entry is not yet in the list.
    const long result = startThread(entry, start);
    std::lock_guard<std::mutex> g(SystemInfo.DisplayListLock);
    SystemInfo.DisplayList.push_back(entry);
    return result;
}

long NuvariCore_Display_RestartThread(const std::shared_ptr<_DISP_INFO>& entry) {
    if (!entry) return NUVARI_ERR_NULL_ARGUMENT;
    return startThread(entry, 1);
}

void NuvariCore_Display_ClearThread(const std::shared_ptr<_DISP_INFO>& entry) {
    if (!entry) return;
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 0, "DisplayThread: %p, MonitorIndex : %d, Width : %d, Height : %d >>>",
             static_cast<void*>(entry->DisplayThread.get()), entry->MonitorIndex, entry->Width, entry->Height);
    if (!entry->DisplayThread) return;
    {
        // The flag must be 0 before the wake-ups below; a thread woken earlier would find it still
        // at 1 and go back to waiting.
        std::lock_guard<std::mutex> g(entry->ThreadRunLock);
        entry->ThreadRun = 0;
    }
    // The thread may be in one of several waits: on ThreadStopped, for the stream's next picture,
    // or on its event. Each is woken, since one left out could use up the whole join limit.
    entry->ThreadStopped.notify_all();
    wakeStreamWait(*entry);
    NuvariCore_Event_WakeupSignal(entry->DisplayThreadEvent.get());
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_VERB, 1, "timed_join() >>>");
    if (!entry->DisplayThread->joinable()) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "timed_join() <<< joinable() == false");
        return;
    }
    // A thread that outlives the wait is detached and finishes with its own reference.
    if (entry->DisplayThread->timed_join(os::machine().clock().now() + kThreadJoinLimit))
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1, "timed_join() <<< signalled");
    else
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "timed_join() <<< timeout");
}

void NuvariCore_Display_ListCleanup(_SYS_INFO* info) {
    if (!info) return;
    // The lock is held through the joins, so lookups wait until the list is empty. This cannot
    // deadlock with the threads being joined, because display threads do not take this lock.
    std::lock_guard<std::mutex> g(info->DisplayListLock);
    while (!info->DisplayList.empty()) {
        NuvariCore_Display_ClearThread(info->DisplayList.front());
        // This drops only the list's reference. Sessions still bound to the entry, or a thread
        // that outlived the join, keep it alive.
        info->DisplayList.erase(info->DisplayList.begin());
    }
}

std::shared_ptr<_DISP_INFO> NuvariCore_Display_Find(uint16_t monitorIndex) {
    std::lock_guard<std::mutex> g(SystemInfo.DisplayListLock);
    const auto& list = SystemInfo.DisplayList;
    size_t looked = 0;
    for (; looked < list.size() && looked < kDisplayLookupLimit; ++looked)
        if (list[looked]->MonitorIndex == monitorIndex) return list[looked];
    if (list.size() > kDisplayLookupLimit)
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 0, "Global.SystemInfo.DisplayList.size() : %zu, loopCnt : %zu",
                 list.size(), looked);
    return nullptr;
}

std::shared_ptr<_DISP_INFO> NuvariCore_Display_Find(int x, int y) {
    std::lock_guard<std::mutex> g(SystemInfo.DisplayListLock);
    const auto& list = SystemInfo.DisplayList;
    size_t looked = 0;
    for (; looked < list.size() && looked < kDisplayLookupLimit; ++looked) {
        const auto& entry = list[looked];
        // The whole desktop's rectangle encloses the screens, so it would match points that belong
        // to one of them.
        if (entry->MonitorIndex == kWholeDesktopMonitorIndex) continue;
        const CursorDisplay shown = cursorDisplay(*entry);
        // The first match wins. Near the edge shared by two screens the widened rectangles
        // overlap, and the point goes to the screen that stands earlier in the list.
        if (NuvariCore_Cursor_IsPositionInDisplay(x, y, &shown)) return entry;
    }
    if (list.size() > kDisplayLookupLimit)
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 0, "Global.SystemInfo.DisplayList.size() : %zu, loopCnt : %zu",
                 list.size(), looked);
    return nullptr;
}

void NuvariCore_Display_GetMinMaxPositions(const std::vector<std::shared_ptr<_DISP_INFO>>& list, int16_t& maxX,
                                           int16_t& minX, int16_t& maxY, int16_t& minY) {
    // Starting from 0 keeps the minimums at or below zero and the maximums at or above it, which
    // the size computation relies on. Example: a 2880 x 1800 screen with scale 2 at (0, 0) counts
    // as 1440 x 900; with a 1920 x 1080 screen of scale 1 at (-1920, 0), X runs from -1920 to 1440
    // and Y from 0 to 1080.
    maxX = minX = maxY = minY = 0;
    for (const auto& entry : list) {
        // Positions are in points but sizes in pixels, so sizes are divided by the scale. A scale
        // below 1 counts as 1, which also rules out a division by zero.
        const int32_t scale = entry->BackingScale >= 1 ? entry->BackingScale : 1;
        const auto w = static_cast<int16_t>(entry->Width / scale);
        const auto h = static_cast<int16_t>(entry->Height / scale);
        // Compared on the full values, stored in 16 bits.
        maxY = static_cast<int16_t>(std::max<int64_t>(maxY, int64_t{entry->PositionY} + h));
        minY = static_cast<int16_t>(std::min<int64_t>(minY, entry->PositionY));
        maxX = static_cast<int16_t>(std::max<int64_t>(maxX, int64_t{entry->PositionX} + w));
        minX = static_cast<int16_t>(std::min<int64_t>(minX, entry->PositionX));
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_VERB, 1, "DISP Index %d, Monitor %s, PosX %d, PosY %d, W %d, H %d",
                 entry->MonitorIndex, traceName(*entry).c_str(), entry->PositionX, entry->PositionY, entry->Width,
                 entry->Height);
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_VERB, 1, "maxX %d, minX %d, maxY %d, minY %d", maxX, minX, maxY, minY);
    }
}

long NuvariCore_Display_SetTotalWidthHeight() {
    int16_t maxX, minX, maxY, minY;
    {
        // The lock is confined to this block because appending the whole-desktop entry below takes
        // it again, and the mutex is not recursive.
        std::lock_guard<std::mutex> g(SystemInfo.DisplayListLock);
        NuvariCore_Display_GetMinMaxPositions(SystemInfo.DisplayList, maxX, minX, maxY, minY);
    }
    // The minimum is zero or negative, so its absolute value plus the maximum is the full span:
    // -1920 and 1440 give a width of 3360.
    SystemInfo.TotalWidth = static_cast<uint16_t>(std::abs(minX) + maxX);
    SystemInfo.TotalHeight = static_cast<uint16_t>(std::abs(minY) + maxY);
    return NuvariCore_Display_AddTotalScreenInfo(minX, minY, SystemInfo.TotalWidth, SystemInfo.TotalHeight);
}

long NuvariCore_Display_AddTotalScreenInfo(int32_t x, int32_t y, uint16_t width, uint16_t height) {
    std::shared_ptr<_DISP_INFO> entry;
    if (const long r = NuvariCore_Display_New(entry); r < 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Display_New fail. Error Code : %ld", r);
        return r;
    }
    entry->MonitorIndex = kWholeDesktopMonitorIndex;
    const size_t units = sizeof(kWholeDesktopName) - 1;
    // Each character takes a unit of its own, 12 in all. The units after them are already zero and
    // end the name.
    for (size_t i = 0; i < units; ++i) entry->MonitorName[i] = static_cast<uint8_t>(kWholeDesktopName[i]);
    entry->MonitorNameLength = static_cast<uint16_t>(units);
    // The geometry has to be complete before the entry is added: its thread starts inside that
    // call and reads these fields without a lock.
    entry->PositionX = x;
    entry->PositionY = y;
    entry->Width = width;
    entry->Height = height;
    // Width and height arrive in points already, so a scale of 1 keeps them from being divided
    // again.
    entry->BackingScale = 1;
    NuvariCore_Display_Add(entry, 1);
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "MonitorIndex: %d, x: %d, y: %d, w: %d, h: %d, name: %s",
             entry->MonitorIndex, x, y, width, height, kWholeDesktopName);
    return NUVARI_OK;
}

bool NuvariCore_Display_IsVddm(const std::shared_ptr<_DISP_INFO>& entry) {
    if (!entry) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 0, "DispInfo NULL.");
        return false;
    }
    // The name may stand anywhere within the entry's name, and upper and lower case count as
    // different. No lock is taken, so this can be called while DisplayListLock is held.
    return narrowName(*entry).find(kVirtualDisplayName) != std::string::npos;
}

std::shared_ptr<_DISP_INFO> NuvariCore_Display_GetVddmDisplayInfo() {
    // The search covers the full list, not just the first nine entries as the lookups by index and
    // by point do.
    std::lock_guard<std::mutex> g(SystemInfo.DisplayListLock);
    for (const auto& entry : SystemInfo.DisplayList)
        if (NuvariCore_Display_IsVddm(entry)) return entry;
    return nullptr;
}

long NuvariCore_Display_SetOSExtra() {
    // The value is put together in a local and stored once, so other threads do not read a
    // half-built byte. The outcomes are 0x3C on 10.13 or later, where the driver is not looked at,
    // 0x1D on older systems without the driver, and 0x1C on older systems with it.
    uint8_t extra = 0;
    if (NuvariCore_isHighSierraOrGreater()) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1, "10.13+ does not uses display driver");
        extra |= MIRVEL_SRV_OS_EXTRA_HIGH_SIERRA;
    } else if (Global.Driver.DeviceHandle == 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1,
                 "Global.DeviceHandle == IO_OBJECT_NULL. Set MIRVEL_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT.");
        extra |= MIRVEL_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT;
    }
    extra |= MIRVEL_SRV_OS_EXTRA_ALWAYS;
    SystemInfo.os_extra = extra;
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "OS_extra: 0x%x", extra);
    return NUVARI_OK;
}

long NuvariCore_Display_UpdateDisplays() {
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_VERB, 1, "NuvariCore_Display_ListCleanup >>>");
    // The old threads are stopped and the list emptied first, so that the new entries start from
    // an empty list. DisplayListLock is free again before the client-list lock is taken below, as
    // the lock order asks.
    NuvariCore_Display_ListCleanup(&SystemInfo);
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_VERB, 1, "NuvariCore_Display_ListCleanup <<<");
    {
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        // Unbinding lets go of the old entries; where a session held the last reference, the entry
        // is freed right here. Whoever needs the old bindings has to save them before this call.
        for (const auto& session : Global.Clients.ClientContextList) session->DispInfo.store(nullptr);
    }
    NuvariCore_Get_MacosSystemInfo(&SystemInfo);
    NuvariCore_Get_MacosScreenInfo(&SystemInfo);
    // Comes after the screens are listed, since the desktop's size is computed from their entries.
    // It also puts the whole-desktop entry last, which the rebinding by position counts on.
    NuvariCore_Display_SetTotalWidthHeight();
    return NUVARI_OK;
}

std::vector<std::shared_ptr<_DISP_INFO>> NuvariCore_Display_CopyList() {
    // Only the pointers are copied. The caller can go through the result without the lock and the
    // entries stay valid, though a later rebuild may have stopped their threads and taken them off
    // the list.
    std::lock_guard<std::mutex> g(SystemInfo.DisplayListLock);
    return SystemInfo.DisplayList;
}

// ---- reconfiguration ----

int NuvariCore_Display_SavePreDispInfo(_CONNECTED_DISPINFO (&snapshots)[kDisplayLookupLimit]) {
    int count = 0;
    {
        std::lock_guard<std::mutex> g(SystemInfo.DisplayListLock);
        const auto& list = SystemInfo.DisplayList;
        for (; static_cast<size_t>(count) < list.size() && static_cast<size_t>(count) < kDisplayLookupLimit; ++count) {
            const _DISP_INFO& entry = *list[count];
            _CONNECTED_DISPINFO& s = snapshots[count];
            s.MonitorIndex = entry.MonitorIndex;
            // At most 63 units are kept, and since the array is zeroed before the copy, at least
            // one zero follows the name.
            s.MonitorNameLength = std::min<uint16_t>(entry.MonitorNameLength, kMonitorNameUnits - 1);
            std::fill(std::begin(s.MonitorName), std::end(s.MonitorName), 0);
            std::copy_n(entry.MonitorName, s.MonitorNameLength, s.MonitorName);
            s.Width = entry.Width;
            s.Height = entry.Height;
        }
        if (list.size() > kDisplayLookupLimit)
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 0, "Global.SystemInfo.DisplayList.size() : %zu, loopCnt : %d",
                     list.size(), count);
    }
    // DisplayListLock was released with the block above. Taking the client-list lock while still
    // holding it would reverse the lock order.
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& session : Global.Clients.ClientContextList) {
        const auto display = session->DispInfo.load();
        if (!display) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 0,
                     "Skip add clientContext. clientContext->ClientState : %d, clientContext->DispInfo : %p",
                     session->ClientState.load(), static_cast<void*>(display.get()));
            continue;
        }
        // Sessions are matched by monitor index, which works on the snapshots alone. The stored
        // shared pointers keep the sessions alive until they are bound again.
        for (int i = 0; i < count; ++i)
            if (snapshots[i].MonitorIndex == display->MonitorIndex) snapshots[i].Clients.push_back(session);
    }
    return count;
}

namespace {

// The rebuild and the rebinding of the sessions, under DisplayLock; false when
// the engine is not running and nothing was rebuilt.
bool rebuildAfterReconfiguration() {
    // Held from the saving of the bindings to the last rebinding, so a second reconfiguration
    // waits and then saves the bindings this one made.
    std::lock_guard<std::mutex> displayLock(Global.Display.DisplayLock);
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "==>");
    // A reconfiguration that comes while the engine stops or sleeps has nothing
    // to rebuild: start-up and wake enumerate the displays afresh.
    if (Global.NuvariCoreState != 1) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "engine not running; display change ignored");
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "<==");
        return false;
    }
    _CONNECTED_DISPINFO snapshots[kDisplayLookupLimit];
    // Must come before the update, which clears every session's binding.
    const int count = NuvariCore_Display_SavePreDispInfo(snapshots);
    NuvariCore_Display_UpdateDisplays();
    // One copy serves the whole loop, so that a position means the same entry for every session.
    const auto list = NuvariCore_Display_CopyList();
    const size_t n = list.size();
    for (int i = 0; i < count; ++i) {
        const _CONNECTED_DISPINFO& before = snapshots[i];
        if (before.Clients.empty()) continue;
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        for (const auto& session : before.Clients) {
            // The same list position while it still holds a screen; a session that
            // watched the whole desktop (or a position now gone) moves on.
            std::shared_ptr<_DISP_INFO> display;
            // The last entry is the whole desktop, so only positions below n - 1 hold screens.
            // With two screens n is 3: positions 0 and 1 are kept and position 2 falls back. The
            // test for n > 0 comes first because n - 1 is unsigned and would wrap to a huge number
            // on an empty list.
            if (before.MonitorIndex != kWholeDesktopMonitorIndex && n > 0 && static_cast<size_t>(i) < n - 1)
                display = list[i];
            else
                display = fallbackDisplay(list);
            session->DispInfo.store(display);
            // With no display to be had, the session stays unbound and there is no thread to wake.
            if (!display) continue;
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1,
                     "clientContext->DispInfo :: ClientState : %d, Width : %d, Height : %d, MonitorIndex : %d(pre %d), "
                     "MonitorName : %s",
                     session->ClientState.load(), display->Width, display->Height, display->MonitorIndex, i,
                     traceName(*display).c_str());
            // Only a connected session has its new display's thread woken; for the others the
            // binding is enough.
            if (session->ClientState == CLIENT_STATE_CONNECTED)
                NuvariCore_Event_WakeupSignal(display->DisplayThreadEvent.get());
        }
    }
    return true;
}

}  // namespace

void NuvariCore_Display_DispChanged(bool) {
    // When nothing was rebuilt the sessions keep their bindings, so they get no notice.
    if (!rebuildAfterReconfiguration()) return;
    // Sent once DisplayLock is released: the notice is a synchronous send that
    // waits for the event loop, whose handlers (the request processor among
    // them) may be waiting for DisplayLock themselves.
    if (NuvariCore_Socket_SendNoti_SrvStatusChanged() < 0)
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_SendNoti_SrvStatusChanged Fail.");
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "<==");
}

bool NuvariCore_Display_StartDispChangedThread() {
    // Several changes in quick succession each get a thread. DisplayLock lets them through one at
    // a time, and each enumerates the displays anew.
    return reconfigurationThreads().create_thread([] { NuvariCore_Display_DispChanged(true); });
}

void NuvariCore_Display_JoinDispChangedThreads() {
    // The caller must not hold DisplayLock, since a reconfiguration thread needs it to finish, and
    // must not be one of these threads itself.
    reconfigurationThreads().join_all();
}

// ---- releasing ----

void NuvariCore_Display_DispInfoDelete(_DISP_INFO* entry, bool destroy) {
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 0, "DisplayInfo: %p, bDelete: %d", static_cast<void*>(entry),
             destroy ? 1 : 0);
    // With destroy false the call only leaves its trace and the entry stays as it is.
    if (!entry || !destroy) return;
    entry->DisplayThreadEvent.reset();
    entry->screenBuff.reset();
    // A thread still running is detached by its handle, not joined.
    entry->DisplayThread.reset();
    delete entry;
}

void NuvariCore_Display_DispInfo_Deleter(_DISP_INFO* entry) {
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_VERB, 1, "NuvariCore_Display_DispInfo_Deleter %p", static_cast<void*>(entry));
    NuvariCore_Display_DispInfoDelete(entry, true);
}

// ---- what other modules ask ----

DisplaySummary NuvariCore_Display_Summary(const std::shared_ptr<_DISP_INFO>& display) {
    DisplaySummary d;
    // Without a display the caller gets the defaults: the unset index 0xFFFF, zero sizes, scale 1
    // and an empty name.
    if (!display) return d;
    d.MonitorIndex = display->MonitorIndex;
    d.Width = display->Width;
    d.Height = display->Height;
    d.PositionX = display->PositionX;
    d.PositionY = display->PositionY;
    d.BackingScale = display->BackingScale;
    // The length is cut to what the summary's array holds, so it does not point past the units
    // copied below. No lock is needed, as these fields do not change once the entry is listed.
    d.MonitorNameLength = std::min<uint16_t>(display->MonitorNameLength, kDeviceTextUnits);
    std::copy_n(display->MonitorName, std::min<size_t>(kDeviceTextUnits, kMonitorNameUnits), d.MonitorName);
    return d;
}

void NuvariCore_Display_ResetUnchangedFrameCount(const std::shared_ptr<_DISP_INFO>& display) {
    if (!display) return;
    // The count is cleared before the wake-up, so a thread roused from a still screen already
    // finds it at 0.
    display->UnchangedFrameCount = 0;
    wakeStreamWait(*display);
}

void NuvariCore_Display_SignalDisplayThread(const std::shared_ptr<_DISP_INFO>& display) {
    if (!display) return;
    wakeStreamWait(*display);
    if (display->DisplayThreadEvent) NuvariCore_Event_WakeupSignal(display->DisplayThreadEvent.get());
}

// Unlike ClearThread, this asks the thread to end and returns without waiting for it. The handle
// stays in the entry, so a later ClearThread can still join it.
void NuvariCore_Display_ExitingDisplayThread(const std::shared_ptr<_DISP_INFO>& display) {
    if (!display) return;
    {
        std::lock_guard<std::mutex> g(display->ThreadRunLock);
        display->ThreadRun = 0;
    }
    display->ThreadStopped.notify_all();
    {
        std::lock_guard<std::mutex> g(display->ResetLock);
        // A pending request is withdrawn so that the ending thread does not set up capture and
        // encoder once more.
        display->ResetRequested = 0;
    }
    NuvariCore_Display_SignalDisplayThread(display);
}

void NuvariCore_ResetAllDisplayThread() {
    // Keeps a rebuild from replacing the entries during the loop. The requests are only recorded
    // here and no thread is woken; the loop works on a copy, so DisplayListLock is free while the
    // entries' own locks are taken.
    std::lock_guard<std::mutex> displayLock(Global.Display.DisplayLock);
    for (const auto& entry : NuvariCore_Display_CopyList()) {
        std::lock_guard<std::mutex> g(entry->ResetLock);
        entry->ResetRequested = 1;
    }
}
