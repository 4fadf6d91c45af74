/*
 * Runs a driver bundle's module inside this process and lets callers reach its services as they
 * would through the system's IOKit calls. The usual path is matchingService, which first brings
 * the driver in line with the settings, then open, callMethod and close, with release for the
 * service handle. Handles are numbers that map to references held in two tables. One lock guards
 * the driver's load state and another the tables; user client methods run outside the table lock,
 * on a reference that keeps the object alive.
 */
#include "sim_iokit.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "../machine.h"
#include "../stored_files.h"
#include "os/kernel/kernel.h"

#ifndef NUVARI_EXTENSIONS_DIR
#define NUVARI_EXTENSIONS_DIR "/Library/Extensions"
#endif

namespace os::sim {
namespace {

// These two limits also size callMethod's stack buffers: 2 * 16 * 8 = 256 bytes for scalars and 2
// * 4096 = 8192 for structures. Raising them raises its stack use.
constexpr uint32_t kMaxScalars = 16;
constexpr size_t kMaxInbandStructure = 4096;
constexpr size_t kMaxRecordedSelectors = 1000;

// Major and minor of "Version 10.12.6 (Build 16G29)".
bool systemBelow1013() {
    const std::string text = os::machine().systemVersionText();
    unsigned major = 0, minor = 0;
    // Text that does not parse counts as not below 10.13, so no driver is loaded. "Version
    // 10.12.6" gives 10 and 12, hence true; "Version 11.0" gives false by its major number.
    if (std::sscanf(text.c_str(), "Version %u.%u", &major, &minor) != 2) return false;
    return major < 10 || (major == 10 && minor < 13);
}

}  // namespace

SimIOKit::SimIOKit() : bundle_(defaultDriverBundle()) {
    os::kernel::setGraphicsStack(&graphics_);
}

SimIOKit::~SimIOKit() {
    // Unloading comes first, while the graphics stack is still set. The pointer is cleared
    // afterwards because it refers to a member of this object. No lock is taken, so no other
    // thread may still be using the object.
    unloadDriver();
    os::kernel::setGraphicsStack(nullptr);
}

bool SimIOKit::handlesSetting(const std::string& key) {
    return key == "virtual_display_driver" || key == "driver_bundle";
}

// Only recorded here: the machine may still be reading its configuration, so
// the driver follows at the next lookup (or syncDriver).
bool SimIOKit::configure(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(loadMutex_);
    if (key == "virtual_display_driver") {
        if (value != "auto" && value != "absent") return false;
        driverAbsent_ = value == "absent";
    } else if (key == "driver_bundle") {
        if (value.empty()) return false;
        bundle_ = value;
        reloadWanted_ = true;
    } else {
        return false;
    }
    return true;
}

// Reads driverAbsent_, so the caller must hold loadMutex_.
bool SimIOKit::wantDriver() {
    return !driverAbsent_ && systemBelow1013();
}

// Compares what is wanted with loadAttempted_, not with success. A bundle that failed to load is
// thus not tried again at every lookup, only after a reload request or after the driver has been
// unwanted for a while.
void SimIOKit::syncDriver() {
    std::lock_guard<std::mutex> g(loadMutex_);
    // Unloading clears loadAttempted_, so the load below runs again with the current bundle_.
    if (reloadWanted_ && loadAttempted_) unloadDriver();
    reloadWanted_ = false;
    const bool want = wantDriver();
    if (want && !loadAttempted_)
        loadDriver();
    else if (!want && loadAttempted_)
        unloadDriver();
}

void SimIOKit::reloadDriver() {
    {
        std::lock_guard<std::mutex> g(loadMutex_);
        reloadWanted_ = true;
    }
    // Called after the lock is released, since syncDriver takes the same non-recursive mutex.
    syncDriver();
}

std::filesystem::path SimIOKit::defaultDriverBundle() {
    return std::filesystem::path(NUVARI_EXTENSIONS_DIR) / "zkvdisp.kext";
}

std::filesystem::path SimIOKit::driverBundle() {
    std::lock_guard<std::mutex> g(loadMutex_);
    return bundle_;
}

bool SimIOKit::driverLoaded() {
    syncDriver();
    std::lock_guard<std::mutex> g(loadMutex_);
    // True only when at least one personality started a service; a loaded module alone is not
    // enough.
    return !driverServices_.empty();
}

// Loads the bundle's module and starts its personalities. A bundle that
// cannot be read or loaded leaves the system without the driver, with a
// kernel log line saying why.
void SimIOKit::loadDriver() {
    // Set before anything can fail, so a failed load also counts as an attempt. The caller holds
    // loadMutex_.
    loadAttempted_ = true;
    const std::string info = readWholeFile(bundle_ / "Contents" / "Info.plist").bytes;
    OSDictionary* plist = info.empty() ? nullptr : OSDictionaryFromPropertyList(info);
    if (!plist) {
        IOLog("kext: cannot read %s\n", (bundle_ / "Contents" / "Info.plist").c_str());
        return;
    }
    // These four pointers are borrowed from plist, so it is released only after their last use and
    // on each early return. A missing entry or one of the wrong type gives null. The identifier
    // and the version may be missing; the executable and the personalities may not.
    const OSString* executable = OSDynamicCast(OSString, plist->getObject("CFBundleExecutable"));
    const OSString* identifier = OSDynamicCast(OSString, plist->getObject("CFBundleIdentifier"));
    const OSString* version = OSDynamicCast(OSString, plist->getObject("CFBundleVersion"));
    const OSDictionary* personalities = OSDynamicCast(OSDictionary, plist->getObject("IOKitPersonalities"));
    // The executable is a file name inside the bundle, never a path elsewhere.
    if (!executable || executable->string().empty() || executable->string().find('/') != std::string::npos ||
        executable->string() == "." || executable->string() == ".." || !personalities) {
        IOLog("kext: %s lacks its executable or its personalities\n", bundle_.c_str());
        plist->release();
        return;
    }
    const std::filesystem::path module = bundle_ / "Contents" / "MacOS" / executable->string();
    // Never closed: its classes stay registered with the kernel's class factory.
    if (!dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        const char* why = dlerror();
        IOLog("kext: cannot load %s: %s\n", module.c_str(), why ? why : "unknown error");
        plist->release();
        return;
    }
    for (unsigned i = 0; i < personalities->getCount(); ++i) {
        // A copy, so adding the bundle identifier below leaves the property list as it was read.
        OSDictionary* personality =
            OSDictionary::withDictionary(OSDynamicCast(OSDictionary, personalities->getObjectAt(i)));
        if (personality->getCount() == 0) {
            personality->release();
            continue;
        }
        // A personality that names its own identifier keeps it.
        if (identifier && !personality->getObject("CFBundleIdentifier"))
            personality->setObject("CFBundleIdentifier", const_cast<OSString*>(identifier));
        // The service is kept for unloadDriver, which terminates it and drops the reference.
        if (IOService* service = IOService::startPersonality(personality)) driverServices_.push_back(service);
        personality->release();
    }
    // Called once, after the loop has tried all the personalities.
    graphics_.openStarted();
    IOLog("kext: loaded %s %s\n", identifier ? identifier->getCStringNoCopy() : "?",
          version ? version->getCStringNoCopy() : "?");
    plist->release();
}

// The module itself stays in the process; only its services end. Service handles still in the
// table hold their own references, so those objects outlive this call. Clearing loadAttempted_
// lets the next sync load again.
void SimIOKit::unloadDriver() {
    loadAttempted_ = false;
    for (IOService* service : driverServices_) {
        service->terminate();
        service->release();
    }
    driverServices_.clear();
}

// Skips 0, which callers read as "no object", when the counter wraps. Services and connections
// draw from this one counter, so a handle of one kind is not mistaken for the other. Needs mutex_
// held.
IOObjectHandle SimIOKit::newHandle() {
    IOObjectHandle h = nextHandle_++;
    if (h == 0) h = nextHandle_++;
    return h;
}

IOObjectHandle SimIOKit::matchingService(const std::string& className) {
    syncDriver();
    // Returns a reference that the table takes over until release. Each call makes a new handle,
    // even for the same service, and each must be released.
    IOService* service = IOService::copyMatchingService(className.c_str());
    if (!service) return 0;
    std::lock_guard<std::mutex> g(mutex_);
    const IOObjectHandle h = newHandle();
    services_[h] = service;
    return h;
}

IOKitReturn SimIOKit::release(IOObjectHandle service) {
    if (SimUsbBus::ownsHandle(service)) return usb_.release(service);
    IOService* s = nullptr;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = services_.find(service);
        // A connection's handle is known but of the wrong kind here: it must go through close, so
        // the error differs from that for an unknown handle.
        if (it == services_.end()) return connections_.count(service) ? kIOReturnBadArgument : kIOKitInvalidHandle;
        s = it->second;
        services_.erase(it);
    }
    // Done outside the lock, because dropping the last reference can run the driver's own cleanup.
    s->release();
    return kIOKitSuccess;
}

