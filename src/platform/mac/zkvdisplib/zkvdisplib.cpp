/*
 * Opens a connection to the display driver's service and wraps the driver's methods in C functions
 * that return a status. Calls go out through callMethod with a selector, and an answer counts only
 * if it has exactly the expected size. Nothing is remembered between calls: the caller keeps the
 * handle from ZKVDispOpenDevice, passes it to the driver functions and gives it back with
 * ZKVDispCloseDevice. Enabling scans the driver's modes, switches off a running display and starts
 * the chosen mode. Changing a display's resolution bypasses the driver and goes through the
 * system's display-mode calls.
 */
#include "zkvdisplib.h"

#include <cstdarg>
#include <cstdio>

#include "os/machine.h"
#include "platform/mac/zkvdisp/zkvdisp_protocol.h"

namespace {

// More modes than any display offers: a driver that claims more is answering
// nonsense, and scanning them would take forever.
constexpr uint32_t kMaxModes = 1024;

os::IOKit& ioKit() {
    return os::machine().ioKit();
}

// The attribute makes the compiler check the values, from argument 2 on, against the format in
// argument 1.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // A message longer than 511 characters is cut to fit and still ends with a null.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    os::machine().systemLog().notice(text);
}

// Calls a method that answers one unsigned 32-bit number.
bool callForNumber(uint32_t handle, uint32_t selector, uint32_t* value) {
    uint32_t answer = 0;
    // Goes in as the room available and is compared with the expected size afterwards; *value is
    // written only on success, so a failed call leaves the caller's number as it was.
    size_t size = sizeof answer;
    if (ioKit().callMethod(handle, selector, nullptr, 0, nullptr, 0, nullptr, nullptr, &answer, &size) !=
            os::kIOKitSuccess ||
        size != sizeof answer)
        return false;
    *value = answer;
    return true;
}

// Fills a local record first, so *record changes only when a whole record came back. A mode of
// 0xFFFFFFFF is read as -1 and travels as 64 one-bits.
bool readModeRecord(uint32_t handle, uint32_t mode, ZKVDISP_MODE_INFO* record) {
    ZKVDISP_MODE_INFO answer = {};
    size_t size = sizeof answer;
    // The mode number travels widened with its sign.
    const uint64_t scalar = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(mode)));
    if (ioKit().callMethod(handle, kZKVDispGetModeInfo, &scalar, 1, nullptr, 0, nullptr, nullptr, &answer, &size) !=
            os::kIOKitSuccess ||
        size != sizeof answer)
        return false;
    *record = answer;
    return true;
}

