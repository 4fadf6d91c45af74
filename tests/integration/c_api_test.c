/* The engine's exports driven from plain C, as the desktop application drives
 * them: start-up and clean-up (each twice), sleep and wake, the request table,
 * notifications raised on several threads, a callback that asks for client
 * information, and a clean-up that finds notifications still queued. Run under
 * AddressSanitizer it also shows that nothing queued is leaked. */
/* First: it asks for the system's own extensions before any header is read. */
#include "support/private_network.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "nuvarilib.h"
#include "support/engine_test_hooks.h"

/* Only checks on the main thread raise this count, so it needs no lock. The callback and the
   helper threads store what they see, and the main thread judges it. */
static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)
/* Each operand is evaluated once and widened to long long, so values of different integer types
   compare by value. A failure is counted and the test carries on. */
#define CHECK_EQ(a, b)                                                                               \
    do {                                                                                             \
        long long va_ = (long long)(a), vb_ = (long long)(b);                                        \
        if (va_ != vb_) {                                                                            \
            fprintf(stderr, "%s:%d: %s == %lld, expected %lld\n", __FILE__, __LINE__, #a, va_, vb_); \
            ++failures;                                                                              \
        }                                                                                            \
    } while (0)

/* ---- What the callback received ---- */

#define MAX_RECEIVED 512

/* One delivery as the callback saw it. The first data byte is copied because the callback frees
   the data before any check reads the record. */
typedef struct {
    uint32_t clientId;
    int32_t type;
    int32_t subType;
    uint32_t size;
    uint8_t first; /* first data byte, 0 without data */
} Received;

/* Guards the records, their count, blockAtClient, blocked and released. All waits share the one
   condition, so it is broadcast and each waiter tests its own state again after waking. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static Received received[MAX_RECEIVED];
static int receivedCount = 0;
/* Starts at 99, a result no check expects, so a callback that never made the request fails the
   later comparison with -1. */
static long infoResultInCallback = 99;
/* The callback stops at the client identifier held here until released. */
static uint32_t blockAtClient = 0;
/* The callback sets blocked and releaseSoon sets released. Neither is ever cleared, so a delivery
   can be held up only once per process. */
static int blocked = 0, released = 0;

enum { CLIENT_ASKS_FOR_INFO = 77, CLIENT_BLOCKS = 500 };

/* pthread_cond_timedwait takes an absolute time, measured by default on the real-time clock.
   Callers compute it once before their loop, so repeated wake-ups do not lengthen the wait. */
static struct timespec deadlineIn(int seconds) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += seconds;
    return t;
}

/* Records one delivery and wakes the waiting main thread. It owns the data it is handed and frees
   it at the end. */
static void callback(uint32_t clientId, NUVARI_NOTI_TYPE type, NUVARI_NOTI_SUBTYPE subType, void* data, uint32_t size) {
    if (clientId == CLIENT_ASKS_FOR_INFO) {
        /* Re-entry from the engine's own notification thread, as the application does. */
        _NUVARI_UI_REQUEST_CLIENT_INFO info;
        memset(&info, 0, sizeof info);
        info.ClientID = clientId;
        /* Made before the lock is taken, so the engine is not entered with it held. The result is
           stored before the delivery is counted, so a thread that has seen the count under the
           lock also sees the result. */
        infoResultInCallback = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info);
    }
    pthread_mutex_lock(&lock);
    /* Deliveries beyond the array are still counted below but not stored, so the count stays exact
       without writing past the end. */
    if (receivedCount < MAX_RECEIVED) {
        Received* r = &received[receivedCount];
        r->clientId = clientId;
        r->type = type;
        r->subType = subType;
        r->size = size;
        r->first = data ? ((uint8_t*)data)[0] : 0;
    }
    ++receivedCount;
    /* The delivery is already counted here, so cleanupWithPending expects a count of one. Waiting
       gives up the lock, which lets releaseSoon set released; after ten seconds the callback goes
       on regardless. */
    if (blockAtClient != 0 && clientId == blockAtClient) {
        blocked = 1;
        pthread_cond_broadcast(&changed);
        struct timespec until = deadlineIn(10);
        while (!released && pthread_cond_timedwait(&changed, &lock, &until) != ETIMEDOUT) {
        }
    }
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    /* The data came from malloc in block8, or is null for sendStart, which free accepts. */
    free(data);
}

/* Returns 1 once at least n deliveries are counted, or 0 after ten seconds. More than n also
   passes, so callers that need an exact number compare receivedCount themselves. */
