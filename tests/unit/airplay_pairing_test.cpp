// Pairing as the sender sees it: pair-setup, then the two steps of pair-verify.
#include "airplay_pairing.h"

#include <gtest/gtest.h>

#include <cstring>

#include "airplay_announcement.h"
#include "airplay_crypto.h"
#include "os/sim/sim_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the first list and appends the second, leaving both arguments as they were. The pairing
// messages are built with it, where the order of the parts matters.
Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The keystream of the agreement's shared secret from byte offset on, applied to data.
Bytes crypt(const Bytes& secret, size_t offset, Bytes data) {
    uint8_t key[16], iv[16];
    // Key and IV come from the same secret and differ only by label. Counter mode XORs a
    // keystream, so this one function both encrypts the sender's signature and decrypts the
    // receiver's.
    derive_key(secret.data(), "Pair-Verify-AES-Key", 19, key, 16);
    derive_key(secret.data(), "Pair-Verify-AES-IV", 18, iv, 16);
    aes_ctr_context context;
    AES_ctr_set_key(&context, key, iv, 0);
    // There is no call to seek in the keystream, so offset zero bytes are encrypted and thrown
    // away. With an offset of 64 the data starts at the fifth 16-byte block.
    Bytes skip(offset, 0);
    AES_ctr_encrypt(&context, skip.data(), skip.data(), skip.size());
    AES_ctr_encrypt(&context, data.data(), data.data(), data.size());
    return data;
}

// The sender's side, made with fixed keys.
struct Sender {
    // The public keys are given their 32 bytes here because the constructor has the key functions
    // write straight into them. Fixed private keys make the sender the same in every test.
    Bytes edSeed = Bytes(32, 0x11), edPub = Bytes(32), xPriv = Bytes(32, 0x22), xPub = Bytes(32);
    Sender() {
        ed25519_create_keypair(edPub.data(), edSeed.data());
        curve25519_donna(xPub.data(), xPriv.data(), kCurve25519BasePoint);
    }
    Bytes step1() const {
        // The leading 1 marks the first step. The X25519 key follows at bytes 4 to 35 and the
        // Ed25519 key at 36 to 67, 68 bytes in all.
        Bytes body = {1, 0, 0, 0};
        return concat(concat(body, xPub), edPub);
    }
    Bytes secretWith(const Bytes& receiverXPub) const {
        Bytes secret(32);
        // X25519 gives both sides the same secret: the sender's private key with the receiver's
        // public key equals the receiver's private key with the sender's public key.
        curve25519_donna(secret.data(), xPriv.data(), receiverXPub.data());
        return secret;
    }
    // The signature over its own X25519 key then the receiver's, encrypted from keystream byte offset.
    Bytes step2(const Bytes& receiverXPub, size_t offset = 64) const {
        Bytes message = concat(xPub, receiverXPub), signature(64);
        ed25519_sign(signature.data(), message.data(), message.size(), edPub.data(), edSeed.data());
        // The leading 0 marks the second step. With the 64-byte signature the body is again 68
        // bytes, so length does not tell the two steps apart.
        Bytes body = {0, 0, 0, 0};
        return concat(body, crypt(secretWith(receiverXPub), offset, signature));
    }
};

class AirPlayPairingTest : public ::testing::Test {
protected:
    // Runs even when a test stops at a failed ASSERT, so a random source left at "fail" does not
    // reach the next test.
    void TearDown() override { os::sim::simMachine().configure("random_source", "device"); }

    // Not the SetUp() that the framework runs: tests call this one where they want a pair-setup,
    // and some call it twice. It returns a value, so it can only use EXPECT, and on failure it
    // gives an empty key.
    Bytes setUp() {
        const Bytes body(32, 0x5A);
        auto reply = pairing.pair_setup(&body);
        EXPECT_TRUE(reply);
        return reply.value_or(Bytes());
    }

    AirPlayPairing pairing;
    Sender sender;
};

TEST_F(AirPlayPairingTest, FullPairing) {
    const Bytes receiverEdPub = setUp();
    ASSERT_EQ(receiverEdPub.size(), 32u);

    const Bytes step1 = sender.step1();
    const auto reply = pairing.pair_verify(&step1);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 96u);
    const Bytes receiverXPub(reply->begin(), reply->begin() + 32);
    // The first 32 bytes of the reply are the receiver's X25519 key in the clear. It is needed to
    // work out the secret before the other 64 bytes, the signature, can be decrypted.
    const Bytes signature = crypt(sender.secretWith(receiverXPub), 0, Bytes(reply->begin() + 32, reply->end()));
    const Bytes signed_ = concat(receiverXPub, sender.xPub);
    EXPECT_EQ(ed25519_verify(signature.data(), signed_.data(), signed_.size(), receiverEdPub.data()), 1)
        << "the receiver signs its key then the sender's, under the pair-setup key, keystream bytes 0 to 63";

    const Bytes step2 = sender.step2(receiverXPub);
    const auto done = pairing.pair_verify(&step2);
    ASSERT_TRUE(done);
    // Success is a reply with an empty body, which is different from no reply at all, the sign of
    // a refusal.
    EXPECT_TRUE(done->empty());
}

