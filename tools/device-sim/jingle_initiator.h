// The device's side of a tunnel: initiates a tunnel session in either
// signalling dialect over a signed-in XmppClient and carries it over a libnice
// agent (controlled), offering only the given local addresses. Its stanzas are
// its own, written as the device's tunnel library writes them, so that a
// misreading shared with the Mac's responder would show: the Mac's accept
// counts only with its dialect's action and only after the result for the
// initiate, and the Mac's candidates only in the form the dialect's peers read.
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "xmpp/nice_tunnel_stream.h"
#include "xmpp/xmpp_client.h"

class JingleInitiator {
public:
    enum class Dialect { Jingle, Google };
    static constexpr const char* kNsJingle = "urn:xmpp:jingle:1";
    static constexpr const char* kNsSession = "http://www.google.com/session";
    static constexpr const char* kNsTunnel = "http://www.google.com/talk/tunnel";
    static constexpr const char* kNsP2p = "http://www.google.com/transport/p2p";

    explicit JingleInitiator(xmpp::XmppClient& client, std::vector<std::string> localAddresses = {"127.0.0.1"})
        : client_(client), localAddresses_(std::move(localAddresses)) {
        std::promise<void> done;
        client_.Post([&] {
            client_.AddStanzaHandler(1, [this](const xmpp::XmlElement& s) { return handle(s); });
            done.set_value();
        });
        done.get_future().wait();
    }
    // A tunnel its user still holds no longer reaches this initiator.
    ~JingleInitiator() {
        for (auto& [sid, e] : tunnels_) e.tunnel->stream->Detach();
    }

    struct Tunnel {
        std::shared_ptr<xmpp::NiceTunnelStream> stream;
        // open: accepted by the Mac and the stream is open.
        std::atomic<bool> open{false}, closed{false}, endedByMac{false};
        // The Mac's accept came before the result for the initiate, or with
        // another action than the dialect's: the tunnel was given up.
        std::atomic<bool> acceptBeforeResult{false};
        std::string sid;
        // Signalling thread only.
        bool resulted = false, accepted = false, streamOpen = false;
        std::function<void(int)> onEvent;
    };

    // Ends the tunnel's session, as the device does when it stops.
    void terminate(const std::shared_ptr<Tunnel>& t) {
        client_.Post([this, sid = t->sid] {
            auto it = tunnels_.find(sid);
            if (it == tunnels_.end()) return;
            send(it->second.to, session(sid, it->second.dialect, "session-terminate", "terminate"));
            forget(sid);
        });
    }

    // Opens a tunnel with this description to the Mac's full JID; onEvent,
    // when given, hears the tunnel's events on the signalling thread (its
    // SE_OPEN once the Mac accepted and the stream opened).
    std::shared_ptr<Tunnel> open(const std::string& to, const std::string& description, Dialect dialect,
                                 std::function<void(int)> onEvent = {}) {
        auto t = std::make_shared<Tunnel>();
        const std::string sid = "dev" + std::to_string(++count_) + "x" + std::to_string(reinterpret_cast<uintptr_t>(this) & 0xffff);
        t->sid = sid;
        t->onEvent = std::move(onEvent);
        t->stream = std::make_shared<xmpp::NiceTunnelStream>(nice_, false,
                                                             [this](std::function<void()> w) { client_.Post(std::move(w)); });
        // The event holds the tunnel while it is delivered: its user may let
        // it go on another thread meanwhile.
        t->stream->SignalEvent = [weak = std::weak_ptr<Tunnel>(t)](talk_base::StreamInterface*, int events, int) {
            const auto tunnel = weak.lock();
            if (!tunnel) return;
            if (events & talk_base::SE_OPEN) tunnel->streamOpen = true;
            if (events & talk_base::SE_CLOSE) tunnel->closed = true;
            deliver(*tunnel, events);
        };
        std::promise<void> done;
        client_.Post([&, t, sid, to, description, dialect] {
            tunnels_[sid] = {t, dialect, to};
            xmpp::IceSettings ice;
            ice.localAddresses = localAddresses_;
            t->stream->Start(ice, [this, sid](std::vector<xmpp::P2pCandidate> local) { sendCandidates(sid, local); });
            sendIq(to, initiateElement(dialect, sid, client_.Jid(), description),
                   [this, sid](const xmpp::XmlElement& reply) {
                       auto it = tunnels_.find(sid);
                       if (it == tunnels_.end() || reply.attr("type") != "result") return;
                       it->second.tunnel->resulted = true;
                   });
            done.set_value();
        });
        done.get_future().wait();
        return t;
    }

