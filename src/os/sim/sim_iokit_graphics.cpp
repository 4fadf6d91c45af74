#include "sim_iokit_graphics.h"

#include <pthread.h>

#include "os/kernel/io_log.h"
#include "sim_machine.h"

namespace os::sim {

struct SimGraphicsStack::Framebuffer {
    IOFramebuffer* framebuffer = nullptr;  // retained
    bool pluggedIn = false;
    FramebufferDisplay display;
    IODeviceMemory* aperture = nullptr;
    IOMemoryMap* map = nullptr;
    void* interruptRef = nullptr;
    SimGraphicsStack* stack = nullptr;
    // The display identifier its screen had: a display that comes back keeps it.
    DisplayId screenId = 0;
    // The screen as published, to see whether a mode change alters it.
    uint32_t publishedWidth = 0, publishedHeight = 0, publishedBytesPerRow = 0;
    int32_t publishedScale = 0;
    const uint8_t* publishedPixels = nullptr;
};

namespace {

constexpr uint32_t kMaxScreenModes = 256;

// A mode as the machine's display-mode calls list it: points and density.
DisplayModeDescription screenMode(const IODisplayModeInformation& info) {
    DisplayModeDescription m;
    const bool hidpi =
        (info.flags & kDisplayModeHiDPIFlag) && info.nominalWidth % 2 == 0 && info.nominalHeight % 2 == 0;
    m.flags = hidpi ? kDisplayModeHiDPIFlag : 0;
    m.width = hidpi ? info.nominalWidth / 2 : info.nominalWidth;
    m.height = hidpi ? info.nominalHeight / 2 : info.nominalHeight;
    m.density = hidpi ? 2.0f : 1.0f;
    m.refreshRate = static_cast<uint16_t>(info.refreshRate >> 16);
    return m;
}

// The display numbers the system takes from an EDID: the manufacturer ID as
// its two bytes read big-endian, the product code and serial little-endian.
void numbersFromEdid(const std::vector<uint8_t>& edid, ScreenSpec& spec) {
    if (edid.size() < 16) return;
    spec.vendor = (uint32_t(edid[8]) << 8) | edid[9];
    spec.model = uint32_t(edid[10]) | (uint32_t(edid[11]) << 8);
    spec.serial =
        uint32_t(edid[12]) | (uint32_t(edid[13]) << 8) | (uint32_t(edid[14]) << 16) | (uint32_t(edid[15]) << 24);
}

}  // namespace

SimGraphicsStack::SimGraphicsStack() : link_(std::make_shared<Link>()), worker_(&SimGraphicsStack::run, this) {
    link_->stack = this;
}

SimGraphicsStack::~SimGraphicsStack() {
    {
        std::lock_guard<std::mutex> g(link_->mutex);
        link_->stack = nullptr;
    }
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
    else if (enabled && state.pluggedIn && readMode(state))
        publish(state);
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
    publish(state);
}

void SimGraphicsStack::plugOut(Framebuffer& state) {
    withdraw(state);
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

// Makes the plugged-in display a screen of the machine, or brings its screen
// up to date after a mode change (a screen over someone else's memory is
// published anew, keeping its identifier).
void SimGraphicsStack::publish(Framebuffer& state) {
    const FramebufferDisplay& d = state.display;
    const bool hidpi = (d.flags & kDisplayModeHiDPIFlag) && d.width % 2 == 0 && d.height % 2 == 0;
    const int32_t scale = hidpi ? 2 : 1;
    if (state.display.screen && d.width == state.publishedWidth && d.height == state.publishedHeight &&
        d.bytesPerRow == state.publishedBytesPerRow && scale == state.publishedScale &&
        d.pixels == state.publishedPixels)
        return;

    IOFramebuffer* fb = state.framebuffer;
    auto& displays = simMachine().displays();
    // Its screen is still its own unless the machine's screens were set anew meanwhile.
    const auto current = state.display.screen ? displays.screen(state.display.screen) : std::nullopt;
    const bool replacing = current && current->location == d.location;
    ScreenSpec spec;
    spec.pixelWidth = static_cast<int32_t>(d.width);
    spec.pixelHeight = static_cast<int32_t>(d.height);
    spec.scale = scale;
    // The identifier it had, unless the machine has given it to another screen meanwhile.
    if (replacing)
        spec.id = state.display.screen;
    else
        spec.id = displays.screen(state.screenId) ? 0 : state.screenId;
    spec.location = d.location;
    spec.label = "VIRTUAL DISPLAY";
    numbersFromEdid(d.edid, spec);
    const IOItemCount count = fb->getDisplayModeCount();
    if (count > kMaxScreenModes)
        IOLog("graphics: %s lists %u modes; the first %u are used\n", fb->getName().c_str(), count, kMaxScreenModes);
    // The screen's mode list leaves out modes the framebuffer cannot describe,
    // so its indices map to the framebuffer's mode numbers through this table.
    std::vector<IODisplayModeID> modeIds;
    for (IOItemCount id = 1; id <= count && id <= kMaxScreenModes; ++id) {
        IODisplayModeInformation info = {};
        if (fb->getInformationForDisplayMode(static_cast<IODisplayModeID>(id), &info) == kIOReturnSuccess) {
            spec.modes.push_back(screenMode(info));
            modeIds.push_back(static_cast<IODisplayModeID>(id));
        }
    }
    spec.setMode = [link = std::weak_ptr<Link>(link_), fb, modeIds = std::move(modeIds)](uint32_t index) {
        auto l = link.lock();
        if (!l || index >= modeIds.size()) return false;
        std::lock_guard<std::mutex> g(l->mutex);
        return l->stack && l->stack->setScreenMode(fb, modeIds[index]);
    };
    // The map keeps the framebuffer's memory for as long as the screen uses it.
    state.map->retain();
    IOMemoryMap* map = state.map;
    auto memory = std::make_shared<ScreenMemory>();
    memory->base = static_cast<uint8_t*>(map->getAddress());
    memory->size = static_cast<size_t>(map->getLength());
    memory->bytesPerRow = static_cast<int32_t>(d.bytesPerRow);
    memory->owner = std::shared_ptr<void>(map, [](void* m) { static_cast<IOMemoryMap*>(m)->release(); });
    spec.memory = std::move(memory);

    // A screen in another mode takes the old one's place in one change, as the
    // window server's mode switch does: the engine never sees the machine without it.
    const DisplayId id = replacing ? displays.replaceScreen(state.display.screen, std::move(spec))
                                   : displays.addScreen(std::move(spec));
    state.display.screen = 0;
    if (!id) {
        IOLog("graphics: %s: the display %ux%u could not become a screen\n", fb->getName().c_str(), d.width, d.height);
        return;
    }
    state.screenId = id;
    state.display.screen = id;
    state.publishedWidth = d.width;
    state.publishedHeight = d.height;
    state.publishedBytesPerRow = d.bytesPerRow;
    state.publishedScale = scale;
    state.publishedPixels = d.pixels;
}

void SimGraphicsStack::withdraw(Framebuffer& state) {
    if (!state.display.screen) return;
    simMachine().displays().removeScreen(state.display.screen);
    state.display.screen = 0;
}

// A mode chosen through the machine's display-mode calls: the framebuffer is
// switched and its screen published in the new mode before the call returns,
// as the window server does before it completes a configuration.
bool SimGraphicsStack::setScreenMode(IOFramebuffer* framebuffer, IODisplayModeID mode) {
    std::lock_guard<std::mutex> g(stateMutex_);
    auto it = framebuffers_.find(framebuffer);
    if (it == framebuffers_.end() || !it->second->pluggedIn) return false;
    Framebuffer& state = *it->second;
    const IOReturn result = framebuffer->setDisplayMode(mode, 0);
    if (result != kIOReturnSuccess) {
        IOLog("graphics: %s refused mode %d: 0x%x\n", framebuffer->getName().c_str(), mode,
              static_cast<unsigned>(result));
        return false;
    }
    if (!readMode(state)) return false;
    publish(state);
    return state.display.screen != 0;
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
