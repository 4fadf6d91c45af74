/*
 * Runs the virtual display's kernel service and passes user-client requests on to its framebuffer.
 * On start it turns the personality into size limits and a mode list, sets up power management,
 * registers itself and, if the personality asks for it, builds the framebuffer by hand. Client
 * calls then take m_lock, find the framebuffer and forward to it; without one they return
 * kIOReturnNotReady. The same lock protects the mark for the client that plugged the display in.
 * Frames reach clients as packed RGB when UpdateMemory converts the framebuffer's pixels into a
 * buffer owned here.
 */
#include "zkvdisp.h"

#include <cstring>

#include "zkvdispfb.h"
#include "zkvdispuc.h"

OSDefineMetaClassAndStructors(zkvdisp, IOService);

IOPMPowerState zkvdisp::myPowerStates[3];

namespace {

// Used for a MaxResolution number that is missing, zero or wider than 32 bits.
constexpr UInt32 kDefaultMaxWidth = 640;
constexpr UInt32 kDefaultMaxHeight = 480;

// A personality number as an unsigned 32-bit value; false when it is missing,
// not a number or does not fit.
bool numberValue(const OSDictionary* dict, const char* key, UInt32* value) {
    const OSNumber* n = dict ? OSDynamicCast(OSNumber, dict->getObject(key)) : nullptr;
    // The full 64-bit value is tested first, because reading 4294967296 as 32 bits would give 0.
    // On failure the output is left alone, so callers preset it.
    if (!n || n->unsigned64BitValue() > UINT32_MAX) return false;
    *value = n->unsigned32BitValue();
    return true;
}

// State 0 is off, state 1 draws power but is not usable, and state 2 is fully on. The position in
// the array is the number given to changePowerStateTo.
void fillPowerStates(IOPMPowerState (&states)[3]) {
    std::memset(states, 0, sizeof states);
    for (auto& s : states) s.version = kIOPMPowerStateVersion1;
    states[1].inputPowerRequirement = kIOPMPowerOn;
    states[2].capabilityFlags = kIOPMDeviceUsable;
    states[2].outputPowerCharacter = kIOPMPowerOn;
    states[2].inputPowerRequirement = kIOPMPowerOn;
}

}  // namespace

bool zkvdisp::init(OSDictionary* dictionary) {
    if (!super::init(dictionary)) return false;
    m_rgb_buffer = nullptr;
    fbuffer = nullptr;
    // Nearly every later call takes this lock, so the object is refused without it.
    m_lock = IOLockAlloc();
    return m_lock != nullptr;
}

// Also reached after a failed init, which is why each member may still be null here. super::free
// comes last because it gives up the object itself.
void zkvdisp::free() {
    OSSafeReleaseNULL(fbuffer);
    OSSafeReleaseNULL(m_rgb_buffer);
    OSSafeReleaseNULL(m_modes);
    if (m_lock) IOLockFree(m_lock);
    m_lock = nullptr;
    super::free();
}

IOService* zkvdisp::probe(IOService* provider, SInt32* score) {
    return super::probe(provider, score);
}

IOReturn zkvdisp::setPowerState(unsigned long powerStateOrdinal, IOService* whatDevice) {
    return super::setPowerState(powerStateOrdinal, whatDevice);
}

bool zkvdisp::start(IOService* provider) {
    if (!super::start(provider)) return false;
    // Read before the service is registered, so no user client sees the
    // mode list while it is being built.
    readPersonality();

    // PMinit has to come before the service joins the power tree and registers its states, and the
    // change to state 2 needs those states registered.
    PMinit();
    provider->joinPMtree(this);
    fillPowerStates(myPowerStates);
    registerPowerDriver(this, myPowerStates, 3);
    changePowerStateTo(2);

    // From here on clients can find the service, possibly before the framebuffer exists. Their
    // display calls return kIOReturnNotReady until initFB has stored it.
    registerService();

    IOLog("%s max resolution: width: %u, height: %u\n", __PRETTY_FUNCTION__, getMaxWidth(), getMaxHeight());
    if (shouldInitFB()) {
        IOLog("%s start initialize\n", __PRETTY_FUNCTION__);
        initFB();
    } else {
        IOLog("%s initialize already done\n", __PRETTY_FUNCTION__);
    }
    // The result of initFB is not passed on: without a framebuffer the service still runs and can
    // report its modes.
    return true;
}

