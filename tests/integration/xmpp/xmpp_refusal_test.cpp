// The XMPP client against a scripted server that records what it is sent:
// every refusal comes before any token leaves the Mac, and the client's own
// timers (the sign-in limit, the whitespace keep-alive) run on the clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <mutex>
#include <thread>

#include "os/clock.h"
#include "os/sim/sim_machine.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "trace/trace.h"
#include "xmpp/xmpp_client.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using State = buzz::XmppEngine::State;

// The tests search the traces for this exact text and build the encoded form of the sign-in from
// it, so it has to be a string that nothing else would print.
constexpr const char* kToken = "ya29.refusal-secret-93b1";

// True only for exit status 0. Input is closed at once so that a prompt meets end of file instead
// of hanging; a run that exceeds 30 seconds gives no status, and one ended by a signal gives 128 +
// signal, so both count as failure.
bool openssl(const std::vector<std::string>& args) {
    ChildProcess p("/usr/bin/openssl", args, {});
    p.closeInput();
    const auto status = p.wait(std::chrono::seconds(30));
    return status && *status == 0;
}

class ScriptedServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = enterPrivateNetwork();
        ASSERT_TRUE(why.empty()) << why;
        ASSERT_TRUE(certificates());
        // The trace files go to the test's own folder, not the user's home.
        os::sim::simMachine().useHome(dir.path());
        // The most verbose tracing there is: still no token.
        DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, DBG_LEVEL_VERB, DBG_LEVEL_VERB, 0);
        // The simulated log is shared by the whole process; lines left by an earlier test would
        // otherwise be searched for the token too.
        os::sim::simMachine().systemLog().clearRecent();
        fresh();
    }
    // A new client with nothing seen yet.
    void fresh() {
        // The old client is disconnected and then destroyed by the assignment before the list is
        // cleared, so a last state change of its own cannot appear among the new client's states.
        if (client) client->Disconnect();
        client = std::make_unique<xmpp::XmppClient>();
        {
            std::lock_guard<std::mutex> g(m);
            states.clear();
        }
        // Set before signIn starts the client, so the first state is recorded too. The lock pairs
        // with waitFor and seen, which read the list from the test's thread.
        client->SignalStateChange = [this](State s) {
            std::lock_guard<std::mutex> g(m);
            states.push_back(s);
            cv.notify_all();
        };
    }
    void TearDown() override {
        // The callback uses m, cv and states, which are declared after client and so are destroyed
        // before it. Disconnecting here lets the client close while they still exist, and before
        // the clock is switched back.
        client->Disconnect();
        os::sim::simMachine().useSystemClock();
        DlSetDebugParameter2(nullptr, nullptr, nullptr, 0, 0, 0, 0);
    }
    // A CA the client trusts and three certificates from it: the account's
    // domain, another host, and the account's domain expired.
    bool certificates() {
        const std::string d = dir.path().string();
        // An elliptic-curve key is quick to make, and -nodes leaves it unencrypted, so no
        // passphrase is asked for.
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        std::vector<std::string> ca = {"req", "-x509"};
        ca.insert(ca.end(), ec.begin(), ec.end());
        ca.insert(ca.end(), {"-keyout", d + "/ca.key", "-out", d + "/ca.crt", "-days", "2", "-subj", "/CN=Test CA",
                             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        if (!openssl(ca)) return false;
        // Each bad certificate differs from the good one in a single respect: "other" in its host,
        // "expired" in its dates. A lifetime of -1 days puts the end a day before now.
        for (const auto& [name, host, days] : {std::tuple<const char*, const char*, const char*>{"good", "nuvari.test", "2"},
                                               {"other", "other.test", "2"},
                                               {"expired", "nuvari.test", "-1"}}) {
            // The extensions are handed over at signing, because the request carries none. The
            // stream is a temporary, so the file is written and closed before openssl reads it.
            std::ofstream(d + "/" + name + ".ext") << "subjectAltName=DNS:" << host << "\nbasicConstraints=CA:FALSE\n";
            std::vector<std::string> req = {"req"};
            req.insert(req.end(), ec.begin(), ec.end());
            req.insert(req.end(), {"-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".csr", "-subj",
                                   std::string("/CN=") + host});
            if (!openssl(req)) return false;
            if (!openssl({"x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
                          "-CAcreateserial", "-out", d + "/" + name + ".crt", "-days", days, "-extfile",
                          d + "/" + name + ".ext"}))
                return false;
        }
        return true;
    }
    // Returns once the server says it is listening, so signIn cannot connect too early. The caller
    // has to keep the result: letting go of it kills the server.
    std::unique_ptr<ChildProcess> serve(const std::string& mode, const std::string& cert = "good") {
        const std::string d = dir.path().string();
        auto server = std::make_unique<ChildProcess>(
            "/usr/bin/python3",
            std::vector<std::string>{NUVARI_TESTS_DIR "/peers/xmpp_script_server.py", "--mode", mode, "--cert",
                                     d + "/" + cert + ".crt", "--key", d + "/" + cert + ".key", "--record", recorded()},
            std::vector<std::string>{});
        const auto line = server->readLine(std::chrono::seconds(20));
        EXPECT_EQ(line.value_or(""), "listening");
        return server;
    }
    void signIn() {
        xmpp::XmppClientSettings s;
        s.user = "tester";
        s.domain = "nuvari.test";
        s.resource = "nuvari";
        s.authToken = kToken;
        // The connection goes to the loopback address while the certificate is matched against the
        // domain; the good certificate names only nuvari.test.
        s.server = "127.0.0.1";
        s.caFile = (dir / "ca.crt").string();
        ASSERT_TRUE(client->Start());
        client->Connect(s);
    }
    // Looks at the latest state only, so a state already left behind is missed: with OPENING,
    // CLOSED in the list, waiting for OPENING fails after 15 seconds. The limit is real time, even
    // under a manual clock.
    bool waitFor(State s) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(15), [&] { return !states.empty() && states.back() == s; });
    }
    std::vector<State> seen() {
        std::lock_guard<std::mutex> g(m);
        return states;
    }
    std::string recorded() const { return (dir / "received").string(); }
    static std::string traces() {
        std::string all;
        for (const auto& l : os::sim::simMachine().systemLog().recent()) all += l + "\n";
        return all;
    }

    TempDir dir;
    std::unique_ptr<xmpp::XmppClient> client;
    std::mutex m;
    std::condition_variable cv;
    std::vector<State> states;
};

