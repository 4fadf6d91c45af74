/*
 * Presents a monitor to the system whose pixels live in ordinary memory. enableController
 * allocates that memory; Connect and Disconnect then switch the plugged-in flag and raise a
 * connect change, after which the system asks for the connection state and the modes. Mode records
 * come from the zkvdisp provider, and a timer plays the part of the vertical blank. Connection,
 * timer and handler are changed on the command gate, while a separate lock guards the memory
 * pointers. Locks nest in the order service lock, gate, memory lock.
 */
#include "zkvdispfb.h"

#include <cstring>

#include "zkvdisp.h"

OSDefineMetaClassAndStructors(zkvdispfb, IOFramebuffer);

IOPMPowerState zkvdispfb::myPowerStates[3];

// Handed out by getDDCBlock as it stands, whatever the current mode is.
const UInt8 g_edidBase[128] = {
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x1D, 0x02, 0x17, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x80, 0x00, 0x00, 0x78, 0xEE, 0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54, 0x00, 0x00, 0x00,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFD,
    0x00, 0x00, 0xC8, 0x00, 0xC8, 0x64, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0xFC, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0xC7,
};

namespace {

// Current from enableController until setDisplayMode or Connect picks another. If the personality
// has no such entry, the lookups for the current mode fail until then, and getApertureRange
// returns null.
constexpr SInt32 kStartingDisplayMode = 48;
constexpr IOByteCount kAuxBufferSize = 0x66880;  // 419968
// Added to the room for the pixel rows when enableController sizes the memory.
constexpr UInt64 kGraphicsReserve = 0xA01400;
constexpr UInt64 kPage = 4096;
// A 16.16 fixed-point number: 60 in the upper half is 60 x 65536.
constexpr IOFixed1616 kRefreshRate60Hz = 0x3C0000;

// One letter for each bit from the highest down: eight unused, then eight each of red, green and
// blue. The extra zero ends the list of formats with an empty string, as IOKit expects.
const char kPixelFormats[] = "--------RRRRRRRRGGGGGGGGBBBBBBBB\0";

// An attribute as the four bytes of its value in memory order, ended, so it
// prints as a string without reading past it.
struct AttributeText {
    // Four characters and the terminator. On a little-endian Mac the code 'abcd' prints as "dcba".
    char text[5];
    explicit AttributeText(IOSelect attribute) {
        std::memcpy(text, &attribute, 4);
        text[4] = '\0';
    }
};

// Bytes from the start of graphics memory that a mode's pixels take: its rows
// of width x 4 + 32 bytes and 128 bytes more.
UInt64 apertureSize(const ZKVDISP_MODE_INFO& mode) {
    // Widened before multiplying, so large modes do not wrap. 1920x1080 gives 1080 x 7712 + 128 =
    // 8329088 bytes.
    return UInt64(mode.height) * (UInt64(mode.width) * 4 + 32) + 128;
}

void fillPowerStates(IOPMPowerState (&states)[3]) {
    std::memset(states, 0, sizeof states);
    for (auto& s : states) s.version = kIOPMPowerStateVersion1;
    states[1].inputPowerRequirement = kIOPMPowerOn;
    states[2].capabilityFlags = kIOPMDeviceUsable;
    states[2].outputPowerCharacter = kIOPMPowerOn;
    states[2].inputPowerRequirement = kIOPMPowerOn;
}

}  // namespace

bool zkvdispfb::init(OSDictionary* dictionary) {
    const bool ret = super::init(dictionary);
    IOLog("%s super::init, ret: %d\n", __PRETTY_FUNCTION__, ret);
    if (!ret) return false;
    // Created here and not in start, because enableController, stop and the memory getters all
    // take it.
    m_memory_lock = IOLockAlloc();
    return m_memory_lock != nullptr;
}

void zkvdispfb::free() {
    IOLog("%s super::free\n", __PRETTY_FUNCTION__);
    // Must come before the lock is freed, since it takes that lock. After a normal stop the
    // pointers are already null and this does nothing.
    releaseMemory();
    OSSafeReleaseNULL(m_gate);
    if (m_memory_lock) IOLockFree(m_memory_lock);
    m_memory_lock = nullptr;
    super::free();
}

