// The uninstaller's two ways of running a command: as the user, and with
// administrator rights through the system's privileged runner. Both take a
// program and its argument vector; nothing is joined into a shell string.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// What the user is told when the administrator prompt was dismissed.
inline constexpr const char* kAdministratorPasswordRequired = "The administrator password is required to do this.";

// True when the program ran and ended with status 0; output then holds its
// standard output. Otherwise error holds why, and output is left alone.
bool runProcess(const std::string& program, const std::vector<std::string>& arguments, std::string* output,
                std::string* error);
bool runProcessAsAdministrator(const std::string& program, const std::vector<std::string>& arguments,
                               std::string* output, std::string* errorDescription);

// Whether a script may run with administrator rights: a regular file (no
// symbolic link) in a folder, both owned by the administrator and writable by
// no group or other user, so no one but the administrator can change what
// runs. why says what failed.
bool isAdministratorOwned(const std::filesystem::path& script, std::string* why);
