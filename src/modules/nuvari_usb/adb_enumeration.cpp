/*
 * Keeps the device sessions of the adb link in step with what the adb tool lists. A thread sleeps
 * on DeviceChangeEvent and answers each signal with a short burst of listings. Each listing that
 * succeeds replaces ArrCurrSerialNum, which is then compared with ArrPrevSerialNum: a new serial
 * gets a device created, a vanished one has its session taken down. AdbDeviceListLock guards both
 * lists. AdbEnumThreadRun is the stop flag, which the thread tests between steps and during its
 * pauses.
 */
#include "adb_enumeration.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "adb_tool.h"
#include "client.h"
#include "global.h"
#include "receive_path.h"
#include "status.h"
#include "trace/trace.h"
#include "usb_device_manager.h"

// ArrCurrSerialNum holds the usable devices of the latest listing. ArrPrevSerialNum is not simply
// the listing before it: a serial enters only once its device was created.
AdbDeviceLists AdbDeviceList;

namespace {

// One signal leads to at most four listings with a pause after each, so a burst without a change
// spends 4 x 1500 = 6000 ms in pauses, giving a freshly plugged device time to appear.
constexpr int kRounds = 4;
constexpr int32_t kRoundPause = 1500;  // milliseconds
constexpr int32_t kServerRestartPause = 1500;

std::string lower(std::string text) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 127 can have.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool contains(const std::vector<std::string>& list, const std::string& serial) {
    return std::find(list.begin(), list.end(), serial) != list.end();
}

_USB_INFO infoOf(const std::string& serial) {
    _USB_INFO info;
    info.USBDeviceID = serial;
    return info;
}

bool running() { return Global.Adb.AdbEnumThreadRun != 0; }

}  // namespace

// Sends no disconnect events. With the known serials forgotten, a device still attached counts as
// new at the next comparison.
void NuvariCore_Adb_ClearDeviceList() {
    std::lock_guard<std::mutex> g(Global.Adb.AdbDeviceListLock);
    AdbDeviceList.ArrCurrSerialNum.clear();
    AdbDeviceList.ArrPrevSerialNum.clear();
}

long NuvariCore_Adb_Open() {
    NuvariCore_Adb_ClearDeviceList();
    return NUVARI_OK;
}

long NuvariCore_Adb_EnumDevices() {
    // Set before the thread starts, so that a clean-up right after start-up
    // is never undone by the thread's own start.
    Global.Adb.AdbEnumThreadRun = 1;
    if (!Global.Adb.AdbEnumThreads.create_thread([] { NuvariCore_Adb_EnumDeviceThread(); })) {
        Global.Adb.AdbEnumThreadRun = 0;
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_EnumDeviceThread start fail");
        return NUVARI_ERR_ALLOC;
    }
    return NUVARI_OK;
}

long NuvariCore_Adb_EnumDeviceThread() {
    _EVENT_ITEM* event = Global.DeviceChangeEvent.get();
    long result = NUVARI_OK;
    if (!event) return NUVARI_ERR_GENERAL;
    // The first wait returns at once: the devices are listed as the thread starts.
    NuvariCore_Event_WakeupSignal(event);
    // Where the Mac has no adb tool, or a device stays unauthorized, every
    // burst of listings fails the same way, and its commands with it.
    RepeatedFailureTrace failures;
    AdbCommandRetries commands;
    while (running()) {
        NuvariCore_Event_WaitSignal(event);
        // Tested again after the wait, because the clean-up clears the flag and then signals the
        // event just to get the thread out of here.
        if (!running()) break;
        for (int round = 0; round < kRounds; ++round) {
            result = NuvariCore_Adb_Retry_GetDeviceList();
            if (result < 0) {
                if (const uint64_t n = failures.failed(std::to_string(result)))
                    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_GetDeviceList() fail. Error Code : %ld%s",
                             result, RepeatedFailureTrace::repeatsText(n).c_str());
                // A device not usable yet: list again after these rounds, without waiting.
                if (result == NUVARI_ERR_ADB_NOT_READY) NuvariCore_Event_WakeupSignal(event);
            } else {
                failures.succeeded();
            }
            // Compared even after a failed listing. A failed command leaves ArrCurrSerialNum as it
            // was, so no device seems unplugged, while a not-ready result has still stored the
            // usable serials.
            if (NuvariCore_Adb_IsDeviceListChanged()) {
                NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_TRACE, 0, "ADB device list is changed.");
                break;
            }
            if (!running()) break;
            NuvariCore_USB_SleepWhileRunning(Global.Adb.AdbEnumThreadRun, kRoundPause);
        }
    }
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_VERB, 0, "NuvariCore_Adb_EnumDeviceThread end.");
    return result;
}

