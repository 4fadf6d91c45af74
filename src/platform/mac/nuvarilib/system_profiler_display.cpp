/*
 * Runs the system profiler, turns its property list into fixed display records and answers
 * questions about the application's AirPlay display from them. Every query takes a new reading:
 * the program's output replaces the cache file, the file is read back, and the parser fills an
 * array owned by the caller. One lock covers a reading from start to end because all readings
 * share that file. A result of -2 means that no property-list array could be read and is retried
 * with a pause, so a query can block for seconds; -1 is final. The yes-or-no queries report a
 * failed reading as false.
 */
#include "system_profiler_display.h"

#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "command_runner.h"
#include "os/machine.h"
#include "os/plist_memory.h"
#include "os/stored_files.h"
#include "trace/trace.h"

namespace fs = std::filesystem;

namespace {

// Looked for anywhere in the name and with exact case, so "NuvariDisplay (2)" matches and
// "nuvaridisplay" does not.
constexpr const char* kAirPlayDisplayName = "NuvariDisplay";

// Frees the whole tree on each return path of the parser. The nodes fetched from the tree are
// borrowed from its root and must not be freed one by one or used after it.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};

// The text of a string node, NULs included; nothing for other nodes.
std::optional<std::string> stringOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    // The pointer belongs to the node; copying by length keeps the text valid after the tree is
    // freed.
    const char* s = plist_get_string_ptr(node, &length);
    return s ? std::string(s, length) : std::string();
}

// Returns a borrowed node, or null for a missing key or a parent that is not a dictionary.
// stringOf accepts that null, so the two calls can be chained without a test in between.
plist_t dictItem(plist_t dict, const char* key) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
    return plist_dict_get_item(dict, key);
}

// Leading decimal digits after blanks and a sign, as the system's integer value
// of a text; saturates instead of overflowing.
int64_t decimalValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    // The sign is consumed inside the condition: "-5" leaves negative true and i on the 5, "+5"
    // leaves it false.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t v = 0;
    // The cap of 2^40 lies above UINT32_MAX, so a number that is too large still looks too large
    // to the clamp in fillRecord. Multiplying the cap by ten stays far inside 64 bits.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (text[i] - '0'), 1ll << 40);
    return negative ? -v : v;
}

// Leading hexadecimal digits, with an optional "0x"; saturates at 0xFFFFFFFF.
uint32_t hexValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // The prefix is skipped even when no digit follows, so "0x" alone gives 0.
    if (text.size() >= i + 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        // Clamping after each digit keeps the next multiplication inside 64 bits. "0x610" runs
        // through 6, 97 and 1552; nine or more significant digits stay at 0xFFFFFFFF.
        v = std::min<uint64_t>(v * 16 + d, 0xFFFFFFFFull);
    }
    return static_cast<uint32_t>(v);
}

// A missing key and a text without hexadecimal digits both give 0; only the missing key is traced.
uint32_t hexKey(plist_t display, const char* key, const char* missing) {
    auto text = stringOf(dictItem(display, key));
    if (!text) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "%s", missing);
        return 0;
    }
    return hexValue(*text);
}

void fillRecord(plist_t display, int index, __SYSTEM_PROFILER_DISPLAY_INFO& r) {
    // Every field not set below relies on this: absent numbers read as 0, and the name is
    // terminated after the memcpy, which copies no terminator.
    std::memset(&r, 0, sizeof r);
    if (auto id = stringOf(dictItem(display, "_spdisplays_CGSDID"))) {
        // Identifiers are unsigned 32-bit values kept in a signed field.
        const int64_t v = decimalValue(*id);
        // The clamp comes before the narrowing, so 5000000000 becomes 4294967295 instead of
        // wrapping. That value is stored as -1, and readers must cast back to uint32_t before
        // comparing.
        r.display_id = static_cast<int32_t>(static_cast<uint32_t>(std::clamp<int64_t>(v, INT32_MIN, UINT32_MAX)));
        // Depends on the key being there, not on its digits: an identifier text without digits
        // gives display_id 0 with this flag still 1.
        r.is_virtual_display = 1;
    }
    if (auto name = stringOf(dictItem(display, "_name"))) {
        // At most 255 bytes are copied, which leaves the last byte of the field zero.
        std::memcpy(r.name, name->data(), std::min(name->size(), sizeof r.name - 1));
    } else {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "error, name not found");
        std::strcpy(r.name, "NONAME");
    }
    r.vendor_id = hexKey(display, "_spdisplays_display-vendor-id", "error, vendor-id not found");
    r.product_id = hexKey(display, "_spdisplays_display-product-id", "error, product-id not found");
    r.serial = hexKey(display, "_spdisplays_display-serial-number", "error, serial-number not found");
    // The presence of the key sets the flag; its text goes to the trace only.
    if (plist_t mirror = dictItem(display, "spdisplays_mirror_status")) {
        r.mirror_status = 1;
        const std::string value = stringOf(mirror).value_or("(not a text)");
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_TRACE, 1, "mirror key found; strMirrorStatus: %s", value.c_str());
    } else {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_TRACE, 1, "mirror key not found");
    }
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1,
             "index: %d, display_id: 0x%x, is_virtual_display: %d, name: %s, vendor_id: %u, product_id: %u, serial: %u",
             index, static_cast<uint32_t>(r.display_id), r.is_virtual_display, r.name, r.vendor_id, r.product_id,
             r.serial);
}

