// IOKit as user space sees it: find a kernel service by its class name, open
// a connection to it, call the connection's numbered methods and close it.
// Results are the kernel's 32-bit codes (0 for success).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace os {

class RunLoop;

using IOKitReturn = int32_t;
using IOObjectHandle = uint32_t;  // a service or a connection; 0 names nothing

constexpr IOKitReturn kIOKitSuccess = 0;
// A handle that names no service or connection (what a send to a dead port gives).
constexpr IOKitReturn kIOKitInvalidHandle = 0x10000003;
constexpr IOKitReturn kIOKitBadArgument = static_cast<IOKitReturn>(0xE00002C2);

// Notification kinds and the message a service's interest callback gets when
// the service goes away.
inline constexpr const char* kIOFirstMatchNotification = "IOServiceFirstMatch";
inline constexpr const char* kIOGeneralInterest = "IOGeneralInterest";
constexpr uint32_t kIOMessageServiceIsTerminated = 0xE0000010;

using IOServiceMatchingCallback = void (*)(void* refCon, IOObjectHandle iterator);
using IOServiceInterestCallback = void (*)(void* refCon, IOObjectHandle service, uint32_t messageType,
                                           void* messageArgument);

class IOKit {
public:
    virtual ~IOKit() = default;

    // The first registered service of that class or a subclass, or 0. The
    // caller releases it.
    virtual IOObjectHandle matchingService(const std::string& className) = 0;
    virtual IOKitReturn release(IOObjectHandle service) = 0;

    // The calling process, as the kernel names it.
    virtual uint32_t currentTask() = 0;
    // Opens a connection of the given type to the service for task; the
    // service's user client is created for it.
    virtual IOKitReturn open(IOObjectHandle service, uint32_t task, uint32_t type, IOObjectHandle* connection) = 0;
    virtual IOKitReturn close(IOObjectHandle connection) = 0;

    // Calls method selector of the connection. *scalarOutputCount and
    // *structureOutputSize give the room on the way in and what was written on
    // the way out (0 when the call failed); outputs are written only when it
    // succeeded. At most 16 scalars and 4096 structure bytes each way.
    virtual IOKitReturn callMethod(IOObjectHandle connection, uint32_t selector, const uint64_t* scalarInput,
                                   uint32_t scalarInputCount, const void* structureInput, size_t structureInputSize,
                                   uint64_t* scalarOutput, uint32_t* scalarOutputCount, void* structureOutput,
                                   size_t* structureOutputSize) = 0;

    // --- notifications ---
    // A port's callbacks run on the run loop it was added to, when that loop
    // runs; a port on no loop delivers nothing.
    virtual IOObjectHandle notificationPortCreate() = 0;
    virtual void notificationPortAddToRunLoop(IOObjectHandle port, const std::shared_ptr<RunLoop>& loop) = 0;
    // First-match notification for the services of className: *iterator yields
    // the services present now; each later arrival calls callback with the
    // iterator once the caller has emptied it (which arms the notification).
    virtual IOKitReturn addMatchingNotification(IOObjectHandle port, const std::string& type,
                                                const std::string& className, IOServiceMatchingCallback callback,
                                                void* refCon, IOObjectHandle* iterator) = 0;
    // The iterator's next service (retained for the caller), or 0 when empty.
    virtual IOObjectHandle iteratorNext(IOObjectHandle iterator) = 0;
    virtual IOKitReturn registryEntryName(IOObjectHandle entry, std::string& name) = 0;
    // Interest notification on one service; the handle in *notification is
    // released to end it.
    virtual IOKitReturn addInterestNotification(IOObjectHandle port, IOObjectHandle service, const std::string& type,
                                                IOServiceInterestCallback callback, void* refCon,
                                                IOObjectHandle* notification) = 0;
};

}  // namespace os
