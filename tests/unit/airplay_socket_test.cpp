// The control and data ports over loopback, with an observer that plays the
// service: it starts the data listener when a data port is announced and
// closes the connections when the sender goes or tears down.
#include "airplay_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "os/sim/sim_machine.h"
#include "support/file_text.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "tcp_socket.h"
#include "worker_thread.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;  // a bound on every wait, never an expectation; room for the sanitizers under load

// The sockets call post while the test thread reads the list, so the mutex guards posted_. The two
// socket pointers are set by the fixture before a client connects, and the observer does not own
// the sockets.
class Observer final : public AirPlayNotifications {
public:
    void post(const std::string& name, std::optional<int> number) override {
        {
            // The lock is released before the sockets are touched below. The mutex is not
            // recursive, so a notification posted from within one of those calls would otherwise
            // deadlock.
            std::lock_guard<std::mutex> g(mutex_);
            posted_.push_back(number ? name + ":" + std::to_string(*number) : name);
        }
        changed_.notify_all();
        // While a data connection is up the listener is left alone, so a second SETUP does not
        // disturb the running stream. This notification has to carry a number, as it is used
        // without a check.
        if (name == kAirPlayStartListenDataPort && data && !data->is_connected()) data->start_listen(*number);
        // Stands in for the service's reset. It runs inside the notification itself, so the
        // control socket must cope with being closed by its own observer.
        if (resetOnLoss && (name == kAirPlayDisconnected || name == kAirPlayTeardownReceived)) {
            control->close();
            data->close();
        }
    }
    // Waits until name was posted count times; false when that did not happen in time.
    bool await(const std::string& name, size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The list is kept for the whole test, so a notification posted before the call counts as
        // well. For the same reason a caller waiting for a further one has to ask for a higher
        // count.
        return changed_.wait_for(lock, kWait, [&] { return countLocked(name) >= count; });
    }
    size_t count(const std::string& name) {
        std::lock_guard<std::mutex> g(mutex_);
        return countLocked(name);
    }
    std::vector<std::string> posted() {
        std::lock_guard<std::mutex> g(mutex_);
        return posted_;
    }

