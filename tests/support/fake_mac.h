// A small fake Mac on loopback for the simulated device's tests: it listens on
// ephemeral ports, records what the device sends, answers requests as the
// protocol says unless a test replaces an answer, and can write anything the
// Mac would send on any connection.
#pragma once

#include <gtest/gtest.h>

// clang-format off
#include <utility>  // asio 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio.hpp>
// clang-format on

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "packet_reader.h"
#include "protocol.h"
#include "sim_device.h"

namespace devicesim_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;

// PacketSize counts the payload alone, without the header: packet(1, 8) is a bare header with size
// 0, and a 5-byte payload gives 5.
inline Bytes packet(uint16_t major, uint16_t minor, const Bytes& payload = {}) {
    __MIRVEL_HEADER h;
    h.MajorType = major;
    h.MinorType = minor;
    h.PacketSize = static_cast<uint32_t>(payload.size());
    Bytes b = encodeRecord(h);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A response (major type 1) to the request of that minor type: result(1, 0, 2) refuses minor 1
// with error 2.
inline Bytes result(uint16_t minor, uint8_t ok, int32_t error) {
    return packet(1, minor, encodeRecord(ResponseResult{ok, error}));
}

// Joins packets so that a single send carries them back to back.
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Received {
    CLIENT_SOCKET_TYPE role;
    __MIRVEL_HEADER header;
    Bytes payload;
};

// Listens on ephemeral loopback ports and answers as the protocol says, unless
// a test replaces an answer. Runs its own event loop thread.
class FakeMac {
public:
    // What to send back for a packet on a connection; nullopt sends nothing.
    using Answer = std::function<std::optional<Bytes>(CLIENT_SOCKET_TYPE, const Received&)>;

    // Without listening the ports stay bound, so connections to them are refused
    // and no other test can take them meanwhile.
    explicit FakeMac(bool listening = true) : udp_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        // Binding to port 0 lets the system choose a free port, which is then read back. ports_
        // fills in role order, and args() relies on that order.
        for (uint32_t role = CLIENT_SOCKET_CONTROL; role <= CLIENT_SOCKET_CURSOR; ++role) {
            auto& a = acceptors_[role];
            a = std::make_unique<tcp::acceptor>(io_);
            a->open(tcp::v4());
            a->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            ports_.push_back(a->local_endpoint().port());
            if (!listening) continue;
            a->listen();
            accept(static_cast<CLIENT_SOCKET_TYPE>(role));
        }
        // Accepts and this receive are only queued here; nothing is answered until start() runs
        // the loop. A device that connects earlier waits in the listen backlog.
        receiveProbe();
    }
    // The handlers use this object's members, so the loop must have ended before they are
    // destroyed. Without start() there is no thread to join.
    ~FakeMac() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // Call it once, after replacing answer, probeReply or onControlAccept: the loop thread reads
    // those without a lock. The pending probe receive gives run() work, so it does not return at
    // once even when no port listens.
    void start() {
        thread_ = std::thread([this] { io_.run(); });
    }

    // Ports are joined by commas with none in front: 5001 and 5002 give --ports=5001,5002.
    std::vector<std::string> args() const {
        std::string ports = "--ports=";
        for (size_t i = 0; i < ports_.size(); ++i) ports += (i ? "," : "") + std::to_string(ports_[i]);
        return {"--host=127.0.0.1", "--discovery-port=" + std::to_string(udp_.local_endpoint().port()), ports,
                "--timeout-ms=5000", "--confirm-timeout-ms=5000"};
    }

    // A copy taken under the lock, so the loop may go on recording while the test looks at it.
    std::vector<Received> received() {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }
    Bytes rawFromDevice(CLIENT_SOCKET_TYPE role) {
        std::lock_guard<std::mutex> g(lock_);
        return raw_[role];
    }

    // Called on the loop thread for each whole packet. A replacement can handle one case and hand
    // the rest to protocolAnswer.
    Answer answer = [this](CLIENT_SOCKET_TYPE role, const Received& r) { return protocolAnswer(role, r); };
    // Gets the probe's bytes and returns the datagram that goes back to its sender.
    std::function<Bytes(const Bytes&)> probeReply = [](const Bytes&) { return defaultDiscovery(); };
    Bytes onControlAccept;  // sent as soon as the control connection is accepted

    static Bytes defaultDiscovery() {
        __PC_DISCOVERY_INFO info;
        const std::u16string name = u"Fake Mac";
        setDiscoveryPcName(info, reinterpret_cast<const uint16_t*>(name.data()), name.size());
        info.Platform = 1;
        info.OSMajor = 10;
        info.OSMinor = 12;
        info.OSExtra = 0x1C;
        return encodeRecord(info);
    }

    // One display of 2880 by 1800, twice the total of 1440 by 900 each way. The 9 equals the
    // length of "Color LCD", so change the two together.
    static __PC_SETINFO defaultServerInfo() {
        __PC_SETINFO info;
        info.ScreenMode = 2;
        info.DisplayCount = 1;
        info.TotalWidth = 1440;
        info.TotalHeight = 900;
        info.Platform = 1;
        info.OSMajor = 10;
        info.OSMinor = 12;
        uint16_t name[64] = {};
        const std::u16string text = u"Color LCD";
        std::copy(text.begin(), text.end(), name);
        setPcSetInfoDisplay(info, 0, {0, 9, name, 0, 0, 2880, 1800, 2});
        return info;
    }

    // Only requests are answered; packets of another major type are recorded by read() and get
    // nothing back.
    std::optional<Bytes> protocolAnswer(CLIENT_SOCKET_TYPE role, const Received& r) {
        if (r.header.MajorType != MIRVEL_MAJOR_REQUEST) return std::nullopt;
        switch (r.header.MinorType) {
            case MIRVEL_MINOR_CERTIFICATION:
                return packet(1, 0, encodeRecord(CertificationReply{1}));
            case MIRVEL_MINOR_CONFIRMATION: {
                CONFIRMATION_INFO c;
                if (!decodeRecord(std::span<const uint8_t>(r.payload), c)) return result(1, 0, 0);
                if (c.Type == CONFIRMATION_TYPE_ASK_USER) {
                    // The user answers a little later, on the control connection.
                    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(20));
                    // The handler holds the timer to keep it alive. Were it destroyed on return,
                    // the wait would be cancelled and, since the error code is ignored, the answer
                    // would go out without the delay.
                    timer->async_wait([this, timer](const boost::system::error_code&) {
                        send(CLIENT_SOCKET_CONTROL, result(1, 1, 0));
                    });
                    return std::nullopt;
                }
                // The digits are compared as characters and the length must be 4, so 1234 passes
                // while 123 and 12345 get result 0 with error 2.
                const bool match =
                    c.CodeLength == 4 && c.Code[0] == '1' && c.Code[1] == '2' && c.Code[2] == '3' && c.Code[3] == '4';
                return match ? result(1, 1, 0) : result(1, 0, 2);
            }
            case MIRVEL_MINOR_GET_SRV_INFO:
                return packet(1, 4, encodeRecord(defaultServerInfo()));
            case MIRVEL_MINOR_CANCEL:
                return std::nullopt;
            case MIRVEL_MINOR_CHKCONNECTION:
                return packet(1, 8);
            // Other requests are acknowledged as successful under their own minor type.
            default:
                (void)role;
                return result(r.header.MinorType, 1, 0);
        }
    }

    // Does nothing before the role's connection is accepted. The write blocks until all bytes are
    // handed over, and a failure, such as a closed socket, is dropped.
    void send(CLIENT_SOCKET_TYPE role, const Bytes& bytes) {
        if (!sockets_[role]) return;
        boost::system::error_code ec;
        asio::write(*sockets_[role], asio::buffer(bytes), ec);
    }
    // The closed socket stays in sockets_, so a later send() fails quietly in the write. Closing
    // also ends the pending read, and with it that connection's read chain.
    void closeConnection(CLIENT_SOCKET_TYPE role) {
        boost::system::error_code ec;
        if (sockets_[role]) sockets_[role]->close(ec);
    }
    // Writes bytes on role's connection and then resets it, as a Mac that
    // closes at once does, on the Mac's own loop; waits until both are done
    // (and for the connection's accept, which may follow the device's connect).
    // The device's port of that connection, 0 when there was none.
    uint16_t sendAndReset(CLIENT_SOCKET_TYPE role, const Bytes& bytes) {
        // A port of 0 means no open connection yet, so it tries again after 5 ms; 2000 tries make
        // about 10 seconds.
        for (int attempt = 0; attempt < 2000; ++attempt) {
            // Shared with the posted handler, which may still run after the wait below has given
            // up and must then find a promise to set.
            auto done = std::make_shared<std::promise<uint16_t>>();
            auto port = done->get_future();
            asio::post(io_, [this, role, bytes, done] {
                uint16_t devicePort = 0;
                if (const auto& socket = sockets_[role]) {
                    boost::system::error_code ec;
                    // Asked before the close, since a closed socket no longer knows its peer. On a
                    // socket already closed this fails and leaves port 0.
                    devicePort = socket->remote_endpoint(ec).port();
                    send(role, bytes);
                    // Lingering for zero seconds makes close() send a reset instead of the orderly
                    // end of a connection.
                    socket->set_option(asio::socket_base::linger(true, 0), ec);
                    socket->close(ec);
                }
                done->set_value(devicePort);
            });
            if (port.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 0;
            if (const uint16_t p = port.get()) return p;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }
    // Closes every connection, also those whose accept has not run yet.
    void closeAll() {
        // Set before the closing so that an accept completing afterwards closes its connection
        // rather than reading from it.
        closingAll_ = true;
        for (uint32_t k = CLIENT_SOCKET_CONTROL; k <= CLIENT_SOCKET_CURSOR; ++k)
            closeConnection(static_cast<CLIENT_SOCKET_TYPE>(k));
    }

private:
    // What one connection needs between reads. The pending read's handler owns it, so the buffer
    // outlives the asynchronous call and goes when reading stops.
    struct Link {
        std::shared_ptr<tcp::socket> socket;
        MirvelPacketReader ring;
        std::array<uint8_t, 4096> buffer{};
    };

    // Takes one connection per role: the handler does not start another accept, so a second
    // connect to that port is never served.
    void accept(CLIENT_SOCKET_TYPE role) {
        auto socket = std::make_shared<tcp::socket>(io_);
        acceptors_[role]->async_accept(*socket, [this, role, socket](const boost::system::error_code& ec) {
            if (ec) return;
            // Stored before the closingAll_ check, because closeConnection() finds the socket
            // through this map.
            sockets_[role] = socket;
            if (closingAll_) return closeConnection(role);
            auto link = std::make_shared<Link>();
            link->socket = socket;
            link->ring.setCapacity(MirvelPacketReader::kConnectionCapacity);
            // Written before the first read starts, so it precedes the reply to anything the
            // device sends.
            if (role == CLIENT_SOCKET_CONTROL && !onControlAccept.empty()) send(role, onControlAccept);
            read(role, link);
        });
    }

    // Each completed read starts the next; an error, the device's closing included, ends the
    // chain.
    void read(CLIENT_SOCKET_TYPE role, std::shared_ptr<Link> link) {
        link->socket->async_read_some(asio::buffer(link->buffer), [this, role, link](
                                                                      const boost::system::error_code& ec, size_t n) {
            if (ec) return;
            {
                std::lock_guard<std::mutex> g(lock_);
                // Kept before packets are cut, so rawFromDevice() also shows an incomplete or
                // malformed tail.
                raw_[role].insert(raw_[role].end(), link->buffer.begin(), link->buffer.begin() + static_cast<long>(n));
            }
            link->ring.append(link->buffer.data(), n);
            MirvelPacket p;
            // One read may bring several packets or part of one. Whole packets are taken out in
            // order, and a remainder waits for the next read.
            while (link->ring.cut(p) == CutResult::Packet) {
                Received r{role, p.header, Bytes(p.bytes().begin(), p.bytes().end())};
                {
                    std::lock_guard<std::mutex> g(lock_);
                    received_.push_back(r);
                }
                // The packet is recorded first, so a test that sees the reply also finds its
                // request in received(). The lock is free again here, so an answer may call
                // received() itself.
                if (auto reply = answer(role, r)) send(role, *reply);
            }
            read(role, link);
        });
    }

    // probe_ and probeFrom_ serve one receive at a time: the reply goes out before the next
    // receive can overwrite the sender. A probe longer than 128 bytes is cut off.
    void receiveProbe() {
        udp_.async_receive_from(
            asio::buffer(probe_), probeFrom_, [this](const boost::system::error_code& ec, size_t n) {
                if (ec) return;
                const Bytes reply = probeReply(Bytes(probe_.begin(), probe_.begin() + static_cast<long>(n)));
                boost::system::error_code e;
                udp_.send_to(asio::buffer(reply), probeFrom_, 0, e);
                receiveProbe();
            });
    }

    // Declared first and so destroyed last, after the sockets and acceptors that use it.
    asio::io_context io_;
    udp::socket udp_;
    std::array<uint8_t, 128> probe_{};
    udp::endpoint probeFrom_;
    std::map<uint32_t, std::unique_ptr<tcp::acceptor>> acceptors_;
    std::vector<uint16_t> ports_;
    std::map<uint32_t, std::shared_ptr<tcp::socket>> sockets_;
    bool closingAll_ = false;
    std::thread thread_;
    // Guards received_ and raw_ only; sockets_ has no lock, which is why sendAndReset() works on
    // the loop.
    std::mutex lock_;
    std::vector<Received> received_;
    std::map<uint32_t, Bytes> raw_;
};

struct SimRun {
    int code;
    std::string out;
    std::string err;
};

// Runs the simulator in the calling thread and returns once it ends. argv borrows the strings of
// args, which outlive the call, and its first entry is the program name, so argc is one more than
// args.
inline SimRun runSim(const std::vector<std::string>& args) {
    std::vector<const char*> argv = {"device-sim"};
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int code = devicesim::runDeviceSim(static_cast<int>(argv.size()), argv.data(), out, err, false);
    return {code, out.str(), err.str()};
}

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first match in order of arrival, or null. It points into all and is valid only while that
// vector lives unchanged.
inline const Received* find(const std::vector<Received>& all, uint16_t major, uint16_t minor) {
    for (const auto& r : all)
        if (r.header.MajorType == major && r.header.MinorType == minor) return &r;
    return nullptr;
}
inline const Received* find(std::vector<Received>&&, uint16_t, uint16_t) = delete;  // would point into a temporary

}  // namespace devicesim_test
