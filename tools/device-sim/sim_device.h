// The simulated companion device: runs the steps of its road against the Mac
// on one event loop, keeps its connections open meanwhile (answering the
// Mac's keep-alives as a device does), and checks every packet it receives
// against the protocol: its connection, its size and its contents.
//
// Output is one line per event, its first word saying what it is:
//   step N TEXT        a step begins
//   send ROLE KIND size=N [fields]      recv ROLE KIND size=N [fields]
//   connected|refused|closed|disconnected ROLE ADDR:PORT
//   keepalive count=N  a keep-alive of the Mac was answered
//   display slot=I ... one display of the server information
//   frame n=N ...      a screen frame (with --frame-lines)
//   cursor n=N found=F x=X y=Y type=T png=LEN [picture=WxH]   a cursor packet
//   video ... / audio ... / tone channel=C freq=HZ share=S   what came, at the end
//   wrote WHAT PATH bytes=N   an output file
//   ok TEXT            the step went as expected
//   FAIL TEXT: WHY     it did not (a protocol violation is "FAIL protocol: WHY")
//   summary ...        totals at the end;  exit N  the exit status
#pragma once

// clang-format off
#include <utility>  // asio 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio.hpp>
// clang-format on

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "internet_road.h"
#include "packet_reader.h"
#include "script.h"
#include "sound_decoder.h"
#include "video_decoder.h"

namespace devicesim {

enum ExitCode : int {
    EXIT_AS_EXPECTED = 0,
    EXIT_PROTOCOL_MISMATCH = 1,
    EXIT_USAGE = 2,
    EXIT_NETWORK_FAILURE = 3,
    EXIT_OUTPUT_FAILURE = 4,
};

class SimDevice {
public:
    SimDevice(const Options& options, std::ostream& out);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // Runs every step; stops at the first that goes wrong. Returns the exit status.
    int run();