    ZKAirPlaySocket* control = nullptr;
    ZKTcpSocket* data = nullptr;
    // Turned off by a test that wants to close the connections itself.
    bool resetOnLoss = true;

private:
    size_t countLocked(const std::string& name) {
        size_t n = 0;
        // A notification with a number is stored as "name:number", so both forms match. The colon
        // in the prefix keeps a longer name that merely begins the same way from being counted.
        for (const auto& p : posted_) n += p == name || p.rfind(name + ":", 0) == 0;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> posted_;
};

struct Reply {
    std::string status;
    // Stays -1 when the reply has no CSeq line, which tells that apart from a reply numbered 0.
    int cseq = -1;
    std::string contentType;  // empty: no type line
    std::string body;
};

// A blocking loopback client whose every read gives up after kWait.
class Client {
public:
    // The constructor does not fail the test by itself: a refused connection shows in connected(),
    // which some tests expect to be false. A receiveBuffer of 0 leaves the system's default size.
    explicit Client(int port, bool v6 = false, int receiveBuffer = 0) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{static_cast<time_t>(kWait.count()), 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Has to come before connect, because the receive window is negotiated from the buffer
        // size during the handshake.
        if (receiveBuffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const int one = 1;
        // Without this, small writes could be held back and joined, which would defeat the test
        // that sends a request byte by byte.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            a.sin6_addr = in6addr_loopback;
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
    }
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns
            // writing to a closed connection into an error return; otherwise SIGPIPE would end the
            // test program.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // The next reply, or nothing when the connection ended or stayed silent.
    std::optional<Reply> reply() {
        size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        Reply r;
        std::istringstream head(buffer_.substr(0, headEnd));
        std::string line;
        size_t length = 0;
        std::getline(head, r.status);
        // getline stops at the LF and leaves the CR. The last line of the head has none, as the
        // cut was made before the empty line, so the CR is removed only where it is present.
        if (!r.status.empty() && r.status.back() == '\r') r.status.pop_back();
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The header names are matched exactly as written here, case included. The offsets are
            // the lengths of the prefixes: 6, 16 and 14.
            if (line.rfind("CSeq: ", 0) == 0) r.cseq = std::stoi(line.substr(6));
            if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
            if (line.rfind("Content-Type: ", 0) == 0) r.contentType = line.substr(14);
        }
        // The 4 is the CR LF CR LF after the head. Without a Content-Length line the length stays
        // 0 and the reply ends there.
        while (buffer_.size() < headEnd + 4 + length)
            if (!fill()) return std::nullopt;
        r.body = buffer_.substr(headEnd + 4, length);
        buffer_.erase(0, headEnd + 4 + length);
        return r;
    }
    // True when the peer closed the connection (and sent nothing more first).
    bool closedByPeer() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    bool fill() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // An end, an error and a timeout are treated alike, so reply() returns nothing for each of
        // them.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// An empty body or type leaves its header line out, so request(line, 3) gives a request with no
// Content-Length at all rather than one of 0.
std::string request(const std::string& line, int cseq, const std::string& body = {}, const std::string& type = {}) {
    std::string r = line + "\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!type.empty()) r += "Content-Type: " + type + "\r\n";
    return r + "\r\n" + body;
}

// The callback adds items to a dictionary that stays owned here; an item put into it is freed
// along with it. The result is built from a range, as the binary form can contain NUL bytes.
std::string binaryPlist(const std::function<void(plist_t)>& fill) {
    PlistPtr dict(plist_new_dict());
    fill(static_cast<plist_t>(dict.get()));
    const auto bytes = *convert_dict_to_binary_plist(static_cast<plist_t>(dict.get()));
    return std::string(bytes.begin(), bytes.end());
}

// A request that is always answered, to show that what came before it was not.
const std::string kProbeLine = "GET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0";
// Replies come in the order of the requests. If the first reply after a request and a probe
// carries the probe's number, the request got none.
std::string probe(int cseq) {
    return request(kProbeLine, cseq, "volume\r\n", "text/parameters");
}

// The kernel's tables of listeners are a network's own: in one of the test's
// own, another program's listener on the same port cannot show up in them.
// Entered before the fixture's worker thread starts, as a thread stays in the
// network of the thread that started it.
struct PrivateNetworkFirst {
    // Empty on success, otherwise the reason for the failure. A constructor cannot stop a test, so
    // SetUp checks it.
    const std::string why = enterPrivateNetwork();
};

// Base classes are built before members, which is what puts the private network ahead of the
// worker. As a member declared after the worker it would come too late.
class AirPlaySocketTest : public ::testing::Test, protected PrivateNetworkFirst {
protected:
    void SetUp() override {
        ASSERT_TRUE(why.empty()) << why;
        // Set before the sockets exist, so files they write land in the temporary directory and
        // not in the user's home.
        os::sim::simMachine().useHome(home.path());
        // The sockets are created, used and destroyed on the worker, whose io context they run on.
        // Calls from the test thread therefore go through run_sync or onWorker.
        worker.run_sync([&] {
            control = std::make_unique<ZKAirPlaySocket>(worker.io(), observer);
            data = std::make_unique<ZKTcpSocket>(worker.io());
            observer.control = control.get();
            observer.data = data.get();
            // Port 0 lets the system pick a free port. A failed assertion here leaves only the
            // lambda, not SetUp; port then stays 0 and the check below stops the test.
            ASSERT_EQ(control->start_listen(0), 0);
            port = control->get_listen_port();
        });
        ASSERT_GT(port, 0);
    }
    // The sockets have to go while the worker still runs, and on its thread, since they are bound
    // to its io context.
    void TearDown() override {
        worker.run_sync([&] {
            control.reset();
            data.reset();
        });
    }
    template <typename F>
    auto onWorker(F f) {
        // The result is created first and filled in by reference, so f must return a value of a
        // type that can be default constructed.
        decltype(f()) result{};
        worker.run_sync([&] { result = f(); });
        return result;
    }

