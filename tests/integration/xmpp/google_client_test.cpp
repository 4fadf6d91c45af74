// The Internet client session on a real sign-in: tunnels handed to the session
// as the Jingle responder hands them, carried here by in-memory streams.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "client.h"
#include "code_guard.h"
#include "global.h"
#include "virtual_display.h"
#include "jingle_initiator.h"
#include "lifecycle.h"
#include "loop_socket.h"
#include "notification.h"
#include "os/clock.h"
#include "packet_sender.h"
#include "session_end.h"
#include "session_watch.h"
#include "support/clock_mover.h"
#include "support/engine_fixture.h"
#include "support/eventually.h"
#include "support/prosody_server.h"
#include "support/skipping_clock.h"
#include "support/test_device.h"
#include "ui_request.h"
#include "user_setting.h"
#include "xmpp/google_session.h"
#include "xmpp/jingle_info.h"

namespace {

using namespace std::chrono_literals;
using talk_base::StreamInterface;

// A tunnel stream: what the device sent waits in `inbound`; what the Mac
// writes lands in `outbound`, up to `room` bytes (then writes block).
class MemoryStream : public StreamInterface {
public:
    talk_base::StreamState GetState() const override {
        std::lock_guard<std::mutex> g(m);
        return state;
    }
    talk_base::StreamResult Read(void* buffer, size_t length, size_t* read) override {
        std::lock_guard<std::mutex> g(m);
        const size_t n = std::min(length, inbound.size());
        std::copy_n(inbound.begin(), n, static_cast<uint8_t*>(buffer));
        inbound.erase(inbound.begin(), inbound.begin() + static_cast<long>(n));
        *read = n;
        return n ? talk_base::SR_SUCCESS : talk_base::SR_BLOCK;
    }
    talk_base::StreamResult Write(const void* data, size_t length, size_t* written) override {
        std::lock_guard<std::mutex> g(m);
        if (state == talk_base::SS_CLOSED) return talk_base::SR_EOS;
        const size_t n = std::min(length, room);
        outbound.insert(outbound.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
        room -= n;
        *written = n;
        return n ? talk_base::SR_SUCCESS : talk_base::SR_BLOCK;
    }
    void Close() override {
        std::lock_guard<std::mutex> g(m);
        state = talk_base::SS_CLOSED;
    }
    void arrive(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> g(m);
        inbound.insert(inbound.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> sent() {
        std::lock_guard<std::mutex> g(m);
        return outbound;
    }
    void raise(int events) {
        if (events & talk_base::SE_OPEN) {
            std::lock_guard<std::mutex> g(m);
            state = talk_base::SS_OPEN;
        }
        if (SignalEvent) SignalEvent(this, events, 0);
    }
    bool closed() const { return GetState() == talk_base::SS_CLOSED; }

    mutable std::mutex m;
    talk_base::StreamState state = talk_base::SS_OPENING;
    std::deque<uint8_t> inbound;
    std::vector<uint8_t> outbound;
    size_t room = 1 << 24;
};

class Tunnel : public IncomingTunnel {
public:
    std::shared_ptr<StreamInterface> AcceptTunnel() override {
        accepted = true;
        return stream;
    }
    void DeclineTunnel() override { declined = true; }
    std::shared_ptr<MemoryStream> stream = std::make_shared<MemoryStream>();
    bool accepted = false, declined = false;
};

constexpr const char* kDevice = "tester@nuvari.test/device";

// The bytes hold a RESPONSE packet of this minor type (whatever came before it).
bool holdsResponse(const std::vector<uint8_t>& bytes, uint16_t minor) {
    for (size_t at = 0; at + __MIRVEL_HEADER::kSize <= bytes.size();) {
        const uint16_t major = bytes[at + 2] | bytes[at + 3] << 8;
        const uint16_t got = bytes[at + 4] | bytes[at + 5] << 8;
        const uint32_t size = bytes[at + 6] | bytes[at + 7] << 8 | bytes[at + 8] << 16 | uint32_t(bytes[at + 9]) << 24;
        if (major == MIRVEL_MAJOR_RESPONSE && got == minor) return true;
        at += __MIRVEL_HEADER::kSize + size;
    }
    return false;
}

// True once the Mac has read all that the client sent before: its answer to
// a ping (an error: it handles none) comes after all of it.
bool macHasRead(xmpp::XmppClient& client) {
    auto answered = std::make_shared<std::promise<void>>();
    client.Post([&client, answered] {
        xmpp::XmlElement ping("iq");
        ping.setAttr("type", "get");
        ping.setAttr("to", "tester@nuvari.test/nuvari");
        ping.addChild(xmpp::XmlElement("ping", "urn:xmpp:ping"));
        client.SendIq(std::move(ping), [answered](const xmpp::XmlElement&) { answered->set_value(); });
    });
    return answered->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

class GoogleClientTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (HasFatalFailure()) return;
        const std::string failed = server.start();
        ASSERT_TRUE(failed.empty()) << failed;
        beforeStartup();
        ASSERT_EQ(NuvariCore_Startup(), 0);
        _NUVARI_UI_REQUEST_USER_SETTING setting{};
        setting.ScreenMode = 2;
        setting.ScreenBitrate = -1;
        bool changed = false;
        ASSERT_EQ(NuvariCore_SetUserSetting(&setting, &changed), 0);
        NuvariCore_RegisterNotification(NotificationRecorder::callback);
        NuvariCore_GoogleSetServer("127.0.0.1", server.caFile().c_str());
        // Loopback only: no check ever goes to another address.
        NuvariCore_GoogleSetIceAddresses({"127.0.0.1"});
        ASSERT_EQ(NuvariCore_GoogleOAuth2Login("tester@nuvari.test", ProsodyServer::kToken), 0);
        ASSERT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS, 1));
        session = Global.Xmpp.m_pXmppLib.load();
        client = NuvariCore_Google_ClientContext();
        ASSERT_TRUE(session && client);
        ASSERT_EQ(client->ClientNetworkType, CLIENT_NETWORK_GOOGLE);
    }
    void TearDown() override {
        NuvariCore_GoogleLogout();
        EngineFixture::TearDown();
    }
    // What a test sets up before the engine starts (its clock).
    virtual void beforeStartup() {}
    static size_t count(NUVARI_NOTI_SUBTYPE subType) {
        size_t n = 0;
        for (const auto& r : NotificationRecorder::instance().received()) n += r.subType == subType;
        return n;
    }
    static bool waitNoti(NUVARI_NOTI_SUBTYPE subType, size_t n) {
        for (int i = 0; i < 500 && count(subType) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count(subType) >= n;
    }
    Tunnel& offer(int slot, const char* from = kDevice) {
        tunnels.push_back(std::make_unique<Tunnel>());
        session->OnIncomingTunnel(buzz::Jid(from), "nuvari_tunnel_0_" + std::to_string(slot), *tunnels.back());
        return *tunnels.back();
    }
    // Both engine tunnels accepted and open: the client is ready.
    std::pair<Tunnel*, Tunnel*> openBoth() {
        Tunnel& a = offer(0);
        Tunnel& b = offer(1);
        a.stream->raise(talk_base::SE_OPEN);
        b.stream->raise(talk_base::SE_OPEN);
        return {&a, &b};
    }
    static bool answeredPing(MemoryStream& stream) { return holdsResponse(stream.sent(), MIRVEL_MINOR_CHKCONNECTION); }

    ProsodyServer server;
    ZKXmppLib* session = nullptr;
    std::shared_ptr<_CLIENT_CONTEXT> client;
    std::vector<std::unique_ptr<Tunnel>> tunnels;
};

TEST_F(GoogleClientTest, TunnelDescriptionsAndPeersAreChecked) {
    struct Case {
        const char* description;
        bool accepted;
    } cases[] = {{"nuvari_tunnel_0_9", false}, {"nuvari_tunnel_0_10", false}, {"nuvari_tunnel_0_-1", false},
                 {"nuvari_tunnel_x_1", false}, {"nuvari_tunnel_0_", false},   {"other_tunnel_0_1", false},
                 {"nuvari_tunnel_0_8", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        Tunnel t;
        session->OnIncomingTunnel(buzz::Jid(kDevice), c.description, t);
        EXPECT_EQ(t.accepted, c.accepted);
        EXPECT_EQ(t.declined, !c.accepted);
    }
    // Another account: neither accepted nor declined.
    Tunnel& foreign = offer(0, "someone@else.test/device");
    EXPECT_FALSE(foreign.accepted || foreign.declined);
    // Another device of the account while this one holds slot 8.
    Tunnel& other = offer(0, "tester@nuvari.test/tablet");
    EXPECT_TRUE(other.declined);
    EXPECT_EQ(session->stream_write(8, "x", 1), 0) << "accepted, not open yet";
    // The same slot twice: declined, and every slot is freed.
    Tunnel again;
    session->OnIncomingTunnel(buzz::Jid(kDevice), "nuvari_tunnel_0_8", again);
    EXPECT_TRUE(again.declined);
    EXPECT_EQ(session->stream_write(8, "x", 1), -1);
    EXPECT_EQ(session->stream_close(8), -1);
    EXPECT_TRUE(traced("streamIndex: 8, not opened"));
}

TEST_F(GoogleClientTest, OpenTunnelsMakeTheClientReadyAndItsRequestsAreAnswered) {
    Tunnel& a = offer(0);
    Tunnel& b = offer(1);
    // A request that arrives before the client is ready is not lost.
    a.stream->arrive(wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CHKCONNECTION, {}));
    a.stream->raise(talk_base::SE_OPEN | talk_base::SE_READ);
    EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
    b.stream->raise(talk_base::SE_OPEN);
    EXPECT_EQ(client->ClientState, CLIENT_STATE_READY);
    EXPECT_TRUE(eventually([&] { return answeredPing(*a.stream); }));
    // Later data wakes the reader.
    a.stream->outbound.clear();
    a.stream->arrive(wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CHKCONNECTION, {}));
    a.stream->raise(talk_base::SE_READ);
    EXPECT_TRUE(eventually([&] { return answeredPing(*a.stream); }));
    EXPECT_EQ(session->stream_write(0, "", 0), 0);
}

TEST_F(GoogleClientTest, AClosedTunnelEndsTheClientAndNewTunnelsBringItBack) {
    auto [a, b] = openBoth();
    ASSERT_EQ(client->ClientState, CLIENT_STATE_READY);
    // The device's stop request takes the client out of the list.
    NuvariCore_Client_Remove(client);
    b->stream->raise(talk_base::SE_CLOSE);
    EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_TRUE(a->stream->closed());
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP, 1));
    EXPECT_EQ(session->stream_write(0, "x", 1), -1);

    auto [c, d] = openBoth();
    EXPECT_TRUE(c->accepted && d->accepted);
    EXPECT_EQ(client->ClientState, CLIENT_STATE_READY);
    EXPECT_EQ(NuvariCore_Client_Find(client->ClientID), client) << "the client is in the list again";
    c->stream->arrive(wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CHKCONNECTION, {}));
    c->stream->raise(talk_base::SE_READ);
    EXPECT_TRUE(eventually([&] { return answeredPing(*c->stream); }));
}

// The RESPONSE packets of this minor type the bytes hold, read by the header's layout.
size_t responses(const std::vector<uint8_t>& bytes, uint16_t minor) {
    size_t n = 0;
    for (size_t at = 0; at + __MIRVEL_HEADER::kSize <= bytes.size();) {
        const uint16_t major = bytes[at + 2] | bytes[at + 3] << 8;
        const uint16_t got = bytes[at + 4] | bytes[at + 5] << 8;
        const uint32_t size = bytes[at + 6] | bytes[at + 7] << 8 | bytes[at + 8] << 16 | uint32_t(bytes[at + 9]) << 24;
        n += major == MIRVEL_MAJOR_RESPONSE && got == minor;
        at += __MIRVEL_HEADER::kSize + size;
    }
    return n;
}

