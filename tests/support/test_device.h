// A device for tests of the engine's Wi-Fi road, on plain blocking sockets:
// it connects the five ports from a chosen loopback address, sends packets
// and reads what the Mac sends, each read bounded in time. The Mac's
// keep-alives are counted and set aside, so a read returns the next packet
// that is not one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "protocol.h"

// The five roles of a Wi-Fi device's connections, as loop bounds.
inline constexpr int kFirstRole = CLIENT_SOCKET_CONTROL;
inline constexpr int kLastRole = CLIENT_SOCKET_CURSOR;

struct WirePacket {
    uint16_t major = 0;
    uint16_t minor = 0;
    std::vector<uint8_t> payload;
};

// The protocol's packets as its byte layout gives them, written and read here
// without the engine's own record code: the 10-byte header (01 02, major and
// minor type as u16, payload size as u32, all little-endian), then the payload.
inline constexpr size_t kWireHeaderSize = 10;

inline void putLe(std::vector<uint8_t>& out, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint64_t getLe(const uint8_t* in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

inline std::vector<uint8_t> wireBytes(uint16_t major, uint16_t minor, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out(kWireHeaderSize + payload.size());
    out[0] = 0x01;
    out[1] = 0x02;
    putLe(out, 2, major, 2);
    putLe(out, 4, minor, 2);
    putLe(out, 6, payload.size(), 4);
    if (!payload.empty()) std::memcpy(out.data() + kWireHeaderSize, payload.data(), payload.size());
    return out;
}

// The 5-byte response result: the result byte, then the error code as i32.
inline std::vector<uint8_t> resultBytes(uint8_t ok, int32_t error) {
    std::vector<uint8_t> out(5);
    out[0] = ok;
    putLe(out, 1, static_cast<uint32_t>(error), 4);
    return out;
}

class TestDevice {
public:
    static constexpr int kRoles = 7;
    // A bound, not an expectation: longer than the engine's own bounded waits
    // before some answers (a confirmation over USB waits seconds for the
    // virtual display), with room for a loaded machine.
    static constexpr std::chrono::milliseconds kReadLimit{20000};

    explicit TestDevice(std::string source = "127.0.0.1") : source_(std::move(source)) { fds_.fill(-1); }
    ~TestDevice() {
        for (int role = 0; role < kRoles; ++role) close(role);
    }
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;

    // Connects the port of role (5110 + role unless given); false when refused.
    bool connect(int role, uint16_t port = 0) {
        close(role);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source_.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return false;
        }
        sockaddr_in mac{};
        mac.sin_family = AF_INET;
        mac.sin_port = htons(port ? port : static_cast<uint16_t>(kSocketTypePortBase + role));
        inet_pton(AF_INET, "127.0.0.1", &mac.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&mac), sizeof mac) != 0) {
            ::close(fd);
            return false;
        }
        fds_[role] = fd;
        buffers_[role].clear();
        return true;
    }
    bool connectAll() {
        for (int role = kFirstRole; role <= kLastRole; ++role)
            if (!connect(role)) return false;
        return true;
    }
    void close(int role) {
        if (fds_[role] >= 0) ::close(fds_[role]);
        fds_[role] = -1;
    }
    void closeAll() {
        for (int role = 0; role < kRoles; ++role) close(role);
    }
    int fd(int role) const { return fds_[role]; }
    // The port the connection of role has on the device's side, which the Mac
    // sees as its peer's; 0 for none.
    uint16_t port(int role) const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (fds_[role] < 0 || ::getsockname(fds_[role], reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
        return ntohs(local.sin_port);
    }
    // Takes over a connection the Mac made to the device (a USB link's ports).
    void adopt(int role, int fd) {
        close(role);
        fds_[role] = fd;
        buffers_[role].clear();
    }

    bool sendRaw(int role, const std::vector<uint8_t>& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fds_[role], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    bool send(int role, uint16_t major, uint16_t minor, const std::vector<uint8_t>& payload = {}) {
        return sendRaw(role, wireBytes(major, minor, payload));
    }

    // The next packet from the Mac on role that is not a keep-alive.
    std::optional<WirePacket> read(int role, std::chrono::milliseconds limit = kReadLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto p = cut(role)) {
                if (p->major == MIRVEL_MAJOR_REQUEST && p->minor == MIRVEL_MINOR_CHKCONNECTION) {
                    ++keepAlives_[role];
                    continue;
                }
                return p;
            }
            if (!fill(role, deadline)) return std::nullopt;
        }
    }
    // Sends a request and reads what comes back on that connection.
    std::optional<WirePacket> request(int role, uint16_t minor, const std::vector<uint8_t>& payload = {}) {
        if (!send(role, MIRVEL_MAJOR_REQUEST, minor, payload)) return std::nullopt;
        return read(role);
    }
    // True when a request is not answered: a ping sent after it on the same
    // connection is answered first (the Mac handles a connection's packets in order).
    bool unanswered(int role, uint16_t major, uint16_t minor, const std::vector<uint8_t>& payload = {}) {
        if (!send(role, major, minor, payload)) return false;
        const auto reply = request(role, MIRVEL_MINOR_CHKCONNECTION);
        return reply && reply->major == MIRVEL_MAJOR_RESPONSE && reply->minor == MIRVEL_MINOR_CHKCONNECTION;
    }
    // Waits until the Mac keeps sending keep-alives: at least n more on role.
    bool awaitKeepAlives(int role, int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const int wanted = keepAlives_[role] + n;
        while (keepAlives_[role] < wanted) {
            if (auto p = cut(role)) {
                if (p->major == MIRVEL_MAJOR_REQUEST && p->minor == MIRVEL_MINOR_CHKCONNECTION)
                    ++keepAlives_[role];
                else
                    others_.push_back(*p);
                continue;
            }
            if (!fill(role, deadline)) return false;
        }
        return true;
    }
    int keepAlives(int role) const { return keepAlives_[role]; }
    // Packets set aside while waiting for keep-alives.
    std::deque<WirePacket>& setAside() { return others_; }

    // True when the Mac closed the connection (within limit); bytes still
    // coming before the end are discarded.
    bool closedByMac(int role, std::chrono::milliseconds limit = kReadLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<uint8_t> discarded;
        for (;;) {
            const auto n = receive(role, deadline, discarded);
            if (!n) return false;
            if (*n <= 0) return true;
            discarded.clear();
        }
    }

