/*
 * Keeps announced services in a map behind one mutex, inside a state block shared with the
 * registrations handed out, so dropping a registration removes its entry. Browsing and resolving
 * copy entries out under the same lock. The second class registers in that map first and then,
 * when a host is set, with the host, and returns one object that owns both registrations.
 */
#include "sim_dnssd.h"

namespace os::sim {
namespace {

constexpr const char* kDefaultDomain = "local.";

std::string domainOf(const std::string& domain) {
    return domain.empty() ? kDefaultDomain : domain;
}

}  // namespace

InMemoryDnsRegistrar::InMemoryDnsRegistrar() : state_(std::make_shared<State>()) {}

std::unique_ptr<DnsServiceRegistration> InMemoryDnsRegistrar::registerService(const DnsServiceAnnouncement& service,
                                                                              int32_t& error) {
    // Withdraws on destruction, also after the registrar itself is gone.
    class Registration final : public DnsServiceRegistration {
    public:
        Registration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
        // Does nothing when the state is already gone. Otherwise it erases by id, not by name, so
        // it cannot remove a later service that took the same name.
        ~Registration() override {
            if (auto state = state_.lock()) {
                std::lock_guard<std::mutex> g(state->mutex);
                state->services.erase(id_);
            }
        }

    private:
        std::weak_ptr<State> state_;
        uint64_t id_;
    };

    if (!isValidAnnouncement(service)) {
        error = kDnsServiceErrBadParam;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(state_->mutex);
    if (state_->refusing != kDnsServiceErrNone) {
        error = state_->refusing;
        return nullptr;
    }
    DnsServiceAnnouncement entry = service;
    entry.domain = domainOf(service.domain);
    // Compares the filled-in domain, so a service registered with an empty domain conflicts with
    // the same name and type under "local.".
    for (const auto& [id, other] : state_->services) {
        if (other.name == entry.name && other.type == entry.type && other.domain == entry.domain) {
            error = kDnsServiceErrNameConflict;
            return nullptr;
        }
    }
    // Ids only count up, and the map is ordered by them, so browse lists services in the order
    // they were registered.
    const uint64_t id = state_->nextId++;
    state_->services.emplace(id, std::move(entry));
    error = kDnsServiceErrNone;
    return std::make_unique<Registration>(state_, id);
}

std::vector<DnsServiceFound> InMemoryDnsRegistrar::browse(const std::string& type) {
    std::lock_guard<std::mutex> g(state_->mutex);
    std::vector<DnsServiceFound> found;
    for (const auto& [id, s] : state_->services)
        if (s.type == type) found.push_back({s.name, s.type, s.domain, s.interfaceIndex});
    return found;
}

std::optional<DnsServiceAnnouncement> InMemoryDnsRegistrar::resolve(const std::string& name, const std::string& type,
                                                                    const std::string& domain) {
    std::lock_guard<std::mutex> g(state_->mutex);
    for (const auto& [id, s] : state_->services)
        if (s.name == name && s.type == type && s.domain == domainOf(domain)) return s;
    return std::nullopt;
}

// Affects new registrations only: entries already in the map can still be browsed and resolved.
void InMemoryDnsRegistrar::setRefusing(int32_t error) {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->refusing = error;
}

std::unique_ptr<DnsServiceRegistration> SimDnsServiceDiscovery::registerService(const DnsServiceAnnouncement& service,
                                                                                int32_t& error) {
    class Both final : public DnsServiceRegistration {
    public:
        Both(std::unique_ptr<DnsServiceRegistration> a, std::unique_ptr<DnsServiceRegistration> b)
            : a_(std::move(a)), b_(std::move(b)) {}

    private:
        // Members are destroyed in reverse order, so b_ (the host's registration) is withdrawn
        // before a_ (the in-memory one).
        std::unique_ptr<DnsServiceRegistration> a_, b_;
    };

    // The pointer is copied under the lock and used after it, so a slow host does not block
    // setHostDaemon. The host must therefore outlive any registration call in progress.
    DnsServiceDiscovery* host = nullptr;
    {
        std::lock_guard<std::mutex> g(mutex_);
        host = host_;
    }
    auto local = registrar_.registerService(service, error);
    if (!local || !host) return local;
    auto outside = host->registerService(service, error);
    if (!outside) return nullptr;  // the in-memory announcement is withdrawn with it
    return std::make_unique<Both>(std::move(local), std::move(outside));
}

void SimDnsServiceDiscovery::setHostDaemon(DnsServiceDiscovery* host) {
    std::lock_guard<std::mutex> g(mutex_);
    host_ = host;
}

}  // namespace os::sim
