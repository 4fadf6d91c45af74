/*
 * Screens binary property lists before libplist parses them. binaryPlistStringsAreSafe reads the
 * trailer, walks the offset table and looks into each string object it points to, checking every
 * position against the buffer first. plistFromMemory runs that screen on whatever it is given, and
 * XML passes through it untouched; binaryPlistFromMemory adds a test of the header.
 */
#include "os/plist_memory.h"

#include <cstdint>
#include <cstring>

namespace os {
namespace {

constexpr size_t kTrailerSize = 32;

bool isBinaryPlist(const uint8_t* p, size_t n) {
    return n >= 8 && std::memcmp(p, "bplist", 6) == 0;
}

// Big-endian unsigned of width bytes at offset; false when it does not fit.
bool readUnsigned(const uint8_t* p, size_t n, size_t offset, size_t width, uint64_t& value) {
    // offset > n is tested first, so n - offset cannot wrap below zero.
    if (width == 0 || width > 8 || offset > n || n - offset < width) return false;
    value = 0;
    // Bytes 01 02 give 1 * 256 + 2 = 258.
    for (size_t i = 0; i < width; ++i) value = (value << 8) | p[offset + i];
    return true;
}

// The length of the object whose marker is at offset, and where its data
// starts: the marker's low nibble, or an integer object after it when that
// nibble is 15.
bool objectLength(const uint8_t* p, size_t n, size_t offset, uint64_t& length, size_t& data) {
    length = p[offset] & 0x0F;
    data = offset + 1;
    if (length != 0x0F) return true;
    if (data >= n || (p[data] & 0xF0) != 0x10) return false;
    // The nibble is a power of two: marker 5F followed by 11 01 00 means a two-byte length, 256,
    // with data starting at offset + 4. A width above 8 is refused by readUnsigned.
    const size_t width = size_t{1} << (p[data] & 0x0F);
    if (!readUnsigned(p, n, data + 1, width, length)) return false;
    data += 1 + width;
    return true;
}

bool stringIsSafe(const uint8_t* p, size_t n, size_t offset) {
    const uint8_t kind = p[offset] >> 4;
    if (kind != 0x5 && kind != 0x6) return true;  // ASCII and UTF-16 strings only
    uint64_t units = 0;
    size_t data = 0;
    if (!objectLength(p, n, offset, units, data)) return false;
    const uint64_t unitSize = kind == 0x5 ? 1 : 2;
    // Dividing the room left, rather than multiplying units, keeps a huge length from overflowing.
    if (data > n || units > (n - data) / unitSize) return false;
    for (uint64_t i = 0; i < units; ++i) {
        const uint8_t* unit = p + data + i * unitSize;
        // A UTF-16 unit is NUL only when both bytes are zero; "A" is 00 41 and passes.
        if (unit[0] == 0 && (unitSize == 1 || unit[1] == 0)) return false;
    }
    return true;
}

}  // namespace

bool binaryPlistStringsAreSafe(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    const size_t n = length;
    if (!isBinaryPlist(p, n)) return true;
    if (n < 8 + kTrailerSize) return false;
    const size_t trailer = n - kTrailerSize;
    const size_t offsetSize = p[trailer + 6];
    uint64_t count = 0, table = 0;
    if (!readUnsigned(p, n, trailer + 8, 8, count) || !readUnsigned(p, n, trailer + 24, 8, table)) return false;
    // These bounds keep the whole offset table before the trailer, so the unchecked readUnsigned
    // in the loop cannot fail.
    if (offsetSize == 0 || offsetSize > 8 || table > trailer || count > (trailer - table) / offsetSize) return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t offset = 0;
        readUnsigned(p, n, table + i * offsetSize, offsetSize, offset);
        if (offset < 8 || offset >= trailer) return false;
        // The trailer's start is passed as the limit, so a string cannot run into the trailer.
        if (!stringIsSafe(p, trailer, offset)) return false;
    }
    return true;
}

plist_t plistFromMemory(const void* bytes, size_t length) {
    // libplist takes a 32-bit length; a larger one would be cut silently by the cast below.
    if (!bytes || length == 0 || length > UINT32_MAX || !binaryPlistStringsAreSafe(bytes, length)) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(static_cast<const char*>(bytes), static_cast<uint32_t>(length), &root);
    return root;
}

plist_t binaryPlistFromMemory(const void* bytes, size_t length) {
    if (!bytes || !isBinaryPlist(static_cast<const uint8_t*>(bytes), length)) return nullptr;
    return plistFromMemory(bytes, length);
}

}  // namespace os
