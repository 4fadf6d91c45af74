// The texts of the system's Displays menu extra in the user's language: the
// AirPlay menu-bar item's description and the titles of its menu items, which
// the scripts that drive that menu must name.
#pragma once

#include <optional>
#include <string>

inline constexpr const char* kDisplaysMenuResources =
    "/System/Library/CoreServices/Menu Extras/Displays.menu/Contents/Resources";

// The English name of a language code, as the locale "en_US" names it.
std::string englishLanguageName(const std::string& code);

// The value of key in the Displays menu extra's string table of the first
// preferred language (its code's folder, then its English name's folder,
// then English.lproj); nothing, with a console line, when no table exists,
// it cannot be read or lacks the key.
std::optional<std::string> displaysMenuLocalizedString(const std::string& key);
