/*
 * Keeps the application's settings in one global record and hands them out as whole copies under
 * UserSettingLock. Storing also reports whether the encoding fields changed.
 */
#include "user_setting.h"

#include <mutex>

#include "global.h"
#include "status.h"
#include "trace/trace.h"

// The return value is copied before the guard is released, so the caller gets a consistent
// snapshot.
_NUVARI_UI_REQUEST_USER_SETTING NuvariCore_CopyUserSetting() {
    std::lock_guard<std::mutex> g(Global.Settings.UserSettingLock);
    return Global.Settings.UserSetting;
}

long NuvariCore_SetUserSetting(const _NUVARI_UI_REQUEST_USER_SETTING* record, bool* changed) {
    if (!record || !changed) return NUVARI_ERR_NULL_ARGUMENT;
    // Copied once, so that comparing, storing and tracing use the same values.
    const _NUVARI_UI_REQUEST_USER_SETTING s = *record;
    {
        std::lock_guard<std::mutex> g(Global.Settings.UserSettingLock);
        _NUVARI_UI_REQUEST_USER_SETTING& held = Global.Settings.UserSetting;
        // Only ever raises the flag. With 2 and -1 held, a record with 2 and -1 but another Hidpi
        // leaves it as it was.
        if (s.ScreenMode != held.ScreenMode || s.ScreenBitrate != held.ScreenBitrate) *changed = true;
        held = s;
    }
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1,
             "\nAutoConnect: %d\nAutoConnectCodeLength: %d\nAutoTilt: %d\nScreenMode: %d\nNuvariVirtualExtend: "
             "%d\nCursorOption: %d\nHidpi: %d",
             s.AutoConnect, s.AutoConnectCodeLength, s.AutoTilt, s.ScreenMode, s.NuvariVirtualExtend, s.CursorOption,
             s.Hidpi);
    return NUVARI_OK;
}

long NuvariCore_GetUserSetting(_NUVARI_UI_REQUEST_USER_SETTING* record) {
    if (!record) return NUVARI_ERR_NULL_ARGUMENT;
    const _NUVARI_UI_REQUEST_USER_SETTING s = NuvariCore_CopyUserSetting();
    *record = s;
    NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_INFO, 1,
             "AutoConnect: %d, AutoConnectCodeLength: %d, AutoTilt: %d, ScreenMode: %d, NuvariVirtualExtend: %d, "
             "CursorOption: %d, Hidpi: %d",
             s.AutoConnect, s.AutoConnectCodeLength, s.AutoTilt, s.ScreenMode, s.NuvariVirtualExtend, s.CursorOption,
             s.Hidpi);
    return NUVARI_OK;
}

void NuvariCore_UserSetting_ResetEncoding() {
    // One lock covers both fields, so no locked reader sees only one reset.
    std::lock_guard<std::mutex> g(Global.Settings.UserSettingLock);
    Global.Settings.UserSetting.ScreenMode = 2;
    Global.Settings.UserSetting.ScreenBitrate = -1;
}
