#include "sim_device.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "trace/trace.h"

namespace devicesim {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// The screen connection carries whole encoded frames; the others small packets.
constexpr size_t kScreenRing = 16u << 20;
constexpr size_t kOtherRing = MirvelPacketReader::kConnectionCapacity;
constexpr int kForever = -1;

std::string stripPrefix(std::string name, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return name.rfind(prefix, 0) == 0 ? name.substr(n) : name;
}

std::string kindName(uint16_t major, uint16_t minor) {
    std::string majorName = major <= MIRVEL_MAJOR_MAX
                                ? stripPrefix(NuvariCore_Convert_MIRVEL_MAJOR_TYPE_to_STRING(major), "MIRVEL_MAJOR_")
                                : "MAJOR" + std::to_string(major);
    // A response carries its request's minor type.
    const int table = major == MIRVEL_MAJOR_RESPONSE ? static_cast<int>(MIRVEL_MAJOR_REQUEST) : major;
    std::string minorName = major <= MIRVEL_MAJOR_MAX ? NuvariCore_Convert_MIRVEL_MINOR_TYPE_to_STRING(table, minor)
                                                      : std::string("NO MINOR TYPE");
    if (minorName == "NO MINOR TYPE") minorName = std::to_string(minor);
    for (const char* p : {"MIRVEL_MINOR_", "MIRVEL_DATA_", "MIRVEL_NOTIFICATION_"})
        minorName = stripPrefix(minorName, p);
    return majorName + "/" + minorName;
}

// Printable in one line: quotes and control characters escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

template <size_t N>
int32_t setText(uint16_t (&units)[N], const std::string& text) {
    const std::u16string u = utf16(text);
    const size_t n = std::min(u.size(), N);
    for (size_t i = 0; i < n; ++i) units[i] = u[i];
    return static_cast<int32_t>(n);
}

std::string hexByte(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFF);
    return buf;
}

}  // namespace

std::vector<uint8_t> packetBytes(uint16_t major, uint16_t minor, const std::vector<uint8_t>& payload) {
    __MIRVEL_HEADER h;
    h.MajorType = major;
    h.MinorType = minor;
    h.PacketSize = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> bytes = encodeRecord(h);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

SimDevice::SimDevice(const Options& options, std::ostream& out)
    : options_(options), out_(out), work_(asio::make_work_guard(io_)) {
    if (!options_.checkPicture.empty()) pictureCheck_.emplace(options_.checkPicture, options_.fullMotion);
}

SimDevice::~SimDevice() {
    for (auto& c : connections_)
        if (c && c->open) closeConnection(*c, nullptr);
    // Let the aborted operations finish while their connections still exist.
    io_.restart();
    io_.poll();
    // The tunnels' streams go before the agents' context that the road holds.
    for (auto& c : connections_)
        if (c) c->tunnel.reset();
    road_.reset();
}

void SimDevice::line(const std::string& text) {
    out_ << text << '\n' << std::flush;
}

void SimDevice::violation(const std::string& why) {
    line("FAIL protocol: " + why);
    violated_ = true;
    if (exitCode_ == EXIT_AS_EXPECTED) exitCode_ = EXIT_PROTOCOL_MISMATCH;
}

bool SimDevice::fail(const Step& step, const std::string& why, int code) {
    line("FAIL " + step.text + ": " + why);
    if (exitCode_ == EXIT_AS_EXPECTED) exitCode_ = code;
    return false;
}

std::string SimDevice::describe(const MirvelPacket& p) const {
    return kindName(p.header.MajorType, p.header.MinorType) + " size=" + std::to_string(p.size());
}

bool SimDevice::pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline =
        timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (violated_ || interrupted_) return false;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // Bounded slices, so an endless wait still looks at its flags.
        io_.run_one_for(std::min<Clock::duration>(deadline - now, std::chrono::seconds(1)));
    }
    return !violated_;
}

bool SimDevice::anyOpen() const {
    return std::any_of(connections_.begin(), connections_.end(), [](const auto& c) { return c && c->open; });
}

// --- the run ------------------------------------------------------------------

int SimDevice::run() {
    if (options_.traceLevel > 0)
        DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, options_.traceLevel, 0, 0);
    if (options_.handleSignals) {
        signals_ = std::make_unique<asio::signal_set>(io_, SIGINT, SIGTERM);
        signals_->async_wait([this](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            line("signal " + std::to_string(signal));
            interrupted_ = true;
        });
    }

    int number = 0;
    bool ended = !openOutputs();
    for (const Step& step : options_.steps) {
        if (ended) break;
        line("step " + std::to_string(++number) + " " + step.text);
        const bool ok = runStep(step) && !violated_;
        if (interrupted_ && step.kind != StepKind::Wait) {
            if (exitCode_ == EXIT_AS_EXPECTED) fail(step, "interrupted");
            ended = true;
            break;
        }
        if (!ok) {
            if (exitCode_ == EXIT_AS_EXPECTED) exitCode_ = EXIT_PROTOCOL_MISMATCH;
            ended = true;
            break;
        }
        line("ok " + step.text);
        if (interrupted_) break;
    }

    if (!ended) {
        // What the steps sent must leave before the connections close, and nothing may be left unanswered.
        pumpUntil(
            [this] {
                return std::none_of(connections_.begin(), connections_.end(),
                                    [](const auto& c) { return c && c->open && !c->outbox.empty(); });
            },
            options_.timeoutMs);
        for (auto& c : connections_)
            if (c && !c->responses.empty() && !violated_) violation("unexpected " + describe(c->responses.front()));
    }
    for (auto& c : connections_)
        if (c && c->open) closeConnection(*c, "disconnected");
    finishMedia();

    std::string summary = "summary keepalives=" + std::to_string(keepalives_);
    const std::pair<int, const char*> kinds[] = {{MIRVEL_DATA_SCREEN, "screen"},
                                                 {MIRVEL_DATA_SCREEN_EX, "screen-ex"},
                                                 {MIRVEL_DATA_SOUND, "sound"},
                                                 {MIRVEL_DATA_CURSOR_INPUT_EX, "cursor"}};
    for (const auto& [minor, name] : kinds)
        summary += std::string(" ") + name + "=" + std::to_string(data_[minor].packets) + " " + name +
                   "-bytes=" + std::to_string(data_[minor].bytes);
    line(summary);
    line("exit " + std::to_string(exitCode_));
    return exitCode_;
}