    TempDir home;
    // Declared before the observer and the sockets, so it is destroyed after them.
    AirPlayWorkerThread worker;
    Observer observer;
    std::unique_ptr<ZKAirPlaySocket> control;
    std::unique_ptr<ZKTcpSocket> data;
    int port = 0;
};

TEST_F(AirPlaySocketTest, InfoReplyCarriesTheSequenceNumberAndABinaryPlist) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /info RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
    auto r = client.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "RTSP/1.0 200 OK");
    EXPECT_EQ(r->cseq, 3);
    EXPECT_EQ(r->contentType, "application/x-apple-binary-plist");
    const auto info = decode_binary_plist_dictionary(reinterpret_cast<const uint8_t*>(r->body.data()), r->body.size());
    ASSERT_TRUE(info);
    char* mac = nullptr;
    plist_get_string_val(plist_dict_get_item(static_cast<plist_t>(info.get()), "deviceid"), &mac);
    ASSERT_TRUE(mac);
    EXPECT_STREQ(mac, "8c:85:90:1a:2b:3c") << "the simulated Mac's en0, unaltered";
    // The library hands out a copy of the string that the caller has to free.
    free(mac);

    // The same connection serves a second request, and a missing number is answered as 0.
    ASSERT_TRUE(client.send("GET /info RTSP/1.0\r\n\r\n"));
    r = client.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cseq, 0) << "no CSeq header";
}

// The cases share one connection, so a request that is refused or ignored must not disturb the
// ones after it.
TEST_F(AirPlaySocketTest, RepliesToEachKindOfRequest) {
    const std::string withDevice =
        binaryPlist([](plist_t d) { plist_dict_set_item(d, "deviceID", plist_new_string("aa")); });
    const std::string plistType = "application/x-apple-binary-plist";
    struct Case {
        const char* name;
        std::string request;
        bool answered;
        std::string contentType;
        // The volume body is 20 bytes long: 17 of text, CR LF and a closing NUL. Its length is
        // given in the table because a plain C string would lose the NUL.
        std::string body;
    } cases[] = {
        {"feedback", request("POST /feedback RTSP/1.0", 1), true, "", ""},
        {"volume", request("GET_PARAMETER rtsp://x RTSP/1.0", 2, "volume\r\n", "text/parameters"), true,
         "text/parameters", std::string("volume: -0.000000\r\n\0", 20)},
        {"GET_PARAMETER without body", request("GET_PARAMETER rtsp://x RTSP/1.0", 3), false, "", ""},
        {"SET_PARAMETER", request("SET_PARAMETER rtsp://x RTSP/1.0", 4, "volume: -3\r\n", "text/parameters"), true, "",
         ""},
        {"SET_PARAMETER without body", request("SET_PARAMETER rtsp://x RTSP/1.0", 5), false, "", ""},
        {"RECORD", request("RECORD rtsp://x RTSP/1.0", 6), true, "", ""},
        {"SETUP with deviceID", request("SETUP rtsp://x RTSP/1.0", 7, withDevice, plistType), true, "", ""},
        {"SETUP without a plist", request("SETUP rtsp://x RTSP/1.0", 8, "abc", "text/plain"), false, "", ""},
        {"unknown method", request("OPTIONS * RTSP/1.0", 9), false, "", ""},
        {"unknown POST", request("POST /fp-setup RTSP/1.0", 10, "abc"), false, "", ""},
        {"header without colon", "RECORD rtsp://x RTSP/1.0\r\nCSeq: 11\r\nNoColon\r\n\r\n", false, "", ""},
    };
    Client client(port);
    // Probes are numbered from 101, clear of the cases' 1 to 11, so a reply's number shows which
    // of the two was answered.
    int probeSeq = 100;
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send(c.request)) << c.name;
        if (!c.answered) {
            ASSERT_TRUE(client.send(probe(++probeSeq)));
        }
        const auto r = client.reply();
        ASSERT_TRUE(r) << c.name;
        if (!c.answered) {
            EXPECT_EQ(r->cseq, probeSeq) << c.name << " was answered";
            continue;
        }
        EXPECT_NE(r->cseq, probeSeq) << c.name;
        EXPECT_EQ(r->contentType, c.contentType) << c.name;
        EXPECT_EQ(r->body, c.body) << c.name;
    }
    EXPECT_EQ(observer.count(kAirPlayConnected), 1u);
    EXPECT_EQ(observer.count(kAirPlayDisconnected), 0u) << "malformed requests leave the connection up";
    EXPECT_EQ(onWorker([&] { return data->get_listen_port(); }), 0) << "no data port for a SETUP with a deviceID";
}

