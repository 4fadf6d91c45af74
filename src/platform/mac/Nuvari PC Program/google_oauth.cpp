/*
 * Signs a user in through the browser and keeps the resulting tokens usable. Discovery supplies
 * the endpoints; a listener is then started and authorize() sends the browser to the provider with
 * a redirect address that leads back to that listener. The redirect passes from onConnection to
 * onRequestBytes, which checks it, and on to answerRedirect, which trades the code for tokens.
 * Outcomes of an attempt meet in finish, which closes everything and reports once. Sign-in and
 * refresh share takeTokens, so both fill the same state, which can be archived and restored later.
 */
#include "google_oauth.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include "nuvarilib_core/nuvarilib.h"
#include "os/http.h"
#include "os/machine.h"
#include "os/ui/main_queue.h"
#include "os/ui/timer.h"

#define OAUTH_TRACE(level, ...) DbgOut(DBG_AREA_GOOGLE, level, __FUNCTION__, __LINE__, 1, __VA_ARGS__)

namespace {

// Counts the request head as buffered per connection; onRequestBytes reads one byte beyond it to
// notice an overlong request.
constexpr std::size_t kMaxRedirectRequest = 8192;
constexpr std::size_t kMaxAnswer = 256 * 1024;

std::string setting(const char* key, const char* fallback, bool httpsOnly) {
    auto value = os::machine().defaults().string(key);
    if (!value || value->empty() || (httpsOnly && value->rfind("https://", 0) != 0)) return fallback;
    if (httpsOnly)
        while (value->size() > 8 && value->back() == '/') value->pop_back();
    return *value;
}

// Valid JSON that is not an object, such as an array, is refused like a syntax error.
std::optional<QJsonObject> jsonObject(const std::vector<uint8_t>& body) {
    QJsonParseError error{};
    auto doc = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(body.data()), qsizetype(body.size())),
                                       &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

// A missing member and one that is not a string both read as empty, so callers test for emptiness
// instead of presence.
std::string text(const QJsonObject& o, const char* key) { return o.value(key).toString().toStdString(); }

bool isHttps(const std::string& url) { return url.rfind("https://", 0) == 0; }

// A request on the transfer's thread whose answer is handled on the main thread.
void requestOnMain(os::HttpRequest request, std::function<void(os::HttpResponse)> done) {
    request.maxBodyBytes = kMaxAnswer;
    request.timeout = std::chrono::seconds(30);
    os::HttpClient::TransferCallbacks callbacks;
    // The completion is copied into the inner closure, while the response is moved; the inner
    // lambda is mutable so that it can move the response on to the handler.
    callbacks.finished = [done = std::move(done)](os::HttpResponse response) {
        os::ui::postToMain([done, response = std::move(response)]() mutable { done(std::move(response)); });
    };
    os::machine().http().start(request, std::move(callbacks));
}

// Builds a form body with the keys as written and the values percent-encoded, so that a value
// cannot split a field: "a+b&c" becomes "a%2Bb%26c".
std::string form(std::initializer_list<std::pair<const char*, std::string>> fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out += '&';
        out += key;
        out += '=';
        out += QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
    }
    return out;
}

// Gives base64url text without padding, four characters for three bytes: 24 bytes become 32
// characters and 48 become 64. An empty result means the random source failed, and callers must
// check for it.
std::string randomToken(std::size_t bytes) {
    std::vector<uint8_t> raw(bytes);
    if (!os::machine().randomSource().fill(raw.data(), raw.size())) return {};
    return QByteArray(reinterpret_cast<const char*>(raw.data()), qsizetype(raw.size()))
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// Wall-clock time, because expiresAt is archived and may be compared after a restart.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(os::machine().clock().wallNow().time_since_epoch()).count();
}