bool SimDevice::runStep(const Step& step) {
    switch (step.kind) {
        case StepKind::Probe:
            return probe(step);
        case StepKind::Connect:
            return connect(step);
        case StepKind::Usb:
            return usb(step);
        case StepKind::Disconnect:
            return disconnect(step);
        case StepKind::Internet:
            return internet(step);
        case StepKind::Presence:
            return presence(step);
        case StepKind::Page:
        case StepKind::Queue:
            return notify(step);
        case StepKind::Send:
            return sendRaw(step);
        case StepKind::Keepalive:
            return awaitKeepalives(step);
        case StepKind::Wait:
            return wait(step);
        case StepKind::WaitClosed:
            return waitClosed(step);
        case StepKind::Key:
        case StepKind::Absolute:
        case StepKind::Relative:
        case StepKind::Wheel:
            return sendInput(step);
        case StepKind::KeyState:
            return awaitKeyState(step);
        case StepKind::CursorAt:
            return awaitCursorAt(step);
        case StepKind::Frames:
        case StepKind::Cursors:
        case StepKind::SoundMs:
            return awaitData(step);
        case StepKind::Tone:
            return checkTone(step);
        default:
            return request(step);
    }
}

// --- discovery ------------------------------------------------------------------

bool SimDevice::probe(const Step& step) {
    struct Probe {
        explicit Probe(asio::io_context& io) : socket(io) {}
        udp::socket socket;
        udp::endpoint sender;
        std::array<uint8_t, 512> buffer{};
        bool done = false;
        boost::system::error_code error;
        size_t size = 0;
    };
    auto state = std::make_shared<Probe>(io_);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options_.host, ec);
    if (ec) return fail(step, "bad host " + options_.host, EXIT_NETWORK_FAILURE);
    const udp::endpoint mac(address, options_.discoveryPort);
    state->socket.open(mac.protocol(), ec);
    if (!ec) state->socket.send_to(asio::buffer(step.probeText), mac, 0, ec);
    if (ec) return fail(step, "probe not sent: " + ec.message(), EXIT_NETWORK_FAILURE);
    line("send udp " + mac.address().to_string() + ":" + std::to_string(mac.port()) + " " + quoted(step.probeText));
    state->socket.async_receive_from(asio::buffer(state->buffer), state->sender,
                                     [state](const boost::system::error_code& e, size_t n) {
                                         state->done = true;
                                         state->error = e;
                                         state->size = n;
                                     });
    const bool none = step.expect.kind == ExpectKind::None;
    pumpUntil([&] { return state->done; }, none ? options_.quietMs : options_.timeoutMs);
    state->socket.close(ec);  // the handler keeps the state alive until it has run
    if (violated_ || interrupted_) return false;
    if (none) {
        if (state->done && !state->error)
            return fail(step, "expected no reply, got " + std::to_string(state->size) + " bytes");
        return true;
    }
    if (!state->done) return fail(step, "no reply within " + std::to_string(options_.timeoutMs) + " ms");
    if (state->error) return fail(step, "receive failed: " + state->error.message(), EXIT_NETWORK_FAILURE);

    const std::span<const uint8_t> reply(state->buffer.data(), state->size);
    __PC_DISCOVERY_INFO info;
    std::string fields = "recv udp size=" + std::to_string(state->size);
    if (state->size != __PC_DISCOVERY_INFO::kSize || !decodeRecord(reply, info)) {
        line(fields);
        return fail(step, "reply of " + std::to_string(state->size) + " bytes, expected 38");
    }
    uint16_t units[16];
    for (size_t i = 0; i < 16; ++i) units[i] = le::get16(info.PcName + 2 * i);
    size_t nameUnits = 0;
    while (nameUnits < 16 && units[nameUnits] != 0) ++nameUnits;
    line(fields + " from=" + state->sender.address().to_string() + ":" + std::to_string(state->sender.port()) +
         " name=" + quoted(utf8(units, nameUnits)) + " platform=" + std::to_string(info.Platform) + " os=" +
         std::to_string(info.OSMajor) + "." + std::to_string(info.OSMinor) + " extra=" + hexByte(info.OSExtra));
    if (info.Marker != __PC_DISCOVERY_INFO::kMarker)
        return fail(step, "marker " + std::to_string(info.Marker) + ", expected 258");
    if (info.PcName[31] != 0) return fail(step, "byte 33 of the reply is not 0");
    if (info.Platform != 1) return fail(step, "platform " + std::to_string(info.Platform) + ", expected 1");
    if (state->sender.port() != options_.discoveryPort)
        return fail(step, "reply came from port " + std::to_string(state->sender.port()));
    return true;
}

// --- connections ------------------------------------------------------------------

