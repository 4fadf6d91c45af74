/*
 * Plays the Mac's side of AirPlay mirroring against a receiver on the loopback address. Scripts
 * reach answer(), which imitates the menu bar; choosing the receiver there makes startSession
 * connect and start a thread in runSession. That thread pairs, sets up and sends a stream, adds a
 * simulated display and sound device, then reads replies until the connection ends, and endSession
 * takes both away again. The mode, the status, the current session and the ended threads are
 * shared under mutex_, and changed_ wakes those who wait for a new status. An ended thread cannot
 * join itself, so it is left in threads_ for joinFinished.
 */
#include "sim_airplay_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "../property_list.h"
#include "os/plist_memory.h"
#include "sim_audio.h"
#include "sim_display.h"
#include "sim_dnssd.h"
#include "sim_scripts.h"

namespace os::sim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kReceiverName[] = "NuvariDisplay";
constexpr char kReceiverType[] = "_airplay._tcp";
constexpr char kDisplaysMenuResources[] = "/System/Library/CoreServices/Menu Extras/Displays.menu/Contents/Resources";
// Every wait for the receiver is bounded: a receiver that does not answer ends the session.
constexpr int kReplyTimeoutMs = 5000;
// Applies only while no empty line has been found in the buffer; a body has its own limit below.
constexpr size_t kMaxReplyHead = 16384;
constexpr size_t kMaxReplyBody = 1u << 20;
// Sent in frames of 16384 bytes, so 262144 bytes make 16 frames.
constexpr size_t kStreamBytes = 256u << 10;

ProcessResult scriptError(const std::string& message, int number) {
    return SimScripts::result(1, {}, "execution error: " + message + " (" + std::to_string(number) + ")\n");
}

// The string literal that follows marker in the script, unescaped; nothing
// when there is none.
std::optional<std::string> literalAfter(const std::string& script, const std::string& marker) {
    // Only the first occurrence of the marker counts, and the quote must follow it directly.
    auto at = script.find(marker);
    if (at == std::string::npos) return std::nullopt;
    at += marker.size();
    if (at >= script.size() || script[at] != '"') return std::nullopt;
    std::string text;
    for (size_t i = at + 1; i < script.size(); ++i) {
        const char c = script[i];
        if (c == '"') return text;
        if (c == '\\') {
            if (++i >= script.size()) return std::nullopt;
            text += script[i];
            continue;
        }
        // A literal has to close on its own line; a line break before the closing quote means
        // there is none.
        if (c == '\n') return std::nullopt;
        text += c;
    }
    return std::nullopt;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// --- the sender's own cryptography (OpenSSL), apart from the receiver's ---

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null when OpenSSL cannot make the key, so the caller has to check before using it.
Pkey generate(const char* type) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type)); }

bool rawPublic(EVP_PKEY* key, uint8_t out[32]) {
    // Goes in as the room in out and comes back as the bytes written, so a key of another size is
    // refused.
    size_t length = 32;
    return EVP_PKEY_get_raw_public_key(key, out, &length) == 1 && length == 32;
}

bool sign(EVP_PKEY* key, const Bytes& message, uint8_t signature[64]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 64;
    // No digest is named because Ed25519 hashes the message itself. For the same reason it is
    // signed in one call, not fed in pieces.
    const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, signature, &length, message.data(), message.size()) == 1 && length == 64;
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool verify(const uint8_t publicKey[32], const Bytes& message, const uint8_t signature[64]) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey, 32));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx, signature, 64, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// X25519 agreement: the own private key and the peer's public key give the 32 bytes that the peer
// computes from its half. The secret is usable only when this returns true, and the caller wipes
// it.
bool agree(EVP_PKEY* own, const uint8_t peerPublic[32], uint8_t secret[32]) {
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic, 32));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    size_t length = 32;
    const bool ok = peer && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
                    EVP_PKEY_derive(ctx, secret, &length) == 1 && length == 32;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The pair-verify keystream: AES-128-CTR with key and counter from SHA-512 of
// a label and the shared secret.
class VerifyCipher {
public:
    // Each SHA-512 result has 64 bytes, of which AES-128-CTR takes the first 16 as key and as
    // counter. ctx_ already exists here, since its member initializer runs before this body. When
    // a step fails, ok_ stays false and apply refuses to work.
    explicit VerifyCipher(const uint8_t secret[32]) {
        uint8_t key[64], iv[64];
        ok_ = derive("Pair-Verify-AES-Key", secret, key) && derive("Pair-Verify-AES-IV", secret, iv) && ctx_ &&
              EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, key, iv) == 1;
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
    }
    ~VerifyCipher() { EVP_CIPHER_CTX_free(ctx_); }
    VerifyCipher(const VerifyCipher&) = delete;
    VerifyCipher& operator=(const VerifyCipher&) = delete;

    // Works in place, and the same call encrypts and decrypts, as CTR only XORs a keystream. The
    // keystream runs on from call to call: the receiver's signature uses bytes 0 to 63 and the
    // sender's own bytes 64 to 127, so the calls must keep that order.
    bool apply(uint8_t* bytes, size_t length) {
        int out = 0;
        return ok_ && EVP_EncryptUpdate(ctx_, bytes, &out, bytes, static_cast<int>(length)) == 1 &&
               static_cast<size_t>(out) == length;
    }

