// engine-host: drives the engine library the way the desktop application does
// at start-up, prints every notification as one line, answers devices that ask
// to be confirmed, and cleans up on SIGINT or SIGTERM. Its output is parsed by
// tests, benchmarks and the README's demo: see usage() for the exact lines.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notification_names.h"
#include "nuvarilib.h"
#include "os/kernel/io_memory.h"
#include "os/run_loop.h"
#include "os/sim/sim_machine.h"
#include "os/text_encoding.h"

namespace {

// Runs the engine in one process and turns what happens into flushed lines on standard output.
// main sets up the simulated Mac, starts the engine and then serves its own run loop, while
// separate threads read commands, wait for signals and answer confirmation questions. A
// notification that asks for confirmation is printed and queued in Confirmations, whose worker
// later sends the answer as a request. g_requestLock and g_cleanedUp keep commands and answers
// from reaching the engine once the clean-up has run. SIGINT, SIGTERM and "quit" share one way
// out: work posted to the run loop ends it, then clean-up follows.
const char* const kUsage = R"(usage: engine-host [options]

Starts the engine on the simulated Mac as the desktop application does: the
trace parameters (all areas, console and file level 3, 10 MiB files), start-up,
the user settings (request 7), the notification callback. Runs until SIGINT or
SIGTERM (or "quit" on standard input), then cleans up and exits 0.

Simulated Mac:
  --sim KEY=VALUE       one setting of the simulated Mac (repeatable), e.g.
                        system_version=10.13, host_name=..., app_support=DIR
  --sim-config FILE     settings from a file of "key = value" lines; files are
                        applied first, then the --sim settings, in order

User settings handed to the engine:
  --auto-connect CODE   accept devices presenting CODE (at most 15 UTF-16 units)
  --auto-tilt           report auto-tilt to devices
  --hidpi               set the extended display up in HiDPI mode
  --screen-mode N       encoding mode 1 to 3 (default 2)
  --bitrate N           screen bit rate (default -1)

Internet sign-in at start (the token is never printed):
  --xmpp-account JID    the account (a bare JID) to sign in with
  --xmpp-token TOKEN    its OAuth 2.0 access token
  --xmpp-server HOST    the XMPP service's host (default: the account's domain)
  --xmpp-ca FILE        certificates to trust instead of the system's
  --xmpp-ice ADDRS      the only local addresses the tunnels offer, comma-separated

The simulated Mac's input:
  --input-lines         print every event the engine injects (see "input" below)

Devices that ask to be confirmed:
  --confirm MODE        accept, refuse or ask (default ask: a question line is
                        printed and the next "yes" or "no" on standard input
                        answers it; end of input refuses)