SimDevice::Connection* SimDevice::open(CLIENT_SOCKET_TYPE role) {
    auto& slot = connections_[role];
    if (slot && slot->open) return nullptr;
    if (slot) {
        // Handlers of the old socket may still be queued; they must find their object.
        closeConnection(*slot, nullptr);
        io_.poll();
    }
    slot = std::make_unique<Connection>(io_, role);
    slot->ring.setCapacity(role == CLIENT_SOCKET_SCREEN ? kScreenRing : kOtherRing);
    return slot.get();
}

bool SimDevice::connect(const Step& step) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options_.host, ec);
    if (ec) return fail(step, "bad host " + options_.host, EXIT_NETWORK_FAILURE);
    const bool refusedWanted = step.expect.kind == ExpectKind::Refused;
    for (CLIENT_SOCKET_TYPE role : step.roles) {
        const auto retryUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.connectRetryMs);
        Connection* c = nullptr;
        for (int attempt = 0;; ++attempt) {
            c = open(role);
            if (!c) return fail(step, std::string(roleName(role)) + " is already connected");
            const tcp::endpoint mac(address, options_.ports[role - CLIENT_SOCKET_CONTROL]);
            c->peer = mac.address().to_string() + ":" + std::to_string(mac.port());
            c->socket.async_connect(mac, [c](const boost::system::error_code& e) {
                c->connectDone = true;
                c->connectError = e;
            });
            pumpUntil([c] { return c->connectDone; }, options_.timeoutMs);
            if (!c->connectDone) {
                c->socket.close(ec);
                io_.poll();
                if (violated_ || interrupted_) return false;
                return fail(step, std::string("connecting ") + roleName(role) + " timed out", EXIT_NETWORK_FAILURE);
            }
            const bool refused = c->connectError == asio::error::connection_refused;
            if (!refused || refusedWanted || attempt >= 1000 || std::chrono::steady_clock::now() >= retryUntil) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (c->connectError) {
            if (refusedWanted && c->connectError == asio::error::connection_refused) {
                line(std::string("refused ") + roleName(role) + " " + c->peer);
                continue;
            }
            return fail(step,
                        std::string("connecting ") + roleName(role) + " " + c->peer + ": " + c->connectError.message(),
                        EXIT_NETWORK_FAILURE);
        }
        c->open = true;
        c->socket.set_option(tcp::no_delay(true), ec);
        line(std::string("connected ") + roleName(role) + " " + c->peer);
        if (refusedWanted) return fail(step, std::string(roleName(role)) + " accepted a connection");
        startRead(*c);
    }
    return true;
}

SimDevice::Connection* SimDevice::acceptMac(const Step& step, CLIENT_SOCKET_TYPE role, uint16_t port,
                                           int timeoutMs) {
    Connection* c = open(role);
    if (!c) {
        fail(step, std::string(roleName(role)) + " is already connected");
        return nullptr;
    }
    boost::system::error_code ec;
    asio::ip::tcp::acceptor acceptor(io_);
    const tcp::endpoint here(asio::ip::make_address(options_.host, ec), port);
    acceptor.open(here.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(here, ec);
    if (!ec) acceptor.listen(1, ec);
    if (ec) {
        fail(step, "listening on " + std::to_string(port) + ": " + ec.message(), EXIT_NETWORK_FAILURE);
        return nullptr;
    }
    acceptor.async_accept(c->socket, [c](const boost::system::error_code& e) {
        c->connectDone = true;
        c->connectError = e;
    });
    pumpUntil([c] { return c->connectDone; }, timeoutMs);
    if (!c->connectDone || c->connectError) {
        acceptor.close(ec);
        io_.poll();
        if (violated_ || interrupted_) return nullptr;
        fail(step, std::string("the Mac did not connect ") + roleName(role), EXIT_NETWORK_FAILURE);
        return nullptr;
    }
    const auto peer = c->socket.remote_endpoint(ec);
    c->peer = peer.address().to_string() + ":" + std::to_string(peer.port());
    c->open = true;
    c->socket.set_option(tcp::no_delay(true), ec);
    line(std::string("connected ") + roleName(role) + " " + c->peer);
    startRead(*c);
    return c;
}

bool SimDevice::usb(const Step& step) {
    Connection* control = acceptMac(step, kUsbControlRole, options_.usbPort, options_.confirmTimeoutMs);
    if (!control) return false;
    for (CLIENT_SOCKET_TYPE role : step.roles) {
        const uint16_t devicePort = static_cast<uint16_t>(kSocketTypePortBase + role);
        std::vector<uint8_t> request(8);
        le::put32(request.data(), devicePort);
        le::put32(request.data() + 4, role);
        sendPacket(*control, packetBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CONNECT_PORT, request), true,
                   " port=" + std::to_string(devicePort) + " type=" + std::to_string(role));
        if (!acceptMac(step, role, static_cast<uint16_t>(options_.usbPort + role), options_.timeoutMs)) return false;
        MirvelPacket reply;
        if (!takeResponse(step, *control, MIRVEL_MINOR_CONNECT_PORT, options_.timeoutMs, reply)) return false;
        if (!checkResult(step, reply)) return false;
    }
    return true;
}

bool SimDevice::disconnect(const Step& step) {
    for (CLIENT_SOCKET_TYPE role : step.roles) {
        Connection* c = connections_[role].get();
        if (!c || !c->open) continue;
        pumpUntil([c] { return c->outbox.empty() || !c->open; }, options_.timeoutMs);
        if (c->open) closeConnection(*c, "disconnected");
    }
    return !violated_;
}

