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

namespace os {

using PropertyValue = std::variant<bool, int64_t, double, std::string, std::vector<uint8_t>>;
using PropertyDictionary = std::map<std::string, PropertyValue>;

// Keys whose values are not of the types above are skipped. Returns nothing when
// the file is missing or is not a dictionary property list.
std::optional<PropertyDictionary> readPropertyList(const std::filesystem::path& file);
std::optional<PropertyDictionary> parsePropertyList(const std::string& bytes);

// Creates the folder first, writes a temporary file beside the target and
// renames it over the target, so a reader never sees a half-written file.
// A mode other than 0 is the file's exact permission bits (0600 for a file
// only its user may read); 0 leaves them to the umask.
bool writePropertyListAtomically(const std::filesystem::path& file, const PropertyDictionary& values,
                                 unsigned mode = 0);

}  // namespace os
