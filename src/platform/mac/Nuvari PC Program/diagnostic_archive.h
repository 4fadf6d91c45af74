// The diagnostic archive of the info page: the engine's two trace files and
// the system log, deflated into one zip file on the user's desktop.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct DiagnosticArchiveEntry {
    std::string name;              // the entry's name: a plain file name, no folder
    std::filesystem::path source;  // the file it holds; unreadable gives an empty entry
};

// The archive's file name for a local time: "Nuvari_PC_Program_yyyyMMdd_HHmmss.zip".
std::string diagnosticArchiveName(std::time_t when);

// Writes the entries into a new archive in folder under the given name. The
// archive is written to a temporary file in that folder and renamed into
// place only when it closed without error; a file of that name already there
// is kept and the archive takes the name with "_2", "_3", ... before ".zip".
// Returns the archive's path; nothing on failure, when nothing is left behind.
std::optional<std::filesystem::path> writeDiagnosticArchive(const std::filesystem::path& folder,
                                                            const std::string& name,
                                                            const std::vector<DiagnosticArchiveEntry>& entries);