private:
    static bool derive(const char* label, const uint8_t secret[32], uint8_t out[64]) {
        Bytes input(label, label + std::strlen(label));
        input.insert(input.end(), secret, secret + 32);
        unsigned int length = 0;
        const bool ok = EVP_Digest(input.data(), input.size(), out, &length, EVP_sha512(), nullptr) == 1 && length == 64;
        // The scratch buffer holds a copy of the shared secret, so it is wiped before its memory
        // is released.
        OPENSSL_cleanse(input.data(), input.size());
        return ok;
    }

    EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
    bool ok_ = false;
};

// --- property lists ---

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Copies libplist's buffer, which was allocated in C, and frees it here. The result is empty when
// the list could not be written.
Bytes toBinary(plist_t node) {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    Bytes out;
    if (bytes) out.assign(bytes, bytes + length);
    free(bytes);
    return out;
}

// The result owns the whole tree. Nodes that firstDict finds in it are borrowed, so it has to
// outlive them. A root that is not a dictionary is freed on return and reads as no list at all.
Plist fromBinary(const Bytes& body) {
    Plist owner(os::binaryPlistFromMemory(body.data(), body.size()));
    plist_t root = owner.get();
    if (!root || plist_get_node_type(root) != PLIST_DICT) return nullptr;
    return owner;
}

// A null dict is allowed and gives nothing, so a lookup can be chained onto firstDict without a
// check between them. An item of another type counts as missing.
std::optional<uint64_t> uintItem(plist_t dict, const char* key) {
    plist_t item = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!item || plist_get_node_type(item) != PLIST_UINT) return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(item, &value);
    return value;
}

std::optional<std::string> stringItem(plist_t dict, const char* key) {
    plist_t item = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(item, &text);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// Returns a node that still belongs to the list and must not be freed. A missing key, an empty
// array or a first element that is no dictionary gives null.
plist_t firstDict(plist_t dict, const char* arrayKey) {
    plist_t array = dict ? plist_dict_get_item(dict, arrayKey) : nullptr;
    if (!array || plist_get_node_type(array) != PLIST_ARRAY || plist_array_get_size(array) < 1) return nullptr;
    plist_t first = plist_array_get_item(array, 0);
    return first && plist_get_node_type(first) == PLIST_DICT ? first : nullptr;
}

// The modes the system offers for an AirPlay display: ordinary sizes of
// common devices and screens, and HiDPI modes of half their size in points.
std::vector<DisplayModeDescription> airPlayDisplayModes() {
    // Width and height are in points and scale is the pixels per point: 1366 by 1024 at scale 2
    // covers the same 2732 by 2048 pixels that the list also offers at scale 1.
    struct Size {
        uint32_t w, h, scale;
    } sizes[] = {
        {1024, 768, 1},  {1280, 720, 1},  {1280, 800, 1},  {1366, 1024, 1}, {1440, 900, 1},  {1600, 1200, 1},
        {1920, 1080, 1}, {1920, 1200, 1}, {2048, 1536, 1}, {2224, 1668, 1}, {2388, 1668, 1}, {2560, 1600, 1},
        {2732, 2048, 1}, {960, 540, 2},   {1024, 768, 2},  {1112, 834, 2},  {1194, 834, 2},  {1280, 800, 2},
        {1366, 1024, 2},
    };
    std::vector<DisplayModeDescription> modes;
    for (const auto& s : sizes) {
        DisplayModeDescription m;
        m.width = s.w;
        m.height = s.h;
        m.flags = s.scale > 1 ? kDisplayModeHiDPIFlag : 0;
        m.density = static_cast<float>(s.scale);
        modes.push_back(m);
    }
    return modes;
}

}  // namespace

// One connection of the sender to the receiver, with the thread that runs it.
struct SimAirPlaySender::Session {
    // Both descriptors belong to the session and are closed only in its destructor. A thread that
    // holds a shared pointer can therefore use them without the number being closed, and reused,
    // under it.
    int control = -1;
    int data = -1;
    std::mutex writeMutex;  // requests come from the session's thread and from teardown()
    // Guarded by writeMutex; the first request carries 1.
    int cseq = 0;
    // Bytes received but not yet taken by reply(). Only the session's thread touches it, so it has
    // no lock.
    Bytes buffer;
    // Set by disconnect() before it shuts the connection down, so the broken connection that
    // follows is not recorded as a failure.
    std::atomic<bool> stopping{false};
    // Set as the last step of endSession under the sender's mutex_, but atomic because teardown()
    // and startSession also read it without that lock.
    std::atomic<bool> finished{false};
    std::thread thread;
    // Zero while this session has no display in the system.
    DisplayId screen = 0;
    // True only when this session added the sound device, so that one which was there before is
    // not removed at the end.
    bool addedAudio = false;

