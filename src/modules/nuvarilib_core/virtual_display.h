// The extended desktop's virtual display: switching it on at a device's size,
// making it separate when it mirrors, telling whether it exists, resizing it
// and switching it off. Below 10.13 it is the framebuffer of the system's own
// driver, reached through the driver client and the connection in
// Global.Driver.DeviceHandle; from 10.13 the application makes it (an AirPlay
// display), asked by CHANGE notifications, and the engine watches the system's
// displays until it shows up, goes or changes.
//
// Every operation here may wait for seconds on the machine clock and takes
// DisplayLock on the way; none may be called with DisplayLock held.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol.h"

struct _DISP_INFO;

// The data block of ENABLE_AIRPLAY and CHANGE_RESOLUTION: u16 width, u16 height, i32 hidpi.
struct VirtualDisplayChangeRequest {
    uint16_t width = 0;
    uint16_t height = 0;
    int32_t hidpi = 0;
    static constexpr size_t kSize = 8;
};

// Whether the virtual display exists: an entry of the display list, or from
// 10.13 an AirPlay display the system lists.
bool NuvariCore_Display_IsEnabledVirtualDisplay();

// Switches the virtual display on at the device's size (from 10.13 always
// landscape) and waits for it to show up and take that size, each wait bounded.
// Nothing is reported: the display's arrival reaches the sessions through the
// display reconfiguration.
void NuvariCore_Display_DisplayChangeUseUIMainThread(uint32_t clientId, int width, int height, int hidpi);

// Whether the display list shows the extended display as the system does: an
// entry of the same display at its size and scale, or none when the system has
// none. The system shows a change before its reconfiguration callback has
// started the list's rebuild.
bool NuvariCore_Display_ListShowsExtendedDisplay();

// Switches the virtual display on, or makes the existing AirPlay display
// separate when it mirrors: 0, or a negative status.
long NuvariCore_Display_EnableVirtualDisplayMac(uint16_t width, uint16_t height);

// Asks the application for the AirPlay display: the notification's result.
long NuvariCore_Display_EnableAirplayDisplay(int width, int height, int hidpi);

// Whether the virtual display has that size in pixels, in a HiDPI mode (scale 2)
// when hidpi is set.
bool NuvariCore_Display_IsRequestedResolution(int width, int height, int hidpi);

// Makes a mirroring AirPlay display separate and waits for it: true when it is
// separate (or did not mirror), false when the request failed or five checks missed.
bool NuvariCore_Display_ChangeAirPlayModeSeparate();

// Switches the virtual display off: 0, or a negative status.
long NuvariCore_Display_DisableVirtualDisplay();
long NuvariCore_Display_DisableVirtualDisplayMac();
// Asks the application to remove the AirPlay display and waits (bounded) for it
// to go: the notification's result, whether or not it went.
long NuvariCore_Display_DisableAirplayDisplay();

// Below 10.13: switches the driver's display off and closes the connection,
// which is closed even when switching off failed; *handle becomes 0 once it is
// closed. 0, or -1 when either step failed; -124 for a null handle.
long NuvariCore_Display_ZKVDispCleanUp(uint32_t* handle);

// The virtual display's new size through the system's mode calls, without
// waiting: the reconfiguration that follows rebuilds the display list. false
// when no change was made (no virtual display, or no mode of that size): no
// reconfiguration follows then.
bool NuvariCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(
    bool hidpi, const __RESOLUTION_INFO* resolution, const std::shared_ptr<_DISP_INFO>& display);

// Driver client results as engine statuses: -7 to 0 unchanged, anything else -1.
long NuvariCore_Convert_ZKVDISP_ERROR_to_NUVARI_ERROR(long error);
