#include "dnssd_avahi.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <net/if.h>

namespace os {
namespace {

class AvahiRegistration final : public DnsServiceRegistration {
public:
    explicit AvahiRegistration(DNSServiceRef ref) : ref_(ref) {}
    ~AvahiRegistration() override { DNSServiceRefDeallocate(ref_); }
    AvahiRegistration(const AvahiRegistration&) = delete;
    AvahiRegistration& operator=(const AvahiRegistration&) = delete;

private:
    DNSServiceRef ref_;
};

// The daemon reports the outcome later (a rename, a conflict); the
// registration stands or falls with the call's own result.
void ignoreReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*, const char*, void*) {}

}  // namespace

std::unique_ptr<DnsServiceRegistration> AvahiDnsServiceDiscovery::registerService(const DnsServiceAnnouncement& service,
                                                                                  int32_t& error) {
    const auto txt = service.txt.bytes();
    if (!isValidAnnouncement(service) || txt.size() > UINT16_MAX) {
        error = kDnsServiceErrBadParam;
        return nullptr;
    }
    // The compatibility library would read the local-only index as "every
    // interface"; the loopback interface is what keeps the service on this machine.
    uint32_t interfaceIndex = service.interfaceIndex;
    if (interfaceIndex == kDnsServiceInterfaceIndexLocalOnly) {
        interfaceIndex = if_nametoindex("lo");
        if (interfaceIndex == 0) {
            error = kDnsServiceErrBadParam;
            return nullptr;
        }
    }
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType result =
        DNSServiceRegister(&ref, 0, interfaceIndex, service.name.c_str(), service.type.c_str(),
                           service.domain.empty() ? nullptr : service.domain.c_str(), nullptr, htons(service.port),
                           static_cast<uint16_t>(txt.size()), txt.empty() ? nullptr : txt.data(), ignoreReply, nullptr);
    if (result != kDNSServiceErr_NoError || !ref) {
        error = result != kDNSServiceErr_NoError ? result : kDnsServiceErrUnknown;
        return nullptr;
    }
    error = kDnsServiceErrNone;
    return std::make_unique<AvahiRegistration>(ref);
}

}  // namespace os