    // By now endSession has moved the thread out. Destroying a std::thread that is still joinable
    // would end the program.
    ~Session() {
        if (control >= 0) ::close(control);
        if (data >= 0) ::close(data);
    }

    struct Reply {
        int cseq = -1;
        std::string status;
        std::map<std::string, std::string> headers;
        Bytes body;
    };

    static bool sendAll(int fd, const uint8_t* bytes, size_t length) {
        while (length > 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could end the process. A short send is continued by the loop.
            const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    // Sends one request; its sequence number, or -1 when the connection failed.
    int request(const std::string& line, const Bytes& body = {}, const char* type = nullptr) {
        // Covers both the numbering and the sending, so requests from two threads go out whole and
        // in the order of their numbers.
        std::lock_guard<std::mutex> g(writeMutex);
        const int seq = ++cseq;
        std::string head = line + "\r\nCSeq: " + std::to_string(seq) + "\r\n";
        // A request with neither body nor type gets no length header. One with a type gets it even
        // when the body is empty, as Content-Length: 0.
        if (!body.empty() || type) {
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            if (type) head += std::string("Content-Type: ") + type + "\r\n";
        }
        head += "\r\n";
        Bytes bytes(head.begin(), head.end());
        bytes.insert(bytes.end(), body.begin(), body.end());
        return sendAll(control, bytes.data(), bytes.size()) ? seq : -1;
    }

    // Reads more of the control connection; false at its end, on an error or
    // when nothing came in time (a zero timeout waits for good).
    bool fill(std::string& why, int timeoutMs) {
        pollfd p{control, POLLIN, 0};
        for (;;) {
            // poll takes a negative timeout as no limit, hence the -1 for zero. The limit is for
            // one wait, not for a whole reply, and starts afresh after an interruption.
            const int ready = ::poll(&p, 1, timeoutMs > 0 ? timeoutMs : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                why = "no reply from the receiver";
                return false;
            }
            if (ready < 0) {
                why = std::string("poll: ") + std::strerror(errno);
                return false;
            }
            break;
        }
        uint8_t chunk[16384];
        const ssize_t n = ::recv(control, chunk, sizeof chunk, 0);
        if (n <= 0) {
            why = n == 0 ? "the receiver closed the connection" : std::string("recv: ") + std::strerror(errno);
            return false;
        }
        // Appended behind what is there, since one read may bring part of a reply or several at
        // once.
        buffer.insert(buffer.end(), chunk, chunk + n);
        return true;
    }

    // The next reply, framed by its empty line and Content-Length, every length checked.
    bool reply(Reply& out, std::string& why, int timeoutMs = kReplyTimeoutMs) {
        static const uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
        for (;;) {
            // The buffer may already hold a whole reply from an earlier read, so it is searched
            // before anything is awaited.
            auto end = std::search(buffer.begin(), buffer.end(), kEnd, kEnd + 4);
            if (end != buffer.end()) {
                const std::string head(buffer.begin(), end);
                // The 4 counts the empty line's own bytes. For a status line of 15 characters and
                // "CSeq: 3", the head is 15 + 2 + 7 = 24 bytes and headLength is 28.
                const size_t headLength = static_cast<size_t>(end - buffer.begin()) + 4;
                out = Reply{};
                size_t lineStart = 0;
                bool first = true;
                // The last line has no line end of its own. With a head of 24 bytes it runs from
                // 17 to 24 and sets lineStart to 26, which ends the loop. An empty head still
                // passes once and leaves an empty status.
                while (lineStart <= head.size()) {
                    size_t lineEnd = head.find("\r\n", lineStart);
                    if (lineEnd == std::string::npos) lineEnd = head.size();
                    const std::string line = head.substr(lineStart, lineEnd - lineStart);
                    if (first) {
                        out.status = line;
                        first = false;
                    } else if (auto colon = line.find(':'); colon != std::string::npos) {
                        std::string value = line.substr(colon + 1);
                        // A value of nothing but spaces finds no other character, and erasing up
                        // to npos empties it.
                        value.erase(0, value.find_first_not_of(' '));
                        // Names are kept in the case they arrive in, and the lookups below match
                        // case. When a header is repeated, the last one counts.
                        out.headers[line.substr(0, colon)] = value;
                    }
                    lineStart = lineEnd + 2;
                }
                // Without a Content-Length the reply has no body.
                size_t length = 0;
                if (auto it = out.headers.find("Content-Length"); it != out.headers.end()) {
                    const std::string& v = it->second;
                    // Eight digits at most keep std::stoul from throwing on a huge number; then
                    // the limit of 1048576 bytes applies.
                    if (v.empty() || v.size() > 8 || v.find_first_not_of("0123456789") != std::string::npos ||
                        (length = std::stoul(v)) > kMaxReplyBody) {
                        why = "bad Content-Length in a reply";
                        return false;
                    }
                }
                if (auto it = out.headers.find("CSeq"); it != out.headers.end()) {
                    const std::string& v = it->second;
                    // Nine digits always fit an int. A missing or malformed number leaves cseq at
                    // -1, which matches no request that was sent.
                    if (!v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string::npos)
                        out.cseq = std::stoi(v);
                }
                // fill may move the buffer's storage, which makes the iterator end invalid, so
                // from here on only the offsets are used.
                while (buffer.size() < headLength + length) {
                    if (!fill(why, timeoutMs)) return false;
                }
                out.body.assign(buffer.begin() + static_cast<std::ptrdiff_t>(headLength),
                                buffer.begin() + static_cast<std::ptrdiff_t>(headLength + length));
                // Removes just this reply; bytes of the next one stay for the next call.
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(headLength + length));
                return true;
            }
            if (buffer.size() > kMaxReplyHead) {
                why = "reply head too long";
                return false;
            }
            if (!fill(why, timeoutMs)) return false;
        }
    }

    // The reply to request seq, which must be 200 OK.
    bool expect(int seq, Reply& out, std::string& why, const char* what) {
        // Has to come before the comparison below: a failed send gives -1, and so does a reply
        // without a number, and the two would match.
        if (seq < 0) {
            why = std::string(what) + ": the request could not be sent";
            return false;
        }
        if (!reply(out, why)) {
            why = std::string(what) + ": " + why;
            return false;
        }
        // The number must match as well as the status, so a reply to some other request, such as a
        // teardown() sent meanwhile, fails the step. The status is cut to 64 characters for the
        // message.
        if (out.status != "RTSP/1.0 200 OK" || out.cseq != seq) {
            why = std::string(what) + ": unexpected reply \"" + out.status.substr(0, 64) + "\"";
            return false;
        }
        return true;
    }
};

SimAirPlaySender::SimAirPlaySender(SimScripts& scripts, InMemoryDnsRegistrar& registrar, SimDisplays& displays,
                                   SimAudio& audio, std::function<std::filesystem::path(const std::string&)> systemPath)
    : scripts_(scripts), registrar_(registrar), displays_(displays), audio_(audio), systemPath_(std::move(systemPath)) {
    // The answer captures this, so it must be removed before the object goes.
    answerToken_ = scripts_.addAnswer([this](const std::string& script) -> std::optional<ProcessResult> {
        return answer(script);
    });
}

SimAirPlaySender::~SimAirPlaySender() {
    // The answer goes first, so that no later script starts a session on an object being
    // destroyed. joinFinished is called again at the end because disconnect returns early when
    // there is no current session, though ended threads may still wait to be joined.
    scripts_.removeAnswer(answerToken_);
    disconnect();
    joinFinished();
}

// Three outcomes: nothing for a key that is not the sender's, false for a known key with an
// unknown value, and true when the setting was made.
std::optional<bool> SimAirPlaySender::configure(const std::string& key, const std::string& value) {
    if (key == "airplay_sender") {
        if (value == "present") setMode(Mode::Present);
        else if (value == "absent") setMode(Mode::Absent);
        else if (value == "bad_signature") setMode(Mode::BadSignature);
        else return false;
        return true;
    }
    if (key == "airplay_menu") {
        if (value != "shown" && value != "hidden") return false;
        setMenuShown(value == "shown");
        return true;
    }
    return std::nullopt;
}

// A session copies the mode when its thread starts, so a change made later affects the next
// session only.
void SimAirPlaySender::setMode(Mode mode) {
    std::lock_guard<std::mutex> g(mutex_);
    mode_ = mode;
}

void SimAirPlaySender::setMenuShown(bool shown) {
    std::lock_guard<std::mutex> g(mutex_);
    menuShown_ = shown;
}

bool SimAirPlaySender::menuShown() {
    std::lock_guard<std::mutex> g(mutex_);
    return menuShown_;
}

SimAirPlaySender::Status SimAirPlaySender::status() {
    std::lock_guard<std::mutex> g(mutex_);
    return status_;
}

// The predicate runs with mutex_ held, so it must not call status() or another method that takes
// that lock. It sees each change that is followed by a notify on changed_. The result is false
// when the time runs out first.
bool SimAirPlaySender::waitFor(const std::function<bool(const Status&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(status_); });
}

