/*
 * Converts between the candidate elements of a transport and P2pCandidate values. Reading copies
 * an element's attributes into a value and keeps it only if port, generation, protocol and lengths
 * pass the checks; writing puts the fields out as they stand, with no checks of its own.
 */
#include "p2p_candidate.h"

#include <charconv>

#include "trace/trace.h"

namespace xmpp {

namespace {
// Accepts text only if all of it is a decimal number from min to max: "80x" and an empty string
// fail. On failure out keeps its value.
bool number(const std::string& text, int min, int max, int& out) {
    int v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < min || v > max) return false;
    out = v;
    return true;
}
}  // namespace

std::vector<P2pCandidate> readCandidates(const XmlElement& transport) {
    std::vector<P2pCandidate> out;
    for (const auto& e : transport.children) {
        // Only accepted candidates count towards the 32, so malformed ones do not use up places.
        if (e.name != "candidate" || out.size() >= 32) continue;
        P2pCandidate c;
        c.network = e.attr("network");
        c.name = e.attr("name");
        c.address = e.attr("address");
        c.preference = e.attr("preference");
        c.username = e.attr("username");
        c.password = e.attr("password");
        c.protocol = e.attr("protocol");
        c.type = e.attr("type");
        // Port 0 marks either number as bad, so the check below tests just the port. A missing
        // generation is fine and stays 0.
        if (!number(e.attr("port"), 1, 65535, c.port) ||
            (e.hasAttr("generation") && !number(e.attr("generation"), 0, 1000, c.generation)))
            c.port = 0;
        if (c.address.empty() || c.address.size() > 64 || c.username.empty() || c.username.size() > 256 ||
            c.password.size() > 256 || c.protocol != "udp" || c.network.size() > 64 || c.port == 0) {
            DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_WARN, __FUNCTION__, __LINE__, 1,
                   "candidate left out, address: %.64s, port: %.16s, protocol: %.16s", c.address.c_str(),
                   e.attr("port").c_str(), c.protocol.c_str());
            continue;
        }
        out.push_back(std::move(c));
    }
    return out;
}

XmlElement candidateElement(const P2pCandidate& c) {
    XmlElement e("candidate");
    e.setAttr("name", c.name);
    e.setAttr("address", c.address);
    e.setAttr("port", std::to_string(c.port));
    e.setAttr("preference", c.preference);
    e.setAttr("username", c.username);
    e.setAttr("password", c.password);
    e.setAttr("protocol", c.protocol);
    e.setAttr("generation", std::to_string(c.generation));
    e.setAttr("type", c.type);
    e.setAttr("network", c.network);
    return e;
}

}  // namespace xmpp
