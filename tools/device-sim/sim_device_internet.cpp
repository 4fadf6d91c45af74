// The simulated device's Internet road: the tunnels' streams in place of the
// sockets of the other links. Their events come on the XMPP signalling thread
// and are handled on the device's own event loop.
#include "sim_device.h"

namespace devicesim {

namespace asio = boost::asio;

namespace {
constexpr auto kBlockedRetry = std::chrono::milliseconds(10);
constexpr int kDrainPasses = 64;
}

bool SimDevice::internet(const Step& step) {
    if (road_) return fail(step, "already signed in");
    road_ = std::make_unique<InternetRoad>(options_.internet);
    const std::string why = road_->signIn(std::chrono::milliseconds(options_.timeoutMs));
    if (!why.empty()) return fail(step, why, EXIT_NETWORK_FAILURE);
    line("signed-in mac=" + road_->mac());
    // Stream 0 is the control connection (with sound and cursor), stream 1 the screen.
    const std::pair<int, CLIENT_SOCKET_TYPE> slots[] = {{0, CLIENT_SOCKET_CONTROL}, {1, CLIENT_SOCKET_SCREEN}};
    for (const auto& [slot, role] : slots) {
        Connection* c = open(role);
        if (!c) return fail(step, std::string(roleName(role)) + " is already connected");
        c->peer = road_->mac() + "#" + std::to_string(slot);
        c->tunnelNumber = ++tunnels_;
        c->retry = std::make_unique<asio::steady_timer>(io_);
        c->tunnel = road_->open(slot, [this, role, number = c->tunnelNumber](int events) {
            asio::post(io_, [this, role, number, events] { onTunnelEvent(role, number, events); });
        });
    }
    auto& control = *connections_[CLIENT_SOCKET_CONTROL];
    auto& screen = *connections_[CLIENT_SOCKET_SCREEN];
    auto settled = [](const Connection& c) { return c.open || c.tunnel->closed; };
    pumpUntil([&] { return settled(control) && settled(screen); }, options_.timeoutMs);
    if (violated_ || interrupted_) return false;
    for (Connection* c : {&control, &screen}) {
        if (c->open) continue;
        road_->close(c->tunnel);
        return fail(step, std::string("tunnel of ") + roleName(c->role) + (c->tunnel->closed ? " closed" : " not open"),
                    EXIT_NETWORK_FAILURE);
    }
    return true;
}

bool SimDevice::presence(const Step& step) {
    if (!road_ || !road_->signedIn()) return fail(step, "not signed in", EXIT_NETWORK_FAILURE);
    road_->sendPresence(step.show);
    line("presence " + step.show);
    return true;
}

void SimDevice::onTunnelEvent(CLIENT_SOCKET_TYPE role, uint64_t number, int events) {
    Connection* c = connections_[role].get();
    if (!c || !c->tunnel || c->tunnelNumber != number) return;
    if ((events & talk_base::SE_OPEN) && !c->open && !c->tunnel->closed) {
        c->open = true;
        line(std::string("connected ") + roleName(role) + " " + c->peer);
    }
    if (!c->open) return;
    readAt_ = Clock::now();
    // Whatever came, also with a close: the Mac's last packets are read first.
    drainTunnel(*c);
    if (events & talk_base::SE_WRITE) flushTunnel(*c);
    if ((events & talk_base::SE_CLOSE) && c->open) closeConnection(*c, "closed");
}

void SimDevice::drainTunnel(Connection& c) {
    for (int pass = 0; c.open; ++pass) {
        if (pass == kDrainPasses) {
            // More than a turn takes: the rest on the loop's next turn, so the other connection is served too.
            asio::post(io_, [this, role = c.role, number = c.tunnelNumber] {
                onTunnelEvent(role, number, talk_base::SE_READ);
            });
            return;
        }
        size_t n = 0;
        const auto r = c.tunnel->stream->Read(c.buffer.data(), c.buffer.size(), &n);
        if (n) received(c, n);
        if (r != talk_base::SR_SUCCESS || n == 0) return;
    }
}

void SimDevice::flushTunnel(Connection& c) {
    if (c.writing) return;  // a retry is due
    while (c.open && !c.outbox.empty()) {
        const std::vector<uint8_t>& front = c.outbox.front();
        size_t n = 0;
        const auto r = c.tunnel->stream->Write(front.data() + c.sentOfFront, front.size() - c.sentOfFront, &n);
        c.sentOfFront += n;
        if (c.sentOfFront == front.size()) {
            c.outbox.pop_front();
            c.sentOfFront = 0;
            continue;
        }
        if (r == talk_base::SR_SUCCESS) continue;
        if (r != talk_base::SR_BLOCK) return closeConnection(c, "closed");
        // The pseudo-TCP window is full: tried again shortly, whether or not a writable event comes.
        c.writing = true;
        c.retry->expires_after(kBlockedRetry);
        c.retry->async_wait([this, &c](const boost::system::error_code& ec) {
            if (ec) return;
            c.writing = false;
            flushTunnel(c);
        });
        return;
    }
}

}  // namespace devicesim
