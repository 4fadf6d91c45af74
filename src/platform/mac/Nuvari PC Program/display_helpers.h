// The application's own copies of the display helpers it shares with the
// engine: the system profiler's display listing (cached as "sp_result2.xml"
// beside the log files, so the two never write one file), the display
// service of a display, and the description of the extended display.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/displays.h"

#ifndef NUVARI_EXTEND_DISPLAY_INFO_DEFINED
#define NUVARI_EXTEND_DISPLAY_INFO_DEFINED
// The extended display: top-left corner in points (y downwards from the top of
// the first screen), size in pixels, display identifier, whole backing scale.
#pragma pack(push, 1)
struct _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO {
    int32_t PositionX;
    int32_t PositionY;
    uint16_t Width;
    uint16_t Height;
    uint32_t DisplayID;
    int32_t BackingScale;
};
#pragma pack(pop)
static_assert(sizeof(_NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO) == 20);
#endif

inline constexpr const char* kAppSystemProfilerCacheFile = "sp_result2.xml";

// One display of the listing, as far as the application looks at it.
struct SystemProfilerDisplay {
    bool hasDisplayId = false;
    uint32_t displayId = 0;
    bool hasMirrorStatus = false;
    std::string name;
};

// The displays of a listing (an XML or binary property list); nothing when
// it is no listing of the expected shape.
std::optional<std::vector<SystemProfilerDisplay>> parseSystemProfilerDisplays(const std::string& listing);
// Runs the system profiler (again, up to ten times 0.5 s apart, while its
// listing cannot be read), keeping the listing in the cache file.
std::optional<std::vector<SystemProfilerDisplay>> readSystemProfilerDisplays();

bool NuvariCore_Display_SP_IsVirtualDisplayMirrorMode();
bool NuvariCore_Display_SP_IsVirtualDisplay(uint32_t displayId);
// The display-connection service whose vendor and product match the display's numbers, or none.
std::shared_ptr<const os::DisplayService> GetIOServiceUsingDisplayId(uint32_t displayId);
// Fills the description of the extended display; false when there is none.
bool getExtendDisplayInfoUsingScreen(_NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO* info);
