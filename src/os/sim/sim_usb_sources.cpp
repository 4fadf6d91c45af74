/*
 * Feeds one simulated USB bus from two sources on a single thread: requests on a local socket, and
 * the host's udev events. start claims the socket, applies the interfaces already present and only
 * then starts the thread; run polls a wake pipe, the socket and the monitor; stop writes to the
 * pipe and joins. Both sources keep their own map of bus ids, so a request can detach only what a
 * request attached. Once the thread runs the maps are its own, which is why they carry no lock.
 * usbPlugRequest is the client's side of the line protocol that serve and answer handle.
 */
#include "sim_usb_sources.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace os::sim {
namespace {

using Clock = std::chrono::steady_clock;

// A client that neither finishes its request nor reads its answer in this
// time is left: the point serves one client at a time.
constexpr auto kClientTimeLimit = std::chrono::seconds(2);
// What a caller waits for the answer.
constexpr auto kRequestTimeLimit = std::chrono::seconds(5);
// Events taken from the monitor in one go; the rest wait for the next.
constexpr size_t kEventsAtOnce = 256;

// 0 once the deadline has passed, because poll takes a negative timeout as waiting without end.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// True also on a hang-up or error, which the caller's next send or recv then reports. After a
// signal the time left is worked out anew, so signals cannot stretch the wait.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, millisecondsUntil(deadline));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

bool writeAll(int fd, const std::string& text, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_DONTWAIT leaves the waiting to waitFor and its deadline even on a blocking socket;
        // MSG_NOSIGNAL turns the SIGPIPE of a departed reader into a plain error.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (!waitFor(fd, POLLOUT, deadline)) return false;
    }
    return true;
}

bool socketAddress(const std::filesystem::path& path, sockaddr_un& address) {
    const std::string text = path.string();
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating zero has to fit too: with Linux's 108 bytes a path may have 107.
    if (text.empty() || text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Keeps empty words: two tabs in a row give an empty word between them, and an empty line gives
// one empty word, so the result's first element always exists.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t tab = line.find('\t', from);
        out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return out;
        from = tab + 1;
    }
}

// udev returns null for what a device lacks, and a std::string must not be made from null.
std::string text(const char* s) { return s ? s : ""; }

// ---- udev ----

HostUsbEvent eventOf(udev_device* device, const char* action) {
    HostUsbEvent e;
    // An enumerated device carries no action of its own, so present passes "add"; one from the
    // monitor brings its own.
    e.action = text(action ? action : udev_device_get_action(device));
    e.devtype = text(udev_device_get_devtype(device));
    e.syspath = text(udev_device_get_syspath(device));
    // What the Mac calls an interface: its own string where the device gives
    // one, else its device's product; a removed device has neither any more.
    e.name = text(udev_device_get_sysattr_value(device, "interface"));
    if (e.name.empty()) {
        // The parent belongs to the child device and gets no unref of its own.
        udev_device* parent = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
        if (parent) e.name = text(udev_device_get_sysattr_value(parent, "product"));
    }
    // The last resort is the kernel's name, such as 1-2:1.0.
    if (e.name.empty()) e.name = text(udev_device_get_sysname(device));
    return e;
}

// Takes over the caller's references to both udev objects and drops them at its end.
class UdevUsbEvents final : public HostUsbEvents {
public:
    UdevUsbEvents(udev* context, udev_monitor* monitor) : udev_(context), monitor_(monitor) {}
    ~UdevUsbEvents() override {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }

    std::vector<HostUsbEvent> present() override {
        std::vector<HostUsbEvent> events;
        udev_enumerate* list = udev_enumerate_new(udev_);
        if (!list) return events;
        udev_enumerate_add_match_subsystem(list, "usb");
        udev_enumerate_add_match_property(list, "DEVTYPE", "usb_interface");
        if (udev_enumerate_scan_devices(list) >= 0) {
            udev_list_entry* entry = nullptr;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(list)) {
                if (events.size() >= HostUsbTranslator::kMaxPlugged) break;
                udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
                // The device may have been pulled out between the scan and this call.
                if (!device) continue;
                events.push_back(eventOf(device, "add"));
                udev_device_unref(device);
            }
        }
        udev_enumerate_unref(list);
        return events;
    }
    int fd() override { return udev_monitor_get_fd(monitor_); }
    std::vector<HostUsbEvent> take() override {
        std::vector<HostUsbEvent> events;
        // The cap returns control to run during a burst, so its wake pipe and socket get their
        // turn; the monitor's descriptor stays readable for what is left. A null device means
        // nothing waits.
        while (events.size() < kEventsAtOnce) {
            udev_device* device = udev_monitor_receive_device(monitor_);
            if (!device) break;
            events.push_back(eventOf(device, nullptr));
            udev_device_unref(device);
        }
        return events;
    }

