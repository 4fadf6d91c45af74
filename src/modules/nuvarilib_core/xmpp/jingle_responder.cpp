/*
 * Answers the tunnel sessions that devices initiate, bringing two signalling dialects into one
 * request form and replying in the dialect of the initiate. HandleStanza acknowledges a request
 * and finds its session by sender and sid; an initiate must pass admit, is stored and is then
 * offered through SignalIncomingTunnel. Accepting starts a NiceTunnelStream, sends the accept and
 * hands over the candidates that came early. sessions_ has no lock: the stream's callbacks come
 * back through client_.Post, which has to run them on the thread that handles stanzas.
 */
#include "jingle_responder.h"

#include "jid.h"
#include "os/machine.h"
#include "trace/trace.h"
#include "xmpp_client.h"

namespace xmpp {

namespace {
constexpr size_t kMaxSessions = 32;
// Initiates nobody answers (another account's, which are left pending) are
// forgotten after this, and each account may keep this many waiting.
constexpr auto kPendingLifetime = std::chrono::seconds(30);
constexpr size_t kPendingPerAccount = 4;
constexpr size_t kMaxEarlyCandidates = 32;

#define JINGLE_TRACE(level, ...) DbgOut(DBG_AREA_GOOGLE, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

JingleRequest::Action jingleAction(const std::string& a) {
    if (a == "session-initiate") return JingleRequest::Action::Initiate;
    if (a == "transport-info") return JingleRequest::Action::TransportInfo;
    if (a == "session-terminate") return JingleRequest::Action::Terminate;
    return JingleRequest::Action::Other;
}

// A reject ends a session just as a terminate does, and "candidates" is handled like
// "transport-info".
JingleRequest::Action googleAction(const std::string& t) {
    if (t == "initiate") return JingleRequest::Action::Initiate;
    if (t == "transport-info" || t == "candidates") return JingleRequest::Action::TransportInfo;
    if (t == "terminate" || t == "reject") return JingleRequest::Action::Terminate;
    return JingleRequest::Action::Other;
}

// The type text is kept because accept repeats it to the device in its answer.
void readDescription(const XmlElement* parent, JingleRequest& out) {
    if (!parent) return;
    if (const XmlElement* d = parent->child("description", kNsTunnel))
        if (const XmlElement* type = d->child("type")) out.description = type->text;
}

void addCandidates(const XmlElement* parent, JingleRequest& out) {
    if (!parent) return;
    auto more = readCandidates(*parent);
    out.candidates.insert(out.candidates.end(), more.begin(), more.end());
}
}  // namespace

bool readJingleRequest(const XmlElement& iq, JingleRequest& out) {
    if (iq.name != "iq" || iq.attr("type") != "set") return false;
    // An IQ that holds both elements is read as Jingle alone, even when that element's sid is
    // empty and the request is therefore refused.
    if (const XmlElement* j = iq.child("jingle", kNsJingle)) {
        out.dialect = JingleRequest::Dialect::Jingle;
        out.action = jingleAction(j->attr("action"));
        out.sid = j->attr("sid");
        out.initiator = j->attr("initiator");
        if (const XmlElement* content = j->child("content")) {
            out.contentName = content->attr("name");
            readDescription(content, out);
            addCandidates(content->child("transport", kNsP2p), out);
        }
        return !out.sid.empty();
    }
    if (const XmlElement* s = iq.child("session", kNsGoogleSession)) {
        out.dialect = JingleRequest::Dialect::Google;
        out.action = googleAction(s->attr("type"));
        out.sid = s->attr("id");
        out.initiator = s->attr("initiator");
        readDescription(s, out);
        const XmlElement* transport = s->child("transport", kNsP2p);
        // Noted even when the transport holds no candidates, since its presence alone decides the
        // form of this side's accept and candidate messages.
        out.transportElement = transport != nullptr;
        addCandidates(transport, out);
        addCandidates(s, out);  // the older form: candidates right in the session
        return !out.sid.empty();
    }
    return false;
}

XmlElement sessionElement(JingleRequest::Dialect dialect, const std::string& sid, const std::string& initiator,
                          const char* action) {
    if (dialect == JingleRequest::Dialect::Jingle) {
        XmlElement j("jingle", kNsJingle);
        j.setAttr("action", action);
        j.setAttr("sid", sid);
        j.setAttr("initiator", initiator);
        return j;
    }
    XmlElement g("session", kNsGoogleSession);
    g.setAttr("type", action);
    g.setAttr("id", sid);
    g.setAttr("initiator", initiator);
    return g;
}

// One tunnel a device asked for. While stream is null it is unanswered, and admit may drop it for
// age or to make room; once stream is set, admit leaves it alone.
struct JingleResponder::Session {
    JingleRequest::Dialect dialect;
    // Google dialect: this side's candidates go as the initiate's carried its
    // transport (a transport-info with a p2p transport), or else as that
    // dialect's peers read them (right in a candidates session element).
    bool transportElement = false;
    std::string key, sid, peer, account, initiator, contentName, description;
    std::shared_ptr<NiceTunnelStream> stream;
    std::vector<P2pCandidate> early;  // remote candidates that came before the accept
    os::Clock::TimePoint since;
};

// The handle a listener gets for one offered session. Its shared pointer keeps the Session alive
// while accept works on it, even when a failed start makes terminate erase the entry from
// sessions_.
class JingleResponder::Tunnel : public IncomingTunnel {
public:
    Tunnel(JingleResponder& r, std::shared_ptr<Session> s) : responder_(r), session_(std::move(s)) {}
    std::shared_ptr<talk_base::StreamInterface> AcceptTunnel() override { return responder_.accept(*session_); }
    void DeclineTunnel() override { responder_.decline(session_->key); }

private:
    JingleResponder& responder_;
    std::shared_ptr<Session> session_;
};

JingleResponder::JingleResponder(XmppClient& client, std::shared_ptr<NiceContext> nice, std::function<IceSettings()> ice)
    : client_(client), nice_(std::move(nice)), ice_(std::move(ice)) {}

// A stream may outlive its session here (a writer still holds it): it no
// longer reaches this responder or its client.
JingleResponder::~JingleResponder() {
    for (auto& [key, session] : sessions_)
        if (session->stream) session->stream->Detach();
}

// The handler keeps a bare pointer to this responder, so no stanza may be delivered to it after
// destruction.
void JingleResponder::Start(int level) {
    client_.AddStanzaHandler(level, [this](const XmlElement& s) { return HandleStanza(s); });
}

XmlElement JingleResponder::element(const Session& s, const char* action) const {
    return sessionElement(s.dialect, s.sid, s.initiator, action);
}

void JingleResponder::send(const Session& s, XmlElement payload) {
    XmlElement iq("iq");
    iq.setAttr("type", "set");
    iq.setAttr("to", s.peer);
    iq.addChild(std::move(payload));
    // The device's reply changes nothing here: none is waited for.
    client_.SendIq(std::move(iq));
}

std::shared_ptr<NiceTunnelStream> JingleResponder::accept(Session& s) {
    // A second accept returns the same stream and sends the device nothing more.
    if (s.stream) return s.stream;
    const bool jingle = s.dialect == JingleRequest::Dialect::Jingle;
    // The true makes this side's agent the controlling one, although the device initiated the
    // session.
    auto stream = std::make_shared<NiceTunnelStream>(nice_, true, [this](std::function<void()> work) { client_.Post(std::move(work)); });
    const std::string key = s.key;
    const bool started = stream->Start(ice_(), [this, key](std::vector<P2pCandidate> local) {
        // The session may have ended before the gathered candidates arrive here, so it is looked
        // up again by key rather than kept by reference.
        auto it = sessions_.find(key);
        if (it == sessions_.end() || local.empty()) return;
        const Session& session = *it->second;
        const bool jingleDialect = session.dialect == JingleRequest::Dialect::Jingle;
        XmlElement info = element(session, jingleDialect || session.transportElement ? "transport-info" : "candidates");
        // Points at the element inside info that takes the candidates: the session element itself,
        // its transport, or the transport within content. info must not be moved until the loop
        // below has filled it.
        XmlElement* into = &info;
        if (jingleDialect) {
            XmlElement& content = info.addChild(XmlElement("content"));
            content.setAttr("name", session.contentName);
            content.setAttr("creator", "initiator");
            into = &content.addChild(XmlElement("transport", kNsP2p));
        } else if (session.transportElement) {
            into = &info.addChild(XmlElement("transport", kNsP2p));
        }
        for (auto& c : local) into->addChild(candidateElement(c));
        send(session, std::move(info));
    });
    if (!started) {
        JINGLE_TRACE(DBG_LEVEL_ERR, "tunnel transport not started, sid: %.64s", s.sid.c_str());
        terminate(key);
        return nullptr;
    }
    s.stream = stream;
    // Captures the key and not the stream: a stream holding a shared pointer to itself would never
    // be freed.
    stream->onLocalClose = [this, key] { terminate(key); };
    // The answer carries no candidates of this side; they follow in messages of their own from the
    // callback above.
    XmlElement answer = element(s, jingle ? "session-accept" : "accept");
    XmlElement description("description", kNsTunnel);
    description.addChild(XmlElement("type")).text = s.description;
    if (jingle) {
        XmlElement& content = answer.addChild(XmlElement("content"));
        content.setAttr("name", s.contentName);
        content.setAttr("creator", "initiator");
        content.addChild(std::move(description));
        content.addChild(XmlElement("transport", kNsP2p));
    } else {
        answer.addChild(std::move(description));
        if (s.transportElement) answer.addChild(XmlElement("transport", kNsP2p));
    }
    send(s, std::move(answer));
    // This has to come after Start, because a stream without an agent drops the candidates it is
    // given. Later ones go straight to the stream from HandleStanza.
    stream->AddRemoteCandidates(s.early);
    s.early.clear();
    return stream;
}

// Expiry has no timer and happens only here, when another initiate arrives. If an account's four
// initiates came at 0, 5, 10 and 15 seconds, a fifth at 29 is refused, while one at 30 finds the
// first expired and three waiting, and is let in.
bool JingleResponder::admit(const std::string& account) {
    const auto now = os::machine().clock().now();
    size_t waiting = 0;
    std::shared_ptr<Session> oldest;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const auto& s = it->second;
        if (!s->stream && now - s->since >= kPendingLifetime) {
            it = sessions_.erase(it);
            continue;
        }
        if (!s->stream) {
            waiting += s->account == account;
            if (!oldest || s->since < oldest->since) oldest = s;
        }
        ++it;
    }
    if (waiting >= kPendingPerAccount) return false;
    // A full table gives up its oldest unanswered initiate: answered tunnels
    // are bounded by the slots, and only unanswered ones could fill it.
    if (sessions_.size() >= kMaxSessions && oldest) sessions_.erase(oldest->key);
    // Still full only when every session has a stream, as otherwise the oldest unanswered one has
    // just gone.
    return sessions_.size() < kMaxSessions;
}