TEST_F(AirPlaySocketTest, StreamSetupNamesADataPortThatTakesAndDropsTheStream) {
    Client client(port);
    // The streams key with an empty array is enough to ask for a data port; the reply describes
    // the stream itself.
    const std::string streams = binaryPlist([](plist_t d) { plist_dict_set_item(d, "streams", plist_new_array()); });
    ASSERT_TRUE(client.send(request("SETUP rtsp://x RTSP/1.0", 4, streams, "application/x-apple-binary-plist")));
    const auto r = client.reply();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->contentType, "application/x-apple-binary-plist");
    const auto reply = decode_binary_plist_dictionary(reinterpret_cast<const uint8_t*>(r->body.data()), r->body.size());
    ASSERT_TRUE(reply);
    // Items fetched from a list belong to it, so reply has to outlive stream.
    plist_t stream = plist_array_get_item(plist_dict_get_item(static_cast<plist_t>(reply.get()), "streams"), 0);
    ASSERT_TRUE(stream);
    uint64_t type = 0, dataPort = 0;
    plist_get_uint_val(plist_dict_get_item(stream, "type"), &type);
    plist_get_uint_val(plist_dict_get_item(stream, "dataPort"), &dataPort);
    EXPECT_EQ(type, 110u);
    ASSERT_GT(dataPort, 0u);
    EXPECT_EQ(observer.posted().back(), "AirPlayStartListenDataPort:" + std::to_string(dataPort));
    EXPECT_EQ(onWorker([&] { return data->get_listen_port(); }), static_cast<int>(dataPort))
        << "the observer listened before the reply went out";

    Client stream1(static_cast<int>(dataPort));
    ASSERT_TRUE(stream1.connected());
    ASSERT_TRUE(stream1.send(std::string(1 << 20, 'v')));
    uint64_t discarded = 0;
    // The bytes are taken in on the worker at its own pace, so the count is polled for at least 10
    // seconds before the check below fails. The count must match exactly: 1 << 20 is 1048576
    // bytes.
    for (int i = 0; i < 1000 && discarded < (1u << 20); ++i) {
        discarded = onWorker([&] { return data->bytes_discarded(); });
        if (discarded < (1u << 20)) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(discarded, 1u << 20);
    Client stream2(static_cast<int>(dataPort));
    EXPECT_TRUE(stream2.closedByPeer()) << "a second data connection is closed at once";

    // A new SETUP while the stream is up names a new port but listens nowhere new.
    ASSERT_TRUE(client.send(request("SETUP rtsp://x RTSP/1.0", 5, streams, "application/x-apple-binary-plist")));
    ASSERT_TRUE(client.reply());
    EXPECT_EQ(onWorker([&] { return data->get_listen_port(); }), static_cast<int>(dataPort));
    // The control socket already holds the newly named port, while the data socket still listens
    // on the first one. The observer skipped start_listen because a stream was connected.
    EXPECT_NE(onWorker([&] { return control->data_port(); }), static_cast<int>(dataPort));
}

TEST_F(AirPlaySocketTest, RequestsSplitOrJoinedInReadsAreAllAnswered) {
    Client client(port);
    // Three requests in one write may reach the receiver in a single read. It has to go on cutting
    // after the first one, or the others would wait for bytes that never come.
    ASSERT_TRUE(client.send(probe(1) + request("RECORD rtsp://x RTSP/1.0", 2) + probe(3)));
    for (int seq = 1; seq <= 3; ++seq) {
        const auto r = client.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->cseq, seq);
    }
    const std::string split = probe(4);
    for (char c : split) {
        ASSERT_TRUE(client.send(std::string(1, c)));
        std::this_thread::sleep_for(1ms);  // so the bytes come in many reads
    }
    const auto r = client.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cseq, 4);
}

