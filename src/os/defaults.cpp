/*
 * Keeps settings in memory behind one mutex and writes the whole dictionary back to the file when
 * they change. Access takes the lock and then runs loadLocked, which reads the file on first use
 * and again after a reload. The typed getters go through get, so they must not hold the lock
 * themselves.
 */
#include "defaults.h"

#include <utility>

#include "machine.h"

namespace os {

Defaults::Defaults(std::filesystem::path file) : file_(std::move(file)) {}

// The caller must hold mutex_. An engaged values_ marks the file as read, even when it gave no
// entries.
void Defaults::loadLocked() {
    if (values_) return;
    auto loaded = loadSettingsFile(file_, machine().clock().localNow());
    values_ = std::move(loaded.values);
    loadProblem_ = std::move(loaded.problem);
}

std::optional<PropertyValue> Defaults::get(const std::string& key) {
    std::lock_guard<std::mutex> g(mutex_);
    loadLocked();
    auto it = values_->find(key);
    if (it == values_->end()) return std::nullopt;
    return it->second;
}

std::optional<int64_t> Defaults::integer(const std::string& key) {
    auto v = get(key);
    if (!v) return std::nullopt;
    if (auto* i = std::get_if<int64_t>(&*v)) return *i;
    if (auto* b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
    return std::nullopt;
}

std::optional<std::string> Defaults::string(const std::string& key) {
    auto v = get(key);
    if (!v) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
    return std::nullopt;
}

bool Defaults::set(const std::string& key, PropertyValue value) {
    std::lock_guard<std::mutex> g(mutex_);
    loadLocked();
    (*values_)[key] = std::move(value);
    // The new value stays in memory even when the write fails.
    return writePropertyListAtomically(file_, *values_);
}

bool Defaults::remove(const std::string& key) {
    std::lock_guard<std::mutex> g(mutex_);
    loadLocked();
    // Removing an absent key counts as success and writes nothing.
    if (values_->erase(key) == 0) return true;
    return writePropertyListAtomically(file_, *values_);
}

void Defaults::reload() {
    std::lock_guard<std::mutex> g(mutex_);
    values_.reset();
    loadProblem_.clear();
}

std::string Defaults::takeLoadProblem() {
    std::lock_guard<std::mutex> g(mutex_);
    loadLocked();
    return std::exchange(loadProblem_, std::string());
}

}  // namespace os
