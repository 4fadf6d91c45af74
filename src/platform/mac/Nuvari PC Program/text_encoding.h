// Conversions between the UTF-8 texts of the application and the UTF-16
// units of the engine's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// UTF-16 units of a UTF-8 text; malformed bytes become U+FFFD.
std::u16string utf16FromUtf8(const std::string& text);
// UTF-8 of UTF-16 units; unpaired surrogates become U+FFFD.
std::string utf8FromUtf16(const char16_t* units, size_t count);
std::string utf8FromUtf16(const uint16_t* units, size_t count);
bool isValidUtf8(const std::string& text);
// The text when it is valid UTF-8, else nothing (as a failed decoding yields).
std::string utf8OrEmpty(const std::string& text);