Standard input, one command a line:
  yes | no              answer the oldest open question
  sleep | wake          requests 2 and 3 (system sleep and wake)
  disconnect-all        request 1
  screens-sleep | screens-wake   requests 8 and 9
  clear-mirror          request 12
  google-logout         sign out of the Internet link
  screens               the simulated Mac's screens, once the graphics stack has
                        handled every change of the virtual display driver
  client ID             the engine's description of one session (request 4)
  usb-attach NAME       plug a USB device with one interface NAME into the
                        simulated Mac (its IOKit tells the engine)
  usb-detach ID         pull out the USB device of that id
  picture-clock         each simulated screen's picture frame and refresh
                        period, and when its stream last handed a frame over
                        (for latency measurements)
  memory                what the simulated screens hold in pixels (framebuffers,
                        the drivers' buffers and stream surfaces), so that the engine's own memory
                        can be told from the simulated system's
  quit                  clean up and exit 0

Output, one line each on standard output:
  startup result=R
  settings result=R
  ready
  noti client=ID type=NAME subtype=NAME size=N data=HEX|-
      for an 8-byte display block also: width=W height=H hidpi=F
  ask client=ID name="NAME"
  confirm client=ID result=0|1 status=R
  request NAME result=R
  google-login result=R    (with --xmpp-account, after "ready")
  google-logout result=R
  screen id=ID size=WxH scale=S location="PATH"   (one a screen, for "screens")
  screens count=N
  client id=ID result=R network=NAME name="NAME" size=WxH sent=BYTES
      (NAME a CLIENT_NETWORK_* enumerator: how the device is linked)
  usb attached id=ID name="NAME"    usb detached id=ID result=0|1
  input n=N type=key-down|key-up tap=hid|session key=CODE flags=0xHEX
  input n=N type=left-down|left-up|right-down|right-up|moved|left-dragged|right-dragged
        tap=hid|session x=X y=Y button=left|right clicks=C
  input n=N type=scroll tap=hid|session wheel=W1,W2
      (with --input-lines: each event as the simulated Mac records it, N from 1;
      keys are the Mac's key codes, points in global display coordinates)
  picture display=ID frame=N period-ns=P
      the frame the test picture shows, a new one every P nanoseconds while it moves
  stream display=ID frame=N at=MICROSECONDS
      after it, once a display stream of that screen has run: the last frame
      it handed over and when (steady clock); frame N + k goes k * P later
  memory sim-pixels=BYTES
  cleanup result=R
Names are the engine's enumerators (NUVARI_NOTI_TYPE_INITIALIZE, ...); an
unknown value prints as its number. IDs are unsigned decimal.

Exit status: 0 after a signal or "quit", 1 when the start-up fails, 2 for a bad
option or a simulated Mac setting it cannot apply.
)";

enum class ConfirmMode { Accept, Refuse, Ask };

// What the command line asks for. The sim settings and files stay in the order given because
// configureMachine applies them in that order; the setting record starts zeroed, so switches that
// are not given stay off.
struct Options {
    std::vector<std::pair<std::string, std::string>> sim;
    std::vector<std::string> simFiles;
    ConfirmMode confirm = ConfirmMode::Ask;
    bool inputLines = false;
    _NUVARI_UI_REQUEST_USER_SETTING setting{};
    std::string xmppAccount, xmppToken, xmppServer, xmppCa, xmppIce;
};

// ---- Output ----

std::mutex g_outputLock;

// The lock covers the text, its newline and the flush, so lines from different threads never mix.
// Without the flush a reader on a pipe would see nothing until the buffer filled. The attribute
// lets the compiler check the arguments against the format.
__attribute__((format(printf, 1, 2))) void emit(const char* format, ...) {
    std::lock_guard<std::mutex> g(g_outputLock);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A null name means the value has no known enumerator, and its number is printed instead.
std::string nameOr(const char* name, int64_t value) {
    return name ? name : std::to_string(value);
}

// Quotes and control characters would break the one-line format.
std::string printable(const std::string& s) {
    // Works byte by byte: a"b becomes a\"b, and a tab becomes a question mark. The cast to
    // unsigned char below matters where char is signed, because bytes of UTF-8 sequences would
    // otherwise be negative and count as control characters.
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20)
            out += '?';
        else
            out += c;
    }
    return out;
}

// ---- The simulated Mac's input ----

const char* eventTypeName(os::EventType type) {
    switch (type) {
        case os::EventType::KeyDown: return "key-down";
        case os::EventType::KeyUp: return "key-up";
        case os::EventType::LeftMouseDown: return "left-down";
        case os::EventType::LeftMouseUp: return "left-up";
        case os::EventType::RightMouseDown: return "right-down";
        case os::EventType::RightMouseUp: return "right-up";
        case os::EventType::MouseMoved: return "moved";
        case os::EventType::LeftMouseDragged: return "left-dragged";
        case os::EventType::RightMouseDragged: return "right-dragged";
        case os::EventType::ScrollWheel: return "scroll";
    }
    // Reached only by a value that has no case above.
    return "other";
}

