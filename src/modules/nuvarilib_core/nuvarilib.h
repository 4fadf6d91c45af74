/* The engine library's exported interface, usable from C and C++. Every record
 * below crosses the boundary between the engine and the application, so its
 * byte layout (natural alignment, little-endian) is fixed and checked. */
#ifndef NUVARILIB_H
#define NUVARILIB_H

#include <stddef.h>
#include <stdint.h>

#include "trace/trace.h"

#ifdef __cplusplus
extern "C" {
#define NUVARI_STATIC_ASSERT static_assert
#else
#define NUVARI_STATIC_ASSERT _Static_assert
#endif

#define NUVARI_EXPORT __attribute__((visibility("default")))

/* A 32-bit enumeration. C++ is told so, as the application may pass any
 * 32-bit value where one of them is expected. */
#ifdef __cplusplus
#define NUVARI_ENUM32(name) enum name : int32_t
#else
#define NUVARI_ENUM32(name) enum name
#endif

/* ---- Notifications from the engine ---- */

typedef NUVARI_ENUM32(NUVARI_NOTI_TYPE) {
    NUVARI_NOTI_TYPE_INITIALIZE = 0,
    NUVARI_NOTI_TYPE_USB = 1,
    NUVARI_NOTI_TYPE_GOOGLE = 2,
    NUVARI_NOTI_TYPE_OPTION = 3,
    NUVARI_NOTI_TYPE_CHANGE = 4,
    NUVARI_NOTI_TYPE_MAX = 5,
    NUVARI_NOTI_TYPE_UNKNOWN = 99
} NUVARI_NOTI_TYPE;

typedef NUVARI_ENUM32(NUVARI_NOTI_SUBTYPE) {
    NUVARI_NOTI_SUBTYPE_INITIALIZE_START = 0,
    NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP = 1,
    NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION = 2,
    NUVARI_NOTI_SUBTYPE_INITIALIZE_SETDEVICE = 3,
    NUVARI_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED = 4,
    NUVARI_NOTI_SUBTYPE_INITIALIZE_NOT_EXIST_ITUNES = 5,
    NUVARI_NOTI_SUBTYPE_ERROR_SOUND = 6,
    NUVARI_NOTI_SUBTYPE_ERROR_SOUND_MOJAVE = 7,
    NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS = 256,
    NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR = 257,
    NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS = 258,
    NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR = 259,
    NUVARI_NOTI_SUBTYPE_USB_ATTACHED = 512,
    NUVARI_NOTI_SUBTYPE_USB_DETACHED = 513,
    NUVARI_NOTI_SUBTYPE_USB_MAX = 514,
    NUVARI_NOTI_SUBTYPE_CONNECT_ERROR = 768,
    NUVARI_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND = 1024,
    NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION = 1280,
    NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY = 1281,
    NUVARI_NOTI_SUBTYPE_DISABLE_AIRPLAY = 1282,
    NUVARI_NOTI_SUBTYPE_AIRPLAY_MODE_SEPARATE_DISPLAY = 1283,
    NUVARI_NOTI_SUBTYPE_MAX = 1284,
    NUVARI_NOTI_SUBTYPE_UNKNOWN = 1285
} NUVARI_NOTI_SUBTYPE;

NUVARI_STATIC_ASSERT(sizeof(NUVARI_NOTI_TYPE) == 4, "notification type is 32-bit");
NUVARI_STATIC_ASSERT(sizeof(NUVARI_NOTI_SUBTYPE) == 4, "notification subtype is 32-bit");

/* Client identifier of notifications that concern no particular device. */
#define NUVARI_NOTI_CLIENT_NONE 0xFFFFFFFFu

/* Size of the display block that comes with CHANGE_RESOLUTION and ENABLE_AIRPLAY:
 * u16 width at 0, u16 height at 2, u32 HiDPI flag at 4, little-endian. */
#define NUVARI_NOTI_DISPLAY_BLOCK_SIZE 8

/* Called on the engine's notification thread, one notification at a time in
 * the order queued, with no engine lock held. data, when not null, was
 * allocated with malloc and belongs to the callee, which releases it with free. */
typedef void (*NUVARI_NOTI_CALLBACK)(uint32_t clientId, NUVARI_NOTI_TYPE type, NUVARI_NOTI_SUBTYPE subType,
                                     void* data, uint32_t dataSize);

/* ---- Application requests ---- */

typedef NUVARI_ENUM32(NUVARI_UI_REQUEST_TYPE) {
    NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL = 1,
    NUVARI_UI_REQUEST_TYPE_SLEEP = 2,
    NUVARI_UI_REQUEST_TYPE_WAKE = 3,
    NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO = 4,
    NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION = 5,
    NUVARI_UI_REQUEST_TYPE_GET_USER_SETTING = 6,
    NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING = 7,
    NUVARI_UI_REQUEST_TYPE_SCREENS_SLEEP = 8,
    NUVARI_UI_REQUEST_TYPE_SCREENS_WAKE = 9,
    NUVARI_UI_REQUEST_TYPE_CLEAR_MIRROR_SETTING = 12
} NUVARI_UI_REQUEST_TYPE;

NUVARI_STATIC_ASSERT(sizeof(NUVARI_UI_REQUEST_TYPE) == 4, "request type is 32-bit");

#define NUVARI_AUTO_CONNECT_CODE_MAX 15
#define NUVARI_DEVICE_NAME_MAX 64

/* The user settings the application hands over with request 7. */
typedef struct _NUVARI_UI_REQUEST_USER_SETTING {
    uint8_t AutoConnect;
    uint32_t AutoConnectCodeLength; /* UTF-16 units, at most 15 */
    uint16_t AutoConnectCode[NUVARI_AUTO_CONNECT_CODE_MAX];
    uint8_t AutoTilt;
    uint8_t NuvariVirtualExtend;
    uint8_t CursorOption;
    uint8_t Hidpi;
    uint8_t ScreenMode;
    int32_t ScreenBitrate;
} _NUVARI_UI_REQUEST_USER_SETTING;

NUVARI_STATIC_ASSERT(sizeof(_NUVARI_UI_REQUEST_USER_SETTING) == 48, "user setting record");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_UI_REQUEST_USER_SETTING, AutoConnectCodeLength) == 4, "code length");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_UI_REQUEST_USER_SETTING, AutoConnectCode) == 8, "code");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_UI_REQUEST_USER_SETTING, AutoTilt) == 38, "auto tilt");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_UI_REQUEST_USER_SETTING, NuvariVirtualExtend) == 39, "virtual extend");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_UI_REQUEST_USER_SETTING, CursorOption) == 40, "cursor option");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_UI_REQUEST_USER_SETTING, Hidpi) == 41, "hidpi");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_UI_REQUEST_USER_SETTING, ScreenMode) == 42, "screen mode");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_UI_REQUEST_USER_SETTING, ScreenBitrate) == 44, "screen bit rate");

