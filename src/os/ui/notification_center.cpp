/*
 * Calls registered observers on the posting thread. A post copies the matching entries under the
 * lock, then calls them without it, checking each entry's removed flag just before its call.
 * Shared ownership keeps an entry alive for a post that is still going through its copy.
 */
#include "notification_center.h"

#include <vector>

namespace os::ui {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter();  // never destroyed: posts may come during exit
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Observer observer) {
    std::lock_guard<std::mutex> g(mutex_);
    // Tokens only rise, so the map's key order is the order of adding.
    const Token token = next_++;
    entries_.emplace(token, std::make_shared<Entry>(Entry{name, std::move(observer), false}));
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return;
    // Erasing cannot reach the copies held by running posts; the flag can.
    it->second->removed = true;
    entries_.erase(it);
}

void NotificationCenter::post(const std::string& name, std::any object) {
    std::vector<std::shared_ptr<Entry>> observers;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& [token, entry] : entries_) {
            // An observer added during a post is not in this copy and first hears the next one.
            if (entry->name.empty() || entry->name == name) observers.push_back(entry);
        }
    }
    const Notification notification{name, std::move(object)};
    // Without the lock, so observers may post, add and remove observers.
    for (const auto& entry : observers) {
        bool removed;
        {
            std::lock_guard<std::mutex> g(mutex_);
            removed = entry->removed;
        }
        if (!removed) entry->observer(notification);
    }
}

size_t NotificationCenter::observerCount(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    size_t count = 0;
    // Observers of every notification are counted only when asked for the empty name.
    for (const auto& [token, entry] : entries_) count += entry->name == name ? 1 : 0;
    return count;
}

}  // namespace os::ui
