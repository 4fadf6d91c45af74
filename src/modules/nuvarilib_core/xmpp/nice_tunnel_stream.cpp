#include "nice_tunnel_stream.h"

#include <agent.h>
#include <glib.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>

#include "os/random_source.h"
#include "trace/trace.h"

namespace xmpp {

namespace {
constexpr size_t kMaxInbound = 4 * 1024 * 1024;
constexpr unsigned kComponent = 1;
// The remote candidates one tunnel's agent holds at most, those its checks made
// known included. A device offers a handful (one for each of its networks, its
// server-reflexive and relay addresses); each one more costs the agent pairs
// and checks, and every later candidate a look through all of them.
constexpr unsigned kMaxRemoteCandidates = 64;

// Credentials from the system's random source, never from anything a peer
// could guess; false when the source fails.
bool randomText(size_t length, std::string& out) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> bytes(length);
    os::DeviceRandomSource source;
    if (!source.fill(bytes.data(), bytes.size())) return false;
    out.clear();
    for (uint8_t b : bytes) out += kAlphabet[b & 63];
    return true;
}

// The peer's preference text scaled to a priority; what is no number, negative
// or too large for the field is held to its bounds rather than converted blind.
guint32 priorityOf(const std::string& preference) {
    constexpr double kMax = 4294967295.0;
    const double p = std::strtod(preference.c_str(), nullptr) * 1000;
    if (!(p > 0)) return 0;  // also NaN
    return p >= kMax ? static_cast<guint32>(kMax) : static_cast<guint32>(p);
}

std::string candidateType(NiceCandidateType type) {
    switch (type) {
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "stun";
        case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
        default: return "local";
    }
}

// The unspecified address (0.0.0.0 or ::, however it was written): the system
// delivers what is sent there to this very host, so a check on it reaches the
// agent's own socket at that port.
bool isUnspecified(const NiceAddress& address) {
    if (address.s.addr.sa_family == AF_INET) return address.s.ip4.sin_addr.s_addr == htonl(INADDR_ANY);
    return address.s.addr.sa_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&address.s.ip6.sin6_addr);
}

// An address with its port, as the context keeps its agents' own.
std::string endpointOf(const NiceAddress& address) {
    char text[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&address, text);
    return std::string(text) + "#" + std::to_string(nice_address_get_port(&address));
}

// The source through which calls reach a context's thread.
struct CallSource {
    GSource base;
    NiceContext* owner;
};
}  // namespace

NiceContext::NiceContext() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    static GSourceFuncs funcs = {
        [](GSource* s, gint* timeout) -> gboolean {
            *timeout = -1;
            return reinterpret_cast<CallSource*>(s)->owner->callsWaiting();
        },
        [](GSource* s) -> gboolean { return reinterpret_cast<CallSource*>(s)->owner->callsWaiting(); },
        [](GSource* s, GSourceFunc, gpointer) -> gboolean {
            reinterpret_cast<CallSource*>(s)->owner->runCalls();
            return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr, nullptr};
    calls_ = g_source_new(&funcs, sizeof(CallSource));
    reinterpret_cast<CallSource*>(calls_)->owner = this;
    g_source_attach(calls_, context_);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
}

NiceContext::~NiceContext() {
    // Quit from inside the loop: a quit that came before the loop ran would
    // be forgotten when it starts.
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_source_destroy(calls_);
    g_source_unref(calls_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void NiceContext::run(const std::function<void()>& work) {
    if (std::this_thread::get_id() == thread_.get_id()) {
        work();
        return;
    }
    Call call{&work};
    {
        std::lock_guard<std::mutex> g(callsMutex_);
        queue_.push_back(&call);
    }
    g_main_context_wakeup(context_);
    std::unique_lock<std::mutex> lock(callsMutex_);
    callDone_.wait(lock, [&] { return call.done; });
}

void NiceContext::setOwnEndpoints(const void* agent, std::vector<std::string> endpoints) {
    std::lock_guard<std::mutex> g(ownMutex_);
    if (endpoints.empty())
        own_.erase(agent);
    else
        own_[agent] = std::move(endpoints);
}

bool NiceContext::isOwnEndpoint(const std::string& endpoint) const {
    std::lock_guard<std::mutex> g(ownMutex_);
    for (const auto& [agent, endpoints] : own_)
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) != endpoints.end()) return true;
    return false;
}

bool NiceContext::callsWaiting() {
    std::lock_guard<std::mutex> g(callsMutex_);
    return !queue_.empty();
}