    // The session element of a message: jingle (with its action) or the
    // older dialect's session (with its type), from the initiator.
    static xmpp::XmlElement sessionElement(Dialect dialect, const std::string& sid, const std::string& initiator,
                                           const char* jingleAction, const char* googleType) {
        if (dialect == Dialect::Jingle) {
            xmpp::XmlElement j("jingle", kNsJingle);
            j.setAttr("action", jingleAction);
            j.setAttr("initiator", initiator);
            j.setAttr("sid", sid);
            return j;
        }
        xmpp::XmlElement g("session", kNsSession);
        g.setAttr("type", googleType);
        g.setAttr("id", sid);
        g.setAttr("initiator", initiator);
        return g;
    }
    // The offer of a tunnel with its description, in either dialect.
    static xmpp::XmlElement initiateElement(Dialect dialect, const std::string& sid, const std::string& initiator,
                                            const std::string& description) {
        xmpp::XmlElement initiate = sessionElement(dialect, sid, initiator, "session-initiate", "initiate");
        xmpp::XmlElement desc("description", kNsTunnel);
        desc.addChild(xmpp::XmlElement("type")).text = description;
        if (dialect == Dialect::Jingle) {
            xmpp::XmlElement& c = content(initiate);
            c.addChild(std::move(desc));
            c.addChild(xmpp::XmlElement("transport", kNsP2p));
        } else {
            initiate.addChild(std::move(desc));
        }
        return initiate;
    }
    // The tunnel's content element, added to a jingle element.
    static xmpp::XmlElement& content(xmpp::XmlElement& jingle) {
        xmpp::XmlElement& c = jingle.addChild(xmpp::XmlElement("content"));
        c.setAttr("creator", "initiator");
        c.setAttr("name", "tunnel");
        return c;
    }

private:
    struct Entry {
        std::shared_ptr<Tunnel> tunnel;
        Dialect dialect;
        std::string to;
    };

    static void deliver(Tunnel& t, int events) {
        const bool wasOpen = t.open;
        t.open = t.accepted && t.streamOpen && !t.closed;
        int e = events & ~talk_base::SE_OPEN;
        if (t.open && !wasOpen) e |= talk_base::SE_OPEN;
        if (!t.accepted && !(events & talk_base::SE_CLOSE)) return;
        if (e && t.onEvent) t.onEvent(e);
    }

    xmpp::XmlElement session(const std::string& sid, Dialect dialect, const char* jingleAction, const char* googleType) {
        return sessionElement(dialect, sid, client_.Jid(), jingleAction, googleType);
    }

    // The interface that holds an address, as the device's tunnel library
    // names a candidate's network.
    static std::string interfaceOf(const std::string& address) {
        std::string name = "0";
        ifaddrs* all = nullptr;
        if (getifaddrs(&all) != 0) return name;
        for (ifaddrs* i = all; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            if (address == text) {
                name = i->ifa_name;
                break;
            }
        }
        freeifaddrs(all);
        return name;
    }

    void sendCandidates(const std::string& sid, const std::vector<xmpp::P2pCandidate>& local) {
        auto it = tunnels_.find(sid);
        if (it == tunnels_.end()) return;
        const Entry& e = it->second;
        xmpp::XmlElement info = session(sid, e.dialect, "transport-info", "candidates");
        xmpp::XmlElement* into = &info;
        if (e.dialect == Dialect::Jingle) into = &content(info).addChild(xmpp::XmlElement("transport", kNsP2p));
        for (const auto& c : local) {
            xmpp::XmlElement& x = into->addChild(xmpp::XmlElement("candidate"));
            x.setAttr("name", "tcp");
            x.setAttr("address", c.address);
            x.setAttr("port", std::to_string(c.port));
            x.setAttr("preference", c.preference);
            x.setAttr("username", c.username);
            x.setAttr("password", c.password);
            x.setAttr("protocol", "udp");
            x.setAttr("generation", "0");
            x.setAttr("type", c.type);
            x.setAttr("network", interfaceOf(c.address));
        }
        send(e.to, std::move(info));
    }

