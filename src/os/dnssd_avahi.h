// DNS service discovery through the host's Avahi daemon, by way of its DNS-SD
// compatibility library. Local-only announcements go to the loopback
// interface, so that they are seen on this machine only.
#pragma once

#include "dnssd.h"

namespace os {

class AvahiDnsServiceDiscovery final : public DnsServiceDiscovery {
public:
    std::unique_ptr<DnsServiceRegistration> registerService(const DnsServiceAnnouncement& service,
                                                            int32_t& error) override;
};

}  // namespace os
