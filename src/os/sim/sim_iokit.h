// The simulated Mac's IOKit: user-space lookups, connections and method calls
// reach the kernel services of src/os/kernel in the same process. Below
// 10.13 the virtual display driver's bundle is loaded into that kernel, as the
// system loads its kernel extension at start.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../iokit.h"
#include "sim_iokit_graphics.h"
#include "sim_usb.h"

class IOService;
class IOUserClient;

namespace os::sim {

class SimIOKit final : public IOKit {
public:
    SimIOKit();
    ~SimIOKit() override;

    IOObjectHandle matchingService(const std::string& className) override;
    IOKitReturn release(IOObjectHandle service) override;
    uint32_t currentTask() override;
    IOKitReturn open(IOObjectHandle service, uint32_t task, uint32_t type, IOObjectHandle* connection) override;
    IOKitReturn close(IOObjectHandle connection) override;
    IOKitReturn callMethod(IOObjectHandle connection, uint32_t selector, const uint64_t* scalarInput,
                           uint32_t scalarInputCount, const void* structureInput, size_t structureInputSize,
                           uint64_t* scalarOutput, uint32_t* scalarOutputCount, void* structureOutput,
                           size_t* structureOutputSize) override;
    IOObjectHandle notificationPortCreate() override { return usb_.notificationPortCreate(); }
    void notificationPortAddToRunLoop(IOObjectHandle port, const std::shared_ptr<RunLoop>& loop) override {
        usb_.notificationPortAddToRunLoop(port, loop);
    }
    IOKitReturn addMatchingNotification(IOObjectHandle port, const std::string& type, const std::string& className,
                                        IOServiceMatchingCallback callback, void* refCon,
                                        IOObjectHandle* iterator) override {
        return usb_.addMatchingNotification(port, type, className, callback, refCon, iterator);
    }
    IOObjectHandle iteratorNext(IOObjectHandle iterator) override { return usb_.iteratorNext(iterator); }
    IOKitReturn registryEntryName(IOObjectHandle entry, std::string& name) override {
        return usb_.registryEntryName(entry, name);
    }
    IOKitReturn addInterestNotification(IOObjectHandle port, IOObjectHandle service, const std::string& type,
                                        IOServiceInterestCallback callback, void* refCon,
                                        IOObjectHandle* notification) override {
        return usb_.addInterestNotification(port, service, type, callback, refCon, notification);
    }

    // --- control interface ---

    // The USB bus: devices plugged in and pulled out by tests and tools.
    SimUsbBus& usb() { return usb_; }

    // The settings this service takes from the machine's configuration.
    static bool handlesSetting(const std::string& key);
    // virtual_display_driver: "auto" (loaded below 10.13) or "absent";
    // driver_bundle: the driver's .kext folder. The driver follows at the
    // next lookup or syncDriver().
    bool configure(const std::string& key, const std::string& value);
    // Loads or unloads the driver as the settings and the system version say;
    // every lookup does this first.
    void syncDriver();
    bool driverLoaded();
    // Unloads and loads the driver again (a fresh instance, e.g. after a
    // change of the bundle's personality).
    void reloadDriver();

    // The .kext folder the driver is loaded from, and the one the build made.
    std::filesystem::path driverBundle();
    static std::filesystem::path defaultDriverBundle();

    // The process ended without closing: each of its connections' clients dies.
    void taskDied(uint32_t task);
    // The kernel user client behind a connection, retained; null for none.
    IOUserClient* copyUserClient(IOObjectHandle connection);
    // The selectors called on a connection so far, in order (the newest 1000).
    std::vector<uint32_t> calledSelectors(IOObjectHandle connection);
    SimGraphicsStack& graphics() { return graphics_; }

private:
    struct Connection {
        IOUserClient* client;  // retained
        uint32_t task;
        std::vector<uint32_t> selectors;
    };

    bool wantDriver();
    void loadDriver();
    void unloadDriver();
    IOObjectHandle newHandle();

    SimGraphicsStack graphics_;
    SimUsbBus usb_;

    std::mutex loadMutex_;  // loading and unloading, and the settings
    bool driverAbsent_ = false;
    std::filesystem::path bundle_;
    std::vector<IOService*> driverServices_;  // retained
    bool loadAttempted_ = false;
    bool reloadWanted_ = false;

    std::mutex mutex_;  // the handle tables
    uint32_t nextHandle_ = 0x1003;
    std::map<IOObjectHandle, IOService*> services_;  // retained
    std::map<IOObjectHandle, Connection> connections_;
};

}  // namespace os::sim