// Hands the driver's raw status on, so its callers can return codes outside the ZKVDISP_ERROR
// list.
int callPlain(uint32_t handle, uint32_t selector, const uint64_t* scalars, uint32_t count) {
    return ioKit().callMethod(handle, selector, scalars, count, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

uint32_t hidpiOf(const ZKVDISP_MODE_INFO& record) {
    return (record.flags & ZKVDISP_MODE_FLAG_HIDPI) ? 1 : 0;
}

void logMode(const char* prefix, const os::DisplayModeDescription& m) {
    // The cast drops any fraction of the density, so 1.5 would be logged as 1.
    logLine("%smodeNumber : %u, width : %u, height : %u, density : %d, flags : 0x%08x", prefix, m.modeNumber, m.width,
            m.height, static_cast<int>(m.density), m.flags);
}

// Picks the display's mode of the requested size through the system's
// display-mode calls and sets it permanently. Widths and heights of the
// system's modes are points: a HiDPI mode of 2880x1800 pixels lists as
// 1440x900 at density 2.
bool ChangeDisplayResolution(uint32_t displayId, uint32_t width, uint32_t height, int hidpi) {
    logLine("ChangeDisplayResolution ==>");
    auto& displays = os::machine().displays();
    // 2880x1800 becomes 1440x900, and an odd size rounds down. Without HiDPI both halves are 0 and
    // serve only the log line.
    const uint32_t hidpiWidth = hidpi > 0 ? width / 2 : 0;
    const uint32_t hidpiHeight = hidpi > 0 ? height / 2 : 0;
    logLine("hidpiMode :%d, currentWidth : %u, currentHeight : %u, hidpiWidth : %u, hidpiHeight : %u", hidpi, width,
            height, hidpiWidth, hidpiHeight);
    // A missing mode list is treated as an empty one and ends as "not found". The chosen pointer
    // refers into this vector, which therefore has to stay unchanged until the mode is set.
    const auto modes = displays.displayModes(displayId).value_or(std::vector<os::DisplayModeDescription>{});
    const auto current = displays.currentDisplayMode(displayId);
    logLine("displayId : %u, cgsModeCount : %zu, cgsCurrentModeNum : %d", displayId, modes.size(),
            current ? static_cast<int>(*current) : -1);

    const os::DisplayModeDescription* chosen = nullptr;
    if (hidpi > 0) {
        // The first mode of half the size that carries the HiDPI flag wins; the loop runs on after
        // it so that the remaining candidates are logged too.
        for (const auto& m : modes) {
            if (m.density == 1.0f) continue;
            logMode("[mode info] ", m);
            if (!chosen && m.width == hidpiWidth && m.height == hidpiHeight && (m.flags & os::kDisplayModeHiDPIFlag))
                chosen = &m;
        }
        // No HiDPI mode fits, so a mode of the full requested size is accepted instead: 2880x1800
        // then means a mode listed as 2880x1800 whose density is not 2.
        if (!chosen) {
            for (const auto& m : modes) {
                if (m.density == 2.0f) continue;
                logMode("[mode info] ", m);
                if (!chosen && m.width == width && m.height == height) chosen = &m;
            }
        }
    } else {
        for (const auto& m : modes) {
            // Density 2 is skipped because such a mode has twice the listed size in pixels:
            // 1440x900 there is 2880x1800.
            if (m.density != 2.0f && m.width == width && m.height == height) {
                chosen = &m;
                break;
            }
        }
    }

    if (chosen) {
        logMode("set display mode. ", *chosen);
        // As the system's own settings do, the three calls' statuses are not examined.
        os::DisplayConfiguration config;
        displays.beginConfiguration(config);
        displays.configureDisplayMode(config, displayId, chosen->modeNumber);
        // The configuration takes effect as a whole here, and Permanently keeps it beyond the life
        // of this process.
        displays.completeConfiguration(config, os::ConfigureOption::Permanently);
    } else {
        logLine("Error. Resolution not found. currentWidth : %u, currentHeight : %u", width, height);
    }
    logLine("ChangeDisplayResolution <==");
    return chosen != nullptr;
}

}  // namespace

extern "C" {

uint32_t ZKVDispOpenDevice(void) {
    const os::IOObjectHandle service = ioKit().matchingService(ZKVDISP_SERVICE_CLASS);
    if (!service) return 0;
    os::IOObjectHandle connection = 0;
    const os::IOKitReturn result = ioKit().open(service, ioKit().currentTask(), 0, &connection);
    // The connection does not depend on this reference, so it is released whether or not the open
    // succeeded.
    ioKit().release(service);
    return result == os::kIOKitSuccess ? connection : 0;
}

int ZKVDispCloseDevice(uint32_t handle) {
    if (!handle) return ZKVDISP_ERROR_NO_HANDLE;
    return ioKit().close(handle);
}

int ZKVDispGetModeCount(uint32_t handle, uint32_t* count) {
    if (!handle) return ZKVDISP_ERROR_NO_HANDLE;
    if (!count) return ZKVDISP_ERROR_GENERAL;
    return callForNumber(handle, kZKVDispGetModeCount, count) ? ZKVDISP_SUCCESS : ZKVDISP_ERROR_DRIVER_CALL;
}

int ZKVDispGetModeInfo(uint32_t handle, uint32_t mode, uint32_t* width, uint32_t* height, uint32_t* hidpi) {
    if (!handle) return ZKVDISP_ERROR_NO_HANDLE;
    if (!width || !height || !hidpi) return ZKVDISP_ERROR_GENERAL;
    // Needs no initial value, since readModeRecord fills it whenever it returns true and the other
    // path leaves.
    ZKVDISP_MODE_INFO record;
    if (!readModeRecord(handle, mode, &record)) return ZKVDISP_ERROR_DRIVER_CALL;
    *width = record.width;
    *height = record.height;
    *hidpi = hidpiOf(record);
    return ZKVDISP_SUCCESS;
}

int ZKVDispGetCurrentMode2(uint32_t handle, uint32_t* mode, uint32_t* width, uint32_t* height, uint32_t* hidpi) {
    if (!handle) return ZKVDISP_ERROR_NO_HANDLE;
    if (!mode || !width || !height || !hidpi) return ZKVDISP_ERROR_GENERAL;
    uint32_t state = 0;
    // The state is asked first, so a display that is off yields its own error before any output is
    // written.
    if (!callForNumber(handle, kZKVDispCheckFramebufferState, &state)) return ZKVDISP_ERROR_DRIVER_CALL;
    if (state == 0) return ZKVDISP_ERROR_NOT_ENABLED;
    uint32_t current = 0;
    if (!callForNumber(handle, kZKVDispGetCurrentMode, &current)) return ZKVDISP_ERROR_DRIVER_CALL;
    *mode = current;
    ZKVDISP_MODE_INFO record;
    if (!readModeRecord(handle, current, &record)) return ZKVDISP_ERROR_DRIVER_CALL;
    *width = record.width;
    *height = record.height;
    *hidpi = hidpiOf(record);
    return ZKVDISP_SUCCESS;
}

int ZKVDispDisable(uint32_t handle) {
    if (!handle) return ZKVDISP_ERROR_NO_HANDLE;
    uint32_t state = 0;
    if (!callForNumber(handle, kZKVDispCheckFramebufferState, &state)) return ZKVDISP_ERROR_DRIVER_CALL;
    // A display that is already off counts as success, and no stop call is sent.
    if (state == 0) return ZKVDISP_SUCCESS;
    return callPlain(handle, kZKVDispStopFramebuffer, nullptr, 0);
}

int ZKVDispEnable(uint32_t handle, uint32_t width, uint32_t height, uint32_t hidpi) {
    if (!handle) return ZKVDISP_ERROR_NO_HANDLE;
    uint32_t count = 0;
    if (!callForNumber(handle, kZKVDispGetModeCount, &count)) return ZKVDISP_ERROR_DRIVER_CALL;
    if (count > kMaxModes) {
        logLine("ZKVDispEnable: the driver reports %u modes, more than %u; refused", count, kMaxModes);
        return ZKVDISP_ERROR_DRIVER_CALL;
    }
    int found = -1;
    int fallback = -1;
    ZKVDISP_MODE_INFO foundRecord = {};
    ZKVDISP_MODE_INFO fallbackRecord = {};
    // An exact match ends the scan; until then the latest mode with the default flag is kept as
    // the fallback. A failed read returns here, before the running display is touched.
    for (uint32_t mode = 1; mode <= count; ++mode) {
        ZKVDISP_MODE_INFO record;
        if (!readModeRecord(handle, mode, &record)) return ZKVDISP_ERROR_DRIVER_CALL;
        // With hidpi 0 the flag is not looked at, so a HiDPI mode of that size matches as well if
        // it comes first.
        if (record.width == width && record.height == height && (hidpi == 0 || hidpiOf(record))) {
            found = static_cast<int>(mode);
            foundRecord = record;
            break;
        }
        if (record.flags & ZKVDISP_MODE_FLAG_DEFAULT) {
            fallback = static_cast<int>(mode);
            fallbackRecord = record;
        }
    }
    int chosen = found;
    if (found > 0) {
        logLine("using found_display_mode: %d, width: %d, height: %d, flags: 0x%x", found, static_cast<int>(width),
                static_cast<int>(height), foundRecord.flags);
    } else {
        chosen = fallback;
        logLine("using default_display_mode: %d, width: %d, height: %d, flags: 0x%x", fallback,
                static_cast<int>(fallbackRecord.width), static_cast<int>(fallbackRecord.height), fallbackRecord.flags);
    }
    // Sends a stop only if the display is on. Its status is not passed on; the caller gets that of
    // the start call.
    ZKVDispDisable(handle);
    const uint64_t scalar = static_cast<uint64_t>(static_cast<int64_t>(chosen));
    return callPlain(handle, kZKVDispStartFramebuffer, &scalar, 1);
}

int ZKVDispChangeRes(uint32_t, uint32_t width, uint32_t height, int hidpi, uint32_t displayId) {
    return ChangeDisplayResolution(displayId, width, height, hidpi) ? ZKVDISP_SUCCESS : ZKVDISP_ERROR_GENERAL;
}

}  // extern "C"