TEST_F(AirPlaySocketTest, BrokenFramingEndsTheConnection) {
    const char* cases[] = {
        "GET /info RTSP/1.0\r\nX: ",  // followed by a line of more than 1023 bytes
        "POST /x RTSP/1.0\r\nContent-Length: 1000000\r\n\r\n",
        "POST /x RTSP/1.0\r\nContent-Length: ten\r\n\r\n",
    };
    size_t lost = 0;
    for (const char* c : cases) {
        Client client(port);
        std::string bytes = c;
        // Only the first case ends in a blank. Its last line grows to 3 + 1100 = 1103 bytes, with
        // no line end in sight, so the limit has to act on an unfinished line.
        if (bytes.back() == ' ') bytes += std::string(1100, 'a');
        ASSERT_TRUE(client.send(bytes));
        EXPECT_TRUE(client.closedByPeer()) << c;
        // Waiting here matters for the next turn: a client that connected before the old
        // connection was gone could be taken as an extra one beside it. The count goes up by one
        // per case, as the observer's list is never cleared.
        ASSERT_TRUE(observer.await(kAirPlayDisconnected, ++lost)) << c;
    }
    Client after(port);
    ASSERT_TRUE(after.send(probe(1)));
    EXPECT_TRUE(after.reply()) << "the next sender is served";
}

