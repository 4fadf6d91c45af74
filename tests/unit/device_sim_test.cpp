// The simulated device against a small fake Mac on loopback: what it sends is
// the protocol's bytes, and every way a reply can differ from the protocol
// makes it fail.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <streambuf>
#include <thread>

#include "support/fake_mac.h"

namespace {

using namespace devicesim_test;

// One command line takes the device through the session, and the packets the fake recorded are
// then compared with records and bytes built by hand here, so a mistake in the device's own
// encoding of values can't hide behind matching log text.
TEST(DeviceSimTest, WholeRoadSendsTheProtocolsBytes) {
    FakeMac mac;
    mac.onControlAccept = packet(0, 8) + packet(0, 8);  // two keep-alives at once
    mac.start();
    // The options fill the records the device sends later, while the words without dashes are
    // steps and run in the order given. The step keepalive=2 matches the two packets queued above,
    // and ping@screen names the connection it goes out on.
    const SimRun run = runSim(mac.args() + std::vector<std::string>{"--name=Sim Tab",
                                                                    "--type=tablet",
                                                                    "--os-info=Android 13",
                                                                    "--client-extra=4",
                                                                    "--size=1920x1200",
                                                                    "--quality=3",
                                                                    "--native=2560x1600",
                                                                    "--sound=on",
                                                                    "--extend=on",
                                                                    "--code=1234",
                                                                    "probe",
                                                                    "connect",
                                                                    "keepalive=2",
                                                                    "certify/auto=1",
                                                                    "describe",
                                                                    "confirm",
                                                                    "srv-info/displays=1",
                                                                    "resolution=1280x800:1:100",
                                                                    "sound=off",
                                                                    "extend=on:2048x1536",
                                                                    "page=0",
                                                                    "queue=3",
                                                                    "start",
                                                                    "ping@screen",
                                                                    "cancel",
                                                                    "stop",
                                                                    "disconnect"});
    // The run has to succeed before anything else is looked at, since a run that broke off early
    // would make the later searches fail for reasons that say little. Both outputs are printed to
    // show where it stopped.
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("name=\"Fake Mac\" platform=1 os=10.12 extra=0x1c"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("display slot=0 index=0 name=\"Color LCD\" x=0 y=0 size=2880x1800 bsf=2"),
              std::string::npos);
    EXPECT_NE(run.out.find("recv screen RESPONSE/CHKCONNECTION size=0"), std::string::npos);
    // A request that gets no reply doesn't fail the run here: cancel is listed as unanswered while
    // the exit status stays 0.
    EXPECT_NE(run.out.find("unanswered=REQUEST/CANCEL"), std::string::npos);
    // The newlines on both sides make this match a whole line and not a part of a longer one, such
    // as an exit status of two digits.
    EXPECT_NE(run.out.find("\nexit 0\n"), std::string::npos);

    // The list is kept in a local because the pointers that find returns are read further down.
    const auto all = mac.received();
    // Fields not set below keep their defaults. The lengths count UTF-16 units without a
    // terminator: "Sim Tab" is 7, "tablet" is 6 and "Android 13" is 10. The numbers come from
    // --size, --quality, --sound, --extend and --native, so the sizes given later to resolution=
    // and extend= must not appear in this record.
    SET_DEVICE_INFO want;
    want.client_extra = 4;
    const std::u16string name = u"Sim Tab", type = u"tablet", os = u"Android 13";
    std::copy(name.begin(), name.end(), want.deviceName);
    want.nameLength = 7;
    std::copy(type.begin(), type.end(), want.deviceType);
    want.typeLength = 6;
    std::copy(os.begin(), os.end(), want.deviceOSInfo);
    want.infoLength = 10;
    want.resolution = {1920, 1200, 3, 0};
    want.sound = {1, 0};
    want.dispExtend = {1, 2560, 1600};
    const Received* setDevice = find(all, 0, MIRVEL_MINOR_SET_DEVICE);
    ASSERT_NE(setDevice, nullptr);
    EXPECT_EQ(setDevice->payload, encodeRecord(want));

    const Received* confirm = find(all, 0, MIRVEL_MINOR_CONFIRMATION);
    ASSERT_NE(confirm, nullptr);
    // The record is mostly zeros. Byte 136 holds the code's length, and the characters start at
    // byte 140 with two bytes each, so the digits 1, 2, 3, 4 of --code land at 140, 142, 144 and
    // 146 and the bytes between them stay 0.
    Bytes confirmWant(170, 0);
    confirmWant[0] = 1;
    confirmWant[136] = 4;
    for (int i = 0; i < 4; ++i) confirmWant[140 + 2 * i] = static_cast<uint8_t>('1' + i);
    EXPECT_EQ(confirm->payload, confirmWant);

    // Payloads are written out byte by byte, low byte first. The step resolution=1280x800:1:100
    // becomes 00 05 (0x0500 is 1280), 20 03 (0x0320 is 800), 01 and 64 00 (100), and
    // extend=on:2048x1536 becomes 01, 00 08, 00 06. An empty list means the request must carry no
    // payload at all.
    const struct {
        uint16_t major, minor;
        Bytes payload;
    } sent[] = {
        {0, MIRVEL_MINOR_SET_RESOLUTION, {0x00, 0x05, 0x20, 0x03, 0x01, 0x64, 0x00}},
        {0, MIRVEL_MINOR_SOUND, {0x00, 0x00}},
        {0, MIRVEL_MINOR_DISP_EXTEND, {0x01, 0x00, 0x08, 0x00, 0x06}},
        {3, MIRVEL_NOTIFICATION_VIEW_CHANGED, {0, 0, 0, 0}},
        {3, MIRVEL_NOTIFICATION_CLIENT_QUEUE_CNT, {3, 0, 0, 0}},
        {0, MIRVEL_MINOR_START, {}},
        {0, MIRVEL_MINOR_CERTIFICATION, {}},
        {0, MIRVEL_MINOR_GET_SRV_INFO, {}},
    };
    // The null check must be an ASSERT, because the lines after it dereference the pointer. All of
    // these packets belong on the control connection, even with the others open.
    for (const auto& s : sent) {
        const Received* r = find(all, s.major, s.minor);
        ASSERT_NE(r, nullptr) << s.major << "/" << s.minor;
        EXPECT_EQ(r->payload, s.payload) << s.major << "/" << s.minor;
        EXPECT_EQ(r->role, CLIENT_SOCKET_CONTROL);
    }
    // Major 0 picks out the device's own ping. Its answers to the Mac's keep-alives share the
    // minor type but have major 1, so they can't be mistaken for it.
    const Received* ping = find(all, 0, MIRVEL_MINOR_CHKCONNECTION);
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->role, CLIENT_SOCKET_SCREEN);