// One counter numbers all kinds of event together, so a gap in N tells a reader that a line was
// lost. Key events carry code and flags, the wheel its two deltas, and everything else a point, a
// button and a click count.
void printInput(const os::sim::InjectedEvent& e) {
    static unsigned long n = 0;  // the observer's calls never overlap
    const char* tap = e.tap == os::EventTap::Hid ? "hid" : "session";
    const char* type = eventTypeName(e.type);
    ++n;
    if (e.type == os::EventType::KeyDown || e.type == os::EventType::KeyUp)
        emit("input n=%lu type=%s tap=%s key=%u flags=0x%llx", n, type, tap, e.keyCode,
             static_cast<unsigned long long>(e.flags));
    else if (e.type == os::EventType::ScrollWheel)
        emit("input n=%lu type=%s tap=%s wheel=%d,%d", n, type, tap, e.wheel1, e.wheel2);
    else
        emit("input n=%lu type=%s tap=%s x=%g y=%g button=%s clicks=%lld", n, type, tap, e.location.x, e.location.y,
             e.button == os::MouseButton::Left ? "left" : "right", static_cast<long long>(e.clickState));
}

// ---- Confirmation questions ----

class Confirmations {
public:
    explicit Confirmations(ConfirmMode mode) : mode_(mode) {}

    // Called from the engine's notification callback, so it only queues the id and returns; the
    // worker does the asking and the waiting.
    void asked(uint32_t clientId) {
        std::lock_guard<std::mutex> g(mutex_);
        pending_.push_back(clientId);
        changed_.notify_all();
    }
    // An answer from standard input; false when no question is open.
    bool answer(bool accept) {
        std::lock_guard<std::mutex> g(mutex_);
        // An answer is taken only while a question is open, so a stray "yes" cannot be stored up
        // and accept a device that asks later.
        if (!waitingForAnswer_) return false;
        answers_.push_back(accept);
        changed_.notify_all();
        return true;
    }
    // Wakes a question that is waiting for an answer, which then counts as refused. The flag stays
    // set, so later questions are still printed but refused without a wait.
    void inputEnded() {
        std::lock_guard<std::mutex> g(mutex_);
        inputEnded_ = true;
        changed_.notify_all();
    }
    void stop() {
        {
            // The lock is given up before the join: the worker needs it to wake up and see
            // stopped_, and joining with it held would hang.
            std::lock_guard<std::mutex> g(mutex_);
            stopped_ = true;
            changed_.notify_all();
        }
        if (worker_.joinable()) worker_.join();
    }
    // Must come after main has blocked the signals, since the new thread inherits the mask. stop()
    // has to follow before the object goes, because destroying a thread that is still joinable
    // ends the program.
    void start() {
        worker_ = std::thread([this] { run(); });
    }

private:
    // Takes one device at a time, oldest first, so at most one question is open. The mutex is held
    // except around output and engine calls.
    void run() {
        std::unique_lock<std::mutex> g(mutex_);
        for (;;) {
            changed_.wait(g, [&] { return stopped_ || !pending_.empty(); });
            // Stopping wins over queued devices: those still in pending_ get no answer.
            if (stopped_) return;
            const uint32_t clientId = pending_.front();
            pending_.pop_front();
            bool accept = mode_ == ConfirmMode::Accept;
            if (mode_ == ConfirmMode::Ask) {
                // Open before the line is out: an answer typed right after it must find the question.
                waitingForAnswer_ = true;
                // Released because the name lookup calls the engine and the output may block;
                // asked() and answer() must be able to get in meanwhile.
                g.unlock();
                emit("ask client=%u name=\"%s\"", clientId, printable(deviceName(clientId)).c_str());
                g.lock();
                // An answer may have arrived while the lock was free. The condition is tested
                // before sleeping, so its wake-up is not missed.
                changed_.wait(g, [&] { return stopped_ || inputEnded_ || !answers_.empty(); });
                waitingForAnswer_ = false;
                if (stopped_) return;
                // With no answer in the queue the wait ended because the input did, and the device
                // is refused. An answer that came before the end of input still counts.
                accept = !answers_.empty() && answers_.front();
                if (!answers_.empty()) answers_.pop_front();
            }
            // answerDevice may have to wait for g_requestLock, which main holds during the
            // clean-up. Keeping this mutex meanwhile would block a notification that calls
            // asked().
            g.unlock();
            answerDevice(clientId, accept);
            g.lock();
        }
    }

