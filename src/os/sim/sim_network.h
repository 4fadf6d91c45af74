// The simulated Mac's network: interfaces with their addresses, the primary
// interface of each family, and watchers told of every change.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "../network.h"

namespace os::sim {

class SimNetwork final : public NetworkConfiguration {
public:
    enum class WatchFailure { None, CannotCreate, CannotSetKeys };

    SimNetwork();

    std::unique_ptr<Watch> watch(ChangeHandler onChange, std::string* error, bool* keysRefused = nullptr) override;
    std::optional<std::string> primaryInterface(const std::string& family) override;
    std::optional<std::vector<std::string>> interfaceAddresses(const std::string& interface,
                                                              const std::string& family) override;
    std::optional<std::vector<InterfaceAddress>> allAddresses() override;

    // --- control: each change tells the watchers, on the calling thread ---

    // The Mac's primary IPv4 address on "en0"; nothing takes the Mac off the network.
    void setPrimaryIPv4(const std::optional<std::string>& address);
    // The addresses of one interface and family ("IPv4" or "IPv6"); an empty
    // list removes the interface's state for that family.
    void setInterfaceAddresses(const std::string& interface, const std::string& family,
                               const std::vector<std::string>& addresses);
    void setPrimaryInterface(const std::string& family, const std::optional<std::string>& interface);
    void setLink(const std::string& interface, bool up);
    void setWatchFailure(WatchFailure failure);
    void setListingFails(bool fails);
    int watcherCount();

private:
    struct Interface {
        bool linkUp = true;
        std::vector<std::string> ipv4, ipv6;
    };
    class SimWatch;

    void changed();
    void dropWatcher(int token);

    std::mutex mutex_;
    std::map<std::string, Interface> interfaces_;
    std::vector<std::string> order_;  // interfaces in the order the system lists them
    std::optional<std::string> primary4_, primary6_;
    std::map<int, ChangeHandler> watchers_;
    int nextWatcher_ = 1;
    WatchFailure watchFailure_ = WatchFailure::None;
    bool listingFails_ = false;
};

}  // namespace os::sim
