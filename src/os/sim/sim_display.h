// The simulated Mac's screens.
//
// Settings (SimMachine::configure, or lines of the NUVARI_SIM_CONFIG file):
//   screen = WxH [option=value ...]   adds a screen after the others; the first
//                                     "screen" setting replaces the built-in one
//   screens = default | none          back to the one built-in screen (1280x800
//                                     at 0,0), or no screen at all
//   screen_zoom = on | off | fail     the screen-zoom state, or a failing query
// A screen's WxH is its size in pixels. Options (values may be "quoted"):
//   scale=N       backing scale 1 to 4 (default 1); W and H must be multiples of it
//   at=X,Y        top-left corner in points, global display coordinates (y downwards
//                 from the top of the first screen); default: right of the screens
//                 already there, top edges aligned. The first screen is always at 0,0
//   padding=N     bytes added to each row of the frames its display streams deliver
//                 (a multiple of 4, at most 4096); still images keep the graphics
//                 system's rows, rounded up to 64 bytes
//   id=N          display identifier (default: the next free one from 0x4280)
//   vendor=N model=N serial=N   display numbers (defaults 0x4E56, 0x1000 + n, the id)
//   name="..."    the name the system profiler lists (default "Display n")
//   product="..." the display service's product name (default: the name)
//   location="..." the display service's IODisplayLocation (default one of its own)
//   service=normal|none|noinfo|noids|nolocation
//                 the display service: present, absent, without an information
//                 dictionary, without vendor and product numbers, without a location
//   modes=WxH[@2],...   display modes in pixels, @2 for HiDPI (default: its own mode)
//   refresh=N     frames per second of the moving picture, 1 to 240 (default 60)
//   picture=moving|static|full   a static picture stays at its current frame;
//                 in a full one the whole picture moves, not only the box
//   label="..."   the text drawn into the picture (default "SCREEN n")
//   mirror=N      the display identifier this screen mirrors
//   windowlist=all|alone   alone: window-list images show the screen only when
//                 their rectangle lies inside it (as for a virtual display)
// Example: screen = 2880x1800 scale=2 at=-1440,180 padding=64 name="Left"
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/clock.h"
#include "os/displays.h"
#include "os/process.h"
#include "sim_display_picture.h"

namespace os::sim {

// Memory that holds a screen's pixels on behalf of someone else (a framebuffer).
// The simulated window server draws the screen's picture into it; whoever else
// writes it reports the change with SimDisplays::damage.
struct ScreenMemory {
    uint8_t* base = nullptr;
    size_t size = 0;
    int32_t bytesPerRow = 0;
    std::shared_ptr<void> owner;  // keeps base alive while the screen uses it
};

enum class DisplayServiceKind { Normal, None, NoInfo, NoIds, NoLocation };

struct ScreenSpec {
    int32_t pixelWidth = 1280, pixelHeight = 800;
    int32_t scale = 1;
    std::optional<std::pair<int32_t, int32_t>> origin;  // points, global display coordinates
    int32_t padding = 0;
    DisplayId id = 0;
    uint32_t vendor = 0, model = 0, serial = 0;  // 0: the default
    std::string name, location, label;
    std::optional<std::string> productName;  // nothing: the name; empty: no product name
    DisplayServiceKind service = DisplayServiceKind::Normal;
    std::vector<DisplayModeDescription> modes;  // empty: the screen's own mode only
    int32_t refreshRate = 60;
    bool frozen = false;
    bool fullMotion = false;  // every frame changes the whole picture
    DisplayId mirrorOf = 0;
    bool windowListAlone = false;
    std::shared_ptr<ScreenMemory> memory;  // null: the screen's own memory
    // A screen over someone else's memory changes mode through its owner: a
    // completed configuration calls this, outside every lock of SimDisplays,
    // with the index into modes; the owner publishes the screen anew. false:
    // the owner refused (the configuration reports a failure). Without it such
    // a screen refuses mode changes.
    std::function<bool(uint32_t modeNumber)> setMode;
};

// Parses the value of a "screen" setting; nothing (and why, in error) when it is not valid.
std::optional<ScreenSpec> parseScreenSpec(const std::string& text, std::string* error = nullptr);

class SimDisplays final : public Displays {
public:
    // clock: the machine's clock at the moment of each call.
    explicit SimDisplays(std::function<Clock&()> clock);
    ~SimDisplays() override;
    // Asked before every display stream is made: false (no screen-recording
    // permission where the system asks for one) makes no stream.
    void setStreamPermission(std::function<bool()> allowed);

    std::vector<ScreenDescription> screens() override;
    std::optional<std::vector<DisplayId>> onlineDisplays(size_t maxCount) override;
    std::optional<DisplayRect> bounds(DisplayId display) override;
    std::optional<DisplayNumbers> numbers(DisplayId display) override;
    std::optional<std::vector<std::shared_ptr<const DisplayService>>> displayServices() override;
    std::shared_ptr<const DisplayImage> displayImage(DisplayId display) override;
    std::shared_ptr<const DisplayImage> windowListImage(const DisplayRect& rect) override;
    std::optional<ImageSize> windowListImageSize(const DisplayRect& rect) override;
    std::shared_ptr<DisplayStream> createDisplayStream(DisplayId display, int32_t outputWidth, int32_t outputHeight,
                                                       bool showCursor, std::shared_ptr<SerialQueue> queue,
                                                       DisplayStreamHandler handler) override;
    DisplayError registerReconfigurationCallback(DisplayReconfigurationCallback callback, void* userInfo) override;
    DisplayError removeReconfigurationCallback(DisplayReconfigurationCallback callback, void* userInfo) override;
    std::optional<std::vector<DisplayModeDescription>> displayModes(DisplayId display) override;
    std::optional<uint32_t> currentDisplayMode(DisplayId display) override;
    DisplayError beginConfiguration(DisplayConfiguration& config) override;
    DisplayError configureMirrorOfDisplay(DisplayConfiguration& config, DisplayId display, DisplayId master) override;
    DisplayError configureDisplayMode(DisplayConfiguration& config, DisplayId display, uint32_t modeNumber) override;
    DisplayError completeConfiguration(DisplayConfiguration& config, ConfigureOption option) override;
    std::optional<bool> screenZoomed() override;

