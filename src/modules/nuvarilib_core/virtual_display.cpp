/*
 * Switches the extended display on and off, brings it to a requested size and reports its state.
 * From macOS 10.13 on it is an AirPlay display, which is switched by notifications to the
 * application; before that the ZKVDisp driver is called directly. A notification returns before
 * the change has happened, so several functions poll with sleeps up to a fixed limit and can block
 * for seconds. The usual path is NuvariCore_Display_DisplayChangeUseUIMainThread: check the size,
 * enable the display, wait for it to appear, then compare its size and ask for a change if needed.
 */
#include "virtual_display.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "byte_buffers.h"
#include "byte_order.h"
#include "display_list.h"
#include "global.h"
#include "lifecycle.h"
#include "notification.h"
#include "platform/mac/nuvarilib/mac_display_info.h"
#include "platform/mac/nuvarilib/mac_system_info.h"
#include "platform/mac/nuvarilib/system_profiler_display.h"
#include "platform/mac/zkvdisplib/zkvdisplib.h"
#include "protocol.h"
#include "status.h"
#include "trace/trace.h"
#include "user_setting.h"

namespace {

constexpr uint16_t kWholeDesktopIndex = 100;
// A display that never appears costs ten sleeps of 1000 ms, so about ten seconds plus the time of
// the checks.
constexpr int kAppearAttempts = 10;   // one second apart
constexpr int kResolutionChecks = 5;  // one second apart
// The sleep follows a successful check too, so the wait takes at least one second and at most
// about five.
constexpr int kSeparateChecks = 5;    // one second apart
// Counts the sleeps, not the checks: the display is looked for up to eleven times with ten sleeps
// between, about five seconds.
constexpr int kDisappearChecks = 10;  // 500 ms apart

uint8_t userHidpi() {
    return NuvariCore_CopyUserSetting().Hidpi;
}

// Queues a CHANGE notification with its change request block; ownership of the
// block passes to the notification queue.
long sendChangeRequest(uint32_t clientId, NUVARI_NOTI_SUBTYPE subType, int width, int height, int hidpi) {
    auto* block = static_cast<uint8_t*>(std::malloc(VirtualDisplayChangeRequest::kSize));
    if (!block) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "Memory allocation fail.");
        return NUVARI_ERR_ALLOC;
    }
    // The width fills bytes 0 and 1, the height bytes 2 and 3 and hidpi bytes 4 to 7. Width and
    // height are cut to 16 bits, so callers must keep them within 0 to 65535.
    le::ByteWriter w(block, VirtualDisplayChangeRequest::kSize);
    w.u16(0, static_cast<uint16_t>(width));
    w.u16(2, static_cast<uint16_t>(height));
    w.i32(4, hidpi);
    return NuvariCore_Notification_SendNoti(clientId, NUVARI_NOTI_TYPE_CHANGE, subType, block,
                                            static_cast<uint32_t>(VirtualDisplayChangeRequest::kSize));
}

// The extended display as the system describes it, or nothing.
bool describeExtendedDisplay(_NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO& info, long& error) {
    // Cleared first, so that no field is left uninitialised when the query fails. The error code
    // goes back to the caller for its trace.
    info = {};
    error = NuvariCore_Display_GetExtendDisplayInfo(&info);
    return error == NUVARI_OK;
}

// Ends the wait of DisplayChangeUseUIMainThread: the display is there (or the
// attempts ran out); then its size.
void matchRequestedSize(uint32_t clientId, int width, int height, int hidpi) {
    // A display that already fits is left alone, which spares it a needless mode change.
    if (NuvariCore_Display_IsRequestedResolution(width, height, hidpi)) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "resolution match; display change not required");
        return;
    }
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 1, "resolution not match; display change required");
    if (const long r = sendChangeRequest(clientId, NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION, width, height, hidpi);
        r < 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Notification_SendNoti error, nuvari_error: %ld", r);
        return;
    }
    // The request above was only handed over, so the result has to be polled. Running out of
    // checks is not reported to the caller; it shows only in the trace.
    for (int loop = 0; loop < kResolutionChecks; ++loop) {
        if (NuvariCore_Display_IsRequestedResolution(width, height, hidpi)) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "found match");
            return;
        }
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "not found match, loop_count: %d", loop);
        NuvariCore_Sleep(1000);
    }
}

}  // namespace