// Reads a token endpoint's answer into state; an error when it holds no access token.
std::string takeTokens(const os::HttpResponse& response, OAuthAuthState& state) {
    // An empty return value means success. The checks come before the first assignment, so a
    // failed answer leaves the passed state untouched.
    if (!response.completed()) return "token request failed: " + response.error;
    if (response.status != 200) {
        // The body may echo what was sent: only its length is traced.
        OAUTH_TRACE(DBG_LEVEL_ERR, "token endpoint answered %ld, body of %zu bytes", response.status,
                    response.body.size());
        return "token endpoint answered " + std::to_string(response.status);
    }
    auto o = jsonObject(response.body);
    if (!o || text(*o, "access_token").empty()) return "token answer without an access token";
    state.accessToken = text(*o, "access_token");
    // An answer to a refresh may omit these two tokens; the ones already in the state then stay,
    // and a later refresh still has its token.
    if (o->contains("refresh_token")) state.refreshToken = text(*o, "refresh_token");
    if (o->contains("id_token")) state.idToken = text(*o, "id_token");
    // With the clock at 1000, an expires_in of 3600 gives 4600. A missing or non-integer value
    // gives 0, which withFreshTokens treats as expired.
    const int64_t expiresIn = o->value("expires_in").toInteger(0);
    state.expiresAt = expiresIn > 0 ? nowSeconds() + expiresIn : 0;
    state.authorized = true;
    return {};
}

}  // namespace

// The values are positional and must follow the declaration order of the struct's four strings.
// The client ID and secret fall back to empty text.
GoogleOAuthSettings GoogleOAuthSettings::current() {
    return {setting(kKeyGoogleIssuer, kDefaultGoogleIssuer, true), setting(kKeyGoogleApiHost, kDefaultGoogleApiHost, true),
            setting(kKeyGoogleClientID, "", false), setting(kKeyGoogleClientSecret, "", false)};
}

std::vector<std::string> GoogleOAuthSettings::scopes() const {
    return {"openid", "profile", "email", apiHost + "/auth/googletalk"};
}

// The member names must stay the same as those restore reads, or saved sign-ins lose the renamed
// value.
std::vector<uint8_t> OAuthAuthState::archive() const {
    QJsonObject o{{"authorization_endpoint", QString::fromStdString(configuration.authorizationEndpoint)},
                  {"token_endpoint", QString::fromStdString(configuration.tokenEndpoint)},
                  {"userinfo_endpoint", QString::fromStdString(configuration.userinfoEndpoint)},
                  {"access_token", QString::fromStdString(accessToken)},
                  {"refresh_token", QString::fromStdString(refreshToken)},
                  {"id_token", QString::fromStdString(idToken)},
                  {"expires_at", qint64(expiresAt)},
                  {"authorized", authorized}};
    const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return {bytes.begin(), bytes.end()};
}

// Only something other than a JSON object fails. Absent members become empty or 0, and an absent
// "authorized" becomes false, overriding the struct's default, so withFreshTokens turns such a
// state down.
std::optional<OAuthAuthState> OAuthAuthState::restore(const std::vector<uint8_t>& archived) {
    auto o = jsonObject(archived);
    if (!o) return std::nullopt;
    OAuthAuthState s;
    s.configuration = {text(*o, "authorization_endpoint"), text(*o, "token_endpoint"), text(*o, "userinfo_endpoint")};
    s.accessToken = text(*o, "access_token");
    s.refreshToken = text(*o, "refresh_token");
    s.idToken = text(*o, "id_token");
    s.expiresAt = o->value("expires_at").toInteger(0);
    s.authorized = o->value("authorized").toBool(false);
    return s;
}

