/*
 * Answers the sender's pairing requests in a fixed order. pair_setup makes an Ed25519 key pair and
 * returns its public half; pair_verify then runs twice, first agreeing on an X25519 secret and
 * sending a signature encrypted under it, then checking the sender's own signature. m_has_key_pair
 * and m_has_agreement record how far this has come, and a request out of order is ignored. nullopt
 * means failure, while the successful last step returns an empty body.
 */
#include "airplay_pairing.h"

#include <openssl/crypto.h>

#include <cstring>

#include "airplay_crypto.h"
#include "airplay_trace.h"

namespace {

constexpr size_t kPairSetupBodyLength = 32;
// Both steps come to the same length: 4 leading bytes and then two 32-byte keys in step 1, or one
// 64-byte signature in step 2.
constexpr size_t kPairVerifyBodyLength = 68;
constexpr char kAesKeyLabel[] = "Pair-Verify-AES-Key";
constexpr char kAesIvLabel[] = "Pair-Verify-AES-IV";

}  // namespace

AirPlayPairing::~AirPlayPairing() {
    wipe_key_pair();
    wipe_agreement();
}

void AirPlayPairing::wipe_key_pair() {
    OPENSSL_cleanse(m_ed_atv_seed, sizeof m_ed_atv_seed);
    OPENSSL_cleanse(m_ed_atv_pub, sizeof m_ed_atv_pub);
    // The flag falls together with the bytes, so that zeroed keys are not taken for a key pair.
    m_has_key_pair = false;
}

void AirPlayPairing::wipe_agreement() {
    OPENSSL_cleanse(m_pair_verify_ecdh_v_pub, sizeof m_pair_verify_ecdh_v_pub);
    OPENSSL_cleanse(m_pair_verify_ed_a_pub, sizeof m_pair_verify_ed_a_pub);
    OPENSSL_cleanse(m_pair_verify_signature, sizeof m_pair_verify_signature);
    OPENSSL_cleanse(m_signature, sizeof m_signature);
    OPENSSL_cleanse(m_ecdh_v_priv, sizeof m_ecdh_v_priv);
    OPENSSL_cleanse(m_ecdh_v_pub, sizeof m_ecdh_v_pub);
    OPENSSL_cleanse(m_ecdh_shared_secret, sizeof m_ecdh_shared_secret);
    m_has_agreement = false;
}

std::optional<AirPlayPairing::Bytes> AirPlayPairing::pair_setup(const Bytes* body) {
    if (!body || body->size() != kPairSetupBodyLength) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "unknown content data, length: %lu", body ? (unsigned long)body->size() : 0ul);
        return std::nullopt;
    }
    // The new pair is made aside, so a failure leaves the last one in place.
    uint8_t seed[32], pub[32];
    if (ed25519_create_seed(seed) != 0) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "random source error, no key pair made");
        return std::nullopt;
    }
    if (ed25519_create_keypair(pub, seed) != 0) {
        OPENSSL_cleanse(seed, sizeof seed);
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "key pair create error");
        return std::nullopt;
    }
    wipe_key_pair();
    wipe_agreement();  // signed with the old key: of no use any more
    std::memcpy(m_ed_atv_seed, seed, sizeof seed);
    std::memcpy(m_ed_atv_pub, pub, sizeof pub);
    OPENSSL_cleanse(seed, sizeof seed);
    // Set last, once both halves are in place.
    m_has_key_pair = true;
    return public_key();
}

std::optional<AirPlayPairing::Bytes> AirPlayPairing::pair_verify(const Bytes* body) {
    // Longer bodies are accepted and the surplus ignored; the steps rely on this test and read up
    // to byte 67 without checking again.
    if (!body || body->size() < kPairVerifyBodyLength) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "unknown content data, length: %lu", body ? (unsigned long)body->size() : 0ul);
        return std::nullopt;
    }
    if (!m_has_key_pair) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "pair-verify before any pair-setup, ignored");
        return std::nullopt;
    }
    // Any first byte other than 1 leads to step 2.
    return (*body)[0] == 1 ? verify_step1(*body) : verify_step2(*body);
}