void SimDevice::closeConnection(Connection& c, const char* word) {
    if (c.retry) c.retry->cancel();
    if (c.tunnel && road_ && c.open) road_->close(c.tunnel);
    boost::system::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_both, ec);
    c.socket.close(ec);
    c.outbox.clear();
    if (c.open && word) line(std::string(word) + " " + roleName(c.role) + " " + c.peer);
    c.open = false;
}

void SimDevice::startRead(Connection& c) {
    c.socket.async_read_some(asio::buffer(c.buffer),
                             [this, &c](const boost::system::error_code& ec, size_t n) { onRead(c, ec, n); });
}

void SimDevice::onRead(Connection& c, const boost::system::error_code& ec, size_t n) {
    readAt_ = Clock::now();
    if (ec) {
        if (c.open) closeConnection(c, "closed");
        return;
    }
    received(c, n);
    if (c.open) startRead(c);
}

void SimDevice::received(Connection& c, size_t n) {
    if (c.ring.append(c.buffer.data(), n) < 0)
        violation(std::string("a packet larger than the device's ring on ") + roleName(c.role));
    MirvelPacket packet;
    for (;;) {
        const CutResult r = c.ring.cut(packet);
        if (r == CutResult::NeedMore) break;
        if (r == CutResult::TooLarge) {
            violation(std::string("a packet larger than the device's ring on ") + roleName(c.role));
            break;
        }
        if (r == CutResult::Dropped) {
            violation("a packet could not be buffered");
            continue;
        }
        dispatch(c, packet);
    }
    if (c.ring.skippedBytes() != c.skippedSeen) {
        violation(std::to_string(c.ring.skippedBytes() - c.skippedSeen) + " bytes before a header on " +
                  roleName(c.role));
        c.skippedSeen = c.ring.skippedBytes();
    }
}

void SimDevice::dispatch(Connection& c, MirvelPacket& packet) {
    const uint16_t major = packet.header.MajorType;
    const uint16_t minor = packet.header.MinorType;
    const std::string role = roleName(c.role);
    // The Mac starts nothing on aux; it only answers what the device asked there.
    if (c.role == CLIENT_SOCKET_AUX && major != MIRVEL_MAJOR_RESPONSE)
        return violation("the Mac wrote " + describe(packet) + " on aux");
    // The USB control port carries the answers to the device's port requests
    // and the Mac's check-connection notices, nothing else.
    if (c.role == kUsbControlRole) {
        if (major == MIRVEL_MAJOR_RESPONSE && minor == MIRVEL_MINOR_CONNECT_PORT)
            return c.responses.push_back(std::move(packet));
        if (major == MIRVEL_MAJOR_NOTIFICATION && minor == MIRVEL_NOTIFICATION_SRV_CHECKCONNECTION &&
            packet.size() == ResponseResult::kSize) {
            ++usbKeepalives_;
            return;
        }
        return violation("unexpected " + describe(packet) + " on " + role);
    }

    switch (major) {
        case MIRVEL_MAJOR_REQUEST:
            if (minor != MIRVEL_MINOR_CHKCONNECTION) return violation("unexpected " + describe(packet) + " on " + role);
            if (packet.size() != 0) return violation("keep-alive with a payload: " + describe(packet));
            if (c.role != CLIENT_SOCKET_CONTROL) return violation("keep-alive on " + role);
            sendPacket(c, packetBytes(MIRVEL_MAJOR_RESPONSE, MIRVEL_MINOR_CHKCONNECTION, {}), false);
            line("keepalive count=" + std::to_string(++keepalives_));
            return;
        case MIRVEL_MAJOR_RESPONSE:
            // Taken by the step that waits for it; one nobody asked for is caught there.
            c.responses.push_back(std::move(packet));
            return;
        case MIRVEL_MAJOR_NOTIFICATION:
            if (c.role != CLIENT_SOCKET_CONTROL) return violation(describe(packet) + " on " + role);
            if (minor == MIRVEL_NOTIFICATION_SRV_STATUS_CHANGED && packet.size() == 0) {
                line("recv " + role + " " + describe(packet));
                return;
            }
            if (minor == MIRVEL_NOTIFICATION_SRV_KEY_CHANGED && packet.size() == KeyStateNoticeInfo::kSize)
                return onKeyState(packet);
            return violation("unexpected " + describe(packet));
        case MIRVEL_MAJOR_DATA: {
            const bool placed =
                ((minor == MIRVEL_DATA_SCREEN || minor == MIRVEL_DATA_SCREEN_EX) && c.role == CLIENT_SOCKET_SCREEN) ||
                (minor == MIRVEL_DATA_SOUND && c.role == CLIENT_SOCKET_SOUND) ||
                (minor == MIRVEL_DATA_CURSOR_INPUT_EX && c.role == CLIENT_SOCKET_CURSOR) ||
                // Tunnel stream 0 carries sound and cursor besides the control packets.
                (c.tunnel && c.role == CLIENT_SOCKET_CONTROL &&
                 (minor == MIRVEL_DATA_SOUND || minor == MIRVEL_DATA_CURSOR_INPUT_EX));
            if (!placed) return violation(describe(packet) + " on " + role);
            data_[minor].packets += 1;
            data_[minor].bytes += packet.size();
            if (options_.verbose) line("recv " + role + " " + describe(packet));
            if (minor == MIRVEL_DATA_SOUND) return onSound(packet);
            if (minor == MIRVEL_DATA_CURSOR_INPUT_EX) return onCursor(packet);
            return onScreen(packet);
        }
        default:
            return violation("unexpected " + describe(packet) + " on " + role);
    }
}