    static void answerDevice(uint32_t clientId, bool accept);

    static std::string deviceName(uint32_t clientId) {
        _NUVARI_UI_REQUEST_CLIENT_INFO info{};
        info.ClientID = clientId;
        // A failed lookup gives an empty name, so the question is still asked, with name="".
        if (NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info) != 0) return "";
        // The reported length is capped at NUVARI_DEVICE_NAME_MAX units before the name is
        // converted.
        const uint32_t length = std::min<uint32_t>(info.DeviceInfo.DeviceNameLength, NUVARI_DEVICE_NAME_MAX);
        return os::utf8FromUtf16(info.DeviceInfo.DeviceName, length);
    }

    const ConfirmMode mode_;
    // Guards the two queues and the three flags below; changed_ is signalled after each change
    // that can end a wait.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<uint32_t> pending_;
    std::deque<bool> answers_;
    bool waitingForAnswer_ = false;
    bool inputEnded_ = false;
    bool stopped_ = false;
    std::thread worker_;
};

// The notification callback has no context argument, so it finds the queue through this pointer.
// main sets it before registering the callback and clears it after the clean-up and the worker's
// end.
Confirmations* g_confirmations = nullptr;

// ---- Requests ----

std::mutex g_requestLock;  // requests of the host's own threads never overlap the clean-up
// Read and written under g_requestLock. It is set in the same hold as the clean-up, so a thread
// that waited for the lock sees it as soon as it gets in.
bool g_cleanedUp = false;

// Defined down here because it needs g_requestLock and g_cleanedUp, which are declared after the
// class.
void Confirmations::answerDevice(uint32_t clientId, bool accept) {
    std::lock_guard<std::mutex> g(g_requestLock);
    // The engine is gone, so the answer is dropped without a confirm line.
    if (g_cleanedUp) return;
    _NUVARI_UI_REQUEST_RESULT_CONFIRMATION record{};
    record.ClientID = clientId;
    record.result = accept ? 1 : 0;
    const long status = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &record);
    emit("confirm client=%u result=%d status=%ld", clientId, accept ? 1 : 0, status);
}

// Takes ownership of data and frees it, so everything the line needs from the bytes is turned into
// text first. A null pointer prints as data=-, while a non-null one of size 0 prints as an empty
// data= field.
void onNotification(uint32_t clientId, NUVARI_NOTI_TYPE type, NUVARI_NOTI_SUBTYPE subType, void* data, uint32_t size) {
    std::string hex = data ? "" : "-";
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; data && i < size; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        hex += two;
    }
    std::string block;
    // Both the size and the subtype must match before the bytes are read as a display block, since
    // the eight bytes below are read without further checks.
    if (data && size == NUVARI_NOTI_DISPLAY_BLOCK_SIZE &&
        (subType == NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION || subType == NUVARI_NOTI_SUBTYPE_ENABLE_AIRPLAY)) {
        // The fields are little-endian and put together byte by byte, independent of alignment and
        // host byte order: 80 07 gives 0x80 + 0x700 = 1920, and 38 04 gives 1080.
        const unsigned width = bytes[0] | (bytes[1] << 8);
        const unsigned height = bytes[2] | (bytes[3] << 8);
        // The top byte is widened before its shift: as a plain int, a value of 0x80 or more would
        // run into the sign bit.
        const unsigned long hidpi =
            bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (static_cast<unsigned long>(bytes[7]) << 24);
        block =
            " width=" + std::to_string(width) + " height=" + std::to_string(height) + " hidpi=" + std::to_string(hidpi);
    }
    std::free(data);
    emit("noti client=%u type=%s subtype=%s size=%u data=%s%s", clientId,
         nameOr(noti_names::typeName(type), type).c_str(), nameOr(noti_names::subTypeName(subType), subType).c_str(),
         size, hex.c_str(), block.c_str());
    // The question is queued only after the notification's line is out, so a reader finds the noti
    // line before the ask line for the same device.
    if (type == NUVARI_NOTI_TYPE_INITIALIZE && subType == NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION &&
        g_confirmations)
        g_confirmations->asked(clientId);
}

