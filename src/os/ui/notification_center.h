// The in-process notification bus. A post runs every observer of its name
// synchronously on the posting thread, in the order the observers were added,
// before the post returns.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace os::ui {

struct Notification {
    std::string name;
    std::any object;  // empty: no object
};

class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using Token = uint64_t;

    // An empty name observes every notification.
    Token addObserver(const std::string& name, Observer observer);
    // After this returns the observer is not called by a later post; a post
    // running on another thread at that moment may still be calling it.
    void removeObserver(Token token);
    void post(const std::string& name, std::any object = {});
    size_t observerCount(const std::string& name);

    static NotificationCenter& defaultCenter();

private:
    struct Entry {
        std::string name;
        Observer observer;
        bool removed = false;
    };
    std::mutex mutex_;
    Token next_ = 1;
    std::map<Token, std::shared_ptr<Entry>> entries_;
};

}  // namespace os::ui
