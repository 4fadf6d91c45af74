// The user settings the application hands over. Many threads read them (the
// request processor, the display threads, the server-information reply), so
// they are only ever copied whole under their lock.
#pragma once

#include "nuvarilib.h"

// A copy of the settings as they stand.
_NUVARI_UI_REQUEST_USER_SETTING NuvariCore_CopyUserSetting();

// Stores all 48 bytes of record; changed tells whether ScreenMode or
// ScreenBitrate differ from what was held (the caller clears it first).
// 0, or -124 when either pointer is null.
long NuvariCore_SetUserSetting(const _NUVARI_UI_REQUEST_USER_SETTING* record, bool* changed);
// Copies the settings into record; 0, or -124 for a null record.
long NuvariCore_GetUserSetting(_NUVARI_UI_REQUEST_USER_SETTING* record);

// What every start-up begins with: screen mode 2 and bit rate -1, the rest kept.
void NuvariCore_UserSetting_ResetEncoding();