bool zkvdispfb::start(IOService* provider) {
    IOLog("%s provider: %p\n", __PRETTY_FUNCTION__, static_cast<void*>(provider));
    // The mode list and the size limits come from the provider, so a provider of another class is
    // refused.
    zkvdisp* service = OSDynamicCast(zkvdisp, provider);
    if (!service) return false;
    // Set before super::start so that any override reached from there can already look up modes;
    // cleared again on both failure paths.
    m_provider = service;
    if (!super::start(provider)) {
        m_provider = nullptr;
        return false;
    }
    m_connected = false;
    m_timer = nullptr;
    // The gate needs the work loop, which is available once super::start has succeeded. A failure
    // here undoes that start, because without the gate neither connecting nor the interrupt
    // handler can work.
    m_gate = IOCommandGate::commandGate(this);
    if (!m_gate || getWorkLoop()->addEventSource(m_gate) != kIOReturnSuccess) {
        OSSafeReleaseNULL(m_gate);
        super::stop(provider);
        m_provider = nullptr;
        return false;
    }
    return true;
}

void zkvdispfb::stop(IOService* provider) {
    IOLockLock(m_memory_lock);
    IOLog("%s provider: %p, graphicMem: %p\n", __PRETTY_FUNCTION__, static_cast<void*>(provider),
          static_cast<void*>(graphicMem));
    IOLockUnlock(m_memory_lock);
    super::stop(provider);
    // The timer goes before the memory: its handler may still be drawing.
    if (m_gate) {
        // Running on the gate means that no timer handler is active while the timer is taken down.
        // The gate itself can leave the work loop only after this.
        m_gate->runAction(&zkvdispfb::stopTimerGated);
        getWorkLoop()->removeEventSource(m_gate);
        OSSafeReleaseNULL(m_gate);
    }
    releaseMemory();
}

// Releases the map before the buffer it maps. The pointers become null under the lock, so the
// getters return null from then on and a second call is harmless.
void zkvdispfb::releaseMemory() {
    IOLockLock(m_memory_lock);
    OSSafeReleaseNULL(m_aux_map);
    OSSafeReleaseNULL(m_aux_buffer);
    OSSafeReleaseNULL(graphicMem);
    IOLockUnlock(m_memory_lock);
}

// Runs on the gate. Besides the timer it drops the registered handler, so nothing can call into a
// target that may be gone after the stop. The null signature leaves out the log line.
IOReturn zkvdispfb::stopTimerGated(OSObject* owner, void*, void*, void*, void*) {
    auto* self = OSDynamicCast(zkvdispfb, owner);
    if (!self) return kIOReturnBadArgument;
    self->m_connected = false;
    self->releaseTimer(nullptr);
    self->m_vbl_proc = nullptr;
    self->m_vbl_target = nullptr;
    self->m_vbl_ref = nullptr;
    return kIOReturnSuccess;
}

// Call this on the gate only: the timer fires on the same work loop, so its handler cannot run
// during the removal. A null m_timer means that no timer exists, and connectGated uses that to
// decide whether to create one.
void zkvdispfb::releaseTimer(const char* signature) {
    if (!m_timer) return;
    m_timer->cancelTimeout();
    if (IOWorkLoop* loop = getWorkLoop()) loop->removeEventSource(m_timer);
    m_timer->release();
    m_timer = nullptr;
    if (signature) IOLog("%s interrupt stopped\n", signature);
}

