/*
 * Carries calls from a user-space task to the zkvdisp service, one client object per connection. A
 * call enters externalMethod with a selector, which picks a row of sMethods; the base class checks
 * the argument shape against that row and calls a static handler, which casts the target back to
 * the client and calls the member that forwards to the service. Those members depend on
 * m_provider, set by start and held until free, and answer kIOReturnNotReady or a zero count
 * without it. Closing the connection or the death of the task also asks the service to stop the
 * framebuffer on this client's behalf.
 */
#include "zkvdispuc.h"

#include <cstring>

#include "zkvdisp.h"

OSDefineMetaClassAndStructors(zkvdispuc, IOUserClient);

// Indexed by selector, so the order of rows must match the selector numbers. After the handler
// come the required scalar input count, structure input size, scalar output count and structure
// output size. The base class refuses a call that doesn't match, which is why handlers use
// scalarInput[0] and structureOutput without checking them.
const IOExternalMethodDispatch zkvdispuc::sMethods[kZKVDispMethodCount] = {
    {&zkvdispuc::sStartFramebuffer, 1, 0, 0, 0},
    {&zkvdispuc::sStopFramebuffer, 0, 0, 0, 0},
    {&zkvdispuc::sCheckFramebufferState, 0, 0, 0, sizeof(UInt32)},
    {&zkvdispuc::sUpdateMemory, 0, 0, 0, 0},
    {&zkvdispuc::sGetModeCount, 0, 0, 0, sizeof(UInt32)},
    {&zkvdispuc::sGetModeInfo, 1, 0, 0, sizeof(ZKVDISP_MODE_INFO)},
    {&zkvdispuc::sGetCurrentMode, 0, 0, 0, sizeof(UInt32)},
    {&zkvdispuc::sSetAccelerator, 0, 0, 0, 0},
};

namespace {

// The methods that answer a number write it as the whole structure output.
IOReturn writeNumber(IOExternalMethodArguments* arguments, UInt32 value) {
    std::memcpy(arguments->structureOutput, &value, sizeof value);
    arguments->structureOutputSize = sizeof value;
    return kIOReturnSuccess;
}

// A mode ID is the low 32 bits of the first scalar.
int modeArgument(const IOExternalMethodArguments* arguments) {
    // The narrowing drops the upper half: 0x100000002 becomes mode 2.
    return static_cast<int>(static_cast<UInt32>(arguments->scalarInput[0]));
}

}  // namespace

IOReturn zkvdispuc::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                   IOExternalMethodDispatch* dispatch, OSObject* target, void* reference) {
    // The bound keeps the index inside sMethods; a larger selector goes to the base class with the
    // dispatch it came with.
    if (selector < kZKVDispMethodCount) {
        dispatch = const_cast<IOExternalMethodDispatch*>(&sMethods[selector]);
        // The static handlers receive this pointer as their target and cast it back to the client.
        if (!target) target = this;
    }
    return super::externalMethod(selector, arguments, dispatch, target, reference);
}

bool zkvdispuc::initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties) {
    const bool ok = super::initWithTask(owningTask, securityToken, type, properties);
    m_started_by_me = false;
    return ok;
}

bool zkvdispuc::start(IOService* provider) {
    zkvdisp* service = OSDynamicCast(zkvdisp, provider);
    // On either failure m_provider stays null, so free has no reference to give back.
    if (!service || !super::start(provider)) return false;
    // Held until this client is freed: a connection may be closed after its
    // service has gone.
    service->retain();
    m_provider = service;
    return true;
}

void zkvdispuc::free() {
    if (m_provider) {
        // Must come before release, which may drop the last reference to the service.
        m_provider->clientGone(this);
        m_provider->release();
        m_provider = nullptr;
    }
    super::free();
}

IOReturn zkvdispuc::clientClose() {
    // m_provider stays set after this, because the reference is given up in free.
    if (m_provider) m_provider->StopFramebufferStartedBy(this);
    terminate();
    return kIOReturnSuccess;
}

IOReturn zkvdispuc::clientDied() {
    // The base implementation goes on to call clientClose, so the service can get this request
    // twice for one client and must accept the repeat.
    if (m_provider) m_provider->StopFramebufferStartedBy(this);
    return super::clientDied();
}

IOReturn zkvdispuc::registerNotificationPort(mach_port_t, UInt32, io_user_reference_t) {
    return kIOReturnSuccess;
}

IOReturn zkvdispuc::clientMemoryForType(UInt32 type, IOOptionBits*, IOMemoryDescriptor** memory) {
    if (!memory) return kIOReturnBadArgument;
    *memory = m_provider ? m_provider->copyClientMemory(type) : nullptr;
    // The system releases the descriptor once it has mapped it, so copyClientMemory has to supply
    // a reference the caller may consume.
    return *memory ? kIOReturnSuccess : kIOReturnError;
}