void JingleResponder::terminate(const std::string& key) {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    const Session& s = *it->second;
    // The message is built from the session, so it has to be sent before the entry is erased. An
    // unknown key sends nothing, which makes a repeated close harmless.
    send(s, element(s, s.dialect == JingleRequest::Dialect::Jingle ? "session-terminate" : "terminate"));
    sessions_.erase(it);
}

void JingleResponder::decline(const std::string& key) {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    const Session& s = *it->second;
    // Jingle has no reject action here, so a refusal is a session-terminate with a decline reason;
    // the Google dialect has its own "reject".
    if (s.dialect == JingleRequest::Dialect::Jingle) {
        XmlElement end = element(s, "session-terminate");
        end.addChild(XmlElement("reason")).addChild(XmlElement("decline"));
        send(s, std::move(end));
    } else {
        send(s, element(s, "reject"));
    }
    sessions_.erase(it);
}

bool JingleResponder::HandleStanza(const XmlElement& iq) {
    JingleRequest request;
    if (!readJingleRequest(iq, request)) return false;
    const std::string peer = iq.attr("from");
    // With the sender in the key, two devices may use the same sid, and a request reaches only a
    // session that its own full address initiated.
    const std::string key = peer + "\n" + request.sid;
    // The result goes out before anything this request leads to (the accept
    // above all): a strict initiator takes nothing before it.
    XmlElement ack("iq");
    ack.setAttr("type", "result");
    ack.setAttr("id", iq.attr("id"));
    ack.setAttr("to", peer);
    client_.SendStanza(std::move(ack));

    auto it = sessions_.find(key);
    switch (request.action) {
        case JingleRequest::Action::Initiate: {
            // A repeated initiate has had its result and must not replace the running session; one
            // without a sender leaves nobody to answer.
            if (it != sessions_.end() || peer.empty()) return true;
            // Counting by bare address gives all devices of an account one shared allowance.
            // Senders whose address does not parse all get the empty account and share one too.
            const std::string account = buzz::Jid(peer).BareStr();
            if (!admit(account)) {
                JINGLE_TRACE(DBG_LEVEL_WARN, "too many unanswered tunnels, initiate ignored, peer: %.1023s", peer.c_str());
                return true;
            }
            auto s = std::make_shared<Session>();
            s->dialect = request.dialect;
            s->transportElement = request.transportElement;
            s->since = os::machine().clock().now();
            s->key = key;
            s->sid = request.sid;
            s->peer = peer;
            s->account = account;
            // Kept because the session elements sent later name the initiator; the sender stands
            // in when the initiate left it out.
            s->initiator = request.initiator.empty() ? peer : request.initiator;
            s->contentName = request.contentName.empty() ? "tunnel" : request.contentName;
            s->description = request.description;
            s->early = std::move(request.candidates);
            // Stored before the listener is told, because decline and terminate find the session
            // through this map.
            sessions_[key] = s;
            // The handle lives only for this call, so the listener must accept or decline before
            // it returns. With neither, the session stays unanswered until the device ends it or
            // admit drops it.
            Tunnel tunnel(*this, s);
            if (SignalIncomingTunnel) SignalIncomingTunnel(buzz::Jid(peer), s->description, tunnel);
            return true;
        }
        case JingleRequest::Action::TransportInfo:
            if (it == sessions_.end()) return true;
            // Before the accept, candidates wait in early, and a batch is taken whole or dropped
            // whole: with 30 held, a batch of 3 is dropped but a later batch of 2 still fits the
            // limit of 32.
            if (it->second->stream) {
                it->second->stream->AddRemoteCandidates(request.candidates);
            } else if (it->second->early.size() + request.candidates.size() <= kMaxEarlyCandidates) {
                auto& early = it->second->early;
                early.insert(early.end(), request.candidates.begin(), request.candidates.end());
            }
            return true;
        case JingleRequest::Action::Terminate:
            if (it == sessions_.end()) return true;
            // Terminate does not call onLocalClose, so no terminate goes back to the device that
            // ended the session.
            if (it->second->stream) it->second->stream->Terminate();
            sessions_.erase(it);
            return true;
        // Other actions change nothing, but the device has already had its result.
        default:
            return true;
    }
}

}  // namespace xmpp
