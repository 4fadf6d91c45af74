// The application's in-process notifications and the shape of their objects.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <vector>

inline constexpr const char* kFennimarNotificationCallbackFromCore = "FennimarNotificationCallbackFromCore";
inline constexpr const char* kFennimarNotificationGoogleLogin = "FennimarNotificationGoogleLogin";
inline constexpr const char* kFennimarNotificationPageHome = "FennimarNotificationPageHome";
inline constexpr const char* kNPPNetworkStatusChanged = "NPPNetworkStatusChanged";
inline constexpr const char* kPOPUP_RESULT = "POPUP_RESULT";
inline constexpr const char* kPOPUP_RESULT_SOUND_ERROR_CHECKED = "POPUP_RESULT_SOUND_ERROR_CHECKED";
inline constexpr const char* kStopStatusUpdateTimer = "StopStatusUpdateTimer";

// An object made of numbers (int32_t) and, for engine notifications, one
// byte buffer (std::vector<uint8_t>) at the end.
using NotificationArray = std::vector<std::any>;

// Element i of an array object as a number; nothing when the object is no
// array, is too short, or holds something else there.
inline std::optional<int32_t> arrayNumber(const std::any& object, size_t i) {
    const auto* array = std::any_cast<NotificationArray>(&object);
    if (!array || i >= array->size()) return std::nullopt;
    if (const auto* n = std::any_cast<int32_t>(&(*array)[i])) return *n;
    return std::nullopt;
}

inline const std::vector<uint8_t>* arrayData(const std::any& object, size_t i) {
    const auto* array = std::any_cast<NotificationArray>(&object);
    if (!array || i >= array->size()) return nullptr;
    return std::any_cast<std::vector<uint8_t>>(&(*array)[i]);
}

inline size_t arrayCount(const std::any& object) {
    const auto* array = std::any_cast<NotificationArray>(&object);
    return array ? array->size() : 0;
}