// ---- Commands on standard input ----

struct Command {
    // word is matched against the whole input line; name is what the request line prints.
    const char* word;
    const char* name;
    NUVARI_UI_REQUEST_TYPE type;
};

// Requests that need no record: readCommands sends them with a null pointer. A new one needs just
// a row here, provided its word is not handled earlier in that loop.
constexpr Command kCommands[] = {
    {"sleep", "sleep", NUVARI_UI_REQUEST_TYPE_SLEEP},
    {"wake", "wake", NUVARI_UI_REQUEST_TYPE_WAKE},
    {"disconnect-all", "disconnect-all", NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL},
    {"screens-sleep", "screens-sleep", NUVARI_UI_REQUEST_TYPE_SCREENS_SLEEP},
    {"screens-wake", "screens-wake", NUVARI_UI_REQUEST_TYPE_SCREENS_WAKE},
    {"clear-mirror", "clear-mirror", NUVARI_UI_REQUEST_TYPE_CLEAR_MIRROR_SETTING},
};

void printScreens() {
    auto& sim = os::sim::simMachine();
    // The warning goes to standard error, and the screens are listed all the same, as they stand
    // at that moment.
    if (!sim.simIOKit().graphics().waitUntilIdle()) std::fprintf(stderr, "engine-host: graphics stack still busy\n");
    auto& displays = sim.displays();
    const auto ids = displays.screenIds();
    for (const os::DisplayId id : ids) {
        const auto s = displays.screen(id);
        // An id that yields no screen gets no line, though the count below still includes it.
        if (!s) continue;
        emit("screen id=%u size=%dx%d scale=%d location=\"%s\"", id, s->pixelWidth, s->pixelHeight, s->scale,
             s->location.c_str());
    }
    emit("screens count=%zu", ids.size());
}

// Each screen's picture frame and refresh period, and the last frame its
// display stream handed over with the time it did.
void printPictureClock() {
    auto& displays = os::sim::simMachine().displays();
    for (const os::DisplayId id : displays.screenIds()) {
        const auto spec = displays.screen(id);
        const auto shown = displays.pictureFrame(id);
        if (!spec || !shown) continue;
        // Whole nanoseconds, rounded down: 60 Hz gives 1000000000 / 60 = 16666666. A rate of 0 is
        // treated as 1, which avoids a division by zero.
        const auto period = std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(1, spec->refreshRate);
        emit("picture display=%u frame=%llu period-ns=%lld", id, static_cast<unsigned long long>(*shown),
             static_cast<long long>(period.count()));
        // A screen whose stream has handed nothing over gets only its picture line.
        if (const auto delivered = displays.lastStreamDelivery(id))
            emit("stream display=%u frame=%llu at=%lld", id, static_cast<unsigned long long>(delivered->frame),
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::microseconds>(delivered->at.time_since_epoch()).count()));
    }
}

bool parseInt(const std::string& text, long min, long max, long& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number: "12x" stops at the x and fails. Empty text needs its own
    // test, because strtol returns 0 for it with end at the terminator. errno catches values too
    // large for a long. On failure out is left alone.
    if (text.empty() || *end || errno || v < min || v > max) return false;
    out = v;
    return true;
}

const char* networkName(int32_t type) {
    static const char* const names[] = {"CLIENT_NETWORK_WIFI", "CLIENT_NETWORK_ITUNES_USB", "CLIENT_NETWORK_ADB_USB",
                                        "CLIENT_NETWORK_ZKNUSDK", "CLIENT_NETWORK_GOOGLE"};
    // The type is the index into the table, so the names must stay in the order of the enumerator
    // values 0 to 4.
    return type >= 0 && type < 5 ? names[type] : "unknown";
}

