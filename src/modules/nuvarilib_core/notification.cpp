/*
 * Carries events to the application's callback on a thread of its own. SendNoti wraps an event in
 * an item, Add queues it under NotiQueueLock and signals, and the thread function takes items from
 * the front and delivers them with the lock released. Items are accepted only while NotiThreadRun
 * is 1, so that flag has to be set before the first event is sent. Clean-up clears it, empties the
 * queue, wakes the thread and joins it.
 */
#include "notification.h"

#include <cstdlib>
#include <new>
#include <thread>

#include "global.h"
#include "notification_names.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// For items that never reach a callback. Data may be null, which free ignores.
void freeItemAndData(_NOTI_ITEM* item) {
    std::free(item->Data);
    NuvariCore_Notification_Free(item);
}

// Empties the queue; the caller holds NotiQueueLock.
void discardPendingLocked() {
    for (_NOTI_ITEM* item : Global.Noti.NotiQueue) freeItemAndData(item);
    Global.Noti.NotiQueue.clear();
}

// Leaves the item itself to the caller. Its data is freed here only when no callback is
// registered; freeing it after a callback, even one that threw, could free it twice.
void deliver(_NOTI_ITEM* item, NUVARI_NOTI_CALLBACK callback) {
    if (!callback) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1,
                 "Notification Error. Global.NotiCallback : %p, ClientID: %d, Type: %d, SubType: %d",
                 reinterpret_cast<void*>(callback), item->ClientID, item->Type, item->SubType);
        std::free(item->Data);
        return;
    }
    // The data block belongs to the callback from here on, whatever it does.
    try {
        callback(item->ClientID, static_cast<NUVARI_NOTI_TYPE>(item->Type),
                 static_cast<NUVARI_NOTI_SUBTYPE>(item->SubType), item->Data, item->DataSize);
    } catch (...) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "notification callback raised an exception. ClientID: %d",
                 item->ClientID);
    }
}

}  // namespace

long NuvariCore_RegisterNotification(NUVARI_NOTI_CALLBACK callback) {
    {
        // The thread copies the pointer under this lock just before each delivery, so a delivery
        // already under way may still use the previous callback after this returns.
        std::lock_guard<std::mutex> g(Global.Noti.NotiQueueLock);
        Global.Noti.NotiCallback = callback;
    }
    Global.Noti.NotiRegistered = 1;
    return NUVARI_OK;
}

const char* NuvariCore_Convert_NOTI_TYPE_to_STRING(NUVARI_NOTI_TYPE type) {
    if (const char* name = noti_names::typeName(type)) return name;
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 0, "Failed to convert. return default error. (INVALID_NOTI_TYPE => %d)",
             static_cast<int>(type));
    return "INVALID_NOTI_TYPE";
}

// Never null, so the result can go straight into a %s. Subtype 7 has no trace name and comes out
// as the fallback with a warning, while the queued item still carries 7.
const char* NuvariCore_Convert_NOTI_SUBTYPE_to_STRING(NUVARI_NOTI_SUBTYPE subType) {
    if (const char* name = noti_names::subTypeTraceName(subType)) return name;
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 0, "Failed to convert. return default error. (INVALID_NOTI_SUBTYPE => %d)",
             static_cast<int>(subType));
    return "INVALID_NOTI_SUBTYPE";
}

long NuvariCore_Notification_SendNoti(uint32_t clientId, NUVARI_NOTI_TYPE type, NUVARI_NOTI_SUBTYPE subType) {
    return NuvariCore_Notification_SendNoti(clientId, type, subType, nullptr, 0);
}

