// The simulated Mac's USB bus: devices with their interfaces, which tests and
// tools plug in and pull out, and the IOKit notifications that tell the
// system's clients of the interfaces ("IOUSBInterface" services) coming and
// going. Callbacks run on the run loop of each notification port.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../iokit.h"
#include "../run_loop.h"

namespace os::sim {

class SimUsbBus {
public:
    static constexpr const char* kInterfaceClass = "IOUSBInterface";
    // The bus's handles lie above this; the rest of the IOKit's below.
    static constexpr IOObjectHandle kFirstHandle = 0x40000000;
    static bool ownsHandle(IOObjectHandle handle) { return handle >= kFirstHandle; }

    // --- control interface ---
    // Plugs in a device whose interfaces bear these names; its id for detach.
    uint32_t attach(const std::string& deviceName, const std::vector<std::string>& interfaceNames);
    // Pulls it out: every interface's interest notifications get the
    // termination message. false for an unknown id.
    bool detach(uint32_t device);
    size_t interfaceCount();
    // Interest notifications registered and not yet released.
    size_t interestCount();

    // --- what SimIOKit hands on ---
    IOObjectHandle notificationPortCreate();
    void notificationPortAddToRunLoop(IOObjectHandle port, const std::shared_ptr<RunLoop>& loop);
    IOKitReturn addMatchingNotification(IOObjectHandle port, const std::string& type, const std::string& className,
                                        IOServiceMatchingCallback callback, void* refCon, IOObjectHandle* iterator);
    IOObjectHandle iteratorNext(IOObjectHandle iterator);
    IOKitReturn registryEntryName(IOObjectHandle entry, std::string& name);
    IOKitReturn addInterestNotification(IOObjectHandle port, IOObjectHandle service, const std::string& type,
                                        IOServiceInterestCallback callback, void* refCon,
                                        IOObjectHandle* notification);
    IOKitReturn release(IOObjectHandle handle);

private:
    struct Interface {
        std::string name;
        uint32_t device = 0;
    };
    struct Matching {
        IOObjectHandle port = 0;
        IOServiceMatchingCallback callback = nullptr;
        void* refCon = nullptr;
        std::deque<IOObjectHandle> arrived;
        bool armed = false;  // set once the client emptied the iterator
    };
    struct Interest {
        IOObjectHandle port = 0;
        IOObjectHandle service = 0;
        IOServiceInterestCallback callback = nullptr;
        void* refCon = nullptr;
    };

    IOObjectHandle newHandle();
    // Posts work to the port's run loop; dropped when it has none (any more).
    void deliver(IOObjectHandle port, std::function<void()> work);

    std::mutex mutex_;
    IOObjectHandle nextHandle_ = kFirstHandle + 1;
    uint32_t nextDevice_ = 1;
    std::map<IOObjectHandle, Interface> interfaces_;
    std::map<uint32_t, std::vector<IOObjectHandle>> devices_;
    std::map<IOObjectHandle, std::weak_ptr<RunLoop>> ports_;
    std::map<IOObjectHandle, Matching> matchings_;  // by iterator handle
    std::map<IOObjectHandle, Interest> interests_;
};

}  // namespace os::sim
