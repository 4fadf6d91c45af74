// DNS service discovery: announcing a service by name and type so that
// browsers find it and resolve it to a port and a TXT record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace os {

// Results, with the values the DNS-SD programming interface gives them.
enum : int32_t {
    kDnsServiceErrNone = 0,
    kDnsServiceErrUnknown = -65537,
    kDnsServiceErrBadParam = -65540,
    kDnsServiceErrNameConflict = -65548,
    kDnsServiceErrServiceNotRunning = -65563,
};

inline constexpr uint32_t kDnsServiceInterfaceIndexAny = 0;
// Seen by browsers on this machine only.
inline constexpr uint32_t kDnsServiceInterfaceIndexLocalOnly = 0xFFFFFFFFu;

// A TXT record: its entries in the order they were added. DNS-SD keeps each
// entry ("key=value", or a bare "key") in one string of at most 255 bytes.
class DnsTxtRecord {
public:
    static constexpr size_t kMaxEntryLength = 255;

    struct Entry {
        std::string key;
        std::optional<std::string> value;  // nothing: the key alone, without '='
        bool operator==(const Entry&) const = default;
    };

    // false, and the record unchanged, when the key is empty, holds '=' or a
    // byte outside printable ASCII, is already present, or the entry would not
    // fit in 255 bytes.
    bool add(const std::string& key, std::optional<std::string> value);

    const std::vector<Entry>& entries() const { return entries_; }
    // The value of key; nothing when the key is absent or stands bare.
    std::optional<std::string> value(const std::string& key) const;
    // Wire form: each entry as a length byte and its bytes.
    std::vector<uint8_t> bytes() const;
    // Reads the wire form; nothing when a length runs past the end.
    static std::optional<DnsTxtRecord> parse(const uint8_t* data, size_t length);

private:
    std::vector<Entry> entries_;
};

struct DnsServiceAnnouncement {
    std::string name;    // at most 63 bytes, as a DNS label
    std::string type;    // "_name._tcp" or "_name._udp"
    std::string domain;  // empty: the default domain
    uint32_t interfaceIndex = kDnsServiceInterfaceIndexAny;
    uint16_t port = 0;  // host byte order; 0 is refused
    DnsTxtRecord txt;
};

// Checks what every backend refuses alike: name and type shape, a port.
bool isValidAnnouncement(const DnsServiceAnnouncement& service);

// One announcement; destroying it withdraws the announcement.
class DnsServiceRegistration {
public:
    virtual ~DnsServiceRegistration() = default;
};

class DnsServiceDiscovery {
public:
    virtual ~DnsServiceDiscovery() = default;
    // The announcement, or nothing with error set to the reason it was refused.
    virtual std::unique_ptr<DnsServiceRegistration> registerService(const DnsServiceAnnouncement& service,
                                                                    int32_t& error) = 0;
};

}  // namespace os