    // The keep-alives were answered first, with exactly the ten bytes of RESPONSE/CHKCONNECTION each.
    const Bytes control = mac.rawFromDevice(CLIENT_SOCKET_CONTROL);
    // After the two leading bytes come major 1 and minor 8, each as two bytes with the low one
    // first, then four zero bytes for the empty payload.
    const Bytes answer = {0x01, 0x02, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
    // More packets follow on this connection, so the size is a lower bound. It is asserted first
    // because the next line steps 20 bytes past begin().
    ASSERT_GE(control.size(), 20u);
    EXPECT_EQ(Bytes(control.begin(), control.begin() + 20), answer + answer);
}

// A step may name an unhappy outcome as the one it expects. The run then exits 0 when that outcome
// comes, and 1 when the Mac behaves well instead, so the table holds both kinds.
TEST(DeviceSimTest, RefusalsAndSilenceThatThePlayExpects) {
    // A null setup leaves the fake answering as the protocol says. The field code is the exit
    // status wanted, and listening is false just for the row that needs closed ports.
    struct Case {
        const char* label;
        std::function<void(FakeMac&)> setup;
        std::vector<std::string> steps;
        int code;
        bool listening = true;
    };
    const Case cases[] = {
        {"wrong code", nullptr, {"connect", "confirm=9999/refused"}, 0},
        {"user accepts", nullptr, {"connect", "confirm-ask"}, 0},
        {"user refuses",
         [](FakeMac& m) {
             // The handler sends the refusal itself and returns nothing, so that the fake adds no
             // second answer. Every other request still goes to protocolAnswer, or connect would
             // not get as far as the confirmation.
             m.answer = [&m](CLIENT_SOCKET_TYPE role, const Received& r) -> std::optional<Bytes> {
                 if (r.header.MinorType == MIRVEL_MINOR_CONFIRMATION) {
                     m.send(CLIENT_SOCKET_CONTROL, result(1, 0, 0));
                     return std::nullopt;
                 }
                 return m.protocolAnswer(role, r);
             };
         },
         {"connect", "confirm-ask/refused"},
         0},
        {"dropped start",
         [](FakeMac& m) {
             m.answer = [&m](CLIENT_SOCKET_TYPE role, const Received& r) -> std::optional<Bytes> {
                 // START is left without an answer, and the sound request after it is answered as
                 // usual, which shows that an expected silence doesn't end the session.
                 if (r.header.MinorType == MIRVEL_MINOR_START) return std::nullopt;
                 return m.protocolAnswer(role, r);
             };
         },
         {"connect", "start/none", "sound=on@sound"},
         0},
        {"start answered though it should not be", nullptr, {"connect", "start/none"}, 1},
        {"listening ports closed", nullptr, {"connect/refused"}, 0, false},
        {"ports open though they should refuse", nullptr, {"connect=control/refused"}, 1},
        {"Mac closes the connections",
         [](FakeMac& m) {
             // The answer has to go out before the connections are closed, since the stop step
             // waits for it. Nothing is returned because by then there is no connection left to
             // answer on.
             m.answer = [&m](CLIENT_SOCKET_TYPE role, const Received& r) -> std::optional<Bytes> {
                 if (r.header.MinorType == MIRVEL_MINOR_STOP) {
                     m.send(role, result(MIRVEL_MINOR_STOP, 1, 0));
                     m.closeAll();
                     return std::nullopt;
                 }
                 return m.protocolAnswer(role, r);
             };
         },
         {"connect", "stop", "wait-closed"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own fake, so no packets or handlers carry over. The handler is put in
        // place before start(), ahead of the first connection.
        FakeMac mac(c.listening);
        if (c.setup) c.setup(mac);
        mac.start();
        const SimRun run = runSim(mac.args() + c.steps);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
    }

    // A separate run for a code of 16 characters, which the step expects to be turned down with 2.
    // What matters here is the record the Mac received.
    FakeMac mac;
    mac.start();
    ASSERT_EQ(runSim(mac.args() + std::vector<std::string>{"connect", "confirm=0123456789ABCDEF/fail=2"}).code, 0);
    const auto all = mac.received();
    const Received* confirm = find(all, 0, MIRVEL_MINOR_CONFIRMATION);
    ASSERT_NE(confirm, nullptr);
    CONFIRMATION_INFO sent;
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(confirm->payload), sent));
    // Length and a late character together show that the code was neither cut nor shifted: index
    // 14 of 0123456789ABCDEF is E.
    EXPECT_EQ(sent.CodeLength, 16);
    EXPECT_EQ(sent.Code[14], 'E');
}

// Each way the Mac's side can break the protocol, and the failure it gives.
TEST(DeviceSimTest, RepliesThatDifferFromTheProtocolFail) {
    // Replaces the Mac's answer to one request.
    using Tweak = std::function<std::optional<Bytes>(FakeMac&, CLIENT_SOCKET_TYPE)>;
    // A null tweak leaves the Mac's answers alone, and minor is then not looked at, which is why
    // the probe rows can put 0 there. The text in why must turn up in the output, so a run that
    // fails for some other reason doesn't pass. The member probe replaces the discovery reply.
    struct Case {
        const char* label;
        uint16_t minor;
        Tweak tweak;
        std::vector<std::string> steps;
        const char* why;
        std::function<Bytes(const Bytes&)> probe = nullptr;
    };
    // The bytes are captured by value because the returned function is called long after the
    // argument is gone.
    auto reply = [](Bytes bytes) -> Tweak { return [bytes](FakeMac&, CLIENT_SOCKET_TYPE) { return bytes; }; };
    // The extra packet goes out on another connection and START still gets its correct answer, so
    // the extra packet is the one thing that can fail the run. The device may read the answer
    // first, which is why these rows end with a wait.
    auto alsoOn = [](CLIENT_SOCKET_TYPE role, Bytes extra) -> Tweak {
        return [role, extra](FakeMac& m, CLIENT_SOCKET_TYPE) {
            m.send(role, extra);
            return result(MIRVEL_MINOR_START, 1, 0);
        };
    };
    // Starts from a valid discovery reply and applies one change to a copy, so the row fails on
    // that change alone.
    auto probeReply = [](std::function<void(Bytes&)> change) {
        return [change](const Bytes&) {
            Bytes b = FakeMac::defaultDiscovery();
            change(b);
            return b;
        };
    };
    const std::vector<std::string> start = {"connect", "start"};
    // The pings make sure the fake has accepted the connection it writes to before START.
    const std::vector<std::string> startAndWait = {"connect",     "ping@screen", "ping@aux",
                                                   "ping@cursor", "start",       "wait=5000"};
    // One coordinate is changed in one of the two display tables. The record keeps its full length
    // and passes the size check, leaving the comparison of the tables to catch it.
    __PC_SETINFO differing = FakeMac::defaultServerInfo();
    differing.DisplayTableEx[0].x = 5;
    // Dropping one byte turns the 3719 bytes of a full record into the 3718 named in the expected
    // message.
    Bytes shortInfo = encodeRecord(FakeMac::defaultServerInfo());
    shortInfo.pop_back();
    const uint16_t START = MIRVEL_MINOR_START, SRV = MIRVEL_MINOR_GET_SRV_INFO;

    // In the calls to result the arguments are minor type, result and error, with 5 for START and
    // 6 for STOP, so result(5, 1, 0) is the right answer. The row with an answer nobody asked for
    // goes on to a ping, which makes the device read again after START. The row with no answer
    // shortens the timeout so that the test needn't wait long.
    const Case cases[] = {
        {"refused start", START, reply(result(5, 0, 0)), start, "expected result=1 error=0"},
        {"error with success", START, reply(result(5, 1, 3)), start, "expected result=1 error=0"},
        {"wrong minor", START, reply(result(6, 1, 0)), start, "expected RESPONSE/START, got RESPONSE/STOP size=5"},
        {"long result", START, reply(packet(1, 5, {1, 0, 0, 0, 0, 0})), start, "carries 6 bytes, expected 5"},
        {"garbage before the reply", START, reply(Bytes{0x55} + result(5, 1, 0)), start,
         "1 bytes before a header on control"},
        {"keep-alive on screen", START, alsoOn(CLIENT_SOCKET_SCREEN, packet(0, 8)), startAndWait,
         "keep-alive on screen"},
        {"anything on aux", START, alsoOn(CLIENT_SOCKET_AUX, packet(3, 3)), startAndWait, "on aux"},
        {"screen frames on the cursor connection", START, alsoOn(CLIENT_SOCKET_CURSOR, packet(2, 0, {1, 2, 3})),
         startAndWait, "DATA/SCREEN size=3 on cursor"},
        {"an answer nobody asked for",
         START,
         reply(result(5, 1, 0) + result(6, 1, 0)),
         {"connect", "start", "ping"},
         "RESPONSE/STOP size=5"},
        {"no answer",
         START,
         [](FakeMac&, CLIENT_SOCKET_TYPE) { return std::nullopt; },
         {"--timeout-ms=200", "connect", "start"},
         "no reply within 200 ms"},
        {"closed before the answer", START,
         [](FakeMac& m, CLIENT_SOCKET_TYPE role) {
             // Closing the connection the request came on, before giving up the answer, makes the
             // device report a close and not a timeout.
             m.closeConnection(role);
             return std::nullopt;
         },
         start, "the Mac closed control before replying"},
        {"server information one byte short",
         SRV,
         reply(packet(1, 4, shortInfo)),
         {"connect", "srv-info"},
         "carries 3718 bytes, expected 3719"},
        {"server information tables differ",
         SRV,
         reply(packet(1, 4, encodeRecord(differing))),
         {"connect", "srv-info"},
         "slot 0: the two display tables differ"},
        {"probe reply one byte short",
         0,
         nullptr,
         {"probe"},
         "reply of 37 bytes, expected 38",
         probeReply([](Bytes& b) { b.pop_back(); })},
        {"probe reply with byte 33 set",
         0,
         nullptr,
         {"probe"},
         "byte 33 of the reply is not 0",
         probeReply([](Bytes& b) { b[33] = 0x41; })},
        {"probe answered when it should not be", 0, nullptr, {"probe=mirvel/none"}, "expected no reply, got 38 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeMac mac;
        if (c.tweak) {
            // The major type is checked as well, because notifications count their minor types
            // separately and could share a number with the request being replaced. Both references
            // stay valid, as the fake and the case outlive the run.
            mac.answer = [&mac, &c](CLIENT_SOCKET_TYPE role, const Received& r) -> std::optional<Bytes> {
                if (r.header.MajorType == MIRVEL_MAJOR_REQUEST && r.header.MinorType == c.minor)
                    return c.tweak(mac, role);
                return mac.protocolAnswer(role, r);
            };
        }
        if (c.probe) mac.probeReply = c.probe;
        mac.start();
        const SimRun run = runSim(mac.args() + c.steps);
        // Three things are wanted together: the exit status for a failed run, the exact reason,
        // and a line of its own that begins with FAIL.
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_NE(run.out.find(c.why), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\nFAIL "), std::string::npos) << run.out;
    }
}

// The device's output, held at one line: the device's thread waits there
// until the test lets it go on.
class HeldAtLine : public std::streambuf {
public:
    // The given text is compared with the start of each finished line, so it need not be the whole
    // line.
    explicit HeldAtLine(std::string line) : held_(std::move(line)) {}
    // Returns false when the limit passes without the line. The flag stays set once raised, so a
    // call made after the device reached the line returns at once.
    bool awaitHeld(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, limit, [this] { return holding_; });
    }
    // The flag stays set, so releasing before the line is reached also works: the device then
    // passes it without stopping.
    void release() {
        std::lock_guard<std::mutex> g(lock_);
        released_ = true;
        changed_.notify_all();
    }
    // Returns a copy made under the lock, since the device's thread may still be appending.
    std::string text() {
        std::lock_guard<std::mutex> g(lock_);
        return text_;
    }

protected:
    // No buffer is ever given to the stream, so every character comes through here and a line can
    // be caught as its newline arrives.
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        std::unique_lock<std::mutex> g(lock_);
        text_.push_back(static_cast<char>(c));
        if (c != '\n') return c;
        // The search starts before the newline just added, to find the one that ended the previous
        // line. For "a\nbc\n" it starts at 3, finds 1, and the line begins at 2. With no earlier
        // newline the line begins at 0. If the text is a lone newline, size() - 2 wraps round, the
        // search finds index 0 and the comparison begins at the end of the text, which compare
        // allows.
        const size_t start = text_.rfind('\n', text_.size() - 2);
        if (text_.compare(start == std::string::npos ? 0 : start + 1, held_.size(), held_) == 0) {
            holding_ = true;
            changed_.notify_all();
            // Waiting gives up the lock, so text() and release() still work while the device is
            // held. The limit lets the device go on by itself if the test never releases it, so
            // join() can't hang here.
            changed_.wait_for(g, std::chrono::seconds(20), [this] { return released_; });
        }
        return c;
    }

private:
    // This never changes and needs no lock. The text and the two flags below are guarded by lock_.
    const std::string held_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string text_;
    bool holding_ = false;
    bool released_ = false;
};

// Waits until this process's socket on the loopback port has seen its
// connection reset (or closed) by the other side.
bool resetSeenAt(uint16_t port) {
    // The test has no handle on the device's socket, but the device runs in this process, so its
    // descriptor can be found by its local port. Numbers that aren't open sockets make getsockname
    // fail and are passed over. The fake's end has this port as its peer's, not as its own, and
    // doesn't match.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port)
            continue;
        // With no events asked for, poll still reports errors and hang-ups. Asking for readable
        // data would end the wait at once, because the answer is already lying there unread.
        pollfd p{fd, 0, 0};  // only the end is reported
        return ::poll(&p, 1, 10000) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }
    return false;
}

