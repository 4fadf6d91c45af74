/*
 * Keeps received bytes in a ring and cuts framed packets off its front. append and push write at
 * the tail, cut reads a header at the head, and discard moves the head on once bytes are used. If
 * the front is no valid header, resynchronise drops bytes until a signature turns up and cut tests
 * again. The ring takes no lock, so its callers must not use it from two threads at once.
 */
#include "packet_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "status.h"
#include "trace/trace.h"

// The limit of INT32_MAX comes from the pool, which takes a 32-bit length. The bytes held are
// copied to the start of the new storage before the old one is let go, hence head_ becomes 0.
// Capacity 0 is accepted just for an empty ring.
bool MirvelPacketReader::setCapacity(size_t capacity) {
    if (capacity == capacity_) return true;
    if (capacity < size_ || capacity > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
    ByteBuffer storage;
    if (capacity > 0) {
        storage = BufferPool::malloc(static_cast<int32_t>(capacity));
        if (!storage) return false;
        copyOut(0, storage.get(), size_);
    }
    storage_ = std::move(storage);
    capacity_ = capacity;
    head_ = 0;
    return true;
}

void MirvelPacketReader::clear() {
    head_ = 0;
    size_ = 0;
}

bool MirvelPacketReader::push(const uint8_t* bytes, size_t count) {
    if (count > capacity_ - size_) return false;
    // Must come before the modulo below: a ring of capacity 0 gets this far with count 0 and would
    // divide by zero.
    if (count == 0) return true;
    // With capacity 8, head_ 6 and size_ 1, the tail is 7. Pushing 3 bytes puts one at index 7 and
    // the other two at 0 and 1.
    const size_t tail = (head_ + size_) % capacity_;
    const size_t first = std::min(count, capacity_ - tail);
    std::memcpy(storage_.get() + tail, bytes, first);
    std::memcpy(storage_.get(), bytes + first, count - first);
    size_ += count;
    return true;
}

long MirvelPacketReader::append(const uint8_t* bytes, size_t count) {
    if (push(bytes, count)) return NUVARI_OK;
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 0,
             "ReadBuffer is full. BufferSize : %d, BufferCapacity : %d, ReceivedSize : %d", static_cast<int>(size_),
             static_cast<int>(capacity_), static_cast<int>(std::min<size_t>(count, INT32_MAX)));
    ++overflows_;
    clear();
    return NUVARI_ERR_RECEIVE_BUFFER_FULL;
}

void MirvelPacketReader::copyOut(size_t offset, uint8_t* dest, size_t n) const {
    if (n == 0) return;
    const size_t start = (head_ + offset) % capacity_;
    const size_t first = std::min(n, capacity_ - start);
    std::memcpy(dest, storage_.get() + start, first);
    std::memcpy(dest + first, storage_.get(), n - first);
}

bool MirvelPacketReader::copyFront(uint8_t* dest, size_t n) const {
    if (dest == nullptr || n > size_) return false;
    copyOut(0, dest, n);
    return true;
}

void MirvelPacketReader::discard(size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    head_ = (head_ + n) % capacity_;
    size_ -= n;
    // An empty ring starts at index 0 again, so the next bytes lie in one piece.
    if (size_ == 0) head_ = 0;
}

// Drops bytes until 01 02 starts the ring. False when too few bytes are left
// to tell: they stay for the next read.
bool MirvelPacketReader::resynchronise() {
    for (;;) {
        // The caller has already rejected the header at the front, so one byte goes
        // unconditionally; otherwise a bad major type behind a good signature would be found again
        // forever.
        discard(1);
        ++skipped_;
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "delete a byte from readBuffer. remain : %d",
                 static_cast<int>(size_));
        if (size_ == 0) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 0, "invalid mirvel header");
            return false;
        }
        if (size_ < 3) return false;
        uint8_t sig[2];
        copyOut(0, sig, 2);
        if (sig[0] == __MIRVEL_HEADER::kSignature0 && sig[1] == __MIRVEL_HEADER::kSignature1) return true;
    }
}

// out is written only when Packet is returned. The loop runs until the front holds a signature and
// a known major type, or too few bytes are left to judge.
CutResult MirvelPacketReader::cut(MirvelPacket& out) {
    __MIRVEL_HEADER header;
    for (;;) {
        if (size_ < __MIRVEL_HEADER::kSize) return CutResult::NeedMore;
        uint8_t raw[__MIRVEL_HEADER::kSize];
        copyOut(0, raw, sizeof raw);
        header = mirvelPacketHeader(raw);
        const bool signature = raw[0] == __MIRVEL_HEADER::kSignature0 && raw[1] == __MIRVEL_HEADER::kSignature1;
        // Every header needs a known major type, also one found by dropping bytes.
        const bool known = signature && header.MajorType <= MIRVEL_MAJOR_MAX;
        if (known) break;
        if (!resynchronise()) return CutResult::NeedMore;
    }
    // A packet the ring can never hold whole: looking for a header in its
    // payload would run the bytes the device sent as data as requests.
    if (capacity_ < __MIRVEL_HEADER::kSize || header.PacketSize > capacity_ - __MIRVEL_HEADER::kSize) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 0, "PacketSize : %u can never fit, BufferCapacity : %d; stream ended",
                 header.PacketSize, static_cast<int>(capacity_));
        clear();
        return CutResult::TooLarge;
    }
    // Added in 64 bits, because a PacketSize near the 32-bit limit would wrap to a small sum.
    const uint64_t whole = __MIRVEL_HEADER::kSize + static_cast<uint64_t>(header.PacketSize);
    if (size_ < whole) return CutResult::NeedMore;

    // The length is bounded by what is stored, itself bounded by the capacity.
    ByteBuffer payload = BufferPool::malloc(static_cast<int32_t>(header.PacketSize));
    if (!payload) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 0, "payload allocation fail. skip packet. PacketSize : %u",
                 header.PacketSize);
        // The payload goes along with the header, so the next cut begins at the following packet.
        discard(static_cast<size_t>(whole));
        return CutResult::Dropped;
    }
    copyOut(__MIRVEL_HEADER::kSize, payload.get(), header.PacketSize);
    discard(static_cast<size_t>(whole));
    out.header = header;
    out.payload = std::move(payload);
    return CutResult::Packet;
}

bool NuvariCore_CopyFirstXByteFromCircularBuffer(uint8_t* dest, const MirvelPacketReader& ring, size_t n) {
    if (dest == nullptr) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 0, "target buffer is NULL");
        return false;
    }
    if (!ring.copyFront(dest, n)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 0, "readBuffer has not enough buffer");
        return false;
    }
    return true;
}