private:
    udev* udev_;
    udev_monitor* monitor_;
};

}  // namespace

std::unique_ptr<HostUsbEvents> openHostUsbEvents(std::string* why, const std::filesystem::path& sysfs) {
    const auto fail = [&](const char* reason) -> std::unique_ptr<HostUsbEvents> {
        if (why) *why = reason;
        return nullptr;
    };
    std::error_code ec;
    if (!std::filesystem::is_directory(sysfs / "bus/usb", ec)) return fail("this computer has no USB bus");
    udev* context = udev_new();
    if (!context) return fail("udev cannot be used");
    // "udev" as the source gives events after udev's rules have run, rather than raw from the
    // kernel.
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (!monitor) {
        udev_unref(context);
        return fail("udev's monitor cannot be made");
    }
    // Receiving begins before present can be called, so an interface plugged in meanwhile is
    // reported twice rather than missed; apply drops the second report.
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        udev_monitor_unref(monitor);
        udev_unref(context);
        return fail("udev's monitor does not receive");
    }
    // Taken only when readable, but never waited on past what is there.
    const int fd = udev_monitor_get_fd(monitor);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::make_unique<UdevUsbEvents>(context, monitor);
}

void HostUsbTranslator::apply(const HostUsbEvent& event) {
    if (event.syspath.empty()) return;
    if (event.action == "add" && event.devtype == "usb_interface") {
        // A second "add" for a known path would make a second bus device and lose the first one's
        // id.
        if (plugged_.count(event.syspath) || plugged_.size() >= kMaxPlugged) return;
        const std::string name = event.name.substr(0, SimUsbSources::kMaxName);
        plugged_[event.syspath] = bus_.attach(name, {name});
        return;
    }
    if (event.action != "remove") return;
    // A device's removal takes the interfaces below it, should theirs not come.
    const std::string below = event.syspath + "/";
    for (auto it = plugged_.begin(); it != plugged_.end();) {
        // The slash in below keeps neighbours apart: removing .../1-2 takes .../1-2/1-2:1.0 but
        // not .../1-20/1-20:1.0.
        if (it->first == event.syspath || it->first.rfind(below, 0) == 0) {
            bus_.detach(it->second);
            it = plugged_.erase(it);
        } else {
            ++it;
        }
    }
}

// Sends one line and reads until the point closes the connection, which alone marks the answer's
// end. A point that closes without a word gives an empty string, not nullopt; an "error ..." line
// is returned as an answer too.
std::optional<std::string> usbPlugRequest(const std::filesystem::path& socket, const std::vector<std::string>& request,
                                          std::string* error) {
    const auto fail = [&](const std::string& why) -> std::optional<std::string> {
        if (error) *error = why;
        return std::nullopt;
    };
    std::string line;
    for (const auto& word : request) {
        if (word.find_first_of("\t\n") != std::string::npos) return fail("a word holds a tab or a line feed");
        line += (line.empty() ? "" : "\t") + word;
    }
    line += '\n';
    // The line feed counts: 4095 bytes of words and tabs fit.
    if (line.size() > SimUsbSources::kMaxRequest) return fail("the request is too long");
    sockaddr_un address;
    if (!socketAddress(socket, address)) return fail("the plug-in point's path does not fit a local socket");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, since close may change errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        return fail("no application listens at " + socket.string() + ": " + why);
    }
    const auto deadline = Clock::now() + kRequestTimeLimit;
    std::string answer;
    bool ok = writeAll(fd, line, deadline);
    while (ok) {
        if (!waitFor(fd, POLLIN, deadline)) {
            ok = false;
            break;
        }
        char chunk[1024];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            ok = false;
            break;
        }
        // Far above the longest list: 127 devices at up to 154 bytes a line, plus the "ok" line,
        // make 19561 bytes.
        if (answer.size() + static_cast<size_t>(n) > 64 * 1024) {
            ok = false;
            break;
        }
        answer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok) return fail("the application did not answer in time");
    return answer;
}

SimUsbSources::SimUsbSources(SimUsbBus& bus) : bus_(bus), host_(bus) {}

// The thread uses this object's members, and destroying a joinable std::thread ends the process.
SimUsbSources::~SimUsbSources() { stop(); }