// The key and counter depend only on the shared secret, so both steps get the same cipher, each
// time at the start of its keystream.
bool AirPlayPairing::set_up_cipher(aes_ctr_context& context) {
    uint8_t key[16], iv[16];
    // sizeof counts the terminating zero of a label, which must not be hashed: 20 - 1 = 19 bytes
    // for the key label. Each result is the first 16 bytes of its own digest.
    const bool ok = derive_key(m_ecdh_shared_secret, kAesKeyLabel, sizeof kAesKeyLabel - 1, key, sizeof key) == 0 &&
                    derive_key(m_ecdh_shared_secret, kAesIvLabel, sizeof kAesIvLabel - 1, iv, sizeof iv) == 0 &&
                    AES_ctr_set_key(&context, key, iv, 0) == 0;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    return ok;
}

std::optional<AirPlayPairing::Bytes> AirPlayPairing::verify_step1(const Bytes& body) {
    // A new first step drops the previous agreement even if this one then fails.
    wipe_agreement();
    // Bytes 4 to 35 are the sender's X25519 key, 36 to 67 the Ed25519 key its signature is checked
    // with in step 2.
    std::memcpy(m_pair_verify_ecdh_v_pub, body.data() + 4, 32);
    std::memcpy(m_pair_verify_ed_a_pub, body.data() + 36, 32);

    // A fresh scalar for each agreement; any 32 random bytes will do, as X25519 clamps them
    // itself.
    if (ed25519_create_seed(m_ecdh_v_priv) != 0) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "random source error, pair-verify ignored");
        wipe_agreement();
        return std::nullopt;
    }
    if (curve25519_donna(m_ecdh_v_pub, m_ecdh_v_priv, kCurve25519BasePoint) != 0 ||
        curve25519_donna(m_ecdh_shared_secret, m_ecdh_v_priv, m_pair_verify_ecdh_v_pub) != 0) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "shared secret cannot be derived, pair-verify ignored");
        wipe_agreement();
        return std::nullopt;
    }
    uint8_t message[64];
    // Own key first, then the sender's. Step 2 checks the reverse order, so the two signatures
    // cover different messages.
    std::memcpy(message, m_ecdh_v_pub, 32);
    std::memcpy(message + 32, m_pair_verify_ecdh_v_pub, 32);
    aes_ctr_context cipher;
    // The signature is encrypted in place, which uses up keystream bytes 0 to 63.
    if (ed25519_sign(m_signature, message, sizeof message, m_ed_atv_pub, m_ed_atv_seed) != 0 ||
        !set_up_cipher(cipher) || AES_ctr_encrypt(&cipher, m_signature, m_signature, sizeof m_signature) != 0) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "signature error, pair-verify ignored");
        wipe_agreement();
        return std::nullopt;
    }
    // The reply is 96 bytes: the 32-byte X25519 key in the clear, then the 64 encrypted bytes.
    Bytes reply(m_ecdh_v_pub, m_ecdh_v_pub + 32);
    reply.insert(reply.end(), m_signature, m_signature + 64);
    m_has_agreement = true;
    return reply;
}

std::optional<AirPlayPairing::Bytes> AirPlayPairing::verify_step2(const Bytes& body) {
    if (!m_has_agreement) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "pair-verify without its first step, ignored");
        return std::nullopt;
    }
    std::memcpy(m_pair_verify_signature, body.data() + 4, 64);

    // The sender's signature follows the 64 keystream bytes that step 1 used.
    aes_ctr_context cipher;
    // Encrypting 64 zero bytes moves the cipher on by four blocks of 16. The buffer then holds the
    // keystream itself, which is why it is wiped below.
    uint8_t skip[64] = {};
    // Stays 0 when the cipher cannot be set up, so that case ends as a failed verification.
    int ret = 0;
    if (set_up_cipher(cipher) && AES_ctr_encrypt(&cipher, skip, skip, sizeof skip) == 0 &&
        AES_ctr_encrypt(&cipher, m_pair_verify_signature, m_pair_verify_signature, 64) == 0) {
        uint8_t message[64];
        std::memcpy(message, m_pair_verify_ecdh_v_pub, 32);
        std::memcpy(message + 32, m_ecdh_v_pub, 32);
        ret = ed25519_verify(m_pair_verify_signature, message, sizeof message, m_pair_verify_ed_a_pub);
    }
    OPENSSL_cleanse(skip, sizeof skip);
    if (ret != 1) {
        // The step-1 keys stay: the sender may send its second step again.
        OPENSSL_cleanse(m_pair_verify_signature, sizeof m_pair_verify_signature);
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "verify error, ret: %d", ret);
        return std::nullopt;
    }
    wipe_agreement();  // one successful verify per agreement
    // Empty but present, which tells success from the nullopt of a failure.
    return Bytes();
}
