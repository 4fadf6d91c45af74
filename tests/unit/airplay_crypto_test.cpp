// Known answers for the pairing's primitives: RFC 8032 (Ed25519), RFC 7748
// (X25519), FIPS 180-4 (SHA-512) and SP 800-38A (AES-128 in counter mode).
#include "airplay_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/sim/sim_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "af82" gives {0xaf, 0x82} and "" gives no bytes. The i + 1 in the
// condition keeps substr() from reading half a pair: a single digit left at the end is dropped.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// High half first: 0xaf gives 10 and 15, so "af". The digits are lower case, and the expected
// strings have to be as well, since the tests compare text.
std::string hexOf(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) text += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    return text;
}

std::string hexOf(const Bytes& bytes) {
    return hexOf(bytes.data(), bytes.size());
}

// Everything but the name is hex text and goes through hex() before use. An empty message string
// stands for a message of no bytes.
struct Ed25519Case {
    const char* name;
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
};

const Ed25519Case kEd25519Cases[] = {
    {"empty message", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"two bytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
    {"SHA(abc), 64 bytes like the pairing's", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad"
     "9bef1177331a704"},
};

TEST(AirPlayCryptoTest, Ed25519KnownAnswers) {
    for (const auto& c : kEd25519Cases) {
        SCOPED_TRACE(c.name);
        const Bytes seed = hex(c.seed), message = hex(c.message), expected = hex(c.signature);
        uint8_t pub[32], signature[64];
        ASSERT_EQ(ed25519_create_keypair(pub, seed.data()), 0);
        EXPECT_EQ(hexOf(pub, 32), c.publicKey);
        // Ed25519 signatures involve no random input, so the same seed and message give the same
        // 64 bytes every time and can be compared with a fixed answer.
        ASSERT_EQ(ed25519_sign(signature, message.data(), message.size(), pub, seed.data()), 0);
        EXPECT_EQ(hexOf(signature, 64), c.signature);
        // Verifies the signature from the table, not the one just made, so signing and verifying
        // are checked independently of each other.
        EXPECT_EQ(ed25519_verify(expected.data(), message.data(), message.size(), pub), 1);

        // One flipped bit anywhere (signature, message, key) is refused, with 0.
        Bytes badSignature = expected;
        // A signature is two halves of 32 bytes; byte 33 lies in the second one, the scalar.
        badSignature[33] ^= 0x01;
        EXPECT_EQ(ed25519_verify(badSignature.data(), message.data(), message.size(), pub), 0);
        Bytes otherMessage = message;
        // A zero byte is added instead of flipping a bit, because the first case has an empty
        // message with nothing to flip.
        otherMessage.push_back(0);
        EXPECT_EQ(ed25519_verify(expected.data(), otherMessage.data(), otherMessage.size(), pub), 0);
        uint8_t otherKey[32];
        std::copy(pub, pub + 32, otherKey);
        // The changed key may be another point or no point at all; either way the answer has to be
        // 0.
        otherKey[0] ^= 0x01;
        EXPECT_EQ(ed25519_verify(expected.data(), message.data(), message.size(), otherKey), 0);
    }
}

TEST(AirPlayCryptoTest, Ed25519RefusesAPublicKeyThatIsNotTheSeeds) {
    const Bytes seed = hex(kEd25519Cases[0].seed);
    Bytes wrong = hex(kEd25519Cases[1].publicKey);
    uint8_t signature[64];
    // The seed of the first case with the public key of the second. The public key is hashed into
    // the signature, so signing with a pair that does not match would give a signature that
    // verifies under neither key. The call has to fail with -1 instead.
    EXPECT_EQ(ed25519_sign(signature, nullptr, 0, wrong.data(), seed.data()), -1);
    // Points off the curve or of the wrong encoding verify nothing and yield 0, not an error.
    Bytes notAPoint(32, 0xFF);
    EXPECT_EQ(ed25519_verify(hex(kEd25519Cases[0].signature).data(), nullptr, 0, notAPoint.data()), 0);
}

TEST(AirPlayCryptoTest, X25519KnownAnswers) {
    // All values are little-endian, so the base point 9 is written 09 followed by zeros. The
    // scalars are given raw, and the function has to clamp them itself: a first byte of a5, for
    // example, becomes a0 once its low three bits are cleared.
    struct Case {
        const char* scalar;
        const char* point;
        const char* output;
    } cases[] = {
        // RFC 7748 5.2; the second point has its top bit set, which must be ignored.
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        // RFC 7748 6.1: both public keys from the base point, and the shared secret both ways.
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scalar);
        uint8_t out[32];
        // The arguments are the output, then the scalar, then the point. Scalar and point are both
        // 32 bytes, so swapping them would compile and give a wrong result.
        ASSERT_EQ(curve25519_donna(out, hex(c.scalar).data(), hex(c.point).data()), 0);
        EXPECT_EQ(hexOf(out, 32), c.output);
    }
}

