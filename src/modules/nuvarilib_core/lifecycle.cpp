#include "lifecycle.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <mutex>

#include "client.h"
#include "code_guard.h"
#include "connection.h"
#include "cursor.h"
#include "display_list.h"
#include "display_thread.h"
#include "event_loops.h"
#include "global.h"
#include "hid_input.h"
#include "module_seams.h"
#include "notification.h"
#include "nuvari_air/air_link.h"
#include "nuvari_usb/adb_enumeration.h"
#include "nuvari_usb/adb_tool.h"
#include "nuvari_usb/usb_device_manager.h"
#include "nuvari_usb/usbmux_link.h"
#include "os/machine.h"
#include "packet_sender.h"
#include "session_end.h"
#include "platform/mac/nuvarilib/mac_display_info.h"
#include "platform/mac/nuvarilib/mac_system_info.h"
#include "platform/mac/zkvdisplib/zkvdisplib.h"
#include "session_input.h"
#include "sound.h"
#include "status.h"
#include "trace/trace.h"
#include "user_setting.h"
#include "virtual_display.h"
#include "xmpp/google_session.h"

namespace {

// Blocks from this size on are mapped on their own (see NuvariCore_GlobalsInit).
constexpr int kLargeBlockBytes = 1 << 20;

// A failed start-up passes through the running state so that the clean-up runs
// in full and releases whatever the steps before the failure started.
long abortStartup(long result, const char* what) {
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "%s", what);
    Global.NuvariCoreState = 1;
    NuvariCore_Cleanup();
    return result;
}

// The USB links are optional: without them the engine serves Wi-Fi alone.
// Start-up tells the application; a wake only traces it.
void startUsbLinks(bool tellApplication) {
    if (NuvariCore_USB_Init() >= 0) return;
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_USB_Init fail");
    if (tellApplication)
        NuvariCore_Notification_SendNoti(0xFFFFFFFF, NUVARI_NOTI_TYPE_INITIALIZE,
                                         NUVARI_NOTI_SUBTYPE_INITIALIZE_NOT_EXIST_ITUNES);
}

void startAdbServer() {
    NuvariCore_Log_Mac_Adb_Version();
    if (NuvariCore_Mac_Adb_StartServer() < 0)
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Mac_Adb_StartServer fail, but ignored");
}

// Ends the Android enumeration and every session's monitoring thread before
// the connections they make are closed.
void stopUsbThreads() {
    NuvariCore_Adb_EnumDeviceThread_Cleanup();
    NuvariCore_Client_USBC_MonitoringThreadStopAll();
    // Left running, the iOS link's connect thread would go on trying (and, once
    // the service answers, listening) on an engine that has ended; nor may
    // the loss of the listen connection closed below build the link anew.
    NuvariCore_iTunes_StopListenLink();
}

// The steps that start-up and wake share: 0, or the failing step's negative
// result (traced).
long startRunningParts(bool atStartup) {
    if (const long r = NuvariCore_Display_UpdateDisplays(); r < 0) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Display_UpdateDisplays fail");
        return r;
    }
    if (NuvariCore_StartCompletionDispatcher() < 0) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_CompletionDispatcherThread fail");
        return NUVARI_ERR_GENERAL;
    }
    if (const long r = NuvariCore_Air_Init(); r < 0) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Air_Init fail");
        return r;
    }
    startUsbLinks(atStartup);
    if (const long r = NuvariCore_Cursor_Init(); r < 0) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Cursor_Init fail");
        return r;
    }
    if (const long r = NuvariCore_Sound_Init(); r < 0) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Sound_Init fail");
        return r;
    }
    if (const long r = NuvariCore_HID_Init(); r < 0) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_HID_Init fail");
        return r;
    }
    if (!NuvariCore_SendCheckConnectionThread_Start()) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_SendCheckConnectionThread_Start fail");
        return NUVARI_ERR_GENERAL;
    }
    return NUVARI_OK;
}

// Closes the Wi-Fi link and every session's connections while the event loop
// still runs, so that the closes reach their sockets on its thread.
void closeLinksAndConnections() {
    NuvariCore_Air_CloseAcceptor();
    NuvariCore_Air_DisconnectBroadcastSocket();
    NuvariCore_Socket_DisconnectClientContextConnection();
    NuvariCore_Socket_RemoveClientConnectionList();
    NuvariCore_Socket_DisconnectMuxdConnection();
}

