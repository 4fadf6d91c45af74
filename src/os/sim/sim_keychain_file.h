// The simulated Mac's own keychain: one property-list file that only its user
// may read (mode 0600, in a folder of mode 0700), so secrets survive a restart
// where no desktop secret service is reachable. Each item is read from the
// file afresh, as other programs of the same user may change it. A damaged
// file is moved aside whole, as a damaged settings file is, and the keychain
// starts again empty.
#pragma once

#include <filesystem>
#include <mutex>

#include "../secret_store.h"

namespace os::sim {

class KeychainFileStore final : public SecretStore {
public:
    explicit KeychainFileStore(std::filesystem::path file) : file_(std::move(file)) {}

    ReadResult read(const std::string& name) override;
    bool write(const std::string& name, const std::vector<uint8_t>& value, std::string* error) override;
    bool remove(const std::string& name, std::string* error) override;
    std::string takeProblem() override;

    void setFile(std::filesystem::path file);
    // The file keeps secrets in place of a reachable secret service that
    // cannot (why: its reason); the first write then says so.
    void standInForSecretService(std::string why);

private:
    std::mutex mutex_;
    std::filesystem::path file_;
    std::string problem_;  // takeProblem's sentence
    std::string standingInFor_;  // why the secret service cannot keep secrets, until said
};

}  // namespace os::sim
