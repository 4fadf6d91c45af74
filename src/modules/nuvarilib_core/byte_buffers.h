// Packet, payload and receive buffers, and the UTF-16LE device strings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// An owned array of bytes from BufferPool; whoever holds it owns it.
using ByteBuffer = std::unique_ptr<uint8_t[]>;

class BufferPool {
public:
    // An uninitialised array of size bytes, or null (traced) when the size is
    // negative or the allocation fails; size 0 gives a valid empty array.
    static ByteBuffer malloc(int32_t size);
};

// At most count units, up to the first unit that is 0, one byte per unit (its low byte).
std::string WideCharToUString(int32_t count, const uint16_t* units);

// Copies the non-zero bytes of the first 2 * count bytes into dest, keeping one
// byte of capacity for the terminator; returns the number of bytes copied.
int32_t NuvariCore_Adb_StrTrim(const uint8_t* bytes, int32_t count, char* dest, int32_t capacity);

std::string STR2WSTR(const std::string& text);