// Looks for the extended display in the engine's own list first and asks the system only when the
// list has none. It takes DisplayLock, so the caller must not already hold that mutex.
bool NuvariCore_Display_IsEnabledVirtualDisplay() {
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_VERB, 1,
             "NuvariCore_Display_IsEnabledVirtualDisplay ===================================>>");
    bool found = false;
    {
        // DisplayLock is taken before DisplayListLock; code that needs both must keep this order
        // to avoid a deadlock. The inner lock covers only the copy of the list, whose shared
        // pointers keep the entries alive during the walk.
        std::lock_guard<std::mutex> displayLock(Global.Display.DisplayLock);
        std::vector<std::shared_ptr<_DISP_INFO>> list;
        {
            std::lock_guard<std::mutex> g(SystemInfo.DisplayListLock);
            list = SystemInfo.DisplayList;
        }
        for (const auto& display : list) {
            const DisplaySummary s = NuvariCore_Display_Summary(display);
            // The entry with this index stands for no single monitor and is passed over.
            if (s.MonitorIndex == kWholeDesktopIndex) continue;
            // The length is capped at kDeviceTextUnits, so a larger stored value does not make the
            // conversion read further.
            const std::string name =
                WideCharToUString(std::min<int32_t>(s.MonitorNameLength, kDeviceTextUnits), s.MonitorName);
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_VERB, 1, "MonitorIndex: %d, x: %d, y: %d, w: %d, h: %d, name: %s",
                     s.MonitorIndex, s.PositionX, s.PositionY, s.Width, s.Height, name.c_str());
            if (NuvariCore_Display_IsVddm(display)) {
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "Extension Monitor Enabled. MonitorName : %s", name.c_str());
                found = true;
                break;
            }
        }
    }
    // The system query below comes after DisplayLock is released, so other users of the lock do
    // not wait for it.
    if (found) return true;
    // From 10.13 the AirPlay display may be there before the list shows it.
    return NuvariCore_isHighSierraOrGreater() && NuvariCore_Display_SP_IsEnabledVirtualDisplay();
}

// Tells whether the list and the system agree on the extended display. They agree when neither has
// one, or when both have one with the same identifier, width, height and backing scale; a false
// result means that the list is out of date.
bool NuvariCore_Display_ListShowsExtendedDisplay() {
    _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO info;
    long error;
    // The system is asked before DisplayLock is taken, which keeps the query out of the locked
    // part.
    const bool shown = describeExtendedDisplay(info, error);
    std::lock_guard<std::mutex> displayLock(Global.Display.DisplayLock);
    for (const auto& display : NuvariCore_Display_CopyList()) {
        if (!NuvariCore_Display_IsVddm(display)) continue;
        const DisplaySummary s = NuvariCore_Display_Summary(display);
        // The first extended display in the list decides; later entries are not looked at.
        return shown && display->DisplayID == info.DisplayID && s.Width == info.Width && s.Height == info.Height &&
               s.BackingScale == info.BackingScale;
    }
    // The list has no extended display, so it is right only if the system shows none either.
    return !shown;
}

// A non-negative result means that the request was handed over, not that the display is there.
// Callers that need the display must wait for it themselves.
long NuvariCore_Display_EnableAirplayDisplay(int width, int height, int hidpi) {
    const long r = sendChangeRequest(0, NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY, width, height, hidpi);
    if (r < 0)
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Notification_SendNoti error, nuvari_error: %ld", r);
    return r;
}

