// The simulated Mac's DNS-SD daemon: announcements kept in memory, where the
// simulated system's own programs and the tests browse and resolve them.
#pragma once

#include <map>
#include <mutex>

#include "../dnssd.h"

namespace os::sim {

struct DnsServiceFound {
    std::string name;
    std::string type;
    std::string domain;
    uint32_t interfaceIndex = kDnsServiceInterfaceIndexAny;
};

class InMemoryDnsRegistrar final : public DnsServiceDiscovery {
public:
    InMemoryDnsRegistrar();

    // Refuses a second service of the same name, type and domain, as the
    // daemon does, and everything while refusing.
    std::unique_ptr<DnsServiceRegistration> registerService(const DnsServiceAnnouncement& service,
                                                            int32_t& error) override;

    std::vector<DnsServiceFound> browse(const std::string& type);
    // The announcement as registered (the domain filled in); nothing when absent.
    std::optional<DnsServiceAnnouncement> resolve(const std::string& name, const std::string& type,
                                                  const std::string& domain = {});

    // A daemon that is not running: every registration is refused with error
    // (kDnsServiceErrNone to accept again).
    void setRefusing(int32_t error);

private:
    struct State {
        std::mutex mutex;
        std::map<uint64_t, DnsServiceAnnouncement> services;
        uint64_t nextId = 1;
        int32_t refusing = kDnsServiceErrNone;
    };
    std::shared_ptr<State> state_;
};

// What the simulated Mac's programs register with: always the in-memory
// registrar (where the simulated system browses), and, when a host daemon is
// set, that daemon too, so the announcement is seen outside the simulation.
// Refused when either refuses.
class SimDnsServiceDiscovery final : public DnsServiceDiscovery {
public:
    explicit SimDnsServiceDiscovery(InMemoryDnsRegistrar& registrar) : registrar_(registrar) {}

    std::unique_ptr<DnsServiceRegistration> registerService(const DnsServiceAnnouncement& service,
                                                            int32_t& error) override;
    void setHostDaemon(DnsServiceDiscovery* host);

private:
    InMemoryDnsRegistrar& registrar_;
    std::mutex mutex_;
    DnsServiceDiscovery* host_ = nullptr;
};

}  // namespace os::sim
