/*
 * Renders the first bytes of a buffer as hexadecimal for traces: two bytes 0a ff with a limit of
 * one give "0a... (2 bytes)".
 */
#include "airplay_trace.h"

std::string airplay_hex_preview(const uint8_t* bytes, size_t length, size_t max_bytes) {
    static const char digits[] = "0123456789abcdef";
    const size_t shown = length < max_bytes ? length : max_bytes;
    std::string text;
    text.reserve(shown * 2 + 32);
    for (size_t i = 0; i < shown; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    if (shown < length) text += "... (" + std::to_string(length) + " bytes)";
    return text;
}