// Allocates the pixel memory and the auxiliary buffer, then registers for power management.
// Everything is held in local variables until all of it has succeeded, so a failure leaves the
// members unchanged.
IOReturn zkvdispfb::enableController() {
    IOLog("%s ==>\n", __PRETTY_FUNCTION__);
    if (!m_provider) {
        IOLog("%s <==\n", __PRETTY_FUNCTION__);
        return kIOReturnNotReady;
    }
    const UInt64 height = m_provider->getMaxHeight();
    const UInt64 width = m_provider->getMaxWidth();
    // Rows are counted with 1024 spare bytes, more than the 32 that a mode uses, so each accepted
    // mode's aperture fits. For 1920x1080 this is 9400320 + 10490880 = 19891200 bytes.
    UInt64 size = height * (width * 4 + 1024) + kGraphicsReserve;
    // Rounds up to whole pages: 19891200 bytes are 4856.25 pages, so 4857 pages or 19894272 bytes
    // are taken.
    size = (size + kPage - 1) / kPage * kPage;
    m_current_display_mode = kStartingDisplayMode;

    IOBufferMemoryDescriptor* memory = nullptr;
    IOBufferMemoryDescriptor* aux = nullptr;
    IOMemoryMap* auxMap = nullptr;
    // The size is kept in 32 bits. A larger one allocates nothing, and the null pointers lead into
    // the failure branch below.
    if (size <= UINT32_MAX) {
        m_memory_size = static_cast<UInt32>(size);
        memory = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, m_memory_size, kPage);
        aux = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, kAuxBufferSize);
        auxMap = aux ? aux->map() : nullptr;
    }
    IOLog("%s memory size: %llu\n", __PRETTY_FUNCTION__, static_cast<unsigned long long>(size));
    if (!memory || !aux || !auxMap) {
        // Without its memory the controller cannot show anything: nothing is
        // kept, and the enable fails.
        IOLog("%s allocate error\n", __PRETTY_FUNCTION__);
        OSSafeReleaseNULL(auxMap);
        OSSafeReleaseNULL(aux);
        OSSafeReleaseNULL(memory);
        IOLog("%s <==\n", __PRETTY_FUNCTION__);
        return kIOReturnNoMemory;
    }
    // All three appear together. A non-null graphicMem is also the sign by which connectGated
    // knows that the controller is enabled.
    IOLockLock(m_memory_lock);
    graphicMem = memory;
    m_aux_buffer = aux;
    m_aux_map = auxMap;
    IOLockUnlock(m_memory_lock);

    fillPowerStates(myPowerStates);
    registerPowerDriver(this, myPowerStates, 3);
    temporaryPowerClampOn();
    changePowerStateTo(2);
    m_provider->setProperty("IOPMIsPowerManaged", true);

    IOLog("%s <==\n", __PRETTY_FUNCTION__);
    return kIOReturnSuccess;
}

// The caller receives its own reference, or null before the memory exists. Retaining under the
// lock keeps releaseMemory from freeing the object in between.
IODeviceMemory* zkvdispfb::getVRAMRange() {
    IOLockLock(m_memory_lock);
    IODeviceMemory* range = graphicMem;
    if (range) {
        range->retain();
        IOLog("%s retainCount: %d\n", __PRETTY_FUNCTION__, range->getRetainCount());
    }
    IOLockUnlock(m_memory_lock);
    return range;
}

// The kind of aperture is only logged; the answer is the start of graphics memory, as long as the
// current mode needs. Because the length follows the mode, a caller must ask again after a mode
// change. The result belongs to the caller.
IODeviceMemory* zkvdispfb::getApertureRange(IOPixelAperture aperture) {
    IOLog("%s aperture: %d\n", __PRETTY_FUNCTION__, aperture);
    ZKVDISP_MODE_INFO mode = {};
    if (!m_provider || m_provider->getmodeInfo(static_cast<unsigned>(currentDisplayMode()), &mode) != kIOReturnSuccess)
        return nullptr;
    IOLockLock(m_memory_lock);
    IODeviceMemory* range = graphicMem ? IODeviceMemory::withSubRange(graphicMem, 0, apertureSize(mode)) : nullptr;
    IOLockUnlock(m_memory_lock);
    return range;
}

// Retained for the caller under the lock, for the same reason as in getVRAMRange.
IOMemoryDescriptor* zkvdispfb::copyAuxBuffer() {
    IOLockLock(m_memory_lock);
    IOMemoryDescriptor* aux = m_aux_buffer;
    if (aux) aux->retain();
    IOLockUnlock(m_memory_lock);
    return aux;
}

const char* zkvdispfb::getPixelFormats() {
    IOLog("%s fmts: %s\n", __PRETTY_FUNCTION__, kPixelFormats);
    return kPixelFormats;
}

namespace {

// Whether the driver has a readable record for that mode number.
bool usableMode(zkvdisp* provider, unsigned mode) {
    // False for number 0, for a number past the list and for an entry the service refused.
    ZKVDISP_MODE_INFO info = {};
    return provider && provider->getmodeInfo(mode, &info) == kIOReturnSuccess;
}

}  // namespace

// The system is offered the usable modes only, under their own numbers.
IOItemCount zkvdispfb::getDisplayModeCount() {
    const IOItemCount all = m_provider ? m_provider->getModeCount() : 0;
    IOItemCount count = 0;
    for (IOItemCount i = 1; i <= all; ++i) count += usableMode(m_provider, i) ? 1 : 0;
    IOLog("%s displayModeCount: %u\n", __PRETTY_FUNCTION__, count);
    return count;
}

