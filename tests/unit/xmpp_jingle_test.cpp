/*
 * Turns offers, candidates and server lists written as literal XML into plain structures, then
 * checks what the session, the stream and the responder do with them. The reading tests pass
 * parseStanza's result straight to the xmpp readers. The later ones build real objects: a session
 * given two server lists in turn, a stream that shares its context, and a responder driven by a
 * manual clock. That clock is set on the process-wide simulated machine, so the test that installs
 * it puts the system clock back at its end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/clock.h"
#include "os/sim/sim_machine.h"
#include "xmpp/jingle_info.h"
#include "xmpp/jingle_responder.h"
#include "support/stanza_parse.h"
#include "xmpp/xmpp_client.h"
#include "xmpp/zk_xmpp_lib.h"

namespace {


// Used both in string concatenation and as the %s argument of snprintf, so one candidate is read
// under both dialects.
constexpr const char* kCandidate =
    "<candidate name='tcp' address='127.0.0.1' port='4000' preference='1.0' username='U1' password='P1' "
    "protocol='udp' generation='0' type='local' network='0'/>";

TEST(JingleRead, InitiateAndTransportInfoInBothDialects) {
    xmpp::JingleRequest j;
    ASSERT_TRUE(xmpp::readJingleRequest(
        parseStanza(std::string("<iq type='set' from='a@b/d'><jingle xmlns='urn:xmpp:jingle:1' action='session-initiate' "
                          "sid='s1' initiator='a@b/d'><content name='tunnel' creator='initiator'>"
                          "<description xmlns='http://www.google.com/talk/tunnel'><type>nuvari_tunnel_0_1</type>"
                          "</description><transport xmlns='http://www.google.com/transport/p2p'>") +
              kCandidate + "</transport></content></jingle></iq>"),
        j));
    EXPECT_EQ(j.dialect, xmpp::JingleRequest::Dialect::Jingle);
    EXPECT_EQ(j.action, xmpp::JingleRequest::Action::Initiate);
    EXPECT_EQ(j.sid, "s1");
    // The description is the text of the inner type element, not the namespace of the description
    // element around it.
    EXPECT_EQ(j.description, "nuvari_tunnel_0_1");
    ASSERT_EQ(j.candidates.size(), 1u);
    EXPECT_EQ(j.candidates[0].port, 4000);

    // Candidates may sit directly under the session or inside a transport element, under two
    // different type values; both forms must read as TransportInfo. The strings are printf formats
    // with one %s each.
    for (const char* form : {"<session xmlns='http://www.google.com/session' type='candidates' id='g1' initiator='a@b/d'>%s</session>",
                             "<session xmlns='http://www.google.com/session' type='transport-info' id='g1' initiator='a@b/d'>"
                             "<transport xmlns='http://www.google.com/transport/p2p'>%s</transport></session>"}) {
        char body[1024];
        std::snprintf(body, sizeof body, form, kCandidate);
        xmpp::JingleRequest g;
        ASSERT_TRUE(xmpp::readJingleRequest(parseStanza(std::string("<iq type='set'>") + body + "</iq>"), g)) << form;
        EXPECT_EQ(g.dialect, xmpp::JingleRequest::Dialect::Google);
        EXPECT_EQ(g.action, xmpp::JingleRequest::Action::TransportInfo);
        ASSERT_EQ(g.candidates.size(), 1u);
        EXPECT_EQ(g.candidates[0].username, "U1");
    }
    xmpp::JingleRequest none;
    // This stanza has a session id, but it is a get and names no action.
    EXPECT_FALSE(xmpp::readJingleRequest(parseStanza("<iq type='get'><jingle xmlns='urn:xmpp:jingle:1' sid='x'/></iq>"), none));
    EXPECT_FALSE(xmpp::readJingleRequest(parseStanza("<iq type='set'><jingle xmlns='urn:xmpp:jingle:1' action='session-initiate'/></iq>"), none))
        << "no session id";
}

TEST(JingleRead, MalformedCandidatesAreLeftOut) {
    // The rows vary one short candidate: port 0, a port above 65535, digits followed by a letter,
    // an empty address, no username, another protocol, and a negative generation.
    const char* bad[] = {
        "<candidate address='1.2.3.4' port='0' username='u' protocol='udp'/>",
        "<candidate address='1.2.3.4' port='70000' username='u' protocol='udp'/>",
        "<candidate address='1.2.3.4' port='12x' username='u' protocol='udp'/>",
        "<candidate address='' port='1' username='u' protocol='udp'/>",
        "<candidate address='1.2.3.4' port='1' protocol='udp'/>",
        "<candidate address='1.2.3.4' port='1' username='u' protocol='ssltcp'/>",
        "<candidate address='1.2.3.4' port='1' username='u' protocol='udp' generation='-1'/>",
    };
    // One candidate per transport, so an empty result can only mean that this row was left out.
    for (const char* c : bad) {
        const auto got = xmpp::readCandidates(parseStanza(std::string("<transport>") + c + "</transport>"));
        EXPECT_TRUE(got.empty()) << c;
    }
}

TEST(JingleInfo, ServersAndTokenAreHandedToTheTunnels) {
    xmpp::JingleInfo info;
    ASSERT_TRUE(xmpp::readJingleInfo(
        parseStanza("<iq type='result'><query xmlns='google:jingleinfo'><stun><server host='stun.example' udp='19302'/>"
              "<server host='bad' udp='0'/></stun><relay><token>TOKEN</token><server host='relay.example' "
              "udp='19295' tcp='19294' ssltcp='443'/></relay></query></iq>"),
        info));
    // The second STUN server has port 0 and is dropped, while the good one before it is kept.
    ASSERT_EQ(info.stunAddresses.size(), 1u);
    EXPECT_EQ(info.stunAddresses[0], (std::pair<std::string, int>("stun.example", 19302)));
    EXPECT_EQ(info.relayHosts, std::vector<std::string>{"relay.example"});
    EXPECT_EQ(info.relayToken, "TOKEN");
    xmpp::JingleInfo error;
    EXPECT_FALSE(xmpp::readJingleInfo(parseStanza("<iq type='error'><query xmlns='google:jingleinfo'/></iq>"), error));

    // What the session hands to libnice: an empty STUN list keeps what it had,
    // the token is always replaced.
    ZKXmppLib session;
    session.OnJingleInfo(info.relayToken, info.relayHosts, info.stunAddresses);
    // The empty relay list also leaves the earlier host in place, while the token goes from TOKEN
    // to NEW.
    session.OnJingleInfo("NEW", {}, {});
    const xmpp::IceSettings ice = session.iceSettings();
    EXPECT_EQ(ice.servers.stunHost, "stun.example");
    EXPECT_EQ(ice.servers.stunPort, 19302);
    EXPECT_EQ(ice.servers.relayHost, "relay.example");
    // OnJingleInfo receives relay host names without ports, so the port comes from the constant
    // and not from the 19295 in the reply.
    EXPECT_EQ(ice.servers.relayPort, xmpp::kRelayPort);
    EXPECT_EQ(ice.servers.relayToken, "NEW");
}

TEST(TunnelDescription, SlotNumbersAreCheckedBeforeUse) {
    // Starting at -1 shows that a successful call writes both numbers.
    int number = -1, index = -1;
    EXPECT_TRUE(ZKXmppLib::get_session_stream_info("nuvari_tunnel_3_8", &number, &index));
    EXPECT_EQ(number, 3);
    EXPECT_EQ(index, 8);
    // Index 8 was taken above and 9 is refused here. Two digits, another separator, a missing
    // number, a capital letter and a trailing space fail too, so the whole text has to match.
    for (const char* bad : {"nuvari_tunnel_0_9", "nuvari_tunnel_0_00", "nuvari_tunnel_00_1", "nuvari_tunnel_0-1",
                            "nuvari_tunnel_0_", "nuvari_tunnel_", "", "Nuvari_tunnel_0_1", "nuvari_tunnel_0_1 "})
        EXPECT_FALSE(ZKXmppLib::get_session_stream_info(bad, &number, &index)) << bad;
}

}  // namespace

namespace {

TEST(JingleRead, ACandidatesNetworkMayBeAnInterfaceName) {
    for (const char* network : {"0", "lo", "wlan0", ""}) {
        SCOPED_TRACE(network);
        const auto got = xmpp::readCandidates(parseStanza(
            std::string("<transport><candidate name='tcp' address='10.0.0.2' port='4000' preference='1.0' "
                        "username='U' password='P' protocol='udp' generation='0' type='local' network='") +
            network + "'/></transport>"));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].network, network);
    }
}

// A stream may outlive the session that made it (a writer still holds it):
// the GLib context it runs on stays until the stream itself goes.
TEST(NiceTunnelStreamLife, AStreamKeepsItsContextUntilItGoes) {
    auto nice = std::make_shared<xmpp::NiceContext>();
    // Functions given to this callback are dropped, not queued, so none can keep the stream or its
    // context alive.
    auto stream = std::make_shared<xmpp::NiceTunnelStream>(nice, true, [](std::function<void()>) {});
    xmpp::IceSettings ice;
    ice.localAddresses = {"127.0.0.1"};
    ASSERT_TRUE(stream->Start(ice, [](std::vector<xmpp::P2pCandidate>) {}));
    const std::weak_ptr<xmpp::NiceContext> weak = nice;
    // From here the stream's own reference is what keeps the context alive.
    nice.reset();
    EXPECT_FALSE(weak.expired()) << "held by its stream";
    stream->Detach();
    stream.reset();
    EXPECT_TRUE(weak.expired());
}

// Initiates nobody answers, from however many accounts, never keep the
// account's own device out.
TEST(JingleResponderTable, UnansweredInitiatesAreCappedPerAccountAndExpire) {
    auto clock = std::make_shared<os::ManualClock>();
    os::sim::simMachine().setClock(clock);
    xmpp::XmppClient client;  // never connected: what the responder sends goes nowhere
    xmpp::JingleResponder responder(client, std::make_shared<xmpp::NiceContext>(), [] { return xmpp::IceSettings{}; });
    std::vector<std::string> heard;
    responder.SignalIncomingTunnel = [&](const buzz::Jid& peer, const std::string&, IncomingTunnel&) {
        heard.push_back(peer.Str());  // left pending, as another account's tunnel is
    };
    int sid = 0;
    // Tells whether the signal fired by comparing the count before and after. Every call uses a
    // new sid, so no initiate repeats an earlier session.
    auto initiate = [&](const std::string& from) {
        const size_t before = heard.size();
        responder.HandleStanza(parseStanza("<iq type='set' id='i' from='" + from +
                                           "'><jingle xmlns='urn:xmpp:jingle:1' action='session-initiate' sid='s" +
                                           std::to_string(++sid) + "'/></iq>"));
        return heard.size() > before;
    };
    // The four senders differ only in the resource. The fifth, r9, is refused, so the limit counts
    // the account and not the full address.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(initiate("a@x.test/r" + std::to_string(i)));
    EXPECT_FALSE(initiate("a@x.test/r9")) << "four waiting from one account";
    EXPECT_TRUE(initiate("b@x.test/r"));
    // Many accounts: the oldest waiting initiate makes room.
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(initiate("u" + std::to_string(i) + "@x.test/r")) << i;
    // Time frees an account's share.
    EXPECT_FALSE(initiate("u39@x.test/r2") && initiate("u39@x.test/r3") && initiate("u39@x.test/r4") &&
                 initiate("u39@x.test/r5"));
    // u39 already had one initiate waiting from the loop, so at most three more fit and the chain
    // of four above had to fail. Thirty seconds on the manual clock expire the waiting ones, and
    // r6 is heard.
    clock->advance(std::chrono::seconds(30));
    EXPECT_TRUE(initiate("u39@x.test/r6"));
    os::sim::simMachine().useSystemClock();
}

}  // namespace
