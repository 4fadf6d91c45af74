// The web sign-in end to end with the real engine: the application signs in
// at an OpenID Connect provider of the test's own (HTTPS through a test-made
// authority) with a browser stand-in answering what the workspace opens, and
// the engine signs in with the account and token it got to a real XMPP server
// (prosody, with its own test CA) in the test's network.
#include <thread>

#include "app_road.h"
#include "support/https_peer.h"
#include "support/prosody_server.h"

namespace app_road {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAccount = "tester@nuvari.test";

class AppSignInRoadTest : public AppRoadTest {
protected:
    void SetUp() override {
        AppRoadTest::SetUp();
        if (HasFatalFailure()) return;
        const std::string failed = server_.start();
        ASSERT_TRUE(failed.empty()) << failed;
    }

    // The provider hands out token as its access token and the test's account
    // as its user, with more of its settings in env; the application's
    // sign-in settings point at it, beside more user defaults.
    void startProvider(const std::string& token, const std::vector<std::pair<const char*, std::string>>& env = {},
                       const std::string& defaults = "") {
        setenv("OIDC_TEST_ACCOUNT", kAccount, 1);
        setenv("OIDC_TEST_ACCESS_TOKEN", token.c_str(), 1);
        for (const auto& [name, value] : env) setenv(name, value.c_str(), 1);
        provider_.emplace(files_.path(), "oidc_provider.py");
        unsetenv("OIDC_TEST_ACCOUNT");
        unsetenv("OIDC_TEST_ACCESS_TOKEN");
        for (const auto& [name, value] : env) unsetenv(name);
        ASSERT_TRUE(provider_->ok());
        extraSimConfig_ = "trust_anchors = " + provider_->caFile().string() + "\n";
        writeUserDefaults("<key>com.zelkora.FennimarContextSetting_google_issuer</key><string>" + provider_->url("") +
                          "</string><key>com.zelkora.FennimarContextSetting_google_api_host</key><string>" +
                          provider_->url("") +
                          "</string><key>com.zelkora.FennimarContextSetting_google_client_id</key><string>test-client</string>"
                          "<key>com.zelkora.FennimarContextSetting_google_client_secret</key><string>test-secret-value</string>" +
                          defaults);
    }

