// The Android link's enumeration: a thread that lists the attached devices
// through adb whenever DeviceChangeEvent wakes it, reports each new device to
// the USB device manager and ends the session of each device that is gone.
#pragma once

#include <string>
#include <vector>

struct _USB_INFO;

// Guarded by Global.Adb.AdbDeviceListLock. Taken before the client-list lock.
struct AdbDeviceLists {
    // Serial numbers of the devices in state "device" in the last listing.
    std::vector<std::string> ArrCurrSerialNum;
    // Serial numbers reported to the device manager and not yet gone.
    std::vector<std::string> ArrPrevSerialNum;
};
extern AdbDeviceLists AdbDeviceList;

long NuvariCore_Adb_Open();
void NuvariCore_Adb_ClearDeviceList();
// Starts the enumeration thread; 0, or -10 when it cannot be made.
long NuvariCore_Adb_EnumDevices();
long NuvariCore_Adb_EnumDeviceThread();
// Stops the enumeration thread and waits for it.
void NuvariCore_Adb_EnumDeviceThread_Cleanup();
long NuvariCore_Adb_Retry_GetDeviceList();
// One listing into ArrCurrSerialNum: 0, -1 when the tool failed (the lists
// stay), or -130 when a listed device is not usable yet.
long NuvariCore_Adb_GetDeviceList();
// Reports new devices and cleans up gone ones; true when there was either.
bool NuvariCore_Adb_IsDeviceListChanged();
long NuvariCore_Adb_ConnectedDeviceEvent(const _USB_INFO* info);
long NuvariCore_Adb_DisconnectedDeviceEvent(const _USB_INFO* info);
// Ends the session of a gone device: 0, or -50 when it has none.
long NuvariCore_Adb_CleanupDevice(const _USB_INFO* info);
