#include "sim_keychain_file.h"

#include <sys/stat.h>

#include <utility>

#include "../machine.h"
#include "../property_list.h"
#include "../stored_files.h"

namespace os::sim {
namespace {

// The items, or nothing with the reason when the file is there but unusable.
// A missing file is an empty keychain, and so is a damaged one once it is
// moved aside (which *problem then says). error may be null.
std::optional<PropertyDictionary> loadItems(const std::filesystem::path& file, std::string* error,
                                            std::string* problem) {
    auto loaded = loadPropertyList(file);
    switch (loaded.status) {
        case PropertyListFile::Status::Read:
            return std::move(loaded.values);
        case PropertyListFile::Status::Missing:
            return PropertyDictionary{};
        case PropertyListFile::Status::Unreadable:
            if (error) *error = "cannot read the keychain file: " + loaded.reason;
            return std::nullopt;
        case PropertyListFile::Status::Damaged:
            break;
    }
    // No secret can be read back from it, and none is written over it: the
    // copy keeps its bytes and its mode, the keychain's 0600.
    std::string why;
    if (auto aside = moveAside(file, "damaged", machine().clock().localNow(), &why)) {
        *problem = "the keychain file " + file.string() + " is damaged; moved it aside to " + aside->string();
        return PropertyDictionary{};
    }
    if (error) *error = "the keychain file is damaged; cannot move it aside (" + why + ")";
    return std::nullopt;
}

// Replaces the file with the items, readable by its user alone.
bool saveItems(const std::filesystem::path& file, const PropertyDictionary& items, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    ::chmod(file.parent_path().c_str(), 0700);
    if (writePropertyListAtomically(file, items, 0600)) return true;
    if (error) *error = "cannot write the keychain file";
    return false;
}

}  // namespace

std::string KeychainFileStore::takeProblem() {
    std::lock_guard<std::mutex> g(mutex_);
    return std::exchange(problem_, std::string());
}

void KeychainFileStore::setFile(std::filesystem::path file) {
    std::lock_guard<std::mutex> g(mutex_);
    file_ = std::move(file);
}

void KeychainFileStore::standInForSecretService(std::string why) {
    std::lock_guard<std::mutex> g(mutex_);
    standingInFor_ = std::move(why);
}

SecretStore::ReadResult KeychainFileStore::read(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    ReadResult result;
    auto items = loadItems(file_, &result.error, &problem_);
    if (!items) return result;
    auto it = items->find(name);
    if (it == items->end()) {
        result.status = Status::NotFound;
        return result;
    }
    auto* data = std::get_if<std::vector<uint8_t>>(&it->second);
    if (!data) {
        result.error = "the keychain item is not data";
        return result;
    }
    result.status = Status::Found;
    result.value = *data;
    return result;
}

bool KeychainFileStore::write(const std::string& name, const std::vector<uint8_t>& value, std::string* error) {
    std::lock_guard<std::mutex> g(mutex_);
    auto items = loadItems(file_, error, &problem_);
    if (!items) return false;
    (*items)[name] = value;
    if (!saveItems(file_, *items, error)) return false;
    // Where the secret went is news only where the user would look for it
    // in the secret service.
    if (!standingInFor_.empty()) {
        if (!problem_.empty()) problem_ += "; ";
        problem_ += "the desktop's secret service cannot keep secrets (" + standingInFor_ +
                    "); they are kept in the keychain file " + file_.string();
        standingInFor_.clear();
    }
    return true;
}

bool KeychainFileStore::remove(const std::string& name, std::string* error) {
    std::lock_guard<std::mutex> g(mutex_);
    auto items = loadItems(file_, error, &problem_);
    if (!items) return false;
    if (!items->erase(name)) return true;
    return saveItems(file_, *items, error);
}

}  // namespace os::sim