// No array size is passed in: the array must have room for getDisplayModeCount numbers. Gaps in
// the numbering are kept, because the number is the key for later lookups.
IOReturn zkvdispfb::getDisplayModes(IODisplayModeID* allDisplayModes) {
    IOLog("%s ==>\n", __PRETTY_FUNCTION__);
    if (!allDisplayModes) {
        IOLog("%s <==\n", __PRETTY_FUNCTION__);
        return kIOReturnBadArgument;
    }
    const IOItemCount count = m_provider ? m_provider->getModeCount() : 0;
    IOItemCount listed = 0;
    for (IOItemCount i = 1; i <= count; ++i)
        if (usableMode(m_provider, i)) allDisplayModes[listed++] = static_cast<IODisplayModeID>(i);
    IOLog("%s <==\n", __PRETTY_FUNCTION__);
    return kIOReturnSuccess;
}

IOReturn zkvdispfb::getInformationForDisplayMode(IODisplayModeID displayMode, IODisplayModeInformation* info) {
    ZKVDISP_MODE_INFO mode = {};
    const IOReturn found =
        m_provider ? m_provider->getmodeInfo(static_cast<unsigned>(displayMode), &mode) : kIOReturnNotReady;
    IOLog("%s m_current_display_mode: %d, displayMode: %d, width: %u, height: %u, flags: %u\n", __PRETTY_FUNCTION__,
          currentDisplayMode(), displayMode, mode.width, mode.height, mode.flags);
    // The mode is judged before the output pointer, so an unknown mode gives
    // kIOReturnUnsupportedMode even with a null info.
    if (found != kIOReturnSuccess) return kIOReturnUnsupportedMode;
    if (!info) return kIOReturnBadArgument;
    std::memset(info, 0, sizeof *info);
    info->nominalWidth = mode.width;
    info->nominalHeight = mode.height;
    info->refreshRate = kRefreshRate60Hz;
    // The highest depth index is 0, so there is one depth per mode; getPixelInformation and
    // setDisplayMode reject any other index.
    info->maxDepthIndex = 0;
    info->flags = mode.flags;
    return kIOReturnSuccess;
}

UInt64 zkvdispfb::getPixelFormatsForDisplayMode(IODisplayModeID displayMode, IOIndex depth) {
    IOLog("%s displayMode: %d, depth: %d, func deprecated\n", __PRETTY_FUNCTION__, displayMode, depth);
    return 0;
}

IOReturn zkvdispfb::getPixelInformation(IODisplayModeID displayMode, IOIndex depth, IOPixelAperture aperture,
                                        IOPixelInformation* pixelInfo) {
    IOLog("%s displayMode: %d, depth: %d, aperture: %d\n", __PRETTY_FUNCTION__, displayMode, depth, aperture);
    ZKVDISP_MODE_INFO mode = {};
    if (depth != 0 || !m_provider ||
        m_provider->getmodeInfo(static_cast<unsigned>(displayMode), &mode) != kIOReturnSuccess) {
        IOLog("%s mode not supported\n", __PRETTY_FUNCTION__);
        return kIOReturnUnsupportedMode;
    }
    IOLog("%s m_current_display_mode: %d, displayMode: %d, width: %u, height: %u, flags: %u\n", __PRETTY_FUNCTION__,
          currentDisplayMode(), displayMode, mode.width, mode.height, mode.flags);
    if (!pixelInfo) return kIOReturnBadArgument;
    std::memset(pixelInfo, 0, sizeof *pixelInfo);
    // This stride has to agree with apertureSize and with the copy in zkvdisp::UpdateMemory;
    // changing one alone would shear the picture or overrun the aperture. At width 1280 it is 5152
    // bytes.
    pixelInfo->bytesPerRow = mode.width * 4 + 32;
    pixelInfo->bytesPerPlane = 0;
    pixelInfo->bitsPerPixel = 32;
    pixelInfo->pixelType = kIORGBDirectPixels;
    pixelInfo->componentCount = 3;
    pixelInfo->bitsPerComponent = 8;
    // The masks describe the same layout as kPixelFormats, with red in the third byte from the
    // bottom and blue in the lowest.
    pixelInfo->componentMasks[0] = 0xFF0000;
    pixelInfo->componentMasks[1] = 0x00FF00;
    pixelInfo->componentMasks[2] = 0x0000FF;
    // One byte less than the field is copied, so the zero left by the memset ends the text.
    std::strncpy(pixelInfo->pixelFormat, kPixelFormats, sizeof pixelInfo->pixelFormat - 1);
    pixelInfo->activeWidth = mode.width;
    pixelInfo->activeHeight = mode.height;
    return kIOReturnSuccess;
}

