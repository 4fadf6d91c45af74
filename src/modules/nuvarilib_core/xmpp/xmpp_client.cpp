/*
 * Logs in to an XMPP server over one TCP connection and then carries stanzas both ways, with the
 * network work on one signalling thread that runs the asio loop. Bytes read go through the parser,
 * and the connection's phase decides what a stanza means: STARTTLS first, then the token log-in,
 * resource binding and, where offered, a session. Once open, replies go to the request waiting for
 * them and other stanzas to the handlers. The address, state and error are shared with other
 * threads under the mutex. Start must run before posted work can, and Disconnect ends the thread.
 */
#include "xmpp_client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <future>

#include "jid.h"
#include "os/clock_timer.h"
#include "trace/trace.h"
#include "xml_stream_parser.h"

namespace xmpp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr const char* kNsTls = "urn:ietf:params:xml:ns:xmpp-tls";
constexpr const char* kNsSasl = "urn:ietf:params:xml:ns:xmpp-sasl";
constexpr const char* kNsBind = "urn:ietf:params:xml:ns:xmpp-bind";
constexpr const char* kNsSession = "urn:ietf:params:xml:ns:xmpp-session";
// Counts the bytes queued and not yet fully written, so a server that stops reading ends the
// connection instead of growing the queue without limit.
constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// A request this side sent is forgotten when no reply came within this: any
// device may leave what it is asked unanswered.
constexpr auto kIqReplyTimeout = std::chrono::seconds(30);

// The part of a name after its prefix ("stream:features" gives "features").
std::string_view localName(const std::string& name) {
    const size_t colon = name.find(':');
    return colon == std::string::npos ? std::string_view(name) : std::string_view(name).substr(colon + 1);
}
}  // namespace

