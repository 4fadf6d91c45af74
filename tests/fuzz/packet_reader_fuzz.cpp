// Whatever a device sends, the receive ring cuts only whole, well-formed
// packets, never holds more than its capacity, and cuts the same packets
// however the bytes are split into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "packet_reader.h"

namespace {

struct Cut {
    __MIRVEL_HEADER header;
    std::vector<uint8_t> payload;
};

void check(bool condition) {
    if (!condition) std::abort();
}

// One read into the ring, then every complete packet off it, as the receive
// path does; false once the stream has ended on a packet the ring cannot hold.
bool receive(MirvelPacketReader& ring, const uint8_t* bytes, size_t n, std::vector<Cut>& cuts) {
    const long appended = ring.append(bytes, n);
    check(appended == 0 || appended == -40);
    check(ring.size() <= ring.capacity());
    MirvelPacket p;
    for (size_t guard = 0; guard <= ring.capacity(); ++guard) {
        const CutResult r = ring.cut(p);
        check(ring.size() <= ring.capacity());
        if (r == CutResult::NeedMore) return true;
        if (r == CutResult::TooLarge) {
            check(ring.size() == 0);
            return false;
        }
        check(r == CutResult::Packet && p.payload != nullptr);
        check(p.header.Signature0 == 0x01 && p.header.Signature1 == 0x02);
        check(p.header.PacketSize + __MIRVEL_HEADER::kSize <= ring.capacity());
        cuts.push_back({p.header, std::vector<uint8_t>(p.bytes().begin(), p.bytes().end())});
    }
    check(false);  // more packets than bytes: the cutter did not consume
    return false;
}

bool same(const std::vector<Cut>& a, const std::vector<Cut>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].header.MajorType != b[i].header.MajorType || a[i].header.MinorType != b[i].header.MinorType ||
            a[i].header.PacketSize != b[i].header.PacketSize || a[i].payload != b[i].payload)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the read sizes; the rest is the stream.
    uint32_t seed = data[0] | 1u;
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;
    auto nextRead = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return static_cast<size_t>((seed >> 16) % 23);  // reads of 0 to 22 bytes
    };

    // A whole connection ring: nothing the fuzzer sends can overflow it.
    std::vector<Cut> whole, split;
    {
        MirvelPacketReader ring;
        check(ring.setCapacity(MirvelPacketReader::kConnectionCapacity));
        receive(ring, stream, length, whole);
    }
    {
        MirvelPacketReader ring;
        check(ring.setCapacity(MirvelPacketReader::kConnectionCapacity));
        for (size_t at = 0; at < length;) {
            const size_t n = std::min(nextRead() + 1, length - at);
            if (!receive(ring, stream + at, n, split)) break;
            at += n;
        }
    }
    check(length >= MirvelPacketReader::kConnectionCapacity || same(whole, split));

    // A tiny ring overflows and meets packets it cannot hold often: it must stay
    // consistent and keep cutting afterwards.
    {
        MirvelPacketReader ring;
        check(ring.setCapacity(48));
        std::vector<Cut> small;
        for (size_t at = 0; at < length;) {
            const size_t n = std::min(nextRead() * 3 + 1, length - at);
            // A stream that ended goes on as the next connection's.
            receive(ring, stream + at, n, small);
            at += n;
        }
    }
    return 0;
}
