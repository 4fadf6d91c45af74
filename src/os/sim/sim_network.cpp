/*
 * Keeps a made-up network in memory behind one mutex and answers queries about it. The setters
 * that alter interfaces or primaries change the state under the lock, release it, and then call
 * changed(), which runs the handlers on the same thread. The two failure switches only set a flag
 * and tell no watcher. A watch registers a handler under a token, and destroying the returned
 * object unregisters it.
 */
#include "sim_network.h"

#include <sys/socket.h>

#include <algorithm>

namespace os::sim {

// Ties a handler's registration to the life of this object. The destructor locks the network's
// mutex, so the network must outlive its watches, and a thread holding that mutex must not destroy
// one.
class SimNetwork::SimWatch final : public Watch {
public:
    SimWatch(SimNetwork& network, int token) : network_(network), token_(token) {}
    ~SimWatch() override { network_.dropWatcher(token_); }

private:
    SimNetwork& network_;
    int token_;
};

SimNetwork::SimNetwork() {
    interfaces_["lo0"].ipv4 = {"127.0.0.1"};
    interfaces_["lo0"].ipv6 = {"::1"};
    interfaces_["en0"].ipv4 = {"192.168.0.10"};
    order_ = {"lo0", "en0"};
    primary4_ = "en0";
}

std::unique_ptr<NetworkConfiguration::Watch> SimNetwork::watch(ChangeHandler onChange, std::string* error,
                                                               bool* keysRefused) {
    std::lock_guard<std::mutex> g(mutex_);
    // Written on every call, so a caller also gets false on success and when the store cannot be
    // reached.
    if (keysRefused) *keysRefused = watchFailure_ == WatchFailure::CannotSetKeys;
    if (watchFailure_ == WatchFailure::CannotCreate) {
        if (error) *error = "the configuration store cannot be reached";
        return nullptr;
    }
    if (watchFailure_ == WatchFailure::CannotSetKeys) {
        if (error) *error = "the notification keys were refused";
        return nullptr;
    }
    const int token = nextWatcher_++;
    watchers_.emplace(token, std::move(onChange));
    return std::make_unique<SimWatch>(*this, token);
}

std::optional<std::string> SimNetwork::primaryInterface(const std::string& family) {
    std::lock_guard<std::mutex> g(mutex_);
    if (family == "IPv4") return primary4_;
    if (family == "IPv6") return primary6_;
    return std::nullopt;
}

std::optional<std::vector<std::string>> SimNetwork::interfaceAddresses(const std::string& interface,
                                                                      const std::string& family) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = interfaces_.find(interface);
    if (it == interfaces_.end()) return std::nullopt;
    // The last alternative is a temporary, so the whole expression yields a copy and the reference
    // keeps it alive. An unknown family gives an empty list, which ends as nullopt like an
    // interface without addresses.
    const auto& list = family == "IPv4" ? it->second.ipv4 : family == "IPv6" ? it->second.ipv6 : std::vector<std::string>{};
    if (list.empty()) return std::nullopt;
    return list;
}

std::optional<std::vector<InterfaceAddress>> SimNetwork::allAddresses() {
    std::lock_guard<std::mutex> g(mutex_);
    if (listingFails_) return std::nullopt;
    std::vector<InterfaceAddress> all;
    for (const auto& name : order_) {
        const auto& interface = interfaces_[name];
        for (const auto& a : interface.ipv4) all.push_back({name, AF_INET, a});
        for (const auto& a : interface.ipv6) all.push_back({name, AF_INET6, a});
    }
    return all;
}

void SimNetwork::setPrimaryIPv4(const std::optional<std::string>& address) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (address) {
            if (std::find(order_.begin(), order_.end(), "en0") == order_.end()) order_.push_back("en0");
            interfaces_["en0"].ipv4 = {*address};
            primary4_ = "en0";
        } else {
            if (interfaces_.count("en0")) interfaces_["en0"].ipv4.clear();
            primary4_.reset();
        }
    }
    changed();
}

void SimNetwork::setInterfaceAddresses(const std::string& interface, const std::string& family,
                                       const std::vector<std::string>& addresses) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (std::find(order_.begin(), order_.end(), interface) == order_.end()) order_.push_back(interface);
        auto& entry = interfaces_[interface];
        (family == "IPv6" ? entry.ipv6 : entry.ipv4) = addresses;
    }
    changed();
}

void SimNetwork::setPrimaryInterface(const std::string& family, const std::optional<std::string>& interface) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        (family == "IPv6" ? primary6_ : primary4_) = interface;
    }
    changed();
}

void SimNetwork::setLink(const std::string& interface, bool up) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // An unknown name gets an entry here but no place in order_, so allAddresses() leaves it
        // out until its addresses are set.
        interfaces_[interface].linkUp = up;
    }
    changed();
}

void SimNetwork::setWatchFailure(WatchFailure failure) {
    std::lock_guard<std::mutex> g(mutex_);
    watchFailure_ = failure;
}

void SimNetwork::setListingFails(bool fails) {
    std::lock_guard<std::mutex> g(mutex_);
    listingFails_ = fails;
}

int SimNetwork::watcherCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<int>(watchers_.size());
}

// Copies the handlers under the lock and calls them without it, because std::mutex is not
// recursive and a handler may query the network or drop its watch. A handler copied before its
// watch was dropped still runs in this round.
void SimNetwork::changed() {
    std::vector<ChangeHandler> handlers;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& [token, handler] : watchers_) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) handler();
}

void SimNetwork::dropWatcher(int token) {
    std::lock_guard<std::mutex> g(mutex_);
    watchers_.erase(token);
}

}  // namespace os::sim
