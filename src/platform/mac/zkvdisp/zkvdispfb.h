// The virtual framebuffer: one display controller with one connection whose
// display is plugged in and out on request. It owns the graphics memory the
// system draws the extended desktop into, lists the service's modes, and
// emulates the vertical blank with a 16 ms timer on its work loop.
#pragma once

#include <atomic>

#include "os/kernel/kernel.h"
#include "zkvdisp_protocol.h"

class zkvdisp;

class zkvdispfb : public IOFramebuffer {
    OSDeclareDefaultStructors(zkvdispfb);
    typedef IOFramebuffer super;

public:
    bool init(OSDictionary* dictionary = nullptr) override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;

    IODeviceMemory* getApertureRange(IOPixelAperture aperture) override;
    IODeviceMemory* getVRAMRange() override;
    IOReturn enableController() override;
    const char* getPixelFormats() override;
    IOItemCount getDisplayModeCount() override;
    IOReturn getDisplayModes(IODisplayModeID* allDisplayModes) override;
    IOReturn getInformationForDisplayMode(IODisplayModeID displayMode, IODisplayModeInformation* info) override;
    UInt64 getPixelFormatsForDisplayMode(IODisplayModeID displayMode, IOIndex depth) override;
    IOReturn getPixelInformation(IODisplayModeID displayMode, IOIndex depth, IOPixelAperture aperture,
                                 IOPixelInformation* pixelInfo) override;
    IOReturn getCurrentDisplayMode(IODisplayModeID* displayMode, IOIndex* depth) override;
    IOReturn setDisplayMode(IODisplayModeID displayMode, IOIndex depth) override;
    IOReturn setAttribute(IOSelect attribute, uintptr_t value) override;
    IOReturn getAttribute(IOSelect attribute, uintptr_t* value) override;
    IOItemCount getConnectionCount() override;
    IOReturn setAttributeForConnection(IOIndex connectIndex, IOSelect attribute, uintptr_t value) override;
    IOReturn getAttributeForConnection(IOIndex connectIndex, IOSelect attribute, uintptr_t* value) override;
    IOReturn setCursorImage(void* cursorImage) override;
    IOReturn setCursorState(SInt32 x, SInt32 y, bool visible) override;
    bool hasDDCConnect(IOIndex connectIndex) override;
    IOReturn getDDCBlock(IOIndex connectIndex, UInt32 blockNumber, IOSelect blockType, IOOptionBits options,
                         UInt8* data, IOByteCount* length) override;
    IOReturn registerForInterruptType(IOSelect interruptType, IOFBInterruptProc proc, OSObject* target, void* ref,
                                      void** interruptRef) override;
    IOReturn unregisterInterrupt(void* interruptRef) override;
    IOReturn setInterruptState(void* interruptRef, UInt32 state) override;

    virtual IOReturn Connect(int mode);
    virtual IOReturn Disconnect();
    virtual int State();

    int currentDisplayMode() const { return m_current_display_mode; }
    // Retained for the caller; null before the controller is enabled.
    IOMemoryDescriptor* copyAuxBuffer();

protected:
    void free() override;

private:
    friend void InterruptTimer(OSObject* owner, IOTimerEventSource* sender);

    static IOReturn connectGated(OSObject* owner, void* mode, void* signature, void*, void*);
    static IOReturn disconnectGated(OSObject* owner, void* signature, void*, void*, void*);
    static IOReturn registerVBLGated(OSObject* owner, void* proc, void* target, void* ref, void*);
    static IOReturn stopTimerGated(OSObject* owner, void*, void*, void*, void*);
    void releaseTimer(const char* signature);
    void releaseMemory();

    static IOPMPowerState myPowerStates[3];

    zkvdisp* m_provider = nullptr;
    IOBufferMemoryDescriptor* graphicMem = nullptr;
    IOMemoryMap* m_aux_map = nullptr;
    UInt32 m_memory_size = 0;
    // Read without the gate by State and the information operations.
    std::atomic<bool> m_connected{false};
    UInt32 m_interval_ms = 16;
    // These four change only with the gate held, where the timer action runs.
    IOTimerEventSource* m_timer = nullptr;
    IOFBInterruptProc m_vbl_proc = nullptr;
    OSObject* m_vbl_target = nullptr;
    void* m_vbl_ref = nullptr;
    std::atomic<SInt32> m_current_display_mode{0};
    IOBufferMemoryDescriptor* m_aux_buffer = nullptr;

    IOCommandGate* m_gate = nullptr;
    // Guards graphicMem, m_aux_buffer and m_aux_map, which the system's
    // threads and the user clients read while the controller may be stopping.
    IOLock* m_memory_lock = nullptr;
};

// The action of the vertical-blank timer.
void InterruptTimer(OSObject* owner, IOTimerEventSource* sender);

// The block the display answers a DDC request with.
extern const UInt8 g_edidBase[128];