IOReturn zkvdispuc::StartFramebuffer(int mode) {
    // Passing this client lets the service match a later stop request to the client that started
    // the framebuffer.
    return m_provider ? m_provider->StartFramebuffer(mode, this) : kIOReturnNotReady;
}

IOReturn zkvdispuc::StopFramebuffer() {
    return m_provider ? m_provider->StopFramebuffer(this) : kIOReturnNotReady;
}

IOReturn zkvdispuc::CheckFramebufferState(UInt32* state) {
    return m_provider ? m_provider->CheckFramebufferState(state) : kIOReturnNotReady;
}

IOReturn zkvdispuc::UpdateMemory() {
    return m_provider ? m_provider->UpdateMemory() : kIOReturnNotReady;
}

UInt32 zkvdispuc::GetModeCount() {
    const UInt32 count = m_provider ? m_provider->getModeCount() : 0;
    IOLog("%s modecnt: %u\n", __PRETTY_FUNCTION__, count);
    return count;
}

IOReturn zkvdispuc::GetCurrentMode(UInt32* mode) {
    const IOReturn ret = m_provider ? m_provider->CurrentDisplayMode(mode) : kIOReturnNotReady;
    // The mode is read only after success, since a failed lookup may not have set it.
    if (ret == kIOReturnSuccess) IOLog("%s current_mode: %u\n", __PRETTY_FUNCTION__, *mode);
    return ret;
}

IOReturn zkvdispuc::GetModeInfo(int mode, ZKVDISP_MODE_INFO* info) {
    // A negative mode turns into a large index, -1 becoming 4294967295, so the service's range
    // check has to be on the unsigned value.
    const IOReturn ret = m_provider ? m_provider->getmodeInfo(static_cast<unsigned>(mode), info) : kIOReturnNotReady;
    // Logged on failure too, so the caller must pass an initialised record.
    IOLog("%s mode: %d, width: %u, height: %u, flags: %u\n", __PRETTY_FUNCTION__, mode, info->width, info->height,
          info->flags);
    return ret;
}

IOReturn zkvdispuc::sStartFramebuffer(OSObject* target, void*, IOExternalMethodArguments* arguments) {
    auto* self = OSDynamicCast(zkvdispuc, target);
    return self ? self->StartFramebuffer(modeArgument(arguments)) : kIOReturnBadArgument;
}

IOReturn zkvdispuc::sStopFramebuffer(OSObject* target, void*, IOExternalMethodArguments*) {
    auto* self = OSDynamicCast(zkvdispuc, target);
    return self ? self->StopFramebuffer() : kIOReturnBadArgument;
}

IOReturn zkvdispuc::sCheckFramebufferState(OSObject* target, void*, IOExternalMethodArguments* arguments) {
    auto* self = OSDynamicCast(zkvdispuc, target);
    UInt32 state = 0;
    const IOReturn ret = self ? self->CheckFramebufferState(&state) : kIOReturnBadArgument;
    // On failure the error is returned and the output buffer is left untouched.
    return ret == kIOReturnSuccess ? writeNumber(arguments, state) : ret;
}

IOReturn zkvdispuc::sUpdateMemory(OSObject* target, void*, IOExternalMethodArguments*) {
    auto* self = OSDynamicCast(zkvdispuc, target);
    return self ? self->UpdateMemory() : kIOReturnBadArgument;
}

IOReturn zkvdispuc::sGetModeCount(OSObject* target, void*, IOExternalMethodArguments* arguments) {
    auto* self = OSDynamicCast(zkvdispuc, target);
    // A client without a service reports success with a count of 0, not an error.
    return self ? writeNumber(arguments, self->GetModeCount()) : kIOReturnBadArgument;
}

IOReturn zkvdispuc::sGetModeInfo(OSObject* target, void*, IOExternalMethodArguments* arguments) {
    auto* self = OSDynamicCast(zkvdispuc, target);
    if (!self) return kIOReturnBadArgument;
    // Looked up into a zeroed record that is then written whole, so no byte
    // of the output is left uninitialised.
    ZKVDISP_MODE_INFO info = {};
    const IOReturn ret = self->GetModeInfo(modeArgument(arguments), &info);
    if (ret == kIOReturnSuccess) std::memcpy(arguments->structureOutput, &info, sizeof info);
    arguments->structureOutputSize = sizeof info;
    return ret;
}

IOReturn zkvdispuc::sGetCurrentMode(OSObject* target, void*, IOExternalMethodArguments* arguments) {
    auto* self = OSDynamicCast(zkvdispuc, target);
    UInt32 mode = 0;
    const IOReturn ret = self ? self->GetCurrentMode(&mode) : kIOReturnBadArgument;
    return ret == kIOReturnSuccess ? writeNumber(arguments, mode) : ret;
}

IOReturn zkvdispuc::sSetAccelerator(OSObject*, void*, IOExternalMethodArguments*) {
    // The call passes the table's check when it has no arguments, then fails with this code
    // whatever the state of the client.
    return kIOReturnNotFound;
}
