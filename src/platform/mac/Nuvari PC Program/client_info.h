// Reading the engine's client-information record.
#pragma once

#include <string>

#include "nuvarilib_core/nuvarilib.h"

// The device name: as many UTF-16 units as the record's length says, but
// never more than the 64 units of the field.
std::string deviceNameOf(const _NUVARI_UI_REQUEST_CLIENT_INFO& info);