// The pointer is taken out under the lock, so later client calls no longer find the framebuffer.
// Terminating it happens after the lock is released, which keeps the framebuffer's shutdown from
// running inside m_lock.
void zkvdisp::stop(IOService* provider) {
    IOLockLock(m_lock);
    zkvdispfb* fb = fbuffer;
    fbuffer = nullptr;
    setStartedBy(nullptr);
    IOLockUnlock(m_lock);
    if (fb) {
        fb->terminate();
        fb->release();
    }
    super::stop(provider);
    PMstop();
}

// Width and height fall back separately: a personality with width 1920 and no height gives
// 1920x480. The limits must be set before the modes are read, since acceptMode compares against
// them.
void zkvdisp::readPersonality() {
    const OSDictionary* maxResolution = OSDynamicCast(OSDictionary, getProperty("MaxResolution"));
    UInt32 width = 0, height = 0;
    m_max_width = numberValue(maxResolution, "width", &width) && width > 0 ? width : kDefaultMaxWidth;
    m_max_height = numberValue(maxResolution, "height", &height) && height > 0 ? height : kDefaultMaxHeight;

    const OSArray* entries = OSDynamicCast(OSArray, getProperty("DriverModes"));
    // The capacity is only a starting size. Without a DriverModes array the list is empty and the
    // mode count is 0.
    m_modes = OSArray::withCapacity(entries ? entries->getCount() : 0);
    // A refused entry keeps its place, so that mode n stays entry n-1; its
    // record cannot be read.
    for (unsigned i = 0; entries && i < entries->getCount(); ++i)
        m_modes->setObject(acceptMode(i, entries->getObject(i)) ? entries->getObject(i) : kOSBooleanFalse);
}

// A mode must give all three numbers and fit inside MaxResolution: every
// buffer is sized from MaxResolution, so a larger mode would be copied or
// drawn beyond one.
bool zkvdisp::acceptMode(unsigned index, OSObject* entry) {
    // An entry that is not a dictionary becomes null here, which numberValue reports as a missing
    // number.
    const OSDictionary* mode = OSDynamicCast(OSDictionary, entry);
    UInt32 width = 0, height = 0, flags = 0;
    if (!numberValue(mode, "width", &width) || !numberValue(mode, "height", &height) ||
        !numberValue(mode, "flags", &flags) || width == 0 || height == 0) {
        IOLog("%s DriverModes entry %u refused: it needs width, height and flags\n", __PRETTY_FUNCTION__, index);
        return false;
    }
    if (width > m_max_width || height > m_max_height) {
        IOLog("%s DriverModes entry %u refused: %ux%u is larger than MaxResolution %ux%u\n", __PRETTY_FUNCTION__, index,
              width, height, m_max_width, m_max_height);
        return false;
    }
    return true;
}

bool zkvdisp::shouldInitFB() {
    // A missing property or one of another type counts as no.
    const OSBoolean* load = OSDynamicCast(OSBoolean, getProperty("loadFramebuffer"));
    return load && load->isTrue();
}

// Returns true at once when a framebuffer exists. Otherwise it goes through the steps IOKit would
// take for a matched driver: init with a property table, attach, probe, start.
bool zkvdisp::initFB() {
    IOLockLock(m_lock);
    const bool exists = fbuffer != nullptr;
    IOLockUnlock(m_lock);
    if (exists) return true;

    // Three bytes for each pixel of the largest mode, computed in 64 bits: 1920x1080 needs 6220800
    // bytes. Smaller modes use the front of the same buffer.
    const UInt64 rgbSize = UInt64(getMaxWidth()) * getMaxHeight() * 3;
    IOBufferMemoryDescriptor* rgb = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, rgbSize);

    zkvdispfb* fb = new zkvdispfb;
    // Stands in for the personality that a matched driver would receive.
    OSDictionary* dict = OSDictionary::withCapacity(5);
    auto setString = [dict](const char* key, const char* value) {
        OSString* s = OSString::withCString(value);
        dict->setObject(key, s);
        // The dictionary holds its own reference, so the one from withCString is given back.
        s->release();
    };
    setString("CFBundleIdentifier", "zkvdispfb");
    setString("IOClass", "zkvdispfb");
    OSNumber* debug = OSNumber::withNumber(0xFFFF, 32);
    dict->setObject("IOKitDebug", debug);
    debug->release();
    setString("IOProviderClass", "zkvdisp");
    setString("IOUserClientClass", "IOFramebufferUserClient");

    bool ok = fb->init(dict);
    IOLog("%s fbuffer retain count: %d\n", __PRETTY_FUNCTION__, fb->getRetainCount());
    dict->release();

    SInt32 score = 0;
    // Remembered separately from ok, because a failed probe or start must undo the attach, while a
    // failed init or attach must not.
    const bool attached = ok && fb->attach(this);
    ok = attached && fb->probe(this, &score) == fb && fb->start(this);
    if (!ok) {
        // A framebuffer that did not start is not kept: the user clients then
        // report that the display is not ready instead of using it.
        IOLog("%s framebuffer did not start\n", __PRETTY_FUNCTION__);
        if (attached) fb->detach(this);
        fb->release();
        fb = nullptr;
    }

    // Both pointers change under one lock hold. The copy buffer is stored even if the framebuffer
    // did not start.
    IOLockLock(m_lock);
    m_rgb_buffer = rgb;
    fbuffer = fb;
    IOLockUnlock(m_lock);
    return ok;
}