private:
    std::optional<WirePacket> cut(int role) {
        auto& b = buffers_[role];
        if (b.size() < kWireHeaderSize) return std::nullopt;
        const auto major = static_cast<uint16_t>(getLe(b.data() + 2, 2));
        const auto minor = static_cast<uint16_t>(getLe(b.data() + 4, 2));
        const size_t size = getLe(b.data() + 6, 4);
        if (b.size() - kWireHeaderSize < size) return std::nullopt;
        WirePacket p{major, minor,
                     std::vector<uint8_t>(b.begin() + kWireHeaderSize, b.begin() + kWireHeaderSize + size)};
        b.erase(b.begin(), b.begin() + kWireHeaderSize + size);
        return p;
    }
    bool fill(int role, std::chrono::steady_clock::time_point deadline) {
        if (fds_[role] < 0) return false;
        const auto n = receive(role, deadline, buffers_[role]);
        return n && *n > 0;
    }
    // Waits for the connection's next bytes and appends them to into: their
    // count, 0 or less when the connection ended, nothing when the deadline
    // came first.
    std::optional<ssize_t> receive(int role, std::chrono::steady_clock::time_point deadline,
                                   std::vector<uint8_t>& into) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fds_[role], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            uint8_t chunk[65536];
            const ssize_t n = ::recv(fds_[role], chunk, sizeof chunk, 0);
            if (n > 0) into.insert(into.end(), chunk, chunk + n);
            return n;
        }
    }

    std::string source_;
    std::array<int, kRoles> fds_;
    std::array<std::vector<uint8_t>, kRoles> buffers_;
    std::array<int, kRoles> keepAlives_{};
    std::deque<WirePacket> others_;
};

// One datagram to the discovery port and the first reply within limit.
inline std::optional<std::vector<uint8_t>> probeMac(const std::vector<uint8_t>& datagram, sockaddr_in* from = nullptr,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(5),
                                                    int* sourcePort = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in mac{};
    mac.sin_family = AF_INET;
    mac.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, "127.0.0.1", &mac.sin_addr);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&mac), sizeof mac);
    if (sourcePort) {
        sockaddr_in self{};
        socklen_t len = sizeof self;
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
        *sourcePort = ntohs(self.sin_port);
    }
    std::optional<std::vector<uint8_t>> reply;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
        std::vector<uint8_t> bytes(512);
        sockaddr_in sender{};
        socklen_t len = sizeof sender;
        const ssize_t n = ::recvfrom(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sender), &len);
        if (n >= 0) {
            bytes.resize(static_cast<size_t>(n));
            reply = bytes;
            if (from) *from = sender;
        }
    }
    ::close(fd);
    return reply;
}

inline std::vector<uint8_t> textBytes(const std::string& text) {
    return {text.begin(), text.end()};
}
