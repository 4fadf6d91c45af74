/*
 * Puts OpenSSL's EVP calls behind plain functions on raw byte arrays and turns their "1 is
 * success" into the return values the pairing code expects. Keys are imported afresh in each call
 * and released by the smart pointers below, so only sha512_context and aes_ctr_context carry state
 * between calls. Both get their OpenSSL object on first use, in sha512_init or AES_ctr_set_key;
 * the functions that continue the work return -1 until then.
 */
#include "airplay_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "os/machine.h"

// The 31 bytes not listed are zero.
const uint8_t kCurve25519BasePoint[32] = {9};

namespace {

// These deleters release the OpenSSL objects on every early return. unique_ptr does not call them
// for null, so a failed creation needs no more than a null test.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

bool rawPublicKey(EVP_PKEY* key, uint8_t out[32]) {
    // Goes in as the room available and comes back as the bytes written.
    size_t length = 32;
    return EVP_PKEY_get_raw_public_key(key, out, &length) == 1 && length == 32;
}

}  // namespace

int derive_key(const uint8_t secret[32], const char* label, size_t label_length, uint8_t* output,
               size_t output_length) {
    // A digest has 64 bytes; a longer copy would read past its end.
    if (output_length > 64) return -1;
    uint8_t digest[64];
    sha512_context context;
    const bool ok = sha512_init(&context) == 0 && sha512_update(&context, label, label_length) == 0 &&
                    sha512_update(&context, secret, 32) == 0 && sha512_final(&context, digest) == 0;
    // On failure output is left untouched, so callers must look at the return value before using
    // it.
    if (ok) std::memcpy(output, digest, output_length);
    OPENSSL_cleanse(digest, sizeof digest);
    return ok ? 0 : -1;
}

int ed25519_create_seed(uint8_t seed[32]) {
    return os::machine().randomSource().fill(seed, 32) ? 0 : 1;
}

int ed25519_create_keypair(uint8_t public_key[32], const uint8_t seed[32]) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    return key && rawPublicKey(key.get(), public_key) ? 0 : -1;
}

int ed25519_sign(uint8_t signature[64], const uint8_t* message, size_t message_length, const uint8_t public_key[32],
                 const uint8_t seed[32]) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    uint8_t own[32];
    // The public key is worked out again from the seed and compared in constant time before
    // anything is signed.
    if (!key || !rawPublicKey(key.get(), own) || CRYPTO_memcmp(own, public_key, 32) != 0) return -1;
    MdCtx md(EVP_MD_CTX_new());
    size_t length = 64;
    // No digest is named because Ed25519 does its own hashing; for the same reason OpenSSL offers
    // it only as a one-shot call over the whole message.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), signature, &length, message, message_length) != 1 || length != 64)
        return -1;
    return 0;
}

int ed25519_verify(const uint8_t signature[64], const uint8_t* message, size_t message_length,
                   const uint8_t public_key[32]) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, 32));
    MdCtx md(EVP_MD_CTX_new());
    if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return 0;
    // The call can also return negative values on errors, so only exactly 1 counts as valid.
    return EVP_DigestVerify(md.get(), signature, 64, message, message_length) == 1 ? 1 : 0;
}

int curve25519_donna(uint8_t output[32], const uint8_t scalar[32], const uint8_t point[32]) {
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, 32));
    if (!own) return -1;
    // With the base point the result is simply the scalar's public key, which OpenSSL has already
    // computed on import; no peer key is needed.
    if (std::memcmp(point, kCurve25519BasePoint, 32) == 0) return rawPublicKey(own.get(), output) ? 0 : -1;

    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point, 32));
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    size_t length = 32;
    // OpenSSL refuses the all-zero result itself.
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), output, &length) != 1 || length != 32) {
        // Leaves zeros rather than a partial secret behind when the agreement fails.
        OPENSSL_cleanse(output, 32);
        return -1;
    }
    return 0;
}

sha512_context::~sha512_context() {
    EVP_MD_CTX_free(ctx_);
}

int sha512(const void* message, size_t length, uint8_t output[64]) {
    unsigned int size = 0;
    return EVP_Digest(message, length, output, &size, EVP_sha512(), nullptr) == 1 && size == 64 ? 0 : -1;
}

int sha512_init(sha512_context* context) {
    // The object is kept for reuse: calling init again starts a new hash, which is required after
    // sha512_final before more data can be added.
    if (!context->ctx_) context->ctx_ = EVP_MD_CTX_new();
    return context->ctx_ && EVP_DigestInit_ex(context->ctx_, EVP_sha512(), nullptr) == 1 ? 0 : -1;
}

int sha512_update(sha512_context* context, const void* message, size_t length) {
    return context->ctx_ && EVP_DigestUpdate(context->ctx_, message, length) == 1 ? 0 : -1;
}

int sha512_final(sha512_context* context, uint8_t output[64]) {
    unsigned int size = 0;
    return context->ctx_ && EVP_DigestFinal_ex(context->ctx_, output, &size) == 1 && size == 64 ? 0 : -1;
}

aes_ctr_context::~aes_ctr_context() {
    EVP_CIPHER_CTX_free(ctx_);
}  // wipes the key schedule

int AES_ctr_set_key(aes_ctr_context* context, const uint8_t key[16], const uint8_t counter[16], int mode) {
    if (mode != 0) return -1;
    if (!context->ctx_) context->ctx_ = EVP_CIPHER_CTX_new();
    // Setting a key also puts the keystream back to its start at counter. There is no decrypting
    // counterpart because counter mode XORs the data with the keystream, so the same call does
    // both.
    return context->ctx_ && EVP_EncryptInit_ex(context->ctx_, EVP_aes_128_ctr(), nullptr, key, counter) == 1 ? 0 : -1;
}

int AES_ctr_encrypt(aes_ctr_context* context, const uint8_t* input, uint8_t* output, size_t length) {
    if (!context->ctx_) return -1;
    while (length > 0) {
        // OpenSSL takes an int length, so large input goes in pieces of at most 1073741823 bytes:
        // 3000000000 bytes become two of those and one of 852516354. The keystream runs on across
        // pieces, and a length of 0 succeeds without a call.
        const int chunk = length > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(length);
        int written = 0;
        if (EVP_EncryptUpdate(context->ctx_, output, &written, input, chunk) != 1 || written != chunk) return -1;
        input += chunk;
        output += chunk;
        length -= static_cast<size_t>(chunk);
    }
    return 0;
}
