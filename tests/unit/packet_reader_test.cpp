/*
 * Feeds bytes to a MirvelPacketReader in awkward pieces and checks which packets come out.
 * packet() builds the bytes; Receiver appends each read and cuts until the ring needs more or
 * gives up. The tests then compare the packets with those put in, along with the bytes skipped or
 * left over. Some tests use the ring directly to pin down its limits: capacity, wrapping,
 * discarding and an append that does not fit.
 */
#include "packet_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/sim/sim_machine.h"
#include "trace/trace.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Ten header bytes come before the payload: the signature 01 02, major and minor type in two bytes
// each, and the payload length in four, low byte first. A payload of 411 bytes (0x019B) has the
// length 9B 01 00 00 and makes a packet of 421 bytes.
Bytes packet(uint16_t major, uint16_t minor, const Bytes& payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    Bytes b = {0x01,
               0x02,
               static_cast<uint8_t>(major),
               static_cast<uint8_t>(major >> 8),
               static_cast<uint8_t>(minor),
               static_cast<uint8_t>(minor >> 8),
               static_cast<uint8_t>(n),
               static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Cut {
    uint16_t major, minor;
    Bytes payload;
    bool operator==(const Cut&) const = default;
};

// Failure messages give the payload's size in place of its bytes.
std::ostream& operator<<(std::ostream& os, const Cut& c) {
    return os << c.major << "/" << c.minor << " (" << c.payload.size() << " bytes)";
}

// The receive path in miniature: append one read, then cut every complete packet.
struct Receiver {
    MirvelPacketReader ring;
    std::vector<Cut> cuts;
    std::vector<long> results;
    bool ended = false;  // the ring met a packet it can never hold

    // A ring without a capacity holds nothing, so it is set before the first read.
    explicit Receiver(size_t capacity = MirvelPacketReader::kConnectionCapacity) {
        EXPECT_TRUE(ring.setCapacity(capacity));
    }
    void read(const Bytes& bytes) { read(bytes.data(), bytes.size()); }
    void read(const uint8_t* bytes, size_t n) {
        results.push_back(ring.append(bytes, n));
        MirvelPacket p;
        // The bound turns a cutter that makes no progress into a failure instead of an endless
        // loop.
        for (int guard = 0; guard < 100000; ++guard) {
            const CutResult r = ring.cut(p);
            if (r == CutResult::NeedMore) return;
            if (r == CutResult::TooLarge) {
                ended = true;
                return;
            }
            ASSERT_EQ(r, CutResult::Packet);
            ASSERT_NE(p.payload, nullptr);
            // The payload is copied out because p is reused for the next cut.
            cuts.push_back({p.header.MajorType, p.header.MinorType, Bytes(p.bytes().begin(), p.bytes().end())});
        }
        FAIL() << "cutting did not end";
    }
};

// The packets take 421 + 10 + 20 + 14 = 465 bytes and include an empty payload, so a single read
// can hold several packets.
const Bytes kStream =
    packet(0, 2, Bytes(411, 0x5A)) + packet(0, 8, {}) + packet(2, 6, Bytes(10, 0x11)) + packet(3, 5, {4, 0, 0, 0});
const std::vector<Cut> kStreamCuts = {
    {0, 2, Bytes(411, 0x5A)}, {0, 8, {}}, {2, 6, Bytes(10, 0x11)}, {3, 5, {4, 0, 0, 0}}};

TEST(PacketReaderTest, SplitAtAnyByteCutsTheSamePackets) {
    // Splits 0 and 465 make one of the two reads empty, which must change nothing.
    for (size_t split = 0; split <= kStream.size(); ++split) {
        SCOPED_TRACE(split);
        Receiver r;
        r.read(kStream.data(), split);
        r.read(kStream.data() + split, kStream.size() - split);
        ASSERT_EQ(r.cuts, kStreamCuts);
        EXPECT_EQ(r.ring.size(), 0u);
    }
    Receiver byByte;
    for (uint8_t b : kStream) byByte.read(&b, 1);
    EXPECT_EQ(byByte.cuts, kStreamCuts);
}

TEST(PacketReaderTest, PacketOverThreeReadsIsCutOnceAfterTheLast) {
    const Bytes p = packet(0, 1, Bytes(170, 0x33));
    Receiver r;
    r.read(Bytes(p.begin(), p.begin() + 4));
    // The first read ended inside the header. This one brings its other 6 bytes and 85 of the 170
    // payload bytes, leaving 85 for the last read.
    r.read(Bytes(p.begin() + 4, p.begin() + 10 + 85));
    EXPECT_TRUE(r.cuts.empty());
    r.read(Bytes(p.begin() + 95, p.end()));
    ASSERT_EQ(r.cuts.size(), 1u);
    EXPECT_EQ(r.cuts[0].payload, Bytes(170, 0x33));
}

TEST(PacketReaderTest, GarbageAndResynchronisation) {
    struct Case {
        const char* label;
        std::vector<Bytes> reads;
        std::vector<Cut> cuts;
        uint64_t skipped;
    };
    const Bytes start = packet(0, 5, {});
    // A packet with an unknown major is not skipped by its length; its bytes are dropped until a
    // signature with a known major turns up, so the counts cover whole packets: 10 + 2 and 10 + 1
    // in the second case. In the fourth, 18 bytes arrive and 16 are dropped, as the last two
    // always stay for the next read.
    const Case cases[] = {
        {"one byte before a packet", {Bytes{0xAA} + start}, {{0, 5, {}}}, 1},
        {"third byte above 4 at the front: dropped, and so is the next signature with its own major 7",
         {packet(5, 0, {9, 9}) + packet(7, 1, {1}) + start},
         {{0, 5, {}}},
         12 + 11},
        {"signature as the last two bytes of a read completes with the next",
         {Bytes(12, 0xEE) + Bytes{0x01, 0x02}, Bytes(start.begin() + 2, start.end())},
         {{0, 5, {}}},
         12},
        {"a signature found by dropping bytes still needs a known major, across reads too",
         {Bytes(8, 0xAA) + Bytes{0x01, 0x02, 0x09}, Bytes(7, 0x00)},
         {},
         8 + 8},
        {"bogus majors after garbage are dropped one after the other",
         {Bytes{0xAA} + packet(9, 0, {}) + packet(6, 0, {}) + start},
         {{0, 5, {}}},
         1 + 10 + 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Receiver r;
        for (const auto& read : c.reads) r.read(read);
        EXPECT_EQ(r.cuts, c.cuts);
        EXPECT_EQ(r.ring.skippedBytes(), c.skipped);
    }
}

TEST(PacketReaderTest, OnlyGarbageLeavesTwoBytesForTheNextRead) {
    Receiver r;
    // 48 of the 50 bytes go. Two are too few to show both a signature and the major after it, so
    // they wait; the next read then starts behind them and its packet must still be found.
    r.read(Bytes(50, 0x77));
    EXPECT_TRUE(r.cuts.empty());
    EXPECT_EQ(r.ring.size(), 2u);
    r.read(packet(1, 8, {}));
    ASSERT_EQ(r.cuts.size(), 1u);
    EXPECT_EQ(r.cuts[0], (Cut{1, 8, {}}));
}

TEST(PacketReaderTest, EmptyPayloadHasABuffer) {
    MirvelPacketReader ring;
    ASSERT_TRUE(ring.setCapacity(64));
    const Bytes p = packet(0, 8, {});
    ASSERT_EQ(ring.append(p.data(), p.size()), 0);
    MirvelPacket out;
    ASSERT_EQ(ring.cut(out), CutResult::Packet);
    // An empty payload still has a non-null pointer, which Receiver also asserts for each packet
    // it cuts.
    EXPECT_NE(out.payload, nullptr);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(ring.cut(out), CutResult::NeedMore);
}

TEST(PacketReaderTest, APacketTheRingCanNeverHoldEndsTheStream) {
    // The header of a packet that announces size payload bytes.
    const auto announcing = [](uint32_t size) {
        // Only the length field is overwritten, so the header promises a payload that the read
        // does not deliver.
        Bytes h = packet(0, 2, {});
        h[6] = static_cast<uint8_t>(size);
        h[7] = static_cast<uint8_t>(size >> 8);
        h[8] = static_cast<uint8_t>(size >> 16);
        h[9] = static_cast<uint8_t>(size >> 24);
        return h;
    };
    const uint32_t capacity = static_cast<uint32_t>(MirvelPacketReader::kConnectionCapacity);
    struct Case {
        const char* label;
        Bytes read;
        bool ended;
    };
    // What follows the header is its payload: the packets in it are the
    // device's data, never requests of their own.
    const Bytes inside = packet(0, 6, {}) + packet(0, 8, {});
    // The ten header bytes count towards the capacity: capacity - 10 fills the ring exactly, and
    // capacity - 9 needs 1048577 bytes of 1048576. For 0xFFFFFFFF, adding 10 in 32 bits would wrap
    // to 9 and seem to fit, so that case catches a sum that is too narrow.
    const Case cases[] = {
        {"the largest packet the ring holds is waited for", announcing(capacity - 10) + inside, false},
        {"one byte more can never be held", announcing(capacity - 9) + inside, true},
        {"2 MiB", announcing(2u << 20) + inside, true},
        {"the largest length there is", announcing(0xFFFFFFFFu) + inside, true},
        {"found after garbage", Bytes{0xAA, 0x01} + announcing(2u << 20) + inside, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The log belongs to the shared machine. Clearing it here and tracing only around the read
        // leaves just this case's lines to count.
        os::sim::simMachine().systemLog().clearRecent();
        DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 1, 0, 0);
        Receiver r;
        r.read(c.read);
        DlSetDebugParameter2(nullptr, nullptr, nullptr, 0, 0, 0, 0);
        EXPECT_TRUE(r.cuts.empty());
        EXPECT_EQ(r.ended, c.ended);
        // The append itself succeeds in every case; it is the cut that finds the announced size
        // impossible.
        EXPECT_EQ(r.results, (std::vector<long>{0}));
        EXPECT_EQ(r.ring.overflows(), 0u);
        const auto lines = os::sim::simMachine().systemLog().recent();
        if (c.ended) {
            EXPECT_EQ(r.ring.size(), 0u) << "nothing of the stream is kept";
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("can never fit, BufferCapacity : 1048576; stream ended"), std::string::npos)
                << lines[0];
        } else {
            // The header and the 20 bytes after it stay in the ring as the start of a payload, and
            // the packets inside are not cut.
            EXPECT_EQ(r.ring.size(), c.read.size());
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(PacketReaderTest, ZeroCapacityRingOverflowsOnEveryRead) {
    MirvelPacketReader ring;
    const Bytes p = packet(0, 8, {});
    // setCapacity() was not called, so even ten bytes do not fit. An append of zero bytes still
    // succeeds, as it needs no room.
    EXPECT_EQ(ring.append(p.data(), p.size()), -40);
    EXPECT_EQ(ring.append(p.data(), 0), 0);
    MirvelPacket out;
    EXPECT_EQ(ring.cut(out), CutResult::NeedMore);
}

TEST(PacketReaderTest, PacketsAcrossTheWrapPoint) {
    // A small ring, filled and cut over and over so headers and payloads straddle its end.
    // Reads of 7 bytes never line up with packet ends, so the ring rarely runs empty.
    Receiver r(37);
    std::vector<Cut> want;
    Bytes stream;
    for (int i = 0; i < 40; ++i) {
        // Payloads run from 0 to 16 bytes, so a packet is at most 26. An unfinished one leaves at
        // most 25 bytes behind, and 25 + 7 = 32 fits in 37, which is why no read may report an
        // error.
        const Bytes payload(static_cast<size_t>(i % 17), static_cast<uint8_t>(i));
        stream = stream + packet(2, static_cast<uint16_t>(i % 9), payload);
        want.push_back({2, static_cast<uint16_t>(i % 9), payload});
    }
    for (size_t at = 0; at < stream.size(); at += 7)
        r.read(stream.data() + at, std::min<size_t>(7, stream.size() - at));
    EXPECT_EQ(r.cuts, want);
    for (long result : r.results) EXPECT_EQ(result, 0);
}

TEST(PacketReaderTest, PushCopyFrontAndDiscard) {
    MirvelPacketReader ring;
    ASSERT_TRUE(ring.setCapacity(8));
    const Bytes six = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(ring.push(six.data(), six.size()));
    // 6 + 3 = 9 bytes exceed the capacity of 8, and the refused push must not store a part of
    // them.
    EXPECT_FALSE(ring.push(six.data(), 3));  // all or nothing
    EXPECT_EQ(ring.size(), 6u);
    ring.discard(4);
    // Bytes 5 and 6 are still held, so six more fill the ring exactly.
    ASSERT_TRUE(ring.push(six.data(), 6));  // wraps
    uint8_t front[8] = {};
    ASSERT_TRUE(NuvariCore_CopyFirstXByteFromCircularBuffer(front, ring, 8));
    EXPECT_EQ(Bytes(front, front + 8), (Bytes{5, 6, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ring.size(), 8u);  // copying consumes nothing
    // Nine bytes are asked for and eight are held, so the copy is refused instead of cut short.
    EXPECT_FALSE(NuvariCore_CopyFirstXByteFromCircularBuffer(front, ring, 9));
    EXPECT_FALSE(NuvariCore_CopyFirstXByteFromCircularBuffer(nullptr, ring, 1));

    // A larger capacity keeps what is held, in order; a smaller one than that is refused.
    ASSERT_TRUE(ring.setCapacity(16));
    // Eight held bytes cannot go into four; the refusal must leave them as they are, which the
    // next copy checks.
    EXPECT_FALSE(ring.setCapacity(4));
    ASSERT_TRUE(ring.copyFront(front, 8));
    EXPECT_EQ(Bytes(front, front + 8), (Bytes{5, 6, 1, 2, 3, 4, 5, 6}));
    // Discarding more than is held just empties the ring.
    ring.discard(100);
    EXPECT_EQ(ring.size(), 0u);
}

}  // namespace
