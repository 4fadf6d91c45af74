/*
 * Turns the device reports of the iOS and Android links into client sessions, each with a
 * monitoring thread, and watches USB interfaces come and go. Start-up runs in a fixed order: the
 * event loop, then the links that post work to it, then the IOKit watch. The watch makes no
 * sessions itself; it signals Global.DeviceChangeEvent, and sessions are made when a link calls
 * NuvariCore_USB_DeviceCreate. Two process-wide states live here, each behind its own mutex: the
 * watch with its interface records, and the condition variable that cuts short the pauses of
 * threads whose run flag is cleared.
 */
#include "usb_device_manager.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "adb_enumeration.h"
#include "adb_session.h"
#include "client.h"
#include "event_loops.h"
#include "global.h"
#include "ios_session.h"
#include "module_seams.h"
#include "os/machine.h"
#include "os/run_loop.h"
#include "status.h"
#include "trace/trace.h"

namespace {

constexpr const char* kUsbInterfaceClass = "IOUSBInterface";

// One arrived USB interface: the reference value of its interest notification.
struct InterfaceRecord {
    // Filled in by addInterestNotification and released when the interface terminates; 0 means
    // there is nothing to release.
    os::IOObjectHandle notification = 0;
    // Kept so that the removal can still be traced by name.
    char name[128] = {};
};

// The watch's state, engine-wide. The records are owned here from an
// interface's arrival to its removal.
struct UsbWatch {
    std::mutex mutex;
    // Non-zero doubles as the mark that the watch is registered.
    os::IOObjectHandle g_NotificationPort = 0;
    // Held for as long as the watch lives: IOKit stops delivering arrivals once this iterator is
    // released.
    os::IOObjectHandle g_DeviceIterator = 0;
    // The key is the address of the record it owns, the same pointer IOKit hands back as refCon,
    // so a callback's pointer can be looked up before it is dereferenced.
    std::map<InterfaceRecord*, std::unique_ptr<InterfaceRecord>> records;
};

UsbWatch& watch() {
    static UsbWatch w;
    return w;
}

// A USB interface came or went: the Android enumeration looks again. A
// wake-up while it is busy is kept by the event and starts one more look.
void wakeDeviceChange(int area) {
    _EVENT_ITEM* event = Global.DeviceChangeEvent.get();
    if (!event) return;
    NV_TRACE(area, DBG_LEVEL_TRACE, 0, "NuvariCore_Event_WakeupSignal >> Global.DeviceChangeEvent");
    NuvariCore_Event_WakeupSignal(event);
    NV_TRACE(area, DBG_LEVEL_TRACE, 0, "NuvariCore_Event_WakeupSignal << Global.DeviceChangeEvent");
}

using MonitoringBody = void (*)(std::shared_ptr<_CLIENT_CONTEXT>);

// Pairs a link's thread body with its failure text, so that NuvariCore_USB_DeviceCreate needs no
// branch per link.
struct LinkThread {
    MonitoringBody body;
    const char* failText;
};

// The monitoring thread of each link; nothing for any other type.
const LinkThread* monitoringThreadOf(int32_t type) {
    // Static, because the caller keeps using the returned pointer after this function has
    // returned.
    static const LinkThread kIos{NuvariCore_iTunes_USBC_MonitoringThread,
                                 "NuvariCore_iTunes_USBC_MonitoringThread allocation failed"};
    static const LinkThread kAdb{NuvariCore_Adb_USBC_MonitoringThread,
                                 "NuvariCore_Adb_USBC_MonitoringThread allocation failed"};
    if (type == CLIENT_NETWORK_ITUNES_USB) return &kIos;
    if (type == CLIENT_NETWORK_ADB_USB) return &kAdb;
    return nullptr;
}

// Wakes the sleepers of NuvariCore_USB_SleepWhileRunning when a run flag is
// cleared: a device that goes has its monitoring thread's pause end at once,
// so that the USB event loop, which waits for that thread, serves the next
// device's news without delay.
struct RunFlagWake {
    // One mutex and one condition variable serve every run flag, so a wake-up reaches all sleepers
    // and each one checks its own flag again.
    std::mutex mutex;
    std::condition_variable cleared;
};

RunFlagWake& runFlagWake() {
    static RunFlagWake w;
    return w;
}

}  // namespace