// The order matters: the flag is cleared before the signal, or the thread could wake, find it set
// and wait again; the signal comes before the join, or the join could wait for a sleeping thread.
// Not to be called from the enumeration thread, which cannot join itself.
void NuvariCore_Adb_EnumDeviceThread_Cleanup() {
    Global.Adb.AdbEnumThreadRun = 0;
    if (_EVENT_ITEM* event = Global.DeviceChangeEvent.get()) NuvariCore_Event_WakeupSignal(event);
    Global.Adb.AdbEnumThreads.join_all();
}

// Lists up to three times: twice directly, then once more after restarting the adb server. A
// not-ready result ends the attempts like a success does, since adb has answered and only a device
// is lagging.
long NuvariCore_Adb_Retry_GetDeviceList() {
    const auto done = [](long r) { return r >= 0 || r == NUVARI_ERR_ADB_NOT_READY; };
    long r = NuvariCore_Adb_GetDeviceList();
    if (done(r)) return r;
    r = NuvariCore_Adb_GetDeviceList();
    if (done(r)) return r;
    NuvariCore_Mac_Adb_KillServer();
    NuvariCore_Mac_Adb_StartServer();
    // When the thread is told to stop during the pause, the second attempt's error is returned
    // without a third listing.
    if (!NuvariCore_USB_SleepWhileRunning(Global.Adb.AdbEnumThreadRun, kServerRestartPause)) return r;
    return NuvariCore_Adb_GetDeviceList();
}

// Stores the devices in state "device", in any letter case. Any other state turns the result into
// not-ready but does not discard the rest: A as "device" and B as "unauthorized" store A alone and
// return NUVARI_ERR_ADB_NOT_READY.
long NuvariCore_Adb_GetDeviceList() {
    std::string output;
    if (NuvariCore_Mac_Adb_GetDeviceList(output) < 0) return NUVARI_ERR_GENERAL;
    std::vector<std::string> listed;
    long result = NUVARI_OK;
    for (const AdbDeviceLine& line : NuvariCore_Adb_ReadDeviceList(output)) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_INFO, 1, "device : %s, attached : %s", line.serial.c_str(),
                 line.state.c_str());
        // Without a serial there is nothing to address the device by.
        if (line.serial.empty()) continue;
        if (lower(line.state) == "device")
            listed.push_back(line.serial);
        else
            result = NUVARI_ERR_ADB_NOT_READY;
    }
    // Taken only now, so the lock is not held while the adb command runs.
    std::lock_guard<std::mutex> g(Global.Adb.AdbDeviceListLock);
    AdbDeviceList.ArrCurrSerialNum = std::move(listed);
    return result;
}

