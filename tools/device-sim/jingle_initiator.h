// The device's side of a tunnel: initiates a Jingle tunnel session in either
// dialect over a signed-in XmppClient and carries it over a libnice agent
// (controlled), offering only the given local addresses.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "xmpp/jingle_responder.h"
#include "xmpp/xmpp_client.h"

class JingleInitiator {
public:
    using Dialect = xmpp::JingleRequest::Dialect;

    explicit JingleInitiator(xmpp::XmppClient& client, std::vector<std::string> localAddresses = {"127.0.0.1"})
        : client_(client), localAddresses_(std::move(localAddresses)) {
        std::promise<void> done;
        client_.Post([&] {
            client_.AddStanzaHandler(1, [this](const xmpp::XmlElement& s) { return handle(s); });
            done.set_value();
        });
        done.get_future().wait();
    }

    struct Tunnel {
        std::shared_ptr<xmpp::NiceTunnelStream> stream;
        std::atomic<bool> open{false}, closed{false}, endedByMac{false};
        std::string sid;
    };

    // Ends the tunnel's session, as the device does when it stops.
    void terminate(const std::shared_ptr<Tunnel>& t) {
        client_.Post([this, sid = t->sid] {
            auto it = tunnels_.find(sid);
            if (it == tunnels_.end()) return;
            const bool jingle = it->second.dialect == Dialect::Jingle;
            send(it->second.to, payload(sid, it->second.dialect, jingle ? "session-terminate" : "terminate"));
        });
    }

    // Opens "nuvari_tunnel_0_<slot>" to the Mac's full JID; onEvent, when
    // given, hears the stream's events on the signalling thread.
    std::shared_ptr<Tunnel> open(const std::string& to, const std::string& description, Dialect dialect,
                                 std::function<void(int)> onEvent = {}) {
        auto t = std::make_shared<Tunnel>();
        const std::string sid = "sid" + std::to_string(++count_);
        t->sid = sid;
        t->stream = std::make_shared<xmpp::NiceTunnelStream>(nice_, false,
                                                             [this](std::function<void()> w) { client_.Post(std::move(w)); });
        t->stream->SignalEvent = [raw = t.get(), onEvent](talk_base::StreamInterface*, int events, int) {
            if (events & talk_base::SE_OPEN) raw->open = true;
            if (events & talk_base::SE_CLOSE) raw->closed = true;
            if (onEvent) onEvent(events);
        };
        std::promise<void> done;
        client_.Post([&, t, sid, to, description, dialect] {
            tunnels_[sid] = {t, dialect, to};
            xmpp::IceSettings ice;
            ice.localAddresses = localAddresses_;
            t->stream->Start(ice, [this, sid](std::vector<xmpp::P2pCandidate> local) {
                const auto& e = tunnels_[sid];
                xmpp::XmlElement transport("transport", xmpp::kNsP2p);
                for (auto& c : local) transport.addChild(xmpp::candidateElement(c));
                xmpp::XmlElement info = payload(sid, e.dialect, "transport-info");
                if (e.dialect == Dialect::Jingle) content(info).addChild(std::move(transport));
                else info.addChild(std::move(transport));
                send(e.to, std::move(info));
            });
            xmpp::XmlElement initiate = payload(sid, dialect, dialect == Dialect::Jingle ? "session-initiate" : "initiate");
            xmpp::XmlElement description_("description", xmpp::kNsTunnel);
            description_.addChild(xmpp::XmlElement("type")).text = description;
            if (dialect == Dialect::Jingle) {
                xmpp::XmlElement& c = content(initiate);
                c.addChild(std::move(description_));
                c.addChild(xmpp::XmlElement("transport", xmpp::kNsP2p));
            } else {
                initiate.addChild(std::move(description_));
            }
            send(to, std::move(initiate));
            done.set_value();
        });
        done.get_future().wait();
        return t;
    }

private:
    struct Entry {
        std::shared_ptr<Tunnel> tunnel;
        Dialect dialect;
        std::string to;
    };

    xmpp::XmlElement payload(const std::string& sid, Dialect dialect, const char* action) {
        return xmpp::sessionElement(dialect, sid, client_.Jid(), action);
    }
    static xmpp::XmlElement& content(xmpp::XmlElement& jingle) {
        xmpp::XmlElement& c = jingle.addChild(xmpp::XmlElement("content"));
        c.setAttr("name", "tunnel");
        c.setAttr("creator", "initiator");
        return c;
    }
    void send(const std::string& to, xmpp::XmlElement p) {
        xmpp::XmlElement iq("iq");
        iq.setAttr("type", "set");
        iq.setAttr("to", to);
        iq.addChild(std::move(p));
        client_.SendIq(std::move(iq), [](const xmpp::XmlElement&) {});
    }
    bool handle(const xmpp::XmlElement& iq) {
        xmpp::JingleRequest r;
        if (!xmpp::readJingleRequest(iq, r)) return false;
        xmpp::XmlElement ack("iq");
        ack.setAttr("type", "result");
        ack.setAttr("id", iq.attr("id"));
        ack.setAttr("to", iq.attr("from"));
        client_.SendStanza(std::move(ack));
        auto it = tunnels_.find(r.sid);
        if (it == tunnels_.end()) return true;
        if (r.action == xmpp::JingleRequest::Action::TransportInfo) it->second.tunnel->stream->AddRemoteCandidates(r.candidates);
        if (r.action == xmpp::JingleRequest::Action::Terminate) {
            it->second.tunnel->endedByMac = true;
            // Told as the stream's own close is, so that its user stops; the stream is its user's to close.
            const auto& stream = it->second.tunnel->stream;
            if (stream->SignalEvent) stream->SignalEvent(stream.get(), talk_base::SE_CLOSE, 0);
        }
        lastAnswerDialect = r.dialect;
        return true;
    }

    xmpp::XmppClient& client_;
    std::vector<std::string> localAddresses_;
    xmpp::NiceContext nice_;
    std::map<std::string, Entry> tunnels_;
    int count_ = 0;

public:
    std::atomic<Dialect> lastAnswerDialect{Dialect::Jingle};
};