TEST_F(GoogleClientTest, ATunnelStreamIsReadWholeUpToTheLargestPacketTheRingHolds) {
    auto [a, b] = openBoth();
    ASSERT_EQ(client->ClientState, CLIENT_STATE_READY);
    // Pings around data packets as large as a receive ring holds (1 MiB with
    // their header), their payloads made of ping bytes: all there at once, so
    // that every read of the tunnel brings as much as it asks for.
    const auto ping = wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CHKCONNECTION, {});
    std::vector<uint8_t> payload((1u << 20) - 10);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = ping[i % ping.size()];
    const auto largest = wireBytes(MIRVEL_MAJOR_DATA, MIRVEL_DATA_PC_TOUCH_INPUT, payload);
    std::vector<uint8_t> stream;
    size_t pings = 0;
    for (int i = 0; i < 3; ++i) {
        stream.insert(stream.end(), ping.begin(), ping.end());
        stream.insert(stream.end(), largest.begin(), largest.end());
        ++pings;
    }
    const auto last = wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CERTIFICATION, {});
    stream.insert(stream.end(), last.begin(), last.end());
    a->stream->arrive(stream);
    a->stream->raise(talk_base::SE_READ);
    EXPECT_TRUE(eventually([&] { return responses(a->stream->sent(), MIRVEL_MINOR_CERTIFICATION) == 1; }));
    EXPECT_EQ(responses(a->stream->sent(), MIRVEL_MINOR_CHKCONNECTION), pings)
        << "every ping answered once, and nothing else taken for one";
    EXPECT_FALSE(traced("ReadBuffer is full."));
    EXPECT_EQ(client->ClientState, CLIENT_STATE_READY);

    // One byte more than the ring holds: the client ends instead of reading
    // the payload's pings as requests.
    std::vector<uint8_t> huge = {0x01, 0x02, 0x02, 0x00, 0x05, 0x00, 0xF7, 0xFF, 0x0F, 0x00};
    huge.insert(huge.end(), ping.begin(), ping.end());
    a->stream->arrive(huge);
    a->stream->raise(talk_base::SE_READ);
    EXPECT_TRUE(eventually([&] { return client->ClientState == CLIENT_STATE_INITIALIZING; }));
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP, 1));
    EXPECT_TRUE(a->stream->closed() && b->stream->closed());
    EXPECT_TRUE(traced("PacketSize : 1048567 can never fit"));
    EXPECT_EQ(responses(a->stream->sent(), MIRVEL_MINOR_CHKCONNECTION), pings);
}

TEST_F(GoogleClientTest, AStalledTunnelFailsTheWriteAndEndsTheClient) {
    auto clock = std::make_shared<SkippingClock>();
    auto [a, b] = openBoth();
    ASSERT_EQ(client->ClientState, CLIENT_STATE_READY);
    const std::vector<char> packet(3000, 'p');
    EXPECT_EQ(session->stream_write(1, packet.data(), 3000), 3000);
    b->stream->room = 1500;
    os::sim::simMachine().setClock(clock);
    EXPECT_EQ(session->stream_write(1, packet.data(), 3000), -1) << "a packet cut short is no success";
    os::sim::simMachine().useSystemClock();
    EXPECT_GE(clock->elapsed(), std::chrono::seconds(5));
    EXPECT_TRUE(b->stream->closed());
    EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP, 1));
}

TEST_F(GoogleClientTest, TheDeviceGoingAwayEndsTheClient) {
    openBoth();
    ASSERT_EQ(client->ClientState, CLIENT_STATE_READY);
    // Presence from a JID that holds no slot changes nothing.
    buzz::Status other;
    other.jid = buzz::Jid("tester@nuvari.test/tablet");
    other.available = true;
    other.show = buzz::Status::SHOW_AWAY;
    session->OnSignalStatusUpdate(other);
    EXPECT_EQ(client->ClientState, CLIENT_STATE_READY);
    for (int show : {buzz::Status::SHOW_AWAY, buzz::Status::SHOW_NONE}) {
        SCOPED_TRACE(show);
        if (client->ClientState != CLIENT_STATE_READY) openBoth();
        buzz::Status s;
        s.jid = buzz::Jid(kDevice);
        s.available = show != buzz::Status::SHOW_NONE;
        s.show = show;
        session->OnSignalStatusUpdate(s);
        EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
        EXPECT_EQ(session->stream_close(0), -1);
    }
}

TEST_F(GoogleClientTest, SignOutWhileConnectedStopsTheClientThenNotifies) {
    auto [a, b] = openBoth();
    ASSERT_EQ(client->ClientState, CLIENT_STATE_READY);
    const uint32_t id = client->ClientID;
    EXPECT_EQ(NuvariCore_GoogleLogout(), 0);
    EXPECT_EQ(Global.Xmpp.m_pXmppLib.load(), nullptr);
    EXPECT_FALSE(NuvariCore_Google_ClientContext());
    EXPECT_EQ(NuvariCore_Client_Find(id), nullptr);
    EXPECT_TRUE(a->stream->closed() && b->stream->closed());
    ASSERT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS, 1));
    const auto all = NotificationRecorder::instance().received();
    const auto stop = std::find_if(all.begin(), all.end(),
                                   [](const RecordedNotification& n) { return n.subType == NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP; });
    const auto out = std::find_if(all.begin(), all.end(), [](const RecordedNotification& n) {
        return n.subType == NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS;
    });
    EXPECT_LT(stop - all.begin(), out - all.begin());
    // A second sign-in starts afresh.
    ASSERT_EQ(NuvariCore_GoogleOAuth2Login("tester@nuvari.test", ProsodyServer::kToken), 0);
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS, 2));
}

}  // namespace

namespace {

TEST_F(GoogleClientTest, ClosedStatesTellTheApplicationWhatEnded) {
    // After the open stream: signed out; a second close in a row: an error.
    session->OnSignalStateChange(buzz::XmppEngine::STATE_CLOSED);
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS, 1));
    session->OnSignalStateChange(buzz::XmppEngine::STATE_CLOSED);
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR, 1));
    EXPECT_EQ(count(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR), 0u);
    // A sign-in while a session exists leaves it as it is.
    EXPECT_EQ(NuvariCore_GoogleOAuth2Login("tester@nuvari.test", "other"), 0);
    EXPECT_EQ(Global.Xmpp.m_pXmppLib.load(), session);
}

TEST_F(GoogleClientTest, DisconnectingAllClientsEndsTheInternetClientToo) {
    auto [a, b] = openBoth();
    ASSERT_EQ(client->ClientState, CLIENT_STATE_READY);
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL, nullptr), 0);
    EXPECT_TRUE(eventually([&] { return client->ClientState == CLIENT_STATE_INITIALIZING; }));
    EXPECT_TRUE(a->stream->closed() && b->stream->closed());
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP, 1));
}

class GoogleSignInTest : public EngineFixture {};

TEST_F(GoogleSignInTest, RefusedSignInsLeaveNothingBehind) {
    EXPECT_EQ(NuvariCore_GoogleOAuth2Login("tester@nuvari.test", "t"), -1) << "the engine is not running";
    EXPECT_TRUE(traced("error: Global.NuvariCoreState: 0"));
    ASSERT_EQ(NuvariCore_Startup(), 0);
    for (const char* account : {"", "no-node.test", "tester@nuvari.test/resource", "@nuvari.test"}) {
        SCOPED_TRACE(account);
        EXPECT_EQ(NuvariCore_GoogleOAuth2Login(account, "t"), -1);
        // The next sign-in tries again instead of meeting a dead session.
        EXPECT_EQ(Global.Xmpp.m_pXmppLib.load(), nullptr);
    }
    EXPECT_EQ(NuvariCore_GoogleOAuth2Login(nullptr, nullptr), -1);
    EXPECT_EQ(NuvariCore_GoogleLogout(), 0);
    EXPECT_TRUE(traced("m_pXmppLib == NULL"));
}

}  // namespace

namespace {

// The device opens real tunnels through the server: Jingle signalling, libnice
// pseudo-TCP on loopback, in both dialects.
class GoogleTunnelTest : public GoogleClientTest {
protected:
    void SetUp() override {
        GoogleClientTest::SetUp();
        if (HasFatalFailure()) return;
        device = std::make_unique<TunnelPeer>();
        device->client.SignalStateChange = [this](buzz::XmppEngine::State s) { deviceState = s; };
        ASSERT_TRUE(device->client.Start());
        device->client.Connect(account("tester", "device"));
        ASSERT_TRUE(eventually([&] { return deviceState == buzz::XmppEngine::STATE_OPEN; }));
        device->initiator = std::make_unique<JingleInitiator>(device->client);
    }
    void TearDown() override {
        if (device) device->client.Disconnect();
        device.reset();
        GoogleClientTest::TearDown();
    }
    // How a client of an account on the test server signs in.
    xmpp::XmppClientSettings account(const std::string& user, const std::string& resource) const {
        xmpp::XmppClientSettings s;
        s.user = user;
        s.domain = ProsodyServer::kDomain;
        s.resource = resource;
        s.authToken = ProsodyServer::kToken;
        s.server = "127.0.0.1";
        s.caFile = server.caFile();
        return s;
    }
    struct TunnelPeer {
        xmpp::XmppClient client;
        std::unique_ptr<JingleInitiator> initiator;
        ~TunnelPeer() { client.Disconnect(); }
    };
    static bool pingAnswered(xmpp::NiceTunnelStream& stream) {
        const auto ping = wireBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CHKCONNECTION, {});
        // The pseudo-TCP connection may still be forming: writes block until it is.
        size_t sent = 0;
        for (int i = 0; i < 300 && sent < ping.size(); ++i) {
            size_t n = 0;
            stream.Write(ping.data() + sent, ping.size() - sent, &n);
            sent += n;
            if (!n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (sent < ping.size()) return false;
        // The Mac's own keep-alive requests may come first.
        std::vector<uint8_t> got;
        for (int i = 0; i < 300; ++i) {
            uint8_t buf[256];
            size_t n = 0;
            stream.Read(buf, sizeof buf, &n);
            got.insert(got.end(), buf, buf + n);
            if (holdsResponse(got, MIRVEL_MINOR_CHKCONNECTION)) return true;
            if (!n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::unique_ptr<TunnelPeer> device;
    std::atomic<buzz::XmppEngine::State> deviceState{buzz::XmppEngine::STATE_NONE};
};

TEST_F(GoogleTunnelTest, TheDevicesTunnelsCarryItsRequestsInBothDialects) {
    for (auto dialect : {JingleInitiator::Dialect::Jingle, JingleInitiator::Dialect::Google}) {
        SCOPED_TRACE(dialect == JingleInitiator::Dialect::Jingle ? "jingle" : "google");
        auto t0 = device->initiator->open("tester@nuvari.test/nuvari", "nuvari_tunnel_0_0", dialect);
        auto t1 = device->initiator->open("tester@nuvari.test/nuvari", "nuvari_tunnel_0_1", dialect);
        // The device takes only its own dialect's accept, after the result for its initiate.
        ASSERT_TRUE(eventually([&] { return t0->open && t1->open; })) << "tunnels did not open";
        EXPECT_FALSE(t0->acceptBeforeResult || t1->acceptBeforeResult);
        ASSERT_TRUE(eventually([&] { return client->ClientState == CLIENT_STATE_READY; }));
        EXPECT_TRUE(pingAnswered(*t0->stream));
        // A slot number out of range is declined.
        auto bad = device->initiator->open("tester@nuvari.test/nuvari", "nuvari_tunnel_0_12", dialect);
        EXPECT_TRUE(eventually([&] { return bad->endedByMac.load(); }));
        // The device ends a tunnel: the client stops, every slot is freed and
        // the device learns that its other tunnel ended too.
        device->initiator->terminate(t1);
        EXPECT_TRUE(eventually([&] { return client->ClientState == CLIENT_STATE_INITIALIZING; }));
        EXPECT_EQ(session->stream_close(0), -1);
        EXPECT_TRUE(eventually([&] { return t0->endedByMac.load(); }));
    }
}

}  // namespace

namespace {

TEST_F(GoogleTunnelTest, TheDeviceGoingAwayThroughTheServerEndsItsTunnels) {
    auto t0 = device->initiator->open("tester@nuvari.test/nuvari", "nuvari_tunnel_0_0", JingleInitiator::Dialect::Jingle);
    auto t1 = device->initiator->open("tester@nuvari.test/nuvari", "nuvari_tunnel_0_1", JingleInitiator::Dialect::Jingle);
    ASSERT_TRUE(eventually([&] { return client->ClientState == CLIENT_STATE_READY; }));
    xmpp::XmlElement away("presence");
    away.addChild(xmpp::XmlElement("show")).text = "away";
    device->client.SendStanza(std::move(away));
    EXPECT_TRUE(eventually([&] { return client->ClientState == CLIENT_STATE_INITIALIZING; }));
    EXPECT_TRUE(eventually([&] { return t0->endedByMac && t1->endedByMac; }));
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP, 1));
}

}  // namespace

namespace {

bool wifiPortListens() { return loopbackPortListens(5112); }

// A SET_DEVICE request's 411 bytes as the protocol lays them out, asking for
// the extended display (DISP_EXTEND at 406: on, then the native width and
// height, little-endian).
std::vector<uint8_t> describingExtendedDisplay(uint16_t width, uint16_t height) {
    std::vector<uint8_t> b(411, 0);
    b[406] = 1;
    b[407] = static_cast<uint8_t>(width);
    b[408] = static_cast<uint8_t>(width >> 8);
    b[409] = static_cast<uint8_t>(height);
    b[410] = static_cast<uint8_t>(height >> 8);
    return b;
}


// The device's requests on a tunnel, and whether the Mac answered one.
class GoogleSessionTest : public GoogleClientTest {
protected:
    static void request(Tunnel& t, uint16_t minor, const std::vector<uint8_t>& payload = {}) {
        t.stream->arrive(wireBytes(MIRVEL_MAJOR_REQUEST, minor, payload));
        t.stream->raise(talk_base::SE_READ);
    }
    static bool answered(MemoryStream& stream, uint16_t minor) { return holdsResponse(stream.sent(), minor); }
    // The device asks the user, the application accepts it, and the device starts.
    void confirmAndStart(Tunnel& control) {
        const size_t asked = count(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
        request(control, MIRVEL_MINOR_CONFIRMATION, std::vector<uint8_t>(CONFIRMATION_INFO::kSize, 0));
        ASSERT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION, asked + 1));
        _NUVARI_UI_REQUEST_RESULT_CONFIRMATION yes{client->ClientID, 1};
        ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &yes), 0);
        request(control, MIRVEL_MINOR_START);
        ASSERT_TRUE(eventually([&] { return client->ClientState == CLIENT_STATE_CONNECTED; }));
    }
    // Started on the main display, 1280 x 800, at quality 2 (SET_RESOLUTION's
    // 7 bytes): the device's pair of tunnels.
    std::pair<Tunnel*, Tunnel*> startedOnTheMainDisplay() {
        auto both = openBoth();
        confirmAndStart(*both.first);
        request(*both.first, MIRVEL_MINOR_SET_RESOLUTION, {0x00, 0x05, 0x20, 0x03, 2, 0, 0});
        EXPECT_TRUE(eventually([&] { return answered(*both.first->stream, MIRVEL_MINOR_SET_RESOLUTION); }));
        return both;
    }
    // Hands the engine back to the system's clock. A thread may already pause
    // on the test's (a read thread told to stop pauses once more before it
    // ends): that one keeps moving until the test is over, sign-out and
    // clean-up included.
    void backToTheSystemClock(std::shared_ptr<os::ManualClock> clock) {
        os::sim::simMachine().useSystemClock();
        moving_.emplace(std::move(clock));
    }

private:
    std::optional<ClockMover> moving_;
};

