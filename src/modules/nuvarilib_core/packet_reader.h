// A connection's receive ring and the cutter that takes framed packets off its
// front. The receive path appends each read, then cuts packets one by one and
// hands them on in arrival order before it reads again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "byte_buffers.h"
#include "protocol.h"

// One packet cut from the stream: its header and a payload buffer of exactly
// header.PacketSize bytes (a valid empty array when that is 0).
struct MirvelPacket {
    __MIRVEL_HEADER header;
    ByteBuffer payload;

    uint32_t size() const { return header.PacketSize; }
    std::span<const uint8_t> bytes() const { return {payload.get(), header.PacketSize}; }
};

enum class CutResult {
    NeedMore,  // no complete packet at the front; wait for the next read
    Packet,    // a packet was cut and its bytes consumed
    Dropped,   // a complete packet was consumed without a payload: its buffer could not be had
    TooLarge,  // the header at the front announces more than the ring can ever hold: the stream ends here
};

class MirvelPacketReader {
public:
    // What a connection's ring holds once the connection belongs to a session.
    static constexpr size_t kConnectionCapacity = 1048576;

    MirvelPacketReader() = default;  // capacity 0: every append overflows
    MirvelPacketReader(const MirvelPacketReader&) = delete;
    MirvelPacketReader& operator=(const MirvelPacketReader&) = delete;

    // Gives the ring a new capacity, keeping what it holds when that fits;
    // false (ring unchanged) when the storage cannot be had or the bytes held
    // would not fit.
    bool setCapacity(size_t capacity);
    size_t capacity() const { return capacity_; }
    size_t size() const { return size_; }
    // What the next append may bring without overflowing.
    size_t room() const { return capacity_ - size_; }
    void clear();

    // Appends received bytes. When they do not fit in what is left, the ring is
    // emptied, the new bytes are dropped as well (traced) and -40 returned, so
    // framing starts afresh with the next read; else 0.
    long append(const uint8_t* bytes, size_t count);
    // Appends all of the bytes or none: false, ring untouched, when they do not fit.
    bool push(const uint8_t* bytes, size_t count);

    // Copies the first n bytes, across the wrap point, without consuming them;
    // false when fewer than n are stored.
    bool copyFront(uint8_t* dest, size_t n) const;
    // Drops the first n bytes (all of them when fewer are stored).
    void discard(size_t n);

    // Cuts the next packet off the front. A header is 01 02 and a major type of
    // at most 4; bytes in front of one are dropped one by one (traced). A packet
    // is cut only when it is stored whole. A header whose packet the ring can
    // never hold whole gives TooLarge (traced) and leaves the ring empty: what
    // follows it is its payload, not packets to look for.
    CutResult cut(MirvelPacket& out);

    // Bytes dropped to find a signature, and appends that overflowed, since creation.
    uint64_t skippedBytes() const { return skipped_; }
    uint64_t overflows() const { return overflows_; }

private:
    void copyOut(size_t offset, uint8_t* dest, size_t n) const;
    bool resynchronise();

    ByteBuffer storage_;
    size_t capacity_ = 0;
    size_t head_ = 0;  // index of the first stored byte
    size_t size_ = 0;
    uint64_t skipped_ = 0;
    uint64_t overflows_ = 0;
};

// The ring's first n bytes into dest without consuming them; false (traced)
// without a destination or when fewer than n bytes are stored.
bool NuvariCore_CopyFirstXByteFromCircularBuffer(uint8_t* dest, const MirvelPacketReader& ring, size_t n);
