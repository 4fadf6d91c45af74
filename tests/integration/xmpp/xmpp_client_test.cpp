// The XMPP client and the engine's Internet sign-in against a real prosody in
// the test's own network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "os/clock.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/private_network.h"
#include "support/prosody_server.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"
#include "xmpp/presence_tasks.h"
#include "xmpp/xmpp_client.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using State = buzz::XmppEngine::State;

// One XMPP client with what it went through, waitable.
class Peer {
public:
    explicit Peer(const std::string& resource, const std::string& token = ProsodyServer::kToken,
                  const std::string& caFile = "", const std::string& domain = ProsodyServer::kDomain) {
        client.SignalStateChange = [this](State s) {
            std::lock_guard<std::mutex> g(m);
            states.push_back(s);
            cv.notify_all();
        };
        settings.user = "tester";
        settings.domain = domain;
        settings.resource = resource;
        settings.authToken = token;
        settings.server = "127.0.0.1";
        settings.caFile = caFile;
    }
    // The connection ends before the tasks its handlers call go.
    ~Peer() { client.Disconnect(); }
    // Reads every presence the client receives, from now on.
    void watchPresence(std::function<void(const buzz::Status&)> seen) {
        push = std::make_unique<buzz::PresencePushTask>(client);
        push->SignalStatusUpdate = std::move(seen);
        onLoop([&] { push->Start(4); });
    }
    void connect() {
        ASSERT_TRUE(client.Start());
        client.Connect(settings);
    }
    bool waitFor(State s) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(15), [&] { return !states.empty() && states.back() == s; });
    }
    std::vector<State> seen() {
        std::lock_guard<std::mutex> g(m);
        return states;
    }
    // The initial presence, after which the server passes on the presence of
    // the account's other resources.
    void announce() { client.SendStanza(xmpp::XmlElement("presence")); }
    // Runs on the signalling thread and waits for it.
    void onLoop(std::function<void()> work) {
        std::promise<void> done;
        client.Post([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    // A request to the Mac of a kind it does not handle, and one to the device
    // of a kind the tests have the device hold unanswered.
    static xmpp::XmlElement unknownQueryToMac() { return query("tester@nuvari.test/nuvari", "urn:example:unknown"); }
    static xmpp::XmlElement slowQueryToDevice() { return query("tester@nuvari.test/device", "urn:example:slow"); }
    // Answers a request of the Mac's, by its id.
    void replyToMac(const std::string& id) {
        xmpp::XmlElement result("iq");
        result.setAttr("type", "result");
        result.setAttr("id", id);
        result.setAttr("to", "tester@nuvari.test/nuvari");
        client.SendStanza(std::move(result));
    }
    // Waits until the Mac has read everything this client sent so far: its
    // error reply to a request it does not handle comes after all of it.
    bool macHasRead() {
        auto answered = std::make_shared<std::promise<void>>();
        onLoop([&] {
            client.SendIq(unknownQueryToMac(), [answered](const xmpp::XmlElement&) { answered->set_value(); });
        });
        return answered->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    xmpp::XmppClient client;
    xmpp::XmppClientSettings settings;
    static xmpp::XmlElement query(const std::string& to, const std::string& ns) {
        xmpp::XmlElement iq("iq");
        iq.setAttr("type", "get");
        iq.setAttr("to", to);
        iq.addChild(xmpp::XmlElement("query", ns));
        return iq;
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<State> states;
    std::unique_ptr<buzz::PresencePushTask> push;
};

class XmppServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = enterPrivateNetwork();
        ASSERT_TRUE(why.empty()) << why;
        const std::string failed = server.start();
        ASSERT_TRUE(failed.empty()) << failed;
    }
    // Connects the clients and waits until each has signed in.
    static void signIn(std::initializer_list<Peer*> peers) {
        for (Peer* p : peers) p->connect();
        for (Peer* p : peers) ASSERT_TRUE(p->waitFor(buzz::XmppEngine::STATE_OPEN)) << p->client.Error();
    }
    ProsodyServer server;
};

TEST_F(XmppServerTest, SignsInWithTheTokenOverVerifiedTlsAndBindsTheResource) {
    Peer mac("nuvari", ProsodyServer::kToken, server.caFile());
    mac.connect();
    ASSERT_TRUE(mac.waitFor(buzz::XmppEngine::STATE_OPEN)) << mac.client.Error() << server.log();
    EXPECT_EQ(mac.seen(), (std::vector<State>{buzz::XmppEngine::STATE_OPENING, buzz::XmppEngine::STATE_OPEN}));
    EXPECT_EQ(mac.client.Jid(), "tester@nuvari.test/nuvari");
    mac.client.Disconnect();
    EXPECT_EQ(mac.seen().back(), buzz::XmppEngine::STATE_CLOSED);
}

TEST_F(XmppServerTest, RefusedSignInsEndClosedWithoutOpening) {
    struct Case {
        const char* what;
        std::string token, caFile, domain, error;
    } cases[] = {
        {"wrong token", "not-the-token", server.caFile(), ProsodyServer::kDomain, "authentication failed"},
        // The test CA is in no system store.
        {"untrusted chain", ProsodyServer::kToken, "", ProsodyServer::kDomain, "TLS handshake failed"},
        // The certificate names nuvari.test, not the account's domain.
        {"other host name", ProsodyServer::kToken, server.caFile(), "other.test", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer("nuvari", c.token, c.caFile, c.domain);
        peer.connect();
        ASSERT_TRUE(peer.waitFor(buzz::XmppEngine::STATE_CLOSED));
        EXPECT_EQ(peer.seen(), (std::vector<State>{buzz::XmppEngine::STATE_OPENING, buzz::XmppEngine::STATE_CLOSED}));
        EXPECT_THAT(peer.client.Error(), HasSubstr(c.error));
        EXPECT_TRUE(peer.client.Jid().empty());
    }
}

TEST_F(XmppServerTest, PresenceBetweenResourcesIsReadIntoTheStatusRecord) {
    // Declared first: the clients' handlers use them until the clients end.
    std::mutex m;
    std::condition_variable cv;
    std::vector<buzz::Status> statuses;
    Peer mac("nuvari", ProsodyServer::kToken, server.caFile());
    Peer device("device", ProsodyServer::kToken, server.caFile());
    ASSERT_NO_FATAL_FAILURE(signIn({&mac, &device}));
    mac.watchPresence([&](const buzz::Status& s) {
        std::lock_guard<std::mutex> g(m);
        statuses.push_back(s);
        cv.notify_all();
    });
    mac.announce();

    buzz::Status away;
    away.available = true;
    away.show = buzz::Status::SHOW_AWAY;
    away.know_capabilities = away.is_our_client = true;
    away.server_number = 1;
    away.name = "Tab, the second";
    buzz::PresenceOutTask out(device.client);
    ASSERT_EQ(out.Send(away), buzz::PresenceOutTask::XMPP_RETURN_OK);
    device.onLoop([&] { out.Start(); });
    EXPECT_EQ(out.Send(away), buzz::PresenceOutTask::XMPP_RETURN_BADSTATE);

    auto waitCount = [&](size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] {
            size_t fromDevice = 0;
            for (const auto& s : statuses) fromDevice += s.jid.Str() == "tester@nuvari.test/device";
            return fromDevice >= n;
        });
    };
    ASSERT_TRUE(waitCount(1));
    {
        std::lock_guard<std::mutex> g(m);
        const auto it = std::find_if(statuses.begin(), statuses.end(),
                                     [](const buzz::Status& s) { return s.jid.resource() == "device"; });
        EXPECT_TRUE(it->available);
        EXPECT_EQ(it->show, buzz::Status::SHOW_AWAY);
        EXPECT_TRUE(it->is_our_client);
        EXPECT_EQ(it->name, "Tab the second") << "a comma would split the list";
        EXPECT_EQ(it->sent_time.size(), 17u);
    }
    // Signing out sends the other resources an unavailable presence.
    device.client.Disconnect();
    ASSERT_TRUE(waitCount(2));
    std::lock_guard<std::mutex> g(m);
    EXPECT_FALSE(statuses.back().available);
    EXPECT_EQ(statuses.back().show, buzz::Status::SHOW_NONE);
}

TEST_F(XmppServerTest, AnUnhandledRequestGetsAnErrorReply) {
    Peer mac("nuvari", ProsodyServer::kToken, server.caFile());
    Peer device("device", ProsodyServer::kToken, server.caFile());
    ASSERT_NO_FATAL_FAILURE(signIn({&mac, &device}));
    std::promise<xmpp::XmlElement> reply;
    device.onLoop([&] {
        device.client.SendIq(Peer::unknownQueryToMac(), [&](const xmpp::XmlElement& r) { reply.set_value(r); });
    });
    auto future = reply.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const xmpp::XmlElement r = future.get();
    EXPECT_EQ(r.attr("type"), "error");
    ASSERT_NE(r.child("error"), nullptr);
    EXPECT_NE(r.child("error")->child("service-unavailable", xmpp::kNsStanzas), nullptr);
}

TEST_F(XmppServerTest, AReplyIsTakenOnlyFromWhomTheRequestWentTo) {
    Peer mac("nuvari", ProsodyServer::kToken, server.caFile());
    Peer device("device", ProsodyServer::kToken, server.caFile());
    Peer intruder("x", ProsodyServer::kToken, server.caFile());
    intruder.settings.user = "intruder";
    ASSERT_NO_FATAL_FAILURE(signIn({&mac, &device, &intruder}));
    // The device holds the request unanswered until told.
    std::promise<std::string> asked;
    device.onLoop([&] {
        device.client.AddStanzaHandler(1, [&](const xmpp::XmlElement& s) {
            if (!s.child("query", "urn:example:slow")) return false;
            asked.set_value(s.attr("id"));
            return true;
        });
    });
    std::mutex m;
    std::vector<std::string> replies;
    mac.onLoop([&] {
        mac.client.SendIq(Peer::slowQueryToDevice(), [&](const xmpp::XmlElement& r) {
            std::lock_guard<std::mutex> g(m);
            replies.push_back(r.attr("from") + " " + r.attr("type"));
        });
    });
    auto id = asked.get_future();
    ASSERT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string requestId = id.get();
    // Another account answers first, with the right id.
    intruder.replyToMac(requestId);
    ASSERT_TRUE(intruder.macHasRead());
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_TRUE(replies.empty()) << replies.front();
    }
    device.replyToMac(requestId);
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> g(m);
            if (!replies.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(replies, std::vector<std::string>{"tester@nuvari.test/device result"});
}

// What the Mac asks a device that never answers is forgotten after its time
// on the machine's clock: the late reply reaches nothing, while a request
// sent later is still waited for and takes its own.
TEST_F(XmppServerTest, ARequestNobodyAnswersIsForgottenAfterItsTime) {
    TraceCapture traces;
    // From before the sign-in: every wait of the clients runs on it.
    auto clock = std::make_shared<os::ManualClock>();
    os::sim::simMachine().setClock(clock);
    struct Restore {
        ~Restore() { os::sim::simMachine().useSystemClock(); }
    } restore;
    Peer mac("nuvari", ProsodyServer::kToken, server.caFile());
    Peer device("device", ProsodyServer::kToken, server.caFile());
    ASSERT_NO_FATAL_FAILURE(signIn({&mac, &device}));
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> asked, replies;
    device.onLoop([&] {
        device.client.AddStanzaHandler(1, [&](const xmpp::XmlElement& s) {
            if (!s.child("query", "urn:example:slow")) return false;
            std::lock_guard<std::mutex> g(m);
            asked.push_back(s.attr("id"));
            cv.notify_all();
            return true;
        });
    });
    auto ask = [&](const std::string& what) {
        mac.onLoop([&] {
            mac.client.SendIq(Peer::slowQueryToDevice(), [&, what](const xmpp::XmlElement&) {
                std::lock_guard<std::mutex> g(m);
                replies.push_back(what);
            });
        });
    };
    auto waitAsked = [&](size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return asked.size() >= n; });
    };
    ask("first");
    ASSERT_TRUE(waitAsked(1));
    clock->advance(std::chrono::seconds(20));
    ask("second");
    ASSERT_TRUE(waitAsked(2));
    clock->advance(std::chrono::seconds(11));
    bool forgotten = false;
    for (int i = 0; i < 500 && !forgotten; ++i) {
        forgotten = traces.count("no reply to request") > 0;
        if (!forgotten) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(forgotten) << "the first request is still waited for";
    EXPECT_EQ(traces.count("no reply to request"), 1u) << "the second is not due yet";
    for (const auto& id : asked) device.replyToMac(id);
    ASSERT_TRUE(device.macHasRead());
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(replies, std::vector<std::string>{"second"});
}

