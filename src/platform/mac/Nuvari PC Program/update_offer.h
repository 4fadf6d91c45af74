// What an update-information document offers the running system: the offer
// read from the document text, the installer's file name rule and the order
// of program versions. No network and no window here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The "macosx" entry of updateInfo; an absent key is an empty optional.
struct UpdateOffer {
    std::optional<std::string> version, location, filename;
    std::optional<std::vector<std::string>> korean, english, japanese;
};

// The offer for a system of that version, or the reason text of the failure
// ("Initialize failed.", "get Version failed.", ...).
std::variant<UpdateOffer, std::string> readUpdateOffer(const std::string& document, int64_t major, int64_t minor);

// The last path segment of an absolute https address when it is a usable
// file name (not empty, not "." or "..", no leading ".", no ":" or NUL).
std::optional<std::string> installerFileName(const std::string& location);
// The three parts of a program version "a.b.c": each the value of its leading
// digits, 0 without any; missing parts are 0.
std::array<int64_t, 3> programVersionParts(const std::string& text);
// True when offered (x.y.z) is above current (a.b.c), part by part.
bool isNewerVersion(const std::string& offered, const std::string& current);