// Safe to repeat: a display that is already enabled is not enabled again. The one thing still done
// for it, from 10.13 on, is to request separate mode when it mirrors another screen.
long NuvariCore_Display_EnableVirtualDisplayMac(uint16_t width, uint16_t height) {
    const bool highSierra = NuvariCore_isHighSierraOrGreater();
    if (NuvariCore_Display_IsEnabledVirtualDisplay()) {
        if (!highSierra || !NuvariCore_Display_SP_IsVirtualDisplayMirrorMode()) return NUVARI_OK;
        const long r = NuvariCore_Notification_SendNoti(0, NUVARI_NOTI_TYPE_CHANGE,
                                                        NUVARI_NOTI_SUBTYPE_AIRPLAY_MODE_SEPARATE_DISPLAY);
        if (r < 0)
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Notification_SendNoti error, nuvari_error: %ld", r);
        return r;
    }
    const uint8_t hidpi = userHidpi();
    if (highSierra) {
        const long r = NuvariCore_Display_EnableAirplayDisplay(width, height, hidpi);
        if (r < 0)
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Display_EnableAirplayDisplay error, nuvariError: %ld",
                     r);
        return r;
    }
    // Before 10.13 the driver is called directly, so its answer is known at once and is translated
    // into an engine status below.
    const int e = ZKVDispEnable(Global.Driver.DeviceHandle, width, height, hidpi);
    if (e != ZKVDISP_SUCCESS)
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1,
                 "ZKVDispEnable failure, width: %d, height: %d, Hidpi: %d, dispError: %d", width, height, hidpi, e);
    else
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "ZKVDispEnable success, width: %d, height: %d, Hidpi: %d", width,
                 height, hidpi);
    return NuvariCore_Convert_ZKVDISP_ERROR_to_NUVARI_ERROR(e);
}

bool NuvariCore_Display_IsRequestedResolution(int width, int height, int hidpi) {
    _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO info;
    long error;
    if (!describeExtendedDisplay(info, error)) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1, "extend display not found; nuvari_error: %ld", error);
        return false;
    }
    NV_TRACE(DBG_AREA_UI, DBG_LEVEL_INFO, 1, "requested; width: %d, height: %d, hidpi: %d", width, height, hidpi);
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "current extend display info; width: %d, height: %d, bsf: %d",
             info.Width, info.Height, info.BackingScale);
    // A HiDPI size is the display's size in pixels, as the driver's modes, the
    // application's mode change and the device's frames have it: half as many
    // points, at a backing scale of 2.
    if (info.Width != width || info.Height != height) return false;
    // Example: a request for 2560 x 1600 with hidpi 1 matches a display of 2560 x 1600 at scale 2,
    // but not the same size at scale 1. With hidpi 0 the scale is not looked at, so both match.
    return !hidpi || info.BackingScale >= 2;
}

// Blocks the calling thread while it polls: up to about ten seconds for the display to appear and
// five more for its size. It returns nothing, so a caller that needs the outcome has to query the
// display afterwards.
void NuvariCore_Display_DisplayChangeUseUIMainThread(uint32_t clientId, int width, int height, int hidpi) {
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "==>");
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "width: %d, height: %d, hidpi: %d", width, height, hidpi);
    // The sizes travel as 16-bit fields to the driver and the application.
    if (width < 0 || height < 0 || width > 0xFFFF || height > 0xFFFF) {
        // Without this limit the casts to uint16_t below would wrap: a width of 65536 would become
        // 0.
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "requested size out of range; width: %d, height: %d", width, height);
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "<==");
        return;
    }
    const bool highSierra = NuvariCore_isHighSierraOrGreater();
    if (highSierra && width < height) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1,
                 "airplay display does not support portrait mode; width: %d, height: %d will be swapped", width,
                 height);
        // Swapped before the display is enabled, so that the later size check compares with what
        // was really requested: 1080 x 1920 becomes 1920 x 1080 for both.
        std::swap(width, height);
    }
    if (const long r =
            NuvariCore_Display_EnableVirtualDisplayMac(static_cast<uint16_t>(width), static_cast<uint16_t>(height));
        r < 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Display_EnableVirtualDisplay error, error_code: %ld", r);
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "<==");
        return;
    }
    bool found = false;
    for (int loop = 0; loop < kAppearAttempts; ++loop) {
        // Tested anew on each pass, because the display may come up mirroring only after some
        // seconds. A mirrored display gets no size request, so the function ends here.
        if (highSierra && NuvariCore_Display_SP_IsVirtualDisplayMirrorMode()) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1,
                     "virtual display is mirror mode; no need to change display resolution");
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "<==");
            return;
        }
        _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO info;
        long error;
        if (describeExtendedDisplay(info, error)) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1,
                     "extend display found; loop_count: %d, width: %d, height: %d, bsf: %d", loop, info.Width,
                     info.Height, info.BackingScale);
            found = true;
            // Leaves before the sleep, so a display that is already there costs no wait.
            break;
        }
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1, "extend display not found; nuvari_error: %ld, loop_count: %d",
                 error, loop);
        NuvariCore_Sleep(1000);
    }
    // A display that never showed up has no size to ask for.
    if (found) matchRequestedSize(clientId, width, height, hidpi);
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "<==");
}