bool NuvariCore_USB_SleepWhileRunning(const std::atomic<uint8_t>& run, int32_t milliseconds) {
    os::Clock& clock = os::machine().clock();
    // Zero or a negative time puts the deadline at now: the result is then true at once with the
    // flag set, and false with it cleared.
    const auto deadline = clock.now() + std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
    RunFlagWake& wake = runFlagWake();
    std::unique_lock<std::mutex> lock(wake.mutex);
    // The flag is looked at before the deadline, so a stop that coincides with the end of the
    // pause still returns false. A pause of 250 ms waits in slices ending at 100, 200 and 250 ms.
    while (run) {
        const auto now = clock.now();
        if (now >= deadline) return true;
        // A flag cleared without NuvariCore_USB_StopRunning is seen at the end of the slice.
        const auto slice = std::min<os::Clock::TimePoint>(deadline, now + std::chrono::milliseconds(100));
        clock.waitUntil(lock, wake.cleared, slice, [&] { return run == 0; });
    }
    return false;
}

void NuvariCore_USB_StopRunning(std::atomic<uint8_t>& run) {
    RunFlagWake& wake = runFlagWake();
    {
        // Clearing under the sleepers' mutex closes the gap between a sleeper's look at the flag
        // and its wait; without the lock the notification could fall into that gap and the sleeper
        // would wait out its slice.
        std::lock_guard<std::mutex> g(wake.mutex);
        run = 0;
    }
    wake.cleared.notify_all();
}

bool NuvariCore_USB_RaiseScreenSendBuffer(int fd, int area) {
    os::SocketBuffers& buffers = os::machine().socketBuffers();
    const int current = buffers.sendBuffer(fd);
    // A size that cannot be read, or one already large enough, leaves the socket untouched and
    // counts as success. Going on with a larger buffer would shrink it.
    if (current < 0 || current >= kScreenSendBuffer) return true;
    int error = 0;
    // With the present constants two sizes are tried: 1048576 is above the floor of 525312, so a
    // refusal leads on to 524288; that is below the floor, so a refusal there ends the loop.
    for (int32_t target = kScreenSendBuffer;; target /= 2) {
        error = buffers.setSendBuffer(fd, target);
        if (error == 0) {
            NV_TRACE(area, DBG_LEVEL_TRACE, 0, "Data port set option success");
            return true;
        }
        NV_TRACE(area, DBG_LEVEL_ERR, 1, "Data port set option fail. Error value : %d", error);
        // Only ENOBUFS can be cured by asking for less; another error ends the attempt as a
        // failure.
        if (error != ENOBUFS) return false;
        NV_TRACE(area, DBG_LEVEL_WARN, 1, "reduce socket size to : %d", target / 2 / 1024);
        if (target <= kScreenSendBufferFloor) break;
    }
    // No request was accepted, so the socket still has the size read at the start, and the port is
    // usable with it.
    NV_TRACE(area, DBG_LEVEL_WARN, 1,
             "Data port set option fail. Error value : %d, So set option to system default size :%d", error, current);
    return true;
}

void NuvariCore_USB_DispatcherThread() {
    NV_TRACE(DBG_AREA_USB, DBG_LEVEL_INFO, 1, "==>");
    NuvariCore_RunEventLoop(Global.Loops.UsbIoService, "UsbIoService");
    NV_TRACE(DBG_AREA_USB, DBG_LEVEL_INFO, 1, "<==");
    // Counted down only after the loop has returned, so the count covers the whole time this
    // thread serves handlers.
    --Global.Loops.DispatcherThreadCount;
}

long NuvariCore_USB_Init() {
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "==>");
    auto& loops = Global.Loops;
    // Comes first because the iOS listen connection is built on this loop and its handlers need a
    // thread to run them.
    if (const long r = NuvariCore_StartDispatcher(loops.UsbIoService, loops.UsbIoServiceWork, loops.UsbIoServiceServed,
                                                  NuvariCore_USB_DispatcherThread, "UsbIoService");
        r < 0)
        return r;
    if (const long r = NuvariCore_USB_Prepare(); r < 0) {
        NV_TRACE(DBG_AREA_USB, DBG_LEVEL_ERR, 1, "NuvariCore_USB_Prepare fail. ErrorCode : %ld", r);
        return r;
    }
    // Called on the caller's own thread, whose run loop must keep running for arrivals and
    // removals to be delivered.
    if (const long r = NuvariCore_Adb_RegisterNotification(); r < 0) {
        NV_TRACE(DBG_AREA_USB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_RegisterNotification fail. ErrorCode : %ld", r);
        return r;
    }
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1, "<==");
    return NUVARI_OK;
}

