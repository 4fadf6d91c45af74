// The web sign-in against an OpenID Connect provider of the test's own
// (HTTPS with a test CA, in the test's private network) and a browser
// stand-in that answers the authorization address the application opens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTcpSocket>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "NPPGoogleView.h"
#include "NPPMainWindow.h"
#include "app_fixture.h"
#include "google_oauth.h"
#include "support/child_process.h"
#include "support/https_peer.h"
#include "support/private_network.h"

namespace {

constexpr const char* kAccount = "someone@example.test";

bool contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

std::string queryValue(const std::string& url, const std::string& key) {
    const std::string needle = key + "=";
    for (size_t at = url.find('?'); at != std::string::npos; at = url.find('&', at + 1)) {
        if (url.compare(at + 1, needle.size(), needle) != 0) continue;
        const size_t end = url.find('&', at + 1);
        return url.substr(at + 1 + needle.size(), end == std::string::npos ? std::string::npos : end - at - 1 - needle.size());
    }
    return {};
}

class GoogleSignInTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_EQ(enterPrivateNetwork(), "");
        provider_.emplace(files_.path(), "oidc_provider.py");
        ASSERT_TRUE(provider_->ok());
        auto& sim = os::sim::simMachine();
        sim.configure("trust_anchors", provider_->caFile().string());
        sim.defaults().set(kKeyGoogleIssuer, provider_->url(""));
        sim.defaults().set(kKeyGoogleClientID, std::string("test-client"));
        sim.defaults().set(kKeyGoogleClientSecret, std::string("test-secret-value"));
    }
    void TearDown() override {
        os::sim::simMachine().configure("trust_anchors", "");
        AppFixture::TearDown();
    }

    NPPGoogleView* page() { return app_->windowController()->window()->googleView(); }

    // The address the application opened in the browser, once it has.
    std::string authorizationURL() {
        auto& workspace = os::sim::simMachine().simWorkspace();
        const std::string prefix = provider_->url("/authorize?");
        std::string found;
        runMainUntil([&] {
            for (const auto& u : workspace.opened())
                if (u.rfind(prefix, 0) == 0) found = u;
            return !found.empty();
        });
        return found;
    }

    // Clicks the sign-in button and lets the browser answer; the browser's
    // lines, one per redirect it sent, joined by "; ".
    std::string signInThroughBrowser(const std::string& mode = "") {
        page()->loginBtnClicked();
        return browse(mode);
    }
    std::string browse(const std::string& mode = "") {
        const std::string url = authorizationURL();
        if (url.empty()) return "no authorization address opened";
        std::vector<std::string> args{std::string(NUVARI_TESTS_DIR) + "/peers/oidc_browser.py",
                                      provider_->caFile().string(), url};
        if (!mode.empty()) args.push_back(mode);
        ChildProcess browser("/usr/bin/python3", args);
        std::string lines;
        std::atomic<bool> read{false};
        std::thread reader([&] {
            for (int redirects = mode == "forge-first" ? 2 : 1; redirects > 0; --redirects) {
                const auto line = browser.readUntil("REDIRECT");
                lines += (lines.empty() ? "" : "; ") + line.value_or("no line from the browser");
                if (!line || line->rfind("REDIRECT FAILED", 0) == 0) break;
            }
            read = true;
        });
        // The listener answers on the main thread while the browser waits.
        runMainUntil([&] { return read.load(); });
        reader.join();
        return lines;
    }

    bool engineGotLogin(const std::string& token) {
        return runMainUntil([&] { return contains(FakeEngine::get().calls(), std::string("GoogleOAuth2Login ") + kAccount + " " + token); });
    }

    std::optional<OAuthAuthState> stored() {
        auto r = os::sim::simMachine().memorySecrets().read(kKeyGoogleAuthState);
        if (r.status != os::SecretStore::Status::Found) return std::nullopt;
        return OAuthAuthState::restore(r.value);
    }

    // No token, code or client secret in any trace or console line.
    void expectNoSecretsTraced() {
        for (const auto& lines : {FakeEngine::get().traces(), os::sim::simMachine().systemLog().recent()})
            for (const auto& l : lines) {
                EXPECT_EQ(l.find("secret"), std::string::npos) << l;
                EXPECT_EQ(l.find("Bearer"), std::string::npos) << l;
            }
    }

    TempDir files_;
    std::optional<HttpsPeer> provider_;
};

