// The Mac's primary address of one IP family, read from the configuration store.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "os/network.h"

class GrowlNetworkUtilities {
public:
    // family "IPv4" or "IPv6". Without a store (the monitor has none) the
    // current configuration is read all the same.
    static std::optional<std::string> getPrimaryIPOfType(const std::string& family,
                                                         os::NetworkConfiguration::Watch* store);
};

class NPPNetworkInfo {
public:
    // The Mac's IPv4 addresses by interface name, 127.0.0.1 left out; the last
    // address of an interface wins.
    static std::map<std::string, std::string> GetNetworkInterfaceNameWithIP();
};