IOReturn zkvdispfb::getCurrentDisplayMode(IODisplayModeID* displayMode, IOIndex* depth) {
    const SInt32 current = currentDisplayMode();
    ZKVDISP_MODE_INFO mode = {};
    // The record is fetched for the log line only, so its result is not tested; a mode without a
    // record is logged with zeros.
    if (m_provider) m_provider->getmodeInfo(static_cast<unsigned>(current), &mode);
    IOLog("%s m_current_display_mode: %d, width: %u, height: %u, flags: %u\n", __PRETTY_FUNCTION__, current, mode.width,
          mode.height, mode.flags);
    if (!displayMode || !depth) return kIOReturnBadArgument;
    *displayMode = current;
    *depth = 0;
    return kIOReturnSuccess;
}

IOReturn zkvdispfb::setDisplayMode(IODisplayModeID displayMode, IOIndex depth) {
    IOLog("%s m_current_display_mode: %d, displayMode: %d, depth: %d\n", __PRETTY_FUNCTION__, currentDisplayMode(),
          displayMode, depth);
    // The test for less than 1 comes before the cast to unsigned, which would turn a negative
    // number into a large one. A refused mode leaves the current one in place.
    if (displayMode < 1 || !usableMode(m_provider, static_cast<unsigned>(displayMode)) || depth != 0) {
        IOLog("%s invalid mode\n", __PRETTY_FUNCTION__);
        return kIOReturnUnsupportedMode;
    }
    // No memory is reallocated: the buffer already fits the largest mode, and only the number that
    // the size and stride lookups use changes.
    m_current_display_mode = displayMode;
    deliverFramebufferNotification(kIOFBNotifyDisplayModeWillChange);
    deliverFramebufferNotification(kIOFBNotifyDisplayModeDidChange);
    return kIOReturnSuccess;
}

IOReturn zkvdispfb::setAttribute(IOSelect attribute, uintptr_t value) {
    IOLog("%s ==>\n", __PRETTY_FUNCTION__);
    const AttributeText name(attribute);
    IOLog("%s attribute: %s, value: %p\n", __PRETTY_FUNCTION__, name.text, reinterpret_cast<void*>(value));
    IOReturn ret;
    if (attribute == kIOPowerAttribute) {
        void* const one = reinterpret_cast<void*>(1);
        // Zero means off and anything else on. There is no hardware to switch, so the request is
        // answered by telling listeners that the change is coming and has happened.
        if (value >= 1) {
            deliverFramebufferNotification(kIOFBNotifyWillPowerOn, one);
            deliverFramebufferNotification(kIOFBNotifyDidPowerOn, one);
        } else {
            deliverFramebufferNotification(kIOFBNotifyWillPowerOff, one);
            deliverFramebufferNotification(kIOFBNotifyDidPowerOff, one);
        }
        ret = kIOReturnSuccess;
    } else {
        ret = super::setAttribute(attribute, value);
        IOLog("%s super::setAttribute, attribute: %s, value: %lx\n", __PRETTY_FUNCTION__, name.text,
              static_cast<unsigned long>(value));
    }
    IOLog("%s <== ret: %x\n", __PRETTY_FUNCTION__, static_cast<unsigned>(ret));
    return ret;
}

IOReturn zkvdispfb::getAttribute(IOSelect attribute, uintptr_t* value) {
    IOLog("%s ==>\n", __PRETTY_FUNCTION__);
    const AttributeText name(attribute);
    IOLog("%s attribute: %s, value: %p, *value: %lu\n", __PRETTY_FUNCTION__, name.text, static_cast<void*>(value),
          static_cast<unsigned long>(value ? *value : 0));
    IOReturn ret;
    if (attribute == kIOHardwareCursorAttribute) {
        // Reports that a hardware cursor is present. setCursorImage and setCursorState go with
        // this: they accept each request and draw nothing.
        if (value) *value = 1;
        ret = kIOReturnSuccess;
    } else {
        ret = super::getAttribute(attribute, value);
        if (value)
            IOLog("%s super::getAttribute, attribute: %s, value: %lx\n", __PRETTY_FUNCTION__, name.text,
                  static_cast<unsigned long>(*value));
        else
            IOLog("%s super::getAttribute, attribute: %s, value: NULL\n", __PRETTY_FUNCTION__, name.text);
    }
    IOLog("%s <== ret: %x\n", __PRETTY_FUNCTION__, static_cast<unsigned>(ret));
    return ret;
}

