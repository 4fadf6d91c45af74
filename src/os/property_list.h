// Flat property-list dictionaries in files, as the Mac keeps user defaults and
// settings files. Files are XML property lists; binary ones are read too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clock.h"

namespace os {

using PropertyValue = std::variant<bool, int64_t, double, std::string, std::vector<uint8_t>>;
using PropertyDictionary = std::map<std::string, PropertyValue>;

// Keys whose values are not of the types above are skipped. Returns nothing when
// the file is missing, cannot be read or is not a dictionary property list.
std::optional<PropertyDictionary> readPropertyList(const std::filesystem::path& file);
std::optional<PropertyDictionary> parsePropertyList(const std::string& bytes);

// The same with what kept the file from being read. Never throws.
struct PropertyListFile {
    enum class Status { Read, Missing, Unreadable, Damaged };
    Status status = Status::Missing;
    PropertyDictionary values;  // Read
    std::string reason;         // Unreadable: why
};
PropertyListFile loadPropertyList(const std::filesystem::path& file);

// A settings file that its saves replace whole. What lies there and cannot
// serve is not lost to the next save: a regular file, damaged or unreadable,
// is first moved aside (moveAside, as "damaged" or "unreadable" at the local
// time now; a symbolic link to one moves itself); anything else, such as a
// folder, a pipe, a socket or a symbolic link to none of them, stays in its
// place and the saves fail. A symbolic link whose file serves is read and
// written through.
struct SettingsFile {
    PropertyDictionary values;  // empty when the file did not serve
    bool vacant = false;        // nothing lies at the path now: it was missing or has been moved aside
    std::string problem;        // one sentence for the trace, naming the file (and its copy); empty when none
};
SettingsFile loadSettingsFile(const std::filesystem::path& file, const LocalTime& now);

// Creates the folder first, writes a temporary file beside the target and
// renames it over the target, so a reader never sees a half-written file.
// False, with nothing written, when anything but a regular file, or a
// symbolic link to one (written through: the file it names is replaced, the
// link stays), lies at the target.
// A mode other than 0 is the file's exact permission bits (0600 for a file
// only its user may read); 0 leaves them to the umask.
bool writePropertyListAtomically(const std::filesystem::path& file, const PropertyDictionary& values,
                                 unsigned mode = 0);

}  // namespace os