void NiceContext::runCalls() {
    std::unique_lock<std::mutex> lock(callsMutex_);
    while (!queue_.empty()) {
        Call* call = queue_.front();
        queue_.pop_front();
        lock.unlock();
        (*call->work)();
        lock.lock();
        call->done = true;
        callDone_.notify_all();
    }
}

NiceTunnelStream::NiceTunnelStream(std::shared_ptr<NiceContext> nice, bool controlling, Post post)
    : nice_(std::move(nice)), controlling_(controlling), post_(std::move(post)) {}

NiceTunnelStream::~NiceTunnelStream() {
    Detach();
    nice_->setOwnEndpoints(this, {});
    if (!agent_) return;
    NiceAgent* agent = agent_;
    const unsigned stream = streamId_;
    nice_->run([agent, stream] {
        nice_agent_remove_stream(agent, stream);
        g_object_unref(agent);
    });
}

void NiceTunnelStream::Detach() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (detached_) return;
        detached_ = true;
        post_ = nullptr;
    }
    if (!agent_) return;
    // On the GLib thread: once this returns no callback of this agent runs.
    NiceAgent* agent = agent_;
    const unsigned stream = streamId_;
    void* self = this;
    nice_->run([agent, stream, self] {
        nice_agent_attach_recv(agent, stream, kComponent, nullptr, nullptr, nullptr);
        g_signal_handlers_disconnect_matched(agent, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, self);
    });
}

void NiceTunnelStream::post(std::function<void()> work) {
    Post to;
    {
        std::lock_guard<std::mutex> g(mutex_);
        to = post_;
    }
    if (to) to(std::move(work));
}

bool NiceTunnelStream::Start(const IceSettings& settings, std::function<void(std::vector<P2pCandidate>)> onCandidates) {
    onCandidates_ = std::move(onCandidates);
    if (!randomText(16, ufrag_) || !randomText(16, password_)) return false;
    agent_ = nice_agent_new_reliable(nice_->context(), NICE_COMPATIBILITY_GOOGLE);
    if (!agent_) return false;
    g_object_set(agent_, "controlling-mode", controlling_ ? TRUE : FALSE, "upnp", FALSE, nullptr);
    if (!settings.servers.stunHost.empty() && settings.servers.stunPort > 0)
        g_object_set(agent_, "stun-server", settings.servers.stunHost.c_str(), "stun-server-port",
                     static_cast<guint>(settings.servers.stunPort), nullptr);
    for (const auto& a : settings.localAddresses) {
        NiceAddress address;
        nice_address_init(&address);
        if (nice_address_set_from_string(&address, a.c_str())) nice_agent_add_local_address(agent_, &address);
    }
    streamId_ = nice_agent_add_stream(agent_, 1);
    if (streamId_ == 0) return false;
    nice_agent_set_local_credentials(agent_, streamId_, ufrag_.c_str(), password_.c_str());
    if (!settings.servers.relayHost.empty() && settings.servers.relayPort > 0)
        nice_agent_set_relay_info(agent_, streamId_, kComponent, settings.servers.relayHost.c_str(),
                                  static_cast<guint>(settings.servers.relayPort), settings.servers.relayToken.c_str(),
                                  settings.servers.relayToken.c_str(), NICE_RELAY_TYPE_TURN_UDP);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&NiceTunnelStream::onGathered), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&NiceTunnelStream::onState), this);
    g_signal_connect(agent_, "reliable-transport-writable", G_CALLBACK(&NiceTunnelStream::onWritable), this);
    nice_agent_attach_recv(agent_, streamId_, kComponent, nice_->context(),
                           reinterpret_cast<NiceAgentRecvFunc>(&NiceTunnelStream::onReceive), this);
    return nice_agent_gather_candidates(agent_, streamId_);
}

