// A tunnel's byte stream over a libnice agent in Google-compatible reliable
// mode (pseudo-TCP). libnice runs on one GLib main context thread per
// session; the stream's events are handed to the signalling thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p_candidate.h"
#include "tunnel_stream.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;
typedef struct _NiceAgent NiceAgent;

namespace xmpp {

// The GLib main context libnice's agents run on, with its thread. Shared by
// its streams: each keeps it until the stream itself has gone.
class NiceContext {
public:
    NiceContext();
    ~NiceContext();
    NiceContext(const NiceContext&) = delete;
    NiceContext& operator=(const NiceContext&) = delete;
    GMainContext* context() const { return context_; }
    // Runs work on the context's thread and returns once it has run; at once
    // when called there.
    void run(const std::function<void()>& work);
    // The addresses (with their ports) that an agent of this context offers as
    // its candidates; none forgets them. A peer's candidate at one of them
    // would have one of these agents check and answer another.
    void setOwnEndpoints(const void* agent, std::vector<std::string> endpoints);
    bool isOwnEndpoint(const std::string& endpoint) const;

private:
    struct Call {
        const std::function<void()>* work;
        bool done = false;
    };
    bool callsWaiting();
    void runCalls();

    GMainContext* context_;
    GMainLoop* loop_;
    // Calls reach the thread through this queue and its source rather than
    // through GLib's own hand-over, whose locks race checkers cannot see.
    GSource* calls_;
    std::mutex callsMutex_;
    std::condition_variable callDone_;
    std::deque<Call*> queue_;
    std::thread thread_;
    mutable std::mutex ownMutex_;
    std::map<const void*, std::vector<std::string>> own_;
};

// STUN and relay servers from the jingle-info query.
struct IceServers {
    std::string stunHost;
    int stunPort = 0;
    std::string relayHost;
    int relayPort = 0;
    std::string relayToken;
};

// Where the agent's settings come from: which addresses it offers (empty: all
// the machine has) and the outside servers.
struct IceSettings {
    std::vector<std::string> localAddresses;
    IceServers servers;
};

class NiceTunnelStream : public talk_base::StreamInterface, public std::enable_shared_from_this<NiceTunnelStream> {
public:
    using Post = std::function<void(std::function<void()>)>;

    // controlling: the responder's agent controls. post runs work on the
    // signalling thread.
    NiceTunnelStream(std::shared_ptr<NiceContext> nice, bool controlling, Post post);
    ~NiceTunnelStream() override;

    // Starts gathering; the candidates go to onCandidates (signalling thread).
    // false when the agent cannot be set up or no random credentials exist.
    bool Start(const IceSettings& settings, std::function<void(std::vector<P2pCandidate>)> onCandidates);
    void AddRemoteCandidates(const std::vector<P2pCandidate>& candidates);

    talk_base::StreamState GetState() const override;
    talk_base::StreamResult Read(void* buffer, size_t length, size_t* read) override;
    talk_base::StreamResult Write(const void* data, size_t length, size_t* written) override;
    void Close() override;
    // The peer ended the tunnel: closed, and SE_CLOSE goes out.
    void Terminate();
    // Its signalling goes: no event or close is handed on from here on, while
    // a writer that still holds the stream may finish.
    void Detach();
    // Called on the signalling thread when this side ended the tunnel (its
    // user's Close, or the stream's own failure), so the signalling can tell
    // the peer and forget the session.
    std::function<void()> onLocalClose;

private:
    static void onReceive(NiceAgent*, unsigned stream, unsigned component, unsigned length, char* bytes, void* self);
    static void onGathered(NiceAgent*, unsigned stream, void* self);
    static void onState(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self);
    static void onWritable(NiceAgent*, unsigned stream, unsigned component, void* self);
    void raise(int events);
    void post(std::function<void()> work);
    // The stream failed by itself: its user hears SE_CLOSE and the peer is told.
    void fail();
    void postLocalClose();

    std::shared_ptr<NiceContext> nice_;
    mutable std::mutex mutex_;  // guards state_, inbound_, post_ and detached_
    talk_base::StreamState state_ = talk_base::SS_OPENING;
    std::deque<char> inbound_;
    std::function<void(std::vector<P2pCandidate>)> onCandidates_;
    std::string ufrag_, password_;
    NiceAgent* agent_ = nullptr;
    unsigned streamId_ = 0;
    bool controlling_;
    Post post_;
    bool detached_ = false;
};

}  // namespace xmpp