TEST_F(ScriptedServerTest, EveryRefusalComesBeforeTheTokenIsSent) {
    struct Case {
        const char* what;
        const char* mode;
        const char* cert;
        const char* error;
    } cases[] = {
        {"no STARTTLS", "no-starttls", "good", "offers no TLS"},
        {"no X-OAUTH2", "no-oauth2", "good", "does not offer X-OAUTH2"},
        {"a certificate for another host", "tls", "other", "TLS handshake failed"},
        {"an expired certificate", "tls", "expired", "TLS handshake failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed before the new server starts, so that the checks below cannot read the previous
        // case's record.
        std::filesystem::remove(recorded());
        fresh();
        auto server = serve(c.mode, c.cert);
        signIn();
        ASSERT_TRUE(waitFor(buzz::XmppEngine::STATE_CLOSED));
        // The whole sequence is compared, which also proves that the stream was not open in
        // between.
        EXPECT_EQ(seen(), (std::vector<State>{buzz::XmppEngine::STATE_OPENING, buzz::XmppEngine::STATE_CLOSED}));
        EXPECT_THAT(client->Error(), HasSubstr(c.error));
        client->Disconnect();
        // The record is read after the server has ended, or after ten seconds at most.
        server->wait(std::chrono::seconds(10));
        const std::string sent = readFileText(recorded());
        // Shows that the record works; on an empty file the two negative checks below would pass
        // without proving anything.
        EXPECT_THAT(sent, HasSubstr("<stream:stream"));
        EXPECT_THAT(sent, Not(HasSubstr("<auth")));
        // The length is explicit because the text starts with a zero byte, where a plain C string
        // would end: 1 + 18 for the address + 1 = 20 bytes, then the token.
        EXPECT_THAT(sent, Not(HasSubstr(xmpp::base64Encode(std::string("\0tester@nuvari.test\0", 20) + kToken))));
        EXPECT_THAT(traces(), Not(HasSubstr(kToken)));
    }
}

TEST_F(ScriptedServerTest, ASignInThatGetsNoAnswerEndsAfterThirtySeconds) {
    auto clock = std::make_shared<os::ManualClock>();
    // Set before signing in, so that the 30 seconds are counted on the manual clock from the
    // start.
    os::sim::simMachine().setClock(clock);
    auto server = serve("silent");
    signIn();
    ASSERT_TRUE(waitFor(buzz::XmppEngine::STATE_OPENING));
    // The server has the connection once it recorded the stream header.
    for (int i = 0; i < 500 && readFileText(recorded()).find("<stream:stream") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock->advance(std::chrono::seconds(29));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the timer looks at the clock every 100 ms
    EXPECT_EQ(seen().back(), buzz::XmppEngine::STATE_OPENING) << "not yet";
    // 29 + 1 makes exactly 30 seconds, so the limit has to act on reaching 30, not only beyond it.
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitFor(buzz::XmppEngine::STATE_CLOSED));
    EXPECT_THAT(client->Error(), HasSubstr("timed out"));
}

// A server that takes nothing more while the requests it passes on keep
// coming: the client's answers wait in its queue up to the queue's limit,
// then the connection ends rather than the queue grow.
TEST_F(ScriptedServerTest, AServerThatTakesNothingMoreEndsTheConnectionAtTheQueuesLimit) {
    auto server = serve("unread");
    signIn();
    ASSERT_TRUE(waitFor(buzz::XmppEngine::STATE_CLOSED)) << "still open";
    // OPEN in the middle shows that the sign-in had succeeded and the connection ended later, from
    // the full queue.
    EXPECT_EQ(seen(), (std::vector<State>{buzz::XmppEngine::STATE_OPENING, buzz::XmppEngine::STATE_OPEN,
                                          buzz::XmppEngine::STATE_CLOSED}));
    EXPECT_THAT(client->Error(), HasSubstr("the server does not take what is sent"));
}

TEST_F(ScriptedServerTest, AnOpenStreamSendsAWhitespaceKeepAliveEachMinute) {
    auto clock = std::make_shared<os::ManualClock>();
    os::sim::simMachine().setClock(clock);
    auto server = serve("tls");
    signIn();
    ASSERT_TRUE(waitFor(buzz::XmppEngine::STATE_OPEN)) << client->Error();
    // What the client sent after its last complete iq, where 5 is the length of the closing tag.
    // Empty also when no iq has been recorded yet.
    auto afterBind = [&] {
        const std::string all = readFileText(recorded());
        const size_t at = all.rfind("</iq>");
        return at == std::string::npos ? std::string() : all.substr(at + 5);
    };
    clock->advance(std::chrono::seconds(59));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(afterBind(), "") << "not yet";
    // 59 + 2 = 61 seconds: past the first minute but well short of the second, so exactly one
    // space is due.
    clock->advance(std::chrono::seconds(2));
    for (int i = 0; i < 500 && afterBind().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(afterBind(), " ");
    // Unlike the refusals, this sign-in goes through, so the traces cover its later steps as well.
    EXPECT_THAT(traces(), Not(HasSubstr(kToken)));
}

}  // namespace
