// Bytes received on a connection are cut into packets and handed to the
// request processor in arrival order, however they are split into reads.
#include "receive_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client.h"
#include "connection.h"
#include "global.h"
#include "lifecycle.h"
#include "support/engine_fixture.h"
#include "support/test_device.h"

namespace {

class ReceivePathTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone, so without this
        // check the set-up would go on with an engine that is not ready.
        if (HasFatalFailure()) return;
        ASSERT_EQ(NuvariCore_Client_New(session), 0);
        session->ClientNetworkType = CLIENT_NETWORK_WIFI;
        ASSERT_EQ(NuvariCore_Socket_ConnectionNew(connection), 0);
        // The parser stores what it receives in this ring, so it needs its capacity before the
        // first feed.
        ASSERT_TRUE(connection->ConnectionDataQueue.setCapacity(MirvelPacketReader::kConnectionCapacity));
        Global.NuvariCoreState = 1;  // packets are processed only while the engine runs
    }
    void TearDown() override {
        // Global outlives the single test, so the state is put back to 0 before the base class
        // takes the engine down.
        Global.NuvariCoreState = 0;
        EngineFixture::TearDown();
    }
    // Stands for one read from the socket. Bytes of an unfinished packet stay in the connection's
    // ring, so successive calls continue the same stream.
    long feed(const std::vector<uint8_t>& bytes) {
        return NuvariCore_Socket_MirvelPacketParser(session, connection, bytes.data(), bytes.size());
    }
    // A complete packet of 14 bytes, 10 of header and 4 of payload. Its effect can be read back
    // through qcount().
    static std::vector<uint8_t> queueCount(uint32_t n) {
        std::vector<uint8_t> v(4);
        le::put32(v.data(), n);
        return wireBytes(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_CLIENT_QUEUE_CNT, v);
    }
    static std::vector<uint8_t> page(uint32_t n) {
        std::vector<uint8_t> v(4);
        le::put32(v.data(), n);
        return wireBytes(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_VIEW_CHANGED, v);
    }
    // QCount is guarded by its own mutex, so it is copied under the lock.
    int32_t qcount() {
        std::lock_guard<std::mutex> g(session->QCountLock);
        return session->QCount;
    }
    static std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // The range is half open: from is included, to is not, so adjoining slices share no byte.
    static std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
        return {v.begin() + from, v.begin() + to};
    }

    std::shared_ptr<_CLIENT_CONTEXT> session;
    std::shared_ptr<_CLIENT_TCP_CONNECTION> connection;
};

TEST_F(ReceivePathTest, APacketSplitOverThreeReadsIsProcessedOnceWhole) {
    const auto packet = queueCount(5);
    // The cuts at 4 and 12 fall inside the header and inside the payload, so the parser has to
    // wait in both places.
    EXPECT_EQ(feed(slice(packet, 0, 4)), 0);
    EXPECT_EQ(feed(slice(packet, 4, 12)), 0);
    EXPECT_EQ(qcount(), 0);
    EXPECT_EQ(feed(slice(packet, 12, packet.size())), 0);
    EXPECT_EQ(qcount(), 5);
    EXPECT_EQ(connection->ConnectionDataQueue.size(), 0u);
}

TEST_F(ReceivePathTest, EveryPacketOfOneReadIsProcessedInOrder) {
    // The two counts carry different values, so a final 9 shows that the later packet was applied
    // last. The page change between them must take effect as well.
    EXPECT_EQ(feed(cat(cat(queueCount(7), page(2)), queueCount(9))), 0);
    EXPECT_EQ(qcount(), 9);
    EXPECT_EQ(session->ClientScreenPage, 2u);
}

TEST_F(ReceivePathTest, BytesBeforeASignatureAreDroppedOneByOne) {
    clearTraces();
    EXPECT_EQ(feed(cat({0xAA}, queueCount(3))), 0);
    EXPECT_EQ(qcount(), 3);
    EXPECT_EQ(tracedCount("delete a byte from readBuffer"), 1u);
    // A signature at the very end waits for the rest of its header.
    EXPECT_EQ(feed({0x55, 0x66, 0x01, 0x02}), 0);
    // The two stray bytes of the previous feed are gone but its 01 02 is still queued. The packet
    // is therefore sent without its first two bytes and must join up with them.
    EXPECT_EQ(feed(slice(queueCount(4), 2, 14)), 0);
    EXPECT_EQ(qcount(), 4);
}

TEST_F(ReceivePathTest, AnEmptyPayloadReachesTheProcessor) {
    clearTraces();
    // With a payload size of 0 the packet is complete after its header, so the parser must not
    // wait for further bytes.
    EXPECT_EQ(feed(wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CANCEL, {})), 0);
    EXPECT_TRUE(traced("Type Mj : MIRVEL_MAJOR_REQUEST / Mn : MIRVEL_MINOR_CANCEL ====="));
}

TEST_F(ReceivePathTest, APacketThatCanNeverFitEndsTheStream) {
    // Header of a DATA packet announcing 2 MiB, written from the layout; the
    // queue count after it is the start of its payload.
    std::vector<uint8_t> huge = {0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00};
    clearTraces();
    // Bytes 6 to 9 of the header, 00 00 20 00, are 0x200000 or 2097152. The parser gives up with
    // -40 and empties the ring; looking for the next signature would find the one inside the
    // payload and apply the count 8.
    EXPECT_EQ(feed(cat(huge, queueCount(8))), -40);
    EXPECT_TRUE(traced("PacketSize : 2097152 can never fit"));
    EXPECT_EQ(qcount(), 0) << "bytes of a payload are not taken for a packet";
    EXPECT_EQ(connection->ConnectionDataQueue.size(), 0u);
    EXPECT_FALSE(traced("ReadBuffer is full."));
}

TEST_F(ReceivePathTest, NothingIsProcessedWhileTheEngineIsNotRunning) {
    // Undoes the running state that SetUp established. The packet is still cut out of the stream
    // and the call returns 0, but its content has no effect.
    Global.NuvariCoreState = 0;
    clearTraces();
    EXPECT_EQ(feed(queueCount(6)), 0);
    EXPECT_EQ(qcount(), 0);
    EXPECT_TRUE(traced("NUVARICORE_STATE_NOT_READY"));
    EXPECT_EQ(connection->ConnectionDataQueue.size(), 0u) << "consumed all the same";
}

TEST_F(ReceivePathTest, PushingKeepsTheRingWholeOrUnchanged) {
    EXPECT_EQ(NuvariCore_Socket_PushBuffer(nullptr, nullptr, 0), -1);
    std::shared_ptr<_CLIENT_TCP_CONNECTION> small;
    ASSERT_EQ(NuvariCore_Socket_ConnectionNew(small), 0);
    ASSERT_TRUE(small->ConnectionDataQueue.setCapacity(8));
    const std::vector<uint8_t> six(6, 1);
    EXPECT_EQ(NuvariCore_Socket_PushBuffer(small, six.data(), six.size()), 0);
    clearTraces();
    // Six of the eight bytes are taken, so two more would fit. The push must fail as a whole
    // instead of storing those two, since a partly stored read would break the packet stream.
    EXPECT_EQ(NuvariCore_Socket_PushBuffer(small, six.data(), six.size()), -1);
    EXPECT_TRUE(traced("ConnectionDataQueue is full. QueueSize : 6, QueueCapacity : 8, ReceivedSize : 6"));
    EXPECT_EQ(small->ConnectionDataQueue.size(), 6u);
}

}  // namespace