// Stops the loops. Ports a busy loop did not close in time are closed now, in
// place: nothing serves the loop any more.
void stopEventLoops() {
    NuvariCore_StopEventLoops();
    NuvariCore_Air_CloseAcceptor();
}

// Display reconfigurations still being handled finish first, so that none
// rebuilds the list after it was emptied.
void stopDisplays() {
    NuvariCore_Display_JoinDispChangedThreads();
    NuvariCore_Display_ListCleanup(&SystemInfo);
}

// The sessions' input workers run among the confirmation threads: told
// first, they leave.
void joinSessionThreads() {
    NuvariCore_Socket_StopInputWorkers();
    Global.Confirmation.ConfirmationThreads.join_all();
    NuvariCore_Session_JoinEndThreads();
}

// The sessions' ends that closing the links brought are over, and the
// connections stopped devices kept are closed with the rest.
void endSessions() {
    joinSessionThreads();
    NuvariCore_Session_ForgetStopped();
}

// Sessions that sleep or clean-up end have no disconnect of their own to
// release what their devices still hold down; nothing may stay pressed.
void releaseHeldInput() { NuvariCore_HID_ReleaseAll(); }

// What sleep takes down, in its order; also the roll-back of a failed wake,
// as every step is safe on parts that never started.
long stopRunningParts() {
    // A confirmation thread may still be switching the extended display on,
    // and a session's clean-up switching it off; nothing they use may go away
    // under them.
    joinSessionThreads();
    NuvariCore_SendCheckConnectionThread_Cleanup();
    NuvariCore_Cursor_Cleanup();
    stopDisplays();
    stopUsbThreads();
    closeLinksAndConnections();
    const long disableResult = NuvariCore_Display_DisableVirtualDisplay();
    stopEventLoops();
    NuvariCore_Socket_RemoveAllClientConnectionList();
    NuvariCore_Client_RemoveAll();
    NuvariCore_GoogleLogout();
    endSessions();
    releaseHeldInput();
    NuvariCore_Sound_Cleanup();
    return disableResult;
}

// The trace options of the user defaults, or all areas at levels 3 and 3.
void applyTraceOptions() {
    constexpr uint64_t kTraceFileLimit = 0xA00000;
    uint64_t area = 0, console = 0, file = 0;
    if (NuvariCore_GetDebugOptionMac(area, console, file))
        DlSetDebugParameter2(nullptr, nullptr, nullptr, area, console, file, kTraceFileLimit);
    else
        DlSetDebugParameter2(nullptr, nullptr, nullptr, 0xFFFFFFFF, 3, 3, kTraceFileLimit);
}

// Below 10.13 the extended desktop is the driver's; the engine keeps one
// connection to it from start-up to clean-up. Without it start-up goes on.
void openVirtualDisplayDriver() {
    if (NuvariCore_isHighSierraOrGreater()) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "not using virtual display driver");
        return;
    }
    const uint32_t handle = ZKVDispOpenDevice();
    Global.Driver.DeviceHandle = handle;
    if (handle != 0 && handle != 0xFFFFFFFF)
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "ZKVDispOpenDevice success");
    else
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "ZKVDispOpenDevice error");
}

void closeVirtualDisplayDriver() {
    uint32_t handle = Global.Driver.DeviceHandle;
    if (const long r = NuvariCore_Display_ZKVDispCleanUp(&handle); r < 0)
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Display_ZKVDispCleanUp fail. Error Code : %ld", r);
    Global.Driver.DeviceHandle = handle;
}

void startNotificationThread() {
    {
        std::lock_guard<std::mutex> g(Global.Noti.NotiQueueLock);
        Global.Noti.NotiThreadRun = 1;
    }
    Global.Noti.NotiThread = std::thread(NuvariCore_GlobalNotificationThread);
}

}  // namespace