void SimDevice::sendPacket(Connection& c, std::vector<uint8_t> bytes, bool report, const std::string& fields) {
    if (!c.open || c.sendEnded) return;
    if (report) {
        le::ByteReader in(bytes.data(), bytes.size());
        __MIRVEL_HEADER h;
        readRecord(in, 0, h);
        const std::string kind = in.ok() && bytes.size() == __MIRVEL_HEADER::kSize + h.PacketSize
                                     ? kindName(h.MajorType, h.MinorType) + " size=" + std::to_string(h.PacketSize)
                                     : "raw bytes=" + std::to_string(bytes.size());
        line(std::string("send ") + roleName(c.role) + " " + kind + fields);
    }
    c.outbox.push_back(std::move(bytes));
    flush(c);
}

void SimDevice::flush(Connection& c) {
    if (c.tunnel) return flushTunnel(c);
    if (c.writing || c.outbox.empty() || !c.open || c.sendEnded) return;
    c.writing = true;
    asio::async_write(c.socket, asio::buffer(c.outbox.front()),
                      [this, &c](const boost::system::error_code& ec, size_t) {
                          c.writing = false;
                          if (ec) {
                              // The Mac went (a reset fails the write before the
                              // read has taken what came first, an answer among
                              // it): nothing more is sent, and the read side ends
                              // the connection once it has read all.
                              c.sendEnded = true;
                              c.outbox.clear();
                              boost::system::error_code ignored;
                              if (c.open) c.socket.shutdown(tcp::socket::shutdown_send, ignored);
                              return;
                          }
                          if (!c.outbox.empty()) c.outbox.pop_front();
                          flush(c);
                      });
}

// --- requests ---------------------------------------------------------------------

std::vector<uint8_t> SimDevice::requestPayload(const Step& step, uint16_t& minor) const {
    const uint16_t nativeWidth = options_.native ? options_.native->first : options_.resolution.width;
    const uint16_t nativeHeight = options_.native ? options_.native->second : options_.resolution.height;
    switch (step.kind) {
        case StepKind::Certify:
            minor = MIRVEL_MINOR_CERTIFICATION;
            return {};
        case StepKind::Describe: {
            minor = MIRVEL_MINOR_SET_DEVICE;
            SET_DEVICE_INFO info;
            info.client_extra = options_.clientExtra;
            info.nameLength = setText(info.deviceName, options_.name);
            info.typeLength = setText(info.deviceType, options_.type);
            info.infoLength = setText(info.deviceOSInfo, options_.osInfo);
            info.resolution = options_.resolution;
            info.sound.OnOff = options_.sound ? 1 : 0;
            info.dispExtend = {static_cast<uint8_t>(options_.extend ? 1 : 0), nativeWidth, nativeHeight};
            return encodeRecord(info);
        }
        case StepKind::Confirm:
        case StepKind::ConfirmAsk:
        case StepKind::ConfirmUsb: {
            minor = MIRVEL_MINOR_CONFIRMATION;
            CONFIRMATION_INFO info;
            info.Type = step.kind == StepKind::Confirm      ? CONFIRMATION_TYPE_AUTO_CONNECT_CODE
                        : step.kind == StepKind::ConfirmAsk ? CONFIRMATION_TYPE_ASK_USER
                                                            : MIRVEL_CERTIFICATION_TYPE_USB;
            if (step.kind == StepKind::Confirm) {
                // The true length goes out even when the code is longer than the field.
                info.CodeLength = static_cast<int32_t>(step.code.size());
                for (size_t i = 0; i < std::min(step.code.size(), kConfirmationCodeUnits); ++i)
                    info.Code[i] = step.code[i];
            }
            return encodeRecord(info);
        }
        case StepKind::SrvInfo:
            minor = MIRVEL_MINOR_GET_SRV_INFO;
            return {};
        case StepKind::Resolution:
            minor = MIRVEL_MINOR_SET_RESOLUTION;
            return encodeRecord(step.resolution.value_or(options_.resolution));
        case StepKind::Sound:
            minor = MIRVEL_MINOR_SOUND;
            return encodeRecord(SOUND{step.flag, 0});
        case StepKind::Extend:
            minor = MIRVEL_MINOR_DISP_EXTEND;
            return encodeRecord(
                DISP_EXTEND{step.flag, step.width.value_or(nativeWidth), step.height.value_or(nativeHeight)});
        case StepKind::Start:
            minor = MIRVEL_MINOR_START;
            return {};
        case StepKind::Stop:
            minor = MIRVEL_MINOR_STOP;
            return {};
        case StepKind::Cancel:
            minor = MIRVEL_MINOR_CANCEL;
            return {};
        default:
            minor = MIRVEL_MINOR_CHKCONNECTION;
            return {};
    }
}

