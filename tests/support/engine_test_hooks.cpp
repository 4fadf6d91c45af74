/*
 * Passes a test's notification on to the engine with its numbers cast to the engine's enums, and
 * reads under the queue's own lock whether delivery has ended.
 */
#include "support/engine_test_hooks.h"

#include <mutex>

#include "global.h"
#include "notification.h"

extern "C" __attribute__((visibility("default"))) long NuvariTestHook_SendNoti(uint32_t clientId, int32_t type,
                                                                               int32_t subType, void* data,
                                                                               uint32_t dataSize) {
    return NuvariCore_Notification_SendNoti(clientId, static_cast<NUVARI_NOTI_TYPE>(type),
                                            static_cast<NUVARI_NOTI_SUBTYPE>(subType), data, dataSize);
}

extern "C" __attribute__((visibility("default"))) int NuvariTestHook_NotificationsStopped(void) {
    std::lock_guard<std::mutex> g(Global.Noti.NotiQueueLock);
    // Either sign alone gives 1, so a callback that is null counts as stopped even while the run
    // flag is set.
    return Global.Noti.NotiCallback == nullptr || Global.Noti.NotiThreadRun == 0 ? 1 : 0;
}