long NuvariCore_GlobalsInit() {
    {
        std::lock_guard<std::mutex> g(Global.Clients.NextClientIDLock);
        Global.Clients.NextClientID = 1;
    }
    Global.Air.ClientPortArray = kClientPorts;
    {
        std::lock_guard<std::mutex> g(Global.Clients.MaxClientNumLock);
        Global.Clients.MaxClientNum = 1;
    }
    Global.Display.MaxFrameRate = 30;
    Global.Display.screen_capture_mode = 2;
    // A session's pictures and coded frames are large blocks, freed when it
    // ends. The allocator maps such blocks on their own only below a
    // threshold that grows with every one freed, and keeps what it takes
    // from its heaps: held fixed, every large block goes back to the system.
    mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    // A session's threads (its coding thread among them) are new ones each
    // time, and each new thread would take a heap of its own, which the
    // allocator never gives back whole: the blocks a session's thread left in
    // one stayed after it, more with every session. In one heap they go back.
    mallopt(M_ARENA_MAX, 1);
    NuvariCore_UserSetting_ResetEncoding();
    {
        std::lock_guard<std::mutex> g(Global.Muxd.MuxdLinkLock);
        Global.Muxd.MuxdConnectThread.reset();
    }
    try {
        Global.Muxd.MuxdReadBuffer.set_capacity(0x100000);
        Global.Muxd.MuxdReadBuffer.clear();
        Global.DeviceChangeEvent = std::make_unique<_EVENT_ITEM>();
    } catch (const std::exception& e) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "allocation fail: %s", e.what());
        return NUVARI_ERR_GENERAL;
    }
    NuvariCore_Event_InitEvent(Global.DeviceChangeEvent.get());
    Global.SystemSleeping = 0;
    if (Global.Noti.NotiThread.joinable()) NuvariCore_GlobalNotificationThread_Cleanup();
    try {
        startNotificationThread();
    } catch (const std::exception& e) {
        NuvariCore_GlobalNotificationThread_Cleanup();
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "notification thread start fail: %s", e.what());
        return NUVARI_ERR_GENERAL;
    }
    Global.Driver.DeviceHandle = 0;
    NuvariCore_CodeGuard_Reset();
    return NUVARI_OK;
}

long NuvariCore_Startup() {
    if (Global.NuvariCoreState == 1) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "NuvariCoreState: %d", Global.NuvariCoreState.load());
        return NUVARI_OK;
    }
    // A sleep that no wake followed still holds what sleep keeps; a fresh
    // start must not acquire it a second time.
    if (Global.SystemSleeping == 1) NuvariCore_Cleanup();

    // libavcodec registers its codecs by itself.
    applyTraceOptions();
    if (long r = NuvariCore_GlobalsInit(); r < 0) return abortStartup(r, "NuvariLibCore_GlobalsInit fail");
    startAdbServer();
    NuvariCore_Register_ReconfigurationCallback();
    openVirtualDisplayDriver();
    if (const long r = startRunningParts(true); r < 0) return abortStartup(r, "NuvariCore_Startup fail");
    Global.NuvariCoreState = 1;
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "NuvariCoreState: %d", Global.NuvariCoreState.load());
    return NUVARI_OK;
}

void NuvariCore_Cleanup() {
    if (Global.NuvariCoreState != 1 && Global.SystemSleeping != 1) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "NuvariCoreState: %d", Global.NuvariCoreState.load());
        return;
    }
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "==> NuvariCoreState: %d, SystemSleeping: %d",
             Global.NuvariCoreState.load(), Global.SystemSleeping.load());
    Global.NuvariCoreState = 0;
    NuvariCore_SendCheckConnectionThread_Cleanup();
    {
        std::lock_guard<std::mutex> g(Global.Noti.NotiQueueLock);
        Global.Noti.NotiCallback = nullptr;
    }
    Global.Noti.NotiRegistered = 0;
    NuvariCore_Cursor_Cleanup();
    joinSessionThreads();
    closeVirtualDisplayDriver();
    stopDisplays();
    stopUsbThreads();
    closeLinksAndConnections();
    stopEventLoops();
    NuvariCore_Socket_RemoveAllClientConnectionList();
    NuvariCore_Client_RemoveAll();
    NuvariCore_GoogleLogout();
    endSessions();
    releaseHeldInput();
    NuvariCore_GlobalNotificationThread_Cleanup();
    NuvariCore_Remove_ReconfigurationCallback();
    NuvariCore_Display_JoinDispChangedThreads();
    // A display thread that outlived its stop (a send to a device that stopped
    // reading) ends once its write gave up; nothing of the engine goes before it.
    if (!NuvariCore_Display_WaitDisplayThreadsEnded(kSyncSendTimeout + std::chrono::seconds(1)))
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "display threads still running");
    NuvariCore_Sound_Cleanup();
    Global.SystemSleeping = 0;
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "<==");
    DlCloseSystemLog();
}