/* One device as the engine describes it to the application. */
typedef struct _NUVARI_DEVICE_INFO {
    int32_t NetworkType; /* CLIENT_NETWORK_TYPE */
    uint32_t DeviceNameLength; /* UTF-16 units, 0 to 64 */
    uint16_t DeviceName[NUVARI_DEVICE_NAME_MAX];
    uint32_t Width;
    uint32_t Height;
    uint64_t DataTransferSize; /* bytes sent to the device so far */
} _NUVARI_DEVICE_INFO;

typedef struct _NUVARI_DEVICE_DEBUG_INFO {
    uint32_t Reserved;
} _NUVARI_DEVICE_DEBUG_INFO;

NUVARI_STATIC_ASSERT(sizeof(_NUVARI_DEVICE_INFO) == 152, "device info record");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_DEVICE_INFO, DeviceNameLength) == 4, "name length");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_DEVICE_INFO, DeviceName) == 8, "name");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_DEVICE_INFO, Width) == 136, "width");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_DEVICE_INFO, Height) == 140, "height");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_DEVICE_INFO, DataTransferSize) == 144, "bytes sent");

/* Request 4: the caller fills in ClientID, the engine the rest. */
typedef struct _NUVARI_UI_REQUEST_CLIENT_INFO {
    uint32_t ClientID;
    _NUVARI_DEVICE_INFO DeviceInfo;
    _NUVARI_DEVICE_DEBUG_INFO DebugInfo;
} _NUVARI_UI_REQUEST_CLIENT_INFO;

NUVARI_STATIC_ASSERT(sizeof(_NUVARI_UI_REQUEST_CLIENT_INFO) == 168, "client info record");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_UI_REQUEST_CLIENT_INFO, DeviceInfo) == 8, "device info");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_UI_REQUEST_CLIENT_INFO, DebugInfo) == 160, "debug info");

/* Request 5: the user's answer to a device that asked to be confirmed. */
typedef struct _NUVARI_UI_REQUEST_RESULT_CONFIRMATION {
    uint32_t ClientID;
    uint8_t result; /* 1 accept, 0 refuse */
} _NUVARI_UI_REQUEST_RESULT_CONFIRMATION;

NUVARI_STATIC_ASSERT(sizeof(_NUVARI_UI_REQUEST_RESULT_CONFIRMATION) == 8, "confirmation record");
NUVARI_STATIC_ASSERT(offsetof(_NUVARI_UI_REQUEST_RESULT_CONFIRMATION, result) == 4, "confirmation result");

/* ---- Entry points ---- */

/* Trace settings for every later DbgOut; null texts keep what is set, a limit of 0 means 25 MiB. */
NUVARI_EXPORT void NuvariLibDebugParameter2(const char* project, const char* logDir, const char* logName,
                                            uint64_t area, uint64_t consoleLevel, uint64_t fileLevel,
                                            uint64_t limit);

/* Starts the engine: 0 (also when it already runs), or the negative code of the
 * step that failed, after everything started was released again. */
NUVARI_EXPORT long NuvariLibStartup(void);
/* Stops the engine and releases what it holds; 0. */
NUVARI_EXPORT long NuvariLibCleanup(void);
/* Stores the one notification callback; 0. */
NUVARI_EXPORT long NuvariLibRegisterNotification(NUVARI_NOTI_CALLBACK callback);
/* One application request with its record (or null); the request's result. May
 * be called from any thread, also from inside the notification callback. */
NUVARI_EXPORT long NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE type, void* param);
/* Starts the Internet sign-in: 0 started (or already signed in), -1 refused or failed. */
NUVARI_EXPORT long NuvariLibGoogleOAuth2Login(const char* account, const char* token);
/* Ends the Internet sign-in; 0. */
NUVARI_EXPORT long NuvariLibGoogleLogout(void);
/* Where the next sign-in connects: the XMPP service's host (null or empty: the
 * account's domain) and a file of certificates to trust (null or empty: the
 * system's store); 0. */
NUVARI_EXPORT long NuvariLibGoogleSetServer(const char* host, const char* caFile);
/* The local addresses the tunnels' ICE agents offer, comma-separated (null or
 * empty: every address the machine has); 0. */
NUVARI_EXPORT long NuvariLibGoogleSetIceAddresses(const char* addresses);

#ifdef __cplusplus
}
#endif

#endif
