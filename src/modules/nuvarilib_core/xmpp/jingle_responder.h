// The Jingle responder: takes the tunnel sessions a device initiates, in
// either dialect it may speak (urn:xmpp:jingle:1 or the older Google session
// protocol, answered in the dialect of the initiate), with the Google p2p
// transport, and carries each accepted tunnel over a libnice agent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "jid.h"
#include "nice_tunnel_stream.h"
#include "xml_element.h"

namespace xmpp {

class XmppClient;

inline constexpr const char* kNsJingle = "urn:xmpp:jingle:1";
inline constexpr const char* kNsGoogleSession = "http://www.google.com/session";
inline constexpr const char* kNsTunnel = "http://www.google.com/talk/tunnel";

// What an initiate carries, whichever dialect.
struct JingleRequest {
    enum class Dialect { Jingle, Google } dialect = Dialect::Jingle;
    enum class Action { Initiate, TransportInfo, Terminate, Other } action = Action::Other;
    std::string sid, initiator, contentName, description;
    std::vector<P2pCandidate> candidates;
    // Google dialect: the candidates came in a p2p transport element rather
    // than right in the session element.
    bool transportElement = false;
};

// Reads the Jingle or Google session element of an IQ set; false when it has none.
bool readJingleRequest(const XmlElement& iq, JingleRequest& out);

// The session element of one action in the given dialect, for either side of a session.
XmlElement sessionElement(JingleRequest::Dialect dialect, const std::string& sid, const std::string& initiator,
                          const char* action);

class JingleResponder {
public:
    using Incoming = std::function<void(const buzz::Jid&, const std::string&, IncomingTunnel&)>;

    JingleResponder(XmppClient& client, std::shared_ptr<NiceContext> nice, std::function<IceSettings()> ice);
    ~JingleResponder();

    Incoming SignalIncomingTunnel;
    void Start(int level);
    bool HandleStanza(const XmlElement& stanza);

private:
    struct Session;
    class Tunnel;
    void send(const Session& session, XmlElement payload);
    XmlElement element(const Session& session, const char* action) const;
    // The stream, or null when its transport did not start (the peer is then told).
    std::shared_ptr<NiceTunnelStream> accept(Session& session);
    void decline(const std::string& key);
    // This side closed the tunnel: the device is told.
    void terminate(const std::string& key);
    // Makes room for an initiate from an account (a bare address): unanswered
    // sessions past their time go, and false when it already has its share waiting.
    bool admit(const std::string& account);

    XmppClient& client_;
    std::shared_ptr<NiceContext> nice_;
    std::function<IceSettings()> ice_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;  // by peer and sid
};

}  // namespace xmpp