// With a single connection, the attributes answered by this class ignore connectIndex; it matters
// only where a call goes on to the base class.
IOItemCount zkvdispfb::getConnectionCount() {
    IOLog("%s always return 1\n", __PRETTY_FUNCTION__);
    return 1;
}

IOReturn zkvdispfb::setAttributeForConnection(IOIndex connectIndex, IOSelect attribute, uintptr_t value) {
    IOLog("%s ==>\n", __PRETTY_FUNCTION__);
    const AttributeText name(attribute);
    IOLog("%s connectIndex: %d, attribute: %s, value: %p\n", __PRETTY_FUNCTION__, connectIndex, name.text,
          reinterpret_cast<void*>(value));
    IOReturn ret;
    switch (attribute) {
        case kConnectionBlueGammaScale:
        case kConnectionGreenGammaScale:
        case kConnectionRedGammaScale:
        case kConnectionPower:
            // Gamma scales and connection power are accepted without effect, so the caller does
            // not see an error for a display that has no such controls.
            ret = kIOReturnSuccess;
            break;
        case kConnectionPanelTimingDisable:
            IOLog("%s kConnectionPanelTimingDisable\n", __PRETTY_FUNCTION__);
            ret = kIOReturnSuccess;
            break;
        default:
            // Anything not listed above keeps the base class's behaviour and result.
            ret = super::setAttributeForConnection(connectIndex, attribute, value);
            IOLog("%s super::setAttributeForConnection, connectIndex: %x, attribute: %s, value: %lx\n",
                  __PRETTY_FUNCTION__, static_cast<unsigned>(connectIndex), name.text,
                  static_cast<unsigned long>(value));
            break;
    }
    IOLog("%s <== ret: %x\n", __PRETTY_FUNCTION__, static_cast<unsigned>(ret));
    return ret;
}

IOReturn zkvdispfb::getAttributeForConnection(IOIndex connectIndex, IOSelect attribute, uintptr_t* value) {
    IOLog("%s ==>\n", __PRETTY_FUNCTION__);
    const AttributeText name(attribute);
    IOLog("%s connectIndex: %x, attribute: %s, value: %p, *value: %lu\n", __PRETTY_FUNCTION__,
          static_cast<unsigned>(connectIndex), name.text, static_cast<void*>(value),
          static_cast<unsigned long>(value ? *value : 0));
    IOReturn ret;
    if (attribute == kConnectionCheckEnable || attribute == kConnectionEnable) {
        // This is how plugging in becomes visible: after Connect or Disconnect raises a connect
        // change, the system asks here and gets 1 or 0.
        const bool connected = m_connected;
        IOLog("%s connected: %d\n", __PRETTY_FUNCTION__, connected);
        if (value)
            *value = connected ? 1 : 0;
        else
            IOLog("%s value == NULL\n", __PRETTY_FUNCTION__);
        ret = kIOReturnSuccess;
    } else if (attribute == kConnectionHandleDDCPresent) {
        if (value) *value = 0;
        ret = kIOReturnSuccess;
    } else {
        ret = super::getAttributeForConnection(connectIndex, attribute, value);
        if (value)
            IOLog("%s super::getAttributeForConnection, connectIndex: %x, attribute: %s, *value: %lx\n",
                  __PRETTY_FUNCTION__, static_cast<unsigned>(connectIndex), name.text,
                  static_cast<unsigned long>(*value));
        else
            IOLog("%s super::getAttributeForConnection, connectIndex: %x, attribute: %s, value: NULL\n",
                  __PRETTY_FUNCTION__, static_cast<unsigned>(connectIndex), name.text);
    }
    IOLog("%s <== ret: %x\n", __PRETTY_FUNCTION__, static_cast<unsigned>(ret));
    return ret;
}

IOReturn zkvdispfb::setCursorImage(void*) {
    return kIOReturnSuccess;
}

IOReturn zkvdispfb::setCursorState(SInt32, SInt32, bool) {
    return kIOReturnSuccess;
}

