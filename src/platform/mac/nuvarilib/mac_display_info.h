// The Mac's screens as the engine's display list needs them: each screen's
// display service and display location, the enumeration of the usable screens
// with the virtual display last, the description of the extended (virtual)
// display, and the clearing of the virtual display's mirror setting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

// The display location that names the virtual display, and the name its list entry gets.
inline constexpr const char* kVirtualDisplayName = "zkvdisp";

// One usable screen as the enumeration hands it to the display list.
struct MAC_SCREEN_ENTRY {
    uint16_t MonitorIndex = 0;
    uint16_t MonitorNameLength = 0;  // UTF-16 code units, at most 63
    uint16_t MonitorName[64] = {};   // zero-terminated
    int32_t PositionX = 0;           // points, global display coordinates
    int32_t PositionY = 0;
    uint16_t Width = 0;  // pixels
    uint16_t Height = 0;
    uint32_t DisplayID = 0;
    uint8_t IsVirtual = 0;
    int32_t BackingScale = 1;
};
// Creates and appends the display-list entry for one screen; the result of the
// entry's creation (a negative one ends the enumeration).
using MAC_SCREEN_SINK = std::function<long(const MAC_SCREEN_ENTRY&)>;

// The display-connection service of a display (matched by vendor and model
// numbers), or null.
std::shared_ptr<const os::DisplayService> GetIOServicePortUsingCGDisplayID(uint32_t displayId);

// Hands every usable screen to add, in the system's screen order, the virtual
// display last unless it is the first screen; sets virtualDisplayId to the
// virtual display's identifier when it is not the first screen, else 0. 0, -1
// when a display service's information could not be read, -124 without a sink,
// or a negative result of add.
long NuvariCore_Mac_EnumerateScreens(const MAC_SCREEN_SINK& add, std::atomic<uint32_t>& virtualDisplayId);

struct _SYS_INFO;

// Appends one display-list entry per usable screen, each with its display
// thread started (the result of NuvariCore_Mac_EnumerateScreens; -124 for a
// null argument).
long NuvariCore_Get_MacosScreenInfo(_SYS_INFO* info);

// The graphics system's display reconfiguration callback: every change other
// than a begin-configuration call is handled on a thread of its own.
void DisplayReconfigurationCallback(uint32_t display, uint32_t flags, void* userInfo);
// 0, or -1 when the graphics system reports an error.
long NuvariCore_Register_ReconfigurationCallback();
long NuvariCore_Remove_ReconfigurationCallback();

// Describes the virtual display: 0 when found, -1 when not, -124 for a null argument.
long NuvariCore_Display_GetExtendDisplayInfo(_NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO* info);

// Makes the driver's virtual display stop mirroring; 0 or -1. Looks up to six
// times, a second apart, while no driver display is found.
long NuvariCore_Display_ClearMirrorSetting();
