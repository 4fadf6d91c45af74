/*
 * Reads facts about the machine and its user settings: the macOS version, the host name, the
 * confirmation time limit and the log options. The version is parsed anew from the system's text
 * on each request, and the 10.13 and 10.14 checks are built on that. Number texts, from the
 * version or a setting, go through one lenient parser that yields 0 where there are no digits.
 */
#include "mac_system_info.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "display_list.h"
#include "os/machine.h"
#include "os/text_encoding.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// Separators next to each other give empty parts, and the result holds at least one part even for
// an empty text: "10.13" split at "." gives "10" and "13".
std::vector<std::string> split(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (std::strchr(separators, c)) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    return parts;
}

}  // namespace

std::chrono::seconds NuvariCore_GetConfirmationTimeLimitMac() {
    const auto seconds = os::machine().defaults().integer("confirmation_time_limit");
    // A missing, zero or negative setting falls back to the default, so the limit is always at
    // least one second.
    if (!seconds || *seconds <= 0) return kDefaultConfirmationTimeLimit;
    return std::chrono::seconds(*seconds);
}

// Skips leading blanks, takes one sign and stops at the first character that is no digit: " -12b"
// gives -12, "b12" gives 0.
long NuvariCore_IntegerValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int d = text[i] - '0';
        // Tests before multiplying, so a number that is too long sticks at LONG_MAX instead of
        // overflowing; its negation also fits a long.
        v = v > (LONG_MAX - d) / 10 ? LONG_MAX : v * 10 + d;
    }
    return negative ? -v : v;
}

bool NuvariCore_ParseOSVersion(const std::string& versionText, long& major, long& minor) {
    const auto tokens = split(versionText, " ()");
    auto it = std::find(tokens.begin(), tokens.end(), "Version");
    const bool found = it != tokens.end();
    std::string number = versionText;
    major = minor = 0;
    // "Version 10.13.6 (Build X)" yields "10.13.6", hence 10 and 13. Without the word the whole
    // text is parsed and false is returned, though major and minor are still set.
    if (found) number = std::next(it) != tokens.end() ? *std::next(it) : std::string();
    const auto parts = split(number, ".");
    if (!parts.empty()) major = NuvariCore_IntegerValue(parts[0]);
    if (parts.size() >= 2) minor = NuvariCore_IntegerValue(parts[1]);
    return found;
}

std::string getOSVersionInfo(long& major, long& minor) {
    NuvariCore_ParseOSVersion(os::machine().systemVersionText(), major, minor);
    return std::to_string(major) + "." + std::to_string(minor);
}

long NuvariCore_Get_MacosSystemInfo(_SYS_INFO* info) {
    if (!info) return 1;
    const std::string text = os::machine().systemVersionText();
    long major = 0, minor = 0;
    if (!NuvariCore_ParseOSVersion(text, major, minor)) return NUVARI_ERR_GENERAL;
    info->platform = 1;
    info->major = static_cast<uint8_t>(major);
    info->minor = static_cast<uint8_t>(minor);
    NuvariCore_Display_SetOSExtra();
    // NuvariCore_Display_SetOSExtra takes no argument and works on the global SystemInfo, so
    // another structure gets its os_extra copied from there.
    if (info != &SystemInfo) info->os_extra = SystemInfo.os_extra.load();
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "macOS version: %s, os_extra: 0x%x", text.c_str(),
             info->os_extra.load());
    return NUVARI_OK;
}

bool NuvariCore_isHighSierraOrGreater() {
    long major = 0, minor = 0;
    getOSVersionInfo(major, minor);
    // The minor number counts for major 10 alone; 11.0 passes although its minor is below 13.
    return major > 10 || (major == 10 && minor > 12);
}

bool NuvariCore_isMojaveOrGreater() {
    long major = 0, minor = 0;
    getOSVersionInfo(major, minor);
    return major > 10 || (major == 10 && minor > 13);
}

void NuvariCore_Get_MacName(uint8_t out[32]) {
    std::memset(out, 0, 32);
    const std::u16string name = os::utf16FromUtf8(os::machine().hostName());
    // Writes up to 16 UTF-16 units, low byte first: U+00E9 becomes E9 00. A name of 16 units or
    // more fills all 32 bytes and leaves no terminating zero.
    for (size_t i = 0; i < name.size() && i < 16; ++i) {
        out[2 * i] = static_cast<uint8_t>(name[i] & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
}

void NuvariCore_Get_MacNameA(uint8_t* dst, int len) {
    if (!dst || len <= 0) return;
    const std::string name = os::machine().hostName();
    // Copies raw bytes without a terminator and leaves the rest of dst as it was, so a caller that
    // needs a string must clear the buffer beforehand.
    std::memcpy(dst, name.data(), std::min(static_cast<size_t>(len), name.size()));
}

bool NuvariCore_GetDebugOptionMac(uint64_t& area, uint64_t& consoleLevel, uint64_t& fileLevel) {
    auto& defaults = os::machine().defaults();
    // Accepts an integer, a numeric string or a double cut to its whole part; a value of another
    // type counts as 0, and a missing key gives nothing.
    auto valueOf = [&](const char* key) -> std::optional<uint64_t> {
        if (auto n = defaults.integer(key)) return static_cast<uint64_t>(*n);
        if (auto s = defaults.string(key)) return static_cast<uint64_t>(NuvariCore_IntegerValue(*s));
        if (auto v = defaults.get(key); v && std::holds_alternative<double>(*v))
            return static_cast<uint64_t>(static_cast<int64_t>(std::get<double>(*v)));
        return defaults.get(key) ? std::optional<uint64_t>(0) : std::nullopt;
    };
    const auto a = valueOf("log_area"), c = valueOf("log_level_console"), f = valueOf("log_level_file");
    // All three settings must be present; otherwise the caller's values stay unchanged.
    if (!a || !c || !f) return false;
    area = *a;
    consoleLevel = *c;
    fileLevel = *f;
    return true;
}