static int waitForCount(int n) {
    pthread_mutex_lock(&lock);
    struct timespec until = deadlineIn(10);
    while (receivedCount < n && pthread_cond_timedwait(&changed, &lock, &until) != ETIMEDOUT) {
    }
    int ok = receivedCount >= n;
    pthread_mutex_unlock(&lock);
    return ok;
}

/* Only the count goes back to zero and old records are overwritten as new ones arrive. Call it
   when no delivery is outstanding, or a late one counts towards the next stage. */
static void resetReceived(void) {
    pthread_mutex_lock(&lock);
    receivedCount = 0;
    pthread_mutex_unlock(&lock);
}

/* Fills a heap block with rising bytes, so 9 gives 9, 10, 11 and so on. The caller passes it on
   with the notification and must not free it. */
static void* block8(uint8_t first) {
    uint8_t* data = malloc(NUVARI_NOTI_DISPLAY_BLOCK_SIZE);
    for (int i = 0; i < NUVARI_NOTI_DISPLAY_BLOCK_SIZE; ++i) data[i] = (uint8_t)(first + i);
    return data;
}

static void sendStart(uint32_t clientId) {
    NuvariTestHook_SendNoti(clientId, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_START, NULL, 0);
}

/* ---- Senders on their own threads ---- */

typedef struct {
    uint32_t base;
    int count;
} SenderArgs;

/* Sends count notifications with consecutive client identifiers: base 1000 and count 40 give 1000
   to 1039. The arguments must outlive the thread, so callers join it before they go out of scope. */
static void* sender(void* p) {
    const SenderArgs* a = p;
    for (int i = 0; i < a->count; ++i) sendStart(a->base + (uint32_t)i);
    return NULL;
}

static void* releaseSoon(void* unused) {
    (void)unused;
    /* Once clean-up has stopped the notifications: what is still queued then
     * is dropped, not delivered. */
    struct timespec pause = {0, 5 * 1000 * 1000};
    /* Looks every 5 ms, at most 2000 times, which is about ten seconds. After that it releases the
       callback anyway, so the test cannot hang here. */
    for (int i = 0; i < 2000 && !NuvariTestHook_NotificationsStopped(); ++i) nanosleep(&pause, NULL);
    pthread_mutex_lock(&lock);
    released = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    return NULL;
}

/* ---- The checks ---- */

static void beforeStartup(void) {
    _NUVARI_UI_REQUEST_CLIENT_INFO info;
    /* Every byte is 0x5A, so a DeviceNameLength that still reads 0x5A5A5A5A shows that the refused
       request left the structure alone. */
    memset(&info, 0x5A, sizeof info);
    info.ClientID = 1;
    CHECK_EQ(NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info), 1);
    CHECK_EQ(info.DeviceInfo.DeviceNameLength, 0x5A5A5A5A);

    _NUVARI_UI_REQUEST_USER_SETTING s;
    memset(&s, 0, sizeof s);
    s.AutoConnect = 1;
    s.AutoConnectCodeLength = 3;
    s.AutoConnectCode[0] = '7';
    s.AutoConnectCode[1] = '0';
    s.AutoConnectCode[2] = '7';
    /* This mode and the bitrate below differ from the 2 and -1 that startup expects later, so that
       the reset can be seen. */
    s.ScreenMode = 1;
    s.ScreenBitrate = 5000;
    CHECK_EQ(NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING, &s), 0);

    /* Clean-up without an earlier start must succeed too. */
    CHECK_EQ(NuvariLibCleanup(), 0);
    CHECK_EQ(NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, NULL), 0);
    /* Nothing runs, so nothing is delivered; the data is released by the engine. */
    NuvariTestHook_SendNoti(1, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY, block8(1), 8);
}

static void startup(void) {
    CHECK_EQ(NuvariLibStartup(), 0);
    CHECK_EQ(NuvariLibStartup(), 0);
    /* The settings survive; only the encoding fields start over. */
    _NUVARI_UI_REQUEST_USER_SETTING s;
    /* Zeroed first, so the values checked below can only have come from the engine. */
    memset(&s, 0, sizeof s);
    CHECK_EQ(NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_GET_USER_SETTING, &s), 0);
    CHECK_EQ(s.AutoConnect, 1);
    CHECK_EQ(s.AutoConnectCodeLength, 3);
    CHECK_EQ(s.AutoConnectCode[2], '7');
    CHECK_EQ(s.ScreenMode, 2);
    CHECK_EQ(s.ScreenBitrate, -1);
    CHECK_EQ(NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING, &s), 0);
    /* The stages up to the clean-up rely on this registration, including the notification sent
       during sleep. */
    CHECK_EQ(NuvariLibRegisterNotification(callback), 0);
}