UInt32 zkvdisp::getMaxWidth() {
    return m_max_width;
}

UInt32 zkvdisp::getMaxHeight() {
    return m_max_height;
}

UInt32 zkvdisp::getModeCount() {
    return m_modes ? m_modes->getCount() : 0;
}

// Mode numbers start at 1, so mode 3 reads entry 2 and 0 is never valid. A refused entry is a
// boolean, fails the cast and gives kIOReturnBadArgument. This takes no lock, as the framebuffer
// calls it while m_lock is already held.
IOReturn zkvdisp::getmodeInfo(unsigned mode, ZKVDISP_MODE_INFO* info) {
    if (!info || mode == 0 || mode > getModeCount()) return kIOReturnBadArgument;
    const OSDictionary* entry = OSDynamicCast(OSDictionary, m_modes->getObject(mode - 1));
    UInt32 width = 0, height = 0, flags = 0;
    if (!numberValue(entry, "width", &width) || !numberValue(entry, "height", &height) ||
        !numberValue(entry, "flags", &flags))
        return kIOReturnBadArgument;
    info->width = width;
    info->height = height;
    info->flags = flags;
    return kIOReturnSuccess;
}

// The caller must hold m_lock. The old owner's flag is cleared before the new one is set, so a
// client that already has the mark ends up still having it.
void zkvdisp::setStartedBy(zkvdispuc* client) {
    if (m_started_by) m_started_by->m_started_by_me = false;
    m_started_by = client;
    if (client) client->m_started_by_me = true;
}

// A failed connect leaves the mark with its previous owner.
IOReturn zkvdisp::StartFramebuffer(int mode, zkvdispuc* client) {
    IOLockLock(m_lock);
    IOReturn result = kIOReturnNotReady;
    if (fbuffer) {
        result = fbuffer->Connect(mode);
        if (result == kIOReturnSuccess) setStartedBy(client);
    }
    IOLockUnlock(m_lock);
    return result;
}

// Any client may unplug the display, whoever plugged it in. If the framebuffer refuses, for
// instance because it is not connected, the mark stays.
IOReturn zkvdisp::StopFramebuffer(zkvdispuc*) {
    IOLockLock(m_lock);
    IOReturn result = kIOReturnNotReady;
    if (fbuffer) {
        result = fbuffer->Disconnect();
        if (result == kIOReturnSuccess) setStartedBy(nullptr);
    }
    IOLockUnlock(m_lock);
    return result;
}

// A client without the mark gets success and nothing changes. For the owner the mark is dropped
// even when the disconnect fails.
IOReturn zkvdisp::StopFramebufferStartedBy(zkvdispuc* client) {
    IOLockLock(m_lock);
    IOReturn result = kIOReturnSuccess;
    if (client && m_started_by == client) {
        result = fbuffer ? fbuffer->Disconnect() : kIOReturnNotReady;
        setStartedBy(nullptr);
    }
    IOLockUnlock(m_lock);
    return result;
}

IOReturn zkvdisp::CheckFramebufferState(UInt32* state) {
    IOLockLock(m_lock);
    IOReturn result = kIOReturnNotReady;
    if (fbuffer && state) {
        *state = static_cast<UInt32>(fbuffer->State());
        result = kIOReturnSuccess;
    }
    IOLockUnlock(m_lock);
    return result;
}