bool SimDevice::request(const Step& step) {
    const CLIENT_SOCKET_TYPE role = step.via.value_or(CLIENT_SOCKET_CONTROL);
    Connection* c = connections_[role].get();
    if (!c || !c->open) return fail(step, std::string(roleName(role)) + " is not connected", EXIT_NETWORK_FAILURE);
    if (!c->responses.empty()) {
        violation("unexpected " + describe(c->responses.front()) + " on " + roleName(role));
        return false;
    }
    uint16_t minor = 0;
    const std::vector<uint8_t> payload = requestPayload(step, minor);
    sendPacket(*c, packetBytes(MIRVEL_MAJOR_REQUEST, minor, payload), true);
    // The Mac picks the screen packets' form by what it was told here.
    if (step.kind == StepKind::Describe) describedExtra_ = options_.clientExtra;
    if (step.expect.kind == ExpectKind::None) return expectNoReply(step, *c, minor);

    // The user's answer to a confirmation comes later, on the control connection.
    const bool asked = step.kind == StepKind::ConfirmAsk;
    Connection* replies = asked ? connections_[CLIENT_SOCKET_CONTROL].get() : c;
    if (!replies || !replies->open) return fail(step, "control is not connected", EXIT_NETWORK_FAILURE);
    MirvelPacket reply;
    if (!takeResponse(step, *replies, minor, asked ? options_.confirmTimeoutMs : options_.timeoutMs, reply))
        return false;
    switch (step.kind) {
        case StepKind::Certify:
            return checkCertification(step, reply);
        case StepKind::SrvInfo:
            return checkServerInfo(step, reply);
        case StepKind::Ping:
            line(std::string("recv ") + roleName(role) + " " + describe(reply));
            return reply.size() == 0 || fail(step, "the reply carries a payload");
        default:
            return checkResult(step, reply);
    }
}

bool SimDevice::takeResponse(const Step& step, Connection& c, uint16_t minor, int timeoutMs, MirvelPacket& reply) {
    pumpUntil([&c] { return !c.responses.empty() || !c.open; }, timeoutMs);
    if (violated_ || (interrupted_ && c.responses.empty())) return false;
    if (c.responses.empty()) {
        if (!c.open) return fail(step, "the Mac closed " + std::string(roleName(c.role)) + " before replying");
        return fail(step, "no reply within " + std::to_string(timeoutMs) + " ms");
    }
    reply = std::move(c.responses.front());
    c.responses.pop_front();
    if (reply.header.MinorType != minor) {
        line(std::string("recv ") + roleName(c.role) + " " + describe(reply));
        return fail(step, "expected " + kindName(MIRVEL_MAJOR_RESPONSE, minor) + ", got " + describe(reply));
    }
    return true;
}

bool SimDevice::expectNoReply(const Step& step, Connection& c, uint16_t minor) {
    // Packets of one connection are handled in order: once a ping sent after the
    // request is answered, the request has been handled, and it was not answered.
    sendPacket(c, packetBytes(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CHKCONNECTION, {}), true);
    MirvelPacket reply;
    if (!takeResponse(step, c, MIRVEL_MINOR_CHKCONNECTION, options_.timeoutMs, reply)) {
        if (minor != MIRVEL_MINOR_CHKCONNECTION && exitCode_ == EXIT_PROTOCOL_MISMATCH)
            line("  (" + kindName(MIRVEL_MAJOR_REQUEST, minor) + " was expected to go unanswered)");
        return false;
    }
    line(std::string("recv ") + roleName(c.role) + " " + describe(reply) +
         " unanswered=" + kindName(MIRVEL_MAJOR_REQUEST, minor));
    return reply.size() == 0 || fail(step, "the ping's reply carries a payload");
}

bool SimDevice::checkResult(const Step& step, const MirvelPacket& reply) {
    const std::string where =
        std::string("recv ") +
        roleName(step.kind == StepKind::ConfirmAsk ? CLIENT_SOCKET_CONTROL
                 : step.kind == StepKind::Usb      ? kUsbControlRole
                                                   : step.via.value_or(CLIENT_SOCKET_CONTROL));
    ResponseResult r;
    if (reply.size() != ResponseResult::kSize || !decodeRecord(reply.bytes(), r)) {
        line(where + " " + describe(reply));
        return fail(step, "the reply carries " + std::to_string(reply.size()) + " bytes, expected 5");
    }
    line(where + " " + describe(reply) + " result=" + std::to_string(r.Result) +
         " error=" + std::to_string(r.ErrorCode));

    int wantResult = 1;
    std::optional<int64_t> wantError = 0;
    switch (step.expect.kind) {
        case ExpectKind::Fail:
            wantResult = 0;
            wantError = step.expect.value;
            break;
        case ExpectKind::Refused:
            wantResult = 0;
            wantError = step.kind == StepKind::Confirm ? RESPONSE_ERROR_WRONG_CODE : RESPONSE_ERROR_NONE;
            break;
        default:
            break;
    }
    if (r.Result == wantResult && (!wantError || r.ErrorCode == *wantError)) return true;
    std::string want = "result=" + std::to_string(wantResult);
    if (wantError) want += " error=" + std::to_string(*wantError);
    return fail(step, "expected " + want);
}

bool SimDevice::checkCertification(const Step& step, const MirvelPacket& reply) {
    const std::string where = std::string("recv ") + roleName(step.via.value_or(CLIENT_SOCKET_CONTROL));
    CertificationReply r;
    if (reply.size() != CertificationReply::kSize || !decodeRecord(reply.bytes(), r)) {
        line(where + " " + describe(reply));
        return fail(step, "the reply carries " + std::to_string(reply.size()) + " bytes, expected 4");
    }
    line(where + " " + describe(reply) + " auto=" + std::to_string(r.AutoConnect));
    if (r.AutoConnect > 1)
        return fail(step, "auto-connect flag " + std::to_string(r.AutoConnect) + " is neither 0 nor 1");
    if (step.expect.kind == ExpectKind::Auto && r.AutoConnect != *step.expect.value)
        return fail(step, "expected auto=" + std::to_string(*step.expect.value));
    return true;
}

