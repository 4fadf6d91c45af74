/*
 * Supplies the default answers of a display controller and ties it to the machine's graphics
 * stack. start and stop announce the framebuffer to the stack, open enables the controller, and
 * notifications and connection changes are recorded before they are passed on. The stack sits in
 * one process-wide pointer that may be null, in which case the records are still kept. recordLock_
 * guards the open state and the records, and is released before control passes to the stack or the
 * controller.
 */
#include "io_framebuffer.h"

#include <atomic>

#include "io_work_loop.h"

namespace os::kernel {
namespace {
// Atomic because it may be set while framebuffers run; each use loads it once, so the null test
// and the call see the same pointer.
std::atomic<GraphicsStack*> g_graphicsStack{nullptr};
}

// The pointer is borrowed, and null detaches the stack. Framebuffers that have already started are
// not announced to a stack set later.
void setGraphicsStack(GraphicsStack* stack) {
    g_graphicsStack = stack;
}

}  // namespace os::kernel

using os::kernel::g_graphicsStack;

OSDefineMetaClassAndStructors(IOFramebuffer, IOService);

bool IOFramebuffer::start(IOService* provider) {
    if (!IOService::start(provider)) return false;
    if (!workLoop_) workLoop_ = IOWorkLoop::workLoop();
    if (!workLoop_) return false;
    registerService();
    if (auto* stack = g_graphicsStack.load()) stack->framebufferStarted(this);
    return true;
}

void IOFramebuffer::stop(IOService* provider) {
    // The stack is told before the base class stops the service, the reverse of the order in
    // start.
    if (auto* stack = g_graphicsStack.load()) stack->framebufferStopping(this);
    IOService::stop(provider);
}

IOWorkLoop* IOFramebuffer::getWorkLoop() const {
    return workLoop_;
}

IOReturn IOFramebuffer::open() {
    {
        std::lock_guard<std::mutex> g(recordLock_);
        if (open_) return openResult_;
        // Set before enableController runs, so that it runs at most once: later calls return the
        // stored result, even a failure, and do not retry.
        open_ = true;
    }
    // Runs without the lock, because an override may deliver notifications, which take the same
    // non-recursive mutex.
    const IOReturn result = enableController();
    std::lock_guard<std::mutex> g(recordLock_);
    openResult_ = result;
    return result;
}

bool IOFramebuffer::isOpen() const {
    std::lock_guard<std::mutex> g(recordLock_);
    // openResult_ starts as kIOReturnNotOpen, so this stays false while enableController is still
    // running.
    return open_ && openResult_ == kIOReturnSuccess;
}

IOReturn IOFramebuffer::enableController() {
    return kIOReturnSuccess;
}
IODeviceMemory* IOFramebuffer::getApertureRange(IOPixelAperture) {
    return nullptr;
}
IODeviceMemory* IOFramebuffer::getVRAMRange() {
    return nullptr;
}
const char* IOFramebuffer::getPixelFormats() {
    return "\0";
}
IOItemCount IOFramebuffer::getDisplayModeCount() {
    return 0;
}
IOReturn IOFramebuffer::getDisplayModes(IODisplayModeID*) {
    return kIOReturnUnsupported;
}
IOReturn IOFramebuffer::getInformationForDisplayMode(IODisplayModeID, IODisplayModeInformation*) {
    return kIOReturnUnsupported;
}
UInt64 IOFramebuffer::getPixelFormatsForDisplayMode(IODisplayModeID, IOIndex) {
    return 0;
}
IOReturn IOFramebuffer::getPixelInformation(IODisplayModeID, IOIndex, IOPixelAperture, IOPixelInformation*) {
    return kIOReturnUnsupported;
}
IOReturn IOFramebuffer::getCurrentDisplayMode(IODisplayModeID*, IOIndex*) {
    return kIOReturnUnsupported;
}
IOReturn IOFramebuffer::setDisplayMode(IODisplayModeID, IOIndex) {
    return kIOReturnUnsupported;
}
IOReturn IOFramebuffer::setAttribute(IOSelect, uintptr_t) {
    return kIOReturnUnsupported;
}
IOReturn IOFramebuffer::getAttribute(IOSelect, uintptr_t*) {
    return kIOReturnUnsupported;
}
IOItemCount IOFramebuffer::getConnectionCount() {
    return 1;
}
IOReturn IOFramebuffer::setAttributeForConnection(IOIndex, IOSelect, uintptr_t) {
    return kIOReturnUnsupported;
}
IOReturn IOFramebuffer::getAttributeForConnection(IOIndex, IOSelect, uintptr_t*) {
    return kIOReturnUnsupported;
}
IOReturn IOFramebuffer::setCursorImage(void*) {
    return kIOReturnUnsupported;
}
IOReturn IOFramebuffer::setCursorState(SInt32, SInt32, bool) {
    return kIOReturnUnsupported;
}
bool IOFramebuffer::hasDDCConnect(IOIndex) {
    return false;
}
IOReturn IOFramebuffer::getDDCBlock(IOIndex, UInt32, IOSelect, IOOptionBits, UInt8*, IOByteCount*) {
    return kIOReturnUnsupported;
}
IOReturn IOFramebuffer::registerForInterruptType(IOSelect, IOFBInterruptProc, OSObject*, void*, void**) {
    return kIOReturnUnsupported;
}
IOReturn IOFramebuffer::unregisterInterrupt(void*) {
    return kIOReturnUnsupported;
}
IOReturn IOFramebuffer::setInterruptState(void*, UInt32) {
    return kIOReturnUnsupported;
}

IOReturn IOFramebuffer::deliverFramebufferNotification(IOIndex event, void* info) {
    {
        std::lock_guard<std::mutex> g(recordLock_);
        // info is stored as a bare pointer: what it points to is not copied and may be gone when
        // the record is read. The list grows until clearRecordedNotifications.
        notifications_.push_back({event, info});
    }
    if (auto* stack = g_graphicsStack.load()) stack->notificationDelivered(this, event, info);
    return kIOReturnSuccess;
}

void IOFramebuffer::connectChangeInterrupt(IOFramebuffer* framebuffer, void*) {
    if (!framebuffer) return;
    {
        std::lock_guard<std::mutex> g(framebuffer->recordLock_);
        ++framebuffer->connectChanges_;
    }
    if (auto* stack = g_graphicsStack.load()) stack->connectionChanged(framebuffer);
}

std::vector<os::kernel::FramebufferNotification> IOFramebuffer::recordedNotifications() const {
    std::lock_guard<std::mutex> g(recordLock_);
    return notifications_;
}

// Leaves the connection change count as it is.
void IOFramebuffer::clearRecordedNotifications() {
    std::lock_guard<std::mutex> g(recordLock_);
    notifications_.clear();
}

unsigned IOFramebuffer::connectChangeCount() const {
    std::lock_guard<std::mutex> g(recordLock_);
    return connectChanges_;
}

void IOFramebuffer::free() {
    // Held until the object is freed, not just until stop, so getWorkLoop still answers after
    // stop.
    OSSafeReleaseNULL(workLoop_);
    IOService::free();
}
