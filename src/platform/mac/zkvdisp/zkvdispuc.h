// The user client: one per connection that a process opens on the service.
// Its eight methods switch the virtual display on and off, read its state and
// describe its modes; closing the connection (or the process dying) unplugs
// the display when this connection is the one that plugged it in.
#pragma once

#include "os/kernel/kernel.h"
#include "zkvdisp_protocol.h"

class zkvdisp;

class zkvdispuc : public IOUserClient {
    OSDeclareDefaultStructors(zkvdispuc);
    typedef IOUserClient super;

public:
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch* dispatch,
                            OSObject* target, void* reference) override;
    bool initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties) override;
    bool start(IOService* provider) override;
    IOReturn clientClose() override;
    IOReturn clientDied() override;
    IOReturn registerNotificationPort(mach_port_t port, UInt32 type, io_user_reference_t refCon) override;
    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory) override;

    virtual IOReturn StartFramebuffer(int mode);
    virtual IOReturn StopFramebuffer();
    virtual IOReturn CheckFramebufferState(UInt32* state);
    virtual IOReturn UpdateMemory();
    virtual UInt32 GetModeCount();
    virtual IOReturn GetCurrentMode(UInt32* mode);
    virtual IOReturn GetModeInfo(int mode, ZKVDISP_MODE_INFO* info);

protected:
    void free() override;

private:
    friend class zkvdisp;

    static IOReturn sStartFramebuffer(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn sStopFramebuffer(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn sCheckFramebufferState(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn sUpdateMemory(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn sGetModeCount(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn sGetModeInfo(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn sGetCurrentMode(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn sSetAccelerator(OSObject* target, void* reference, IOExternalMethodArguments* arguments);

    static const IOExternalMethodDispatch sMethods[kZKVDispMethodCount];

    // Retained from start until the client is freed.
    zkvdisp* m_provider = nullptr;
    // Written only by the service, under its lock.
    bool m_started_by_me = false;
};