static void requestTable(void) {
    _NUVARI_UI_REQUEST_CLIENT_INFO info;
    memset(&info, 0, sizeof info);
    /* No client has this identifier. A running engine answers -1 for it, whereas one that is not
       running answers 1, as beforeStartup checks. */
    info.ClientID = 12345;
    _NUVARI_UI_REQUEST_RESULT_CONFIRMATION answer;
    memset(&answer, 0, sizeof answer);
    answer.ClientID = 12345;
    answer.result = 1;
    /* The type is a plain int so that bare numbers such as 100 can stand beside the named
       requests. */
    const struct {
        int type;
        void* param;
        long result;
    } cases[] = {
        {0, NULL, 0},
        {NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL, NULL, 0},
        {NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info, -1},
        {NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, NULL, -1},
        {NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &answer, -1},
        {NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION, NULL, -1},
        {NUVARI_UI_REQUEST_TYPE_GET_USER_SETTING, NULL, -1},
        {NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING, NULL, -1},
        {NUVARI_UI_REQUEST_TYPE_SCREENS_SLEEP, NULL, 0},
        {NUVARI_UI_REQUEST_TYPE_SCREENS_WAKE, NULL, 0},
        {NUVARI_UI_REQUEST_TYPE_WAKE, NULL, 0}, /* running: skipped */
        {10, NULL, -1},
        {13, NULL, -1},
        {100, NULL, -1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const long r = NuvariLibUIRequest((NUVARI_UI_REQUEST_TYPE)cases[i].type, cases[i].param);
        /* Compared by hand so that the message names the request that failed. */
        if (r != cases[i].result) {
            fprintf(stderr, "request %d: %ld, expected %ld\n", cases[i].type, r, cases[i].result);
            ++failures;
        }
    }
}

static void notificationsInOrder(void) {
    resetReceived();
    /* Three threads one after the other: delivered in that order. */
    for (uint32_t t = 0; t < 3; ++t) {
        /* Joining each thread before the next one starts fixes the order 100, 101, 102, and keeps
           this local structure alive for as long as its thread reads it. */
        SenderArgs one = {100 + t, 1};
        pthread_t thread;
        pthread_create(&thread, NULL, sender, &one);
        pthread_join(thread, NULL);
    }
    /* Three at once: each keeps its own order. */
    SenderArgs args[3] = {{1000, 40}, {2000, 40}, {3000, 40}};
    pthread_t threads[3];
    for (int t = 0; t < 3; ++t) pthread_create(&threads[t], NULL, sender, &args[t]);
    for (int t = 0; t < 3; ++t) pthread_join(threads[t], NULL);
    /* With data, and the callback asking for client information from inside. */
    NuvariTestHook_SendNoti(0, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION, block8(9), 8);
    sendStart(CLIENT_ASKS_FOR_INFO);

    /* Three single sends, 3 times 40 from the parallel threads, and the last two make 125, which
       fits in the 512 records. */
    const int total = 3 + 120 + 2;
    CHECK(waitForCount(total));
    pthread_mutex_lock(&lock);
    CHECK_EQ(receivedCount, total);
    CHECK_EQ(received[0].clientId, 100);
    CHECK_EQ(received[1].clientId, 101);
    CHECK_EQ(received[2].clientId, 102);
    uint32_t next[3] = {1000, 2000, 3000};
    for (int i = 3; i < 123; ++i) {
        /* Client 2005 gives 2005 / 1000 - 1 = 1, and next[1] must be 2005 before it moves on to
           2006. An identifier below 1000 wraps round to a huge value, which the first test catches
           before next is indexed. */
        const uint32_t t = received[i].clientId / 1000 - 1;
        if (t > 2 || received[i].clientId != next[t]++) {
            fprintf(stderr, "notification %d out of order: client %u\n", i, received[i].clientId);
            ++failures;
            /* One gap would put later entries out of step as well, so only the first is reported. */
            break;
        }
        CHECK_EQ(received[i].size, 0);
    }
    /* These two were sent after all threads had been joined, so they must hold the last places,
       123 and 124. */
    CHECK_EQ(received[123].subType, NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION);
    CHECK_EQ(received[123].size, 8);
    CHECK_EQ(received[123].first, 9);
    CHECK_EQ(received[124].clientId, CLIENT_ASKS_FOR_INFO);
    pthread_mutex_unlock(&lock);
    CHECK_EQ(infoResultInCallback, -1);
}

static void sleepAndWake(void) {
    resetReceived();
    CHECK_EQ(NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_SLEEP, NULL), 0);
    /* The callback stays registered through the sleep. */
    sendStart(7);
    CHECK(waitForCount(1));
    /* Sleep and wake are each asked for twice, and the repeated request must succeed as well. */
    CHECK_EQ(NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_SLEEP, NULL), 0);
    CHECK_EQ(NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, NULL), 0);
    CHECK_EQ(NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, NULL), 0);
    _NUVARI_UI_REQUEST_CLIENT_INFO info;
    memset(&info, 0, sizeof info);
    info.ClientID = 1;
    CHECK_EQ(NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info), -1); /* running again */
}