std::string base64Encode(const std::string& bytes) {
    // Each 3 bytes or part of them give 4 characters, and EVP_EncodeBlock adds a terminating zero:
    // 5 bytes need 4 * 2 + 1 = 9, of which the resize keeps 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// One log-in attempt's socket, TLS layer, parser and protocol phase. Lives and
// dies on the signalling thread.
struct XmppClient::Connection {
    // The usual path is Connecting, Features, Proceed, Handshake, Features, Auth, Features, Bind,
    // perhaps Session, then Open. Features comes up three times, once for each stream opened.
    // Closed can follow any phase and is final.
    enum class Phase { Connecting, Features, Proceed, Handshake, Auth, Bind, Session, Open, Closed };

    Connection(XmppClient& owner, XmppClientSettings s)
        : client(owner),
          settings(std::move(s)),
          resolver(owner.loop_),
          socket(owner.loop_),
          tls(asio::ssl::context::tls_client),
          keepAlive(owner.loop_),
          deadline(owner.loop_),
          iqExpiry(owner.loop_) {
        parser.onStreamStart = [](const XmlElement&) {};
        parser.onStanza = [this](XmlElement&& stanza) { onStanza(stanza); };
        parser.onStreamEnd = [this] { fail("the server closed the stream"); };
        // One stanza over a cap (another account can send any) costs only itself.
        parser.onStanzaDropped = [](const std::string& why) {
            DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_WARN, "XmppClient", __LINE__, 1, "stanza dropped: %s", why.c_str());
        };
    }
    ~Connection() { OPENSSL_cleanse(settings.authToken.data(), settings.authToken.size()); }

    XmppClient& client;
    XmppClientSettings settings;
    tcp::resolver resolver;
    tcp::socket socket;
    asio::ssl::context tls;
    // Null until the handshake starts, which is also how onFeatures tells the plain stream from
    // the encrypted one. It refers to socket and tls, so both must stay declared before it to
    // outlive it.
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> secure;
    os::ClockTimer keepAlive;
    os::ClockTimer deadline;
    os::ClockTimer iqExpiry;  // armed for the oldest request waiting for its reply
    bool iqExpiryArmed = false;
    XmlStreamParser parser;
    Phase phase = Phase::Connecting;
    std::array<char, 16384> readBuffer{};
    std::deque<std::string> writeQueue;
    size_t queuedBytes = 0;
    // true while an asynchronous write is using the front of writeQueue.
    bool writing = false;
    uint64_t nextIqId = 1;
    struct PendingIq {
        std::string to;  // whom it went to, the only one whose reply is taken
        IqReply reply;
        os::Clock::TimePoint expires;
    };
    std::map<std::string, PendingIq> pendingIqs;
    bool sessionOffered = false;

    void start() {
        // One deadline covers everything from resolving the name to the session; opened cancels
        // it.
        deadline.expires_after(settings.loginTimeout);
        deadline.async_wait([this](const boost::system::error_code& e) {
            if (!e && phase != Phase::Open && phase != Phase::Closed) fail("log-in timed out");
        });
        resolver.async_resolve(settings.server, std::to_string(settings.port),
                               [this](const boost::system::error_code& e, const tcp::resolver::results_type& r) {
                                   if (e) return fail("cannot resolve the server: " + e.message());
                                   asio::async_connect(socket, r,
                                                       [this](const boost::system::error_code& e2, const tcp::endpoint&) {
                                                           if (e2) return fail("cannot connect: " + e2.message());
                                                           phase = Phase::Features;
                                                           openStream();
                                                           read();
                                                       });
                               });
    }

    void openStream() {
        send("<?xml version=\"1.0\"?><stream:stream to=\"" + escapeXml(settings.domain) +
             "\" xml:lang=\"en\" version=\"1.0\" xmlns:stream=\"http://etherx.jabber.org/streams\" xmlns=\"" +
             kNsClient + "\">");
    }

    // One read is under way at a time: each completion feeds the parser and only then asks for
    // more, so readBuffer is not overwritten while it is parsed.
    void read() {
        auto done = [this](const boost::system::error_code& e, size_t n) {
            if (phase == Phase::Closed) return;
            if (e) return fail("connection lost: " + e.message());
            if (!parser.feed(readBuffer.data(), n)) return fail("bad stream from the server: " + parser.error());
            // The handlers run inside feed and may have failed the connection or moved it to the
            // handshake. In the latter case the next bytes belong to TLS, so no plain read may be
            // started.
            if (phase == Phase::Closed) return;
            if (phase == Phase::Handshake) return handshake();
            read();
        };
        if (secure) secure->async_read_some(asio::buffer(readBuffer), done);
        else socket.async_read_some(asio::buffer(readBuffer), done);
    }

    // Runs once the server has agreed to STARTTLS. The context is filled in first, because the
    // stream made from it takes over its options and verify mode when it is created.
    void handshake() {
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        boost::system::error_code e;
        if (settings.caFile.empty()) tls.set_default_verify_paths(e);
        else tls.load_verify_file(settings.caFile, e);
        if (e) return fail("cannot load the trusted certificates: " + e.message());
        // Without this a client accepts whatever certificate the server shows.
        tls.set_verify_mode(asio::ssl::verify_peer);
        secure = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, tls);
        SSL* ssl = secure->native_handle();
        // The certificate must name the account's domain, as XMPP asks.
        if (SSL_set_tlsext_host_name(ssl, settings.domain.c_str()) != 1 ||
            SSL_set1_host(ssl, settings.domain.c_str()) != 1)
            return fail("cannot set the expected server name");
        secure->async_handshake(asio::ssl::stream_base::client, [this](const boost::system::error_code& e2) {
            if (phase == Phase::Closed) return;
            if (e2) {
                // The verify result tells a certificate problem, such as an expired one, from
                // other handshake failures and puts it in the error text.
                const long verify = SSL_get_verify_result(secure->native_handle());
                return fail("TLS handshake failed: " + e2.message() +
                            (verify != X509_V_OK ? std::string(" (") + X509_verify_cert_error_string(verify) + ")"
                                                 : std::string()));
            }
            // TLS starts the protocol afresh: a new stream header goes out and the server answers
            // with a new set of features.
            phase = Phase::Features;
            openStream();
            read();
        });
    }

    void send(std::string bytes) {
        if (phase == Phase::Closed) return;
        // Queued and new bytes count together: with 4194000 waiting, a stanza of 304 bytes still
        // fits the 4194304 and one of 305 ends the connection.
        if (queuedBytes + bytes.size() > kMaxQueuedBytes) return fail("the server does not take what is sent");
        queuedBytes += bytes.size();
        writeQueue.push_back(std::move(bytes));
        writeNext();
    }

    void writeNext() {
        // Asio allows one composed write on a stream at a time, so the next starts when the last
        // is done. During the handshake the queue waits, as plain bytes would break into the TLS
        // exchange; the openStream that follows sets it going again.
        if (writing || writeQueue.empty() || phase == Phase::Handshake) return;
        writing = true;
        auto done = [this](const boost::system::error_code& e, size_t) {
            writing = false;
            if (phase == Phase::Closed) return;
            if (e) return fail("write failed: " + e.message());
            // The front string must stay in place until now, since asio reads straight from it. It
            // is wiped before it is freed because the log-in stanza carries the token.
            queuedBytes -= writeQueue.front().size();
            OPENSSL_cleanse(writeQueue.front().data(), writeQueue.front().size());
            writeQueue.pop_front();
            writeNext();
        };
        if (secure) asio::async_write(*secure, asio::buffer(writeQueue.front()), done);
        else asio::async_write(socket, asio::buffer(writeQueue.front()), done);
    }

    void fail(const std::string& why) {
        if (phase == Phase::Closed) return;
        // Set before the client is told, so that a fail or send called from its signals returns at
        // once and the first reason stands.
        phase = Phase::Closed;
        DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_WARN, "XmppClient", __LINE__, 1, "XMPP connection ended: %s", why.c_str());
        client.close(why);
    }

    // Cancelled operations still complete, with an error, on a later turn of the loop, so this
    // object must outlive them or the loop must have stopped. A second call does no harm, as
    // errors from the closed socket are ignored.
    void shutdown() {
        boost::system::error_code ignored;
        keepAlive.cancel();
        deadline.cancel();
        iqExpiry.cancel();
        resolver.cancel();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    void onStanza(const XmlElement& stanza) {
        const std::string_view name = localName(stanza.name);
        // Only a prefixed name such as stream:error is about the stream as a whole; it ends the
        // connection in any phase.
        if (stanza.name.find(':') != std::string::npos && name == "error") return fail("stream error from the server");
        switch (phase) {
            case Phase::Features: return onFeatures(stanza);
            case Phase::Proceed:
                if (stanza.name != "proceed") return fail("the server refused STARTTLS");
                phase = Phase::Handshake;
                parser.restart();
                return;
            case Phase::Auth:
                if (stanza.name == "success") {
                    phase = Phase::Features;
                    // The server begins a new document after success. The parser is replaced when
                    // the current feed returns, while the new header is queued right away.
                    parser.restart();
                    openStream();
                    return;
                }
                return fail("authentication failed");
            case Phase::Bind:
            case Phase::Session:
            case Phase::Open: return onRouted(stanza);
            default: return;
        }
    }

    // Called for each stream's features: the plain stream must offer STARTTLS, the encrypted one
    // is answered with the log-in when it lists mechanisms, and the one without mechanisms, after
    // the log-in, goes on to binding.
    void onFeatures(const XmlElement& features) {
        if (localName(features.name) != "features") return fail("expected the stream features");
        if (!secure) {
            // There is no way on without TLS, so the token is not sent over a plain connection.
            if (!features.child("starttls", kNsTls)) return fail("the server offers no TLS");
            phase = Phase::Proceed;
            return send(XmlElement("starttls", kNsTls).str());
        }
        if (const XmlElement* mechanisms = features.child("mechanisms", kNsSasl)) {
            bool offered = false;
            for (const auto& m : mechanisms->children) offered = offered || (m.name == "mechanism" && m.text == "X-OAUTH2");
            if (!offered) return fail("the server does not offer X-OAUTH2");
            XmlElement auth("auth", kNsSasl);
            auth.setAttr("mechanism", "X-OAUTH2");
            auth.setAttr("auth:service", "oauth2");
            auth.setAttr("xmlns:auth", "http://www.google.com/talk/protocol/auth");
            std::string credentials;
            // The text is a zero byte, the address, a zero byte and the token. For ann,
            // example.org and the token t that is 1 + 15 + 1 + 1 = 18 bytes, or 24 characters in
            // base64.
            credentials.push_back('\0');
            credentials += settings.user + "@" + settings.domain;
            credentials.push_back('\0');
            credentials += settings.authToken;
            auth.text = base64Encode(credentials);
            OPENSSL_cleanse(credentials.data(), credentials.size());
            phase = Phase::Auth;
            // The encoded token now lives on in bytes alone, so the element's copy is wiped before
            // the send; writeNext wipes the queued string once it is written.
            std::string bytes = auth.str();
            OPENSSL_cleanse(auth.text.data(), auth.text.size());
            return send(std::move(bytes));
        }
        if (!features.child("bind", kNsBind)) return fail("the server offers no resource binding");
        sessionOffered = features.child("session", kNsSession) != nullptr;
        phase = Phase::Bind;
        XmlElement iq("iq");
        iq.setAttr("type", "set");
        // Each addChild returns the child inside the tree, so the chain puts resource within bind
        // and sets its text.
        iq.addChild(XmlElement("bind", kNsBind)).addChild(XmlElement("resource")).text = settings.resource;
        sendIq(std::move(iq), [this](const XmlElement& reply) { onBound(reply); });
    }

    void onBound(const XmlElement& reply) {
        const XmlElement* bind = reply.child("bind", kNsBind);
        const XmlElement* jid = bind ? bind->child("jid") : nullptr;
        // The server may assign another resource than the one asked for, so the address is taken
        // from its reply. An empty or overlong one counts as a refusal.
        if (reply.attr("type") != "result" || !jid || jid->text.empty() || jid->text.size() > 3071)
            return fail("resource binding refused");
        {
            // Jid reads this from other threads.
            std::lock_guard<std::mutex> lock(client.mutex_);
            client.jid_ = jid->text;
        }
        if (!sessionOffered) return opened();
        phase = Phase::Session;
        XmlElement iq("iq");
        iq.setAttr("type", "set");
        iq.addChild(XmlElement("session", kNsSession));
        sendIq(std::move(iq), [this](const XmlElement& r) {
            if (r.attr("type") != "result") return fail("session refused");
            opened();
        });
    }

    void opened() {
        // The phase changes before the signal goes out, so a listener can already send stanzas
        // from within it.
        phase = Phase::Open;
        deadline.cancel();
        armKeepAlive();
        client.setState(buzz::XmppEngine::STATE_OPEN);
    }

    void armKeepAlive() {
        // Each firing sends one space, which XML allows between stanzas, and arms the next.
        // Cancelling the timer or leaving Open ends the chain.
        keepAlive.expires_after(settings.keepAlive);
        keepAlive.async_wait([this](const boost::system::error_code& e) {
            if (e || phase != Phase::Open) return;
            send(" ");
            armKeepAlive();
        });
    }

    // Gives the request its id, nv1 for the first, replacing any the caller set. It does not ask
    // for an open phase, because binding and the session use it before that.
    void sendIq(XmlElement iq, IqReply onReply) {
        const std::string id = "nv" + std::to_string(nextIqId++);
        iq.setAttr("id", id);
        // A request whose reply nobody reads is not kept: a device that never
        // answers would have one kept for every message it draws.
        if (onReply) {
            // The addressee is kept beside the callback so that repliedBy can check who answers.
            pendingIqs[id] = {iq.attr("to"), std::move(onReply), os::machine().clock().now() + kIqReplyTimeout};
            if (!iqExpiryArmed) armIqExpiry(kIqReplyTimeout);
        }
        send(iq.str());
    }

    // Requests expire in the order they were sent: one timer, armed for the
    // oldest that was waiting, forgets what is due and waits for the next.
    void armIqExpiry(os::Clock::Duration after) {
        iqExpiryArmed = true;
        iqExpiry.expires_after(after);
        iqExpiry.async_wait([this](const boost::system::error_code& e) {
            iqExpiryArmed = false;
            if (e || phase == Phase::Closed) return;
            const auto now = os::machine().clock().now();
            auto next = os::Clock::TimePoint::max();
            // Requests sent at 0 and 10 seconds show the course: the timer fires at 30, forgets
            // the first, and is armed for 10 seconds more to reach the second at 40. A forgotten
            // request's callback is dropped without being called.
            for (auto it = pendingIqs.begin(); it != pendingIqs.end();) {
                if (it->second.expires > now) {
                    next = std::min(next, it->second.expires);
                    ++it;
                    continue;
                }
                DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_WARN, "XmppClient", __LINE__, 1,
                       "no reply to request %s, to: %.1023s; forgotten", it->first.c_str(), it->second.to.c_str());
                it = pendingIqs.erase(it);
            }
            // With nothing waiting the timer rests until sendIq arms it again.
            if (!pendingIqs.empty()) armIqExpiry(next - now);
        });
    }

    // A reply is the addressee's own: an id is easily guessed, and any
    // account may send this one a result.
    bool repliedBy(const std::string& to, const std::string& from) const {
        if (from == to) return true;
        // What went to the account itself (or to no one) the server answers
        // on its behalf, with the account's address, its own or none.
        const buzz::Jid own(client.Jid());
        const std::string bare = own.BareStr();
        if (!to.empty() && to != bare) return false;
        return from.empty() || from == bare || from == own.Str() || from == settings.domain;
    }

    void onRouted(const XmlElement& stanza) {
        // Replies are handled before the phase test, since those to bind and session arrive before
        // the connection is open. One that matches no waiting request is dropped and does not
        // reach the handlers.
        if (stanza.name == "iq") {
            const std::string& type = stanza.attr("type");
            if (type == "result" || type == "error") {
                auto it = pendingIqs.find(stanza.attr("id"));
                if (it == pendingIqs.end()) return;
                if (!repliedBy(it->second.to, stanza.attr("from"))) {
                    DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_WARN, "XmppClient", __LINE__, 1,
                           "reply from another sender ignored, from: %.1023s", stanza.attr("from").c_str());
                    return;
                }
                // Taken out and erased before the call, because the callback may send another
                // request and so change the map.
                IqReply reply = std::move(it->second.reply);
                pendingIqs.erase(it);
                return reply(stanza);
            }
        }
        if (phase != Phase::Open) return;
        // Handlers are asked in the order of the list, and the first that returns true keeps the
        // stanza from the rest.
        for (size_t i = 0; i < client.handlers_.size(); ++i)
            if (client.handlers_[i].second(stanza)) return;
        // Results and errors get no answer, as two sides answering each other's errors would never
        // stop.
        if (stanza.name == "iq" && (stanza.attr("type") == "get" || stanza.attr("type") == "set")) replyUnknown(stanza);
    }

    // An IQ request nobody handles gets the error the protocol asks for, so
    // the sender does not wait for ever.
    void replyUnknown(const XmlElement& request) {
        XmlElement reply("iq");
        reply.setAttr("type", "error");
        // The request's own id and sender let the other side match the error to what it asked; its
        // children are sent back with it.
        reply.setAttr("id", request.attr("id"));
        if (request.hasAttr("from")) reply.setAttr("to", request.attr("from"));
        for (const auto& c : request.children) reply.addChild(c);
        XmlElement& error = reply.addChild(XmlElement("error"));
        error.setAttr("type", "cancel");
        error.addChild(XmlElement("service-unavailable", kNsStanzas));
        send(reply.str());
    }
};

