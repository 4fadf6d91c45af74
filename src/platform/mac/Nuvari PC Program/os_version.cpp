/*
 * Reads a major and minor number out of the system's version text and answers "at least this
 * release" questions from them. Each query goes through atLeast, which has the text fetched and
 * parsed anew, so nothing is cached and no call order matters.
 */
#include "os_version.h"

#include <climits>
#include <cstdio>
#include <vector>

#include "os/machine.h"

namespace {

// Parts between separators, empty ones included, as a split at each
// separator character yields them.
std::vector<std::string> split(const std::string& text, const std::string& separators) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (separators.find(c) != std::string::npos) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last part is added even when empty, so the result has at least one element and callers
    // may read index 0 for an empty text.
    parts.push_back(current);
    return parts;
}

// The decimal value of the leading digits; 0 without any. Very long numbers
// stop growing at the largest int rather than overflow.
int64_t leadingNumber(const std::string& part) {
    int64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        // Checked after each digit, so value stays far below the int64_t limit and the result fits
        // the int casts made later.
        if (value > INT_MAX) return INT_MAX;
    }
    return value;
}

bool atLeast(int64_t wantedMinor) {
    int64_t major = 0, minor = 0;
    getOSVersionInfo(&major, &minor);
    // Any major above 10 passes whatever its minor: 11.0 satisfies atLeast(15), while 10.14 does
    // not, as 14 > 14 is false.
    return major > 10 || (major == 10 && minor > wantedMinor - 1);
}

}  // namespace

std::string parseOSVersionText(const std::string& text, int64_t* major, int64_t* minor) {
    int64_t mj = 0, mn = 0;
    // "Version 10.13.6 (Build 17G65)" splits into "Version", "10.13.6", "", "Build", "17G65", "".
    // The part after "Version" then gives 10 and 13, and the result is "10.13".
    const auto parts = split(text, " ()");
    std::string version;
    bool found = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] != "Version") continue;
        found = true;
        if (i + 1 < parts.size()) version = parts[i + 1];
        break;
    }
    // A text without the word is read as a bare number, so "10.15" also works. If the word comes
    // last, version stays empty and both numbers are 0.
    if (!found) version = text;
    const auto numbers = split(version, ".");
    mj = leadingNumber(numbers[0]);
    mn = numbers.size() > 1 ? leadingNumber(numbers[1]) : 0;
    if (major) *major = mj;
    if (minor) *minor = mn;
    char result[32];
    std::snprintf(result, sizeof result, "%d.%d", static_cast<int>(mj), static_cast<int>(mn));
    return result;
}

std::string getOSVersionInfo(int64_t* major, int64_t* minor) {
    return parseOSVersionText(os::machine().systemVersionText(), major, minor);
}

bool isHighSierraOrGreater() { return atLeast(13); }
bool isMojaveOrGreater() { return atLeast(14); }
bool isCatalinaOrGreater() { return atLeast(15); }
bool NuvariCore_isCatalinaOrGreater() { return atLeast(14); }
