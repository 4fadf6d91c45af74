// The virtual display service: created from the driver's personality, it
// reads the modes and the largest resolution, creates the one framebuffer and
// owns the packed-RGB copy buffer. Every connection's user client reaches the
// framebuffer through it.
#pragma once

#include "os/kernel/kernel.h"
#include "zkvdisp_protocol.h"

class zkvdispfb;
class zkvdispuc;

class zkvdisp : public IOService {
    OSDeclareDefaultStructors(zkvdisp);
    typedef IOService super;

public:
    bool init(OSDictionary* dictionary = nullptr) override;
    IOService* probe(IOService* provider, SInt32* score) override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    IOReturn setPowerState(unsigned long powerStateOrdinal, IOService* whatDevice) override;

    virtual UInt32 getMaxWidth();
    virtual UInt32 getMaxHeight();
    virtual UInt32 getModeCount();
    virtual IOReturn getmodeInfo(unsigned mode, ZKVDISP_MODE_INFO* info);

    bool shouldInitFB();
    bool initFB();

    // The display is plugged in and out on behalf of a user client. The
    // started-by mark has one owner: the last client whose plug-in succeeded;
    // any successful unplug clears it.
    IOReturn StartFramebuffer(int mode, zkvdispuc* client);
    IOReturn StopFramebuffer(zkvdispuc* client);
    // Unplugs the display only when client carries the mark.
    IOReturn StopFramebufferStartedBy(zkvdispuc* client);
    IOReturn CheckFramebufferState(UInt32* state);
    IOReturn CurrentDisplayMode(UInt32* mode);
    IOReturn UpdateMemory();
    // The memory of a user-client memory type, retained for the caller.
    IOMemoryDescriptor* copyClientMemory(UInt32 type);
    // A user client ends: it no longer carries the mark.
    void clientGone(zkvdispuc* client);

protected:
    void free() override;

private:
    void readPersonality();
    bool acceptMode(unsigned index, OSObject* entry);
    void setStartedBy(zkvdispuc* client);

    static IOPMPowerState myPowerStates[3];

    IOBufferMemoryDescriptor* m_rgb_buffer = nullptr;
    zkvdispfb* fbuffer = nullptr;

    // Guards fbuffer, m_rgb_buffer and the started-by mark; taken before the
    // framebuffer's gate.
    IOLock* m_lock = nullptr;
    zkvdispuc* m_started_by = nullptr;
    // The DriverModes entries that passed the checks; fixed once started.
    OSArray* m_modes = nullptr;
    UInt32 m_max_width = 640;
    UInt32 m_max_height = 480;
};