namespace google_oauth {

void discover(const std::string& issuer,
              std::function<void(std::optional<OAuthConfiguration>, std::string error)> done) {
    os::HttpRequest request;
    request.url = issuer + "/.well-known/openid-configuration";
    requestOnMain(request, [done = std::move(done)](os::HttpResponse response) {
        if (!response.succeeded()) {
            done(std::nullopt, response.completed() ? "status " + std::to_string(response.status) : response.error);
            return;
        }
        auto o = jsonObject(response.body);
        if (!o) return done(std::nullopt, "discovery document is not a JSON object");
        OAuthConfiguration c{text(*o, "authorization_endpoint"), text(*o, "token_endpoint"),
                             text(*o, "userinfo_endpoint")};
        // A missing endpoint reads as empty and fails this test too.
        if (!isHttps(c.authorizationEndpoint) || !isHttps(c.tokenEndpoint))
            return done(std::nullopt, "discovery document names no https endpoints");
        // The user-information address is optional: one without https is dropped, and discovery
        // still succeeds.
        if (!c.userinfoEndpoint.empty() && !isHttps(c.userinfoEndpoint)) c.userinfoEndpoint.clear();
        done(c, {});
    });
}

// The completion may run before this function returns: an invalid state, a token that still lasts
// and a missing refresh token are answered directly. Only a refresh answers later.
void withFreshTokens(const OAuthAuthState& state, const GoogleOAuthSettings& settings,
                     std::function<void(std::optional<OAuthAuthState>, std::string error)> done) {
    if (!state.authorized) return done(std::nullopt, "the saved authorization is no longer valid");
    // The 60 seconds keep a token from running out just after it is handed over: with expiresAt
    // 4600 it counts as expired from 4540 on.
    const bool expired = state.expiresAt == 0 || nowSeconds() + 60 >= state.expiresAt;
    if (!expired && !state.accessToken.empty()) return done(state, {});
    if (state.refreshToken.empty()) return done(std::nullopt, "the access token expired and no refresh token is held");
    os::HttpRequest request;
    request.url = state.configuration.tokenEndpoint;
    request.formBody = form({{"grant_type", "refresh_token"},
                             {"refresh_token", state.refreshToken},
                             {"client_id", settings.clientID},
                             {"client_secret", settings.clientSecret}});
    requestOnMain(request, [state, done = std::move(done)](os::HttpResponse response) {
        // Starting from a copy carries over the endpoints and the tokens the answer does not
        // replace.
        OAuthAuthState refreshed = state;
        std::string error = takeTokens(response, refreshed);
        if (!error.empty()) return done(std::nullopt, error);
        done(refreshed, {});
    });
}

// The HTTP status is passed through unjudged, so a 401 reaches the caller as an answer and not as
// an error.
void fetchUserInfo(const std::string& endpoint, const std::string& accessToken,
                   std::function<void(long, std::vector<uint8_t>, std::string)> done) {
    os::HttpRequest request;
    request.url = endpoint;
    request.headers.push_back({"Authorization", "Bearer " + accessToken});
    requestOnMain(request, [done = std::move(done)](os::HttpResponse response) {
        done(response.completed() ? response.status : 0, std::move(response.body), response.error);
    });
}

// The type check separates a missing address from an empty one, which is returned as empty text.
std::optional<std::string> emailOf(const std::vector<uint8_t>& body) {
    auto o = jsonObject(body);
    if (!o || !o->value("email").isString()) return std::nullopt;
    return text(*o, "email");
}

}  // namespace google_oauth

OAuthRedirectListener::OAuthRedirectListener(std::string successPage, os::Clock::Duration timeout)
    : successPage_(std::move(successPage)), timeout_(timeout) {}

OAuthRedirectListener::~OAuthRedirectListener() {
    if (timer_) timer_->invalidate();
}

// Must succeed before authorize(), which fails without a listener. Port 0 lets the system choose a
// free port, so the address can be built only after listen().
std::optional<std::string> OAuthRedirectListener::start() {
    server_ = std::make_unique<QTcpServer>();
    server_->setMaxPendingConnections(int(kMaxConnections));
    if (!server_->listen(QHostAddress::LocalHost, 0)) return std::nullopt;
    QObject::connect(server_.get(), &QTcpServer::newConnection, this, [this] { onConnection(); });
    redirectURI_ = "http://127.0.0.1:" + std::to_string(server_->serverPort()) + "/";
    return redirectURI_;
}

bool OAuthRedirectListener::listening() const { return server_ && server_->isListening(); }