// Readings write and read the one cache file; they take turns.
std::mutex& readingLock() {
    // Created on first use, and the language makes that creation safe when several threads arrive
    // together.
    static std::mutex lock;
    return lock;
}

// strstr needs a terminated name, which fillRecord guarantees.
bool namesAirPlayDisplay(const __SYSTEM_PROFILER_DISPLAY_INFO& r) {
    return r.is_virtual_display == 1 && std::strstr(r.name, kAirPlayDisplayName) != nullptr;
}

// Replaces the cache file whole; on failure no stale file stays behind to be read.
bool replaceFile(const fs::path& file, const std::string& bytes) {
    std::error_code ec;
    fs::remove(file, ec);
    // The temporary file sits in the same folder, so the rename stays within one file system and
    // readers see either no file or a complete one. The process number keeps two processes from
    // writing the same temporary file.
    const fs::path temp = file.string() + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Buffered bytes may fail only when written out, so the flush must come before the stream
        // is tested. The test also catches a file that could not be opened.
        out.flush();
        if (!out) {
            fs::remove(temp, ec);
            return false;
        }
    }
    // The stream was closed at the end of the block above, so the file is complete before it gets
    // its final name.
    fs::rename(temp, file, ec);
    if (ec) fs::remove(temp, ec);
    return !ec;
}

// True as soon as one record passes the test. A negative count skips the loop, so a failed reading
// gives false.
template <typename Test>
bool anyRecord(Test test) {
    SYSTEM_PROFILER_DISPLAYS info{};
    const int count = getAllDisplayInfoUsingSystemProfiler(info);
    for (int i = 0; i < count; ++i)
        if (test(info[i])) return true;
    return false;
}

}  // namespace

// Only the records counted in the result are written; later entries of info keep what they held.
// The choice between -1 and -2 matters, because the caller repeats the reading for -2 only.
int NuvariCore_Display_SP_ParseDisplays(const std::string& listing, SYSTEM_PROFILER_DISPLAYS& info) {
    std::unique_ptr<void, PlistFree> owner(os::plistFromMemory(listing.data(), listing.size()));
    plist_t root = owner.get();
    if (!root || plist_get_node_type(root) != PLIST_ARRAY) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_TRACE, 1, "error, array not found");
        return -2;
    }
    const uint32_t top = plist_array_get_size(root);
    // The program is asked for one data type, so exactly one top-level entry is expected.
    if (top != 1) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "error, data invalid, array count: %lu", (unsigned long)top);
        return -1;
    }
    plist_t dict = plist_array_get_item(root, 0);
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "error, dict not found");
        return -1;
    }
    plist_t items = plist_dict_get_item(dict, "_items");
    if (!items || plist_get_node_type(items) != PLIST_ARRAY) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "error, _items not found");
        return -1;
    }
    const uint32_t itemCount = plist_array_get_size(items);
    if (itemCount == 0) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "error, array count: %lu", (unsigned long)itemCount);
        return -1;
    }
    // Counts across all items: with two displays in the first item and one in the second, they
    // land in info[0], info[1] and info[2]. Both loops test it, so the array cannot overrun.
    int filled = 0;
    for (uint32_t i = 0; i < itemCount && filled < kSystemProfilerDisplayCount; ++i) {
        plist_t item = plist_array_get_item(items, i);
        if (!item || plist_get_node_type(item) != PLIST_DICT) {
            NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "error, dict2 not found");
            continue;
        }
        // An item without a display list is passed over and does not fail the listing. If no item
        // has displays the result is 0, not an error.
        plist_t displays = plist_dict_get_item(item, "spdisplays_ndrvs");
        if (!displays || plist_get_node_type(displays) != PLIST_ARRAY) {
            NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "error, spdisplays_ndrvs not found");
            continue;
        }
        const uint32_t displayCount = plist_array_get_size(displays);
        for (uint32_t d = 0; d < displayCount && filled < kSystemProfilerDisplayCount; ++d) {
            plist_t display = plist_array_get_item(displays, d);
            if (!display || plist_get_node_type(display) != PLIST_DICT) {
                NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "error, display %u is not a dictionary", d);
                continue;
            }
            // The traced index d starts again at 0 for each item, while filled keeps moving to the
            // next free record.
            fillRecord(display, static_cast<int>(d), info[filled++]);
        }
    }
    return filled;
}

