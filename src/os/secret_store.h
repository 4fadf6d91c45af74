// The user's store of secrets, the keychain's stand-in: small values kept by
// name, never in a plain file and never traced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace os {

class SecretStore {
public:
    enum class Status { Found, NotFound, Failed };
    struct ReadResult {
        Status status = Status::Failed;
        std::vector<uint8_t> value;
        std::string error;  // why the read failed; never holds the secret
    };

    virtual ~SecretStore() = default;

    virtual ReadResult read(const std::string& name) = 0;
    // True only when the store has confirmed that it now holds the value.
    virtual bool write(const std::string& name, const std::vector<uint8_t>& value, std::string* error) = 0;
    // True when no item of that name is left, also when there was none.
    virtual bool remove(const std::string& name, std::string* error) = 0;
    // What the store did by itself that its user is to hear of (a damaged
    // keychain file moved aside), once: one sentence naming files, never a
    // secret; empty when nothing or taken already.
    virtual std::string takeProblem() { return {}; }
};

// The desktop's secret service through libsecret: needs a session bus with a
// keyring on it. Items carry the attribute "name" under a schema of the
// application's own, in the default collection.
std::unique_ptr<SecretStore> makeLibsecretStore(const std::string& schemaName, const std::string& labelPrefix);
// Why the reachable secret service cannot keep a new item (it has no default
// collection, as a keyring daemon that could make no login keyring, or that
// one is locked, or it answered with an error); empty when it can.
std::string secretServiceCannotKeep();

}  // namespace os