void OAuthRedirectListener::authorize(const OAuthConfiguration& configuration, const GoogleOAuthSettings& settings,
                                      Completion done) {
    // The completion is stored before the first check, since finish can report a failure only
    // through done_.
    configuration_ = configuration;
    settings_ = settings;
    done_ = std::move(done);
    state_ = randomToken(24);
    verifier_ = randomToken(48);
    if (state_.empty() || verifier_.empty() || !listening()) return finish(std::nullopt, "no random bytes or no listener");
    // The challenge hashes the verifier's text, not the random bytes behind it, because the text
    // is what answerRedirect sends. The 32-byte digest becomes 43 characters.
    const QByteArray challenge = QCryptographicHash::hash(QByteArray::fromStdString(verifier_), QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    std::string scope;
    for (const auto& s : settings.scopes()) scope += (scope.empty() ? "" : " ") + s;
    QUrl url(QString::fromStdString(configuration.authorizationEndpoint));
    // Starting from the endpoint's own query keeps parameters it already has.
    QUrlQuery query(url);
    query.addQueryItem("client_id", QString::fromStdString(settings.clientID));
    query.addQueryItem("redirect_uri", QString::fromStdString(redirectURI_));
    query.addQueryItem("response_type", "code");
    query.addQueryItem("scope", QString::fromStdString(scope));
    query.addQueryItem("state", QString::fromStdString(state_));
    query.addQueryItem("code_challenge", QString::fromLatin1(challenge));
    query.addQueryItem("code_challenge_method", "S256");
    // Encode every reserved character inside values (a "+" would read as a space).
    QString encoded;
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (!encoded.isEmpty()) encoded += '&';
        encoded += key + '=' + QString::fromLatin1(QUrl::toPercentEncoding(value));
    }
    url.setQuery(encoded, QUrl::StrictMode);
    std::weak_ptr<int> alive = alive_;
    // Runs on through the code exchange, as only finish or the destructor stops it. The weak
    // pointer is tested before any member is touched.
    timer_ = os::ui::Timer::scheduled(timeout_, false, [this, alive](os::ui::Timer&) {
        if (alive.expired()) return;
        OAUTH_TRACE(DBG_LEVEL_ERR, "no redirect from the browser in time");
        finish(std::nullopt, "timed out waiting for the browser");
    });
    if (!os::machine().workspace().openURL(url.toString(QUrl::FullyEncoded).toStdString()))
        finish(std::nullopt, "the browser could not be opened");
}

// Owned by the listener's list and held weakly by its callbacks. The QPointer becomes null once Qt
// deletes the socket.
struct OAuthRedirectListener::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray request;
    bool answered = false;
    std::shared_ptr<os::ui::Timer> timeLimit;

    // Answers with a head and no body, and lets the connection go.
    void reply(const std::string& head) {
        // Marked first, so that later bytes are ignored and finish does not abort the connection
        // while its answer is still being sent.
        answered = true;
        if (timeLimit) timeLimit->invalidate();
        if (!socket) return;
        socket->write(QByteArray::fromStdString(head + "Content-Length: 0\r\nConnection: close\r\n\r\n"));
        // Unlike abort(), this sends the pending bytes before closing.
        socket->disconnectFromHost();
    }
};

void OAuthRedirectListener::onConnection() {
    // Several connections may be waiting by the time this runs, so the queue is emptied.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Finished connections are removed before the count, so only open, unanswered ones use up
        // the limit.
        std::erase_if(connections_, [](const auto& c) { return !c->socket || c->answered; });
        if (connections_.size() >= kMaxConnections) {
            OAUTH_TRACE(DBG_LEVEL_WARN, "redirect listener: too many connections, one closed");
            socket->abort();
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        // The connection owns its timer, whose callback would own the connection in turn if the
        // capture were strong, and neither would be freed.
        std::weak_ptr<Connection> weak = connection;
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, weak] {
            // The local strong reference keeps the connection alive while finish clears the list.
            if (auto c = weak.lock()) onRequestBytes(c);
        });
        connection->timeLimit = os::ui::Timer::scheduled(kRequestTimeLimit, false, [weak](os::ui::Timer&) {
            auto c = weak.lock();
            if (!c || c->answered || !c->socket) return;
            OAUTH_TRACE(DBG_LEVEL_WARN, "redirect listener: no request in time, connection closed");
            c->socket->abort();
        });
        connections_.push_back(std::move(connection));
    }
}

