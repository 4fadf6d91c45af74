/* Entry points that only the test build of the engine library exports: they
 * let a test raise what no export of the engine raises on demand. */
#ifndef ENGINE_TEST_HOOKS_H
#define ENGINE_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Queues a notification as an engine module does; data (malloc'ed or null)
 * passes to the engine. The engine's result. */
long NuvariTestHook_SendNoti(uint32_t clientId, int32_t type, int32_t subType, void* data, uint32_t dataSize);
/* 1 once nothing queued is delivered any more: clean-up has taken the
 * callback away or stopped the notification thread; else 0. */
int NuvariTestHook_NotificationsStopped(void);

#ifdef __cplusplus
}
#endif

#endif