void NiceTunnelStream::AddRemoteCandidates(const std::vector<P2pCandidate>& candidates) {
    if (!agent_ || candidates.empty()) return;
    GSList* list = nullptr;
    int foundation = 0;
    for (const auto& c : candidates) {
        NiceCandidate* nc = nice_candidate_new(c.type == "relay" ? NICE_CANDIDATE_TYPE_RELAYED
                                               : c.type == "stun" ? NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE
                                                                  : NICE_CANDIDATE_TYPE_HOST);
        nc->component_id = kComponent;
        nc->stream_id = streamId_;
        nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
        if (!nice_address_set_from_string(&nc->addr, c.address.c_str())) {
            nice_candidate_free(nc);
            continue;
        }
        nice_address_set_port(&nc->addr, static_cast<guint>(c.port));
        nc->username = g_strdup(c.username.c_str());
        nc->password = g_strdup(c.password.c_str());
        nc->priority = priorityOf(c.preference);
        // Each its own foundation: the network names a peer gives are no basis to group them by.
        std::snprintf(nc->foundation, sizeof nc->foundation, "%d", ++foundation);
        list = g_slist_append(list, nc);
    }
    if (list) {
        // On the agent's own thread, so no check is handled between the look and the change. libnice
        // (0.1.21) aborts the process when a candidate it holds is named again while it is choosing
        // the pair: one it was given earlier, one the peer's checks made known, or a repeat within
        // this very list (the older dialect may carry each candidate in two forms). Each address
        // therefore reaches it once. A candidate at an address and port of this agent's own, or of
        // another agent here, would have the agent check and answer itself or its sibling, and the
        // tunnel would open with nobody at the other end; so would one at the unspecified address, which
        // the system takes for this host. In this compatibility mode an agent answers a check whatever
        // credentials it names, so the address alone decides.
        nice_->run([&] {
            GSList* known = nice_agent_get_remote_candidates(agent_, streamId_, kComponent);
            GSList* own = nice_agent_get_local_candidates(agent_, streamId_, kComponent);
            GSList* fresh = nullptr;
            unsigned held = g_slist_length(known), over = 0;
            for (GSList* i = list; i; i = i->next) {
                auto* nc = static_cast<NiceCandidate*>(i->data);
                bool seen = false, ours = false;
                for (GSList* k = known; k && !seen; k = k->next)
                    seen = nice_address_equal(&static_cast<NiceCandidate*>(k->data)->addr, &nc->addr);
                for (GSList* k = fresh; k && !seen; k = k->next)
                    seen = nice_address_equal(&static_cast<NiceCandidate*>(k->data)->addr, &nc->addr);
                ours = isUnspecified(nc->addr);
                for (GSList* k = own; k && !ours; k = k->next)
                    ours = nice_address_equal(&static_cast<NiceCandidate*>(k->data)->addr, &nc->addr);
                ours = ours || nice_->isOwnEndpoint(endpointOf(nc->addr));
                if (!seen && !ours && held >= kMaxRemoteCandidates) {
                    ++over;
                    continue;
                }
                if (!seen && !ours) {
                    fresh = g_slist_append(fresh, nc);
                    ++held;
                    continue;
                }
                char address[NICE_ADDRESS_STRING_LEN];
                nice_address_to_string(&nc->addr, address);
                if (ours)
                    DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_WARN, __FUNCTION__, __LINE__, 1,
                           "remote candidate is one of our own, refused, address: %s, port: %u", address,
                           nice_address_get_port(&nc->addr));
                else
                    DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_TRACE, __FUNCTION__, __LINE__, 1,
                           "remote candidate already known, left out, address: %s, port: %u", address,
                           nice_address_get_port(&nc->addr));
            }
            if (over)
                DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_WARN, __FUNCTION__, __LINE__, 1,
                       "remote candidates over the tunnel's limit of %u, %u left out", kMaxRemoteCandidates, over);
            g_slist_free_full(known, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
            g_slist_free_full(own, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
            nice_agent_set_remote_credentials(agent_, streamId_, candidates.front().username.c_str(),
                                              candidates.front().password.c_str());
            if (fresh) nice_agent_set_remote_candidates(agent_, streamId_, kComponent, fresh);
            g_slist_free(fresh);  // the candidates themselves stay in list
        });
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
}

talk_base::StreamState NiceTunnelStream::GetState() const {
    std::lock_guard<std::mutex> g(mutex_);
    return state_;
}

talk_base::StreamResult NiceTunnelStream::Read(void* buffer, size_t length, size_t* read) {
    std::lock_guard<std::mutex> g(mutex_);
    const size_t n = std::min(length, inbound_.size());
    std::copy_n(inbound_.begin(), n, static_cast<char*>(buffer));
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<long>(n));
    if (read) *read = n;
    if (n) return talk_base::SR_SUCCESS;
    return state_ == talk_base::SS_CLOSED ? talk_base::SR_EOS : talk_base::SR_BLOCK;
}

talk_base::StreamResult NiceTunnelStream::Write(const void* data, size_t length, size_t* written) {
    if (written) *written = 0;
    if (GetState() != talk_base::SS_OPEN) return GetState() == talk_base::SS_CLOSED ? talk_base::SR_EOS : talk_base::SR_BLOCK;
    const gint n = nice_agent_send(agent_, streamId_, kComponent, static_cast<guint>(length), static_cast<const gchar*>(data));
    if (n <= 0) return talk_base::SR_BLOCK;
    if (written) *written = static_cast<size_t>(n);
    return talk_base::SR_SUCCESS;
}