TEST_F(GoogleSessionTest, ASecondTunnelForAHeldSlotEndsTheClientAndTheNextPairConnects) {
    auto [a, b] = openBoth();
    ASSERT_EQ(client->ClientState, CLIENT_STATE_READY);
    Tunnel& again = offer(0);
    EXPECT_TRUE(again.declined);
    EXPECT_TRUE(a->stream->closed() && b->stream->closed());
    // Left without its tunnels the client would hold the device limit for ever.
    EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP, 1));
    auto [c, d] = openBoth();
    EXPECT_FALSE(c->stream->closed() || d->stream->closed());
    EXPECT_EQ(client->ClientState, CLIENT_STATE_READY);
    EXPECT_FALSE(traced("current_client_num: 1, max_client_num: 1, close streams"));
}

TEST_F(GoogleSessionTest, EachPairOfTunnelsStartsUnconfirmed) {
    auto [a, b] = openBoth();
    confirmAndStart(*a);
    const auto firstControl = client->google_connection[0].load();
    b->stream->raise(talk_base::SE_CLOSE);
    ASSERT_TRUE(eventually([&] { return client->ClientState == CLIENT_STATE_INITIALIZING; }));

    // Another resource of the account: it starts only once confirmed itself.
    Tunnel& c = offer(0, "tester@nuvari.test/tablet");
    Tunnel& d = offer(1, "tester@nuvari.test/tablet");
    c.stream->raise(talk_base::SE_OPEN);
    d.stream->raise(talk_base::SE_OPEN);
    ASSERT_EQ(client->ClientState, CLIENT_STATE_READY);
    EXPECT_EQ(client->ClientConfirmed, 0);
    request(c, MIRVEL_MINOR_START);
    request(c, MIRVEL_MINOR_CHKCONNECTION);
    ASSERT_TRUE(eventually([&] { return answered(*c.stream, MIRVEL_MINOR_CHKCONNECTION); }));
    EXPECT_FALSE(answered(*c.stream, MIRVEL_MINOR_START));
    EXPECT_EQ(client->ClientState, CLIENT_STATE_READY);
    // A reply that was under way for the first device reaches nothing.
    NuvariCore_Socket_SendPacket_Async(client, firstControl,
                                       NuvariCore_Socket_GetMirvelHeader(MIRVEL_MAJOR_RESPONSE, MIRVEL_MINOR_SET_RESOLUTION, 0));
    EXPECT_FALSE(answered(*c.stream, MIRVEL_MINOR_SET_RESOLUTION));
    EXPECT_TRUE(traced("packet of an ended tunnel pair dropped"));
}

TEST_F(GoogleSessionTest, WithTheClientLimitReachedOpenTunnelsConnectNothing) {
    // A device of another link holds the one place.
    std::shared_ptr<_CLIENT_CONTEXT> other;
    ASSERT_EQ(NuvariCore_Client_New(other), 0);
    other->ClientNetworkType = CLIENT_NETWORK_WIFI;
    NuvariCore_Client_Add(other);
    NuvariCore_Client_UpdateStatus(other, CLIENT_STATE_CONNECTED);
    auto [a, b] = openBoth();
    EXPECT_TRUE(a->stream->closed() && b->stream->closed());
    EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_FALSE(client->google_connection[0].load()) << "no stream connection was made";
    EXPECT_TRUE(traced("current_client_num: 1, max_client_num: 1, close streams"));
    NuvariCore_Client_Remove(other);
}

TEST_F(GoogleSessionTest, AnInternetSessionWhoseKeepAlivesGoUnansweredEnds) {
    auto clock = std::make_shared<os::ManualClock>();
    os::sim::simMachine().setClock(clock);
    auto [a, b] = openBoth();
    ASSERT_EQ(client->ClientState, CLIENT_STATE_READY);
    NuvariCore_Socket_SendReq_CheckConnectionPass();
    clock->advance(std::chrono::seconds(19));
    NuvariCore_Socket_WatchPass();
    EXPECT_EQ(client->ClientState, CLIENT_STATE_READY) << "not yet";
    clock->advance(std::chrono::seconds(2));
    NuvariCore_Socket_WatchPass();
    EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_TRUE(a->stream->closed() && b->stream->closed());
    EXPECT_TRUE(traced("keep-alive unanswered; session closed"));
    // Sign-out's own pause runs on the clock too.
    backToTheSystemClock(clock);
    NuvariCore_GoogleLogout();
    EXPECT_FALSE(traced("thread still running")) << "sign-out found the read threads ended or ending";
}

TEST_F(GoogleSessionTest, WritesGoOutInKibibyteChunksWithAPauseBetween) {
    struct Recording : MemoryStream {
        talk_base::StreamResult Write(const void* data, size_t length, size_t* written) override {
            sizes.push_back(length);
            return MemoryStream::Write(data, length, written);
        }
        std::vector<size_t> sizes;
    };
    Tunnel t;
    auto stream = std::make_shared<Recording>();
    t.stream = stream;
    session->OnIncomingTunnel(buzz::Jid(kDevice), "nuvari_tunnel_0_3", t);
    stream->raise(talk_base::SE_OPEN);
    auto clock = std::make_shared<SkippingClock>();
    os::sim::simMachine().setClock(clock);
    const std::vector<char> packet(2500, 'p');
    EXPECT_EQ(session->stream_write(3, packet.data(), 2500), 2500);
    os::sim::simMachine().useSystemClock();
    EXPECT_EQ(stream->sizes, (std::vector<size_t>{1024, 1024, 452}));
    EXPECT_EQ(clock->sleeps(), 2);
    EXPECT_EQ(clock->elapsed(), std::chrono::milliseconds(2));
}

TEST_F(GoogleSessionTest, WifiPortsCloseWhileTheDeviceStreamsAndReopenWhenItLeaves) {
    ASSERT_TRUE(wifiPortListens());
    auto [a, b] = openBoth();
    confirmAndStart(*a);
    EXPECT_TRUE(eventually([] { return !wifiPortListens(); }));
    b->stream->raise(talk_base::SE_CLOSE);
    EXPECT_TRUE(eventually([] { return wifiPortListens(); }));
}

// A device that stops while it holds a key and the button down leaves neither
// held on the Mac, and its later end of the tunnels lets go of nothing again.
TEST_F(GoogleSessionTest, ADeviceThatStopsWithAKeyAndTheButtonHeldLetsGoOfThem) {
    auto& input = os::sim::simMachine().simInput();
    input.reset();
    auto [a, b] = startedOnTheMainDisplay();
    if (HasFailure()) return;
    // Shift with the A key (usage 4), then the left button at 100, 100.
    a->stream->arrive(wireBytes(MIRVEL_MAJOR_DATA, MIRVEL_DATA_KEYBOARD_INPUT, {0, 1, 0, 0, 4, 0, 0, 0, 0, 0}));
    a->stream->arrive(wireBytes(MIRVEL_MAJOR_DATA, MIRVEL_DATA_AP_MOUSE_INPUT, {1, 0, 100, 0, 100, 0}));
    a->stream->raise(talk_base::SE_READ);
    ASSERT_TRUE(eventually([&] { return input.buttonDown(os::MouseButton::Left) && input.keysDown().count(0); }));

    request(*a, MIRVEL_MINOR_STOP);
    ASSERT_TRUE(eventually([&] { return answered(*a->stream, MIRVEL_MINOR_STOP); }));
    EXPECT_TRUE(eventually([&] { return !input.buttonDown(os::MouseButton::Left) && input.keysDown().empty(); }))
        << "held on the Mac after STOP";
    const size_t afterStop = input.eventCount();
    b->stream->raise(talk_base::SE_CLOSE);
    EXPECT_TRUE(a->stream->closed());
    NuvariCore_Session_JoinEndThreads();
    EXPECT_EQ(input.eventCount(), afterStop);
    ASSERT_TRUE(notificationsDelivered());
    EXPECT_EQ(count(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u) << "the application hears of one end once";
}

// The client's next device starts with a queue of its own: the 2,040 presses
// and releases the last device left waiting (just below what ends a session)
// count for nothing of it and stop at its START, and its key reaches the Mac
// and stays held.
TEST_F(GoogleSessionTest, TheNextDeviceOnTheClientGetsNothingOfTheLastOnesInput) {
    auto& input = os::sim::simMachine().simInput();
    input.reset();
    auto [a, b] = startedOnTheMainDisplay();
    if (HasFailure()) return;
    std::vector<uint8_t> clicks;
    for (int i = 0; i < 1020; ++i)
        for (uint8_t left : {1, 0}) {
            const auto click = wireBytes(MIRVEL_MAJOR_DATA, MIRVEL_DATA_AP_MOUSE_INPUT, {left, 0, 100, 0, 100, 0});
            clicks.insert(clicks.end(), click.begin(), click.end());
        }
    a->stream->arrive(clicks);
    a->stream->raise(talk_base::SE_READ);
    std::shared_ptr<SessionInputQueue> first;
    ASSERT_TRUE(eventually([&] {
        if (!(first = client->Input.load())) return false;
        std::lock_guard<std::mutex> g(first->Lock);
        return first->WaitingChanges > 1000;
    }));
    b->stream->raise(talk_base::SE_CLOSE);
    ASSERT_TRUE(eventually([&] { return client->ClientState == CLIENT_STATE_INITIALIZING; }));

    auto [c, d] = openBoth();
    confirmAndStart(*c);
    ASSERT_TRUE(eventually([&] { return answered(*c->stream, MIRVEL_MINOR_START); }));
    const size_t atStart = input.eventCount();
    EXPECT_FALSE(input.buttonDown(os::MouseButton::Left));
    c->stream->arrive(wireBytes(MIRVEL_MAJOR_DATA, MIRVEL_DATA_KEYBOARD_INPUT, {0, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
    c->stream->raise(talk_base::SE_READ);
    ASSERT_TRUE(eventually([&] { return input.keysDown().count(0) == 1; }, 5s)) << "the key waits behind the last device's";
    EXPECT_EQ(client->ClientState, CLIENT_STATE_CONNECTED);
    EXPECT_FALSE(traced("input changes wait already"));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(first->Lock);
        return !first->WorkerRunning;
    }));
    const auto events = input.events();
    ASSERT_GE(events.size(), atStart);
    ASSERT_EQ(events.size() - atStart, 1u) << "the last device's input reached the Mac after the next one started";
    EXPECT_EQ(events.back().type, os::EventType::KeyDown);
    EXPECT_EQ(input.keysDown().count(0), 1u);
}

// A tunnel's START is handled off the Wi-Fi loop with the packet lock held;
// the loop may be waiting for that lock (with a Wi-Fi device's packet) at
// the moment the START closes the Wi-Fi ports there. The START is answered
// at once all the same, and the ports close once the loop gets to them.
TEST_F(GoogleSessionTest, AStartIsAnsweredWhileTheWifiLoopWaitsForThePacketLock) {
    ASSERT_TRUE(wifiPortListens());
    auto [a, b] = openBoth();
    const size_t starts = count(NUVARI_NOTI_SUBTYPE_INITIALIZE_START);
    std::promise<void> locked;
    // Once the START is being handled, the loop waits for the packet lock.
    NuvariCore_Loop_Run(Global.Loops.IoService, [&] {
        waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_START, starts + 1);
        std::lock_guard<std::mutex> g(Global.Requests.PacketLock);
        locked.set_value();
    });
    const size_t asked = count(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
    request(*a, MIRVEL_MINOR_CONFIRMATION, std::vector<uint8_t>(CONFIRMATION_INFO::kSize, 0));
    ASSERT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION, asked + 1));
    _NUVARI_UI_REQUEST_RESULT_CONFIRMATION yes{client->ClientID, 1};
    ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &yes), 0);
    request(*a, MIRVEL_MINOR_START);
    // A wait for the loop would end only after its 10 s.
    EXPECT_TRUE(eventually([&] { return answered(*a->stream, MIRVEL_MINOR_START); }, 5s));
    EXPECT_EQ(locked.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(eventually([] { return !wifiPortListens(); }));
    EXPECT_FALSE(traced("NuvariCore_Air_CloseAcceptor fail"));
}

