// The web sign-in's OAuth 2.0 / OpenID Connect client: discovery, the
// authorization-code flow in the user's browser with PKCE (S256) and a
// checked "state", answered by a loopback listener on 127.0.0.1, the code
// exchange, refreshing and the user-information request. Every request goes
// through the system's HTTP client (https only); every completion runs on
// the main thread. Tokens, codes and the client secret are never traced.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/clock.h"

class QTcpServer;
namespace os::ui {
class Timer;
}

// The provider's addresses and the OAuth client, settings of the application
// (user defaults under these keys, else the defaults).
inline constexpr const char* kKeyGoogleIssuer = "com.zelkora.FennimarContextSetting_google_issuer";
inline constexpr const char* kKeyGoogleApiHost = "com.zelkora.FennimarContextSetting_google_api_host";
inline constexpr const char* kKeyGoogleClientID = "com.zelkora.FennimarContextSetting_google_client_id";
inline constexpr const char* kKeyGoogleClientSecret = "com.zelkora.FennimarContextSetting_google_client_secret";
inline constexpr const char* kDefaultGoogleIssuer = "https://accounts.google.com";
inline constexpr const char* kDefaultGoogleApiHost = "https://www.googleapis.com";

struct GoogleOAuthSettings {
    std::string issuer, apiHost, clientID, clientSecret;
    // From the user defaults; an address that is not https keeps its default.
    static GoogleOAuthSettings current();
    std::vector<std::string> scopes() const;
    std::string signUpPage() const { return issuer + "/SignUp"; }
};

struct OAuthConfiguration {
    std::string authorizationEndpoint, tokenEndpoint, userinfoEndpoint;
};

// What a sign-in keeps: archived into the secret store.
struct OAuthAuthState {
    OAuthConfiguration configuration;
    std::string accessToken, refreshToken, idToken;
    int64_t expiresAt = 0;  // seconds of the system clock's epoch; 0: unknown
    bool authorized = true;

    std::vector<uint8_t> archive() const;
    static std::optional<OAuthAuthState> restore(const std::vector<uint8_t>& archived);
};

namespace google_oauth {

// Discovery: the issuer's "/.well-known/openid-configuration".
void discover(const std::string& issuer,
              std::function<void(std::optional<OAuthConfiguration>, std::string error)> done);

// Fresh tokens: the state as it is while its access token lasts, else the
// state with the tokens a refresh brought; an error when neither can be had.
void withFreshTokens(const OAuthAuthState& state, const GoogleOAuthSettings& settings,
                     std::function<void(std::optional<OAuthAuthState> refreshed, std::string error)> done);

// GET endpoint with the bearer token; status 0 and an error when no answer came.
void fetchUserInfo(const std::string& endpoint, const std::string& accessToken,
                   std::function<void(long status, std::vector<uint8_t> body, std::string error)> done);

// The "email" text member of a JSON object, or nothing.
std::optional<std::string> emailOf(const std::vector<uint8_t>& body);

}  // namespace google_oauth

// The loopback listener of one sign-in attempt: 127.0.0.1 only, a time
// limit. It holds the running flow: authorize() opens the request in the
// browser and, after the redirect, exchanges the code. Anything on the Mac
// may connect to it: it keeps listening until a request with the attempt's
// state comes, a connection gets a short time for its request, and one that
// sends something else is answered 400 and closed without ending the attempt.
class OAuthRedirectListener : public QObject {
public:
    static constexpr std::chrono::seconds kDefaultTimeout{300};
    // How long a connection has to send its whole request.
    static constexpr std::chrono::seconds kRequestTimeLimit{10};
    // Connections open at once; more are closed as they come.
    static constexpr std::size_t kMaxConnections = 8;

    OAuthRedirectListener(std::string successPage, os::Clock::Duration timeout = kDefaultTimeout);
    ~OAuthRedirectListener() override;

    // Starts listening; the redirect address, or nothing when no port was free.
    std::optional<std::string> start();
    std::string redirectURI() const { return redirectURI_; }

    using Completion = std::function<void(std::optional<OAuthAuthState>, std::string error)>;
    // Builds the request (PKCE S256, a fresh state), opens it in the browser
    // and completes once: tokens, or an error (refused, wrong state, timeout).
    void authorize(const OAuthConfiguration& configuration, const GoogleOAuthSettings& settings, Completion done);

    bool listening() const;

private:
    struct Connection;
    void onConnection();
    void onRequestBytes(const std::shared_ptr<Connection>& connection);
    void answerRedirect(const std::string& code);
    void finish(std::optional<OAuthAuthState> state, std::string error);

    std::string successPage_;
    os::Clock::Duration timeout_;
    std::unique_ptr<QTcpServer> server_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::shared_ptr<os::ui::Timer> timer_;
    std::string redirectURI_, state_, verifier_;
    OAuthConfiguration configuration_;
    GoogleOAuthSettings settings_;
    Completion done_;
    // Answers that arrive after this listener is gone are dropped.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