IOReturn zkvdisp::CurrentDisplayMode(UInt32* mode) {
    IOLockLock(m_lock);
    IOReturn result = kIOReturnNotReady;
    if (fbuffer && mode) {
        *mode = static_cast<UInt32>(fbuffer->currentDisplayMode());
        result = kIOReturnSuccess;
    }
    IOLockUnlock(m_lock);
    return result;
}

// Copies the current frame from 32-bit pixels to packed RGB. It returns kIOReturnNotReady without
// a framebuffer and kIOReturnError when the display is unplugged, a mapping is missing or a size
// check fails. m_lock is held throughout, so other clients' calls wait for the copy.
IOReturn zkvdisp::UpdateMemory() {
    IOLockLock(m_lock);
    IOReturn result = fbuffer ? kIOReturnError : kIOReturnNotReady;
    IODeviceMemory* aperture = nullptr;
    IOMemoryMap* source = nullptr;
    IOMemoryMap* target = nullptr;
    IODisplayModeInformation info = {};
    if (fbuffer && m_rgb_buffer && fbuffer->State() != 0 &&
        fbuffer->getInformationForDisplayMode(fbuffer->currentDisplayMode(), &info) == kIOReturnSuccess) {
        aperture = fbuffer->getApertureRange(kIOFBSystemAperture);
        source = aperture ? aperture->map() : nullptr;
        target = m_rgb_buffer->map();
    }
    if (source && target) {
        const UInt64 w = info.nominalWidth, h = info.nominalHeight;
        // Source rows carry 32 bytes of padding, as getPixelInformation reports; target rows have
        // none. At width 1920 the strides are 7712 and 5760 bytes.
        const UInt64 sourceStride = w * 4 + 32, targetStride = w * 3;
        // The mode list is checked against MaxResolution when the personality
        // is read; check again here, so no mode can make the copy leave either buffer.
        if (h * sourceStride <= source->getLength() && h * targetStride <= target->getLength()) {
            const UInt8* src = static_cast<const UInt8*>(source->getAddress());
            UInt8* dst = static_cast<UInt8*>(target->getAddress());
            for (UInt64 y = 0; y < h; ++y) {
                const UInt8* row = src + y * sourceStride;
                UInt8* out = dst + y * targetStride;
                for (UInt64 x = 0; x < w; ++x) {
                    UInt32 pixel;
                    // Copying the four bytes makes no demand on the alignment of the row.
                    std::memcpy(&pixel, row + x * 4, 4);
                    // The pixel holds red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
                    // 0x00112233 is written as 11, 22, 33.
                    out[x * 3 + 0] = UInt8(pixel >> 16);
                    out[x * 3 + 1] = UInt8(pixel >> 8);
                    out[x * 3 + 2] = UInt8(pixel);
                }
            }
            result = kIOReturnSuccess;
        }
    }
    // The early exits meet here as well, so any of the three may be null. The maps go before the
    // aperture they were made from.
    OSSafeReleaseNULL(source);
    OSSafeReleaseNULL(target);
    OSSafeReleaseNULL(aperture);
    IOLockUnlock(m_lock);
    return result;
}

// Each case hands over one reference that the caller must release: the RGB buffer is retained
// here, copyAuxBuffer retains its own, and the aperture is a new object. An unknown type or
// missing memory gives null.
IOMemoryDescriptor* zkvdisp::copyClientMemory(UInt32 type) {
    IOLockLock(m_lock);
    IOMemoryDescriptor* memory = nullptr;
    switch (type) {
        case kZKVDispMemoryRGBCopy:
            memory = m_rgb_buffer;
            if (memory) memory->retain();
            break;
        case kZKVDispMemoryAuxiliary:
            memory = fbuffer ? fbuffer->copyAuxBuffer() : nullptr;
            break;
        case kZKVDispMemoryAperture:
            memory = fbuffer ? fbuffer->getApertureRange(kIOFBSystemAperture) : nullptr;
            break;
        default:
            break;
    }
    IOLockUnlock(m_lock);
    return memory;
}

// Leaves the display plugged in and only forgets the client, so that setStartedBy does not later
// write to an object that is gone.
void zkvdisp::clientGone(zkvdispuc* client) {
    IOLockLock(m_lock);
    if (m_started_by == client) setStartedBy(nullptr);
    IOLockUnlock(m_lock);
}