// The end's clean-up switches the extended display off in its turn among the
// display operations, never beside one; sign-out returns only once every
// clean-up that its ends started is over.
TEST_F(GoogleSessionTest, AnEndsCleanUpWaitsForTheDisplayOperationsTurnAndSignOutForIt) {
    auto [a, b] = openBoth();
    request(*a, MIRVEL_MINOR_SET_DEVICE, describingExtendedDisplay(1280, 800));
    confirmAndStart(*a);
    ASSERT_TRUE(eventually([] { return NuvariCore_Display_IsEnabledVirtualDisplay(); }));
    std::future<long> signOut;
    {
        std::unique_lock<std::mutex> turn(Global.Confirmation.VirtualDisplayOperationLock);
        // The device stops, then lets its tunnels go.
        request(*a, MIRVEL_MINOR_STOP);
        ASSERT_TRUE(eventually([&] { return answered(*a->stream, MIRVEL_MINOR_STOP); }));
        b->stream->raise(talk_base::SE_CLOSE);
        // The Wi-Fi ports open at once; the display waits for its turn.
        ASSERT_TRUE(eventually([] { return wifiPortListens(); }));
        EXPECT_TRUE(NuvariCore_Display_IsEnabledVirtualDisplay()) << "switched off beside a display operation";
        signOut = std::async(std::launch::async, [] { return NuvariCore_GoogleLogout(); });
        ASSERT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS, 1));
        EXPECT_EQ(signOut.wait_for(200ms), std::future_status::timeout) << "sign-out left a clean-up running";
    }
    ASSERT_EQ(signOut.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(NuvariCore_Display_IsEnabledVirtualDisplay());
    ASSERT_TRUE(notificationsDelivered());
    EXPECT_EQ(count(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u);
}

TEST_F(GoogleSessionTest, SleepEndsTheConnectedDeviceAndTheLinkAndWakeLetsItSignInAgain) {
    auto [a, b] = openBoth();
    confirmAndStart(*a);
    NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SLEEP, nullptr);
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP, 1));
    EXPECT_TRUE(a->stream->closed() && b->stream->closed());
    EXPECT_EQ(Global.Xmpp.m_pXmppLib.load(), nullptr);
    EXPECT_EQ(NuvariCore_GoogleOAuth2Login("tester@nuvari.test", ProsodyServer::kToken), -1) << "asleep";
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, nullptr), 0);
    ASSERT_EQ(NuvariCore_GoogleOAuth2Login("tester@nuvari.test", ProsodyServer::kToken), 0);
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS, 2));
}

TEST_F(GoogleSessionTest, SignOutTakesNoTunnelOnceItBegan) {
    auto clock = std::make_shared<os::ManualClock>();
    os::sim::simMachine().setClock(clock);
    std::thread signOut([] { NuvariCore_GoogleLogout(); });
    // Sign-out has begun once it told the application; it goes on to close
    // the slots and then pauses on the clock, which stands still. (Other
    // threads of the engine sleep on the clock too: how many do says nothing
    // of how far sign-out has come.)
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS, 1));
    Tunnel& late = offer(0);
    EXPECT_FALSE(late.accepted);
    EXPECT_TRUE(late.declined);
    // Its pause ends, however far it has come by now.
    clock->advance(std::chrono::milliseconds(500));
    backToTheSystemClock(clock);
    signOut.join();
    EXPECT_EQ(Global.Xmpp.m_pXmppLib.load(), nullptr);
}

TEST_F(GoogleSessionTest, ALostServerEndsTheDeviceAndTheNextSignInStartsAfresh) {
    auto [a, b] = openBoth();
    confirmAndStart(*a);
    server.stop();
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS, 1));
    EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_TRUE(a->stream->closed() && b->stream->closed());
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP, 1));
    const auto all = NotificationRecorder::instance().received();
    const auto stop = std::find_if(all.begin(), all.end(),
                                   [](const RecordedNotification& n) { return n.subType == NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP; });
    const auto out = std::find_if(all.begin(), all.end(), [](const RecordedNotification& n) {
        return n.subType == NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS;
    });
    EXPECT_LT(stop - all.begin(), out - all.begin()) << "the device's end comes first";

    const std::string failed = server.start();
    ASSERT_TRUE(failed.empty()) << failed;
    NuvariCore_GoogleSetServer("127.0.0.1", server.caFile().c_str());
    ASSERT_EQ(NuvariCore_GoogleOAuth2Login("tester@nuvari.test", ProsodyServer::kToken), 0);
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS, 2));
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A CONFIRMATION request's 170 bytes as the protocol lays them out: the type
// at 0, the code's length in UTF-16 units at 136 and the units, little-endian,
// from 140.
std::vector<uint8_t> confirmationBytes(int32_t type, const std::u16string& code = u"") {
    std::vector<uint8_t> b(170, 0);
    const auto put32 = [&](size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, static_cast<uint32_t>(type));
    put32(136, static_cast<uint32_t>(code.size()));
    for (size_t i = 0; i < code.size() && i < 15; ++i) {
        b[140 + 2 * i] = static_cast<uint8_t>(code[i]);
        b[141 + 2 * i] = static_cast<uint8_t>(code[i] >> 8);
    }
    return b;
}
const std::vector<uint8_t> kAskTheUser = confirmationBytes(0);
std::vector<uint8_t> autoConnectCode(const std::u16string& units) {
    return confirmationBytes(1, units);
}
// A response's result: the result byte, then the error code (i32, little-endian).
std::vector<uint8_t> replyResult(uint8_t ok, int32_t error) {
    const auto e = static_cast<uint32_t>(error);
    return {ok, static_cast<uint8_t>(e), static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e >> 16),
            static_cast<uint8_t>(e >> 24)};
}

// Devices of the account, each signed in with a resource of its own, on real
// tunnels (libnice on both sides), asking the user or sending the Mac's code.
class GoogleConfirmationTest : public GoogleTunnelTest {
protected:
    static constexpr const char* kMac = "tester@nuvari.test/nuvari";

    // A device's pair of tunnels, and what the Mac sent on stream 0 that is not read yet.
    struct Pair {
        std::shared_ptr<JingleInitiator::Tunnel> control, screen;
        std::vector<uint8_t> unread;
    };
    struct OtherDevice : TunnelPeer {
        std::shared_ptr<std::atomic<buzz::XmppEngine::State>> state =
            std::make_shared<std::atomic<buzz::XmppEngine::State>>(buzz::XmppEngine::STATE_NONE);
    };

    void SetUp() override {
        GoogleTunnelTest::SetUp();
        if (HasFatalFailure()) return;
        _NUVARI_UI_REQUEST_USER_SETTING setting{};
        setting.ScreenMode = 2;
        setting.ScreenBitrate = -1;
        setting.AutoConnect = 1;
        setting.AutoConnectCodeLength = 4;
        std::copy_n(u"1234", 4, setting.AutoConnectCode);
        bool changed = false;
        ASSERT_EQ(NuvariCore_SetUserSetting(&setting, &changed), 0);
    }
    void TearDown() override {
        if (clock) {
            // The engine sleeps on the system's clock from here on; whoever
            // sleeps on the test's, or is about to, wakes as it keeps moving.
            os::sim::simMachine().useSystemClock();
            clock->advance(std::chrono::hours(1));
            moving_.emplace(clock);
        }
        for (auto& p : pairs) {
            p.control->stream->Close();
            p.screen->stream->Close();
        }
        others.clear();
        GoogleTunnelTest::TearDown();
    }

    // One step of a bounded wait: real time for the tunnels and, while the
    // Mac is to read or write, the engine's time moved on to the end of the
    // short pause a stream's thread takes between two passes, and never
    // further: however long the Mac takes under load, the longer waits a test
    // checks (a code's deferral, the confirmation limit) stay where they were.
    void step(bool macReads = false) {
        if (clock && macReads) {
            const auto now = clock->now();
            const auto wake = clock->nextDeadline();
            if (wake > now && wake <= now + 10ms) clock->advance(wake - now);
        }
        std::this_thread::sleep_for(2ms);
    }
    template <typename F>
    bool until(F done) {
        for (int i = 0; i < 2500 && !done(); ++i) step();
        return done();
    }

    // Another device of the account.
    JingleInitiator& signIn(const std::string& resource) {
        auto peer = std::make_unique<OtherDevice>();
        peer->client.SignalStateChange = [state = peer->state](buzz::XmppEngine::State s) { *state = s; };
        EXPECT_TRUE(peer->client.Start());
        peer->client.Connect(account("tester", resource));
        EXPECT_TRUE(until([&] { return *peer->state == buzz::XmppEngine::STATE_OPEN; })) << "not signed in";
        peer->initiator = std::make_unique<JingleInitiator>(peer->client);
        others.push_back(std::move(peer));
        return *others.back()->initiator;
    }
    // The device's two tunnels, open, and the client ready.
    Pair& open(JingleInitiator& by) {
        Pair& p = pairs.emplace_back();
        p.control = by.open(kMac, "nuvari_tunnel_0_0", JingleInitiator::Dialect::Jingle);
        p.screen = by.open(kMac, "nuvari_tunnel_0_1", JingleInitiator::Dialect::Jingle);
        EXPECT_TRUE(until([&] {
            return p.control->open && p.screen->open && client->ClientState == CLIENT_STATE_READY;
        })) << "no tunnels";
        return p;
    }
    // The device ends its pair; the Mac ends the other tunnel and the client.
    void leave(JingleInitiator& by, Pair& p) {
        by.terminate(p.screen);
        EXPECT_TRUE(until([&] { return p.control->endedByMac && client->ClientState == CLIENT_STATE_INITIALIZING; }));
    }
    bool ended(const Pair& p) {
        return until([&] { return p.control->endedByMac && p.screen->endedByMac; });
    }

    // Writes one packet whole on stream 0.
    bool send(Pair& p, uint16_t minor, const std::vector<uint8_t>& payload = {}) {
        const auto bytes = wireBytes(MIRVEL_MAJOR_REQUEST, minor, payload);
        size_t sent = 0;
        for (int i = 0; i < 2500 && sent < bytes.size(); ++i) {
            size_t n = 0;
            p.control->stream->Write(bytes.data() + sent, bytes.size() - sent, &n);
            sent += n;
            if (sent < bytes.size()) step(true);
        }
        return sent == bytes.size();
    }
    // The Mac's next packet on stream 0 that is not one of its keep-alives.
    std::optional<WirePacket> next(Pair& p) {
        for (int i = 0; i < 2500; ++i) {
            while (p.unread.size() >= 10) {
                const uint32_t size =
                    p.unread[6] | p.unread[7] << 8 | p.unread[8] << 16 | static_cast<uint32_t>(p.unread[9]) << 24;
                if (p.unread.size() < 10 + size) break;
                WirePacket packet{static_cast<uint16_t>(p.unread[2] | p.unread[3] << 8),
                                  static_cast<uint16_t>(p.unread[4] | p.unread[5] << 8),
                                  std::vector<uint8_t>(p.unread.begin() + 10, p.unread.begin() + 10 + size)};
                p.unread.erase(p.unread.begin(), p.unread.begin() + 10 + size);
                if (packet.major == MIRVEL_MAJOR_REQUEST && packet.minor == MIRVEL_MINOR_CHKCONNECTION) continue;
                return packet;
            }
            uint8_t buffer[4096];
            size_t n = 0;
            p.control->stream->Read(buffer, sizeof buffer, &n);
            p.unread.insert(p.unread.end(), buffer, buffer + n);
            if (!n) step(true);
        }
        return std::nullopt;
    }
    // The Mac's next packet answers the request with this result.
    void expectNext(Pair& p, uint16_t minor, uint8_t ok, int32_t error) {
        const auto reply = next(p);
        ASSERT_TRUE(reply) << "no answer to request " << minor;
        EXPECT_EQ(reply->major, MIRVEL_MAJOR_RESPONSE);
        EXPECT_EQ(reply->minor, minor);
        EXPECT_EQ(reply->payload, replyResult(ok, error)) << "request " << minor;
    }
    void expectAnswer(Pair& p, uint16_t minor, const std::vector<uint8_t>& payload, uint8_t ok, int32_t error) {
        ASSERT_TRUE(send(p, minor, payload));
        expectNext(p, minor, ok, error);
    }
    // Nothing came before the answer to a ping: the Mac handles a stream's packets in order.
    ::testing::AssertionResult nothingBeforePing(Pair& p) {
        if (!send(p, MIRVEL_MINOR_CHKCONNECTION)) return ::testing::AssertionFailure() << "ping not sent";
        const auto reply = next(p);
        if (!reply) return ::testing::AssertionFailure() << "no answer to a ping";
        if (reply->major != MIRVEL_MAJOR_RESPONSE || reply->minor != MIRVEL_MINOR_CHKCONNECTION)
            return ::testing::AssertionFailure() << "before the ping's answer: " << reply->major << "/" << reply->minor;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult unanswered(Pair& p, uint16_t minor, const std::vector<uint8_t>& payload = {}) {
        if (!send(p, minor, payload)) return ::testing::AssertionFailure() << "not sent";
        return nothingBeforePing(p);
    }

    // The application's answer to the client's question.
    long answer(uint8_t yes) {
        _NUVARI_UI_REQUEST_RESULT_CONFIRMATION a{client->ClientID, yes};
        return NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &a);
    }