XmppClient::XmppClient() = default;

XmppClient::~XmppClient() { Disconnect(); }

// A second call while the thread is there changes nothing and returns true; false means the thread
// could not be created.
bool XmppClient::Start() {
    if (thread_.joinable()) return true;
    try {
        thread_ = std::thread([this] {
            // Without the guard run would return as soon as the loop had nothing to do, before the
            // first Connect.
            auto guard = asio::make_work_guard(loop_);
            loop_.run();
        });
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void XmppClient::Connect(XmppClientSettings settings) {
    Post([this, s = std::move(settings)]() mutable {
        // A closed connection stays here until Disconnect, so a Connect before that is ignored.
        if (connection_) return;
        connection_ = std::make_unique<Connection>(*this, std::move(s));
        OPENSSL_cleanse(s.authToken.data(), s.authToken.size());
        setState(buzz::XmppEngine::STATE_OPENING);
        connection_->start();
    });
}

// Waits for the signalling thread and joins it, so it must not be called on that thread. The wait
// also keeps done alive for the posted work that refers to it.
void XmppClient::Disconnect() {
    if (!thread_.joinable()) return;
    std::promise<void> done;
    Post([this, &done] {
        if (connection_ && connection_->phase == Connection::Phase::Open) {
            // The closing tag goes out before the socket closes, so the server
            // sends the account's other resources our unavailable presence.
            boost::system::error_code ignored;
            const std::string end = "</stream:stream>";
            // This write blocks and goes straight to the TLS stream, so it is left out while an
            // asynchronous one is under way, as their bytes could mix.
            if (connection_->secure && !connection_->writing)
                asio::write(*connection_->secure, asio::buffer(end), ignored);
            connection_->fail("signed out");
        } else if (connection_) {
            connection_->fail("signed out");
        }
        if (connection_) connection_->shutdown();
        // Cancelled operations still hold a pointer to the connection. The loop is stopped within
        // this same piece of work, so none of their handlers runs after the object is gone.
        connection_.reset();
        handlers_.clear();
        loop_.stop();
        done.set_value();
    });
    done.get_future().wait();
    thread_.join();
}

// Keeps the list sorted by level, lower first, and equal levels in the order added: a new 1 among
// 1 and 2 goes between them. It takes no lock, while the signalling thread walks the same list.
void XmppClient::AddStanzaHandler(int level, Handler handler) {
    auto at = handlers_.begin();
    while (at != handlers_.end() && at->first <= level) ++at;
    handlers_.insert(at, {level, std::move(handler)});
}

// A stanza is dropped without notice when the connection is not open at the moment it would go
// out.
void XmppClient::SendStanza(XmlElement stanza) {
    const auto sendNow = [this](const XmlElement& s) {
        if (connection_ && connection_->phase == Connection::Phase::Open) connection_->send(s.str());
    };
    // On the signalling thread it goes out at once, in order with what that
    // thread sends next.
    if (loop_.get_executor().running_in_this_thread()) return sendNow(stanza);
    Post([sendNow, s = std::move(stanza)] { sendNow(s); });
}

// Uses connection_ directly and so belongs on the signalling thread. When the connection is not
// open nothing is sent and onReply is never called.
void XmppClient::SendIq(XmlElement iq, IqReply onReply) {
    if (connection_ && connection_->phase == Connection::Phase::Open)
        connection_->sendIq(std::move(iq), std::move(onReply));
}

// The work never runs inside this call, even on the signalling thread; what is posted before Start
// waits for the loop.
void XmppClient::Post(std::function<void()> work) { asio::post(loop_, std::move(work)); }

std::string XmppClient::Jid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jid_;
}

buzz::XmppEngine::State XmppClient::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::string XmppClient::Error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

size_t XmppClient::RequestsWaiting() {
    const auto count = [this] { return connection_ ? connection_->pendingIqs.size() : size_t{0}; };
    // On the signalling thread the count is taken directly, since waiting there for posted work
    // would block for ever. Without a thread nothing would run that work.
    if (!thread_.joinable() || loop_.get_executor().running_in_this_thread()) return count();
    std::promise<size_t> n;
    Post([&] { n.set_value(count()); });
    return n.get_future().get();
}

void XmppClient::setState(buzz::XmppEngine::State state) {
    {
        // The lock is released before the signal, because a listener may call State, Jid or Error,
        // and std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = state;
    }
    if (SignalStateChange) SignalStateChange(state);
}

void XmppClient::close(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before the state changes, so a listener told of the closed state already finds
        // the reason.
        error_ = why;
    }
    // The socket closes after the handlers in flight have run; the connection
    // object stays until Disconnect so no pending handler meets freed memory.
    Post([this] {
        if (connection_) connection_->shutdown();
    });
    setState(buzz::XmppEngine::STATE_CLOSED);
    if (SignalDisconnected) SignalDisconnected();
}

}  // namespace xmpp