void printClient(const std::string& id) {
    long client = 0;
    // The range goes up to 4294967295, which needs a 64-bit long.
    if (!parseInt(id, 0, UINT32_MAX, client)) {
        std::fprintf(stderr, "engine-host: client wants a client id\n");
        return;
    }
    _NUVARI_UI_REQUEST_CLIENT_INFO info{};
    info.ClientID = static_cast<uint32_t>(client);
    long r;
    {
        // Held for the check and the request together; otherwise the clean-up could run between
        // the two. Converting and printing the reply need no lock.
        std::lock_guard<std::mutex> g(g_requestLock);
        if (g_cleanedUp) return;
        r = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info);
    }
    const auto& d = info.DeviceInfo;
    const std::string name = os::utf8FromUtf16(d.DeviceName, std::min<uint32_t>(d.DeviceNameLength, NUVARI_DEVICE_NAME_MAX));
    // The network name is shown only for a successful request; otherwise the field holds a dash.
    emit("client id=%ld result=%ld network=%s name=\"%s\" size=%ux%u sent=%llu", client, r,
         r == 0 ? networkName(d.NetworkType) : "-", name.c_str(), d.Width, d.Height,
         static_cast<unsigned long long>(d.DataTransferSize));
}

// The caller has already matched one of the two prefixes. Both are 11 characters long with their
// space, so the same offset finds the argument of either.
void usbCommand(const std::string& line) {
    auto& bus = os::sim::simMachine().simIOKit().usb();
    if (line.rfind("usb-attach ", 0) == 0) {
        const std::string name = line.substr(11);
        // The one name serves both as the device's name and as that of its single interface.
        emit("usb attached id=%u name=\"%s\"", bus.attach(name, {name}), name.c_str());
        return;
    }
    const std::string id = line.substr(11);
    long device = 0;
    // Text that is not a valid id never reaches the bus and reports result=1, just as a failed
    // detach does.
    const bool ok = parseInt(id, 0, UINT32_MAX, device) && bus.detach(static_cast<uint32_t>(device));
    emit("usb detached id=%s result=%d", id.c_str(), ok ? 0 : 1);
}

