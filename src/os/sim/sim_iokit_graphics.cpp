#include "sim_iokit_graphics.h"

#include <pthread.h>

#include "os/kernel/io_log.h"

namespace os::sim {

struct SimGraphicsStack::Framebuffer {
    IOFramebuffer* framebuffer = nullptr;  // retained
    bool pluggedIn = false;
    FramebufferDisplay display;
    IODeviceMemory* aperture = nullptr;
    IOMemoryMap* map = nullptr;
    void* interruptRef = nullptr;
    SimGraphicsStack* stack = nullptr;
};

SimGraphicsStack::SimGraphicsStack() : worker_(&SimGraphicsStack::run, this) {}

SimGraphicsStack::~SimGraphicsStack() {
    {
        std::lock_guard<std::mutex> g(queueMutex_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    if (worker_.joinable()) worker_.join();
    for (Item& item : queue_) item.framebuffer->release();
    for (IOFramebuffer* fb : started_) fb->release();
    std::lock_guard<std::mutex> g(stateMutex_);
    for (auto& [fb, state] : framebuffers_) {
        if (state->pluggedIn) plugOut(*state);
        fb->release();
    }
}

void SimGraphicsStack::framebufferStarted(IOFramebuffer* framebuffer) {
    framebuffer->retain();
    std::lock_guard<std::mutex> g(queueMutex_);
    started_.push_back(framebuffer);
}

void SimGraphicsStack::openStarted() {
    std::vector<IOFramebuffer*> started;
    {
        std::lock_guard<std::mutex> g(queueMutex_);
        started.swap(started_);
    }
    for (IOFramebuffer* fb : started) {
        {
            std::lock_guard<std::mutex> g(stateMutex_);
            auto state = std::make_unique<Framebuffer>();
            state->framebuffer = fb;  // takes over the reference
            state->stack = this;
            framebuffers_[fb] = std::move(state);
        }
        const IOReturn result = fb->open();
        if (result != kIOReturnSuccess)
            IOLog("graphics: %s could not be enabled: 0x%x\n", fb->getName().c_str(), static_cast<unsigned>(result));
    }
}

void SimGraphicsStack::framebufferStopping(IOFramebuffer* framebuffer) {
    {
        std::lock_guard<std::mutex> g(queueMutex_);
        for (auto it = started_.begin(); it != started_.end(); ++it) {
            if (*it == framebuffer) {
                framebuffer->release();
                started_.erase(it);
                break;
            }
        }
    }
    std::unique_ptr<Framebuffer> state;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        auto it = framebuffers_.find(framebuffer);
        if (it == framebuffers_.end()) return;
        state = std::move(it->second);
        framebuffers_.erase(it);
        if (state->pluggedIn) plugOut(*state);
    }
    state->framebuffer->release();
}

void SimGraphicsStack::connectionChanged(IOFramebuffer* framebuffer) {
    if (handling_) enqueue(framebuffer, Work::Connection);
}

void SimGraphicsStack::notificationDelivered(IOFramebuffer* framebuffer, IOIndex event, void*) {
    if (event == kIOFBNotifyDisplayModeDidChange && handling_) enqueue(framebuffer, Work::ModeChanged);
}

void SimGraphicsStack::enqueue(IOFramebuffer* framebuffer, Work work) {
    framebuffer->retain();
    {
        std::lock_guard<std::mutex> g(queueMutex_);
        queue_.push_back({framebuffer, work});
    }
    queueChanged_.notify_all();
}

void SimGraphicsStack::run() {
    pthread_setname_np(pthread_self(), "graphics");
    std::unique_lock<std::mutex> l(queueMutex_);
    for (;;) {
        queueChanged_.wait(l, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Item item = queue_.front();
        queue_.pop_front();
        busy_ = true;
        l.unlock();
        {
            std::lock_guard<std::mutex> g(stateMutex_);
            handle(item);
        }
        item.framebuffer->release();
        l.lock();
        busy_ = false;
        queueChanged_.notify_all();
    }
}

void SimGraphicsStack::handle(const Item& item) {
    auto it = framebuffers_.find(item.framebuffer);
    if (it == framebuffers_.end()) return;  // stopped, or never opened
    Framebuffer& state = *it->second;
    uintptr_t enabled = 0;
    if (item.framebuffer->getAttributeForConnection(0, kConnectionEnable, &enabled) != kIOReturnSuccess) enabled = 0;
    if (enabled && !state.pluggedIn)
        plugIn(state);
    else if (enabled && state.pluggedIn)
        readMode(state);
    else if (!enabled && state.pluggedIn)
        plugOut(state);
}

void SimGraphicsStack::plugIn(Framebuffer& state) {
    IOFramebuffer* fb = state.framebuffer;
    if (!readMode(state)) return;
    std::vector<uint8_t> edid;
    if (fb->hasDDCConnect(0)) {
        uint8_t block[128] = {};
        IOByteCount length = sizeof block;
        if (fb->getDDCBlock(0, 1, 0, 0, block, &length) == kIOReturnSuccess && length <= sizeof block)
            edid.assign(block, block + length);
    }
    state.display.edid = std::move(edid);
    state.display.location = fb->getPath() + "/display0/AppleDisplay";
    fb->setAttribute(kIOPowerAttribute, 2);
    fb->registerForInterruptType(kIOFBVBLInterruptType, &SimGraphicsStack::verticalBlank, nullptr, &state,
                                 &state.interruptRef);
    state.pluggedIn = true;
}

void SimGraphicsStack::plugOut(Framebuffer& state) {
    IOFramebuffer* fb = state.framebuffer;
    // Unregistered first: once this returns the handler no longer runs.
    fb->unregisterInterrupt(state.interruptRef);
    state.interruptRef = nullptr;
    OSSafeReleaseNULL(state.map);
    OSSafeReleaseNULL(state.aperture);
    state.display = {};
    state.pluggedIn = false;
}

// Reads the current mode and its pixels. A framebuffer whose answers do not
// fit together (memory smaller than its rows) is not shown.
bool SimGraphicsStack::readMode(Framebuffer& state) {
    IOFramebuffer* fb = state.framebuffer;
    IODisplayModeID mode = 0;
    IOIndex depth = 0;
    IODisplayModeInformation info = {};
    IOPixelInformation pixels = {};
    if (fb->getCurrentDisplayMode(&mode, &depth) != kIOReturnSuccess ||
        fb->getInformationForDisplayMode(mode, &info) != kIOReturnSuccess ||
        fb->getPixelInformation(mode, depth, kIOFBSystemAperture, &pixels) != kIOReturnSuccess) {
        IOLog("graphics: %s gives no usable mode\n", fb->getName().c_str());
        return false;
    }
    IODeviceMemory* aperture = fb->getApertureRange(kIOFBSystemAperture);
    IOMemoryMap* map = aperture ? aperture->map() : nullptr;
    const uint64_t needed = uint64_t(pixels.activeHeight) * pixels.bytesPerRow;
    if (!map || pixels.bitsPerPixel != 32 || uint64_t(pixels.activeWidth) * 4 > pixels.bytesPerRow ||
        needed > map->getLength()) {
        IOLog("graphics: %s gives memory that does not hold its mode\n", fb->getName().c_str());
        OSSafeReleaseNULL(map);
        OSSafeReleaseNULL(aperture);
        return false;
    }
    OSSafeReleaseNULL(state.map);
    OSSafeReleaseNULL(state.aperture);
    state.aperture = aperture;
    state.map = map;
    state.display.mode = mode;
    state.display.width = pixels.activeWidth;
    state.display.height = pixels.activeHeight;
    state.display.bytesPerRow = pixels.bytesPerRow;
    state.display.flags = info.flags;
    state.display.pixels = static_cast<const uint8_t*>(map->getAddress());
    state.display.length = static_cast<size_t>(map->getLength());
    return true;
}

void SimGraphicsStack::verticalBlank(OSObject*, void* ref) {
    auto* state = static_cast<Framebuffer*>(ref);
    state->stack->verticalBlanks_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<FramebufferDisplay> SimGraphicsStack::displays() {
    std::lock_guard<std::mutex> g(stateMutex_);
    std::vector<FramebufferDisplay> result;
    for (const auto& [fb, state] : framebuffers_)
        if (state->pluggedIn) result.push_back(state->display);
    return result;
}

uint64_t SimGraphicsStack::verticalBlanks() {
    return verticalBlanks_.load();
}

bool SimGraphicsStack::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(queueMutex_);
    return queueChanged_.wait_for(l, timeout, [&] { return queue_.empty() && !busy_; });
}

void SimGraphicsStack::setHandlingConnections(bool on) {
    handling_ = on;
}

}  // namespace os::sim