// The change also runs with mutex_ held and should only touch the status it is given.
void SimAirPlaySender::setStatus(const std::function<void(Status&)>& change) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        change(status_);
    }
    changed_.notify_all();
}

// Only sends the request and does not wait for the end; the session goes on until the connection
// closes. The local shared pointer keeps the descriptor open during the send, even if the session
// ends meanwhile.
bool SimAirPlaySender::teardown() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> g(mutex_);
        session = session_;
    }
    if (!session || session->finished) return false;
    return session->request("TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0") >= 0;
}

void SimAirPlaySender::disconnect() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> g(mutex_);
        session = session_;
    }
    if (!session) return;
    session->stopping = true;
    // Shut down, not closed: this wakes the session's thread from poll or recv while the
    // descriptor stays valid for it.
    if (session->control >= 0) ::shutdown(session->control, SHUT_RDWR);
    // endSession reports Idle after it has removed the display and the sound device, so both are
    // gone when this wait succeeds.
    waitFor([](const Status& s) { return s.state == State::Idle; }, std::chrono::seconds(10));
    joinFinished();
}

void SimAirPlaySender::reset() {
    // Comes before the lock because the ending session needs mutex_ itself. The status is cleared
    // afterwards, so nothing that the old session wrote is left in it.
    disconnect();
    std::lock_guard<std::mutex> g(mutex_);
    mode_ = Mode::Present;
    menuShown_ = true;
    status_ = Status{};
}

