// The pairing of one control object with the system's AirPlay sender:
// pair-setup hands out a fresh Ed25519 public key, the two steps of
// pair-verify run an X25519 key agreement in which each side signs both
// agreement keys and sends the signature encrypted under the shared secret.
// Key material is wiped when it is replaced and once a verify is over.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

class aes_ctr_context;

class AirPlayPairing {
public:
    using Bytes = std::vector<uint8_t>;

    AirPlayPairing() = default;
    ~AirPlayPairing();
    AirPlayPairing(const AirPlayPairing&) = delete;
    AirPlayPairing& operator=(const AirPlayPairing&) = delete;

    // Each yields the reply body, or nothing when the request gets no reply.
    // body is the request's body, null when it had none.
    std::optional<Bytes> pair_setup(const Bytes* body);
    std::optional<Bytes> pair_verify(const Bytes* body);

    // The public key of the last pair-setup; false before any.
    bool has_key_pair() const { return m_has_key_pair; }
    Bytes public_key() const { return Bytes(m_ed_atv_pub, m_ed_atv_pub + sizeof m_ed_atv_pub); }

private:
    std::optional<Bytes> verify_step1(const Bytes& body);
    std::optional<Bytes> verify_step2(const Bytes& body);
    bool set_up_cipher(aes_ctr_context& context);
    void wipe_key_pair();
    void wipe_agreement();

    uint8_t m_ed_atv_seed[32] = {};  // the receiver's Ed25519 private key
    uint8_t m_ed_atv_pub[32] = {};
    uint8_t m_pair_verify_ecdh_v_pub[32] = {};  // the sender's X25519 public key
    uint8_t m_pair_verify_ed_a_pub[32] = {};    // the sender's Ed25519 public key
    uint8_t m_pair_verify_signature[64] = {};
    uint8_t m_signature[64] = {};
    uint8_t m_ecdh_v_priv[32] = {};
    uint8_t m_ecdh_v_pub[32] = {};
    uint8_t m_ecdh_shared_secret[32] = {};
    bool m_has_key_pair = false;
    bool m_has_agreement = false;  // step 1 done, step 2 not yet
};