// Runs on its own detached thread until the input ends or "quit" is read. Complaints about
// commands go to standard error, which keeps standard output parseable.
void readCommands(Confirmations& confirmations) {
    std::string line;
    while (std::getline(std::cin, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        if (line == "yes" || line == "no") {
            if (!confirmations.answer(line == "yes")) std::fprintf(stderr, "engine-host: no open question\n");
            continue;
        }
        if (line == "quit") {
            // Sends the process the signal it already waits for, so "quit" takes the same path as
            // a SIGTERM from outside. The signal is blocked in the threads and stays pending until
            // sigwait collects it.
            kill(getpid(), SIGTERM);
            break;
        }
        if (line == "screens") {
            printScreens();
            continue;
        }
        if (line.rfind("client ", 0) == 0) {
            printClient(line.substr(7));
            continue;
        }
        if (line.rfind("usb-attach ", 0) == 0 || line.rfind("usb-detach ", 0) == 0) {
            usbCommand(line);
            continue;
        }
        if (line == "google-logout") {
            // The logout is an engine call too, so it must not overlap the clean-up or come after
            // it.
            std::lock_guard<std::mutex> g(g_requestLock);
            if (!g_cleanedUp) emit("google-logout result=%ld", NuvariLibGoogleLogout());
            continue;
        }
        if (line == "picture-clock") {
            printPictureClock();
            continue;
        }
        if (line == "memory") {
            emit("memory sim-pixels=%zu", static_cast<size_t>(os::sim::simMachine().displays().pixelBytes() +
                                                              IOBufferMemoryDescriptor::liveBytes()));
            continue;
        }
        bool known = false;
        for (const auto& c : kCommands) {
            if (line != c.word) continue;
            // Set before the clean-up test, so a valid command that arrives too late is dropped
            // silently and not reported as unknown.
            known = true;
            std::lock_guard<std::mutex> g(g_requestLock);
            if (g_cleanedUp) break;
            const long r = NuvariLibUIRequest(c.type, nullptr);
            emit("request %s result=%ld", c.name, r);
        }
        if (!known) std::fprintf(stderr, "engine-host: unknown command: %s\n", line.c_str());
    }
    // Reached after "quit" as well as at end of input, so an open question does not wait for an
    // answer nobody can give.
    confirmations.inputEnded();
}

// ---- Options ----

[[noreturn]] void badOption(const std::string& why) {
    // Used only while options are parsed and the machine is configured, before the engine starts,
    // so leaving at once skips no engine clean-up.
    std::fprintf(stderr, "engine-host: %s\n(see engine-host --help)\n", why.c_str());
    std::exit(2);
}

// Later values replace earlier ones, except for --sim and --sim-config, which add up. The defaults
// that are not zero are set first.
Options parse(int argc, char** argv) {
    Options o;
    o.setting.ScreenMode = 2;
    o.setting.ScreenBitrate = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i onto it, so the loop does not read it again as an
        // option. It takes that argument as it is, even if it starts with dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) badOption(arg + " needs a value");
            return argv[++i];
        };
        long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--sim") {
            const std::string kv = value();
            // Splits at the first equals sign, so a=b=c gives key a and value b=c. An empty value
            // is allowed, an empty key is not.
            const auto eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) badOption("--sim wants KEY=VALUE, got: " + kv);
            o.sim.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (arg == "--sim-config") {
            o.simFiles.push_back(value());
        } else if (arg == "--confirm") {
            const std::string mode = value();
            if (mode == "accept")
                o.confirm = ConfirmMode::Accept;
            else if (mode == "refuse")
                o.confirm = ConfirmMode::Refuse;
            else if (mode == "ask")
                o.confirm = ConfirmMode::Ask;
            else
                badOption("--confirm wants accept, refuse or ask, got: " + mode);
        } else if (arg == "--input-lines") {
            o.inputLines = true;
        } else if (arg == "--auto-connect") {
            const std::string text = value();
            const std::u16string code = os::utf16FromUtf8(text);
            // The limit counts UTF-16 units, not characters: one outside the basic plane, such as
            // most emoji, takes two.
            if (!os::isValidUtf8(text) || code.empty() || code.size() > NUVARI_AUTO_CONNECT_CODE_MAX)
                badOption("--auto-connect wants 1 to 15 UTF-16 units of UTF-8 text");
            o.setting.AutoConnect = 1;
            o.setting.AutoConnectCodeLength = static_cast<uint32_t>(code.size());
            // No terminator is added; the length goes in its own field, and the units after the
            // code keep the record's zeros.
            for (size_t k = 0; k < code.size(); ++k) o.setting.AutoConnectCode[k] = code[k];
        } else if (arg == "--auto-tilt") {
            o.setting.AutoTilt = 1;
        } else if (arg == "--hidpi") {
            o.setting.Hidpi = 1;
        } else if (arg == "--screen-mode") {
            if (!parseInt(value(), 1, 3, n)) badOption("--screen-mode wants 1, 2 or 3");
            // The range check has already limited n to 1 to 3, so the narrowing loses nothing.
            o.setting.ScreenMode = static_cast<uint8_t>(n);
        } else if (arg == "--bitrate") {
            if (!parseInt(value(), INT32_MIN, INT32_MAX, n)) badOption("--bitrate wants a 32-bit integer");
            o.setting.ScreenBitrate = static_cast<int32_t>(n);
        } else if (arg == "--xmpp-account") {
            o.xmppAccount = value();
        } else if (arg == "--xmpp-token") {
            // value() has moved i onto the token's own argument. The copy must be made first,
            // because the next step overwrites those same bytes.
            o.xmppToken = value();
            // Out of the process list from here on.
            std::memset(argv[i], 'x', std::strlen(argv[i]));
        } else if (arg == "--xmpp-server") {
            o.xmppServer = value();
        } else if (arg == "--xmpp-ca") {
            o.xmppCa = value();
        } else if (arg == "--xmpp-ice") {
            o.xmppIce = value();
        } else {
            badOption("unknown option: " + arg);
        }
    }
    return o;
}

