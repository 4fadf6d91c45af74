// The system profiler's list of displays: read through the command runner,
// kept as "sp_result.xml" beside the engine's log files, condensed into fixed
// records, and the tests for the application's AirPlay display built on them.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kSystemProfilerDisplayCount = 10;
inline constexpr const char* kSystemProfilerProgram = "/usr/sbin/system_profiler";
inline constexpr const char* kSystemProfilerCacheFile = "sp_result.xml";
// How much of a listing file is read at most; real listings are a few kilobytes.
inline constexpr size_t kSystemProfilerMaxFileSize = size_t{16} << 20;

struct __SYSTEM_PROFILER_DISPLAY_INFO {
    int32_t display_id;          // the display identifier
    int32_t is_virtual_display;  // 1 when the listing gave the display an identifier
    int32_t mirror_status;       // 1 when the listing gave the display a mirror status
    char name[256];              // UTF-8, zero-terminated
    uint32_t vendor_id;
    uint32_t product_id;
    uint32_t serial;
};
using SYSTEM_PROFILER_DISPLAYS = __SYSTEM_PROFILER_DISPLAY_INFO[kSystemProfilerDisplayCount];

// Condenses a listing (XML or binary property list): the number of records
// filled, -1 for a listing of the wrong shape, -2 when it is not a property-list array.
int NuvariCore_Display_SP_ParseDisplays(const std::string& listing, SYSTEM_PROFILER_DISPLAYS& info);

// One reading: runs the system profiler, replaces the cache file and condenses
// it. The number of records, -1 for a failure, -2 when the file could not be read
// as a property list. Readings run one at a time.
int getAllDisplayInfoUsingSystemProfilerFunc(SYSTEM_PROFILER_DISPLAYS& info);
// The same, reading again (up to ten times, 500 ms apart) while the result is -2.
int getAllDisplayInfoUsingSystemProfiler(SYSTEM_PROFILER_DISPLAYS& info);
// The last record with that display identifier.
bool getDisplayInfoUsingSystemProfiler(uint32_t displayId, __SYSTEM_PROFILER_DISPLAY_INFO& out);

// The AirPlay display: a listed display with an identifier and a name that contains "NuvariDisplay".
bool NuvariCore_Display_SP_IsEnabledVirtualDisplay();
bool NuvariCore_Display_SP_IsVirtualDisplayMirrorMode();
bool NuvariCore_Display_SP_IsVirtualDisplaySeparateMode();
bool NuvariCore_Display_SP_IsVirtualDisplay(uint32_t displayId);