    std::shared_ptr<os::ManualClock> clock;
    std::deque<Pair> pairs;
    std::vector<std::unique_ptr<OtherDevice>> others;

private:
    std::optional<ClockMover> moving_;
};

TEST_F(GoogleConfirmationTest, TheUsersAnswerCountsOnlyForThePairThatAsked) {
    // The first device asks the user and goes before the answer; the
    // application hears that it went (and closes its question).
    Pair& first = open(*device->initiator);
    ASSERT_TRUE(send(first, MIRVEL_MINOR_CONFIRMATION, kAskTheUser));
    ASSERT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION, 1));
    leave(*device->initiator, first);
    EXPECT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP, 1));
    EXPECT_EQ(answer(1), -1) << "the device has gone";

    // Another device of the account gets the same client and never asks.
    Pair& second = open(signIn("tablet"));
    EXPECT_EQ(answer(1), -1);
    EXPECT_TRUE(traced("no question pending; answer dropped"));
    EXPECT_TRUE(unanswered(second, MIRVEL_MINOR_START));
    EXPECT_TRUE(unanswered(second, MIRVEL_MINOR_SET_RESOLUTION, {0x00, 0x05, 0x20, 0x03, 2, 0, 0}));
    EXPECT_EQ(client->ClientState, CLIENT_STATE_READY);

    // Once it asks, the answer is its own, and it counts once.
    ASSERT_TRUE(send(second, MIRVEL_MINOR_CONFIRMATION, kAskTheUser));
    ASSERT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION, 2));
    EXPECT_EQ(answer(1), 0);
    expectNext(second, MIRVEL_MINOR_CONFIRMATION, 1, 0);
    EXPECT_EQ(answer(1), -1);
    EXPECT_TRUE(nothingBeforePing(second)) << "no second answer";
    expectAnswer(second, MIRVEL_MINOR_START, {}, 1, 0);
    EXPECT_EQ(client->ClientState, CLIENT_STATE_CONNECTED);
}

TEST_F(GoogleConfirmationTest, ADeviceThatAsksAgainWhileTheUserDecidesIsAskedAboutOnce) {
    Pair& first = open(*device->initiator);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(send(first, MIRVEL_MINOR_CONFIRMATION, kAskTheUser));
    // Once the ping after them is answered, the Mac has taken them all up.
    EXPECT_TRUE(nothingBeforePing(first));
    ASSERT_TRUE(notificationsDelivered());
    EXPECT_EQ(count(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION), 1u);
    // The next pair asks afresh.
    leave(*device->initiator, first);
    Pair& second = open(*device->initiator);
    EXPECT_TRUE(unanswered(second, MIRVEL_MINOR_CONFIRMATION, kAskTheUser));
    ASSERT_TRUE(notificationsDelivered());
    EXPECT_EQ(count(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION), 2u);
}

// Devices of the account that draw the Mac's tunnel messages by the hundred
// (each offer of a tunnel of no slot is declined) and never answer one: the
// Mac keeps nothing waiting for those answers, from one device or from many,
// and the account's own device is served meanwhile and after.
TEST_F(GoogleConfirmationTest, TunnelMessagesToDevicesThatNeverAnswerKeepNothingWaiting) {
    // A device that takes every request it is sent and answers none.
    struct Silent {
        xmpp::XmppClient client;
        std::atomic<buzz::XmppEngine::State> state{buzz::XmppEngine::STATE_NONE};
        std::atomic<int> taken{0};
        ~Silent() { client.Disconnect(); }
    };
    struct Case {
        const char* what;
        int devices, offersEach;
    } cases[] = {{"one device", 1, 300}, {"many devices", 6, 50}};
    int signedIn = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<Silent>> silent;
        for (int d = 0; d < c.devices; ++d) {
            auto& s = *silent.emplace_back(std::make_unique<Silent>());
            s.client.SignalStateChange = [&s](buzz::XmppEngine::State to) { s.state = to; };
            ASSERT_TRUE(s.client.Start());
            s.client.Connect(account("tester", "silent" + std::to_string(++signedIn)));
            ASSERT_TRUE(until([&] { return s.state == buzz::XmppEngine::STATE_OPEN; })) << "not signed in";
            std::promise<void> added;
            s.client.Post([&] {
                s.client.AddStanzaHandler(0, [&s](const xmpp::XmlElement& stanza) {
                    if (stanza.name != "iq" || stanza.attr("type") != "set") return false;
                    ++s.taken;
                    return true;
                });
                added.set_value();
            });
            added.get_future().wait();
        }
        for (auto& s : silent)
            for (int i = 0; i < c.offersEach; ++i) {
                xmpp::XmlElement iq("iq");
                iq.setAttr("type", "set");
                iq.setAttr("to", kMac);
                iq.setAttr("id", "offer" + std::to_string(i));
                iq.addChild(JingleInitiator::initiateElement(JingleInitiator::Dialect::Jingle, "s" + std::to_string(i),
                                                             s->client.Jid(), "not_a_tunnel"));
                s->client.SendStanza(std::move(iq));
            }
        // The account's device while the offers come in.
        Pair& during = open(*device->initiator);
        EXPECT_TRUE(nothingBeforePing(during));
        // The Mac's declines came before its answer to the ping.
        for (auto& s : silent) {
            ASSERT_TRUE(macHasRead(s->client));
            EXPECT_EQ(s->taken, c.offersEach) << "each offer declined";
        }
        EXPECT_EQ(session->requestsWaiting(), 0u);
        EXPECT_TRUE(nothingBeforePing(during));
        leave(*device->initiator, during);
        Pair& after = open(*device->initiator);
        EXPECT_TRUE(nothingBeforePing(after));
        leave(*device->initiator, after);
    }
}

// A tunnel the Mac does not read (slots 2 to 8 carry no engine traffic) holds
// what the device sends only up to its limit: past it the tunnel ends, with
// its trace line, and the device's next pair is served.
TEST_F(GoogleConfirmationTest, ATunnelNobodyReadsEndsOnceItHoldsItsLimit) {
    auto spare = device->initiator->open(kMac, "nuvari_tunnel_0_2", JingleInitiator::Dialect::Jingle);
    ASSERT_TRUE(until([&] { return spare->open.load(); })) << "no tunnel";
    // A little more than the limit of 4 MiB, written as the pseudo-TCP
    // connection takes it.
    const std::vector<char> chunk(64 * 1024, 'x');
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sent < (4u << 20) + chunk.size() && !spare->endedByMac && std::chrono::steady_clock::now() < deadline) {
        size_t n = 0;
        spare->stream->Write(chunk.data(), chunk.size(), &n);
        sent += n;
        if (!n) std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(sent, 4u << 20) << "the device could not write past the limit";
    EXPECT_TRUE(until([&] { return spare->endedByMac.load(); }));
    EXPECT_TRUE(traced("tunnel input over 4194304 bytes unread; tunnel closed"));
    EXPECT_EQ(session->stream_close(2), -1) << "no slot holds it";
    spare->stream->Close();
    Pair& p = open(*device->initiator);
    EXPECT_TRUE(nothingBeforePing(p));
}

TEST_F(GoogleConfirmationTest, ADeviceWhoseFullJidPassesAThousandCharactersConnects) {
    // The longest resource an address may have: the full JID has 1,042 characters.
    Pair& p = open(signIn(std::string(1023, 'r')));
    EXPECT_TRUE(nothingBeforePing(p));
    EXPECT_FALSE(traced("ignore different peer_jid"));
    // Its presence is known for its own by the whole JID.
    xmpp::XmlElement away("presence");
    away.addChild(xmpp::XmlElement("show")).text = "away";
    others.back()->client.SendStanza(std::move(away));
    EXPECT_TRUE(until([&] { return client->ClientState == CLIENT_STATE_INITIALIZING; }));
    EXPECT_TRUE(ended(p));
}

// The engine's time is the test's from its start: it stands still but for a
// millisecond at each step of a wait for the Mac's packets, and moves on
// further only by hand.
class GoogleTimedTest : public GoogleConfirmationTest {
protected:
    void beforeStartup() override { clock = os::sim::simMachine().useManualClock(); }
    // Moves the engine's time on to at and has the watch look at the sessions
    // (the keep-alive thread may look too).
    void passTo(os::Clock::TimePoint at) {
        ASSERT_LT(clock->now(), at) << "the engine's time went past a point the test looks at";
        clock->advance(at - clock->now());
        NuvariCore_Socket_WatchPass();
    }
    // The code is not checked before due, and is answered so once it is.
    void expectCheckedAt(Pair& p, const std::vector<uint8_t>& confirmation, os::Clock::TimePoint due, uint8_t ok,
                         int32_t error) {
        ASSERT_TRUE(send(p, MIRVEL_MINOR_CONFIRMATION, confirmation));
        EXPECT_TRUE(nothingBeforePing(p)) << "checked at once";
        passTo(due - 500ms);
        EXPECT_TRUE(nothingBeforePing(p)) << "checked early";
        passTo(due + 100ms);
        expectNext(p, MIRVEL_MINOR_CONFIRMATION, ok, error);
    }
    // A Wi-Fi device connects as soon as the ports listen again.
    static bool reconnect(TestDevice& wifi) {
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (wifi.connectAll() && wifi.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_CHKCONNECTION)) return true;
            wifi.closeAll();
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // ... and its right code is taken: the one place was free for it.
    static ::testing::AssertionResult servedOverWifi(TestDevice& wifi) {
        if (!reconnect(wifi)) return ::testing::AssertionFailure() << "the Wi-Fi ports stay shut";
        const auto confirmed = wifi.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_CONFIRMATION, autoConnectCode(u"1234"));
        if (!confirmed) return ::testing::AssertionFailure() << "no answer to the code";
        if (confirmed->payload != replyResult(1, 0)) return ::testing::AssertionFailure() << "the code was refused";
        return ::testing::AssertionSuccess();
    }
    // The device confirms and starts, which takes the one place from Wi-Fi,
    // then stops; the Mac answers the STOP.
    void startAndStop(Pair& p) {
        expectAnswer(p, MIRVEL_MINOR_CONFIRMATION, autoConnectCode(u"1234"), 1, 0);
        expectAnswer(p, MIRVEL_MINOR_START, {}, 1, 0);
        EXPECT_FALSE(wifiPortListens()) << "the one place is taken";
        // Started, the Mac also sends notices and data of its own.
        ASSERT_TRUE(send(p, MIRVEL_MINOR_STOP));
        std::optional<WirePacket> stopped;
        for (int i = 0; i < 100 && (stopped = next(p)) && stopped->major != MIRVEL_MAJOR_RESPONSE; ++i) {
        }
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->minor, MIRVEL_MINOR_STOP);
        EXPECT_EQ(stopped->payload, replyResult(1, 0));
    }
};

TEST_F(GoogleTimedTest, ThreeWrongCodesEndThePairAndEachLaterCodeOfThatDeviceWaitsLonger) {
    Pair& guessing = open(*device->initiator);
    expectAnswer(guessing, MIRVEL_MINOR_CONFIRMATION, autoConnectCode(u"0000"), 0, RESPONSE_ERROR_WRONG_CODE);
    expectAnswer(guessing, MIRVEL_MINOR_CONFIRMATION, autoConnectCode(u"0001"), 0, RESPONSE_ERROR_WRONG_CODE);
    // The third ends the pair as soon as it is answered: the answer may reach
    // the device before the tunnels close or not (so over Wi-Fi too), and
    // waiting for it would move the engine's time on for nothing.
    ASSERT_TRUE(send(guessing, MIRVEL_MINOR_CONFIRMATION, autoConnectCode(u"0002")));
    for (int i = 0; i < 2500 && client->ClientState != CLIENT_STATE_INITIALIZING; ++i) step(true);
    const auto third = clock->now();
    EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_TRUE(ended(guessing)) << "the third wrong code ends the pair";
    EXPECT_TRUE(traced("3 wrong codes; session closed"));

    // The sender is the device's account: a resource of its own costs it
    // nothing to take, and its codes wait as the guesser's do, a second after
    // the last wrong one, then two.
    JingleInitiator& tablet = signIn("tablet");
    Pair& again = open(tablet);
    expectCheckedAt(again, autoConnectCode(u"0003"), third + 1s, 0, RESPONSE_ERROR_WRONG_CODE);
    const auto fourth = clock->now();
    EXPECT_TRUE(nothingBeforePing(again)) << "one wrong code of a new pair does not end it";
    ASSERT_TRUE(send(again, MIRVEL_MINOR_CONFIRMATION, autoConnectCode(u"1234")));
    EXPECT_TRUE(nothingBeforePing(again)) << "checked at once";
    passTo(fourth + 1500ms);
    EXPECT_TRUE(nothingBeforePing(again)) << "checked early";

    // The device leaves while its code waits: the code goes with its pair and
    // confirms nobody who comes next.
    leave(tablet, again);
    Pair& following = open(*device->initiator);
    passTo(fourth + 2100ms);
    EXPECT_TRUE(unanswered(following, MIRVEL_MINOR_START));
    leave(*device->initiator, following);
    // Its time has come: the device's code is checked at once.
    Pair& last = open(*device->initiator);
    expectAnswer(last, MIRVEL_MINOR_CONFIRMATION, autoConnectCode(u"1234"), 1, 0);
    expectAnswer(last, MIRVEL_MINOR_START, {}, 1, 0);
}

