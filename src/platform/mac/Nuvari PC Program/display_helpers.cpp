/*
 * Finds the screen that is the virtual display and reports its size and place. A screen is first
 * matched to a display service, whose location text decides; when there is no service, newer
 * systems fall back on the output of system_profiler. That listing goes through a cache file, is
 * read back and parsed into plain records, and the two name checks search those. Each such check
 * produces the listing anew, so it can block its caller for seconds.
 */
#include "display_helpers.h"

#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>

#include "os/machine.h"
#include "os/plist_memory.h"
#include "os/stored_files.h"
#include "os/text_encoding.h"
#include "os_version.h"
#include "trace/trace.h"

#define DISP_TRACE(area, level, ...) DbgOut((area), (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

namespace fs = std::filesystem;

namespace {

constexpr const char* kAirPlayDisplayName = "NuvariDisplay";
constexpr const char* kVirtualDisplayLocation = "zkvdisp";
constexpr size_t kMaxListingBytes = size_t{16} << 20;
// Counts displays over the whole listing, not per graphics item.
constexpr size_t kMaxDisplays = 10;

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};

// Nothing for a missing node or one of another type, so callers can tell an absent value from an
// empty string.
std::optional<std::string> stringOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* s = plist_get_string_ptr(node, &length);
    return s ? std::string(s, length) : std::string();
}

// Accepts null and non-dictionary nodes, so lookups can be chained without a check after each
// step.
plist_t item(plist_t dict, const char* key) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
    return plist_dict_get_item(dict, key);
}

// Leading decimal digits after blanks and a sign; saturates rather than overflows.
int64_t decimalValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // The cap of 2^40 is applied after each digit, so v * 10 stays far from overflow. " -12ab"
    // gives -12, and text without digits gives 0.
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (text[i] - '0'), 1ll << 40);
    return negative ? -v : v;
}

// The listing's readings write and read one file; they take turns.
std::mutex& readingLock() {
    static std::mutex lock;
    return lock;
}

std::optional<std::vector<SystemProfilerDisplay>> readOnce(bool& unreadable) {
    unreadable = false;
    // Held from running the command to reading the file back: the temporary name below differs
    // only by process, so two threads would otherwise write the same file.
    std::lock_guard<std::mutex> turn(readingLock());
    auto support = os::machine().applicationSupportFolder();
    if (!support) return std::nullopt;
    const fs::path folder = *support / "Zelkora" / "NuvariCore";
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path file = folder / kAppSystemProfilerCacheFile;

    os::ProcessRequest request;
    request.program = "/usr/sbin/system_profiler";
    request.args = {"SPDisplaysDataType", "-xml"};
    // One byte above the largest accepted listing, so that the size check below can recognise an
    // oversized one.
    request.outputLimit = kMaxListingBytes + 1;
    const auto result = os::machine().processes().run(request);
    // Returns with unreadable still false, so a failed command is not retried; only a listing that
    // does not parse is.
    if (!result.succeeded()) {
        DISP_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, "execute error, desc: %s", os::utf8OrEmpty(result.err).c_str());
        return std::nullopt;
    }
    if (result.out.size() > kMaxListingBytes) {
        DISP_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, "error, listing larger than %zu bytes", kMaxListingBytes);
        return std::nullopt;
    }
    // Replaced whole, so a failed write leaves no stale listing to be read.
    fs::remove(file, ec);
    const fs::path temp = file.string() + ".tmp." + std::to_string(::getpid());
    {
        // The inner block closes the stream, which flushes it, before the file is renamed.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << result.out;
    }
    fs::rename(temp, file, ec);
    // A listing that cannot be read back (a folder in its place) reads as
    // empty, which is no listing.
    auto displays = parseSystemProfilerDisplays(os::readWholeFile(file, kMaxListingBytes).bytes);
    unreadable = !displays;
    return displays;
}

}  // namespace

std::optional<std::vector<SystemProfilerDisplay>> parseSystemProfilerDisplays(const std::string& listing) {
    // Owns the whole tree; the nodes taken from it below are borrowed, and their strings are
    // copied into the records before it is freed.
    std::unique_ptr<void, PlistFree> owner(
        listing.size() <= kMaxListingBytes ? os::plistFromMemory(listing.data(), listing.size()) : nullptr);
    plist_t root = owner.get();
    if (!root || plist_get_node_type(root) != PLIST_ARRAY || plist_array_get_size(root) != 1) return std::nullopt;
    plist_t items = item(plist_array_get_item(root, 0), "_items");
    if (!items || plist_get_node_type(items) != PLIST_ARRAY) return std::nullopt;
    std::vector<SystemProfilerDisplay> displays;
    const uint32_t itemCount = plist_array_get_size(items);
    for (uint32_t i = 0; i < itemCount && displays.size() < kMaxDisplays; ++i) {
        plist_t list = item(plist_array_get_item(items, i), "spdisplays_ndrvs");
        // An item without a display list adds nothing, and the search goes on with the next.
        if (!list || plist_get_node_type(list) != PLIST_ARRAY) continue;
        const uint32_t count = plist_array_get_size(list);
        for (uint32_t d = 0; d < count && displays.size() < kMaxDisplays; ++d) {
            plist_t display = plist_array_get_item(list, d);
            if (!display || plist_get_node_type(display) != PLIST_DICT) continue;
            SystemProfilerDisplay entry;
            if (auto id = stringOf(item(display, "_spdisplays_CGSDID"))) {
                entry.hasDisplayId = true;
                // Clamped before the cast: "5000000000" becomes 4294967295, while "-1" is in range
                // and wraps to 0xFFFFFFFF.
                entry.displayId = static_cast<uint32_t>(std::clamp<int64_t>(decimalValue(*id), INT32_MIN, UINT32_MAX));
            }
            entry.name = stringOf(item(display, "_name")).value_or("NONAME");
            // Only the key's presence counts; its value is not looked at.
            entry.hasMirrorStatus = item(display, "spdisplays_mirror_status") != nullptr;
            displays.push_back(entry);
        }
    }
    return displays;
}

