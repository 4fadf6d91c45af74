// The notification queue towards the application. Events arise on many engine
// threads, often under engine locks; they are queued here and one thread calls
// the application's callback for each, in queue order, with no engine lock held.
#pragma once

#include <cstdint>

#include "nuvarilib.h"

struct _NOTI_ITEM {
    uint32_t ClientID = 0;
    int32_t Type = 0;      // NUVARI_NOTI_TYPE
    int32_t SubType = 0;   // NUVARI_NOTI_SUBTYPE
    void* Data = nullptr;  // malloc'ed, or null
    uint32_t DataSize = 0;
};

long NuvariCore_RegisterNotification(NUVARI_NOTI_CALLBACK callback);

// Queue one notification; never blocks on the application and may be called
// from any thread, also under engine locks other than NotiQueueLock. The second
// form hands over a malloc'ed data block, which is released with free by
// whoever ends up with it. 0, or -10 when the item cannot be made (the data
// block is released then).
long NuvariCore_Notification_SendNoti(uint32_t clientId, NUVARI_NOTI_TYPE type, NUVARI_NOTI_SUBTYPE subType);
long NuvariCore_Notification_SendNoti(uint32_t clientId, NUVARI_NOTI_TYPE type, NUVARI_NOTI_SUBTYPE subType, void* data,
                                      uint32_t dataSize);
// Appends an item (ownership passes here) and wakes the thread; 0. An item that
// arrives while no notification thread runs is dropped with its data.
long NuvariCore_Notification_Add(_NOTI_ITEM* item);
// Releases an item, not its data.
void NuvariCore_Notification_Free(_NOTI_ITEM* item);

// The thread body, started by NuvariCore_GlobalsInit.
void NuvariCore_GlobalNotificationThread();
// Stops the thread: pending items are discarded with their data, a running
// callback finishes first. Must not be called from the callback itself.
void NuvariCore_GlobalNotificationThread_Cleanup();

const char* NuvariCore_Convert_NOTI_TYPE_to_STRING(NUVARI_NOTI_TYPE type);
const char* NuvariCore_Convert_NOTI_SUBTYPE_to_STRING(NUVARI_NOTI_SUBTYPE subType);
