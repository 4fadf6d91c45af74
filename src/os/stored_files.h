// Files the system keeps between runs, read whole and never trusted: the user
// or the disk may have left a folder, a cut file or anything else in their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "clock.h"

namespace os {

struct FileContents {
    enum class Status { Read, Missing, Unreadable, TooLarge };
    Status status = Status::Missing;
    std::string bytes;   // Read: the whole file
    std::string reason;  // Unreadable or TooLarge: why
    bool read() const { return status == Status::Read; }
};

// Far more than any file the system keeps for itself (settings, the keychain,
// login items, a bundle's Info.plist): one this large is no such file, and is
// not read into memory.
inline constexpr size_t kMaxStoredFileBytes = 16 * 1024 * 1024;

// Never throws and never blocks on a pipe. Missing only when nothing is at
// the path; a folder or anything else that is no regular file, a file that
// cannot be opened and a read error anywhere in it are all Unreadable.
// TooLarge, with its reason, when the file holds more than limit bytes.
FileContents readWholeFile(const std::filesystem::path& file, size_t limit = kMaxStoredFileBytes);

// Renames file to "<file>.<what>-YYYYMMDD-HHMMSS" beside it, at the local
// time when, never over an earlier copy (a taken name gets "-2", "-3", ...
// after it). The new path, or nothing with the reason in *error.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file, const std::string& what,
                                               const LocalTime& when, std::string* error = nullptr);

}  // namespace os