// True for any index and also while unplugged; the identification data is fixed and needs no
// cable.
bool zkvdispfb::hasDDCConnect(IOIndex connectIndex) {
    IOLog("%s connectIndex: %d\n", __PRETTY_FUNCTION__, connectIndex);
    return true;
}

IOReturn zkvdispfb::getDDCBlock(IOIndex connectIndex, UInt32 blockNumber, IOSelect blockType, IOOptionBits options,
                                UInt8* data, IOByteCount* length) {
    IOLog("%s connectIndex: %d, blockNumber: %u, blockType: %u, options: %u\n", __PRETTY_FUNCTION__, connectIndex,
          blockNumber, blockType, options);
    // Without a length the room behind data is unknown: nothing is copied.
    if (!data || !length) {
        IOLog("%s data is null. return kIOReturnBadArgument.\n", __PRETTY_FUNCTION__);
        return kIOReturnBadArgument;
    }
    // Length is both input and output: room for 64 bytes yields 64, room for 256 yields the 128
    // that exist. Block number and type are logged and do not affect the answer.
    const IOByteCount n = *length < sizeof g_edidBase ? *length : sizeof g_edidBase;
    std::memcpy(data, g_edidBase, n);
    *length = n;
    return kIOReturnSuccess;
}

// Only the vertical blank is offered. The gate exists between a successful start and stop; outside
// that time the request is answered with kIOReturnNotReady.
IOReturn zkvdispfb::registerForInterruptType(IOSelect interruptType, IOFBInterruptProc proc, OSObject* target,
                                             void* ref, void** interruptRef) {
    IOLog("%s interruptType: %u, proc: %p, target: %p, ref: %p, interruptRef: %p\n", __PRETTY_FUNCTION__, interruptType,
          reinterpret_cast<void*>(proc), static_cast<void*>(target), ref, static_cast<void*>(interruptRef));
    if (interruptType != kIOFBVBLInterruptType) return kIOReturnUnsupported;
    if (!m_gate) return kIOReturnNotReady;
    return m_gate->runAction(&zkvdispfb::registerVBLGated, reinterpret_cast<void*>(proc), target, ref);
}

// The three fields are replaced together on the gate, so the timer never pairs a new handler with
// an old target. There is one slot: a new registration replaces the previous one.
IOReturn zkvdispfb::registerVBLGated(OSObject* owner, void* proc, void* target, void* ref, void*) {
    auto* self = OSDynamicCast(zkvdispfb, owner);
    if (!self) return kIOReturnBadArgument;
    self->m_vbl_proc = reinterpret_cast<IOFBInterruptProc>(proc);
    self->m_vbl_target = static_cast<OSObject*>(target);
    self->m_vbl_ref = ref;
    return kIOReturnSuccess;
}

IOReturn zkvdispfb::unregisterInterrupt(void* interruptRef) {
    IOLog("%s interruptRef: %p\n", __PRETTY_FUNCTION__, interruptRef);
    if (!m_gate) return kIOReturnNotReady;
    // Runs the registration action with its arguments left at null, which empties the slot. As
    // there is only one handler, interruptRef is not needed to find it.
    return m_gate->runAction(&zkvdispfb::registerVBLGated);
}

IOReturn zkvdispfb::setInterruptState(void*, UInt32) {
    return kIOReturnUnsupported;
}

IOReturn zkvdispfb::Connect(int mode) {
    if (!m_gate) return kIOReturnNotReady;
    // The mode number travels inside the pointer argument itself and is converted back in
    // connectGated. The function's signature goes along so that the log lines name Connect.
    return m_gate->runAction(&zkvdispfb::connectGated, reinterpret_cast<void*>(static_cast<intptr_t>(mode)),
                             const_cast<char*>(__PRETTY_FUNCTION__));
}