// Makes up to ten attempts with a 500 ms pause after each unreadable one, so five seconds of
// waiting on top of the command's own time. An empty display list is a valid result and ends the
// loop.
std::optional<std::vector<SystemProfilerDisplay>> readSystemProfilerDisplays() {
    for (int retry = 0; retry < 10; ++retry) {
        bool unreadable = false;
        auto displays = readOnce(unreadable);
        if (!unreadable) return displays;
        DISP_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, "error, wait and retry, retryCount: %d", retry);
        os::machine().clock().sleepFor(std::chrono::milliseconds(500));
    }
    return std::nullopt;
}

// False also covers a listing that could not be obtained.
bool NuvariCore_Display_SP_IsVirtualDisplayMirrorMode() {
    const auto displays = readSystemProfilerDisplays();
    if (!displays) return false;
    for (const auto& d : *displays)
        if (d.hasDisplayId && d.name.find(kAirPlayDisplayName) != std::string::npos && d.hasMirrorStatus) return true;
    return false;
}

bool NuvariCore_Display_SP_IsVirtualDisplay(uint32_t displayId) {
    const auto displays = readSystemProfilerDisplays();
    if (!displays) return false;
    // When several entries carry the same id, the last one decides. The pointer stays valid
    // because the vector is not changed.
    const SystemProfilerDisplay* last = nullptr;
    for (const auto& d : *displays)
        if (d.hasDisplayId && d.displayId == displayId) last = &d;
    return last && last->name.find(kAirPlayDisplayName) != std::string::npos;
}

// Matches on vendor and model together, and the first service that has both wins; null when none
// does.
std::shared_ptr<const os::DisplayService> GetIOServiceUsingDisplayId(uint32_t displayId) {
    auto& displays = os::machine().displays();
    const auto services = displays.displayServices();
    if (!services) return nullptr;
    const auto numbers = displays.numbers(displayId).value_or(os::DisplayNumbers{});
    for (const auto& service : *services) {
        const auto info = service->info();
        if (!info || !info->vendorId || !info->productId) continue;
        if (*info->vendorId == numbers.vendor && *info->productId == numbers.model) return service;
    }
    return nullptr;
}

// Takes the first screen that qualifies. The record is written only once every check has passed,
// so it is untouched when the result is false.
bool getExtendDisplayInfoUsingScreen(_NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO* info) {
    if (!info) return false;
    const auto screens = os::machine().displays().screens();
    if (screens.empty()) return false;
    const double firstHeight = screens.front().frame.height;
    for (const auto& screen : screens) {
        std::string location;
        if (auto service = GetIOServiceUsingDisplayId(screen.displayId)) {
            const auto description = service->info();
            // A screen that cannot describe itself is not the extended display,
            // and the search goes on with the next.
            if (!description) {
                DISP_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, "IODisplayCreateInfoDictionary error");
                continue;
            }
            if (!description->location) {
                DISP_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, "IODisplayLocation key not found");
                continue;
            }
            location = *description->location;
        } else if (!isHighSierraOrGreater()) {
            DISP_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, "GetIOServicePortUsingCGDisplayID errror, ret: %x", 0u);
            continue;
        } else if (!NuvariCore_Display_SP_IsVirtualDisplay(screen.displayId)) {
            DISP_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, "ignore display, displayId: 0x%x", screen.displayId);
            continue;
        } else {
            // The listing has confirmed this screen, so it gets the marker that the check below
            // looks for.
            location = kVirtualDisplayLocation;
        }
        if (location.find(kVirtualDisplayLocation) == std::string::npos) continue;
        // The cast drops fractions, so 0.5 would become 0 and wipe out the size; the floor of 1
        // prevents that.
        int32_t scale = static_cast<int32_t>(screen.backingScale);
        if (scale <= 0) scale = 1;
        // Sizes are in pixels: a width of 1920 at scale 2 gives 3840. The range test is written as
        // a negation so that NaN fails it too.
        const double width = std::trunc(screen.frame.width * scale);
        const double height = std::trunc(screen.frame.height * scale);
        // The record holds 16-bit sizes: a screen beyond them is no extended display.
        if (!(width >= 0 && width <= 65535 && height >= 0 && height <= 65535)) {
            DISP_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, "display size out of range, displayId: 0x%x", screen.displayId);
            continue;
        }
        info->BackingScale = scale;
        info->Width = static_cast<uint16_t>(width);
        info->Height = static_cast<uint16_t>(height);
        // Unlike the size, the position is not multiplied by the scale.
        info->PositionX = static_cast<int32_t>(screen.frame.x);
        // Turns a y measured upwards into the distance from the first screen's top edge down to
        // this one's: with a first height of 900, y 100 and height 720 give 900 - 820 = 80. A
        // screen reaching above the first gets a negative value.
        info->PositionY = static_cast<int32_t>(firstHeight - (screen.frame.y + screen.frame.height));
        info->DisplayID = screen.displayId;
        DISP_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, "width: %d, height: %d, px: %d, py: %d", info->Width, info->Height,
                   info->PositionX, info->PositionY);
        return true;
    }
    return false;
}
