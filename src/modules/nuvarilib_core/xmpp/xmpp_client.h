// The XMPP client connection: TCP to the service, STARTTLS (required, with the
// certificate chain and the account's domain verified), SASL "X-OAUTH2",
// resource binding and session establishment, then stanzas both ways with IQ
// tracking and a whitespace keep-alive. Everything runs on the client's own
// signalling thread; its signals and stanza handlers are called there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xml_element.h"

namespace buzz {
struct XmppEngine {
    enum State { STATE_NONE = 0, STATE_START = 1, STATE_OPENING = 2, STATE_OPEN = 3, STATE_CLOSED = 4 };
};
}  // namespace buzz

namespace xmpp {

inline constexpr const char* kNsClient = "jabber:client";
inline constexpr const char* kNsStanzas = "urn:ietf:params:xml:ns:xmpp-stanzas";

struct XmppClientSettings {
    std::string user;      // the account's node
    std::string domain;    // the account's domain, also the name the certificate must carry
    std::string resource;
    std::string authToken; // OAuth 2.0 access token; never traced
    std::string server;    // host to connect to
    uint16_t port = 5222;
    std::string caFile;    // certificates to trust; the system's store when empty
    std::chrono::milliseconds keepAlive{std::chrono::seconds(60)};
    std::chrono::milliseconds loginTimeout{std::chrono::seconds(30)};
};

class XmppClient {
public:
    using Handler = std::function<bool(const XmlElement&)>;
    using IqReply = std::function<void(const XmlElement&)>;

    XmppClient();
    // Ends the connection and joins the signalling thread; not to be called on it.
    ~XmppClient();
    XmppClient(const XmppClient&) = delete;
    XmppClient& operator=(const XmppClient&) = delete;

    // Set before Connect; called on the signalling thread.
    std::function<void(buzz::XmppEngine::State)> SignalStateChange;
    std::function<void()> SignalDisconnected;

    // Starts the signalling thread. false when it cannot start.
    bool Start();
    // Begins the log-in; its outcome arrives as state changes.
    void Connect(XmppClientSettings settings);
    // Ends the connection (closing the stream) and waits until the signalling
    // thread has run everything before it.
    void Disconnect();

    // Stanza handlers see every incoming stanza that is not an IQ reply, by
    // level (lower first), until one takes it. Signalling thread only.
    void AddStanzaHandler(int level, Handler handler);
    // Thread-safe: the stanza goes out on the signalling thread (from that
    // thread, at once).
    void SendStanza(XmlElement stanza);
    // Signalling thread: sends an IQ with a fresh id; the reply (result or
    // error) from its addressee goes to onReply. Without a reply within 30 s
    // on the machine's clock the request is forgotten and onReply never runs.
    // Without onReply nothing waits for the reply, and nothing is kept.
    void SendIq(XmlElement iq, IqReply onReply = {});

    // Runs work on the signalling thread.
    void Post(std::function<void()> work);
    boost::asio::io_context& Loop() { return loop_; }

    // The bound full JID, empty before the stream is open.
    std::string Jid() const;
    buzz::XmppEngine::State State() const;
    // Why the connection ended, for traces.
    std::string Error() const;
    // For tests: the requests sent that still wait for their reply (from the
    // signalling thread's view; any thread may ask).
    size_t RequestsWaiting();

private:
    struct Connection;
    void setState(buzz::XmppEngine::State state);
    void close(const std::string& why);
    friend struct Connection;

    boost::asio::io_context loop_;
    std::thread thread_;
    std::unique_ptr<Connection> connection_;
    std::vector<std::pair<int, Handler>> handlers_;
    mutable std::mutex mutex_;  // guards jid_, state_, error_
    std::string jid_;
    buzz::XmppEngine::State state_ = buzz::XmppEngine::STATE_START;
    std::string error_;
};

// base64 of bytes, for the SASL exchange.
std::string base64Encode(const std::string& bytes);

}  // namespace xmpp
