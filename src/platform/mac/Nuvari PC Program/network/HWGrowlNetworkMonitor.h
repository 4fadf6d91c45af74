// Watches the Mac's network configuration (interface links, Wi-Fi state and
// the global IPv4 and IPv6 state) and turns every change into the
// notification NPPNetworkStatusChanged, posted on the main thread.
#pragma once

#include <memory>

#include "os/network.h"

class HWGrowlNetworkMonitor {
public:
    HWGrowlNetworkMonitor();  // starts watching at once
    ~HWGrowlNetworkMonitor();
    HWGrowlNetworkMonitor(const HWGrowlNetworkMonitor&) = delete;
    HWGrowlNetworkMonitor& operator=(const HWGrowlNetworkMonitor&) = delete;

    void startObserving();
    void setupDynamicStore();
    // The watch on the configuration store, or none when it could not be set.
    os::NetworkConfiguration::Watch* dynStore() const { return dynStore_.get(); }

    static void scCallback();

private:
    std::unique_ptr<os::NetworkConfiguration::Watch> dynStore_;
    // Changes seen on any thread reach the main thread once for each batch:
    // several changes between two deliveries make one notification.
    std::shared_ptr<std::atomic<bool>> pending_;
};