TEST(AirPlayCryptoTest, X25519IteratedThousandTimes) {
    // RFC 7748 5.2: k = X25519(k, u), u = old k, from k = u = 9.
    uint8_t k[32] = {9}, u[32] = {9}, next[32];
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_EQ(curve25519_donna(next, k, u), 0);
        // The old k has to move to u before the new value overwrites it, which is why the result
        // goes into next first.
        std::copy(k, k + 32, u);
        std::copy(next, next + 32, k);
        // Checking the first round as well tells a wrong single multiplication from an error that
        // only builds up over many rounds.
        if (i == 1) {
            EXPECT_EQ(hexOf(k, 32), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(hexOf(k, 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// The points are 0, 1 and p - 1, where p is 2^255 - 19 and so ends in the byte ed, or ec for p -
// 1.
TEST(AirPlayCryptoTest, X25519RefusesPointsOfSmallOrder) {
    // Each forces an all-zero result, whatever the scalar: no secret.
    const char* points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    const Bytes scalar = hex(kEd25519Cases[0].seed);
    for (const char* point : points) {
        uint8_t out[32];
        // Filled with something other than zero, so that the zeros found afterwards must have been
        // written by the call.
        std::fill(out, out + 32, 0xAA);
        EXPECT_EQ(curve25519_donna(out, scalar.data(), hex(point).data()), -1) << point;
        EXPECT_EQ(hexOf(out, 32), std::string(64, '0')) << "nothing of the attempt is left";
    }
}

TEST(AirPlayCryptoTest, Sha512KnownAnswersAndIncrementalAgree) {
    // The third message is 112 bytes long. With one padding byte and the 16-byte length it needs
    // 129 bytes, one more than a 128-byte block, so the padding runs over into a second block.
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417"
         "a81a538327af927da3e"},
        {"abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "80e2a9ac94fa54ca49f"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
         "stu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd2"
         "6545e96e55b874be909"},
    };
    for (const auto& c : cases) {
        uint8_t out[64];
        ASSERT_EQ(sha512(c.message.data(), c.message.size(), out), 0);
        EXPECT_EQ(hexOf(out, 64), c.digest) << c.message;
        sha512_context context;
        ASSERT_EQ(sha512_init(&context), 0);
        // For the empty message this loop does not run at all, so init followed directly by final
        // is covered too.
        for (char ch : c.message) ASSERT_EQ(sha512_update(&context, &ch, 1), 0);
        ASSERT_EQ(sha512_final(&context, out), 0);
        EXPECT_EQ(hexOf(out, 64), c.digest) << "byte by byte: " << c.message;
    }
}

TEST(AirPlayCryptoTest, DeriveKeyHashesTheLabelThenTheSecret) {
    uint8_t secret[32];
    // The secret is the bytes 00 to 1f.
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(i);
    uint8_t key[16], iv[16];
    // 19 and 18 are the label lengths without the closing zero byte; counting that byte in would
    // change the hash and with it the whole key.
    ASSERT_EQ(derive_key(secret, "Pair-Verify-AES-Key", 19, key, 16), 0);
    ASSERT_EQ(derive_key(secret, "Pair-Verify-AES-IV", 18, iv, 16), 0);
    EXPECT_EQ(hexOf(key, 16), "7ab12dc7046bf4a66df7fcd627142ba1");
    EXPECT_EQ(hexOf(iv, 16), "24309482c001edad6fdeb9e22f3f6468");
    // One byte more than is ever granted, so even the request for 65 would fit the buffer and its
    // refusal comes from the length alone.
    uint8_t whole[65];
    EXPECT_EQ(derive_key(secret, "x", 1, whole, 64), 0);
    // A SHA-512 digest has 64 bytes, so there is nothing to fill a 65th with.
    EXPECT_EQ(derive_key(secret, "x", 1, whole, 65), -1);
}

TEST(AirPlayCryptoTest, AesCtrKnownAnswerAcrossCalls) {
    // SP 800-38A F.5.1, fed in uneven pieces: the keystream position carries over.
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"), counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes plain =
        hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df"
            "4f9b17ad2b417be66c3710");
    const char* cipher =
        "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03"
        "d1792170a0f3009cee";
    // The splits cover an empty first call, stops inside a block (1, 15, 17), a stop on a block
    // boundary (16), and an empty second call (64). After 17 bytes, for example, the second call
    // has to go on with the second byte of the second keystream block.
    for (size_t first : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{64}}) {
        // The context carries the keystream position, so each split needs a new one; reusing it
        // would go on from byte 64.
        aes_ctr_context context;
        ASSERT_EQ(AES_ctr_set_key(&context, key.data(), counter.data(), 0), 0);
        Bytes data = plain;  // in place, as the pairing does it
        ASSERT_EQ(AES_ctr_encrypt(&context, data.data(), data.data(), first), 0);
        ASSERT_EQ(AES_ctr_encrypt(&context, data.data() + first, data.data() + first, data.size() - first), 0);
        EXPECT_EQ(hexOf(data), cipher) << "split after " << first;
    }
}

TEST(AirPlayCryptoTest, AesCtrCounterIsOne128BitNumber) {
    // From ff..ff the counter wraps to 00..00: a 64-bit counter would leave
    // the high half alone and give another second block.
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    // The highest counter value there is, so the step to the second block already overflows it.
    const Bytes allOnes(16, 0xFF);
    aes_ctr_context context;
    ASSERT_EQ(AES_ctr_set_key(&context, key.data(), allOnes.data(), 0), 0);
    // Encrypting zeros yields the keystream itself: 16 bytes for counter ff..ff, then 16 for the
    // wrapped counter.
    Bytes keystream(32, 0);
    ASSERT_EQ(AES_ctr_encrypt(&context, keystream.data(), keystream.data(), keystream.size()), 0);
    EXPECT_EQ(hexOf(keystream), "8af2860142f786f409307c1a3f7eaaac7df76b0c1ab899b33e42f047b91b546f");
    EXPECT_EQ(AES_ctr_set_key(&context, key.data(), allOnes.data(), 1), -1) << "only 128-bit keys";
}

TEST(AirPlayCryptoTest, SeedComesFromTheRandomSource) {
    auto& sim = os::sim::simMachine();
    uint8_t a[32], b[32];
    ASSERT_EQ(ed25519_create_seed(a), 0);
    ASSERT_EQ(ed25519_create_seed(b), 0);
    EXPECT_NE(hexOf(a, 32), hexOf(b, 32));
    // The setting belongs to the shared simulated machine and is switched back below; otherwise
    // later tests in this process would find no random bytes.
    ASSERT_TRUE(sim.configure("random_source", "fail"));
    // Failure is 1 here, not the -1 of the other functions in this test file.
    EXPECT_EQ(ed25519_create_seed(a), 1);
    // The buffer held a good seed from the first call, so the zeros show that a failed call clears
    // it and leaves no old seed to be used by mistake.
    EXPECT_EQ(hexOf(a, 32), std::string(64, '0'));
    ASSERT_TRUE(sim.configure("random_source", "device"));
    EXPECT_EQ(ed25519_create_seed(a), 0);
}

}  // namespace
