// Conversions between UTF-8 texts and the UTF-16 units of the records that
// the devices and the application exchange with the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace os {

// UTF-16 units of a UTF-8 text; malformed bytes become U+FFFD.
std::u16string utf16FromUtf8(const std::string& text);
// UTF-8 of UTF-16 units; unpaired surrogates become U+FFFD.
std::string utf8FromUtf16(const char16_t* units, size_t count);
std::string utf8FromUtf16(const uint16_t* units, size_t count);
bool isValidUtf8(const std::string& text);
// The text when it is valid UTF-8, else nothing (as a failed decoding yields).
std::string utf8OrEmpty(const std::string& text);

}  // namespace os