TEST_F(AirPlaySocketTest, ASilentOrTricklingControlConnectionIsClosedAfterTheTimeLimit) {
    auto clock = os::sim::simMachine().useManualClock();
    // read counts the connections that sent something. The silent one posts no kAirPlayConnected,
    // so it must not raise the number waited for.
    size_t lost = 0, read = 0;
    // Nothing at all, and a request begun but never finished.
    for (const std::string& begun : {std::string(), std::string("GET /info RTSP/1.0\r\nCSeq: 1\r\n")}) {
        SCOPED_TRACE(begun);
        Client squatter(port);
        // Accepted, and what was sent read, before the clock moves: the limit
        // runs from the accept on the manual clock.
        const auto accepted = [&] { return onWorker([&] { return control->is_connected(); }); };
        for (int i = 0; i < 1000 && !accepted(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(accepted());
        if (!begun.empty()) {
            ASSERT_TRUE(squatter.send(begun));
            ASSERT_TRUE(observer.await(kAirPlayConnected, ++read));
        }
        // One second past the limit. The bytes of the unfinished request must not have extended
        // it.
        clock->advance(ZKAirPlaySocket::kRequestTimeLimit + 1s);
        EXPECT_TRUE(squatter.closedByPeer());
        ASSERT_TRUE(observer.await(kAirPlayDisconnected, ++lost));
    }
    // A sender that asks in time is kept, also while it is quiet between requests.
    Client sender(port);
    ASSERT_TRUE(sender.send(probe(1)));
    ASSERT_TRUE(sender.reply());
    // Three limits pass in one step, but this connection has already had a request answered, so
    // the limit no longer applies to it.
    clock->advance(ZKAirPlaySocket::kRequestTimeLimit * 3);
    // Real time for the worker to act on the moved clock. Without it, the probe below could be
    // answered before a wrong close had happened.
    usleep(300000);
    ASSERT_TRUE(sender.send(probe(2)));
    EXPECT_TRUE(sender.reply()) << "the sender is still served";
    // The simulated machine is shared by the tests, so the system clock is put back for the next
    // one.
    os::sim::simMachine().useSystemClock();
}

// The observer closes both connections from within the teardown notification, and the client must
// still get the full reply before the end of the stream.
TEST_F(AirPlaySocketTest, TeardownIsAnsweredBeforeTheConnectionsClose) {
    Client client(port);
    ASSERT_TRUE(client.send(request("TEARDOWN rtsp://x RTSP/1.0", 9)));
    const auto r = client.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cseq, 9);
    EXPECT_TRUE(r->body.empty());
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(observer.await(kAirPlayTeardownReceived));
    Client again(port);
    ASSERT_TRUE(again.send(probe(1)));
    EXPECT_TRUE(again.reply()) << "the listener stays: the sender can set up again on the same port";
}

TEST_F(AirPlaySocketTest, ExtraControlConnectionsAreCappedAndClosedWithTheCurrentOne) {
    // With the observer's reset off, the close further down is the only one, and the checks after
    // it show what that call alone does.
    observer.resetOnLoss = false;
    Client current(port);
    ASSERT_TRUE(current.send(probe(1)));
    ASSERT_TRUE(current.reply());
    std::vector<std::unique_ptr<Client>> extra;
    for (size_t i = 0; i < ZKAirPlaySocket::kMaxAuxSockets; ++i) {
        extra.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(extra.back()->send(probe(10)));
    }
    // A client is connected as soon as the kernel has queued it, before the receiver has accepted
    // it. The count is polled so that the next client really meets a full list.
    for (int i = 0; i < 1000 && onWorker([&] { return control->aux_socket_count(); }) < extra.size(); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(onWorker([&] { return control->aux_socket_count(); }), ZKAirPlaySocket::kMaxAuxSockets);
    Client oneTooMany(port);
    EXPECT_TRUE(oneTooMany.closedByPeer());

    worker.run_sync([&] { control->close(); });
    for (auto& c : extra) EXPECT_TRUE(c->closedByPeer()) << "never answered, closed with the current connection";
    EXPECT_TRUE(current.closedByPeer());
}

TEST_F(AirPlaySocketTest, RepliesLeftUnreadGoOutWholeAndInOrder) {
    // The connection is handed over with a small send buffer and the client
    // reads nothing until it has sent everything, so replies back up and the
    // receiver's writes are taken in part.
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    // The kernel completes the connection from the listen queue, so the client can connect before
    // accept is called on this same thread.
    Client client(acceptor.local_endpoint().port(), false, 4096);
    ASSERT_TRUE(client.connected());
    // Accepted straight onto the worker's context, because the control socket will run it there.
    // The fixture's own listener plays no part in this test.
    auto accepted = acceptor.accept(worker.io());
    accepted.set_option(asio::socket_base::send_buffer_size(4096));
    worker.run_sync([&] { control->accept(std::move(accepted)); });

    constexpr int kRequests = 3000;
    std::string all;
    // About 100 KB of requests, written in full before a reply is read. The receiver must keep
    // taking requests while its replies wait, or both sides could block.
    for (int seq = 1; seq <= kRequests; ++seq) all += "GET /info RTSP/1.0\r\nCSeq: " + std::to_string(seq) + "\r\n\r\n";
    ASSERT_TRUE(client.send(all));
    std::string first;
    for (int seq = 1; seq <= kRequests; ++seq) {
        const auto r = client.reply();
        ASSERT_TRUE(r) << seq;
        ASSERT_EQ(r->cseq, seq);
        if (seq == 1) first = r->body;
        // The body does not depend on the sequence number. A partly taken write that was repeated
        // or lost bytes would shift the stream and show up as a wrong number or a different body.
        ASSERT_EQ(r->body, first) << seq;
    }
}

TEST_F(AirPlaySocketTest, APeerThatNeverReadsIsCutOff) {
    Client client(port, false, 4096);
    const std::string one = "GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += one;
    // About 750 bytes of reply for 31 of request: a few batches pass the write queue's cap.
    for (int i = 0; i < 40 && client.send(batch) && observer.count(kAirPlayDisconnected) == 0; ++i) {
    }
    EXPECT_TRUE(observer.await(kAirPlayDisconnected));
}

TEST_F(AirPlaySocketTest, ListensOnTheLoopbackAddressesOnly) {
    // Each listening socket of the port, from the kernel's own tables.
    auto listeners = [](const char* table, int port) {
        std::ifstream in(table);
        std::string line, local, remote, state;
        std::vector<std::string> addresses;
        // The first line of the table holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            // 0A is the kernel's code for a listening socket. The port is in hex after the last
            // colon, so 8080 would read 1F90.
            if (state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                addresses.push_back(local.substr(0, colon));
        }
        return addresses;
    };
    EXPECT_EQ(listeners("/proc/net/tcp", port), std::vector<std::string>{"0100007F"});
    const auto v6 = listeners("/proc/net/tcp6", port);
    // The IPv6 listener may be missing, as on a system without IPv6. If it is there, it has to be
    // ::1, whose last word 00000001 is printed as 01000000.
    EXPECT_TRUE(v6.empty() || v6 == std::vector<std::string>{"00000000000000000000000001000000"});
    if (!v6.empty()) {
        Client client(port, true);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(probe(1)));
        EXPECT_TRUE(client.reply());
    }
}

TEST_F(AirPlaySocketTest, ListenerRestartsAndRefusesATakenPort) {
    const int first = port;
    // A failed start returns -1 and must leave no port behind, which the next check confirms.
    EXPECT_EQ(onWorker([&] { return data->start_listen(first); }), -1) << "the port is taken";
    EXPECT_EQ(onWorker([&] { return data->get_listen_port(); }), 0);
    // Starting again on a socket that already listens replaces the old listener, so the first port
    // must then refuse connections.
    ASSERT_EQ(onWorker([&] { return control->start_listen(0); }), 0);
    const int second = onWorker([&] { return control->get_listen_port(); });
    EXPECT_NE(second, first);
    EXPECT_FALSE(Client(first).connected()) << "the old listener is gone";
    Client client(second);
    ASSERT_TRUE(client.send(probe(1)));
    EXPECT_TRUE(client.reply());
    worker.run_sync([&] { control->stop_listen(); });
    EXPECT_FALSE(Client(second).connected());
}

// The file is read right after the reply, so it has to be written by then. It must match the body
// byte for byte and be open to its owner alone.
TEST_F(AirPlaySocketTest, PropertyListBodiesAreKeptInTheWorkingFile) {
    Client client(port);
    const std::string body =
        binaryPlist([](plist_t d) { plist_dict_set_item(d, "deviceID", plist_new_string("kept")); });
    ASSERT_TRUE(client.send(request("SETUP rtsp://x RTSP/1.0", 1, body, "application/x-apple-binary-plist")));
    ASSERT_TRUE(client.reply());
    const auto file = home.path() / ".local/share/Content-Data.plist";
    EXPECT_EQ(readFileText(file), body);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".local/share/temp.plist")) << "replies are made in memory";
}