// Brings the known serials up to the current listing. With A and B known and B and C listed, C is
// created and added, A is erased and cleaned up, and B and C remain known.
bool NuvariCore_Adb_IsDeviceListChanged() {
    bool changed = false;
    std::vector<std::string> gone;
    size_t leftOut = 0;
    {
        std::lock_guard<std::mutex> g(Global.Adb.AdbDeviceListLock);
        auto& current = AdbDeviceList.ArrCurrSerialNum;
        auto& known = AdbDeviceList.ArrPrevSerialNum;
        // Serials are compared whole: one serial inside another (or an empty
        // one) is another device.
        for (const std::string& serial : current) {
            if (contains(known, serial)) continue;
            // Devices beyond what the link serves are no change: they neither
            // end a burst of listings nor are told of one by one at each.
            if (!NuvariCore_USB_HasRoomFor(CLIENT_NETWORK_ADB_USB)) {
                ++leftOut;
                continue;
            }
            // Set before the outcome is known, so a failed creation also counts as a change. Its
            // serial stays out of the known list and is tried again at the next comparison.
            changed = true;
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_INFO, 1, "ADB Device Connected. SerialNumber : %s", serial.c_str());
            const _USB_INFO info = infoOf(serial);
            // Runs with AdbDeviceListLock held, so nothing called from here may take that lock.
            if (const long r = NuvariCore_Adb_ConnectedDeviceEvent(&info); r < 0)
                NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_ConnectedDeviceEvent() fail. ErrorCode : %ld",
                         r);
            else
                known.push_back(serial);
        }
        // A device that is still plugged in but has left the "device" state is missing from the
        // current list too, and is handled as disconnected.
        for (auto it = known.begin(); it != known.end();) {
            if (contains(current, *it)) {
                ++it;
                continue;
            }
            changed = true;
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_INFO, 1, "ADB Device Disconnected. SerialNumber : %s", it->c_str());
            gone.push_back(*it);
            it = known.erase(it);
        }
    }
    if (leftOut > 0)
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "%zu ADB devices left out: %zu devices have sessions already", leftOut,
                 kMaxUsbSessionsPerLink);
    // Done after the lock is released, so stopping a session does not hold up the device lists. A
    // failure is only traced: the serial has already left the known list and is not tried again.
    for (const std::string& serial : gone) {
        const _USB_INFO info = infoOf(serial);
        if (const long r = NuvariCore_Adb_DisconnectedDeviceEvent(&info); r < 0)
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_DisconnectedDeviceEvent() fail. ErrorCode : %ld", r);
    }
    // The places of the gone devices are theirs: the next listing comes at once.
    if (leftOut > 0 && !gone.empty())
        if (_EVENT_ITEM* event = Global.DeviceChangeEvent.get()) NuvariCore_Event_WakeupSignal(event);
    return changed;
}

long NuvariCore_Adb_ConnectedDeviceEvent(const _USB_INFO* info) {
    const long r = NuvariCore_USB_DeviceCreate(CLIENT_NETWORK_ADB_USB, info);
    if (r < 0) NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_USB_DeviceCreate() fail. ErrorCode : %ld", r);
    return r;
}

long NuvariCore_Adb_DisconnectedDeviceEvent(const _USB_INFO* info) {
    const long r = NuvariCore_Adb_CleanupDevice(info);
    if (r < 0)
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_CleanupDevice fail. USBDeviceID : %s, Error No : %ld",
                 info->USBDeviceID.c_str(), r);
    else
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_TRACE, 0, "NuvariCore_Adb_CleanupDevice success. USBDeviceID : %s",
                 info->USBDeviceID.c_str());
    return r;
}

// The info pointer must not be null. Monitoring is stopped first, then the connections are cut,
// and the session is removed last. ClientContextListLock is held for the disconnecting alone; the
// search and the removal are called without it.
long NuvariCore_Adb_CleanupDevice(const _USB_INFO* info) {
    const auto session = NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, info->USBDeviceID);
    if (!session) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "NuvariCore_Client_Find fail. USBDeviceID : %s",
                 info->USBDeviceID.c_str());
        return NUVARI_ERR_CLIENT_NOT_FOUND;
    }
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_INFO, 1, "USBDeviceID: %s, ClientID: %d", info->USBDeviceID.c_str(),
             session->ClientID);
    NuvariCore_Client_USBC_MonitoringThreadStop(session);
    {
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        NuvariCore_Socket_DisconnectConnection(session);
    }
    NuvariCore_Client_Remove(session);
    return NUVARI_OK;
}