// Gives true at once when the display is not mirroring; in that case no notification is sent and
// no rebuild is started. Otherwise it blocks for one to five seconds and tells whether separate
// mode was seen.
bool NuvariCore_Display_ChangeAirPlayModeSeparate() {
    if (!NuvariCore_Display_SP_IsVirtualDisplayMirrorMode()) return true;
    // Stays set for the whole switch, and both the failed send and the finished poll pass the line
    // that clears it. An early return added in between would leave it set.
    Global.Display.AirPlayModeSwitching = 1;
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "==>");
    bool separate = false;
    if (const long r = NuvariCore_Notification_SendNoti(0, NUVARI_NOTI_TYPE_CHANGE,
                                                        NUVARI_NOTI_SUBTYPE_AIRPLAY_MODE_SEPARATE_DISPLAY);
        r < 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Notification_SendNoti error, nuvari_error: %ld", r);
    } else {
        // The loop ends through its condition, not a break, so the pass that finds separate mode
        // still sleeps for a second before the flag is cleared.
        for (int loop = 0; loop < kSeparateChecks && !separate; ++loop) {
            separate = NuvariCore_Display_SP_IsVirtualDisplaySeparateMode();
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1,
                     separate ? "airplay mode: separate, loop_count: %d" : "airplay mode: not separate, loop_count: %d",
                     loop);
            NuvariCore_Sleep(1000);
        }
    }
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "<==");
    Global.Display.AirPlayModeSwitching = 0;
    // The reconfigurations of the switch were skipped, the display's arrival as
    // a separate screen among them: the list is rebuilt once now, or it would
    // lack the display until some later change.
    if (!NuvariCore_Display_StartDispChangedThread())
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Display_DispChanged thread allocation failed");
    // Reports only the mode that was seen; a rebuild thread that could not be started is traced
    // but does not change the result.
    return separate;
}

// Asks the application to switch the display off, then waits for it to vanish, so that a caller
// normally finds it gone on return.
long NuvariCore_Display_DisableAirplayDisplay() {
    const long r = NuvariCore_Notification_SendNoti(0, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_DISABLE_AIRPLAY);
    if (r < 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Notification_SendNoti error, nuvariError: %ld", r);
        return r;
    }
    for (int retry = 0;; ++retry) {
        if (!NuvariCore_Display_SP_IsEnabledVirtualDisplay()) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1, "airplay display not found");
            break;
        }
        // Giving up is not an error: the status returned is that of the notification, so a
        // non-negative result does not prove that the display is gone.
        if (retry >= kDisappearChecks) break;
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1, "airplay display exists; retry_count: %d", retry);
        NuvariCore_Sleep(500);
    }
    return r;
}

