// The installer-package signature check. A package carries its signature
// beside it, in "<package>.sig": an Ed25519 signature of the package's SHA-256
// digest. The expected signing identity names the key: the hexadecimal text
// of the 32-byte Ed25519 public key. Nothing verifies against an empty or
// malformed identity.
#pragma once

#include <filesystem>
#include <string>

namespace os {

bool verifyPackageSignature(const std::filesystem::path& package, const std::string& expectedIdentity, std::string* why);

}  // namespace os
