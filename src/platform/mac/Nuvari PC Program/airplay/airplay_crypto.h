// The cryptographic routines of the receiver's pairing, on OpenSSL's libcrypto:
// Ed25519 (RFC 8032), X25519 (RFC 7748), SHA-512 and AES-128 in counter mode.
// Results follow one rule: 0 for success, -1 for failure, except where noted.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// The byte 9 followed by 31 zero bytes: X25519 of a scalar and this point is
// the scalar's public key.
extern const uint8_t kCurve25519BasePoint[32];

// The first output_length bytes of SHA-512(label bytes, then the 32 secret bytes);
// -1 when more than 64 bytes are asked.
int derive_key(const uint8_t secret[32], const char* label, size_t label_length, uint8_t* output, size_t output_length);

// 32 bytes from the system's random source; 1 (and 32 zero bytes) when it yields none.
int ed25519_create_seed(uint8_t seed[32]);

// The public key of an Ed25519 private key. The private key is kept as its
// 32-byte seed: OpenSSL signs from the seed and expands it itself.
int ed25519_create_keypair(uint8_t public_key[32], const uint8_t seed[32]);

// The signature of message. public_key must be the seed's own: a signature
// made with a mismatched public key would give the private key away, so a
// mismatch is refused (-1).
int ed25519_sign(uint8_t signature[64], const uint8_t* message, size_t message_length, const uint8_t public_key[32],
                 const uint8_t seed[32]);

// 1 when the signature is valid, 0 otherwise (a malformed key included).
int ed25519_verify(const uint8_t signature[64], const uint8_t* message, size_t message_length,
                   const uint8_t public_key[32]);

// X25519 of scalar (clamped here) and point. -1 when the result would be all
// zero, which a point of small order forces: no secret can come of it.
int curve25519_donna(uint8_t output[32], const uint8_t scalar[32], const uint8_t point[32]);

class sha512_context {
public:
    sha512_context() = default;
    ~sha512_context();
    sha512_context(const sha512_context&) = delete;
    sha512_context& operator=(const sha512_context&) = delete;

private:
    friend int sha512_init(sha512_context*);
    friend int sha512_update(sha512_context*, const void*, size_t);
    friend int sha512_final(sha512_context*, uint8_t*);
    EVP_MD_CTX* ctx_ = nullptr;
};

int sha512(const void* message, size_t length, uint8_t output[64]);
int sha512_init(sha512_context* context);
int sha512_update(sha512_context* context, const void* message, size_t length);
int sha512_final(sha512_context* context, uint8_t output[64]);

// Counter mode: each keystream block is the AES encryption of the counter
// block, which then grows by one as a 128-bit big-endian number. The position
// in the keystream carries over from one AES_ctr_encrypt to the next.
class aes_ctr_context {
public:
    aes_ctr_context() = default;
    ~aes_ctr_context();
    aes_ctr_context(const aes_ctr_context&) = delete;
    aes_ctr_context& operator=(const aes_ctr_context&) = delete;

private:
    friend int AES_ctr_set_key(aes_ctr_context*, const uint8_t*, const uint8_t*, int);
    friend int AES_ctr_encrypt(aes_ctr_context*, const uint8_t*, uint8_t*, size_t);
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

// mode 0: a 128-bit key, the only size the pairing uses.
int AES_ctr_set_key(aes_ctr_context* context, const uint8_t key[16], const uint8_t counter[16], int mode);
// input and output may be the same buffer.
int AES_ctr_encrypt(aes_ctr_context* context, const uint8_t* input, uint8_t* output, size_t length);