long NuvariCore_SystemSleep() {
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "==> NUVARI_UI_REQUEST_TYPE_SLEEP");
    // Only a running engine has something for a wake to bring back.
    if (Global.NuvariCoreState == 1) Global.SystemSleeping = 1;
    Global.NuvariCoreState = 0;
    const long result = stopRunningParts();
    if (result < 0)
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Display_DisableVirtualDisplay fail. Error Code : %ld",
                 result);
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "<== NUVARI_UI_REQUEST_TYPE_SLEEP");
    return result;
}

long NuvariCore_SystemWake() {
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "==> NUVARI_UI_REQUEST_TYPE_WAKE");
    if (Global.NuvariCoreState != 0) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_WARN, 1,
                 "Global.NuvariCoreState is not ready. Skip wake up. CoreState : %d", Global.NuvariCoreState.load());
        return NUVARI_OK;
    }
    if (Global.SystemSleeping != 1) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_WARN, 1, "No sleep to wake from. Skip wake up. CoreState : %d",
                 Global.NuvariCoreState.load());
        return NUVARI_OK;
    }
    Global.SystemSleeping = 0;
    if (startRunningParts(false) < 0) {
        // Back to a consistent sleep: a later wake tries again, a clean-up
        // releases what the sleep kept.
        stopRunningParts();
        Global.SystemSleeping = 1;
        return NUVARI_OK;
    }
    Global.NuvariCoreState = 1;
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "<== NUVARI_UI_REQUEST_TYPE_WAKE");
    return NUVARI_OK;
}

long NuvariCore_SetMaxClient(uint32_t count) {
    if (count == 0) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "Wrong MaxClientNum : %d", count);
        return NUVARI_ERR_GENERAL;
    }
    {
        std::lock_guard<std::mutex> g(Global.Clients.MaxClientNumLock);
        Global.Clients.MaxClientNum = count;
    }
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "Set MaxClientNum : %d", count);
    // The ports exist only while the engine runs; start-up and wake open them.
    if (Global.NuvariCoreState != 1) return NUVARI_OK;
    if (NuvariCore_Client_GetCountConnectedDevice() < static_cast<int64_t>(count)) {
        const long r = NuvariCore_Air_OpenAcceptor();
        if (r < 0) NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Air_OpenAcceptor fail. Error Code : %ld", r);
        return r;
    }
    const long r = NuvariCore_Air_CloseAcceptor();
    if (r < 0) NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Air_CloseAcceptor fail. Error Code : %ld", r);
    return r;
}

bool NuvariCore_SendCheckConnectionThread_Start() {
    NuvariCore_SendCheckConnectionThread_Cleanup();
    auto& keepAlive = Global.KeepAlive;
    {
        std::lock_guard<std::mutex> g(keepAlive.SendCheckConnectionThreadLock);
        keepAlive.SendCheckConnectionThreadRun = 1;
    }
    try {
        keepAlive.SendCheckConnectionThread = std::make_shared<std::thread>(NuvariCore_Socket_SendReq_CheckConnection);
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(keepAlive.SendCheckConnectionThreadLock);
        keepAlive.SendCheckConnectionThreadRun = 0;
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "check-connection thread start fail: %s", e.what());
        return false;
    }
    return true;
}

void NuvariCore_SendCheckConnectionThread_Cleanup() {
    auto& keepAlive = Global.KeepAlive;
    if (!keepAlive.SendCheckConnectionThread) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_TRACE, 1, "Global.SendCheckConnectionThread is null.");
        return;
    }
    {
        std::lock_guard<std::mutex> g(keepAlive.SendCheckConnectionThreadLock);
        keepAlive.SendCheckConnectionThreadRun = 0;
    }
    keepAlive.SendCheckConnectionThreadWake.notify_all();
    std::thread& thread = *keepAlive.SendCheckConnectionThread;
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

uint32_t NuvariCore_GetMaxClient() {
    uint32_t count;
    {
        std::lock_guard<std::mutex> g(Global.Clients.MaxClientNumLock);
        count = Global.Clients.MaxClientNum;
    }
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "Get MaxClientNum : %d", count);
    return count;
}

void NuvariCore_Sleep(int milliseconds) {
    os::Clock& clock = os::machine().clock();
    const auto deadline = clock.now() + std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
    clock.sleepUntil(deadline);
}
