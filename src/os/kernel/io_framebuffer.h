// The framebuffer family: the base of every display controller. The
// machine's graphics stack opens (enables) a framebuffer once it has started,
// asks it for modes, pixel layout and attributes, registers for its vertical
// blank, and re-reads its connection whenever the framebuffer signals a
// connection change. The base answers what a controller does not:
// attributes are unsupported, there is one connection, no DDC and no
// interrupts. Notifications a framebuffer delivers and the connection changes
// it signals are recorded and passed to the graphics stack.
#pragma once

#include <mutex>
#include <vector>

#include "io_memory.h"
#include "io_service.h"

class IOWorkLoop;

typedef SInt32 IODisplayModeID;
typedef SInt32 IOPixelAperture;
typedef char IOPixelEncoding[64];

constexpr IOPixelAperture kIOFBSystemAperture = 0;

struct IODisplayModeInformation {
    UInt32 nominalWidth;
    UInt32 nominalHeight;
    IOFixed1616 refreshRate;
    IOIndex maxDepthIndex;
    UInt32 flags;
    UInt32 reserved[4];
};
static_assert(sizeof(IODisplayModeInformation) == 36);

constexpr UInt32 kIORGBDirectPixels = 2;
constexpr int kIOMaxPixelBits = 64;

struct IOPixelInformation {
    UInt32 bytesPerRow;
    UInt32 bytesPerPlane;
    UInt32 bitsPerPixel;
    UInt32 pixelType;
    UInt32 componentCount;
    UInt32 bitsPerComponent;
    UInt32 componentMasks[8 * 2];
    IOPixelEncoding pixelFormat;
    IOOptionBits flags;
    UInt32 activeWidth;
    UInt32 activeHeight;
    UInt32 reserved[2];
};
static_assert(sizeof(IOPixelInformation) == 172);

typedef void (*IOFBInterruptProc)(OSObject* target, void* ref);

// Interrupt types.
constexpr IOSelect kIOFBVBLInterruptType = fourCharCode("vbl ");
constexpr IOSelect kIOFBConnectInterruptType = fourCharCode("dci ");

// Framebuffer attributes.
constexpr IOSelect kIOHardwareCursorAttribute = fourCharCode("crsr");
constexpr IOSelect kIOPowerAttribute = fourCharCode("powr");

// Connection attributes.
constexpr IOSelect kConnectionEnable = fourCharCode("enab");
constexpr IOSelect kConnectionCheckEnable = fourCharCode("cena");
constexpr IOSelect kConnectionHandleDDCPresent = fourCharCode("hddc");
constexpr IOSelect kConnectionRedGammaScale = fourCharCode("rgsc");
constexpr IOSelect kConnectionGreenGammaScale = fourCharCode("ggsc");
constexpr IOSelect kConnectionBlueGammaScale = fourCharCode("bgsc");
constexpr IOSelect kConnectionPower = fourCharCode("powr");
constexpr IOSelect kConnectionPanelTimingDisable = fourCharCode("pnlt");

// Notifications a framebuffer delivers to the graphics stack.
constexpr IOIndex kIOFBNotifyDisplayModeWillChange = 1;
constexpr IOIndex kIOFBNotifyDisplayModeDidChange = 2;
constexpr IOIndex kIOFBNotifyDidPowerOff = 5;
constexpr IOIndex kIOFBNotifyWillPowerOn = 6;
constexpr IOIndex kIOFBNotifyWillPowerOff = 7;
constexpr IOIndex kIOFBNotifyDidPowerOn = 8;

// Display-mode flags the graphics stack reads.
constexpr UInt32 kDisplayModeDefaultFlag = 0x00000004;

class IOFramebuffer;

