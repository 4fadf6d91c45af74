/*
 * Builds and reads DNS-SD TXT records and checks the shape of an announcement. Entries enter a
 * record through add, also when parse reads wire bytes, so its limits hold for whatever bytes
 * writes out. isValidAnnouncement stands apart and looks only at name, type and port.
 */
#include "dnssd.h"

#include <algorithm>
#include <cctype>

namespace os {
namespace {

bool isKeyByte(unsigned char c) {
    return c >= 0x20 && c <= 0x7E && c != '=';
}

bool isLabelByte(unsigned char c) {
    return std::isalnum(c) || c == '-';
}

}  // namespace

bool DnsTxtRecord::add(const std::string& key, std::optional<std::string> value) {
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return isKeyByte(c); })) return false;
    if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; })) return false;
    // A value adds the '=' and its own size: key "path" with value "/a" makes 4 + 1 + 2 = 7.
    const size_t length = key.size() + (value ? 1 + value->size() : 0);
    if (length > kMaxEntryLength) return false;
    entries_.push_back({key, std::move(value)});
    return true;
}

std::optional<std::string> DnsTxtRecord::value(const std::string& key) const {
    for (const auto& e : entries_)
        if (e.key == key) return e.value;
    return std::nullopt;
}

std::vector<uint8_t> DnsTxtRecord::bytes() const {
    std::vector<uint8_t> out;
    for (const auto& e : entries_) {
        std::string text = e.key;
        if (e.value) text += "=" + *e.value;
        out.push_back(static_cast<uint8_t>(text.size()));  // add() kept it within 255
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

std::optional<DnsTxtRecord> DnsTxtRecord::parse(const uint8_t* data, size_t length) {
    DnsTxtRecord record;
    size_t at = 0;
    while (at < length) {
        const size_t n = data[at++];
        // at has just passed the length byte and is at most length, so the subtraction cannot
        // wrap. With length 5 and at 1, n may be up to 4.
        if (n > length - at) return std::nullopt;
        const std::string text(reinterpret_cast<const char*>(data + at), n);
        at += n;
        if (text.empty()) continue;  // the one empty string of an empty record
        // Only the first '=' splits: "a=b=c" gives key a with value b=c, and "a=" gives an empty
        // value, not a bare key.
        const auto eq = text.find('=');
        const std::string key = text.substr(0, eq);
        std::optional<std::string> value;
        if (eq != std::string::npos) value = text.substr(eq + 1);
        // A duplicate or otherwise refused key rejects the whole record.
        if (!record.add(key, std::move(value))) return std::nullopt;
    }
    return record;
}

bool isValidAnnouncement(const DnsServiceAnnouncement& service) {
    if (service.name.empty() || service.name.size() > 63 || service.port == 0) return false;
    // "_" label "." "_tcp" or "_udp", the label 1 to 15 letters, digits or hyphens.
    const auto& type = service.type;
    const auto dot = type.find('.');
    // The label has dot - 1 bytes: "_http._tcp" has its dot at 5 and a label of 4.
    if (dot == std::string::npos || dot < 2 || dot > 16 || type[0] != '_') return false;
    if (!std::all_of(type.begin() + 1, type.begin() + static_cast<long>(dot),
                     [](char c) { return isLabelByte(static_cast<unsigned char>(c)); }))
        return false;
    const std::string protocol = type.substr(dot + 1);
    return protocol == "_tcp" || protocol == "_udp";
}

}  // namespace os