long NuvariCore_USB_Prepare() {
    // A failure here is only traced, so that Android devices still work where the iOS service is
    // absent, and the other way round.
    const long apple = NuvariCore_USB_PrepareAppleDevice();
    if (apple < 0) NV_TRACE(DBG_AREA_USB, DBG_LEVEL_ERR, 1, "NuvariCore_USB_PrepareAppleDevice fail. ErrorCode : %ld", apple);
    const long android = NuvariCore_USB_PrepareAndroidDevice();
    if (android < 0)
        NV_TRACE(DBG_AREA_USB, DBG_LEVEL_ERR, 1, "NuvariCore_USB_PrepareAndroidDevice fail. ErrorCode : %ld", android);
    // Both results must be non-zero to fail: -1 and 0 give NUVARI_OK, -1 and -1 give
    // NUVARI_ERR_GENERAL.
    return apple != 0 && android != 0 ? NUVARI_ERR_GENERAL : NUVARI_OK;
}

long NuvariCore_USB_PrepareAndroidDevice() {
    NuvariCore_Adb_Open();
    if (const long r = NuvariCore_Adb_EnumDevices(); r < 0) {
        NV_TRACE(DBG_AREA_USB, DBG_LEVEL_ERR, 1, "NuvariCore_Adb_EnumDevices fail");
        return r;
    }
    return NUVARI_OK;
}

bool NuvariCore_USB_HasRoomFor(int32_t type) {
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    const auto& list = Global.Clients.ClientContextList;
    // Each link is counted by itself, so a full iOS link takes no room from Android. With 15
    // sessions of the type another fits; with 16 none does.
    const auto ofLink = std::count_if(list.begin(), list.end(), [type](const auto& s) {
        return s->USBDeviceType == static_cast<uint32_t>(type);
    });
    return static_cast<size_t>(ofLink) < kMaxUsbSessionsPerLink;
}

long NuvariCore_USB_DeviceCreate(int32_t type, const _USB_INFO* info) {
    if (!info) return NUVARI_ERR_NULL_ARGUMENT;
    NV_TRACE(DBG_AREA_USB, DBG_LEVEL_INFO, 1, "USBDeviceID: %s, DeviceType: %d", info->USBDeviceID.c_str(), type);
    const auto link = static_cast<CLIENT_NETWORK_TYPE>(type);
    // A repeated report is normal, since a rebuilt iOS listen connection reports every attached
    // device again. This comes before the room check so that a known device on a full link still
    // gets NUVARI_OK.
    if (const auto existing = NuvariCore_Client_Find(link, info->USBDeviceID)) {
        NV_TRACE(DBG_AREA_USB, DBG_LEVEL_WARN, 1, "USBDeviceID: %s already exists, ClientID: %d, do not add it again",
                 info->USBDeviceID.c_str(), existing->ClientID);
        return NUVARI_OK;
    }
    if (!NuvariCore_USB_HasRoomFor(type)) {
        NV_TRACE(DBG_AREA_USB, DBG_LEVEL_ERR, 1, "USBDeviceID: %s not taken: %zu devices of this link have sessions already",
                 info->USBDeviceID.c_str(), kMaxUsbSessionsPerLink);
        return NUVARI_ERR_TOO_MANY_DEVICES;
    }
    std::shared_ptr<_CLIENT_CONTEXT> session;
    if (const long r = NuvariCore_Client_New(session); r < 0) {
        NV_TRACE(DBG_AREA_USB, DBG_LEVEL_ERR, 1, "NuvariCore_Client_New fail");
        return r;
    }
    NV_TRACE(DBG_AREA_USB, DBG_LEVEL_TRACE, 0, "NuvariCore_Client_New success");
    // The identity is filled in before the session joins the list, where other threads can find it
    // and NuvariCore_USB_HasRoomFor counts it by this type.
    session->USBDeviceType = static_cast<uint32_t>(type);
    session->USBDeviceID = info->USBDeviceID;
    session->ProductID = info->ProductID;
    session->SerialNumber = info->SerialNumber;
    session->LocationID = info->LocationID;
    NuvariCore_Client_Add(session);

    const LinkThread* thread = monitoringThreadOf(type);
    if (!thread) {
        NV_TRACE(DBG_AREA_USB, DBG_LEVEL_ERR, 1, "Unknown Client network type. enumDeviceType : %d", type);
        return NUVARI_ERR_UNKNOWN_USB_TYPE;
    }
    NuvariCore_Client_USBC_MonitoringThreadStop(session);
    {
        std::lock_guard<std::mutex> g(session->USBCMonitoringLock);
        // Set before the thread starts: with the flag still 0, a pause on it in
        // NuvariCore_USB_SleepWhileRunning would end at once as if the device had gone.
        session->USBCMonitoringthreadRun = 1;
    }
    // The thread holds its own reference, so the session outlives its removal from the client list
    // until the body has returned.
    session->USBCMonitoringthread = TimedJoinThread::start([body = thread->body, session] { body(session); });
    if (!session->USBCMonitoringthread) {
        NV_TRACE(DBG_AREA_USB, DBG_LEVEL_ERR, 1, "%s", thread->failText);
        return NUVARI_ERR_ALLOC;
    }
    return NUVARI_OK;
}