void OAuthRedirectListener::onRequestBytes(const std::shared_ptr<Connection>& c) {
    if (c->answered || !c->socket) return;
    // With 8000 bytes buffered at most 193 more are read; a total of 8193 shows that the limit was
    // passed.
    c->request.append(c->socket->read(qint64(kMaxRedirectRequest) - c->request.size() + 1));
    const qsizetype end = c->request.indexOf("\r\n\r\n");
    // An incomplete head within the limit waits for the next readyRead.
    if (end < 0 && std::size_t(c->request.size()) <= kMaxRedirectRequest) return;
    // What a connection sent is never traced: a redirect carries the code.
    const QList<QByteArray> line = c->request.left(c->request.indexOf("\r\n")).split(' ');
    // A fitting line has three parts, as in "GET /?state=x&code=y HTTP/1.1".
    if (end < 0 || line.size() != 3 || line[0] != "GET") {
        OAUTH_TRACE(DBG_LEVEL_WARN, "redirect listener: not a redirect request, answered 400");
        return c->reply("HTTP/1.1 400 Bad Request\r\n");
    }
    const QUrlQuery query(QUrl(QString::fromLatin1(line[1])).query());
    const std::string state = query.queryItemValue("state", QUrl::FullyDecoded).toStdString();
    // state_ is empty until authorize() runs, so an empty value is refused on its own and cannot
    // match it.
    if (state.empty() || state != state_) {
        OAUTH_TRACE(DBG_LEVEL_WARN, "redirect listener: the redirect's state does not match the request's, answered 400");
        return c->reply("HTTP/1.1 400 Bad Request\r\n");
    }
    const std::string code = query.queryItemValue("code", QUrl::FullyDecoded).toStdString();
    const std::string refusal = query.queryItemValue("error", QUrl::FullyDecoded).toStdString();
    // The reply must come before finish, which aborts connections that are still unanswered.
    c->reply("HTTP/1.1 302 Found\r\nLocation: " + successPage_ + "\r\n");
    if (!refusal.empty() || code.empty())
        return finish(std::nullopt, "authorization refused: " + (refusal.empty() ? std::string("no code") : refusal));
    // The attempt has its redirect: nothing else is listened to.
    if (server_) server_->close();
    answerRedirect(code);
}

// The redirect address must equal the one sent in the browser request, and the verifier is the
// text whose hash went there as the challenge.
void OAuthRedirectListener::answerRedirect(const std::string& code) {
    os::HttpRequest request;
    request.url = configuration_.tokenEndpoint;
    request.formBody = form({{"grant_type", "authorization_code"},
                             {"code", code},
                             {"redirect_uri", redirectURI_},
                             {"client_id", settings_.clientID},
                             {"client_secret", settings_.clientSecret},
                             {"code_verifier", verifier_}});
    std::weak_ptr<int> alive = alive_;
    requestOnMain(request, [this, alive](os::HttpResponse response) {
        if (alive.expired()) return;
        OAuthAuthState state;
        state.configuration = configuration_;
        std::string error = takeTokens(response, state);
        if (!error.empty()) return finish(std::nullopt, error);
        finish(std::move(state), {});
    });
}

// May be reached twice, for instance when the exchange answers after the timeout; the second call
// finds done_ empty and reports nothing.
void OAuthRedirectListener::finish(std::optional<OAuthAuthState> state, std::string error) {
    if (timer_) timer_->invalidate();
    if (server_) server_->close();
    for (const auto& c : connections_)
        if (!c->answered && c->socket) c->socket->abort();
    connections_.clear();
    verifier_.clear();
    if (!done_) return;
    // The completion is taken out of the member before it runs, so it may destroy this listener or
    // start another attempt; no member is used after the call.
    Completion done = std::move(done_);
    done_ = nullptr;
    done(std::move(state), std::move(error));
}
