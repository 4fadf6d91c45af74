// Printable names of the notification kinds, shared by the engine's traces and
// the tools that print notifications.
#pragma once

#include <cstdint>

namespace noti_names {

// The enumerator's name, or null for a value that has none.
constexpr const char* typeName(int64_t type) {
    switch (type) {
        case 0: return "NUVARI_NOTI_TYPE_INITIALIZE";
        case 1: return "NUVARI_NOTI_TYPE_USB";
        case 2: return "NUVARI_NOTI_TYPE_GOOGLE";
        case 3: return "NUVARI_NOTI_TYPE_OPTION";
        case 4: return "NUVARI_NOTI_TYPE_CHANGE";
        case 5: return "NUVARI_NOTI_TYPE_MAX";
        case 99: return "NUVARI_NOTI_TYPE_UNKNOWN";
        default: return nullptr;
    }
}

constexpr const char* subTypeName(int64_t subType) {
    switch (subType) {
        case 0: return "NUVARI_NOTI_SUBTYPE_INITIALIZE_START";
        case 1: return "NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP";
        case 2: return "NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION";
        case 3: return "NUVARI_NOTI_SUBTYPE_INITIALIZE_SETDEVICE";
        case 4: return "NUVARI_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED";
        case 5: return "NUVARI_NOTI_SUBTYPE_INITIALIZE_NOT_EXIST_ITUNES";
        case 6: return "NUVARI_NOTI_SUBTYPE_ERROR_SOUND";
        case 7: return "NUVARI_NOTI_SUBTYPE_ERROR_SOUND_MOJAVE";
        case 256: return "NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS";
        case 257: return "NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR";
        case 258: return "NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS";
        case 259: return "NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR";
        case 512: return "NUVARI_NOTI_SUBTYPE_USB_ATTACHED";
        case 513: return "NUVARI_NOTI_SUBTYPE_USB_DETACHED";
        case 514: return "NUVARI_NOTI_SUBTYPE_USB_MAX";
        case 768: return "NUVARI_NOTI_SUBTYPE_CONNECT_ERROR";
        case 1024: return "NUVARI_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND";
        case 1280: return "NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION";
        case 1281: return "NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY";
        case 1282: return "NUVARI_NOTI_SUBTYPE_DISABLE_AIRPLAY";
        case 1283: return "NUVARI_NOTI_SUBTYPE_AIRPLAY_MODE_SEPARATE_DISPLAY";
        case 1284: return "NUVARI_NOTI_SUBTYPE_MAX";
        case 1285: return "NUVARI_NOTI_SUBTYPE_UNKNOWN";
        default: return nullptr;
    }
}

// The name the engine's traces use: ERROR_SOUND_MOJAVE came later than the
// trace names and never got one.
constexpr const char* subTypeTraceName(int64_t subType) { return subType == 7 ? nullptr : subTypeName(subType); }

}  // namespace noti_names