uint32_t SimIOKit::currentTask() {
    return static_cast<uint32_t>(::getpid());
}

IOKitReturn SimIOKit::open(IOObjectHandle service, uint32_t task, uint32_t type, IOObjectHandle* connection) {
    if (!connection) return kIOReturnBadArgument;
    *connection = 0;
    IOService* s = nullptr;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = services_.find(service);
        if (it == services_.end()) return kIOKitInvalidHandle;
        s = it->second;
        // Keeps the service alive through newUserClient, which runs unlocked while another thread
        // may release the handle.
        s->retain();
    }
    IOUserClient* client = nullptr;
    const IOReturn result = s->newUserClient(task, nullptr, type, nullptr, &client);
    s->release();
    // On failure the caller's handle stays 0, as set above.
    if (result != kIOReturnSuccess) return result;
    std::lock_guard<std::mutex> g(mutex_);
    *connection = newHandle();
    // The table now owns the client's reference; the task is stored so that taskDied can find the
    // connection.
    connections_[*connection] = Connection{client, task, {}};
    return kIOKitSuccess;
}

IOKitReturn SimIOKit::close(IOObjectHandle connection) {
    IOUserClient* client = nullptr;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = connections_.find(connection);
        if (it == connections_.end()) return kIOKitInvalidHandle;
        client = it->second.client;
        // Erased before the client is told, so a second close gets an invalid handle and no new
        // call can find the client. A call already running holds its own reference.
        connections_.erase(it);
    }
    client->clientClose();
    // A client that does not end itself on close is ended here, so nothing of
    // the connection stays attached to the service.
    if (!client->isInactive()) client->terminate();
    client->release();
    return kIOKitSuccess;
}

