/*
 * Carries services through their life: a personality becomes a started service below its provider,
 * registration lists it for lookup by class name, and termination ends child services before their
 * parent. startPersonality and newUserClient both allocate a class by name, then initialise,
 * attach and start it, undoing the attachment if start fails. One process-wide mutex guards the
 * list of registered services, and a lock in each service guards its power records. Neither is
 * held here around start, stop or setPowerState.
 */
#include "io_service.h"

#include <algorithm>

#include "io_log.h"
#include "io_user_client.h"

namespace {

struct Registered {
    std::mutex mutex;
    std::vector<IOService*> services;  // each retained, in registration order
};

Registered& registered() {
    static Registered* r = new Registered();
    return *r;
}

constexpr unsigned long kMaxPowerStates = 16;

}  // namespace

OSDefineMetaClassAndStructors(IOService, IORegistryEntry);
OSDefineMetaClassAndStructors(IOResources, IOService);

bool IOService::init(OSDictionary* dictionary) {
    return IORegistryEntry::init(dictionary);
}

IOService* IOService::probe(IOService*, SInt32*) {
    return this;
}

// The base sets started_, and terminate calls stop only when it is set, so an override that does
// not reach this method gets no stop call.
bool IOService::start(IOService* provider) {
    if (!provider || isInactive()) return false;
    started_ = true;
    return true;
}

void IOService::stop(IOService*) {
    started_ = false;
}

bool IOService::attach(IOService* provider) {
    return attachToParent(provider);
}

void IOService::detach(IOService* provider) {
    detachFromParent(provider);
}

IOService* IOService::getProvider() const {
    return OSDynamicCast(IOService, parentEntry());
}

IOWorkLoop* IOService::getWorkLoop() const {
    IOService* provider = getProvider();
    return provider ? provider->getWorkLoop() : nullptr;
}

void IOService::registerService(IOOptionBits) {
    if (isInactive() || registered_.exchange(true)) return;
    auto& r = registered();
    std::lock_guard<std::mutex> g(r.mutex);
    retain();
    r.services.push_back(this);
}

void IOService::unregister() {
    if (!registered_.exchange(false)) return;
    auto& r = registered();
    {
        std::lock_guard<std::mutex> g(r.mutex);
        auto it = std::find(r.services.begin(), r.services.end(), this);
        if (it == r.services.end()) return;
        r.services.erase(it);
    }
    // Gives back the list's reference after the mutex is dropped, since it may be the last one and
    // destruction should not run under the list lock.
    release();
}

bool IOService::terminate(IOOptionBits) {
    // Only the first caller gets past this; the flag also makes copyMatchingService skip the
    // service before it has left the list.
    if (inactive_.exchange(true)) return false;
    retain();  // detaching may drop every other reference
    unregister();
    // The copied list carries a reference per child, so a client detaching itself cannot upset the
    // iteration; entries that are not services are just released.
    for (IORegistryEntry* child : copyChildEntries()) {
        if (IOService* client = OSDynamicCast(IOService, child)) client->terminate();
        child->release();
    }
    if (IOService* provider = getProvider()) {
        provider->retain();
        if (started_) stop(provider);
        detach(provider);
        provider->release();
    }
    release();
    return true;
}

// Undoes a failed bring-up. Unlike terminate it calls no stop, and it unregisters because start
// may have registered the service before failing.
void IOService::abandon(IOService* provider) {
    inactive_ = true;
    unregister();
    detach(provider);
}

IOReturn IOService::newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                                  IOUserClient** handler) {
    if (!handler) return kIOReturnBadArgument;
    *handler = nullptr;
    if (isInactive()) return kIOReturnNoDevice;
    OSObject* className = copyProperty("IOUserClientClass");
    const OSString* name = OSDynamicCast(OSString, className);
    OSObject* object = name ? OSMetaClass::allocClassWithName(name->getCStringNoCopy()) : nullptr;
    if (className) className->release();
    IOUserClient* client = OSDynamicCast(IOUserClient, object);
    if (!client) {
        if (object) object->release();
        return kIOReturnUnsupported;
    }
    if (!client->initWithTask(owningTask, securityID, type, properties) || !client->attach(this)) {
        client->release();
        return kIOReturnError;
    }
    if (!client->start(this)) {
        // Once attached, the client is also held by this service as its child, so releasing the
        // creation reference alone would leave it in the tree.
        client->abandon(this);
        client->release();
        return kIOReturnError;
    }
    *handler = client;
    return kIOReturnSuccess;
}

void IOService::recordPower(IOPMCall::Kind kind, unsigned long value) {
    std::lock_guard<std::mutex> g(powerLock_);
    powerCalls_.push_back({kind, value});
}

void IOService::PMinit() {
    recordPower(IOPMCall::Init, 0);
}

void IOService::PMstop() {
    // recordPower takes powerLock_ itself, so it has to finish before the lock is taken below. The
    // state table stays readable afterwards, but changePowerStateTo is refused.
    recordPower(IOPMCall::Stop, 0);
    std::lock_guard<std::mutex> g(powerLock_);
    powerDriver_ = nullptr;
}