TEST_F(GoogleSignInTest, BrowserSignInWithPkceReachesTheEngine) {
    launchApp();
    page()->loginBtnClicked();
    const std::string url = authorizationURL();
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(queryValue(url, "code_challenge_method"), "S256");
    EXPECT_EQ(queryValue(url, "response_type"), "code");
    EXPECT_EQ(queryValue(url, "client_id"), "test-client");
    EXPECT_GE(queryValue(url, "state").size(), 32u);
    EXPECT_EQ(queryValue(url, "code_challenge").size(), 43u);
    EXPECT_EQ(queryValue(url, "scope"), "openid%20profile%20email%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgoogletalk");
    const std::string redirect = page()->redirectHTTPHandler()->redirectURI();
    EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u) << redirect;
    EXPECT_TRUE(contains(FakeEngine::get().traces(), "Listening on " + redirect));

    // A second attempt replaces the first: each has its own state and challenge.
    os::sim::simMachine().simWorkspace().clear();
    const std::string line = signInThroughBrowser();
    EXPECT_EQ(line, "REDIRECTED 302 https://127.0.0.1:9/product/nuvari/auth_redirect/index.html");
    ASSERT_TRUE(runMainUntil([&] { return contains(FakeEngine::get().calls(), "GoogleOAuth2Login"); }));
    auto authorize = provider_->waitForLine("AUTHORIZE");
    ASSERT_TRUE(authorize);
    EXPECT_NE(authorize->find(" method=S256 "), std::string::npos) << *authorize;
    EXPECT_EQ(authorize->find(" state=" + queryValue(url, "state") + " "), std::string::npos) << *authorize;
    // The provider checked the verifier against the challenge.
    EXPECT_TRUE(provider_->waitForLine("TOKEN authorization_code ok"));
    EXPECT_TRUE(provider_->waitForLine("USERINFO ok"));
    auto state = stored();
    ASSERT_TRUE(state);
    EXPECT_TRUE(contains(FakeEngine::get().calls(), "GoogleOAuth2Login " + std::string(kAccount) + " " + state->accessToken));
    EXPECT_FALSE(state->refreshToken.empty());
    EXPECT_TRUE(page()->watchdogRunning());

    // One redirect only: the listener no longer answers.
    QTcpSocket late;
    late.connectToHost("127.0.0.1", QUrl(QString::fromStdString(redirect)).port());
    EXPECT_FALSE(late.waitForConnected(1000));

    // The engine's answer stops the watchdog and shows the signed-in state.
    engineSends(0, NUVARI_NOTI_TYPE_GOOGLE, NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS);
    EXPECT_FALSE(page()->watchdogRunning());
    EXPECT_EQ(context().google_login_status(), NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS);
    EXPECT_EQ(page()->descLabel()->textID(), std::optional<std::string>("T00203"));

    // Signed in, the button signs out and forgets the authorization.
    FakeEngine::get().reset();
    page()->loginBtnClicked();
    EXPECT_EQ(FakeEngine::get().calls(), std::vector<std::string>{"GoogleLogout"});
    EXPECT_FALSE(stored());
    expectNoSecretsTraced();
}

// A redirect with another state is answered 400 and the attempt goes on: the
// browser's real redirect still signs in.
TEST_F(GoogleSignInTest, AForgedStateIsRefusedAndTheAttemptGoesOn) {
    launchApp();
    EXPECT_THAT(signInThroughBrowser("forge-first"),
                ::testing::MatchesRegex("REDIRECTED 400 ; REDIRECTED 302 https://.*/auth_redirect/index.html"));
    EXPECT_TRUE(engineGotLogin(stored().value_or(OAuthAuthState{}).accessToken));
    EXPECT_TRUE(contains(FakeEngine::get().traces(), "the redirect's state does not match"));
    EXPECT_TRUE(provider_->waitForLine("TOKEN authorization_code ok"));
    expectNoSecretsTraced();
}