// Ends the connections the task opened, as close would but through clientDied. They are gathered
// under the lock and ended after it, so the driver's code does not run with the tables locked.
// Service handles record no task and stay.
void SimIOKit::taskDied(uint32_t task) {
    std::vector<IOUserClient*> clients;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->second.task == task) {
                clients.push_back(it->second.client);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (IOUserClient* client : clients) {
        client->clientDied();
        if (!client->isInactive()) client->terminate();
        client->release();
    }
}

IOKitReturn SimIOKit::callMethod(IOObjectHandle connection, uint32_t selector, const uint64_t* scalarInput,
                                 uint32_t scalarInputCount, const void* structureInput, size_t structureInputSize,
                                 uint64_t* scalarOutput, uint32_t* scalarOutputCount, void* structureOutput,
                                 size_t* structureOutputSize) {
    // The capacities are read before the counts are zeroed, so every failing return leaves the
    // caller with counts of 0.
    const uint32_t scalarRoom = scalarOutputCount ? *scalarOutputCount : 0;
    const size_t structureRoom = structureOutputSize ? *structureOutputSize : 0;
    if (scalarOutputCount) *scalarOutputCount = 0;
    if (structureOutputSize) *structureOutputSize = 0;
    // A null pointer is accepted where its count or size is 0.
    if (scalarInputCount > kMaxScalars || scalarRoom > kMaxScalars || structureInputSize > kMaxInbandStructure ||
        structureRoom > kMaxInbandStructure || (scalarInputCount && !scalarInput) ||
        (structureInputSize && !structureInput) || (scalarRoom && !scalarOutput) || (structureRoom && !structureOutput))
        return kIOReturnBadArgument;

    IOUserClient* client = nullptr;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = connections_.find(connection);
        if (it == connections_.end()) return kIOKitInvalidHandle;
        client = it->second.client;
        client->retain();
        auto& selectors = it->second.selectors;
        // Drops the oldest entry at the cap. The selector is recorded before the call runs, so
        // failed calls show up as well.
        if (selectors.size() >= kMaxRecordedSelectors) selectors.erase(selectors.begin());
        selectors.push_back(selector);
    }
    // A client can be terminated while its connection is open, for instance when the driver is
    // unloaded. The handle stays in the table until it is closed.
    if (client->isInactive()) {
        client->release();
        return kIOReturnNoDevice;
    }

    // The kernel works on its own copies; what it writes back starts zeroed.
    UInt64 scalarsIn[kMaxScalars] = {};
    UInt64 scalarsOut[kMaxScalars] = {};
    alignas(16) UInt8 structIn[kMaxInbandStructure];
    alignas(16) UInt8 structOut[kMaxInbandStructure];
    if (scalarInputCount) std::memcpy(scalarsIn, scalarInput, scalarInputCount * sizeof(UInt64));
    if (structureInputSize) std::memcpy(structIn, structureInput, structureInputSize);
    // Clearing structureRoom bytes is enough, since no more than that is copied back.
    std::memset(structOut, 0, structureRoom);

    IOExternalMethodArguments args = {};
    args.version = 2;
    args.selector = selector;
    args.scalarInput = scalarsIn;
    args.scalarInputCount = scalarInputCount;
    args.structureInput = structureInputSize ? structIn : nullptr;
    // Fits in 32 bits because the size was limited to 4096 above.
    args.structureInputSize = static_cast<UInt32>(structureInputSize);
    args.scalarOutput = scalarsOut;
    args.scalarOutputCount = scalarRoom;
    args.structureOutput = structureRoom ? structOut : nullptr;
    args.structureOutputSize = static_cast<UInt32>(structureRoom);
    const IOReturn result = client->externalMethod(selector, &args, nullptr, nullptr, nullptr);
    client->release();
    if (result != kIOReturnSuccess) return result;

    // Takes the smaller of what the client reports and what the caller has room for. With room for
    // 4 scalars, a report of 2 copies 2 and a report of 9 copies 4, so neither buffer is overrun.
    const uint32_t scalars = args.scalarOutputCount < scalarRoom ? args.scalarOutputCount : scalarRoom;
    const size_t bytes = args.structureOutputSize < structureRoom ? args.structureOutputSize : structureRoom;
    if (scalars) std::memcpy(scalarOutput, scalarsOut, scalars * sizeof(UInt64));
    if (bytes) std::memcpy(structureOutput, structOut, bytes);
    if (scalarOutputCount) *scalarOutputCount = scalars;
    if (structureOutputSize) *structureOutputSize = bytes;
    return kIOKitSuccess;
}

// The caller gets its own reference and must release it; null for an unknown or closed connection.
IOUserClient* SimIOKit::copyUserClient(IOObjectHandle connection) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return nullptr;
    it->second.client->retain();
    return it->second.client;
}

// Returns a copy, oldest call first, and an empty list once the connection is closed.
std::vector<uint32_t> SimIOKit::calledSelectors(IOObjectHandle connection) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = connections_.find(connection);
    return it == connections_.end() ? std::vector<uint32_t>{} : it->second.selectors;
}

}  // namespace os::sim
