/*
 * Reads the Mac's addresses from the network service: the primary interface's first address of a
 * family, or a map of IPv4 addresses by interface.
 */
#include "GrowlNetworkUtilities.h"

#include <sys/socket.h>

#include "os/machine.h"

std::optional<std::string> GrowlNetworkUtilities::getPrimaryIPOfType(const std::string& family,
                                                                     os::NetworkConfiguration::Watch*) {
    auto& network = os::machine().network();
    const auto primary = network.primaryInterface(family);
    // No primary interface, a failed address lookup and an empty list all give nothing.
    if (!primary) return std::nullopt;
    const auto addresses = network.interfaceAddresses(*primary, family);
    if (!addresses || addresses->empty()) return std::nullopt;
    return addresses->front();
}

std::map<std::string, std::string> NPPNetworkInfo::GetNetworkInterfaceNameWithIP() {
    std::map<std::string, std::string> byInterface;
    const auto all = os::machine().network().allAddresses();
    // A failed listing gives an empty map, the same as having no addresses.
    if (!all) return byInterface;
    for (const auto& entry : *all) {
        if (entry.family != AF_INET || entry.address.empty()) continue;
        if (entry.address == "127.0.0.1") continue;
        byInterface[entry.interface] = entry.address;
    }
    return byInterface;
}