bool SimUsbSources::start(const std::filesystem::path& plugSocket, std::unique_ptr<HostUsbEvents> host,
                          std::string* why) {
    const auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        return false;
    };
    if (thread_.joinable()) return fail("already started");
    sockaddr_un address;
    if (!socketAddress(plugSocket, address)) return fail("the path does not fit a local socket");
    std::error_code ec;
    // A failure here is left to bind, which reports the missing folder.
    std::filesystem::create_directories(plugSocket.parent_path(), ec);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::strerror(errno));
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return fail(std::strerror(errno));
    // Another application of this user serves the point: it stays theirs. A
    // point that nobody answers was left by one that ended.
    if (::connect(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fail("another application serves " + plugSocket.string());
    ::close(listener_);
    std::filesystem::remove(plugSocket, ec);
    // Not blocking, because a client may have gone between poll and accept4, and run must not hang
    // there.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) return fail(std::strerror(errno));
    // Only the user plugs devices into the user's Mac: the socket's file is
    // made with the mode of the socket (and the process's umask stays as the
    // other threads have it).
    ::fchmod(listener_, 0600);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(plugSocket.c_str(), 0600) != 0 || ::listen(listener_, 8) != 0)
        return fail(plugSocket.string() + ": " + std::strerror(errno));
    socketPath_ = plugSocket;
    events_ = std::move(host);
    // Still before the thread exists, so host_ is not used by two threads at once.
    if (events_)
        for (const auto& event : events_->present()) host_.apply(event);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
        events_.reset();
        return fail(e.what());
    }
    return true;
}

// Does nothing before start or on a second call. Devices plugged in stay on the bus, since nothing
// here detaches them.
void SimUsbSources::stop() {
    if (!thread_.joinable()) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    // Joined before the descriptors close, else run could poll a number that has meanwhile been
    // given to another file.
    thread_.join();
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
        ::close(*fd);
        *fd = -1;
    }
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);
}

void SimUsbSources::run() {
    for (;;) {
        // Without host events the third descriptor is -1, which poll skips.
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {events_ ? events_->fd() : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at first, so stop does not wait for events or clients that became ready at the
        // same time.
        if (fds[0].revents) return;
        if (fds[2].revents & POLLIN)
            for (const auto& event : events_->take()) host_.apply(event);
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                // Holds up host events and stop until the client is done, about two seconds at
                // most.
                serve(client);
                ::close(client);
            }
        }
    }
}

void SimUsbSources::serve(int client) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel names the peer's user; any other user is dropped without an answer, root included
    // unless the application runs as root.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) return;
    const auto deadline = Clock::now() + kClientTimeLimit;
    std::string request;
    while (request.find('\n') == std::string::npos) {
        // Checked before each read of up to 1024 bytes, so at most 5120 bytes are ever held.
        if (request.size() > kMaxRequest) {
            writeAll(client, "error the request is too long\n", deadline);
            return;
        }
        if (!waitFor(client, POLLIN, deadline)) return;
        char chunk[1024];
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return;
        }
        request.append(chunk, static_cast<size_t>(n));
    }
    // Cuts off the line feed and whatever followed it: one request a connection.
    request.erase(request.find('\n'));
    writeAll(client, answer(request), deadline);
}

std::string SimUsbSources::answer(const std::string& request) {
    const auto w = words(request);
    if (w[0] == "attach") {
        if (w.size() < 2 || w[1].empty()) return "error attach needs a device name\n";
        // Cannot wrap, as two words are certain by now. The words attach, Pad, A and B count as 2
        // interfaces.
        if (w.size() - 2 > kMaxInterfaces) return "error more than 32 interfaces\n";
        for (size_t i = 1; i < w.size(); ++i)
            if (w[i].size() > kMaxName) return "error a name is longer than 127 bytes\n";
        // Each device stays on the bus, and in the engine's watch, until it is
        // pulled out: a client that only plugs in has no more than a bus holds.
        if (plugged_.size() >= kMaxDevices) return "error 127 devices are plugged in here already; detach one first\n";
        const std::vector<std::string> interfaces(w.begin() + 2, w.end());
        // A device without interfaces of its own names one after itself.
        const uint32_t id = bus_.attach(w[1], interfaces.empty() ? std::vector<std::string>{w[1]} : interfaces);
        plugged_[id] = w[1];
        return "attached id=" + std::to_string(id) + "\n";
    }
    if (w[0] == "detach") {
        // Nine digits reach 999999999, which fits uint32_t, so stoul cannot throw and the cast
        // loses nothing; ten could pass 4294967295.
        if (w.size() != 2 || w[1].empty() || w[1].size() > 9 || w[1].find_first_not_of("0123456789") != std::string::npos)
            return "error detach needs a device id\n";
        const auto id = static_cast<uint32_t>(std::stoul(w[1]));
        // Ids of host devices exist on the bus but not in plugged_, so they are refused here.
        if (!plugged_.count(id) || !bus_.detach(id)) return "error no device " + w[1] + " was plugged in here\n";
        plugged_.erase(id);
        return "detached id=" + w[1] + "\n";
    }
    if (w[0] == "list" && w.size() == 1) {
        std::string all;
        for (const auto& [id, name] : plugged_) all += "device id=" + std::to_string(id) + " name=" + name + "\n";
        return all + "ok\n";
    }
    return "error unknown request; attach, detach or list\n";
}

}  // namespace os::sim