TEST_F(GoogleTimedTest, WifiAndInternetGuessersSpendOneBudget) {
    // Wi-Fi addresses guess one after the other until the network's budget is spent.
    os::Clock::TimePoint last{};
    for (int guessed = 0, address = 10; guessed < kWrongCodesPerMinute; ++address) {
        TestDevice wifi("127.0.0." + std::to_string(address));
        ASSERT_TRUE(reconnect(wifi));
        for (int i = 0; i < kWrongCodesPerSession - 1 && guessed < kWrongCodesPerMinute; ++i, ++guessed) {
            const auto reply = wifi.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_CONFIRMATION, autoConnectCode(u"0000"));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->payload, replyResult(0, RESPONSE_ERROR_WRONG_CODE));
            last = clock->now();
        }
        wifi.closeAll();
        ASSERT_TRUE(until([&] { return NuvariCore_Client_GetCountConnectedDevice() == 0; }));
    }
    // A device on the Internet that never guessed waits as every sender does.
    Pair& p = open(*device->initiator);
    expectCheckedAt(p, autoConnectCode(u"1234"), last + kCodeWaitPastBudget, 1, 0);
}

TEST_F(GoogleTimedTest, AnUnconfirmedPairLosesThePlaceAfterTheConfirmationTimeLimitAndWifiGetsIn) {
    Pair& squatter = open(*device->initiator);
    const auto ready = clock->now();
    // It answers for itself (any packet answers the keep-alives) but never confirms.
    for (auto at = 3s; at < 30s; at += 3s) {
        passTo(ready + at);
        ASSERT_TRUE(nothingBeforePing(squatter)) << at.count();
    }
    passTo(ready + 29s);
    EXPECT_TRUE(nothingBeforePing(squatter));
    EXPECT_EQ(client->ClientState, CLIENT_STATE_READY);
    passTo(ready + 31s);
    EXPECT_TRUE(ended(squatter));
    EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
    EXPECT_TRUE(traced("not confirmed in time; session closed"));

    // The place is free: a Wi-Fi device with the code is served.
    TestDevice wifi;
    ASSERT_TRUE(servedOverWifi(wifi));
    const auto started = wifi.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_START);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->minor, MIRVEL_MINOR_START);
    EXPECT_EQ(started->payload, replyResult(1, 0));
}

TEST_F(GoogleTimedTest, ADeviceThatStopsAndGoesLeavesThePlaceToWifi) {
    Pair& p = open(*device->initiator);
    ASSERT_NO_FATAL_FAILURE(startAndStop(p));
    // It ends one tunnel; the Mac ends the other, and the session with them.
    leave(*device->initiator, p);
    ASSERT_TRUE(notificationsDelivered());
    EXPECT_EQ(count(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u) << "the application hears of the end once";

    TestDevice wifi;
    ASSERT_TRUE(servedOverWifi(wifi));
    // Once the Wi-Fi device went, the Internet client's next pair is served too.
    wifi.closeAll();
    ASSERT_TRUE(until([&] { return NuvariCore_Client_GetCountConnectedDevice() == 0; }));
    Pair& next = open(*device->initiator);
    EXPECT_TRUE(nothingBeforePing(next));
}

// A device that stops and keeps its tunnels has ended its session all the
// same: the Wi-Fi ports its START shut open again at once, not when it lets
// the tunnels go.
TEST_F(GoogleTimedTest, ADeviceThatStopsAndStaysLeavesThePlaceToWifi) {
    Pair& p = open(*device->initiator);
    ASSERT_NO_FATAL_FAILURE(startAndStop(p));
    TestDevice wifi;
    ASSERT_TRUE(servedOverWifi(wifi)) << "while the stopped device holds its tunnels";
    ASSERT_TRUE(notificationsDelivered());
    EXPECT_EQ(count(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u) << "the application hears of the end once";
}

// A device that stops keeps its tunnels until it lets them go; one that keeps
// them past the limit has them ended by the Mac.
TEST_F(GoogleTimedTest, AStoppedDeviceKeepsItsTunnelsUntilTheLimitPasses) {
    Pair& p = open(*device->initiator);
    ASSERT_NO_FATAL_FAILURE(startAndStop(p));
    const auto stopped = clock->now();
    passTo(stopped + 1s);
    EXPECT_FALSE(p.control->endedByMac || p.screen->endedByMac) << "a second after STOP";
    passTo(stopped + kStoppedConnectionsTimeLimit - 500ms);
    EXPECT_FALSE(p.control->endedByMac || p.screen->endedByMac) << "before the limit";
    passTo(stopped + kStoppedConnectionsTimeLimit + 1s);
    EXPECT_TRUE(ended(p));
    EXPECT_TRUE(traced("connections kept 10 s after STOP; closed"));
    ASSERT_TRUE(notificationsDelivered());
    EXPECT_EQ(count(NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP), 1u) << "the application hears of the end once";
    // The next pair is served.
    Pair& next = open(*device->initiator);
    EXPECT_TRUE(nothingBeforePing(next));
}

// A device that stops without confirming and keeps its tunnels does not keep
// the one place: the owner's phone gets its pair and is served.
TEST_F(GoogleTimedTest, AStoppedDeviceThatKeepsItsTunnelsGivesThePlaceToTheNextPair) {
    Pair& squatter = open(*device->initiator);
    expectAnswer(squatter, MIRVEL_MINOR_STOP, {}, 1, 0);
    Pair& phone = open(signIn("phone"));
    EXPECT_TRUE(ended(squatter));
    expectAnswer(phone, MIRVEL_MINOR_CONFIRMATION, autoConnectCode(u"1234"), 1, 0);
    expectAnswer(phone, MIRVEL_MINOR_START, {}, 1, 0);
    EXPECT_EQ(client->ClientState, CLIENT_STATE_CONNECTED);
}

// The limit on unconfirmed sessions counts from the session's start, also
// while a code waits for its check: the place is not held past it.
TEST_F(GoogleTimedTest, TheConfirmationLimitHoldsWhileACodeWaitsForItsCheck) {
    // Guessed wrong often before: the sender's next code waits the longest.
    const auto guessedBefore = [](const std::string& sender) {
        NuvariCore_CodeGuard_Reset();
        for (int i = 0; i < 9; ++i) NuvariCore_CodeGuard_WrongCode(sender);
    };
    {
        SCOPED_TRACE("Internet");
        guessedBefore("tester@nuvari.test");
        Pair& p = open(*device->initiator);
        const auto ready = clock->now();
        ASSERT_TRUE(send(p, MIRVEL_MINOR_CONFIRMATION, autoConnectCode(u"1234")));
        // It answers for itself meanwhile (any packet answers the keep-alives).
        for (auto at = 0s; at < 30s; at += 3s) {
            if (at > 0s) passTo(ready + at);
            ASSERT_TRUE(nothingBeforePing(p)) << "the code was checked at " << at.count() << " s";
        }
        EXPECT_EQ(client->ClientState, CLIENT_STATE_READY);
        passTo(ready + 31s);
        EXPECT_TRUE(ended(p));
        EXPECT_TRUE(traced("not confirmed in time; session closed"));
    }
    {
        SCOPED_TRACE("Wi-Fi");
        clearTraces();
        TestDevice wifi;
        guessedBefore("127.0.0.1");
        ASSERT_TRUE(reconnect(wifi));
        const auto ready = clock->now();
        ASSERT_TRUE(wifi.send(CLIENT_SOCKET_CONTROL, MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONFIRMATION,
                              autoConnectCode(u"1234")));
        for (auto at = 3s; at < 30s; at += 3s) {
            passTo(ready + at);
            const auto pong = wifi.request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_CHKCONNECTION);
            ASSERT_TRUE(pong);
            ASSERT_EQ(pong->minor, MIRVEL_MINOR_CHKCONNECTION) << "the code was checked at " << at.count() << " s";
        }
        passTo(ready + 31s);
        for (int role = kFirstRole; role <= kLastRole; ++role)
            EXPECT_TRUE(wifi.closedByMac(role)) << role;
        EXPECT_TRUE(traced("not confirmed in time; session closed"));
    }
}

// Confirmations that switch the extended display on first, held back by the
// test: the display work waits for the lock every such operation takes.
class GoogleDisplayWaitTest : public GoogleTimedTest {
protected:
    // The display work under way and the device's requests kept behind it,
    // in number; 0 when none is under way.
    size_t keptBack() {
        std::lock_guard<std::mutex> g(client->RequestOrder.Lock);
        return client->RequestOrder.Busy ? client->RequestOrder.Packets.size() + 1 : 0;
    }
    // The display work, and what waited behind it, is over (the engine's
    // time moves on meanwhile: the work polls for the display on it).
    bool displayWorkDone() {
        for (int i = 0; i < 2500 && keptBack() > 0; ++i) {
            clock->advance(10ms);
            std::this_thread::sleep_for(2ms);
        }
        return keptBack() == 0;
    }
    // The application has the device's question (the Mac reads on the test's time).
    bool asked() {
        for (int i = 0; i < 2500 && count(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION) == 0; ++i) step(true);
        return count(NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION) == 1;
    }
    std::unique_lock<std::mutex> holdDisplayWork() {
        return std::unique_lock<std::mutex>(Global.Confirmation.VirtualDisplayOperationLock);
    }
};

TEST_F(GoogleDisplayWaitTest, AnAnswerThatWaitsForTheExtendedDisplayReachesOnlyThePairThatAsked) {
    Pair& first = open(*device->initiator);
    expectAnswer(first, MIRVEL_MINOR_SET_DEVICE, describingExtendedDisplay(1280, 800), 1, 0);
    ASSERT_TRUE(send(first, MIRVEL_MINOR_CONFIRMATION, kAskTheUser));
    ASSERT_TRUE(asked());
    auto hold = holdDisplayWork();
    // The user accepts; the device is to hear it once its extended display is there.
    EXPECT_EQ(answer(1), 0);
    leave(*device->initiator, first);

    // Another device of the account has the client when the display is ready.
    Pair& second = open(signIn("tablet"));
    hold.unlock();
    ASSERT_TRUE(displayWorkDone());
    EXPECT_TRUE(nothingBeforePing(second)) << "the answer for the device that went reached the next one";
    EXPECT_TRUE(traced("the pair that asked has ended; answer dropped"));
    EXPECT_TRUE(unanswered(second, MIRVEL_MINOR_START));
}

TEST_F(GoogleDisplayWaitTest, RequestsOfAPairThatEndedDoNothingToTheClient) {
    Pair& first = open(*device->initiator);
    expectAnswer(first, MIRVEL_MINOR_SET_DEVICE, describingExtendedDisplay(1280, 800), 1, 0);
    auto hold = holdDisplayWork();
    // The right code: its answer, and the device's next requests, wait for the display.
    ASSERT_TRUE(send(first, MIRVEL_MINOR_CONFIRMATION, autoConnectCode(u"1234")));
    ASSERT_TRUE(send(first, MIRVEL_MINOR_SET_RESOLUTION, {0x00, 0x05, 0x20, 0x03, 2, 0, 0}));
    ASSERT_TRUE(send(first, MIRVEL_MINOR_START));
    for (int i = 0; i < 2500 && keptBack() < 3; ++i) step(true);
    ASSERT_EQ(keptBack(), 3u);
    // The device goes before they are handled.
    leave(*device->initiator, first);
    hold.unlock();
    ASSERT_TRUE(displayWorkDone());
    EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING) << "started for a device that went";
    ASSERT_TRUE(notificationsDelivered());
    EXPECT_EQ(count(NUVARI_NOTI_SUBTYPE_INITIALIZE_START), 0u) << "started for a device that went";

    // The place is free for the next device, which starts unconfirmed.
    Pair& second = open(signIn("tablet"));
    EXPECT_TRUE(unanswered(second, MIRVEL_MINOR_START));
}

}  // namespace

