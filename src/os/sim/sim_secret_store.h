// The simulated Mac's keychain: secrets in memory only, gone when the process
// ends. A test can make it refuse writes and reads.
#pragma once

#include <map>
#include <mutex>

#include "../secret_store.h"

namespace os::sim {

class MemorySecretStore final : public SecretStore {
public:
    ReadResult read(const std::string& name) override;
    bool write(const std::string& name, const std::vector<uint8_t>& value, std::string* error) override;
    bool remove(const std::string& name, std::string* error) override;

    // While failing, every call fails as a locked keychain would.
    void setFailing(bool failing);
    void clear();
    size_t size();

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<uint8_t>> items_;
    bool failing_ = false;
};

}  // namespace os::sim
