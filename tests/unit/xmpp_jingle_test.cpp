#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "xmpp/jingle_info.h"
#include "xmpp/jingle_responder.h"
#include "support/stanza_parse.h"
#include "xmpp/zk_xmpp_lib.h"

namespace {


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
    EXPECT_EQ(j.description, "nuvari_tunnel_0_1");
    ASSERT_EQ(j.candidates.size(), 1u);
    EXPECT_EQ(j.candidates[0].port, 4000);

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
    EXPECT_FALSE(xmpp::readJingleRequest(parseStanza("<iq type='get'><jingle xmlns='urn:xmpp:jingle:1' sid='x'/></iq>"), none));
    EXPECT_FALSE(xmpp::readJingleRequest(parseStanza("<iq type='set'><jingle xmlns='urn:xmpp:jingle:1' action='session-initiate'/></iq>"), none))
        << "no session id";
}

TEST(JingleRead, MalformedCandidatesAreLeftOut) {
    const char* bad[] = {
        "<candidate address='1.2.3.4' port='0' username='u' protocol='udp'/>",
        "<candidate address='1.2.3.4' port='70000' username='u' protocol='udp'/>",
        "<candidate address='1.2.3.4' port='12x' username='u' protocol='udp'/>",
        "<candidate address='' port='1' username='u' protocol='udp'/>",
        "<candidate address='1.2.3.4' port='1' protocol='udp'/>",
        "<candidate address='1.2.3.4' port='1' username='u' protocol='ssltcp'/>",
        "<candidate address='1.2.3.4' port='1' username='u' protocol='udp' generation='-1'/>",
    };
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
    session.OnJingleInfo("NEW", {}, {});
    const xmpp::IceSettings ice = session.iceSettings();
    EXPECT_EQ(ice.servers.stunHost, "stun.example");
    EXPECT_EQ(ice.servers.stunPort, 19302);
    EXPECT_EQ(ice.servers.relayHost, "relay.example");
    EXPECT_EQ(ice.servers.relayPort, xmpp::kRelayPort);
    EXPECT_EQ(ice.servers.relayToken, "NEW");
}

TEST(TunnelDescription, SlotNumbersAreCheckedBeforeUse) {
    int number = -1, index = -1;
    EXPECT_TRUE(ZKXmppLib::get_session_stream_info("nuvari_tunnel_3_8", &number, &index));
    EXPECT_EQ(number, 3);
    EXPECT_EQ(index, 8);
    for (const char* bad : {"nuvari_tunnel_0_9", "nuvari_tunnel_0_00", "nuvari_tunnel_00_1", "nuvari_tunnel_0-1",
                            "nuvari_tunnel_0_", "nuvari_tunnel_", "", "Nuvari_tunnel_0_1", "nuvari_tunnel_0_1 "})
        EXPECT_FALSE(ZKXmppLib::get_session_stream_info(bad, &number, &index)) << bad;
}

}  // namespace