    // --- control interface ---

    // "screen", "screens" and "screen_zoom" (see above); false for anything else or a bad value.
    bool configure(const std::string& key, const std::string& value);

    // Adds a screen (reconfiguration callbacks run); its identifier, or 0 when the
    // spec is not usable or its identifier is taken.
    DisplayId addScreen(ScreenSpec spec);
    bool removeScreen(DisplayId display);
    // Puts spec in the place of display in one change (a screen whose owner
    // publishes it anew in another mode): nobody looking at the machine finds
    // neither of them. The new screen's identifier (spec.id 0: display's); 0
    // when display is not there, or when spec is not usable (display is gone then).
    DisplayId replaceScreen(DisplayId display, ScreenSpec spec);
    // Moves a screen other than the first to (x, y) points.
    bool moveScreen(DisplayId display, int32_t x, int32_t y);
    bool setMirror(DisplayId display, DisplayId master);  // master 0: mirror nothing
    void resetScreens();                                  // the one built-in screen
    void removeAllScreens();

    // A static picture stays at the frame it shows; moving again, it goes on from there.
    bool freezePicture(DisplayId display, bool frozen);
    // Shows that frame and keeps it (a static picture).
    bool showFrame(DisplayId display, uint64_t frame);
    // The frame the picture shows at this moment.
    std::optional<uint64_t> pictureFrame(DisplayId display);
    // The screen as it is now (size and scale follow mode changes, origin resolved).
    std::optional<ScreenSpec> screen(DisplayId display);
    std::vector<DisplayId> screenIds();  // in list order, mirroring screens included
    // Someone else changed pixels of a screen that uses ScreenMemory.
    bool damage(DisplayId display, const PixelRect& rect);

    void setScreenZoom(std::optional<bool> zoomed);
    // When off, stopped streams never report that they stopped.
    void setStreamStopReports(bool on);
    // When on, the first frame of a stream reports only the upper half of its
    // picture as changed, as a stream that starts mid-update does.
    void setPartialFirstStreamFrames(bool on);
    // Display streams currently delivering frames.
    int activeStreams() const;
    // What the simulated screens hold in pixels: their framebuffers, the
    // surfaces of their streams and the still images not let go yet (for
    // telling the engine's memory from the system's).
    size_t pixelBytes() const;
    // The last frame a stream of the display handed over, and when (for latency measurements).
    struct StreamDelivery {
        uint64_t frame = 0;
        Clock::TimePoint at{};
    };
    std::optional<StreamDelivery> lastStreamDelivery(DisplayId display) const;

    // The system profiler's output for the displays data type, as "-xml" prints it.
    std::string systemProfilerXml();
    // Serves "/usr/sbin/system_profiler SPDisplaysDataType [-xml]".
    ProcessRunner::Handler systemProfilerHandler();

    struct Screen;
    class Pixels;
    class Stream;
    struct StreamSource;

private:
    struct Notice {
        DisplayId display;
        uint32_t flags;
    };
    std::shared_ptr<Screen> findLocked(DisplayId display) const;
    uint64_t frameLocked(Screen& screen);
    std::optional<StreamSource> streamSource(DisplayId display);
    DisplayId addLocked(ScreenSpec spec, std::vector<Notice>& notices);
    void removeLocked(DisplayId display, std::vector<Notice>& notices);
    void notify(const std::vector<Notice>& notices, bool begin);
    void recordStreamDelivery(DisplayId display, uint64_t frame, Clock::TimePoint at);
    // The image make draws (of bytes), counted among the pixels held from
    // before it is drawn until after its last holder let it go.
    std::shared_ptr<const DisplayImage> counted(size_t bytes,
                                                const std::function<std::shared_ptr<DisplayImage>()>& make) const;
    void change(const std::function<bool(std::vector<Notice>&)>& apply, std::vector<Notice> expected);

    std::function<Clock&()> clock_;
    mutable std::mutex mutex_;
    std::function<bool()> streamPermission_;  // under mutex_
    std::vector<std::shared_ptr<Screen>> screens_;
    bool builtInOnly_ = true;  // only the built-in screen, as it was made
    DisplayId nextId_ = 0x4280;
    uint32_t nextOrdinal_ = 1;
    std::optional<bool> zoomed_ = false;
    std::atomic<bool> stopReports_{true};
    std::atomic<bool> partialFirstFrames_{false};
    std::atomic<int> activeStreams_{0};
    // The pixels of stream surfaces and still images: both live on with
    // whoever holds them, so their count is shared.
    std::shared_ptr<std::atomic<size_t>> heldBytes_ = std::make_shared<std::atomic<size_t>>(0);
    mutable std::mutex deliveriesMutex_;
    std::vector<std::pair<DisplayId, StreamDelivery>> deliveries_;
    std::mutex callbacksMutex_;
    std::vector<std::pair<DisplayReconfigurationCallback, void*>> callbacks_;
};

}  // namespace os::sim
