// Services: registry entries with a life cycle. A driver's service is created
// from its personality (the class its IOClass names), attached below the
// provider its IOProviderClass names, probed and started; it registers itself
// so that user space finds it by class name. Power-management calls are
// recorded so a test can see what a driver asked for.
#pragma once

#include <atomic>
#include <vector>

#include "io_registry.h"

class IOUserClient;
class IOWorkLoop;

// The root nub that drivers without hardware attach to.
class IOResources;

// One state of a driver's power table.
struct IOPMPowerState {
    unsigned long version;
    unsigned long capabilityFlags;
    unsigned long outputPowerCharacter;
    unsigned long inputPowerRequirement;
    unsigned long staticPower;
    unsigned long unbudgetedPower;
    unsigned long powerToAttain;
    unsigned long timeToAttain;
    unsigned long settleUpTime;
    unsigned long timeToLower;
    unsigned long settleDownTime;
    unsigned long powerDomainBudget;
};

constexpr unsigned long kIOPMPowerStateVersion1 = 1;
constexpr unsigned long kIOPMPowerOn = 0x2;
constexpr unsigned long kIOPMDeviceUsable = 0x8000;
constexpr IOReturn kIOPMAckImplied = 0;

// A power-management call as recorded on the service it concerns.
struct IOPMCall {
    enum Kind { Init, JoinTree, RegisterDriver, ChangeStateTo, TemporaryClampOn, SetPowerState, Stop };
    Kind kind;
    unsigned long value;  // the state asked for, the number of states, or 0
    bool operator==(const IOPMCall&) const = default;
};

class IOService : public IORegistryEntry {
    OSDeclareDefaultStructors(IOService);

public:
    bool init(OSDictionary* dictionary = nullptr) override;
    // This service when it can drive the provider; the base accepts.
    virtual IOService* probe(IOService* provider, SInt32* score);
    virtual bool start(IOService* provider);
    virtual void stop(IOService* provider);
    virtual bool attach(IOService* provider);
    virtual void detach(IOService* provider);
    // Makes the service visible to matching by class name.
    virtual void registerService(IOOptionBits options = 0);
    // Ends the service: its clients first, then its own stop, then it leaves
    // its provider. False when it was already ending.
    virtual bool terminate(IOOptionBits options = 0);
    bool isInactive() const { return inactive_.load(); }

    // Not retained; valid while attached.
    IOService* getProvider() const;
    // The provider's, unless a service keeps its own.
    virtual IOWorkLoop* getWorkLoop() const;

    // Creates, starts and hands out a user client of the class the property
    // IOUserClientClass names, attached below this service.
    virtual IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                                   IOUserClient** handler);

    // --- power management ---
    void PMinit();
    void PMstop();
    void joinPMtree(IOService* driver);
    IOReturn registerPowerDriver(IOService* controllingDriver, IOPMPowerState* powerStates,
                                 unsigned long numberOfStates);
    IOReturn changePowerStateTo(unsigned long ordinal);
    IOReturn temporaryPowerClampOn();
    virtual IOReturn setPowerState(unsigned long powerStateOrdinal, IOService* whatDevice);

    std::vector<IOPMCall> recordedPowerCalls() const;
    std::vector<IOPMPowerState> registeredPowerStates() const;
    unsigned long currentPowerState() const;

    // --- matching ---
    // The first registered, active service of that class or a subclass, retained.
    static IOService* copyMatchingService(const char* className);
    // The one IOResources service, below the registry's root.
    static IOService* getResourceService();
    // Creates the personality's IOClass, attaches it below the first service
    // of its IOProviderClass, probes and starts it. The started service,
    // retained, or null (with a kernel log line saying why).
    static IOService* startPersonality(OSDictionary* personality);

protected:
    void free() override;

private:
    void recordPower(IOPMCall::Kind kind, unsigned long value);
    void unregister();
    void abandon(IOService* provider);

    std::atomic<bool> inactive_{false};
    std::atomic<bool> registered_{false};
    std::atomic<bool> started_{false};

    mutable std::mutex powerLock_;
    std::vector<IOPMCall> powerCalls_;
    std::vector<IOPMPowerState> powerStates_;
    IOService* powerDriver_ = nullptr;
    unsigned long powerState_ = 0;
};

class IOResources : public IOService {
    OSDeclareDefaultStructors(IOResources);
};