// Files go before single settings, so --sim can override what a file says. Only the first
// complaint about a file is shown, since badOption ends the program.
void configureMachine(const Options& o) {
    auto& machine = os::sim::simMachine();
    for (const auto& file : o.simFiles)
        if (const auto bad = machine.configureFromFile(file); !bad.empty()) badOption("--sim-config " + file + ": " + bad.front());
    for (const auto& [key, val] : o.sim)
        if (!machine.configure(key, val))
            badOption("--sim " + key + "=" + val + ": not a setting of the simulated Mac");
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    configureMachine(options);
    // Set before the start-up, so the numbering begins with the first event the engine injects.
    if (options.inputLines) os::sim::simMachine().simInput().setObserver(printInput);

    // Blocked before any thread exists, so every thread inherits the mask and
    // the signals reach the sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // If the reader of the output goes away, writes fail with an error and do not kill the process
    // before its clean-up.
    signal(SIGPIPE, SIG_IGN);

    Confirmations confirmations(options.confirm);
    g_confirmations = &confirmations;
    confirmations.start();

    // All 32 area bits, level 3 for console and for file, and 0xA00000 = 10485760 bytes, which is
    // 10 MiB. Set before the start-up so that it is traced too.
    NuvariLibDebugParameter2(nullptr, nullptr, nullptr, 0xFFFFFFFF, 3, 3, 0xA00000);
    const long started = NuvariLibStartup();
    emit("startup result=%ld", started);
    if (started != 0) {
        // The worker is already running and must be joined before confirmations is destroyed on
        // return.
        confirmations.stop();
        return 1;
    }
    // A copy, because options is const and the request takes a pointer it could write through.
    _NUVARI_UI_REQUEST_USER_SETTING setting = options.setting;
    emit("settings result=%ld", NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING, &setting));
    NuvariLibRegisterNotification(onNotification);
    // Printed once the settings are in and the callback is registered, so a test that waits for
    // this line has a fully set up host.
    emit("ready");
    if (!options.xmppAccount.empty()) {
        // Server, certificates and local addresses are handed over before the login call that
        // starts the sign-in.
        NuvariLibGoogleSetServer(options.xmppServer.c_str(), options.xmppCa.c_str());
        NuvariLibGoogleSetIceAddresses(options.xmppIce.c_str());
        emit("google-login result=%ld", NuvariLibGoogleOAuth2Login(options.xmppAccount.c_str(), options.xmppToken.c_str()));
    }

    // Detached because a blocking read cannot be joined. The reference to main's local object
    // stays valid, as from here on the process ends through _Exit and main never returns.
    std::thread(readCommands, std::ref(confirmations)).detach();

    // The main thread ran the start-up: the engine's IOKit notifications of
    // USB devices arrive on its run loop, as on the application's main thread.
    // It waits for work, as the application's does, not on a timer: a signal
    // comes to it as work too.
    const auto runLoop = os::RunLoop::current();
    // A plain bool is enough: the signal thread does not write it but posts work that does, and
    // that work runs on this thread's run loop.
    bool quit = false;
    std::thread([signals, runLoop, &quit] {
        int received = 0;
        // A non-zero return is an error, not a signal, so the wait is simply repeated.
        while (sigwait(&signals, &received) != 0) {
        }
        runLoop->post([&quit] { quit = true; });
    }).detach();
    while (!quit) runLoop->runFor(std::chrono::hours(1));
    long cleaned;
    {
        // Waits for a request in progress to finish, then keeps new ones out until g_cleanedUp is
        // set.
        std::lock_guard<std::mutex> g(g_requestLock);
        cleaned = NuvariLibCleanup();
        g_cleanedUp = true;
    }
    // Comes after the lock's scope has closed: the worker may be waiting for g_requestLock in
    // answerDevice, and joining it with the lock held would never end.
    confirmations.stop();
    g_confirmations = nullptr;
    emit("cleanup result=%ld", cleaned);
    // The input reader may still be blocked in a read; it goes with the process.
    std::fflush(stdout);
    // Skips destructors and static clean-up, which would pull objects from under the detached
    // threads. The status is 0 whatever the clean-up returned; its result is in the line above.
    std::_Exit(0);
}
