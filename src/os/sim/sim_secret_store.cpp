/*
 * Keeps named byte strings in a map, with one mutex held for the whole of each call. The failing
 * flag is tested before the map is touched, so a refused write or remove changes nothing; clear()
 * and size() ignore it.
 */
#include "sim_secret_store.h"

namespace os::sim {

SecretStore::ReadResult MemorySecretStore::read(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    ReadResult result;
    if (failing_) {
        result.error = "the keychain is locked";
        return result;
    }
    auto it = items_.find(name);
    if (it == items_.end()) {
        // A missing name gets its own status and no error text here, which sets it apart from a
        // locked store.
        result.status = Status::NotFound;
        return result;
    }
    result.status = Status::Found;
    result.value = it->second;
    return result;
}

bool MemorySecretStore::write(const std::string& name, const std::vector<uint8_t>& value, std::string* error) {
    std::lock_guard<std::mutex> g(mutex_);
    if (failing_) {
        if (error) *error = "the keychain is locked";
        return false;
    }
    items_[name] = value;
    return true;
}

bool MemorySecretStore::remove(const std::string& name, std::string* error) {
    std::lock_guard<std::mutex> g(mutex_);
    if (failing_) {
        if (error) *error = "the keychain is locked";
        return false;
    }
    // Removing a name that is not stored succeeds too.
    items_.erase(name);
    return true;
}

void MemorySecretStore::setFailing(bool failing) {
    std::lock_guard<std::mutex> g(mutex_);
    failing_ = failing;
}

void MemorySecretStore::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    items_.clear();
}

size_t MemorySecretStore::size() {
    std::lock_guard<std::mutex> g(mutex_);
    return items_.size();
}

}  // namespace os::sim
