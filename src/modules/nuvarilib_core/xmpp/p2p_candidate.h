// A candidate of the Google p2p transport, as its XML carries it.
#pragma once

#include <string>
#include <vector>

#include "xml_element.h"

namespace xmpp {

inline constexpr const char* kNsP2p = "http://www.google.com/transport/p2p";

struct P2pCandidate {
    std::string name = "tcp";  // the channel name of the tunnel
    std::string address;
    int port = 0;
    std::string preference = "1.0";
    std::string username, password;
    std::string protocol = "udp";
    std::string type = "local";  // local, stun or relay
    int generation = 0;
    // Which of the sender's networks: a number, or (as the device side's tunnel
    // library writes it) an interface name.
    std::string network = "0";
};

// The candidates of a transport element; malformed ones are left out.
std::vector<P2pCandidate> readCandidates(const XmlElement& transport);
XmlElement candidateElement(const P2pCandidate& c);

}  // namespace xmpp