// Anything on the Mac may connect to the listener first: one that sends
// nothing, one that closes, one that sends no GET line or too much. Each is
// answered or closed on its own, the one that sends nothing after its time
// for a request, and the browser's redirect still signs in.
TEST_F(GoogleSignInTest, WhatElseConnectsToTheListenerDoesNotTakeTheAttempt) {
    auto clock = os::sim::simMachine().useManualClock();
    launchApp();
    page()->loginBtnClicked();
    ASSERT_FALSE(authorizationURL().empty());
    const int port = QUrl(QString::fromStdString(page()->redirectHTTPHandler()->redirectURI())).port();
    const struct {
        const char* what;
        std::string request;
        bool closes;
        const char* answer;  // none: the connection is left open
    } intruders[] = {
        {"sends nothing", "", false, nullptr},
        {"closes at once", "", true, nullptr},
        {"sends no GET line", "POST /?code=x HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400"},
        {"sends what is not HTTP", "HELLO\r\n\r\n", false, "HTTP/1.1 400"},
        {"sends more than a request", std::string(9000, 'A'), false, "HTTP/1.1 400"},
    };
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const auto& intruder : intruders) {
        SCOPED_TRACE(intruder.what);
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost("127.0.0.1", port);
        ASSERT_TRUE(socket->waitForConnected(2000));
        socket->write(QByteArray::fromStdString(intruder.request));
        socket->flush();
        if (intruder.closes) socket->disconnectFromHost();
        if (intruder.answer) {
            QByteArray answer;
            runMainUntil([&] {
                socket->waitForReadyRead(1);
                answer += socket->readAll();
                return answer.contains("\r\n\r\n");
            });
            EXPECT_TRUE(answer.startsWith(intruder.answer)) << answer.toStdString();
        }
        sockets.push_back(std::move(socket));
    }
    // The one that sends nothing has its time for a request, then goes.
    QTcpSocket& silent = *sockets.front();
    const auto closed = [&] {
        silent.waitForReadyRead(1);
        return silent.state() == QAbstractSocket::UnconnectedState;
    };
    ASSERT_TRUE(advanceAndSettle(*clock, OAuthRedirectListener::kRequestTimeLimit - std::chrono::seconds(1)));
    EXPECT_FALSE(closed());
    ASSERT_TRUE(advanceAndSettle(*clock, std::chrono::seconds(1)));
    EXPECT_TRUE(runMainUntil(closed));
    EXPECT_FALSE(contains(FakeEngine::get().traces(), "Authorization error"));
    EXPECT_THAT(browse(), ::testing::StartsWith("REDIRECTED 302 "));
    EXPECT_TRUE(engineGotLogin(stored().value_or(OAuthAuthState{}).accessToken));
    expectNoSecretsTraced();
}

// The listener takes connections on the loopback address alone, whatever the
// redirect address it gives says: the kernel's own table of listening sockets
// in the test's network has it at 127.0.0.1 and nowhere else.
TEST_F(GoogleSignInTest, TheListenerIsBoundToTheLoopbackAddressOnly) {
    launchApp();
    page()->loginBtnClicked();
    ASSERT_FALSE(authorizationURL().empty());
    const int port = QUrl(QString::fromStdString(page()->redirectHTTPHandler()->redirectURI())).port();
    ASSERT_GT(port, 0);
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    std::vector<std::string> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == portHex)
                listening.push_back(std::string(table) + " " + local.substr(0, local.size() - 5));
        }
    }
    EXPECT_EQ(listening, std::vector<std::string>{"/proc/net/tcp 0100007F"});
}

TEST_F(GoogleSignInTest, ListenerGivesUpWithoutARedirect) {
    auto clock = os::sim::simMachine().useManualClock();
    launchApp();
    page()->setRedirectTimeout(std::chrono::seconds(60));
    page()->loginBtnClicked();
    ASSERT_FALSE(authorizationURL().empty());
    const int port = QUrl(QString::fromStdString(page()->redirectHTTPHandler()->redirectURI())).port();
    clock->advance(std::chrono::seconds(59));
    runMainRounds(20);
    EXPECT_TRUE(page()->redirectHTTPHandler()->listening());
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(runMainUntil([&] { return !page()->redirectHTTPHandler()->listening(); }));
    EXPECT_TRUE(contains(FakeEngine::get().traces(), "Authorization error: timed out"));
    QTcpSocket late;
    late.connectToHost("127.0.0.1", port);
    EXPECT_FALSE(late.waitForConnected(1000));
    EXPECT_FALSE(stored());
}