void SimAirPlaySender::joinFinished() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The threads are taken out under the lock and joined outside it, so others can use the
        // sender during a join.
        done.swap(threads_);
    }
    for (auto& t : done) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // a session that ends itself is already on its way out
            continue;
        }
        if (t.joinable()) t.join();
    }
}

// --- the menu bar, as scripts see it ---

bool SimAirPlaySender::knownMenuTitle(const std::string& title, const char* key) {
    // With the error code, a missing resources folder gives an empty listing rather than an
    // exception, and no title is known.
    std::error_code ec;
    const auto resources = systemPath_(kDisplaysMenuResources);
    for (const auto& entry : std::filesystem::directory_iterator(resources, ec)) {
        // Each entry that holds a string table is tried, so a title in whichever of the installed
        // languages matches.
        const auto table = readPropertyList(entry.path() / "Localizable.strings");
        if (!table) continue;
        auto it = table->find(key);
        if (it == table->end()) continue;
        const auto* text = std::get_if<std::string>(&it->second);
        if (text && *text == title) return true;
    }
    return false;
}

std::optional<ProcessResult> SimAirPlaySender::answer(const std::string& script) {
    // A script with none of these marks is not meant for the menu bar and gets no answer here. One
    // that has a mark but none of the forms below is left unanswered too.
    if (!contains(script, "tell process \"SystemUIServer\"") && !contains(script, "killall AirPlayUIAgent") &&
        !contains(script, "com.apple.preference.displays"))
        return std::nullopt;
    // The AirPlay popup's agent: nothing is printed when it is ended.
    if (contains(script, "do shell script \"killall AirPlayUIAgent\"")) return SimScripts::result(0, "");
    // The Displays pane's check box that shows the AirPlay item in the menu bar.
    if (contains(script, "set current pane to pane \"com.apple.preference.displays\"") &&
        contains(script, "tell checkbox 1 of window 1 to if value is 0 then click")) {
        // The script clicks only when the box is off, so the item is shown afterwards whatever the
        // state was before.
        setMenuShown(true);
        return SimScripts::result(0, "");
    }
    // Whether the AirPlay item is in the menu bar.
    if (auto title = literalAfter(script, "if (menu bar item 1 of menu bar 1 whose description contains ")) {
        if (!contains(script, ") exists then")) return std::nullopt;
        // A title that the system's tables do not know gives false, just as a hidden item does.
        const bool shown = menuShown() && knownMenuTitle(*title, "AX_AIRPLAY_NONE");
        return SimScripts::result(0, shown ? "true\n" : "false\n");
    }
    // Opening the AirPlay menu and choosing one of its items.
    auto title = literalAfter(script, "click (menu bar item 1 of menu bar 1 whose description contains ");
    auto item = literalAfter(script, "click menu item ");
    if (!title || !item || !contains(script, " of menu 1 of result")) return std::nullopt;
    // Tested before the item, as the menu has to open first; a wrong title therefore never starts
    // a session.
    if (!menuShown() || !knownMenuTitle(*title, "AX_AIRPLAY_NONE"))
        return scriptError("System Events got an error: Can't get menu bar item 1 of menu bar 1 of process "
                           "\"SystemUIServer\" whose description contains \"" + *title + "\". Invalid index.",
                           -1719);
    if (auto failure = chooseMenuItem(*title, *item))
        return scriptError("System Events got an error: Can't get menu item \"" + *item +
                               "\" of menu 1 of menu bar item 1 of menu bar 1 of process \"SystemUIServer\". " +
                               *failure,
                           -1728);
    return SimScripts::result(0, "");
}

