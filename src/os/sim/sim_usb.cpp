/*
 * Models USB hot-plugging with maps joined by handles: a device id leads to its interfaces'
 * handles, and iterators and interests name the port through which they report. attach queues new
 * handles on iterators and detach withdraws them; clients are told through work posted to the
 * port's run loop, never by a direct call. One mutex guards the maps and counters. A client has to
 * read an iterator to its end before it is told of further arrivals.
 */
#include "sim_usb.h"

namespace os::sim {

// Called with mutex_ held. One counter serves ports, iterators, interests and interfaces, so a
// handle is found in one map at most; the first is 0x40000001, and 0 stays free to mean none.
IOObjectHandle SimUsbBus::newHandle() { return nextHandle_++; }

void SimUsbBus::deliver(IOObjectHandle port, std::function<void()> work) {
    const auto it = ports_.find(port);
    if (it == ports_.end()) return;
    // lock() keeps the loop alive during the post; the caller holds mutex_, since ports_ is read
    // here.
    if (const auto loop = it->second.lock()) loop->post(std::move(work));
}

uint32_t SimUsbBus::attach(const std::string& deviceName, const std::vector<std::string>& interfaceNames) {
    std::lock_guard<std::mutex> g(mutex_);
    const uint32_t device = nextDevice_++;
    auto& handles = devices_[device];
    for (const auto& name : interfaceNames) {
        const IOObjectHandle handle = newHandle();
        // attach("Pad", {"", "MIDI"}) makes the interfaces Pad and MIDI.
        interfaces_[handle] = Interface{name.empty() ? deviceName : name, device};
        handles.push_back(handle);
        for (auto& [iterator, matching] : matchings_) {
            matching.arrived.push_back(handle);
            if (!matching.armed) continue;
            // One notice covers a burst: of two new interfaces the first posts the callback and
            // disarms, the second is only queued, and the client's reading, which needs mutex_,
            // finds both.
            matching.armed = false;
            deliver(matching.port,
                    [callback = matching.callback, refCon = matching.refCon, iterator = iterator] {
                        callback(refCon, iterator);
                    });
        }
    }
    return device;
}

bool SimUsbBus::detach(uint32_t device) {
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = devices_.find(device);
    if (it == devices_.end()) return false;
    for (const IOObjectHandle service : it->second) {
        interfaces_.erase(service);
        // A handle not read yet is withdrawn, so a callback already posted may find its iterator
        // empty; that read arms it again.
        for (auto& [iterator, matching] : matchings_) std::erase(matching.arrived, service);
        for (const auto& [handle, interest] : interests_) {
            if (interest.service != service) continue;
            deliver(interest.port, [interest = interest] {
                interest.callback(interest.refCon, interest.service, kIOMessageServiceIsTerminated, nullptr);
            });
        }
    }
    devices_.erase(it);
    return true;
}

size_t SimUsbBus::interfaceCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return interfaces_.size();
}

size_t SimUsbBus::interestCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return interests_.size();
}

IOObjectHandle SimUsbBus::notificationPortCreate() {
    std::lock_guard<std::mutex> g(mutex_);
    const IOObjectHandle port = newHandle();
    // Known from now on, but with an empty weak_ptr: deliveries are dropped until a run loop is
    // added.
    ports_[port];
    return port;
}

void SimUsbBus::notificationPortAddToRunLoop(IOObjectHandle port, const std::shared_ptr<RunLoop>& loop) {
    std::lock_guard<std::mutex> g(mutex_);
    if (const auto it = ports_.find(port); it != ports_.end()) it->second = loop;
}

IOKitReturn SimUsbBus::addMatchingNotification(IOObjectHandle port, const std::string& type,
                                               const std::string& className, IOServiceMatchingCallback callback,
                                               void* refCon, IOObjectHandle* iterator) {
    if (!iterator || !callback || type != kIOFirstMatchNotification || className.empty()) return kIOKitBadArgument;
    std::lock_guard<std::mutex> g(mutex_);
    if (!ports_.count(port)) return kIOKitInvalidHandle;
    // Starts unarmed: with two interfaces present the client reads two handles and then 0, and
    // only that 0 arms the callback.
    Matching matching{port, callback, refCon, {}, false};
    // Only the USB interfaces live on this bus; other classes never match here.
    if (className == kInterfaceClass)
        for (const auto& [handle, interface] : interfaces_) matching.arrived.push_back(handle);
    *iterator = newHandle();
    matchings_[*iterator] = std::move(matching);
    return kIOKitSuccess;
}

IOObjectHandle SimUsbBus::iteratorNext(IOObjectHandle iterator) {
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = matchings_.find(iterator);
    if (it == matchings_.end()) return 0;
    Matching& matching = it->second;
    if (matching.arrived.empty()) {
        matching.armed = true;
        return 0;
    }
    const IOObjectHandle service = matching.arrived.front();
    matching.arrived.pop_front();
    return service;
}

IOKitReturn SimUsbBus::registryEntryName(IOObjectHandle entry, std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = interfaces_.find(entry);
    if (it == interfaces_.end()) return kIOKitInvalidHandle;
    name = it->second.name;
    return kIOKitSuccess;
}

IOKitReturn SimUsbBus::addInterestNotification(IOObjectHandle port, IOObjectHandle service, const std::string& type,
                                               IOServiceInterestCallback callback, void* refCon,
                                               IOObjectHandle* notification) {
    if (!notification || !callback || type != kIOGeneralInterest) return kIOKitBadArgument;
    std::lock_guard<std::mutex> g(mutex_);
    // An interface pulled out since its handle was read is refused here, as detach has erased it.
    if (!ports_.count(port) || !interfaces_.count(service)) return kIOKitInvalidHandle;
    *notification = newHandle();
    interests_[*notification] = Interest{port, service, callback, refCon};
    return kIOKitSuccess;
}

IOKitReturn SimUsbBus::release(IOObjectHandle handle) {
    std::lock_guard<std::mutex> g(mutex_);
    // Services are not counted: an interface lives as long as it is plugged in.
    if (interfaces_.count(handle) || ports_.count(handle)) return kIOKitSuccess;
    // A second release of the same handle gets kIOKitInvalidHandle, as does releasing an interface
    // after its device was detached.
    if (interests_.erase(handle) || matchings_.erase(handle)) return kIOKitSuccess;
    return kIOKitInvalidHandle;
}

}  // namespace os::sim