void IOService::joinPMtree(IOService* driver) {
    if (driver) driver->recordPower(IOPMCall::JoinTree, 0);
}

IOReturn IOService::registerPowerDriver(IOService* controllingDriver, IOPMPowerState* powerStates,
                                        unsigned long numberOfStates) {
    recordPower(IOPMCall::RegisterDriver, numberOfStates);
    // All checks come before anything is stored, so a refused table leaves the earlier one in
    // force. Sixteen states pass, 17 do not.
    if (!controllingDriver || !powerStates || numberOfStates == 0 || numberOfStates > kMaxPowerStates)
        return kIOReturnBadArgument;
    for (unsigned long i = 0; i < numberOfStates; ++i)
        if (powerStates[i].version != kIOPMPowerStateVersion1) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> g(powerLock_);
    powerStates_.assign(powerStates, powerStates + numberOfStates);
    powerDriver_ = controllingDriver;
    return kIOReturnSuccess;
}

IOReturn IOService::changePowerStateTo(unsigned long ordinal) {
    recordPower(IOPMCall::ChangeStateTo, ordinal);
    IOService* driver = nullptr;
    {
        std::lock_guard<std::mutex> g(powerLock_);
        if (!powerDriver_ || ordinal >= powerStates_.size()) return kIOReturnBadArgument;
        driver = powerDriver_;
        powerState_ = ordinal;
    }
    // The lock is dropped first because recordPower takes it, and a driver's setPowerState may ask
    // for currentPowerState, which already gives the new ordinal. With two states, ordinal 1
    // records ChangeStateTo and SetPowerState, while ordinal 2 records ChangeStateTo alone.
    recordPower(IOPMCall::SetPowerState, ordinal);
    driver->setPowerState(ordinal, this);
    return kIOReturnSuccess;
}

IOReturn IOService::temporaryPowerClampOn() {
    recordPower(IOPMCall::TemporaryClampOn, 0);
    return kIOReturnSuccess;
}

IOReturn IOService::setPowerState(unsigned long, IOService*) {
    return kIOPMAckImplied;
}

std::vector<IOPMCall> IOService::recordedPowerCalls() const {
    std::lock_guard<std::mutex> g(powerLock_);
    return powerCalls_;
}

std::vector<IOPMPowerState> IOService::registeredPowerStates() const {
    std::lock_guard<std::mutex> g(powerLock_);
    return powerStates_;
}

unsigned long IOService::currentPowerState() const {
    std::lock_guard<std::mutex> g(powerLock_);
    return powerState_;
}

IOService* IOService::copyMatchingService(const char* className) {
    if (!className) return nullptr;
    auto& r = registered();
    std::lock_guard<std::mutex> g(r.mutex);
    for (IOService* s : r.services) {
        if (!s->isInactive() && s->isKindOf(className)) {
            // Retained under the list lock, while the list's own reference still keeps the service
            // alive against a concurrent unregister.
            s->retain();
            return s;
        }
    }
    return nullptr;
}

IOService* IOService::getResourceService() {
    static IOService* resources = [] {
        auto* s = new IOResources;
        s->init();
        s->attachToParent(IORegistryEntry::getRegistryRoot());
        s->started_ = true;
        s->registerService();
        return s;
    }();
    return resources;
}

IOService* IOService::startPersonality(OSDictionary* personality) {
    if (!personality) return nullptr;
    const OSString* className = OSDynamicCast(OSString, personality->getObject("IOClass"));
    const OSString* providerClass = OSDynamicCast(OSString, personality->getObject("IOProviderClass"));
    if (!className || !providerClass) {
        IOLog("personality without IOClass or IOProviderClass\n");
        return nullptr;
    }
    // Makes sure IOResources is listed before the lookup, so a personality naming it as provider
    // finds it even on the first call.
    getResourceService();
    IOService* provider = copyMatchingService(providerClass->getCStringNoCopy());
    if (!provider) {
        IOLog("no provider of class %s for %s\n", providerClass->getCStringNoCopy(), className->getCStringNoCopy());
        return nullptr;
    }
    OSObject* object = OSMetaClass::allocClassWithName(className->getCStringNoCopy());
    IOService* service = OSDynamicCast(IOService, object);
    if (!service) {
        IOLog("no service class %s\n", className->getCStringNoCopy());
        if (object) object->release();
        provider->release();
        return nullptr;
    }
    SInt32 score = 0;
    // init copies the personality into the property table, which is where newUserClient later
    // finds IOUserClientClass if the personality has it. probe must return this same service; the
    // score is not consulted.
    bool ok = service->init(personality) && service->attach(provider);
    ok = ok && service->probe(provider, &score) == service;
    if (ok && !service->start(provider)) {
        IOLog("%s failed to start\n", className->getCStringNoCopy());
        ok = false;
    }
    if (!ok) {
        service->abandon(provider);
        service->release();
        service = nullptr;
    }
    provider->release();
    return service;
}

void IOService::free() {
    IORegistryEntry::free();
}