    // Data packets received so far, by DATA minor type.
    struct DataCount {
        uint64_t packets = 0;
        uint64_t bytes = 0;
    };
    const std::array<DataCount, 16>& dataCounts() const { return data_; }
    uint64_t keepalivesAnswered() const { return keepalives_; }
    uint64_t usbKeepalives() const { return usbKeepalives_; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kReadBufferSize = 64 * 1024;

    struct Connection {
        Connection(boost::asio::io_context& io, CLIENT_SOCKET_TYPE r) : role(r), socket(io), buffer(kReadBufferSize) {}

        CLIENT_SOCKET_TYPE role;
        boost::asio::ip::tcp::socket socket;
        MirvelPacketReader ring;
        std::vector<uint8_t> buffer;
        std::deque<std::vector<uint8_t>> outbox;
        std::deque<MirvelPacket> responses;
        std::string peer;
        bool open = false;
        bool writing = false;
        bool sendEnded = false;  // a write failed: the Mac is gone, what it sent is still read
        bool connectDone = false;
        boost::system::error_code connectError;
        uint64_t skippedSeen = 0;
        // On the Internet road a tunnel's stream stands in for the socket.
        std::shared_ptr<InternetRoad::Tunnel> tunnel;
        uint64_t tunnelNumber = 0;  // tells its events from those of an earlier tunnel
        size_t sentOfFront = 0;     // what the stream took of outbox.front()
        std::unique_ptr<boost::asio::steady_timer> retry;  // a blocked write tried again
    };

    bool runStep(const Step& step);
    bool probe(const Step& step);
    bool connect(const Step& step);
    bool usb(const Step& step);
    // Waits for the Mac's connection on port, into role's connection.
    Connection* acceptMac(const Step& step, CLIENT_SOCKET_TYPE role, uint16_t port, int timeoutMs);
    bool disconnect(const Step& step);
    // The Internet road: signed in, the two tunnels opened as control (stream
    // 0) and screen (stream 1).
    bool internet(const Step& step);
    bool presence(const Step& step);
    void onTunnelEvent(CLIENT_SOCKET_TYPE role, uint64_t number, int events);
    void drainTunnel(Connection& c);
    void flushTunnel(Connection& c);
    bool request(const Step& step);
    bool notify(const Step& step);
    bool sendRaw(const Step& step);
    bool awaitKeepalives(const Step& step);
    bool wait(const Step& step);
    bool waitClosed(const Step& step);
    bool sendInput(const Step& step);
    bool awaitKeyState(const Step& step);
    bool awaitCursorAt(const Step& step);
    bool awaitData(const Step& step);
    bool checkTone(const Step& step);
    // Waits until done(), failing when progress() stands still for --timeout-ms.
    bool pumpWhileProgressing(const std::function<bool()>& done, const std::function<double()>& progress);

    // What the Mac streams.
    void onScreen(MirvelPacket& packet);
    void onSound(MirvelPacket& packet);
    void onCursor(MirvelPacket& packet);
    void onKeyState(MirvelPacket& packet);
    void reportQueue();
    int queueDepth(Clock::time_point now);
    bool openOutputs();
    void finishMedia();
    void writeOutput(const char* what, const std::string& path, std::span<const uint8_t> bytes);

    // Request helpers.
    std::vector<uint8_t> requestPayload(const Step& step, uint16_t& minor) const;
    bool expectNoReply(const Step& step, Connection& c, uint16_t minor);
    bool takeResponse(const Step& step, Connection& c, uint16_t minor, int timeoutMs, MirvelPacket& reply);
    bool checkResult(const Step& step, const MirvelPacket& reply);
    bool checkCertification(const Step& step, const MirvelPacket& reply);
    bool checkServerInfo(const Step& step, const MirvelPacket& reply);

    // Connections.
    Connection* open(CLIENT_SOCKET_TYPE role);
    void startRead(Connection& c);
    void onRead(Connection& c, const boost::system::error_code& ec, size_t n);
    // Cuts the n bytes just read into c.buffer into packets and handles them.
    void received(Connection& c, size_t n);
    void dispatch(Connection& c, MirvelPacket& packet);
    void sendPacket(Connection& c, std::vector<uint8_t> bytes, bool report, const std::string& fields = {});
    void flush(Connection& c);
    void closeConnection(Connection& c, const char* why);
    bool anyOpen() const;

    // Runs the event loop until done() or the time is up; false on time-out,
    // on a protocol violation or an interruption.
    bool pumpUntil(const std::function<bool()>& done, int timeoutMs);
    void violation(const std::string& why);
    bool fail(const Step& step, const std::string& why, int code = EXIT_PROTOCOL_MISMATCH);
    std::string describe(const MirvelPacket& p) const;
    void line(const std::string& text);

    const Options& options_;
    std::ostream& out_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::unique_ptr<boost::asio::signal_set> signals_;
    std::array<std::unique_ptr<Connection>, 7> connections_;  // by role
    std::array<DataCount, 16> data_{};
    uint64_t keepalives_ = 0;
    uint64_t usbKeepalives_ = 0;  // the Mac's notices on the USB control port
    uint64_t keepaliveMark_ = 0;  // keep-alives counted by earlier keepalive steps
    bool violated_ = false;
    bool interrupted_ = false;
    int exitCode_ = EXIT_AS_EXPECTED;
    Clock::time_point readAt_;  // when the bytes being cut arrived

    // Screen.
    VideoDecoder video_;
    std::optional<PictureCheck> pictureCheck_;  // with --check-picture
    std::optional<uint8_t> describedExtra_;     // the client_extra the Mac was told
    bool leftDisplayPageEarly_ = false;         // told the Mac of another page before any screen frame came
    struct VideoStats {
        uint64_t frames = 0, pictures = 0, keyFrames = 0, bytes = 0;
        uint64_t firstBytes = 0, lastBytes = 0;
        Clock::time_point firstAt, lastAt;
    } videoStats_;
    std::deque<Clock::time_point> waiting_;  // frames not yet shown
    Clock::time_point presenterFree_;
    int lastQueueReported_ = -1;

    // Sound.
    SoundDecoder sound_;
    uint64_t soundPackets_ = 0, mp3Frames_ = 0, soundBytes_ = 0;
    double soundMs_ = 0;

    // Cursor and key state.
    uint64_t cursors_ = 0;
    std::vector<uint8_t> lastCursorPng_;
    std::optional<std::array<int32_t, 3>> lastCursor_;  // x, y, bCursorFound of the latest packet
    static constexpr size_t kKeptKeyStates = 1024;
    std::deque<std::array<uint8_t, 3>> keyStates_;  // notices no keystate step has taken yet
    uint64_t keyStateCount_ = 0;

    // Counts taken by earlier steps of each waiting kind.
    double framesMark_ = 0, cursorsMark_ = 0, soundMark_ = 0;

    // Last, so its signalling thread ends before anything it posts to.
    uint64_t tunnels_ = 0;
    std::unique_ptr<InternetRoad> road_;
};

// A whole packet: the header and the payload.
std::vector<uint8_t> packetBytes(uint16_t major, uint16_t minor, const std::vector<uint8_t>& payload);

// Parses the command line and runs the device; what main() does.
int runDeviceSim(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool handleSignals);

}  // namespace devicesim
