/*
 * Allocates byte arrays without letting allocation failures escape, and narrows 16-bit device
 * strings to single-byte text.
 */
#include "byte_buffers.h"

#include <new>

#include "trace/trace.h"

ByteBuffer BufferPool::malloc(int32_t size) {
    try {
        // bad_array_new_length derives from bad_alloc, so a negative size is traced and turned
        // into null by the same handler as a failed allocation.
        if (size < 0) throw std::bad_array_new_length();
        return ByteBuffer(new uint8_t[static_cast<size_t>(size)]);
    } catch (const std::bad_alloc& e) {
        NV_TRACE(DBG_AREA_GENERAL | DBG_AREA_SOCKET, DBG_LEVEL_ERR, 0, "bad_alloc caught: %s", e.what());
        return nullptr;
    }
}

std::string WideCharToUString(int32_t count, const uint16_t* units) {
    std::string text;
    if (count <= 0 || units == nullptr) return text;
    try {
        for (int32_t i = 0; i < count && units[i] != 0; ++i) text.push_back(static_cast<char>(units[i] & 0xFF));
    } catch (const std::bad_alloc&) {
        return {};
    }
    return text;
}

int32_t NuvariCore_Adb_StrTrim(const uint8_t* bytes, int32_t count, char* dest, int32_t capacity) {
    if (dest == nullptr || capacity <= 0) return 0;
    int32_t copied = 0;
    if (bytes != nullptr && count > 0) {
        // Doubled in 64 bits, since a count of 1073741824 would overflow int32_t. For the bytes 41
        // 00 42 00 and count 2, total is 4, dest becomes "AB" and the result is 2.
        const int64_t total = 2 * static_cast<int64_t>(count);
        for (int64_t i = 0; i < total && copied < capacity - 1; ++i) {
            if (bytes[i] != 0) dest[copied++] = static_cast<char>(bytes[i]);
        }
    }
    dest[copied] = '\0';
    return copied;
}

std::string STR2WSTR(const std::string& text) { return text; }
