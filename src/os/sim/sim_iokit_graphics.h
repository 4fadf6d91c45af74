// The simulated Mac's graphics stack as framebuffers see it: it enables each
// framebuffer once its driver has started it, and whenever a framebuffer
// signals a connection change it reads the connection again on its own
// thread: a display that is plugged in gets powered, its mode, pixel layout,
// memory and EDID are read, its vertical blank is registered and it becomes a
// screen of the machine whose pixels are the framebuffer's memory; one that
// is plugged out is let go and its screen withdrawn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/kernel/io_framebuffer.h"

namespace os::sim {

// A framebuffer's display as the graphics stack holds it while plugged in.
struct FramebufferDisplay {
    uint32_t screen = 0;   // the machine's display identifier while it is a screen, else 0
    std::string location;  // the display's registry path, below its framebuffer
    int32_t mode = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerRow = 0;
    uint32_t flags = 0;               // the mode's flags
    const uint8_t* pixels = nullptr;  // the mode's pixels in the framebuffer's memory
    size_t length = 0;
    std::vector<uint8_t> edid;
};

class SimGraphicsStack final : public os::kernel::GraphicsStack {
public:
    SimGraphicsStack();
    ~SimGraphicsStack() override;

    void framebufferStarted(IOFramebuffer* framebuffer) override;
    void framebufferStopping(IOFramebuffer* framebuffer) override;
    void connectionChanged(IOFramebuffer* framebuffer) override;
    void notificationDelivered(IOFramebuffer* framebuffer, IOIndex event, void* info) override;

    // Enables the framebuffers started since the last call (after a driver has
    // finished starting, as the system does once the driver is up).
    void openStarted();

    // --- control interface ---
    // The displays now plugged in.
    std::vector<FramebufferDisplay> displays();
    // Vertical blanks the graphics stack has seen from plugged-in displays.
    uint64_t verticalBlanks();
    // Waits (in real time, at most timeout) until every connection change has
    // been handled.
    bool waitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Off: connection changes are counted but not handled, so a test can drive
    // a framebuffer's display by hand.
    void setHandlingConnections(bool on);

private:
    struct Framebuffer;
    enum class Work { Connection, ModeChanged };
    struct Item {
        IOFramebuffer* framebuffer;  // retained while queued
        Work work;
    };

    void run();
    void handle(const Item& item);
    void plugIn(Framebuffer& state);
    void plugOut(Framebuffer& state);
    bool readMode(Framebuffer& state);
    void publish(Framebuffer& state);
    void withdraw(Framebuffer& state);
    bool setScreenMode(IOFramebuffer* framebuffer, IODisplayModeID mode);
    void enqueue(IOFramebuffer* framebuffer, Work work);
    static void verticalBlank(OSObject* target, void* ref);

    // Queue of work and the framebuffers waiting to be opened. Short holds
    // only: a framebuffer may call in with its gate held.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Item> queue_;
    std::vector<IOFramebuffer*> started_;  // retained
    bool busy_ = false;
    bool stopping_ = false;
    std::atomic<bool> handling_{true};

    // Held while one piece of work runs and while a framebuffer stops. Screens
    // are added and removed with it held, so reconfiguration callbacks must not
    // wait for this graphics stack's control interface.
    std::mutex stateMutex_;
    std::map<IOFramebuffer*, std::unique_ptr<Framebuffer>> framebuffers_;
    std::atomic<uint64_t> verticalBlanks_{0};

    // What a published screen's mode call reaches; cut off when this stack goes,
    // so a call already under way finishes first and later ones find nothing.
    struct Link {
        std::mutex mutex;
        SimGraphicsStack* stack = nullptr;
    };
    std::shared_ptr<Link> link_;

    std::thread worker_;
};

}  // namespace os::sim
