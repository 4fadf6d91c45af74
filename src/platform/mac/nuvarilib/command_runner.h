// Running an outside program and collecting what it prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Runs program with exactly these arguments, no shell (a name without a folder
// is looked up in the executable search path), both pipes drained together.
// Exit status 0: true, output holds the standard output (nothing when it is not
// UTF-8), error nothing. Otherwise false, output nothing, error the standard
// error (nothing when it is not UTF-8). A program that cannot be started gives
// false with both empty.
bool execute_command(const std::string& program, const std::vector<std::string>& arguments,
                     std::optional<std::string>& output, std::optional<std::string>& error);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool NuvariCore_IsValidUtf8(const std::string& text);