// The receiver checked by a sender written apart from it.
class AirPlayPeerTest : public AirPlaySocketTest {
protected:
    os::ProcessResult runPeer(const std::vector<std::string>& args) {
        std::vector<std::string> all = {std::string(NUVARI_TESTS_DIR) + "/peers/airplay_sender.py"};
        all.insert(all.end(), args.begin(), args.end());
        // Starts an actual python3 process instead of a simulated one and gives it 60 seconds. The
        // caller gets its output to show when a check fails.
        return os::runRealProcess({"python3", all, {}, std::chrono::seconds(60)});
    }
};

TEST_F(AirPlayPeerTest, InfoReplyDecodedByAnotherImplementation) {
    auto result = runPeer({"info", std::to_string(port), "--mac", "8c:85:90:1a:2b:3c"});
    EXPECT_TRUE(result.succeeded()) << result.out << result.err << result.error;
    // Without a hardware address the reply has to leave the field out. The checks here are EXPECT
    // and not ASSERT, so a failure still reaches the line that restores the address for later
    // tests.
    os::sim::simMachine().configure("mac_address", "none");
    result = runPeer({"info", std::to_string(port), "--no-mac"});
    EXPECT_TRUE(result.succeeded()) << result.out << result.err << result.error;
    os::sim::simMachine().configure("mac_address", "8c:85:90:1a:2b:3c");
}

TEST_F(AirPlayPeerTest, FullSessionWithAnotherImplementationsPairing) {
    const auto result = runPeer({"session", std::to_string(port), "--mac", "8c:85:90:1a:2b:3c"});
    EXPECT_TRUE(result.succeeded()) << result.out << result.err << result.error;
    EXPECT_NE(result.out.find("pair-verify step 2: ok"), std::string::npos) << result.out;
    // The script may end before the receiver has handled the teardown, so this is waited for. The
    // data port was announced earlier in the session and can simply be counted.
    EXPECT_TRUE(observer.await(kAirPlayTeardownReceived));
    EXPECT_EQ(observer.count(kAirPlayStartListenDataPort), 1u);
}

}  // namespace