// Nothing when the item was chosen; otherwise why it could not be.
std::optional<std::string> SimAirPlaySender::chooseMenuItem(const std::string&, const std::string& item) {
    // The receiver's own name connects to it. The one other item accepted is the "use as display"
    // title, which turns mirroring off for a display already connected.
    if (item == kReceiverName) {
        std::string error;
        if (!startSession(error)) return error;
        return std::nullopt;
    }
    if (!knownMenuTitle(item, "USE_AS_DISPLAY")) return std::string("No such item.");
    DisplayId screen = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // A session still connecting has no display yet, so it counts as none here.
        if (status_.state == State::Streaming) screen = status_.screen;
    }
    if (!screen) return std::string("No AirPlay display is connected.");
    const auto spec = displays_.screen(screen);
    // A mirrorOf of zero means the display already stands by itself; choosing the item again then
    // succeeds without a change.
    if (spec && spec->mirrorOf != 0) displays_.setMirror(screen, 0);
    return std::nullopt;
}

// True means that a session is under way, not that it has paired: the thread does the rest, and a
// later failure shows up in the status as lastFailure. It is also true when the display was
// connected already.
bool SimAirPlaySender::startSession(std::string& error) {
    Mode mode;
    std::shared_ptr<Session> current;
    {
        std::lock_guard<std::mutex> g(mutex_);
        mode = mode_;
        current = session_;
    }
    if (mode == Mode::Absent) {
        error = "The menu offers no AirPlay receiver.";
        return false;
    }
    if (current && !current->finished) {
        // The receiver may just have closed this session (a stop before a
        // start): then it ends by itself in a moment; otherwise the display is
        // already connected and choosing it again changes nothing.
        pollfd p{current->control, POLLRDHUP, 0};
        // A poll with no timeout looks at the connection without reading from it, so replies are
        // left to the session's own thread.
        const bool closedByReceiver = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
        if (!closedByReceiver) return true;
        // Waits for this session's own flag; the wait goes through changed_, which endSession
        // notifies after setting it.
        waitFor([&](const Status&) { return current->finished.load(); }, std::chrono::seconds(10));
    }
    joinFinished();
    const auto found = registrar_.resolve(kReceiverName, kReceiverType);
    // Only the port is used from the announcement, since the connection goes to the loopback
    // address. Port 0 counts as not announced.
    if (!found || found->port == 0) {
        error = "No receiver named NuvariDisplay is announced.";
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(found->port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When no socket could be made, connect is skipped, so errno still holds the socket's error
    // for the message.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = std::string("Cannot connect to the receiver: ") + std::strerror(errno) + ".";
        if (fd >= 0) ::close(fd);
        return false;
    }
    auto session = std::make_shared<Session>();
    session->control = fd;
    {
        std::lock_guard<std::mutex> g(mutex_);
        session_ = session;
        status_.state = State::Connecting;
        // Clears what belongs to the previous session. The session counters run on until reset().
        status_.screen = 0;
        status_.lastFailure.clear();
        status_.bytesStreamed = 0;
        ++status_.sessionsStarted;
        // Made under the lock that endSession takes, so the thread is always
        // there to be handed over when the session ends.
        session->thread = std::thread([this, session] { runSession(session); });
    }
    changed_.notify_all();
    return true;
}

// --- one session ---

void SimAirPlaySender::runSession(const std::shared_ptr<Session>& session) {
    // Runs on the session's own thread. Each exit goes through endSession, directly or by way of
    // fail.
    Session& s = *session;
    Session::Reply reply;
    std::string why;
    Mode mode;
    {
        std::lock_guard<std::mutex> g(mutex_);
        mode = mode_;
    }
    const auto fail = [&](const std::string& what) {
        // Recorded before endSession reports Idle, so whoever waits for Idle finds the reason
        // there. A stop that was asked for is no failure.
        if (!s.stopping) setStatus([&](Status& st) { st.lastFailure = what; });
        endSession(session);
    };

    // What the receiver offers: its name and its display's size.
    if (!s.expect(s.request("GET /info RTSP/1.0"), reply, why, "info")) return fail(why);
    Plist info = fromBinary(reply.body);
    // A body that is no property list dictionary fails here too, as fromBinary then gives null.
    if (!info || stringItem(info.get(), "name") != std::string(kReceiverName))
        return fail("info: not the NuvariDisplay receiver");
    plist_t display = firstDict(info.get(), "displays");
    uint64_t width = uintItem(display, "widthPixels").value_or(0), height = uintItem(display, "heightPixels").value_or(0);
    // One bad side replaces both: 600 by 1024 becomes 1920 by 1080, and so does a reply without a
    // display, which reads as 0 by 0. The limits also keep the later casts to int32_t exact.
    if (width < 640 || width > 8192 || height < 480 || height > 8192) width = 1920, height = 1080;

    // Pairing: the receiver's key from pair-setup, then both verify steps.
    Pkey ownEd = generate("ED25519"), ownX = generate("X25519");
    uint8_t ownEdPub[32], ownXPub[32], receiverEd[32], receiverX[32], secret[32], signature[64];
    if (!ownEd || !ownX || !rawPublic(ownEd.get(), ownEdPub) || !rawPublic(ownX.get(), ownXPub))
        return fail("pairing: no key pair");
    if (!s.expect(s.request("POST /pair-setup RTSP/1.0", Bytes(ownEdPub, ownEdPub + 32), "application/octet-stream"),
                  reply, why, "pair-setup"))
        return fail(why);
    // The size is checked before the copy, which takes 32 bytes without asking.
    if (reply.body.size() != 32) return fail("pair-setup: a reply of " + std::to_string(reply.body.size()) + " bytes");
    std::memcpy(receiverEd, reply.body.data(), 32);
    // The first byte is 1 in the first verify step and 0 in the second. With the two keys the
    // message has 4 + 32 + 32 = 68 bytes.
    Bytes step1 = {1, 0, 0, 0};
    step1.insert(step1.end(), ownXPub, ownXPub + 32);
    step1.insert(step1.end(), ownEdPub, ownEdPub + 32);
    if (!s.expect(s.request("POST /pair-verify RTSP/1.0", step1, "application/octet-stream"), reply, why,
                  "pair-verify"))
        return fail(why);
    // The receiver's X25519 key of 32 bytes, then its signature of 64 bytes under the keystream.
    if (reply.body.size() != 96) return fail("pair-verify: a reply of " + std::to_string(reply.body.size()) + " bytes");
    std::memcpy(receiverX, reply.body.data(), 32);
    std::memcpy(signature, reply.body.data() + 32, 64);
    if (!agree(ownX.get(), receiverX, secret)) return fail("pair-verify: no shared secret");
    VerifyCipher cipher(secret);
    // The cipher has taken what it needs, so the secret is wiped at once.
    OPENSSL_cleanse(secret, sizeof secret);
    // Each side signs its own X25519 key followed by the other's, so the order here is the reverse
    // of signedBySender.
    Bytes signedByReceiver(receiverX, receiverX + 32);
    signedByReceiver.insert(signedByReceiver.end(), ownXPub, ownXPub + 32);
    // Decrypts first, which also moves the keystream on to the part that the sender's signature
    // needs below.
    if (!cipher.apply(signature, 64) || !verify(receiverEd, signedByReceiver, signature))
        return fail("pair-verify: the receiver's signature is wrong");
    Bytes signedBySender(ownXPub, ownXPub + 32);
    signedBySender.insert(signedBySender.end(), receiverX, receiverX + 32);
    if (!sign(ownEd.get(), signedBySender, signature) || !cipher.apply(signature, 64))
        return fail("pair-verify: cannot sign");
    // Flipping a bit of the encrypted signature flips the same bit after decryption. The message
    // keeps its length and form, and only the signature check can fail.
    if (mode == Mode::BadSignature) signature[7] ^= 0x01;
    Bytes step2 = {0, 0, 0, 0};
    step2.insert(step2.end(), signature, signature + 64);
    // A refused pairing may bring no reply at all, so a second request follows at once instead of
    // a wait for the timeout. Without a teardown() in between, info is 1, pair-setup 2, the verify
    // steps 3 and 4 and the probe 5: a first reply numbered 4 means accepted, 5 refused.
    const int verifySeq = s.request("POST /pair-verify RTSP/1.0", step2, "application/octet-stream");
    // Replies come in order: when the probe's comes first, the verify went unanswered.
    const int probe = s.request("GET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0", Bytes{'v', 'o', 'l', 'u', 'm', 'e', '\r', '\n'},
                                "text/parameters");
    if (verifySeq < 0 || probe < 0 || !s.reply(reply, why)) return fail("pair-verify: " + why);
    if (reply.cseq == probe) return fail("pair-verify: the receiver refused the pairing");
    if (reply.cseq != verifySeq || reply.status != "RTSP/1.0 200 OK" || !reply.body.empty())
        return fail("pair-verify: unexpected reply");
    // The probe's own reply still has to be taken, or the next step would read it in place of its
    // own.
    if (!s.expect(probe, reply, why, "volume")) return fail(why);

    // The session, then the mirroring stream.
    Plist device(plist_new_dict());
    // The dictionary takes over each node set in it, so only the root needs an owner.
    plist_dict_set_item(device.get(), "deviceID", plist_new_string("8C:85:90:AA:BB:CC"));
    plist_dict_set_item(device.get(), "sessionUUID", plist_new_string("4D3F1E2A-5B6C-4D7E-8F90-A1B2C3D4E5F6"));
    plist_dict_set_item(device.get(), "timingPort", plist_new_uint(0));
    if (!s.expect(s.request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", toBinary(device.get()),
                            "application/x-apple-binary-plist"),
                  reply, why, "session setup"))
        return fail(why);
    Plist streams(plist_new_dict());
    // The array and the stream have no owner until they are set into streams below, so no early
    // return may come between.
    plist_t list = plist_new_array();
    plist_t stream = plist_new_dict();
    plist_dict_set_item(stream, "type", plist_new_uint(110));
    plist_array_append_item(list, stream);
    plist_dict_set_item(streams.get(), "streams", list);
    if (!s.expect(s.request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", toBinary(streams.get()),
                            "application/x-apple-binary-plist"),
                  reply, why, "stream setup"))
        return fail(why);
    Plist answer = fromBinary(reply.body);
    // A null at any stage passes through both helpers and ends as no port, including when the body
    // was no property list.
    const auto dataPort = uintItem(firstDict(answer.get(), "streams"), "dataPort");
    // The upper limit keeps the cast to uint16_t below from turning a larger number into some
    // other port.
    if (!dataPort || *dataPort == 0 || *dataPort > 65535) return fail("stream setup: no data port");
    if (!s.expect(s.request("RECORD rtsp://127.0.0.1/1 RTSP/1.0"), reply, why, "record")) return fail(why);

    // Kept in the session, so its destructor closes the socket whichever way this function ends.
    s.data = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(*dataPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s.data < 0 || ::connect(s.data, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail(std::string("data port: ") + std::strerror(errno));
    Bytes frame(16384);
    // A fixed pattern that repeats after 256 bytes: byte 37 is 259 modulo 256, which is 3.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
    for (size_t sent = 0; sent < kStreamBytes; sent += frame.size()) {
        if (!Session::sendAll(s.data, frame.data(), frame.size())) return fail("data port: the stream was refused");
        // Counted frame by frame, so that waitFor can watch the stream advance.
        setStatus([&](Status& st) { st.bytesStreamed += frame.size(); });
    }
    // Its reply shows that the receiver still answers after the stream, before the display
    // appears.
    if (!s.expect(s.request("POST /feedback RTSP/1.0"), reply, why, "feedback")) return fail(why);

    // The system now shows the AirPlay display, mirroring the main screen, and its sound output.
    ScreenSpec spec;
    spec.pixelWidth = static_cast<int32_t>(width);
    spec.pixelHeight = static_cast<int32_t>(height);
    spec.service = DisplayServiceKind::None;
    spec.name = kReceiverName;
    spec.label = "AIRPLAY";
    spec.modes = airPlayDisplayModes();
    for (DisplayId id : displays_.screenIds()) {
        auto other = displays_.screen(id);
        // Takes the first screen that is not itself a mirror. The new screen is not in the list
        // yet, so it cannot be chosen as its own source.
        if (other && other->mirrorOf == 0) {
            spec.mirrorOf = id;
            break;
        }
    }
    // Stored in the session at once, so endSession removes the display whatever happens next.
    s.screen = displays_.addScreen(spec);
    if (!s.screen) return fail("the AirPlay display could not be added");
    if (audio_.deviceId(SimAudio::kAirPlayDeviceName) == 0) {
        audio_.addDevice(SimAudio::kAirPlayDeviceName, false, true);
        s.addedAudio = true;
    }
    // Reported only now, so whoever waits for Streaming finds the display and the sound device in
    // place.
    setStatus([&](Status& st) {
        st.state = State::Streaming;
        st.screen = s.screen;
        ++st.sessionsStreamed;
    });

    // Until the receiver ends the session (a stop, a reset after a teardown)
    // or the sender is told to stop, replies are read and dropped.
    while (!s.stopping && s.reply(reply, why, 0)) {
    }
    // An end at this stage is the normal one and leaves lastFailure empty.
    endSession(session);
}

void SimAirPlaySender::endSession(const std::shared_ptr<Session>& session) {
    // Both are removed before Idle is reported and outside mutex_, so a waiter that sees Idle does
    // not find the old display still there.
    if (session->screen) displays_.removeScreen(session->screen);
    if (session->addedAudio) audio_.removeDevice(SimAudio::kAirPlayDeviceName);
    session->screen = 0;
    session->addedAudio = false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // A newer session may have taken the place when startSession's wait ran out; its state
        // must not be reset by the older one.
        if (session_ == session) {
            status_.state = State::Idle;
            status_.screen = 0;
            session_.reset();
        }
        // The running thread hands over its own handle here, as it cannot join itself;
        // joinFinished does that later from another thread.
        if (session->thread.joinable()) threads_.push_back(std::move(session->thread));
        // Set under the same lock as the status, so a waiter that sees it also sees the session
        // gone and its thread ready to be joined.
        session->finished = true;
    }
    changed_.notify_all();
}

}  // namespace os::sim