// The engine host signs in at start, tells the application the outcome and
// announces the Mac with its capabilities; the token stays out of what it
// prints and logs.
class EngineSignInTest : public XmppServerTest {
protected:
    std::unique_ptr<ChildProcess> startHost(const std::string& token, const std::string& hostName = "Studio, Mac") {
        auto host = std::make_unique<ChildProcess>(
            ENGINE_HOST_PATH,
            std::vector<std::string>{"--sim", "host_name=" + hostName, "--xmpp-account", "tester@nuvari.test",
                                     "--xmpp-token", token, "--xmpp-server", "127.0.0.1", "--xmpp-ca", server.caFile()},
            std::vector<std::string>{"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string()});
        return host;
    }
    // The first line holding text, within ten lines.
    static std::string lineWith(ChildProcess& host, const std::string& text) {
        for (int i = 0; i < 10; ++i) {
            const auto line = host.readLine(std::chrono::seconds(15));
            if (!line) return {};
            if (line->find(text) != std::string::npos) return *line;
        }
        return {};
    }
    std::string logText() { return readFileText(home / "data/Zelkora/NuvariCore/FENNIMAR-0.log"); }
    // A device of the account, signed in before the Mac, that waits for the Mac's presence.
    void watchForTheMac() {
        device = std::make_unique<Peer>("device", ProsodyServer::kToken, server.caFile());
        device->connect();
        ASSERT_TRUE(device->waitFor(buzz::XmppEngine::STATE_OPEN));
        device->watchPresence([this](const buzz::Status& s) {
            if (!macSeen && s.jid.resource() == "nuvari") macSeen = true, macPresence.set_value(s);
        });
        device->announce();
    }
    // The Mac's presence as the device read it, within 10 s.
    std::optional<buzz::Status> theMac() {
        auto future = macPresence.get_future();
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
    TempDir home;
    // Declared before the device: its handler uses them until it ends.
    std::promise<buzz::Status> macPresence;
    bool macSeen = false;
    std::unique_ptr<Peer> device;
};

TEST_F(EngineSignInTest, SignInAnnouncesTheMacAndSignOutNotifies) {
    watchForTheMac();
    auto host = startHost(ProsodyServer::kToken);
    ASSERT_TRUE(host->started());
    EXPECT_EQ(lineWith(*host, "google-login"), "google-login result=0");
    EXPECT_THAT(lineWith(*host, "NUVARI_NOTI_TYPE_GOOGLE"), HasSubstr("subtype=NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS"));

    const auto seen = theMac();
    ASSERT_TRUE(seen);
    const buzz::Status& mac = *seen;
    EXPECT_TRUE(mac.available);
    EXPECT_EQ(mac.show, buzz::Status::SHOW_ONLINE);
    EXPECT_TRUE(mac.is_our_client);
    EXPECT_EQ(mac.server_number, 1);
    EXPECT_EQ(mac.server_bytes[0], 2);
    EXPECT_EQ(mac.server_bytes[1], 1);
    EXPECT_EQ(mac.server_bytes[2], 1);   // macOS
    EXPECT_EQ(mac.server_bytes[3], 10);  // the simulated Mac's 10.12.6
    EXPECT_EQ(mac.server_bytes[4], 12);
    EXPECT_EQ(mac.name, "Studio Mac") << "a comma would split the list";

    host->send("google-logout");
    EXPECT_THAT(lineWith(*host, "NUVARI_NOTI_TYPE_GOOGLE"), HasSubstr("subtype=NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS"));
    EXPECT_EQ(lineWith(*host, "google-logout"), "google-logout result=0");
    host->send("quit");
    EXPECT_EQ(lineWith(*host, "cleanup"), "cleanup result=0");
    EXPECT_EQ(host->wait(), 0);
    std::string all;
    for (const auto& l : host->lines()) all += l + "\n";
    EXPECT_THAT(all, Not(HasSubstr(ProsodyServer::kToken)));
    EXPECT_THAT(logText(), HasSubstr("STATE_OPEN"));
    EXPECT_THAT(logText(), Not(HasSubstr(ProsodyServer::kToken)));
}

// The name is cut to the record's 128 bytes at a character boundary: a cut
// character would make the server end the Mac's stream.
TEST_F(EngineSignInTest, ALongNonAsciiNameIsCutBeforeASplitCharacter) {
    std::string syllables;
    for (int i = 0; i < 43; ++i) syllables += "\xED\x95\x9C";  // 129 bytes
    watchForTheMac();
    auto host = startHost(ProsodyServer::kToken, syllables);
    ASSERT_TRUE(host->started());
    EXPECT_THAT(lineWith(*host, "NUVARI_NOTI_TYPE_GOOGLE"), HasSubstr("subtype=NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS"));
    const auto mac = theMac();
    ASSERT_TRUE(mac) << "the link ended";
    EXPECT_EQ(mac->name, syllables.substr(0, 126));
    host->send("quit");
    EXPECT_EQ(lineWith(*host, "cleanup"), "cleanup result=0");
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(EngineSignInTest, AWrongTokenGivesTheLoginError) {
    auto host = startHost("expired-token");
    ASSERT_TRUE(host->started());
    EXPECT_EQ(lineWith(*host, "google-login"), "google-login result=0");
    EXPECT_THAT(lineWith(*host, "NUVARI_NOTI_TYPE_GOOGLE"), HasSubstr("subtype=NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR"));
    host->send("quit");
    EXPECT_EQ(lineWith(*host, "cleanup"), "cleanup result=0");
    EXPECT_EQ(host->wait(), 0);
    EXPECT_THAT(logText(), Not(HasSubstr("expired-token")));
}

}  // namespace