// Runs on the gate. All checks come before the first change, so a refused connect leaves the mode,
// the flag and the timer as they were. Connecting again while plugged in switches to the new mode.
IOReturn zkvdispfb::connectGated(OSObject* owner, void* modeArg, void* signatureArg, void*, void*) {
    auto* self = OSDynamicCast(zkvdispfb, owner);
    if (!self) return kIOReturnBadArgument;
    const int mode = static_cast<int>(reinterpret_cast<intptr_t>(modeArg));
    const char* signature = static_cast<const char*>(signatureArg);
    IOLog("%s ==>\n", signature);

    IOLockLock(self->m_memory_lock);
    const bool enabled = self->graphicMem != nullptr;
    IOLockUnlock(self->m_memory_lock);
    if (!enabled) {
        // Until the controller holds its memory there is nothing to show.
        IOLog("%s controller not enabled\n", signature);
        return kIOReturnNotReady;
    }

    ZKVDISP_MODE_INFO info = {};
    // getmodeInfo must not take the service's m_lock, because StartFramebuffer already holds it on
    // the way here. A negative mode becomes a huge unsigned number and fails the range check.
    const IOReturn found = self->m_provider->getmodeInfo(static_cast<unsigned>(mode), &info);
    if (found != kIOReturnSuccess) {
        IOLog("%s failed to get mode info, ret: %x\n", signature, static_cast<unsigned>(found));
        return kIOReturnBadArgument;
    }
    IOLog("%s mode: %x, width: %u, height: %u, flags: %u\n", signature, static_cast<unsigned>(mode), info.width,
          info.height, info.flags);
    self->m_current_display_mode = mode;
    self->m_connected = true;

    // A timer left from an earlier connect keeps running, so a change of mode does not interrupt
    // the vertical blank or start a second timer.
    if (self->m_timer) {
        IOLog("%s interrupt already started\n", signature);
    } else {
        // Whole milliseconds only: 16 ms gives at most 62.5 ticks a second, close to the 60 Hz
        // that the modes report.
        self->m_interval_ms = 16;
        IOTimerEventSource* timer = IOTimerEventSource::timerEventSource(self, InterruptTimer);
        IOWorkLoop* loop = self->getWorkLoop();
        // A timer that cannot be created does not fail the connect: the display is plugged in but
        // delivers no vertical blanks.
        if (!timer || !loop) {
            IOLog("%s failed to create timer event\n", signature);
            OSSafeReleaseNULL(timer);
        } else {
            self->m_timer = timer;
            const IOReturn added = loop->addEventSource(timer);
            IOLog("%s addEventSource, kRet: %d\n", signature, added);
            if (added == kIOReturnSuccess) {
                // The timeout fires once; InterruptTimer sets it again after each tick.
                timer->setTimeoutMS(self->m_interval_ms);
                timer->enable();
                IOLog("%s interrupt started\n", signature);
            }
        }
    }
    // Comes after the mode and the flag are set, because the system reads both in response.
    IOFramebuffer::connectChangeInterrupt(self, nullptr);
    IOLog("%s <==\n", signature);
    return kIOReturnSuccess;
}

IOReturn zkvdispfb::Disconnect() {
    if (!m_gate) return kIOReturnNotReady;
    return m_gate->runAction(&zkvdispfb::disconnectGated, const_cast<char*>(__PRETTY_FUNCTION__));
}

IOReturn zkvdispfb::disconnectGated(OSObject* owner, void* signature, void*, void*, void*) {
    auto* self = OSDynamicCast(zkvdispfb, owner);
    if (!self) return kIOReturnBadArgument;
    // A second disconnect reports kIOReturnNotOpen and raises no connect change.
    // zkvdisp::StopFramebuffer passes that result on to its client.
    if (!self->m_connected) return kIOReturnNotOpen;
    // Cleared before the notification, so the query that follows already sees the display
    // unplugged. The mode number is kept.
    self->m_connected = false;
    self->releaseTimer(static_cast<const char*>(signature));
    IOFramebuffer::connectChangeInterrupt(self, nullptr);
    return kIOReturnSuccess;
}

// Zero can stand for unplugged because mode numbers start at 1.
int zkvdispfb::State() {
    return m_connected ? currentDisplayMode() : 0;
}

// Called on the work loop, in turn with the gated actions, so the handler, its target and the
// timer cannot change during a tick. The next timeout is set after the handler returns, so a slow
// handler stretches the interval and ticks do not pile up.
void InterruptTimer(OSObject* owner, IOTimerEventSource* sender) {
    auto* fb = OSDynamicCast(zkvdispfb, owner);
    if (!fb || !sender) return;
    // Without a handler the timer is left idle; it runs again only after the
    // next connect creates a new one.
    if (fb->m_vbl_proc) {
        fb->m_vbl_proc(fb->m_vbl_target, fb->m_vbl_ref);
        sender->setTimeoutMS(fb->m_interval_ms);
    }
}