void NiceTunnelStream::Close() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (state_ == talk_base::SS_CLOSED) return;
        state_ = talk_base::SS_CLOSED;
    }
    postLocalClose();
}

void NiceTunnelStream::postLocalClose() {
    post([weak = weak_from_this()] {
        if (auto self = weak.lock())
            if (self->onLocalClose) self->onLocalClose();
    });
}

void NiceTunnelStream::fail() {
    raise(talk_base::SE_CLOSE);
    postLocalClose();
}

void NiceTunnelStream::Terminate() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (state_ == talk_base::SS_CLOSED) return;
        state_ = talk_base::SS_CLOSED;
    }
    raise(talk_base::SE_CLOSE);
}

void NiceTunnelStream::raise(int events) {
    post([weak = weak_from_this(), events] {
        if (auto self = weak.lock())
            if (self->SignalEvent) self->SignalEvent(self.get(), events, 0);
    });
}

void NiceTunnelStream::onReceive(NiceAgent*, unsigned, unsigned, unsigned length, char* bytes, void* data) {
    auto* self = static_cast<NiceTunnelStream*>(data);
    bool full = false;
    {
        std::lock_guard<std::mutex> g(self->mutex_);
        if (self->state_ == talk_base::SS_CLOSED) return;
        full = self->inbound_.size() + length > kMaxInbound;
        if (full) {
            // The reader stopped taking: the tunnel ends rather than grow for ever.
            self->state_ = talk_base::SS_CLOSED;
        } else {
            self->inbound_.insert(self->inbound_.end(), bytes, bytes + length);
        }
    }
    if (full) {
        DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, __FUNCTION__, __LINE__, 1, "tunnel input over %zu bytes unread; tunnel closed",
               kMaxInbound);
        self->fail();
    } else {
        self->raise(talk_base::SE_READ);
    }
}

void NiceTunnelStream::onGathered(NiceAgent* agent, unsigned stream, void* data) {
    auto* self = static_cast<NiceTunnelStream*>(data);
    std::vector<P2pCandidate> out;
    std::vector<std::string> endpoints;
    GSList* list = nice_agent_get_local_candidates(agent, stream, kComponent);
    for (GSList* i = list; i; i = i->next) {
        const auto* nc = static_cast<NiceCandidate*>(i->data);
        endpoints.push_back(endpointOf(nc->addr));
        if (nc->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
        P2pCandidate c;
        char address[NICE_ADDRESS_STRING_LEN];
        nice_address_to_string(&nc->addr, address);
        c.address = address;
        c.port = static_cast<int>(nice_address_get_port(&nc->addr));
        c.username = nc->username ? nc->username : self->ufrag_;
        c.password = nc->password ? nc->password : self->password_;
        c.type = candidateType(nc->type);
        c.preference = nc->type == NICE_CANDIDATE_TYPE_HOST ? "1.0" : "0.9";
        out.push_back(std::move(c));
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    self->nice_->setOwnEndpoints(self, std::move(endpoints));
    self->post([weak = self->weak_from_this(), out = std::move(out)]() mutable {
        if (auto s = weak.lock())
            if (s->onCandidates_) s->onCandidates_(std::move(out));
    });
}

void NiceTunnelStream::onState(NiceAgent*, unsigned, unsigned, unsigned state, void* data) {
    auto* self = static_cast<NiceTunnelStream*>(data);
    // Reliable mode reports the pseudo-TCP connection through writability;
    // the ICE pair being ready is when the stream opens.
    if (state == NICE_COMPONENT_STATE_READY) {
        {
            std::lock_guard<std::mutex> g(self->mutex_);
            if (self->state_ != talk_base::SS_OPENING) return;
            self->state_ = talk_base::SS_OPEN;
        }
        self->raise(talk_base::SE_OPEN);
    } else if (state == NICE_COMPONENT_STATE_FAILED) {
        {
            std::lock_guard<std::mutex> g(self->mutex_);
            if (self->state_ == talk_base::SS_CLOSED) return;
            self->state_ = talk_base::SS_CLOSED;
        }
        DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, __FUNCTION__, __LINE__, 1, "tunnel connectivity checks failed");
        self->fail();
    }
}

void NiceTunnelStream::onWritable(NiceAgent*, unsigned, unsigned, void* data) {
    static_cast<NiceTunnelStream*>(data)->raise(talk_base::SE_WRITE);
}

}  // namespace xmpp
