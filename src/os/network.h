// The Mac's network configuration: its interfaces and addresses, which
// interface is primary for each IP family, and notice of every change.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace os {

struct InterfaceAddress {
    std::string interface;  // "en0", "lo0"
    int family = 0;         // AF_INET or AF_INET6
    std::string address;    // numeric text, such as "192.168.0.10"
};

class NetworkConfiguration {
public:
    // A running watch; dropping it ends the watch.
    class Watch {
    public:
        virtual ~Watch() = default;
    };
    using ChangeHandler = std::function<void()>;

    virtual ~NetworkConfiguration() = default;

    // Calls onChange (on whatever thread the change is seen) whenever a link,
    // the Wi-Fi state or the global IPv4 or IPv6 state changes. Nothing, with
    // error set, when the watch cannot be set up; keysRefused tells a store
    // that was reached but refused the keys from one that was not reached.
    virtual std::unique_ptr<Watch> watch(ChangeHandler onChange, std::string* error, bool* keysRefused = nullptr) = 0;

    // The primary interface of a family ("IPv4" or "IPv6"); nothing when the
    // family has no global state (no network).
    virtual std::optional<std::string> primaryInterface(const std::string& family) = 0;
    // The addresses of one interface and family, in the system's order; nothing
    // when the interface has no state for that family.
    virtual std::optional<std::vector<std::string>> interfaceAddresses(const std::string& interface,
                                                                      const std::string& family) = 0;
    // Every address of every interface, as the system lists them; nothing when
    // the listing fails.
    virtual std::optional<std::vector<InterfaceAddress>> allAddresses() = 0;
};

}  // namespace os