bool SimDevice::checkServerInfo(const Step& step, const MirvelPacket& reply) {
    const std::string where = std::string("recv ") + roleName(step.via.value_or(CLIENT_SOCKET_CONTROL));
    __PC_SETINFO info;
    if (reply.size() != __PC_SETINFO::kSize || !decodeRecord(reply.bytes(), info)) {
        line(where + " " + describe(reply));
        return fail(step, "the reply carries " + std::to_string(reply.size()) + " bytes, expected 3719");
    }
    line(where + " " + describe(reply) + " displays=" + std::to_string(info.DisplayCount) +
         " total=" + std::to_string(info.TotalWidth) + "x" + std::to_string(info.TotalHeight) +
         " mode=" + std::to_string(info.ScreenMode) + " autotilt=" + std::to_string(info.AutoTilt) +
         " platform=" + std::to_string(info.Platform) + " os=" + std::to_string(info.OSMajor) + "." +
         std::to_string(info.OSMinor) + " extra=" + hexByte(info.OSExtra));

    for (size_t i = 0; i < kPcSetInfoDisplays; ++i) {
        const PcDisplayTableEntry& t = info.DisplayTable[i];
        const PcDisplayTableExEntry& x = info.DisplayTableEx[i];
        const bool used = t.monitorIndex || t.nameLength || t.width || t.height || x.monitorIndex || x.nameLength ||
                          x.width || x.height;
        if (!used) continue;
        const std::string slot = "slot " + std::to_string(i);
        if (t.nameLength > kDeviceTextUnits || x.nameLength > kDeviceTextUnits)
            return fail(step, slot + ": name length above 64 units");
        line("display slot=" + std::to_string(i) + " index=" + std::to_string(t.monitorIndex) + " name=" +
             quoted(utf8(t.displayName, t.nameLength)) + " x=" + std::to_string(t.x) + " y=" + std::to_string(t.y) +
             " size=" + std::to_string(x.width) + "x" + std::to_string(x.height) + " bsf=" + std::to_string(x.bsf));
        const bool agree = t.monitorIndex == x.monitorIndex && t.nameLength == x.nameLength &&
                           std::equal(t.displayName, t.displayName + kDeviceTextUnits, x.displayName) && t.x == x.x &&
                           t.y == x.y && t.width == static_cast<uint16_t>(x.width) &&
                           t.height == static_cast<uint16_t>(x.height);
        if (!agree) return fail(step, slot + ": the two display tables differ");
    }
    if (info.Marker != __PC_SETINFO::kMarker)
        return fail(step, "marker " + std::to_string(info.Marker) + ", expected 1");
    if (info.ScreenMode < 1 || info.ScreenMode > 3)
        return fail(step, "screen mode " + std::to_string(info.ScreenMode) + " outside 1 to 3");
    if (info.Platform != 1) return fail(step, "platform " + std::to_string(info.Platform) + ", expected 1");
    if (step.expect.kind == ExpectKind::Displays && info.DisplayCount != *step.expect.value)
        return fail(step, "expected displays=" + std::to_string(*step.expect.value));
    return true;
}

// --- notices, raw bytes and waiting ---------------------------------------------------------

bool SimDevice::notify(const Step& step) {
    const CLIENT_SOCKET_TYPE role = step.via.value_or(CLIENT_SOCKET_CONTROL);
    Connection* c = connections_[role].get();
    if (!c || !c->open) return fail(step, std::string(roleName(role)) + " is not connected", EXIT_NETWORK_FAILURE);
    if (step.kind == StepKind::Page) {
        if (step.number != MIRVEL_SCREEN_DISPLAY_PAGE && videoStats_.frames == 0) leftDisplayPageEarly_ = true;
        ViewChangedInfo v{static_cast<__SCREEN_NUMBER>(step.number)};
        sendPacket(*c, packetBytes(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_VIEW_CHANGED, encodeRecord(v)), true);
    } else {
        QueueCountInfo q{static_cast<int32_t>(step.number)};
        sendPacket(*c, packetBytes(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_CLIENT_QUEUE_CNT, encodeRecord(q)),
                   true);
    }
    return true;
}

bool SimDevice::sendRaw(const Step& step) {
    const CLIENT_SOCKET_TYPE role = step.via.value_or(CLIENT_SOCKET_CONTROL);
    Connection* c = connections_[role].get();
    if (!c || !c->open) return fail(step, std::string(roleName(role)) + " is not connected", EXIT_NETWORK_FAILURE);
    sendPacket(*c, step.bytes, true);
    return true;
}

bool SimDevice::awaitKeepalives(const Step& step) {
    // Counted from the previous keepalive step, so keep-alives that came during other steps count too.
    const uint64_t target = keepaliveMark_ + static_cast<uint64_t>(step.number);
    Connection* control = connections_[CLIENT_SOCKET_CONTROL].get();
    if (!control || !control->open) return fail(step, "control is not connected", EXIT_NETWORK_FAILURE);
    const int64_t budget = step.number * 1000 + options_.timeoutMs;
    pumpUntil([&] { return keepalives_ >= target || !control->open; },
              static_cast<int>(std::min<int64_t>(budget, INT32_MAX)));
    if (violated_ || interrupted_) return false;
    if (keepalives_ < target)
        return fail(step, "answered " + std::to_string(keepalives_ - keepaliveMark_) + " of " +
                              std::to_string(step.number) + " keep-alives" +
                              (control->open ? "" : "; the Mac closed control"));
    keepaliveMark_ = keepalives_;
    return true;
}

bool SimDevice::wait(const Step& step) {
    const bool hadConnections = anyOpen();
    pumpUntil([&] { return hadConnections && !anyOpen(); }, step.number < 0 ? kForever : static_cast<int>(step.number));
    return !violated_;
}

