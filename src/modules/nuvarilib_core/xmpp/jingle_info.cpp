/*
 * Reads the service's reply into STUN addresses, relay hosts and a relay token, passing over
 * unusable entries one by one instead of refusing the whole reply.
 */
#include "jingle_info.h"

#include <charconv>

namespace xmpp {

namespace {
constexpr size_t kMaxServers = 8;
constexpr size_t kMaxText = 255;

// The number has to fill the whole text, so "3478x", "" and "70000" are all refused and out keeps
// its old value.
bool port(const std::string& text, int& out) {
    int v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 1 || v > 65535) return false;
    out = v;
    return true;
}
}  // namespace

bool readJingleInfo(const XmlElement& reply, JingleInfo& out) {
    if (reply.attr("type") != "result") return false;
    const XmlElement* query = reply.child("query", kNsJingleInfo);
    if (!query) return false;
    if (const XmlElement* stun = query->child("stun"))
        for (const auto& s : stun->children) {
            int p = 0;
            const std::string& host = s.attr("host");
            if (s.name != "server" || host.empty() || host.size() > kMaxText || !port(s.attr("udp"), p)) continue;
            // The count includes what out already held, since entries are appended and nothing is
            // cleared first.
            if (out.stunAddresses.size() < kMaxServers) out.stunAddresses.emplace_back(host, p);
        }
    if (const XmlElement* relay = query->child("relay")) {
        // A token over the limit is left out, yet the relay's hosts are still read.
        if (const XmlElement* token = relay->child("token"))
            if (token->text.size() <= kMaxText) out.relayToken = token->text;
        for (const auto& s : relay->children) {
            const std::string& host = s.attr("host");
            if (s.name != "server" || host.empty() || host.size() > kMaxText) continue;
            if (out.relayHosts.size() < kMaxServers) out.relayHosts.push_back(host);
        }
    }
    return true;
}

}  // namespace xmpp