long NuvariCore_Notification_SendNoti(uint32_t clientId, NUVARI_NOTI_TYPE type, NUVARI_NOTI_SUBTYPE subType, void* data,
                                      uint32_t dataSize) {
    const char* typeName = NuvariCore_Convert_NOTI_TYPE_to_STRING(type);
    const char* subTypeName = NuvariCore_Convert_NOTI_SUBTYPE_to_STRING(subType);
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_TRACE, 0, "ClientID : %d, Type: %s, SubType : %s", clientId, typeName,
             subTypeName);
    auto* item = new (std::nothrow) _NOTI_ITEM;
    if (!item) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "_NOTI_ITEM allocation fail. ClientID : %d", clientId);
        // The block was handed over with the call, so it is released on failure too and the caller
        // must not free it.
        std::free(data);
        return NUVARI_ERR_ALLOC;
    }
    item->ClientID = clientId;
    item->Type = type;
    item->SubType = subType;
    item->Data = data;
    // Keeps size and pointer consistent: null data with a dataSize of 16 is queued with size 0.
    item->DataSize = data ? dataSize : 0;
    return NuvariCore_Notification_Add(item);
}

long NuvariCore_Notification_Add(_NOTI_ITEM* item) {
    if (!item) return NUVARI_ERR_NULL_ARGUMENT;
    {
        std::unique_lock<std::mutex> g(Global.Noti.NotiQueueLock);
        if (Global.Noti.NotiThreadRun == 1) {
            try {
                Global.Noti.NotiQueue.push_back(item);
                // Null now means the queue owns the item. If it is still set below, either the
                // thread is not running or the push ran out of memory, and the item is dropped
                // with result 0.
                item = nullptr;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    if (item) {
        // No thread will ever deliver it: dropped as an undeliverable notification.
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1,
                 "Notification Error. notification thread not running, ClientID: %d, Type: %d, SubType: %d",
                 item->ClientID, item->Type, item->SubType);
        freeItemAndData(item);
        return NUVARI_OK;
    }
    NuvariCore_Event_WakeupSignal(&Global.Noti.NotiEvent);
    return NUVARI_OK;
}

void NuvariCore_Notification_Free(_NOTI_ITEM* item) {
    delete item;
}

void NuvariCore_GlobalNotificationThread() {
    while (Global.Noti.NotiThreadRun == 1) {
        NuvariCore_Event_WaitSignal(&Global.Noti.NotiEvent);
        std::unique_lock<std::mutex> lock(Global.Noti.NotiQueueLock);
        // Drains the whole queue on one wake-up, including items added while a callback was
        // running.
        while (!Global.Noti.NotiQueue.empty()) {
            _NOTI_ITEM* item = Global.Noti.NotiQueue.front();
            Global.Noti.NotiQueue.pop_front();
            // The unsigned cast lets one test catch both ends: with the maximum at 5, as in the
            // name table, 0 to 4 pass, while 99 and -1 (4294967295 unsigned) are dropped.
            if (static_cast<uint32_t>(item->Type) >= NUVARI_NOTI_TYPE_MAX) {
                NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "Unknown NUVARI_NOTI_TYPE : %d", item->Type);
                freeItemAndData(item);
                continue;
            }
            // Copied under the lock: clean-up clears it under the same lock.
            const NUVARI_NOTI_CALLBACK callback = Global.Noti.NotiCallback;
            // The callback may itself send a notification, which takes this non-recursive mutex;
            // holding it here would deadlock.
            lock.unlock();
            deliver(item, callback);
            NuvariCore_Notification_Free(item);
            lock.lock();
        }
    }
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_TRACE, 0, "Exit thread.");
}

void NuvariCore_GlobalNotificationThread_Cleanup() {
    {
        // Add tests the flag under the same lock, so no item can slip into the queue after it has
        // been emptied.
        std::lock_guard<std::mutex> g(Global.Noti.NotiQueueLock);
        Global.Noti.NotiThreadRun = 0;
        discardPendingLocked();
    }
    std::thread& thread = Global.Noti.NotiThread;
    if (!thread.joinable()) return;
    // Sent after the flag is cleared, so a thread waiting for an event wakes, sees 0 and ends;
    // otherwise the join could wait forever.
    NuvariCore_Event_WakeupSignal(&Global.Noti.NotiEvent);
    if (thread.get_id() == std::this_thread::get_id()) {
        // Asked from inside the callback: the thread ends by itself once the
        // callback returns, as its run flag is clear.
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "called on the notification thread; not joined");
        thread.detach();
        return;
    }
    thread.join();
}