namespace {

// The account's own device over real tunnels, and another account on the
// same server that sends the Mac what it likes.
class GoogleHostileTest : public GoogleTunnelTest {
protected:
    void SetUp() override {
        GoogleTunnelTest::SetUp();
        if (HasFatalFailure()) return;
        intruder.client.SignalStateChange = [this](buzz::XmppEngine::State s) { intruderState = s; };
        ASSERT_TRUE(intruder.client.Start());
        intruder.client.Connect(account("intruder", "x"));
        ASSERT_TRUE(eventually([&] { return intruderState == buzz::XmppEngine::STATE_OPEN; }));
    }
    void TearDown() override {
        intruder.client.Disconnect();
        GoogleTunnelTest::TearDown();
    }
    // The device's whole road: two tunnels, the client ready and answering,
    // then the device ends it.
    void road() {
        auto t0 = device->initiator->open(kMac, "nuvari_tunnel_0_0", JingleInitiator::Dialect::Jingle);
        auto t1 = device->initiator->open(kMac, "nuvari_tunnel_0_1", JingleInitiator::Dialect::Jingle);
        ASSERT_TRUE(eventually([&] { return client->ClientState == CLIENT_STATE_READY; })) << "no tunnels";
        ASSERT_TRUE(eventually([&] { return t0->open && t1->open; }));
        EXPECT_TRUE(pingAnswered(*t0->stream));
        device->initiator->terminate(t1);
        ASSERT_TRUE(eventually([&] { return client->ClientState == CLIENT_STATE_INITIALIZING; }));
        ASSERT_TRUE(eventually([&] { return t0->endedByMac.load(); }));
        t0->stream->Close();
        t1->stream->Close();
    }

    static constexpr const char* kMac = "tester@nuvari.test/nuvari";
    struct Intruder {
        xmpp::XmppClient client;
        ~Intruder() { client.Disconnect(); }
    } intruder;
    std::atomic<buzz::XmppEngine::State> intruderState{buzz::XmppEngine::STATE_NONE};
};

xmpp::XmlElement message(const std::string& to) {
    xmpp::XmlElement m("message");
    m.setAttr("to", to);
    m.setAttr("type", "chat");
    return m;
}

TEST_F(GoogleHostileTest, AnotherAccountsStanzasAndInitiatesCostTheDeviceNothing) {
    road();
    if (HasFatalFailure()) return;
    const size_t fds = openDescriptors(), tasks = openThreads();
    auto nested = [] {
        xmpp::XmlElement m = message(kMac);
        xmpp::XmlElement* at = &m;
        for (int i = 0; i < 40; ++i) at = &at->addChild(xmpp::XmlElement("a"));
        return std::vector<xmpp::XmlElement>{m};
    };
    auto attributes = [] {
        xmpp::XmlElement m = message(kMac);
        for (int i = 0; i < 40; ++i) m.setAttr("k" + std::to_string(i), "v");
        return std::vector<xmpp::XmlElement>{m};
    };
    auto body = [] {
        xmpp::XmlElement m = message(kMac);
        m.addChild(xmpp::XmlElement("body")).text = std::string(140 * 1024, 'x');
        return std::vector<xmpp::XmlElement>{m};
    };
    // Tunnels asked for and never answered, as another account's are.
    auto initiates = [] {
        std::vector<xmpp::XmlElement> all;
        for (int i = 0; i < 40; ++i) {
            xmpp::XmlElement iq("iq");
            iq.setAttr("type", "set");
            iq.setAttr("to", kMac);
            iq.setAttr("id", "i" + std::to_string(i));
            xmpp::XmlElement& j = iq.addChild(xmpp::XmlElement("jingle", "urn:xmpp:jingle:1"));
            j.setAttr("action", "session-initiate");
            j.setAttr("sid", "foreign" + std::to_string(i));
            j.setAttr("initiator", "intruder@nuvari.test/x");
            xmpp::XmlElement& c = j.addChild(xmpp::XmlElement("content"));
            c.setAttr("creator", "initiator");
            c.setAttr("name", "tunnel");
            xmpp::XmlElement& d = c.addChild(xmpp::XmlElement("description", "http://www.google.com/talk/tunnel"));
            d.addChild(xmpp::XmlElement("type")).text = "nuvari_tunnel_0_" + std::to_string(i % 2);
            all.push_back(std::move(iq));
        }
        return all;
    };
    struct Case {
        const char* what;
        std::function<std::vector<xmpp::XmlElement>()> stanzas;
    } cases[] = {{"40 nested elements", nested},
                 {"40 attributes", attributes},
                 {"a 140 KiB body", body},
                 {"40 initiates", initiates}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& s : c.stanzas()) intruder.client.SendStanza(std::move(s));
        ASSERT_TRUE(macHasRead(intruder.client));
        EXPECT_EQ(session->lastState(), buzz::XmppEngine::STATE_OPEN) << "the Mac is still signed in";
        road();
        if (HasFatalFailure()) return;
        EXPECT_TRUE(eventually([&] { return openDescriptors() <= fds && openThreads() <= tasks; }))
            << "descriptors " << openDescriptors() << " (" << fds << "), threads " << openThreads() << " (" << tasks
            << ")";
    }
}

// Sign-out, sleep and quit while the account's device keeps opening tunnels:
// nothing outlives what it uses (the sanitizer build sees it).
TEST_F(GoogleHostileTest, EndingTheLinkWhileTheDeviceReconnectsIsClean) {
    struct Case {
        const char* what;
        std::function<void()> end, again;
    } cases[] = {
        {"sign-out", [] { NuvariCore_GoogleLogout(); }, [] {}},
        {"sleep", [] { NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SLEEP, nullptr); },
         [] { NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, nullptr); }},
        {"quit", [] { NuvariCore_Cleanup(); },
         [] {
             ASSERT_EQ(NuvariCore_Startup(), 0);
             NuvariCore_RegisterNotification(NotificationRecorder::callback);
         }},
    };
    size_t signIns = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> stop{false};
        std::atomic<int> pairs{0};
        std::thread reconnecting([&] {
            std::vector<std::shared_ptr<JingleInitiator::Tunnel>> opened;
            for (int i = 0; i < 400 && !stop; ++i) {
                opened.push_back(device->initiator->open(kMac, "nuvari_tunnel_0_0", JingleInitiator::Dialect::Jingle));
                opened.push_back(device->initiator->open(kMac, "nuvari_tunnel_0_1", JingleInitiator::Dialect::Jingle));
                ++pairs;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                device->initiator->terminate(opened.back());
            }
            for (auto& t : opened) t->stream->Close();
        });
        eventually([&] { return pairs >= 5; });
        c.end();
        stop = true;
        reconnecting.join();
        EXPECT_EQ(Global.Xmpp.m_pXmppLib.load(), nullptr);
        c.again();
        ASSERT_EQ(NuvariCore_GoogleOAuth2Login("tester@nuvari.test", ProsodyServer::kToken), 0);
        ASSERT_TRUE(waitNoti(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS, ++signIns));
        session = Global.Xmpp.m_pXmppLib.load();
        client = NuvariCore_Google_ClientContext();
        ASSERT_TRUE(session && client);
        road();
        if (HasFatalFailure()) return;
    }
}

}  // namespace