// On the driver path each failure becomes NUVARI_ERR_GENERAL, whereas enabling passes the driver's
// code through the conversion; the original code appears only in the trace.
long NuvariCore_Display_DisableVirtualDisplayMac() {
    if (NuvariCore_isHighSierraOrGreater()) {
        const long r = NuvariCore_Display_DisableAirplayDisplay();
        if (r < 0)
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1,
                     "NuvariCore_Display_DisableAirplayDisplay error, nuvariError: %ld", r);
        return r;
    }
    const int e = ZKVDispDisable(Global.Driver.DeviceHandle);
    if (e != ZKVDISP_SUCCESS) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1, "ZKVDispDisable error, dispError: %d", e);
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "disable success");
    return NUVARI_OK;
}

long NuvariCore_Display_DisableVirtualDisplay() {
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "NuvariCore_Display_DisableVirtualDisplay ==========>>>>>>>>>>");
    const long r = NuvariCore_Display_DisableVirtualDisplayMac();
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "NuvariCore_Display_DisableVirtualDisplay ==========<<<<<<<<<<");
    return r;
}

// Switches off the driver's display and closes the connection, leaving the handle at 0 so that a
// second call does nothing. The system version is tested first, so from 10.13 on even a null
// handle gives NUVARI_OK.
long NuvariCore_Display_ZKVDispCleanUp(uint32_t* handle) {
    if (NuvariCore_isHighSierraOrGreater()) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "10.13+ does not uses display driver");
        return NUVARI_OK;
    }
    if (!handle) return NUVARI_ERR_NULL_ARGUMENT;
    if (*handle == 0) return NUVARI_OK;
    if (*handle == 0xFFFFFFFF) {
        // The failed-open marker: no connection to close.
        *handle = 0;
        return NUVARI_OK;
    }
    // Remembers a failed switch-off while the close goes ahead, so the function can return an
    // error although the connection was closed and the handle cleared.
    long result = NUVARI_OK;
    if (ZKVDispDisable(*handle) != ZKVDISP_SUCCESS) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "ZKVDispDisable fail. DeviceHandle : %u", *handle);
        result = NUVARI_ERR_GENERAL;
    }
    // Closed whatever the switch-off did: a connection left open would keep the
    // driver's display (and the connection) beyond the engine's life.
    if (ZKVDispCloseDevice(*handle) != ZKVDISP_SUCCESS) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "ZKVDispCloseDevice fail. DeviceHandle : %u", *handle);
        // The handle keeps its value when the close fails, so a later call tries again.
        return NUVARI_ERR_GENERAL;
    }
    *handle = 0;
    return result;
}

// The result is the driver's answer to the mode change; the display list is neither read nor
// rebuilt here.
bool NuvariCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(
    bool hidpi, const __RESOLUTION_INFO* resolution, const std::shared_ptr<_DISP_INFO>&) {
    if (!resolution) return false;
    _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO info;
    long error;
    if (!describeExtendedDisplay(info, error)) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "extend display not found; nuvari_error: %ld", error);
        return false;
    }
    // The driver needs the display's current identifier, which is why the system is asked for it
    // just before the call.
    const int e = ZKVDispChangeRes(Global.Driver.DeviceHandle, resolution->width, resolution->height, hidpi ? 1 : 0,
                                   info.DisplayID);
    if (e != ZKVDISP_SUCCESS)
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1,
                 "ZKVDispChangeRes fail, width: %d, height:%d, hidpi:%d, display_id: 0x%x, dispError: %d",
                 resolution->width, resolution->height, hidpi ? 1 : 0, info.DisplayID, e);
    return e == ZKVDISP_SUCCESS;
}

// Codes from -7 to 0 have the same value on both sides and pass unchanged: -3 stays -3. Anything
// else, such as -8 or 1, becomes NUVARI_ERR_GENERAL, so an unexpected positive code cannot be
// taken for success by callers that test for a negative value.
long NuvariCore_Convert_ZKVDISP_ERROR_to_NUVARI_ERROR(long error) {
    if (error >= -7 && error <= 0) return error;
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 1, "Failed to convert ZKVDISP_ERROR(%ld). return default error. (%ld)",
             error, static_cast<long>(NUVARI_ERR_GENERAL));
    return NUVARI_ERR_GENERAL;
}
