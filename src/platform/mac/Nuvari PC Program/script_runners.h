// The two runners of scripts: AppleScript texts through the system's script
// tool, and programs with administrator rights through the system's
// privileged runner. Neither joins arguments into a shell string.
#pragma once

#include <string>
#include <vector>

// The AppleScript error number of a cancelled administrator prompt.
inline constexpr int kUserCanceledErr = -128;
// The number for an administrator run that could not happen at all.
inline constexpr int kAdminRunFailedErr = -2700;

// Runs the script text; true with its standard output, false with its
// standard error. Either out pointer may be null.
bool execute_apple_script(const std::string& script, std::string* output, std::string* error);

// Runs program with its arguments as administrator: 0 with the program's
// output (one trailing line feed removed), or the error number (the
// program's non-zero exit status, kUserCanceledErr, kAdminRunFailedErr)
// with the error's brief message.
int run_process_with_admin(const std::string& program, const std::vector<std::string>* arguments,
                           std::string* output);

// A text as an AppleScript string literal, quotes included: every backslash
// and double quote is preceded by a backslash, so the literal holds exactly
// the text.
std::string appleScriptStringLiteral(const std::string& text);