TEST_F(GoogleSignInTest, AutomaticSignInAtStartRefreshesTheStoredToken) {
    auto clock = os::sim::simMachine().useManualClock();
    launchApp();
    ASSERT_EQ(signInThroughBrowser().rfind("REDIRECTED 302", 0), 0u);
    ASSERT_TRUE(runMainUntil([&] { return contains(FakeEngine::get().calls(), "GoogleOAuth2Login"); }));
    const auto first = stored();
    ASSERT_TRUE(first);
    page()->autoLoginBtnClicked();
    ASSERT_TRUE(context().useGoogleAutoLogin());

    // Two hours on, the next start signs in without the browser, with a refreshed token.
    clock->advance(std::chrono::hours(2));
    FakeEngine::get().reset();
    os::sim::simMachine().simWorkspace().clear();
    launchApp();
    ASSERT_TRUE(runMainUntil([&] { return contains(FakeEngine::get().calls(), "GoogleOAuth2Login"); }));
    ASSERT_TRUE(provider_->waitForLine("TOKEN refresh_token ok"));
    const auto second = stored();
    ASSERT_TRUE(second);
    EXPECT_NE(second->accessToken, first->accessToken);
    EXPECT_NE(second->refreshToken, first->refreshToken);
    EXPECT_TRUE(engineGotLogin(second->accessToken));
    EXPECT_TRUE(os::sim::simMachine().simWorkspace().opened().empty());
    EXPECT_TRUE(contains(FakeEngine::get().traces(), "Access token was refreshed automatically"));
    expectNoSecretsTraced();
}

// The engine never answers: the watchdog signs out after 31 ticks; a
// status before then stops it.
TEST_F(GoogleSignInTest, WatchdogSignsOutWhenTheEngineNeverAnswers) {
    auto clock = os::sim::simMachine().useManualClock();
    launchApp();
    ASSERT_EQ(signInThroughBrowser().rfind("REDIRECTED 302", 0), 0u);
    ASSERT_TRUE(runMainUntil([&] { return page()->watchdogRunning(); }));
    FakeEngine::get().reset();
    for (int tick = 1; tick <= 30; ++tick) {
        clock->advance(std::chrono::seconds(1));
        ASSERT_TRUE(runMainUntil([&] { return page()->loginWaitTimerCount() == tick; })) << tick;
    }
    EXPECT_FALSE(contains(FakeEngine::get().calls(), "GoogleLogout"));
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(runMainUntil([&] { return !page()->watchdogRunning(); }));
    EXPECT_EQ(FakeEngine::get().calls(), std::vector<std::string>{"GoogleLogout"});
    EXPECT_EQ(page()->descLabel()->textID(), std::optional<std::string>("T00220"));
    EXPECT_EQ(page()->loginWaitTimerCount(), 0);
}

TEST_F(GoogleSignInTest, StatusesFromTheEngine) {
    launchApp();
    // A sign-in error signs out and forgets the authorization; the sign-out it
    // causes changes nothing visible.
    context().setGoogle_auth_state(OAuthAuthState{}.archive());
    context().saveDefaultSetting();
    ASSERT_TRUE(stored());
    engineSends(0, NUVARI_NOTI_TYPE_GOOGLE, NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR);
    EXPECT_TRUE(contains(FakeEngine::get().calls(), "GoogleLogout"));
    EXPECT_FALSE(stored());
    EXPECT_EQ(page()->descLabel()->textID(), std::optional<std::string>("T00195"));
    engineSends(0, NUVARI_NOTI_TYPE_GOOGLE, NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS);
    EXPECT_EQ(context().google_login_status(), NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS);
    EXPECT_EQ(page()->descLabel()->textID(), std::optional<std::string>("T00195"));
    EXPECT_TRUE(contains(os::sim::simMachine().systemLog().recent(), "fIgnoreLogoutStatus == TRUE, no change status"));

    // Without a network address a status is stored but not shown.
    page()->enableControls(false);
    engineSends(0, NUVARI_NOTI_TYPE_GOOGLE, NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS);
    EXPECT_EQ(context().google_login_status(), NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS);
    EXPECT_EQ(page()->descLabel()->textID(), std::optional<std::string>("T00195"));

    // The automatic sign-in without a saved authorization starts nothing.
    EXPECT_FALSE(page()->doGoogleLogin(app_.get()));
    EXPECT_TRUE(contains(FakeEngine::get().traces(), "No Saved auth state. do not try google login"));
}

}  // namespace
