#include "jingle_responder.h"

#include "trace/trace.h"
#include "xmpp_client.h"

namespace xmpp {

namespace {
constexpr size_t kMaxSessions = 32;

JingleRequest::Action jingleAction(const std::string& a) {
    if (a == "session-initiate") return JingleRequest::Action::Initiate;
    if (a == "transport-info") return JingleRequest::Action::TransportInfo;
    if (a == "session-terminate") return JingleRequest::Action::Terminate;
    return JingleRequest::Action::Other;
}

JingleRequest::Action googleAction(const std::string& t) {
    if (t == "initiate") return JingleRequest::Action::Initiate;
    if (t == "transport-info" || t == "candidates") return JingleRequest::Action::TransportInfo;
    if (t == "terminate" || t == "reject") return JingleRequest::Action::Terminate;
    return JingleRequest::Action::Other;
}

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
        addCandidates(s->child("transport", kNsP2p), out);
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

struct JingleResponder::Session {
    JingleRequest::Dialect dialect;
    std::string key, sid, peer, initiator, contentName, description;
    std::shared_ptr<NiceTunnelStream> stream;
    std::vector<P2pCandidate> early;  // remote candidates that came before the accept
};

class JingleResponder::Tunnel : public IncomingTunnel {
public:
    Tunnel(JingleResponder& r, std::shared_ptr<Session> s) : responder_(r), session_(std::move(s)) {}
    std::shared_ptr<talk_base::StreamInterface> AcceptTunnel() override {
        responder_.accept(*session_);
        return session_->stream;
    }
    void DeclineTunnel() override { responder_.decline(session_->key); }

private:
    JingleResponder& responder_;
    std::shared_ptr<Session> session_;
};

JingleResponder::JingleResponder(XmppClient& client, NiceContext& nice, std::function<IceSettings()> ice)
    : client_(client), nice_(nice), ice_(std::move(ice)) {}

JingleResponder::~JingleResponder() = default;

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
    client_.SendIq(std::move(iq), [](const XmlElement&) {});
}

void JingleResponder::accept(Session& s) {
    if (s.stream) return;
    const bool jingle = s.dialect == JingleRequest::Dialect::Jingle;
    s.stream = std::make_shared<NiceTunnelStream>(nice_, true, [this](std::function<void()> work) { client_.Post(std::move(work)); });
    const std::string key = s.key;
    const bool started = s.stream->Start(ice_(), [this, key](std::vector<P2pCandidate> local) {
        auto it = sessions_.find(key);
        if (it == sessions_.end() || local.empty()) return;
        const Session& session = *it->second;
        XmlElement info = element(session, "transport-info");
        XmlElement transport("transport", kNsP2p);
        for (auto& c : local) transport.addChild(candidateElement(c));
        if (session.dialect == JingleRequest::Dialect::Jingle) {
            XmlElement& content = info.addChild(XmlElement("content"));
            content.setAttr("name", session.contentName);
            content.setAttr("creator", "initiator");
            content.addChild(std::move(transport));
        } else {
            info.addChild(std::move(transport));
        }
        send(session, std::move(info));
    });
    s.stream->onLocalClose = [this, key] { terminate(key); };
    if (!started) {
        DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, __FUNCTION__, __LINE__, 1, "tunnel transport not started");
        s.stream->Terminate();
        return;
    }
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
        answer.addChild(XmlElement("transport", kNsP2p));
    }
    send(s, std::move(answer));
    s.stream->AddRemoteCandidates(s.early);
    s.early.clear();
}

void JingleResponder::terminate(const std::string& key) {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    const Session& s = *it->second;
    send(s, element(s, s.dialect == JingleRequest::Dialect::Jingle ? "session-terminate" : "terminate"));
    sessions_.erase(it);
}

void JingleResponder::decline(const std::string& key) {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    const Session& s = *it->second;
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
    const std::string key = peer + "\n" + request.sid;
    XmlElement ack("iq");
    ack.setAttr("type", "result");
    ack.setAttr("id", iq.attr("id"));
    ack.setAttr("to", peer);
    client_.SendStanza(std::move(ack));

    auto it = sessions_.find(key);
    switch (request.action) {
        case JingleRequest::Action::Initiate: {
            if (it != sessions_.end() || sessions_.size() >= kMaxSessions || peer.empty()) return true;
            auto s = std::make_shared<Session>();
            s->dialect = request.dialect;
            s->key = key;
            s->sid = request.sid;
            s->peer = peer;
            s->initiator = request.initiator.empty() ? peer : request.initiator;
            s->contentName = request.contentName.empty() ? "tunnel" : request.contentName;
            s->description = request.description;
            s->early = std::move(request.candidates);
            sessions_[key] = s;
            Tunnel tunnel(*this, s);
            if (SignalIncomingTunnel) SignalIncomingTunnel(buzz::Jid(peer), s->description, tunnel);
            return true;
        }
        case JingleRequest::Action::TransportInfo:
            if (it == sessions_.end()) return true;
            if (it->second->stream) {
                it->second->stream->AddRemoteCandidates(request.candidates);
            } else if (it->second->early.size() + request.candidates.size() <= 32) {
                auto& early = it->second->early;
                early.insert(early.end(), request.candidates.begin(), request.candidates.end());
            }
            return true;
        case JingleRequest::Action::Terminate:
            if (it == sessions_.end()) return true;
            if (it->second->stream) it->second->stream->Terminate();
            sessions_.erase(it);
            return true;
        default:
            return true;
    }
}

}  // namespace xmpp