static void cleanupWithPending(void) {
    resetReceived();
    pthread_mutex_lock(&lock);
    /* Set before the notification is sent, so the callback cannot miss it. */
    blockAtClient = CLIENT_BLOCKS;
    pthread_mutex_unlock(&lock);
    sendStart(CLIENT_BLOCKS);
    pthread_mutex_lock(&lock);
    struct timespec until = deadlineIn(10);
    /* The ten notifications below must be sent while the callback is held, or they could be
       delivered before clean-up begins. */
    while (!blocked && pthread_cond_timedwait(&changed, &lock, &until) != ETIMEDOUT) {
    }
    CHECK(blocked);
    pthread_mutex_unlock(&lock);
    /* Clients 501 to 510 do not match the blocking identifier, so any that did get through would
       simply be counted. */
    for (uint8_t i = 0; i < 10; ++i)
        NuvariTestHook_SendNoti(CLIENT_BLOCKS + 1 + i, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY,
                                block8(i), 8);
    pthread_t releaser;
    /* Started before clean-up, because this thread is then inside NuvariLibCleanup and cannot
       release the callback itself. */
    pthread_create(&releaser, NULL, releaseSoon, NULL);
    CHECK_EQ(NuvariLibCleanup(), 0);
    pthread_join(releaser, NULL);
    pthread_mutex_lock(&lock);
    /* Only the blocked delivery counts; had the queue been delivered as well, this would be 11. */
    CHECK_EQ(receivedCount, 1);
    blockAtClient = 0;
    pthread_mutex_unlock(&lock);
    CHECK_EQ(NuvariLibCleanup(), 0);
    /* After clean-up nothing is delivered and nothing is kept. */
    NuvariTestHook_SendNoti(9, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY, block8(0), 8);
    _NUVARI_UI_REQUEST_CLIENT_INFO info;
    memset(&info, 0, sizeof info);
    /* The answer is 1 again, as before the first start, and not the -1 of a running engine. */
    CHECK_EQ(NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info), 1);
}

static void restart(void) {
    CHECK_EQ(NuvariLibStartup(), 0);
    resetReceived();
    /* Registered anew after the restart, so the test does not depend on a registration outliving
       clean-up. */
    CHECK_EQ(NuvariLibRegisterNotification(callback), 0);
    sendStart(2);
    CHECK(waitForCount(1));
    CHECK_EQ(NuvariLibCleanup(), 0);
    pthread_mutex_lock(&lock);
    /* Checked after clean-up, so a notification left over from the previous run would show up as
       an extra delivery. */
    CHECK_EQ(receivedCount, 1);
    CHECK_EQ(received[0].clientId, 2);
    pthread_mutex_unlock(&lock);
}

int main(void) {
    /* The engine listens on fixed ports: the test runs in a network of its own. */
    char why[256] = "";
    /* Has to come before the engine starts, since its ports are opened in whatever network the
       process is in by then. */
    if (nuvari_test_enter_private_network(why, sizeof why) != 0) {
        fprintf(stderr, "%s\n", why);
        return 1;
    }
    NuvariLibDebugParameter2(NULL, NULL, NULL, 0xFFFFFFFF, 3, 3, 0xA00000);
    /* The order of the stages matters: startup checks settings stored by beforeStartup,
       requestTable and the next two need a running engine, and restart needs one that has been
       cleaned up. */
    beforeStartup();
    startup();
    requestTable();
    notificationsInOrder();
    sleepAndWake();
    cleanupWithPending();
    restart();
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