TEST_F(AirPlayPairingTest, WrongSecondStepsGetNoReply) {
    setUp();
    struct Case {
        const char* name;
        size_t offset;
        size_t flip;  // body byte to change, 0 for none
    } cases[] = {
        {"one signature byte changed", 64, 40},
        {"encrypted with keystream bytes 0 to 63", 0, 0},
    };
    for (const auto& c : cases) {
        // Each case needs its own first step, because the successful retry at the end of the
        // previous round used up the agreement.
        const Bytes step1 = sender.step1();
        const auto reply = pairing.pair_verify(&step1);
        ASSERT_TRUE(reply) << c.name;
        Bytes step2 = sender.step2(Bytes(reply->begin(), reply->begin() + 32), c.offset);
        // Byte 40 of the body is byte 36 of the signature, after the four leading bytes. In
        // counter mode a changed bit changes just that bit of the decrypted signature.
        if (c.flip) step2[c.flip] ^= 0x01;
        EXPECT_FALSE(pairing.pair_verify(&step2)) << c.name;
        // The first step's keys outlive a failed second step: a right one still verifies.
        const Bytes retried = sender.step2(Bytes(reply->begin(), reply->begin() + 32));
        EXPECT_TRUE(pairing.pair_verify(&retried)) << c.name;
    }
}

TEST_F(AirPlayPairingTest, AgreementServesOneVerifyOnly) {
    setUp();
    const Bytes step1 = sender.step1();
    const auto reply = pairing.pair_verify(&step1);
    ASSERT_TRUE(reply);
    const Bytes step2 = sender.step2(Bytes(reply->begin(), reply->begin() + 32));
    ASSERT_TRUE(pairing.pair_verify(&step2));
    EXPECT_FALSE(pairing.pair_verify(&step2)) << "the agreement's keys are wiped after the verify";

    // A pair-setup between the steps replaces the key the first step signed with.
    const auto again = pairing.pair_verify(&step1);
    ASSERT_TRUE(again);
    // The late second step is correct for the agreement just made, so the pair-setup in between is
    // the only thing that can make it fail.
    setUp();
    const Bytes late = sender.step2(Bytes(again->begin(), again->begin() + 32));
    EXPECT_FALSE(pairing.pair_verify(&late));
}

TEST_F(AirPlayPairingTest, PairSetupBodyMustBe32Bytes) {
    for (size_t length : {0u, 31u, 33u}) {
        const Bytes body(length, 1);
        EXPECT_FALSE(pairing.pair_setup(&body)) << length;
    }
    EXPECT_FALSE(pairing.pair_setup(nullptr));
    // A refused body must not leave a key pair behind.
    EXPECT_FALSE(pairing.has_key_pair());
}

TEST_F(AirPlayPairingTest, EachPairSetupMakesANewKeyNotTheAnnouncedOne) {
    const Bytes first = setUp(), second = setUp();
    EXPECT_NE(first, second);
    Bytes announced(32);
    for (size_t i = 0; i < 32; ++i)
        announced[i] = static_cast<uint8_t>(std::stoi(std::string(kAirPlayAnnouncedPublicKey + 2 * i, 2), nullptr, 16));
    // The key in the TXT record is not one that pairing hands out, so a sender has to use the key
    // from the pair-setup reply.
    EXPECT_NE(first, announced);
    EXPECT_NE(second, announced);
}

TEST_F(AirPlayPairingTest, RefusedWithoutReply) {
    const Bytes step1 = sender.step1();
    EXPECT_FALSE(pairing.pair_verify(&step1)) << "a verify before any pair-setup";

    const Bytes kept = setUp();
    // One byte short of the 68 that both steps have.
    const Bytes shortBody(67, 1);
    EXPECT_FALSE(pairing.pair_verify(&shortBody));
    EXPECT_FALSE(pairing.pair_verify(nullptr));
    // Well formed and of full length, for a made-up receiver key; it can only be refused because
    // no first step is waiting for it.
    Bytes secondFirst = sender.step2(Bytes(32, 9));
    EXPECT_FALSE(pairing.pair_verify(&secondFirst)) << "a second step without a first";

    // A sender key of small order would make an all-zero secret.
    Bytes smallOrder = step1;
    // Bytes 4 to 35 are the X25519 key; the Ed25519 key behind it stays valid.
    std::fill(smallOrder.begin() + 4, smallOrder.begin() + 36, 0);
    EXPECT_FALSE(pairing.pair_verify(&smallOrder));

    ASSERT_TRUE(os::sim::simMachine().configure("random_source", "fail"));
    const Bytes body(32, 0x5A);
    EXPECT_FALSE(pairing.pair_setup(&body)) << "no random bytes, no key pair";
    EXPECT_EQ(pairing.public_key(), kept) << "the last key pair stays";
    EXPECT_FALSE(pairing.pair_verify(&step1)) << "no random bytes, no agreement";
    ASSERT_TRUE(os::sim::simMachine().configure("random_source", "device"));
    // Works without another pair-setup, which shows that the kept key pair is still usable after
    // the failures.
    EXPECT_TRUE(pairing.pair_verify(&step1));
}

}  // namespace
