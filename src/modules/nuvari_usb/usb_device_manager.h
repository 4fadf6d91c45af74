// The common ground of the two USB links: the USB event loop and its thread,
// the preparation of both links, the IOKit watch on USB interfaces that wakes
// the Android enumeration, and the making of a session (with its monitoring
// thread) for every device a link reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "os/iokit.h"

// One device as a link reports it.
struct _USB_INFO {
    std::string USBDeviceID;  // iOS: the service's device number; Android: the adb serial
    std::string ProductID;
    std::string SerialNumber;
    std::string LocationID;
};

// Starts the USB event loop and both links and registers the IOKit watch.
// Negative when neither link could be prepared or the watch failed; the event
// loop's thread runs all the same.
long NuvariCore_USB_Init();
void NuvariCore_USB_DispatcherThread();
// 0 when at least one link was prepared, else -1.
long NuvariCore_USB_Prepare();
long NuvariCore_USB_PrepareAndroidDevice();
// Makes the session of a newly reported device (type CLIENT_NETWORK_ITUNES_USB
// or CLIENT_NETWORK_ADB_USB) and starts its monitoring thread; 0 also when the
// device has a session already, -135 when its link has no room for another.
long NuvariCore_USB_DeviceCreate(int32_t type, const _USB_INFO* info);

// Devices each link gives a session at most. A Mac's ports and hubs hold a
// few; a link that reports more (a tool or service gone wrong, or one that
// makes devices up) gets sessions, with their threads and connections, for
// the first ones only, and no live session gives way to the rest.
inline constexpr size_t kMaxUsbSessionsPerLink = 16;
// Whether another device of the link (its network type) may have a session.
bool NuvariCore_USB_HasRoomFor(int32_t type);

// The IOKit watch: registered once per process on the run loop of the thread
// that first calls it; its callbacks wake the Android enumeration.
long NuvariCore_Adb_RegisterNotification();
void USBInterfaceAdded(void* refCon, os::IOObjectHandle iterator);
void USBInterfaceChanged(void* record, os::IOObjectHandle service, uint32_t messageType, void* messageArgument);

// The send buffer a screen port asks for before its stream starts, and the
// least it tries before it keeps the system's own size.
inline constexpr int32_t kScreenSendBuffer = 1024 * 1024;
inline constexpr int32_t kScreenSendBufferFloor = 513 * 1024;
// Raises the screen port's send buffer on the socket fd: kScreenSendBuffer,
// halved while the system refuses it with ENOBUFS and it stays above the
// floor, then the system's size. false for any other refusal. Traced in area.
bool NuvariCore_USB_RaiseScreenSendBuffer(int fd, int area);

// Sleeps milliseconds on the machine's clock, ending early once run is 0: at
// once when NuvariCore_USB_StopRunning cleared it, else within 100 ms (at once
// on a manual clock). false when it ended early.
bool NuvariCore_USB_SleepWhileRunning(const std::atomic<uint8_t>& run, int32_t milliseconds);
// Clears run and wakes whoever sleeps on it.
void NuvariCore_USB_StopRunning(std::atomic<uint8_t>& run);
