/*
 * Signs a simulated device in to an XMPP account, learns the address of the account's other
 * resource from its presence, and opens and closes tunnels to it. A successful signIn has to come
 * before open, since it creates the initiator and returns only once a peer address is known. The
 * connection state is shared through an atomic and the peer's address under a mutex, because
 * stanzas are handled on the client's thread while callers poll from theirs.
 */
#include "internet_road.h"

#include <thread>

#include "xmpp/jid.h"

namespace devicesim {

InternetRoad::InternetRoad(InternetSettings settings) : settings_(std::move(settings)) {
    // Connected before the client starts, so that signIn's polling misses no state.
    client_.SignalStateChange = [this](buzz::XmppEngine::State s) { state_ = s; };
}

InternetRoad::~InternetRoad() {
    client_.Disconnect();
    initiator_.reset();
}

bool InternetRoad::signedIn() const {
    return state_ == buzz::XmppEngine::STATE_OPEN;
}

std::string InternetRoad::mac() const {
    std::lock_guard<std::mutex> g(mutex_);
    return mac_;
}

std::string InternetRoad::signIn(std::chrono::milliseconds timeout) {
    const buzz::Jid account(settings_.account);
    if (!account.IsValid() || account.node().empty() || !account.resource().empty())
        return "the account is not a bare JID: " + settings_.account;
    if (!client_.Start()) return "the signalling thread did not start";
    xmpp::XmppClientSettings s;
    s.user = account.node();
    s.domain = account.domain();
    s.resource = settings_.resource;
    s.authToken = settings_.token;
    s.server = settings_.server.empty() ? account.domain() : settings_.server;
    s.caFile = settings_.caFile;
    s.loginTimeout = timeout;
    client_.Connect(std::move(s));
    // One deadline covers both waits: with a timeout of 10 seconds, a sign-in that takes 7 leaves
    // about 3 for the Mac's presence.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto waitFor = [&](const std::function<bool()>& done) {
        while (!done() && state_ != buzz::XmppEngine::STATE_CLOSED && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    if (!waitFor([this] { return signedIn(); }))
        return "not signed in: " + (client_.Error().empty() ? std::string("timed out") : client_.Error());
    std::promise<void> added;
    client_.Post([&] {
        client_.AddStanzaHandler(0, [this](const xmpp::XmlElement& s) { return onPresence(s); });
        added.set_value();
    });
    // The posted work refers to locals of this function, and the handler must be in place before
    // the device's presence draws the Mac's.
    added.get_future().wait();
    initiator_ = std::make_unique<JingleInitiator>(client_, settings_.iceAddresses);
    sendPresence("online");
    if (!waitFor([this] { return !mac().empty(); })) return "no presence of the Mac came";
    return {};
}

bool InternetRoad::onPresence(const xmpp::XmlElement& stanza) {
    if (stanza.name != "presence") return false;
    const buzz::Jid from(stanza.attr("from"));
    const buzz::Jid me(client_.Jid());
    // Another resource of the account: the Mac. Left to the other handlers too.
    if (from.IsValid() && from.BareStr() == me.BareStr() && from.resource() != me.resource()) {
        std::lock_guard<std::mutex> g(mutex_);
        // The latest resource to come online wins. Another type clears the address only if it
        // comes from the stored one, so a different resource leaving does no harm.
        if (stanza.attr("type").empty()) mac_ = from.Str();
        else if (mac_ == from.Str()) mac_.clear();
    }
    return false;
}

std::shared_ptr<InternetRoad::Tunnel> InternetRoad::open(int slot, std::function<void(int)> onEvent) {
    return initiator_->open(mac(), "nuvari_tunnel_0_" + std::to_string(slot), settings_.dialect, std::move(onEvent));
}

void InternetRoad::close(const std::shared_ptr<Tunnel>& tunnel) {
    if (!tunnel) return;
    tunnel->stream->Close();
    // A session the Mac ended is already forgotten by the initiator, so only the stream needs
    // closing.
    if (initiator_ && !tunnel->endedByMac) initiator_->terminate(tunnel);
}

void InternetRoad::sendPresence(const std::string& show) {
    xmpp::XmlElement presence("presence");
    if (show == "unavailable") presence.setAttr("type", "unavailable");
    else if (show != "online") presence.addChild(xmpp::XmlElement("show")).text = show;
    client_.SendStanza(std::move(presence));
}

}  // namespace devicesim
