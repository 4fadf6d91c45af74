// User clients: the kernel end of one user-space connection to a service.
// User space calls numbered methods with scalar and structure arguments; a
// driver describes each method with a dispatch entry, and the base class
// refuses a call whose argument counts or sizes do not match the entry before
// the method runs.
#pragma once

#include "io_memory.h"
#include "io_service.h"

struct IOExternalMethodArguments {
    UInt32 version;
    UInt32 selector;
    const UInt64* scalarInput;
    UInt32 scalarInputCount;
    const void* structureInput;
    UInt32 structureInputSize;
    UInt64* scalarOutput;
    UInt32 scalarOutputCount;  // in: room the caller gave; out: values written
    void* structureOutput;
    UInt32 structureOutputSize;  // in: room the caller gave; out: bytes written
};

typedef IOReturn (*IOExternalMethodAction)(OSObject* target, void* reference, IOExternalMethodArguments* arguments);

struct IOExternalMethodDispatch {
    IOExternalMethodAction function;
    UInt32 checkScalarInputCount;
    UInt32 checkStructureInputSize;
    UInt32 checkScalarOutputCount;
    UInt32 checkStructureOutputSize;
};

// In a dispatch entry: any structure size is accepted.
constexpr UInt32 kIOUCVariableStructureSize = 0xFFFFFFFF;

class IOUserClient : public IOService {
    OSDeclareDefaultStructors(IOUserClient);

public:
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties);

    // With a dispatch entry: checks the arguments against it and calls its
    // function with target (this client when null); kIOReturnBadArgument for a
    // mismatch, the method not run. Without one there is no method:
    // kIOReturnUnsupported.
    virtual IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                    IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                                    void* reference = nullptr);
    // The process closed its connection.
    virtual IOReturn clientClose();
    // The process ended without closing; the base closes.
    virtual IOReturn clientDied();
    virtual IOReturn registerNotificationPort(mach_port_t port, UInt32 type, io_user_reference_t refCon);
    // The memory of the given type for user space to map, with one reference
    // for the caller.
    virtual IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory);

    task_t getOwningTask() const { return owningTask_; }
    UInt32 getConnectionType() const { return type_; }

private:
    task_t owningTask_ = 0;
    UInt32 type_ = 0;
};