namespace os::kernel {

// The machine's graphics stack as a framebuffer sees it. Calls may come with
// the framebuffer's gate held, so an implementation must not wait there for
// anything that needs the framebuffer.
class GraphicsStack {
public:
    virtual ~GraphicsStack() = default;
    virtual void framebufferStarted(IOFramebuffer* framebuffer) = 0;
    virtual void framebufferStopping(IOFramebuffer* framebuffer) = 0;
    virtual void connectionChanged(IOFramebuffer* framebuffer) = 0;
    virtual void notificationDelivered(IOFramebuffer* framebuffer, IOIndex event, void* info) = 0;
};

void setGraphicsStack(GraphicsStack* stack);

struct FramebufferNotification {
    IOIndex event;
    void* info;
    bool operator==(const FramebufferNotification&) const = default;
};

}  // namespace os::kernel

class IOFramebuffer : public IOService {
    OSDeclareDefaultStructors(IOFramebuffer);

public:
    // Creates the framebuffer's work loop and tells the graphics stack.
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    IOWorkLoop* getWorkLoop() const override;

    // What the graphics stack calls once to bring the controller up; the
    // controller's enableController result.
    IOReturn open();
    bool isOpen() const;

    virtual IOReturn enableController();
    virtual IODeviceMemory* getApertureRange(IOPixelAperture aperture);
    virtual IODeviceMemory* getVRAMRange();
    virtual const char* getPixelFormats();
    virtual IOItemCount getDisplayModeCount();
    virtual IOReturn getDisplayModes(IODisplayModeID* allDisplayModes);
    virtual IOReturn getInformationForDisplayMode(IODisplayModeID displayMode, IODisplayModeInformation* info);
    virtual UInt64 getPixelFormatsForDisplayMode(IODisplayModeID displayMode, IOIndex depth);
    virtual IOReturn getPixelInformation(IODisplayModeID displayMode, IOIndex depth, IOPixelAperture aperture,
                                         IOPixelInformation* pixelInfo);
    virtual IOReturn getCurrentDisplayMode(IODisplayModeID* displayMode, IOIndex* depth);
    virtual IOReturn setDisplayMode(IODisplayModeID displayMode, IOIndex depth);
    virtual IOReturn setAttribute(IOSelect attribute, uintptr_t value);
    virtual IOReturn getAttribute(IOSelect attribute, uintptr_t* value);
    virtual IOItemCount getConnectionCount();
    virtual IOReturn setAttributeForConnection(IOIndex connectIndex, IOSelect attribute, uintptr_t value);
    virtual IOReturn getAttributeForConnection(IOIndex connectIndex, IOSelect attribute, uintptr_t* value);
    virtual IOReturn setCursorImage(void* cursorImage);
    virtual IOReturn setCursorState(SInt32 x, SInt32 y, bool visible);
    virtual bool hasDDCConnect(IOIndex connectIndex);
    virtual IOReturn getDDCBlock(IOIndex connectIndex, UInt32 blockNumber, IOSelect blockType, IOOptionBits options,
                                 UInt8* data, IOByteCount* length);
    virtual IOReturn registerForInterruptType(IOSelect interruptType, IOFBInterruptProc proc, OSObject* target,
                                              void* ref, void** interruptRef);
    virtual IOReturn unregisterInterrupt(void* interruptRef);
    virtual IOReturn setInterruptState(void* interruptRef, UInt32 state);

    // Tells the graphics stack that something about the display changed.
    IOReturn deliverFramebufferNotification(IOIndex event, void* info = nullptr);
    // A display was plugged in or out: the graphics stack reads the connection again.
    static void connectChangeInterrupt(IOFramebuffer* framebuffer, void* delay);

    std::vector<os::kernel::FramebufferNotification> recordedNotifications() const;
    void clearRecordedNotifications();
    unsigned connectChangeCount() const;

protected:
    void free() override;

private:
    IOWorkLoop* workLoop_ = nullptr;
    mutable std::mutex recordLock_;
    std::vector<os::kernel::FramebufferNotification> notifications_;
    unsigned connectChanges_ = 0;
    bool open_ = false;
    IOReturn openResult_ = kIOReturnNotOpen;
};