bool SimDevice::waitClosed(const Step& step) {
    const int ms = step.number < 0 ? options_.timeoutMs : static_cast<int>(step.number);
    pumpUntil([this] { return !anyOpen(); }, ms);
    if (violated_ || interrupted_) return false;
    if (!anyOpen()) return true;
    std::string open;
    for (const auto& c : connections_)
        if (c && c->open) open += std::string(open.empty() ? "" : ",") + roleName(c->role);
    return fail(step, "still open after " + std::to_string(ms) + " ms: " + open);
}

// --- input -------------------------------------------------------------------------

namespace {

std::string buttonFields(uint8_t left, uint8_t right) {
    return " left=" + std::to_string(left) + " right=" + std::to_string(right);
}

int relativeMove(uint8_t coded) {
    return coded > kRelativeMoveMax ? coded - 256 : coded;
}

}  // namespace

bool SimDevice::sendInput(const Step& step) {
    const CLIENT_SOCKET_TYPE role = step.via.value_or(CLIENT_SOCKET_CONTROL);
    Connection* c = connections_[role].get();
    if (!c || !c->open) return fail(step, std::string(roleName(role)) + " is not connected", EXIT_NETWORK_FAILURE);
    uint16_t minor = 0;
    std::vector<uint8_t> payload;
    std::string fields;
    switch (step.kind) {
        case StepKind::Key: {
            const __KEYBOARD_INPUT& k = step.keyboard;
            minor = MIRVEL_DATA_KEYBOARD_INPUT;
            payload = encodeRecord(k);
            fields = " ctrl=" + std::to_string(k.ctrl) + " shift=" + std::to_string(k.shift) +
                     " option=" + std::to_string(k.option) + " command=" + std::to_string(k.command) + " keys=";
            std::string keys;
            for (uint8_t usage : k.keys)
                if (usage) keys += (keys.empty() ? "" : ",") + hexByte(usage);
            fields += keys.empty() ? "none" : keys;
            break;
        }
        case StepKind::Absolute: {
            const __AP_MOUSE_INPUT& a = step.absolute;
            minor = MIRVEL_DATA_AP_MOUSE_INPUT;
            payload = encodeRecord(a);
            fields = buttonFields(a.left, a.right) + " x=" + std::to_string(a.x_pos) + " y=" + std::to_string(a.y_pos);
            break;
        }
        default: {
            const __RP_MOUSE_INPUT& r = step.relative;
            minor = MIRVEL_DATA_RP_MOUSE_INPUT;
            payload = encodeRecord(r);
            fields = buttonFields(r.left, r.right) + " dx=" + std::to_string(relativeMove(r.dx)) +
                     " dy=" + std::to_string(relativeMove(r.dy)) + " wheel=" + std::to_string(r.wheel);
            break;
        }
    }
    sendPacket(*c, packetBytes(MIRVEL_MAJOR_DATA, minor, payload), true, fields);
    return true;
}

void SimDevice::onKeyState(MirvelPacket& packet) {
    KeyStateNoticeInfo k;
    decodeRecord(packet.bytes(), k);
    line("recv control " + describe(packet) + " flags=" + std::to_string(k.flags[0]) + "," +
         std::to_string(k.flags[1]) + "," + std::to_string(k.flags[2]));
    for (uint8_t f : k.flags)
        if (f > 1) return violation("a key-state flag of " + std::to_string(f) + ", not 0 or 1");
    if (k.reserved != 0) return violation("the key-state notice's fourth byte is " + std::to_string(k.reserved));
    // Kept for the keystate steps, which take them one by one; a Mac that never stops
    // sending them cannot make the device grow without end.
    if (keyStates_.size() == kKeptKeyStates) keyStates_.pop_front();
    keyStates_.push_back({k.flags[0], k.flags[1], k.flags[2]});
    ++keyStateCount_;
}

bool SimDevice::awaitKeyState(const Step& step) {
    Connection* control = connections_[CLIENT_SOCKET_CONTROL].get();
    if (!control || !control->open) return fail(step, "control is not connected", EXIT_NETWORK_FAILURE);
    if (step.expect.kind == ExpectKind::None) {
        const uint64_t before = keyStateCount_;
        pumpUntil([&] { return keyStateCount_ != before; }, options_.quietMs);
        keyStates_.clear();
        if (violated_ || interrupted_) return false;
        return keyStateCount_ == before || fail(step, "a key-state notice came");
    }
    pumpUntil([&] { return !keyStates_.empty() || !control->open; }, options_.timeoutMs);
    if (violated_ || interrupted_) return false;
    if (keyStates_.empty())
        return fail(step, "no key-state notice within " + std::to_string(options_.timeoutMs) + " ms");
    const std::array<uint8_t, 3> flags = keyStates_.front();
    keyStates_.pop_front();
    if (step.keyFlags && flags != *step.keyFlags)
        return fail(step, "flags " + std::to_string(flags[0]) + "," + std::to_string(flags[1]) + "," +
                              std::to_string(flags[2]));
    return true;
}

int runDeviceSim(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool handleSignals) {
    Options options;
    std::string error;
    if (!parseCommandLine(argc, argv, options, error)) {
        const bool help = error == usage();
        (help ? out : err) << error << (help || error.back() == '\n' ? "" : "\n");
        return help ? EXIT_AS_EXPECTED : EXIT_USAGE;
    }
    options.handleSignals = handleSignals;
    SimDevice device(options, out);
    return device.run();
}

}  // namespace devicesim