long NuvariCore_Adb_RegisterNotification() {
    UsbWatch& w = watch();
    os::IOKit& iokit = os::machine().ioKit();
    {
        std::lock_guard<std::mutex> g(w.mutex);
        // One registration serves every later start-up and wake: a second one
        // would deliver each arrival twice.
        if (w.g_NotificationPort != 0) return NUVARI_OK;
        w.g_NotificationPort = iokit.notificationPortCreate();
        iokit.notificationPortAddToRunLoop(w.g_NotificationPort, os::RunLoop::current());
        const os::IOKitReturn r =
            iokit.addMatchingNotification(w.g_NotificationPort, os::kIOFirstMatchNotification, kUsbInterfaceClass,
                                          USBInterfaceAdded, nullptr, &w.g_DeviceIterator);
        if (r != os::kIOKitSuccess) {
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "Couldn't create USB matching dictionary.");
            iokit.release(w.g_NotificationPort);
            // Back to 0 so that a later call registers afresh instead of taking the watch as
            // already in place.
            w.g_NotificationPort = 0;
            return NUVARI_ERR_GENERAL;
        }
    }
    // Called by hand because IOKit delivers new arrivals only after the iterator has been drained;
    // this also records the interfaces already plugged in. It must stay outside the block above,
    // as the callback locks the same mutex.
    USBInterfaceAdded(nullptr, w.g_DeviceIterator);
    return NUVARI_OK;
}

void USBInterfaceAdded(void*, os::IOObjectHandle iterator) {
    UsbWatch& w = watch();
    os::IOKit& iokit = os::machine().ioKit();
    // Must run until the iterator returns 0; stopping early would leave the notification unarmed
    // and later arrivals unreported.
    while (const os::IOObjectHandle service = iokit.iteratorNext(iterator)) {
        auto record = std::make_unique<InterfaceRecord>();
        std::string name;
        if (iokit.registryEntryName(service, name) != os::kIOKitSuccess) name.clear();
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_INFO, 1, "device added, deviceName: %s", name.c_str());
        // Signalled before the interest registration, so the enumeration looks again even if that
        // registration fails.
        wakeDeviceChange(DBG_AREA_DISP);
        // The array starts zeroed and at most 127 characters are copied, so the last byte stays
        // the terminator; a name of 200 characters is cut to 127.
        std::strncpy(record->name, name.c_str(), sizeof record->name - 1);
        // Moving the unique_ptr into the map does not move the record, so this address stays valid
        // as refCon until the removal.
        InterfaceRecord* raw = record.get();
        const os::IOKitReturn r = iokit.addInterestNotification(w.g_NotificationPort, service, os::kIOGeneralInterest,
                                                                USBInterfaceChanged, raw, &raw->notification);
        // Without the notification no removal will be reported for this interface, so the record
        // is dropped at the end of this pass instead of staying in the map for good.
        if (r != os::kIOKitSuccess) {
            NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "IOServiceAddInterestNotification, kRet: 0x%08x",
                     static_cast<unsigned>(r));
        } else {
            std::lock_guard<std::mutex> g(w.mutex);
            w.records[raw] = std::move(record);
        }
        // The iterator hands over a reference with each service; it is given back whether or not
        // the registration succeeded.
        iokit.release(service);
    }
}

void USBInterfaceChanged(void* refCon, os::IOObjectHandle, uint32_t messageType, void*) {
    if (messageType != os::kIOMessageServiceIsTerminated || !refCon) return;
    UsbWatch& w = watch();
    std::unique_ptr<InterfaceRecord> record;
    {
        std::lock_guard<std::mutex> g(w.mutex);
        const auto it = w.records.find(static_cast<InterfaceRecord*>(refCon));
        // An unknown pointer, such as that of a record already removed, is ignored without being
        // dereferenced.
        if (it == w.records.end()) return;
        // Ownership moves out under the lock, so the trace, the wake-up and the release below run
        // without holding it.
        record = std::move(it->second);
        w.records.erase(it);
    }
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_INFO, 1, "device removed, deviceName: %s", record->name);
    wakeDeviceChange(DBG_AREA_ADB);
    // The record is freed only on return, after the notification that carries its address has been
    // released.
    if (record->notification != 0) os::machine().ioKit().release(record->notification);
}
