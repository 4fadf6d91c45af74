// The jingle-info answer: the service's STUN servers and relay.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "xml_element.h"

namespace xmpp {

inline constexpr const char* kNsJingleInfo = "google:jingleinfo";
// The relay's UDP port when the answer names none.
inline constexpr int kRelayPort = 19295;

struct JingleInfo {
    std::string relayToken;
    std::vector<std::string> relayHosts;
    std::vector<std::pair<std::string, int>> stunAddresses;
};

// false when the reply is an error or carries no query.
bool readJingleInfo(const XmlElement& reply, JingleInfo& out);

}  // namespace xmpp
