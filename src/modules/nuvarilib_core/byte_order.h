// Little-endian fields at fixed offsets, with explicit shifts so the byte order
// never depends on the host. ByteReader and ByteWriter bound every access by
// the bytes that are there; a failed access leaves them marked bad and reads
// as zero, so a parser checks ok() once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace le {

// These plain functions check no bounds; the caller must have enough bytes at p. The bytes 34 12
// give 0x1234.
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift, because a top byte of 0x80 or more
    // shifted by 24 would not fit in a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get64(const uint8_t* p) {
    return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    // The lowest byte goes first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Reads from memory it does not own, which must outlive it. The bad mark is never cleared, so
// after one failed access even an offset within range reads as zero.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit ByteReader(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

    bool ok() const { return ok_; }
    size_t size() const { return size_; }
    // True when offset..offset+length lies inside the bytes; marks the reader bad otherwise.
    bool has(size_t offset, size_t length) {
        // Compares by subtraction because offset + length could wrap around. With size 10, offset
        // 8 and length 4, only 2 bytes remain, so the check fails.
        if (offset > size_ || length > size_ - offset) ok_ = false;
        return ok_;
    }
    uint8_t u8(size_t offset) { return has(offset, 1) ? data_[offset] : 0; }
    uint16_t u16(size_t offset) { return has(offset, 2) ? get16(data_ + offset) : 0; }
    uint32_t u32(size_t offset) { return has(offset, 4) ? get32(data_ + offset) : 0; }
    uint64_t u64(size_t offset) { return has(offset, 8) ? get64(data_ + offset) : 0; }
    int32_t i32(size_t offset) { return static_cast<int32_t>(u32(offset)); }
    // The output is always filled, with zeros on failure, so the caller never sees uninitialised
    // bytes. A zero length is still checked, and an offset past the end marks the reader bad.
    void bytes(size_t offset, void* out, size_t length) {
        if (has(offset, length))
            std::memcpy(out, data_ + offset, length);
        else if (length)
            std::memset(out, 0, length);
    }
    void units(size_t offset, uint16_t* out, size_t count) {
        // Each unit is checked separately: 3 units from 5 bytes give two values, then a zero and a
        // bad reader.
        for (size_t i = 0; i < count; ++i) out[i] = u16(offset + 2 * i);
    }

private:
    const uint8_t* data_;
    size_t size_;
    bool ok_ = true;
};

// The writing counterpart, with the same lasting mark. Writes made before a failure stay in the
// buffer and later ones are skipped, so the contents are complete only if ok() is still true at
// the end.
class ByteWriter {
public:
    ByteWriter(uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit ByteWriter(std::span<uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

    bool ok() const { return ok_; }
    bool has(size_t offset, size_t length) {
        if (offset > size_ || length > size_ - offset) ok_ = false;
        return ok_;
    }
    void u8(size_t offset, uint8_t v) {
        if (has(offset, 1)) data_[offset] = v;
    }
    void u16(size_t offset, uint16_t v) {
        if (has(offset, 2)) put16(data_ + offset, v);
    }
    void u32(size_t offset, uint32_t v) {
        if (has(offset, 4)) put32(data_ + offset, v);
    }
    void u64(size_t offset, uint64_t v) {
        if (has(offset, 8)) put64(data_ + offset, v);
    }
    void i32(size_t offset, int32_t v) { u32(offset, static_cast<uint32_t>(v)); }
    void bytes(size_t offset, const void* in, size_t length) {
        // Unlike the reader, a zero length returns before the check, so it never marks the writer
        // bad whatever the offset. zero() does the same.
        if (length && has(offset, length)) std::memcpy(data_ + offset, in, length);
    }
    void units(size_t offset, const uint16_t* in, size_t count) {
        // Units that fit before the end are written even when the whole run does not fit.
        for (size_t i = 0; i < count; ++i) u16(offset + 2 * i, in[i]);
    }
    void zero(size_t offset, size_t length) {
        if (length && has(offset, length)) std::memset(data_ + offset, 0, length);
    }

private:
    uint8_t* data_;
    size_t size_;
    bool ok_ = true;
};

}  // namespace le