    // The Mac's candidates where its dialect puts them.
    static std::vector<xmpp::P2pCandidate> candidatesOf(const xmpp::XmlElement& session, Dialect dialect) {
        const xmpp::XmlElement* from = &session;
        if (dialect == Dialect::Jingle) {
            const xmpp::XmlElement* c = session.child("content");
            from = c ? c->child("transport", kNsP2p) : nullptr;
        }
        std::vector<xmpp::P2pCandidate> out;
        if (!from) return out;
        for (const auto& x : from->children) {
            if (x.name != "candidate") continue;
            xmpp::P2pCandidate c;
            c.address = x.attr("address");
            c.port = std::atoi(x.attr("port").c_str());
            c.preference = x.attr("preference");
            c.username = x.attr("username");
            c.password = x.attr("password");
            c.type = x.attr("type");
            if (c.port > 0 && c.port < 65536 && !c.address.empty() && !c.username.empty()) out.push_back(c);
        }
        return out;
    }

    void sendIq(const std::string& to, xmpp::XmlElement p, xmpp::XmppClient::IqReply onReply) {
        xmpp::XmlElement iq("iq");
        iq.setAttr("type", "set");
        iq.setAttr("to", to);
        iq.addChild(std::move(p));
        client_.SendIq(std::move(iq), std::move(onReply));
    }
    void send(const std::string& to, xmpp::XmlElement p) { sendIq(to, std::move(p), [](const xmpp::XmlElement&) {}); }

    bool handle(const xmpp::XmlElement& iq) {
        if (iq.name != "iq" || iq.attr("type") != "set") return false;
        const xmpp::XmlElement* j = iq.child("jingle", kNsJingle);
        const xmpp::XmlElement* g = iq.child("session", kNsSession);
        if (!j && !g) return false;
        xmpp::XmlElement ack("iq");
        ack.setAttr("type", "result");
        ack.setAttr("id", iq.attr("id"));
        ack.setAttr("to", iq.attr("from"));
        client_.SendStanza(std::move(ack));
        const xmpp::XmlElement& s = j ? *j : *g;
        auto it = tunnels_.find(j ? s.attr("sid") : s.attr("id"));
        if (it == tunnels_.end() || iq.attr("from") != it->second.to) return true;
        Tunnel& t = *it->second.tunnel;
        const Dialect dialect = it->second.dialect;
        const std::string action = j ? s.attr("action") : s.attr("type");
        const bool jingle = dialect == Dialect::Jingle;
        if ((j != nullptr) != jingle) return true;  // not this session's dialect
        if (action == (jingle ? "session-accept" : "accept")) {
            if (!t.resulted) {
                // A strict initiator takes no accept before the result.
                t.acceptBeforeResult = true;
                send(it->second.to, session(t.sid, dialect, "session-terminate", "terminate"));
                endByMac(t);
                forget(t.sid);
                return true;
            }
            t.accepted = true;
            for (const auto& c : pending_[t.sid]) t.stream->AddRemoteCandidates(c);
            pending_.erase(t.sid);
            deliver(t, 0);
        } else if (action == (jingle ? "transport-info" : "candidates")) {
            auto candidates = candidatesOf(s, dialect);
            if (t.accepted) t.stream->AddRemoteCandidates(candidates);
            else pending_[t.sid].push_back(std::move(candidates));
        } else if (action == (jingle ? "session-terminate" : "terminate") || (!jingle && action == "reject")) {
            endByMac(t);
            forget(t.sid);
        }
        return true;
    }
    // An ended session's stream goes when its user lets it go.
    void forget(std::string sid) {
        auto it = tunnels_.find(sid);
        if (it == tunnels_.end()) return;
        it->second.tunnel->stream->Detach();
        tunnels_.erase(it);
        pending_.erase(sid);
    }
    static void endByMac(Tunnel& t) {
        t.endedByMac = true;
        // Told as the stream's own close is, so that its user stops; the stream is its user's to close.
        t.closed = true;
        if (t.stream->SignalEvent) t.stream->SignalEvent(t.stream.get(), talk_base::SE_CLOSE, 0);
    }

    xmpp::XmppClient& client_;
    std::vector<std::string> localAddresses_;
    std::shared_ptr<xmpp::NiceContext> nice_ = std::make_shared<xmpp::NiceContext>();
    std::map<std::string, Entry> tunnels_;
    std::map<std::string, std::vector<std::vector<xmpp::P2pCandidate>>> pending_;
    int count_ = 0;
};