namespace {

// A UDP port on loopback that reads the first datagram it is sent and can
// send datagrams of its own.
class UdpListener {
public:
    explicit UdpListener(int port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval limit{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~UdpListener() {
        if (fd_ >= 0) close(fd_);
    }
    bool bound() const { return bound_; }
    ssize_t sendTo(const std::string& bytes, const sockaddr_in& to) {
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The first datagram within 20 s, or empty.
    std::string first() {
        char buf[2048];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_;
    bool bound_ = false;
};

// The service names a STUN server and a relay: the tunnels' agents use them.
class GoogleServersTest : public GoogleTunnelTest {
protected:
    GoogleServersTest() { server.jingleInfoHost = "127.0.0.1"; }
};

TEST_F(GoogleServersTest, TheServicesStunServerAndRelayAreHandedToTheTunnels) {
    UdpListener stun(ProsodyServer::kStunPort), relay(xmpp::kRelayPort);
    ASSERT_TRUE(stun.bound() && relay.bound());
    ASSERT_TRUE(eventually([&] { return !session->iceSettings().servers.stunHost.empty(); })) << "no jingle-info answer";
    auto t0 = device->initiator->open("tester@nuvari.test/nuvari", "nuvari_tunnel_0_0", JingleInitiator::Dialect::Jingle);
    const std::string binding = stun.first();
    ASSERT_GE(binding.size(), 20u) << "no STUN request";
    EXPECT_EQ(binding.substr(0, 2), std::string("\x00\x01", 2)) << "a binding request";
    const std::string allocate = relay.first();
    ASSERT_GE(allocate.size(), 20u) << "no relay request";
    EXPECT_NE(allocate.find(ProsodyServer::kRelayToken), std::string::npos) << "the relay token goes with it";
    t0->stream->Close();
}

}  // namespace

namespace {

// A client of the account without any tunnel library: it writes the
// session's stanzas itself, from the two dialects' messages, acknowledges
// what the Mac sends it and keeps it.
class GoogleBareClientTest : public GoogleTunnelTest {
protected:
    using Dialect = JingleInitiator::Dialect;
    static constexpr const char* kMac = "tester@nuvari.test/nuvari";
    static constexpr const char* kNsJingle = JingleInitiator::kNsJingle;
    static constexpr const char* kNsSession = JingleInitiator::kNsSession;
    static constexpr const char* kNsP2p = JingleInitiator::kNsP2p;

    void SetUp() override {
        GoogleTunnelTest::SetUp();
        if (HasFatalFailure()) return;
        bare.client.SignalStateChange = [this](buzz::XmppEngine::State s) { bareState = s; };
        ASSERT_TRUE(bare.client.Start());
        bare.client.Connect(account("tester", "bare"));
        ASSERT_TRUE(eventually([&] { return bareState == buzz::XmppEngine::STATE_OPEN; }));
        std::promise<void> added;
        bare.client.Post([&] {
            bare.client.AddStanzaHandler(1, [this](const xmpp::XmlElement& s) { return fromMac(s); });
            added.set_value();
        });
        added.get_future().wait();
    }
    void TearDown() override {
        bare.client.Disconnect();
        GoogleTunnelTest::TearDown();
    }

    bool fromMac(const xmpp::XmlElement& iq) {
        if (iq.name != "iq" || iq.attr("type") != "set") return false;
        const xmpp::XmlElement* s = iq.child("jingle", kNsJingle);
        if (!s) s = iq.child("session", kNsSession);
        if (!s) return false;
        xmpp::XmlElement ack("iq");
        ack.setAttr("type", "result");
        ack.setAttr("id", iq.attr("id"));
        ack.setAttr("to", iq.attr("from"));
        bare.client.SendStanza(std::move(ack));
        std::lock_guard<std::mutex> g(macMutex);
        fromMacSeen.push_back(*s);
        return true;
    }
    // What the Mac sent for a session with this action (Jingle) or type (Google).
    std::vector<xmpp::XmlElement> sent(const std::string& sid, const std::string& action) {
        std::lock_guard<std::mutex> g(macMutex);
        std::vector<xmpp::XmlElement> out;
        for (const auto& s : fromMacSeen)
            if ((s.attr("sid") == sid || s.attr("id") == sid) &&
                (s.attr("action") == action || s.attr("type") == action))
                out.push_back(s);
        return out;
    }
    // The candidates of the Mac's first candidate message for the session.
    std::vector<xmpp::XmlElement> macCandidates(const std::string& sid, Dialect d) {
        std::vector<xmpp::XmlElement> out;
        eventually([&] { return !sent(sid, d == Dialect::Jingle ? "transport-info" : "candidates").empty(); });
        const auto all = sent(sid, d == Dialect::Jingle ? "transport-info" : "candidates");
        if (all.empty()) return out;
        const xmpp::XmlElement* from = &all.front();
        if (d == Dialect::Jingle) {
            const xmpp::XmlElement* content = from->child("content");
            from = content ? content->child("transport", kNsP2p) : nullptr;
        }
        if (from)
            for (const auto& c : from->children)
                if (c.name == "candidate") out.push_back(c);
        return out;
    }

    void toMac(xmpp::XmlElement payload) {
        xmpp::XmlElement iq("iq");
        iq.setAttr("type", "set");
        iq.setAttr("to", kMac);
        iq.addChild(std::move(payload));
        bare.client.Post([this, iq = std::move(iq)]() mutable {
            bare.client.SendIq(std::move(iq), [](const xmpp::XmlElement&) {});
        });
    }
    xmpp::XmlElement sessionOf(Dialect d, const std::string& sid, const char* jingleAction, const char* googleType) {
        return JingleInitiator::sessionElement(d, sid, bare.client.Jid(), jingleAction, googleType);
    }
    static xmpp::XmlElement& content(xmpp::XmlElement& jingle) { return JingleInitiator::content(jingle); }
    void initiate(Dialect d, const std::string& sid, int slot) {
        toMac(JingleInitiator::initiateElement(d, sid, bare.client.Jid(), "nuvari_tunnel_0_" + std::to_string(slot)));
    }
    static xmpp::XmlElement candidate(int port, const std::string& username = "devufrag0000000a") {
        xmpp::XmlElement c("candidate");
        c.setAttr("name", "tcp");
        c.setAttr("address", "127.0.0.1");
        c.setAttr("port", std::to_string(port));
        c.setAttr("preference", "1.0");
        c.setAttr("username", username);
        c.setAttr("password", "devpassword00000");
        c.setAttr("protocol", "udp");
        c.setAttr("generation", "0");
        c.setAttr("type", "local");
        c.setAttr("network", "lo");
        return c;
    }
    // A candidate message: Jingle's transport-info, or the older dialect's
    // candidates right in the session and, when given, in a p2p transport too.
    void candidates(Dialect d, const std::string& sid, const std::vector<xmpp::XmlElement>& list,
                    const std::vector<xmpp::XmlElement>& inTransport = {}) {
        xmpp::XmlElement s = sessionOf(d, sid, "transport-info", "candidates");
        if (d == Dialect::Jingle) {
            xmpp::XmlElement& t = content(s).addChild(xmpp::XmlElement("transport", kNsP2p));
            for (const auto& c : list) t.addChild(c);
        } else {
            for (const auto& c : list) s.addChild(c);
            if (!inTransport.empty()) {
                xmpp::XmlElement& t = s.addChild(xmpp::XmlElement("transport", kNsP2p));
                for (const auto& c : inTransport) t.addChild(c);
            }
        }
        toMac(std::move(s));
    }

    struct Bare {
        xmpp::XmppClient client;
        ~Bare() { client.Disconnect(); }
    } bare;
    std::atomic<buzz::XmppEngine::State> bareState{buzz::XmppEngine::STATE_NONE};
    std::mutex macMutex;
    std::vector<xmpp::XmlElement> fromMacSeen;
};

// Once the Mac checks a candidate, a message that names a new address twice,
// in both of the older dialect's forms, or together with the candidate given
// before, hands each address to the Mac's agent once.
TEST_F(GoogleBareClientTest, ARepeatedCandidateAfterTheChecksBeganIsTakenOnce) {
    struct Case {
        const char* what;
        Dialect dialect;
        // The second message's ports: in Jingle's transport or the older
        // dialect's session, and in the older dialect's transport.
        std::vector<int> ports, transportPorts;
    } cases[] = {{"jingle, twice in one message", Dialect::Jingle, {19, 19}, {}},
                 {"google, twice in one message", Dialect::Google, {19, 19}, {}},
                 {"google, in the session and in its transport", Dialect::Google, {19}, {19}},
                 {"jingle, with the one given before", Dialect::Jingle, {9, 19}, {}},
                 {"google, with the one given before", Dialect::Google, {19}, {9}}};
    int sid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "bare" + std::to_string(++sid);
        UdpListener first(9), fresh(19);
        ASSERT_TRUE(first.bound() && fresh.bound());
        initiate(c.dialect, id, 0);
        ASSERT_TRUE(
            eventually([&] { return !sent(id, c.dialect == Dialect::Jingle ? "session-accept" : "accept").empty(); }));
        candidates(c.dialect, id, {candidate(9)});
        ASSERT_GE(first.first().size(), 20u) << "the Mac checked nothing";
        std::vector<xmpp::XmlElement> inSession, inTransport;
        for (int port : c.ports) inSession.push_back(candidate(port));
        for (int port : c.transportPorts) inTransport.push_back(candidate(port));
        candidates(c.dialect, id, inSession, inTransport);
        ASSERT_TRUE(macHasRead(bare.client));
        EXPECT_EQ(session->lastState(), buzz::XmppEngine::STATE_OPEN);
        EXPECT_GE(fresh.first().size(), 20u) << "the new candidate was not checked";
        toMac(sessionOf(c.dialect, id, "session-terminate", "terminate"));
        ASSERT_TRUE(eventually([&] { return session->stream_write(0, "", 0) == -1; })) << "slot 0 still held";
    }
}

// A client that answers the Mac's candidates with the Mac's own, in both
// tunnels, gets no session: the Mac would check and answer itself (whatever
// credentials the copies name), or one tunnel's agent the other's. The same
// ports at the unspecified address reach the Mac's own sockets too: the
// system sends what goes there to this host.
TEST_F(GoogleBareClientTest, TheMacsOwnCandidatesAreRefused) {
    struct Case {
        const char* what;
        Dialect dialect;
        bool crossed, otherCredentials;
        const char* address = nullptr;  // in place of the Mac's
    } cases[] = {{"jingle, each tunnel its own", Dialect::Jingle, false, false},
                 {"google, each tunnel its own", Dialect::Google, false, false},
                 {"jingle, with other credentials", Dialect::Jingle, false, true},
                 {"jingle, each tunnel the other's", Dialect::Jingle, true, false},
                 {"jingle, at 0.0.0.0", Dialect::Jingle, false, false, "0.0.0.0"},
                 {"google, at 0.0.0.0 written short, the other's", Dialect::Google, true, true, "0"},
                 {"jingle, at ::", Dialect::Jingle, false, false, "::"}};
    int sid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        os::sim::simMachine().systemLog().clearRecent();  // the count below stays within what is kept
        std::vector<std::string> ids;
        std::vector<std::vector<xmpp::XmlElement>> mac;
        for (int slot : {0, 1}) {
            ids.push_back("echo" + std::to_string(++sid));
            initiate(c.dialect, ids.back(), slot);
            mac.push_back(macCandidates(ids.back(), c.dialect));
            ASSERT_FALSE(mac.back().empty()) << "no candidates from the Mac";
            for (auto& x : mac.back()) {
                if (c.otherCredentials) {
                    x.setAttr("username", "devufrag0000000a");
                    x.setAttr("password", "devpassword00000");
                }
                if (c.address) x.setAttr("address", c.address);
            }
        }
        if (c.crossed) std::swap(mac[0], mac[1]);
        candidates(c.dialect, ids[0], mac[0]);
        candidates(c.dialect, ids[1], mac[1]);
        ASSERT_TRUE(macHasRead(bare.client));
        EXPECT_EQ(tracedCount("remote candidate is one of our own, refused"), mac[0].size() + mac[1].size());
        EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
        EXPECT_EQ(session->stream_write(0, "", 0), 0) << "accepted, never open";
        EXPECT_EQ(session->stream_write(1, "", 0), 0) << "accepted, never open";
        for (const auto& id : ids) toMac(sessionOf(c.dialect, id, "session-terminate", "terminate"));
        ASSERT_TRUE(
            eventually([&] { return session->stream_write(0, "", 0) == -1 && session->stream_write(1, "", 0) == -1; }));
    }
}

// A tunnel's agent takes a bounded number of the device's candidates, however
// many messages name new ones: past the limit each costs every later message a
// look through all of them, and the agent pairs and checks. Repeats of ones it
// holds do not count, and a message that crosses the limit adds up to it.
TEST_F(GoogleBareClientTest, ATunnelTakesABoundedNumberOfCandidates) {
    // Below the system's ephemeral range, where the Mac's agents have their
    // own ports: one of those named here would be refused as the Mac's.
    auto ports = [](int from, int count) {
        std::vector<xmpp::XmlElement> out;
        for (int p = from; p < from + count; ++p) out.push_back(candidate(p));
        return out;
    };
    os::sim::simMachine().systemLog().clearRecent();
    initiate(Dialect::Jingle, "many1", 0);
    ASSERT_TRUE(eventually([&] { return !sent("many1", "session-accept").empty(); }));
    for (int from : {20000, 20032, 20064}) candidates(Dialect::Jingle, "many1", ports(from, 32));
    ASSERT_TRUE(macHasRead(bare.client));
    EXPECT_EQ(tracedCount("remote candidates over the tunnel's limit of 64"), 1u);
    EXPECT_EQ(tracedCount("remote candidates over the tunnel's limit of 64, 32 left out"), 1u);

    os::sim::simMachine().systemLog().clearRecent();
    initiate(Dialect::Google, "many2", 1);
    ASSERT_TRUE(eventually([&] { return !sent("many2", "accept").empty(); }));
    candidates(Dialect::Google, "many2", ports(21000, 32));
    candidates(Dialect::Google, "many2", ports(21032, 32), ports(21064, 32));
    ASSERT_TRUE(macHasRead(bare.client));
    EXPECT_EQ(tracedCount("remote candidates over the tunnel's limit of 64, 32 left out"), 1u);
    std::vector<xmpp::XmlElement> again = ports(21000, 31);
    again.push_back(candidate(21096));
    candidates(Dialect::Google, "many2", again);
    ASSERT_TRUE(macHasRead(bare.client));
    EXPECT_EQ(tracedCount("remote candidates over the tunnel's limit of 64, 1 left out"), 1u);
    EXPECT_EQ(tracedCount("remote candidates over the tunnel's limit of 64"), 2u);
    EXPECT_EQ(session->lastState(), buzz::XmppEngine::STATE_OPEN);
    toMac(sessionOf(Dialect::Jingle, "many1", "session-terminate", "terminate"));
    toMac(sessionOf(Dialect::Google, "many2", "session-terminate", "terminate"));
    ASSERT_TRUE(
        eventually([&] { return session->stream_write(0, "", 0) == -1 && session->stream_write(1, "", 0) == -1; }));
}

// A binding request of the Google p2p transport's STUN (RFC 3489 framing, no
// integrity): the username is the receiver's candidate username followed by
// the sender's.
std::string bindingRequest(const std::string& username) {
    std::string m;
    auto u16 = [&m](unsigned v) {
        m.push_back(static_cast<char>(v >> 8));
        m.push_back(static_cast<char>(v & 0xff));
    };
    u16(0x0001);
    u16(4 + static_cast<unsigned>(username.size()));
    for (int i = 0; i < 16; ++i) m.push_back(static_cast<char>(0x40 + i));  // transaction id
    u16(0x0006);
    u16(static_cast<unsigned>(username.size()));
    m += username;
    return m;
}

// A check from an address the device has not named makes the Mac learn it
// from the check; the device's next message that names it adds nothing. The
// sender answers none of the Mac's checks, so the Mac has no pair chosen yet.
TEST_F(GoogleBareClientTest, ACandidateTheChecksMadeKnownIsNotNamedAgain) {
    int sid = 0;
    for (auto d : {Dialect::Jingle, Dialect::Google}) {
        SCOPED_TRACE(d == Dialect::Jingle ? "jingle" : "google");
        const std::string id = "learnt" + std::to_string(++sid);
        initiate(d, id, 0);
        const auto mac = macCandidates(id, d);
        ASSERT_FALSE(mac.empty()) << "no candidates from the Mac";
        UdpListener named(9), checking(29);
        ASSERT_TRUE(named.bound() && checking.bound());
        candidates(d, id, {candidate(9)});
        ASSERT_GE(named.first().size(), 20u) << "the Mac checked nothing";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(std::atoi(mac.front().attr("port").c_str())));
        inet_pton(AF_INET, mac.front().attr("address").c_str(), &to.sin_addr);
        const std::string request = bindingRequest(mac.front().attr("username") + "devufrag0000000a");
        ASSERT_EQ(checking.sendTo(request, to), static_cast<ssize_t>(request.size()));
        ASSERT_GE(checking.first().size(), 20u) << "the Mac did not take the check";
        candidates(d, id, {candidate(29)});
        ASSERT_TRUE(macHasRead(bare.client));
        EXPECT_EQ(session->lastState(), buzz::XmppEngine::STATE_OPEN);
        EXPECT_EQ(session->stream_write(0, "", 0), 0) << "the tunnel ended";
        toMac(sessionOf(d, id, "session-terminate", "terminate"));
        ASSERT_TRUE(eventually([&] { return session->stream_write(0, "", 0) == -1; })) << "slot 0 still held";
    }
}

}  // namespace

namespace {

TEST_F(GoogleTunnelTest, ATunnelWhoseTransportCannotStartIsEndedAtOnce) {
    ASSERT_EQ(NuvariCore_GoogleLogout(), 0);
    // An address on no interface here: the Mac's agent has nothing to gather on.
    NuvariCore_GoogleSetIceAddresses({"203.0.113.7"});
    ASSERT_EQ(NuvariCore_GoogleOAuth2Login("tester@nuvari.test", ProsodyServer::kToken), 0);
    const bool signedIn = waitNoti(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS, 2);
    NuvariCore_GoogleSetIceAddresses({"127.0.0.1"});
    ASSERT_TRUE(signedIn);
    session = Global.Xmpp.m_pXmppLib.load();
    client = NuvariCore_Google_ClientContext();
    auto t = device->initiator->open("tester@nuvari.test/nuvari", "nuvari_tunnel_0_0", JingleInitiator::Dialect::Jingle);
    EXPECT_TRUE(eventually([&] { return t->endedByMac.load(); })) << "the device is told";
    EXPECT_FALSE(t->open);
    EXPECT_TRUE(traced("tunnel transport not started"));
    EXPECT_EQ(session->stream_close(0), -1) << "no slot holds it";
    t->stream->Close();
}

}  // namespace
