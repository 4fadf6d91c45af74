/*
 * Converts between UTF-8 and UTF-16 one code point at a time, putting U+FFFD in place of malformed
 * input instead of failing. decodeOne alone judges UTF-8: the conversion to UTF-16 takes its
 * replacement, while the validity check stops at its first false flag. The flag is needed because
 * a U+FFFD properly encoded in the text is valid.
 */
#include "os/text_encoding.h"

namespace os {

namespace {

// Decodes one code point at i; advances i. U+FFFD for malformed input.
char32_t decodeOne(const std::string& text, size_t& i, bool& valid) {
    // Where plain char is signed, a byte such as 0xE2 would be negative and pass the ASCII test
    // below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    valid = true;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int length = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to
    // 0, below 0x80, and is refused.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++i;
        valid = false;
        return 0xFFFD;
    }
    // A sequence cut off by the end gives up its lead byte only, so the rest is judged anew: E2 82
    // at the end yields two U+FFFD.
    if (i + static_cast<size_t>(length) > text.size()) {
        ++i;
        valid = false;
        return 0xFFFD;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char c = byte(i + static_cast<size_t>(k));
        if ((c & 0xC0) != 0x80) {
            // Skipping just the lead keeps the byte that broke the sequence: E2 41 42 becomes
            // U+FFFD, then "AB".
            ++i;
            valid = false;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // From here the sequence is well formed and is consumed whole, even if its value is refused:
    // ED A0 80 gives 0xD800, a surrogate, and so one U+FFFD.
    i += static_cast<size_t>(length);
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        valid = false;
        return 0xFFFD;
    }
    return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::u16string utf16FromUtf8(const std::string& text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        bool valid;
        const char32_t cp = decodeOne(text, i, valid);
        if (cp >= 0x10000) {
            // For U+1F600 the offset is 0xF600: its upper ten bits, 0x3D, give D83D and its lower
            // ten, 0x200, give DE00.
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf8FromUtf16(const char16_t* units, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        char32_t cp = units[i];
        // The pair is tested before the lone surrogate, and i + 1 < count keeps a high surrogate
        // in last place from reading past the end.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

std::string utf8FromUtf16(const uint16_t* units, size_t count) {
    // The units are copied because uint16_t and char16_t are distinct types, and reading one
    // through a pointer to the other is undefined.
    std::u16string copy(count, u'\0');
    for (size_t i = 0; i < count; ++i) copy[i] = static_cast<char16_t>(units[i]);
    return utf8FromUtf16(copy.data(), copy.size());
}

bool isValidUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        bool valid;
        decodeOne(text, i, valid);
        if (!valid) return false;
    }
    return true;
}

std::string utf8OrEmpty(const std::string& text) { return isValidUtf8(text) ? text : std::string(); }

}  // namespace os