// A Mac that answers and then resets the connection at once (as one that
// closes the session's connections right after the answer to STOP): the device
// writes on before it has read the answer, and that write fails. The answer
// it was sent is still read.
TEST(DeviceSimTest, AnAnswerBeforeTheMacResetTheConnectionIsRead) {
    FakeMac mac;
    mac.start();
    // The device prints this line before it writes the request, so holding it here leaves a gap in
    // which the Mac can answer and reset first.
    HeldAtLine held("send control REQUEST/STOP size=0");
    std::ostream out(&held);
    std::ostringstream err;
    const std::vector<std::string> args =
        std::vector<std::string>{"device-sim"} + mac.args() + std::vector<std::string>{"connect", "stop"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay alive and unchanged until the
    // thread has been joined.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    int code = -1;
    std::thread device(
        [&] { code = devicesim::runDeviceSim(static_cast<int>(argv.size()), argv.data(), out, err, false); });
    const bool reached = held.awaitHeld(std::chrono::seconds(10));
    // The STOP is about to be written: the answer comes, then the reset, before it is.
    const uint16_t port = reached ? mac.sendAndReset(CLIENT_SOCKET_CONTROL, result(MIRVEL_MINOR_STOP, 1, 0)) : 0;
    const bool reset = port != 0 && resetSeenAt(port);
    // The release and the join come before any ASSERT. A failed ASSERT leaves the function, and
    // destroying a thread that is still joinable ends the whole process.
    held.release();
    device.join();
    ASSERT_TRUE(reached) << held.text();
    ASSERT_TRUE(reset);
    // The thread writes code, so it may be read just because join() has returned. A status of 0
    // means the failed write was not taken as the outcome.
    EXPECT_EQ(code, 0) << held.text() << err.str();
    EXPECT_NE(held.text().find("recv control RESPONSE/STOP size=5 result=1 error=0"), std::string::npos) << held.text();
}

TEST(DeviceSimTest, BadCommandLinesExitWithUsageStatus) {
    // No fake is running, so each line has to be turned down from its words alone. Some rows put a
    // valid step beside a bad option, or the other way round, so that one good word doesn't save
    // the line.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"connect=phone"},
        {"resolution=12"},
        {"resolution=1x1:2:3:4"},
        {"sound"},
        {"extend=on:axb"},
        {"start/auto=1"},
        {"ping/none"},
        {"page=x"},
        {"keepalive=0"},
        {"send=ABC"},
        {"wait@control"},
        {"--ports=1,2", "start"},
        {"--size=0x5", "start"},
        {"--timeout-ms"},
        {"--colour=red", "start"},
        {"presence"},
        {"presence=busy"},
        {"internet=now", "--xmpp-account=a@b.test"},
        {"internet"},
        {"--xmpp-dialect=xmpp", "--xmpp-account=a@b.test", "internet"},
        {"--xmpp-resource=", "ping"},
    };
    for (const auto& args : cases) {
        const SimRun run = runSim(args);
        // The first row is empty, so the label must not read args[0] without a check. Empty
        // standard output shows that no step had begun, and the complaint goes to the error
        // stream.
        EXPECT_EQ(run.code, 2) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(run.err.empty());
        EXPECT_TRUE(run.out.empty());
    }
    // Asking for help is not an error: the same usage text goes to standard output with status 0.
    const SimRun help = runSim({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: device-sim"), std::string::npos);
}

}  // namespace
