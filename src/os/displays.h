// The Mac's screens as the engine and the application see them: the screen
// list with frames and backing scales, display numbers and display services,
// still images, display streams, reconfiguration callbacks, display modes and
// mirroring, and the screen-zoom state.
//
// Coordinates: global display coordinates are points with the origin at the
// top-left corner of the first screen (the one with the menu bar) and y growing
// downwards. The application framework's screen frames use the other
// convention: origin at the bottom-left corner of the first screen, y upwards.
// Pixels are BGRA, four bytes each, in rows of bytesPerRow bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display_stream.h"

namespace os {

using DisplayId = uint32_t;

// Results of the graphics calls: 0 or one of the graphics system's error numbers.
using DisplayError = int32_t;
inline constexpr DisplayError kDisplaySuccess = 0;
inline constexpr DisplayError kDisplayFailure = 1000;
inline constexpr DisplayError kDisplayIllegalArgument = 1001;

struct DisplayRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// One entry of the application framework's screen list. Screens that mirror
// another display are not listed; the first entry is the screen with the menu bar.
struct ScreenDescription {
    DisplayId displayId = 0;  // the device description's "NSScreenNumber"
    DisplayRect frame;        // framework coordinates (y upwards), points
    double backingScale = 1;
};

struct DisplayNumbers {
    uint32_t vendor = 0, model = 0, serial = 0, unit = 0;
};

// A display service's information dictionary, preferred names only. A key the
// dictionary lacks is empty here.
struct DisplayServiceInfo {
    std::optional<uint32_t> vendorId;     // "DisplayVendorID"
    std::optional<uint32_t> productId;    // "DisplayProductID"
    std::optional<std::string> location;  // "IODisplayLocation"
    // "DisplayProductName": locale and name, in the dictionary's key order.
    std::vector<std::pair<std::string, std::string>> productNames;
};

// One display-connection service of the I/O registry.
class DisplayService {
public:
    virtual ~DisplayService() = default;
    // Nothing when the information dictionary cannot be created.
    virtual std::optional<DisplayServiceInfo> info() const = 0;
};

// A still image and a copy of its pixel data: height rows of bytesPerRow bytes.
struct ImageSize {
    int32_t width = 0, height = 0, bytesPerRow = 0;
};

struct DisplayImage {
    int32_t width = 0, height = 0, bytesPerRow = 0;
    std::vector<uint8_t> data;
};

// Reconfiguration flags as the graphics system reports them to its callbacks.
enum : uint32_t {
    kDisplayBeginConfigurationFlag = 1u << 0,
    kDisplayMovedFlag = 1u << 1,
    kDisplaySetMainFlag = 1u << 2,
    kDisplaySetModeFlag = 1u << 3,
    kDisplayAddFlag = 1u << 4,
    kDisplayRemoveFlag = 1u << 5,
    kDisplayEnabledFlag = 1u << 8,
    kDisplayDisabledFlag = 1u << 9,
    kDisplayMirrorFlag = 1u << 10,
    kDisplayUnMirrorFlag = 1u << 11,
    kDisplayDesktopShapeChangedFlag = 1u << 12,
};

// Called once with kDisplayBeginConfigurationFlag before a change and once with
// the change's flags after it, per display concerned, on the thread that made the
// change and without any lock of the display system held.
using DisplayReconfigurationCallback = void (*)(DisplayId display, uint32_t flags, void* userInfo);

// One display mode. Width and height are points: pixels for an ordinary mode
// (density 1), half the pixels for a HiDPI mode (density 2).
struct DisplayModeDescription {
    uint32_t modeNumber = 0;  // what configureDisplayMode takes: the mode's index in the list
    uint32_t flags = 0;       // kDisplayModeHiDPIFlag for HiDPI modes
    uint32_t width = 0, height = 0;
    uint32_t depth = 32;
    uint16_t refreshRate = 60;
    float density = 1.0f;
};
inline constexpr uint32_t kDisplayModeHiDPIFlag = 0x00800000;

// A display configuration being put together; changes apply together on completion.
struct DisplayConfiguration {
    struct Change {
        DisplayId display = 0;
        std::optional<DisplayId> mirrorOf;  // 0: mirror nothing
        std::optional<uint32_t> modeNumber;
    };
    bool begun = false;
    std::vector<Change> changes;
};

enum class ConfigureOption : uint32_t { ForAppOnly = 0, ForSession = 1, Permanently = 2 };

class Displays {
public:
    virtual ~Displays() = default;

    // --- screens and their numbers ---
    virtual std::vector<ScreenDescription> screens() = 0;
    // The online displays, mirroring ones included, at most maxCount; nothing on failure.
    virtual std::optional<std::vector<DisplayId>> onlineDisplays(size_t maxCount) = 0;
    // Bounds in global display coordinates; nothing for an unknown display.
    virtual std::optional<DisplayRect> bounds(DisplayId display) = 0;
    virtual std::optional<DisplayNumbers> numbers(DisplayId display) = 0;
    // The display-connection services in registry order; nothing when they cannot be listed.
    virtual std::optional<std::vector<std::shared_ptr<const DisplayService>>> displayServices() = 0;

    // --- still images ---
    // The display's pixels at its own resolution; null for an unknown display.
    virtual std::shared_ptr<const DisplayImage> displayImage(DisplayId display) = 0;
    // All windows within rect (global coordinates) at one pixel per point; what
    // no screen covers is transparent black. Null for an empty rect.
    virtual std::shared_ptr<const DisplayImage> windowListImage(const DisplayRect& rect) = 0;
    // The size windowListImage(rect) has, its bytes per row included, without
    // taking the picture; none for an empty rect.
    virtual std::optional<ImageSize> windowListImageSize(const DisplayRect& rect) = 0;

    // --- display streams ---
    // A stream of the display at outputWidth x outputHeight pixels (scaled when
    // the display's size differs), BGRA, delivered to handler on queue. Null for an
    // unknown display or a size outside 1..16384. Frames never contain the cursor.
    virtual std::shared_ptr<DisplayStream> createDisplayStream(DisplayId display, int32_t outputWidth,
                                                               int32_t outputHeight, bool showCursor,
                                                               std::shared_ptr<SerialQueue> queue,
                                                               DisplayStreamHandler handler) = 0;

    // --- reconfiguration ---
    virtual DisplayError registerReconfigurationCallback(DisplayReconfigurationCallback callback, void* userInfo) = 0;
    virtual DisplayError removeReconfigurationCallback(DisplayReconfigurationCallback callback, void* userInfo) = 0;

    // --- modes and mirroring ---
    virtual std::optional<std::vector<DisplayModeDescription>> displayModes(DisplayId display) = 0;
    virtual std::optional<uint32_t> currentDisplayMode(DisplayId display) = 0;
    virtual DisplayError beginConfiguration(DisplayConfiguration& config) = 0;
    virtual DisplayError configureMirrorOfDisplay(DisplayConfiguration& config, DisplayId display,
                                                  DisplayId master) = 0;
    virtual DisplayError configureDisplayMode(DisplayConfiguration& config, DisplayId display,
                                              uint32_t modeNumber) = 0;
    virtual DisplayError completeConfiguration(DisplayConfiguration& config, ConfigureOption option) = 0;

    // --- screen zoom ---
    // Whether screen zoom is on; nothing when the query fails.
    virtual std::optional<bool> screenZoomed() = 0;
};

}  // namespace os
