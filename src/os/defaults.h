// The user-defaults store: one property-list file per user, read at first use
// and written through on every change. A file there that cannot be read is
// kept as loadSettingsFile keeps it, and the store starts empty.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "property_list.h"

namespace os {

class Defaults {
public:
    explicit Defaults(std::filesystem::path file);

    std::optional<PropertyValue> get(const std::string& key);
    std::optional<int64_t> integer(const std::string& key);  // integers, and booleans as 0/1
    std::optional<std::string> string(const std::string& key);
    bool set(const std::string& key, PropertyValue value);  // false: the file could not be written
    bool remove(const std::string& key);
    void reload();  // forget what was read; the next access reads the file again
    // What went wrong when the file was read (loadSettingsFile's sentence;
    // read now when it was not yet), once: empty when nothing did or it was
    // taken already.
    std::string takeLoadProblem();
    std::filesystem::path file() const { return file_; }

private:
    void loadLocked();

    std::mutex mutex_;
    const std::filesystem::path file_;
    std::optional<PropertyDictionary> values_;
    std::string loadProblem_;
};

}  // namespace os