int getAllDisplayInfoUsingSystemProfilerFunc(SYSTEM_PROFILER_DISPLAYS& info) {
    // Held through running, writing, reading and parsing, so one thread cannot remove the file
    // between another's write and read.
    std::lock_guard<std::mutex> turn(readingLock());
    auto support = os::machine().applicationSupportFolder();
    std::error_code ec;
    if (!support) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "error: %s", "the Application Support folder is not known");
        return -1;
    }
    fs::create_directories(*support, ec);
    if (ec) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "error: %s", ec.message().c_str());
        return -1;
    }
    const fs::path folder = *support / "Zelkora" / "NuvariCore";
    fs::create_directories(folder, ec);  // a failure shows when the file is read
    const fs::path file = folder / kSystemProfilerCacheFile;

    std::optional<std::string> output, error;
    if (!execute_command(kSystemProfilerProgram, {"SPDisplaysDataType", "-xml"}, output, error)) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "execute error, desc: %s", error ? error->c_str() : "(none)");
        return -1;
    }
    // The result is not tested here: when the new file cannot be put in place, the read below
    // finds none and returns -2, which leads to another attempt.
    replaceFile(file, output.value_or(std::string()));

    const auto contents = os::readWholeFile(file, kSystemProfilerMaxFileSize);
    if (contents.status == os::FileContents::Status::TooLarge) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "error, listing larger than %zu bytes", kSystemProfilerMaxFileSize);
        return -1;
    }
    if (!contents.read()) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_TRACE, 1, "error, array not found");
        return -2;
    }
    return NuvariCore_Display_SP_ParseDisplays(contents.bytes, info);
}

// Makes up to ten readings. The pause also follows the tenth, so total failure takes at least 5
// seconds plus the run time of the program. The clock comes from os::machine().
int getAllDisplayInfoUsingSystemProfiler(SYSTEM_PROFILER_DISPLAYS& info) {
    for (int retry = 0;; ++retry) {
        const int count = getAllDisplayInfoUsingSystemProfilerFunc(info);
        // Zero displays and -1 are final answers; only -2 is worth another reading.
        if (count != -2) return count;
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "error, wait and retry, retryCount: %d", retry);
        os::machine().clock().sleepFor(std::chrono::milliseconds(500));
        if (retry == 9) return -2;
    }
}

// There is no early exit, so a later record with the same identifier replaces an earlier one. When
// nothing matches, out is left untouched.
bool getDisplayInfoUsingSystemProfiler(uint32_t displayId, __SYSTEM_PROFILER_DISPLAY_INFO& out) {
    SYSTEM_PROFILER_DISPLAYS info{};
    const int count = getAllDisplayInfoUsingSystemProfiler(info);
    bool found = false;
    for (int i = 0; i < count; ++i) {
        // Undoes the signed storage: a stored -1 matches 4294967295. A record without an
        // identifier holds 0, so a query for 0 can match it; is_virtual_display tells the two
        // apart.
        if (static_cast<uint32_t>(info[i].display_id) == displayId) {
            out = info[i];
            found = true;
        }
    }
    return found;
}

bool NuvariCore_Display_SP_IsEnabledVirtualDisplay() { return anyRecord(namesAirPlayDisplay); }

bool NuvariCore_Display_SP_IsVirtualDisplayMirrorMode() {
    return anyRecord([](const auto& r) { return namesAirPlayDisplay(r) && r.mirror_status == 1; });
}

// Not the opposite of mirror mode: both tests are false when the AirPlay display is not listed or
// the reading failed.
bool NuvariCore_Display_SP_IsVirtualDisplaySeparateMode() {
    return anyRecord([](const auto& r) { return namesAirPlayDisplay(r) && r.mirror_status == 0; });
}

// An identifier alone is not enough; the name must match as well, so other listed displays give
// false.
bool NuvariCore_Display_SP_IsVirtualDisplay(uint32_t displayId) {
    __SYSTEM_PROFILER_DISPLAY_INFO r{};
    if (!getDisplayInfoUsingSystemProfiler(displayId, r)) return false;
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1,
             "display_name: %s, displayid: 0x%x, vid: 0x%x, pid: 0x%x, serial: 0x%x, is_virtual_display: %d", r.name,
             displayId, r.vendor_id, r.product_id, r.serial, r.is_virtual_display);
    return namesAirPlayDisplay(r);
}