    // The authorization address the application had the workspace open, once it has.
    std::string authorizationURL() {
        const std::string prefix = "\"" + provider_->url("/authorize?");
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string opened = command("opened", "opened");
            const size_t at = opened.find(prefix);
            if (at != std::string::npos) {
                const size_t end = opened.find('"', at + 1);
                if (end != std::string::npos) return opened.substr(at + 1, end - at - 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    }

    // Points the engine at prosody, presses the sign-in button and lets the
    // browser answer; the browser's line.
    std::string signInThroughBrowser() {
        command("xmpp-server 127.0.0.1 " + server_.caFile());
        command("page 5");
        command("click google-login");
        const std::string url = authorizationURL();
        if (url.empty()) return "no authorization address opened";
        ChildProcess browser("/usr/bin/python3", {std::string(NUVARI_TESTS_DIR) + "/peers/oidc_browser.py",
                                                  provider_->caFile().string(), url});
        return browser.readUntil("REDIRECT").value_or("no line from the browser");
    }

    // The engine's notification of how the sign-in ended, and the sign-in
    // page as the user then reads it.
    std::pair<std::string, std::string> engineAnswer() {
        for (int attempt = 0; attempt < 200; ++attempt) {
            for (const auto& l : app_->lines())
                if (startsWith(l, "noti ") && (l.find(" type=2 subtype=256 ") != std::string::npos ||
                                               l.find(" type=2 subtype=257 ") != std::string::npos))
                    return {l.substr(l.find(" type=") + 1), command("google", "google ")};
            command("status", "status ");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {"no sign-in notification", command("google", "google ")};
    }

    void expectTokenNowhere(const std::string& token) {
        for (const auto& l : app_->lines()) EXPECT_THAT(l, Not(HasSubstr(token)));
        EXPECT_THAT(app_->transcript(), Not(HasSubstr("secret")));
    }

    ProsodyServer server_;
    TempDir files_;
    std::optional<HttpsPeer> provider_;
};

TEST_F(AppSignInRoadTest, TheSignedInAccountAndTokenReachTheXmppServer) {
    startProvider(ProsodyServer::kToken);
    startApp("10.13");
    EXPECT_THAT(signInThroughBrowser(), ::testing::StartsWith("REDIRECTED 302 "));
    EXPECT_TRUE(provider_->waitForLine("TOKEN authorization_code ok"));
    EXPECT_TRUE(provider_->waitForLine("USERINFO ok"));
    const auto [notification, page] = engineAnswer();
    EXPECT_THAT(notification, ::testing::StartsWith("type=2 subtype=256 ")) << server_.log();
    EXPECT_THAT(page, ::testing::StartsWith("google status=256 desc=T00203 login=1"));
    // Prosody authenticated the account the provider named.
    EXPECT_THAT(server_.log(), HasSubstr(std::string("Authenticated as ") + kAccount));
    expectTokenNowhere(ProsodyServer::kToken);
    quitThroughTheMenu();
}

TEST_F(AppSignInRoadTest, ATokenTheServerRefusesEndsInTheLoginFailure) {
    const std::string refused = "ya29.refused-token-0b7e";
    startProvider(refused);
    startApp("10.13");
    EXPECT_THAT(signInThroughBrowser(), ::testing::StartsWith("REDIRECTED 302 "));
    EXPECT_TRUE(provider_->waitForLine("USERINFO ok"));
    // The failure shows, and the application signs the engine out again.
    const auto [notification, page] = engineAnswer();
    EXPECT_THAT(notification, ::testing::StartsWith("type=2 subtype=257 ")) << server_.log();
    EXPECT_THAT(page, HasSubstr(" desc=T00195 "));
    EXPECT_THAT(server_.log(), Not(HasSubstr("Authenticated as")));
    expectTokenNowhere(refused);
    quitThroughTheMenu();
}

// A token endpoint that refuses with a body holding what it was sent (the
// code at the sign-in, the refresh token at the refresh of a token that has
// run out) leaves neither in a trace file or the system log, at the most
// verbose trace level.
TEST_F(AppSignInRoadTest, ATokenEndpointsRefusalThatEchoesItsRequestIsInNoTrace) {
    const struct {
        const char* grant;
        const char* expiresIn;
        const char* secret;  // what the provider's codes or refresh tokens hold
        const char* traced;  // the application's line once it has the refusal
    } cases[] = {{"authorization_code", "3600", "-secretcode", "Authorization error: token endpoint answered 400"},
                 {"refresh_token", "0", "-secrettoken", "Error fetching fresh tokens: token endpoint answered 400"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grant);
        startProvider("ya29.refused-0c1d", {{"OIDC_TEST_REFUSE_GRANT", c.grant}, {"OIDC_TEST_EXPIRES_IN", c.expiresIn}},
                      mostVerboseTracing());
        startApp("10.13");
        EXPECT_THAT(signInThroughBrowser(), ::testing::StartsWith("REDIRECTED 302 "));
        EXPECT_TRUE(provider_->waitForLine(std::string("TOKEN ") + c.grant + " refused:echoed"));
        std::string traces;
        for (int attempt = 0; attempt < 200 && traces.find(c.traced) == std::string::npos; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            traces = everyTrace();
        }
        EXPECT_THAT(traces, HasSubstr(c.traced));
        EXPECT_THAT(traces, Not(HasSubstr(c.secret)));
        EXPECT_THAT(traces, Not(HasSubstr("test-secret-value")));
        quitThroughTheMenu();
        EXPECT_THAT(everyTraceFile(), Not(HasSubstr(c.secret)));
    }
}

}  // namespace
}  // namespace app_road
