// The device's Internet road: it signs in to the Mac's account with a
// resource of its own, tells its presence, learns the Mac's full JID from the
// Mac's presence and opens tunnels to it. The signalling runs on the XMPP
// client's own thread; a tunnel's events are handed to the caller there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jingle_initiator.h"
#include "xmpp/xmpp_client.h"

namespace devicesim {

struct InternetSettings {
    std::string account;   // the Mac's account, a bare JID
    std::string token;     // its OAuth 2.0 access token; never printed
    std::string server;    // the XMPP service's host; the account's domain when empty
    std::string caFile;    // certificates to trust; the system's store when empty
    std::string resource = "device";
    JingleInitiator::Dialect dialect = JingleInitiator::Dialect::Jingle;
    std::vector<std::string> iceAddresses;  // the local addresses the tunnels offer; all when empty
};

class InternetRoad {
public:
    using Tunnel = JingleInitiator::Tunnel;

    explicit InternetRoad(InternetSettings settings);
    ~InternetRoad();
    InternetRoad(const InternetRoad&) = delete;
    InternetRoad& operator=(const InternetRoad&) = delete;

    // Signs in, sends the device's presence and waits for the Mac's. Empty on
    // success, else why not.
    std::string signIn(std::chrono::milliseconds timeout);
    bool signedIn() const;
    // The Mac's full JID, once its presence came.
    std::string mac() const;

    // Opens "nuvari_tunnel_0_<slot>" to the Mac; onEvent hears its stream's
    // events (signalling thread).
    std::shared_ptr<Tunnel> open(int slot, std::function<void(int)> onEvent);
    // Closes the tunnel's stream and ends its session.
    void close(const std::shared_ptr<Tunnel>& tunnel);
    // "online", "away" or "unavailable".
    void sendPresence(const std::string& show);

private:
    bool onPresence(const xmpp::XmlElement& stanza);

    InternetSettings settings_;
    xmpp::XmppClient client_;
    std::unique_ptr<JingleInitiator> initiator_;
    mutable std::mutex mutex_;  // guards mac_
    std::string mac_;
    std::atomic<buzz::XmppEngine::State> state_{buzz::XmppEngine::STATE_NONE};
};

}  // namespace devicesim
