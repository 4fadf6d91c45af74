/*
 * Checks a package file against a detached signature, using a public key given as hexadecimal
 * text. verifyPackageSignature decodes the key, then requires a regular package file, a signature
 * of exact size and a readable digest before it hands them to OpenSSL. The first step that fails
 * ends the check with its own reason. The helpers return nothing on failure, so a half-filled key
 * or digest goes no further.
 */
#include "package_signature.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace os {
namespace {

// Takes exactly 64 digits in either case; an empty identity already fails on its length.
std::optional<std::array<uint8_t, 32>> publicKeyFrom(const std::string& hex) {
    std::array<uint8_t, 32> key{};
    if (hex.size() != key.size() * 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < key.size(); ++i) {
        int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "7f" gives high 7 and low 15, so the byte is 7 * 16 + 15 = 127.
        key[i] = uint8_t(high << 4 | low);
    }
    return key;
}

std::optional<std::array<uint8_t, 32>> sha256Of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<char> chunk(1 << 16);
    while (in) {
        in.read(chunk.data(), std::streamsize(chunk.size()));
        // The last, short read puts the stream in a failed state but still delivers bytes, so
        // gcount decides here, not the stream's state.
        if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), chunk.data(), size_t(in.gcount())) != 1) return std::nullopt;
    }
    // End of file and a read error both end the loop; without this test a digest of half a file
    // would be returned.
    if (in.bad()) return std::nullopt;
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) return std::nullopt;
    return digest;
}

}  // namespace

bool verifyPackageSignature(const std::filesystem::path& package, const std::string& expectedIdentity, std::string* why) {
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    auto key = publicKeyFrom(expectedIdentity);
    if (!key) return fail("no signing identity to verify against");
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link to a package is refused too.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(package, ec))) return fail("no package");
    std::filesystem::path signatureFile = package;
    signatureFile += ".sig";
    std::ifstream in(signatureFile, std::ios::binary);
    std::array<uint8_t, 64> signature{};
    // Exactly 64 bytes pass: the read fails on 63, and peek finds the 65th.
    if (!in.read(reinterpret_cast<char*>(signature.data()), std::streamsize(signature.size())) || in.peek() != EOF)
        return fail("no signature of the expected size");
    auto digest = sha256Of(package);
    if (!digest) return fail("package not readable");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest type stays null because Ed25519 hashes internally; the message it verifies is the
    // 32-byte SHA-256 value.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return fail("verifier not available");
    // A mismatch gives 0 and an error may give a negative value, so only 1 counts as verified.
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), digest->data(), digest->size()) != 1)
        return fail("signature does not verify");
    return true;
}

}  // namespace os
