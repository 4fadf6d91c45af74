// Where a running application's simulated USB bus gets its devices: the
// plug-in point that sim-usb talks to, and this computer's own USB bus as
// udev's monitor reports it, here with a stand-in for the monitor. A machine
// without a USB bus has no host events, and the rest runs without them.
#include "os/sim/sim_usb_sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "os/sim/sim_usb.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using os::sim::HostUsbEvent;

// The interfaces on the bus, by name, as the IOKit's clients see them.
std::multiset<std::string> interfaces(os::sim::SimUsbBus& bus) {
    // Each call registers afresh and reads the iterator that comes with the registration, which
    // holds the interfaces present at that moment. The result is a snapshot, and the callback for
    // later arrivals can stay empty.
    const auto port = bus.notificationPortCreate();
    os::IOObjectHandle iterator = 0;
    bus.addMatchingNotification(port, os::kIOFirstMatchNotification, "IOUSBInterface",
                                [](void*, os::IOObjectHandle) {}, nullptr, &iterator);
    // A multiset, so that an interface plugged in twice by mistake shows up as two equal names.
    std::multiset<std::string> names;
    // The handle 0 marks the end of the iterator.
    while (const os::IOObjectHandle service = bus.iteratorNext(iterator)) {
        std::string name;
        bus.registryEntryName(service, name);
        names.insert(name);
    }
    bus.release(iterator);
    return names;
}

// udev's monitor as a test plays it: the events pushed come out of take(),
// and its descriptor is readable while they wait.
class StandInEvents final : public os::sim::HostUsbEvents {
public:
    // These events are handed out by present() and do not go through the pipe, as they stand for
    // what was plugged in before anyone listened.
    explicit StandInEvents(std::vector<HostUsbEvent> present) : present_(std::move(present)) {
        // Non-blocking, so that the read loop in take() ends when the pipe is empty instead of
        // waiting for the next push.
        EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    }
    ~StandInEvents() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    void push(std::vector<HostUsbEvent> events) {
        {
            // The events are stored before the byte is written, so whoever is woken by the
            // descriptor finds them there.
            std::lock_guard<std::mutex> g(mutex_);
            waiting_.insert(waiting_.end(), events.begin(), events.end());
        }
        // One byte for a push, however many events it brings; the byte only makes the descriptor
        // readable.
        const char byte = 1;
        EXPECT_EQ(::write(pipe_[1], &byte, 1), 1);
    }
    std::vector<HostUsbEvent> present() override { return present_; }
    int fd() override { return pipe_[0]; }
    std::vector<HostUsbEvent> take() override {
        // The pipe is emptied before the events are taken. A push in between then costs one extra
        // wake-up at most. The other way round, its byte could be swallowed while its events
        // stayed behind unnoticed.
        char bytes[64];
        while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
        }
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<HostUsbEvent> all(waiting_.begin(), waiting_.end());
        waiting_.clear();
        return all;
    }

private:
    std::vector<HostUsbEvent> present_;
    int pipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::deque<HostUsbEvent> waiting_;
};

// An interface's path is its device's path with a further part, such as /1-1:1.0, so the removal
// of a device can be matched to its interfaces by path.
const std::string kPhone = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
const std::string kKeyboard = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";

TEST(SimUsbSourcesTest, TheHostsInterfacesComeAndGoWithTheirDevices) {
    os::sim::SimUsbBus bus;
    os::sim::SimUsbSources sources(bus);
    auto events = std::make_unique<StandInEvents>(
        std::vector<HostUsbEvent>{{"add", "usb_interface", kPhone + "/1-1:1.0", "ADB Interface"}});
    // Ownership passes to the sources in start(), so the test keeps a reference to go on pushing
    // events.
    StandInEvents& monitor = *events;
    TempDir dir;
    std::string why;
    ASSERT_TRUE(sources.start(dir.path() / "sim-usb", std::move(events), &why)) << why;
    // Checked without waiting: what was present must be on the bus by the time start() returns.
    EXPECT_EQ(interfaces(bus), std::multiset<std::string>{"ADB Interface"});
    struct Step {
        const char* label;
        std::vector<HostUsbEvent> events;
        // The whole content of the bus after the step. The steps build on each other, so their
        // order matters.
        std::multiset<std::string> after;
    };
    // Longer than kMaxName, so the bus is expected to show just its first kMaxName characters.
    const std::string longName(300, 'n');
    // When the phone is removed, the keyboard's interface is gone already and both of the phone's
    // go with it, hence the empty set. The last step then shows one interface, as the event
    // without a path is dropped.
    const Step steps[] = {
        {"a device's own arrival adds nothing, its interfaces do",
         {{"add", "usb_device", kPhone, "Pixel 7"}, {"add", "usb_interface", kPhone + "/1-1:1.1", "MTP"}},
         {"ADB Interface", "MTP"}},
        {"an interface told of twice, or bound to a driver, is still one",
         {{"add", "usb_interface", kPhone + "/1-1:1.1", "MTP"},
          {"bind", "usb_interface", kPhone + "/1-1:1.1", "MTP"},
          {"add", "usb_interface", kKeyboard + "/1-2:1.0", "Pixel 7"}},
         {"ADB Interface", "MTP", "Pixel 7"}},
        {"an interface's removal", {{"remove", "usb_interface", kKeyboard + "/1-2:1.0", ""}}, {"ADB Interface", "MTP"}},
        {"a device's removal takes its interfaces", {{"remove", "usb_device", kPhone, ""}}, {}},
        {"an event without a path, and a name too long for the Mac",
         {{"add", "usb_interface", "", "lost"}, {"add", "usb_interface", kKeyboard + "/1-2:1.1", longName}},
         {longName.substr(0, os::sim::SimUsbSources::kMaxName)}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        monitor.push(step.events);
        // The pushed events are picked up by the sources in their own time, so the bus is asked
        // repeatedly until it fits.
        EXPECT_TRUE(eventually([&] { return interfaces(bus) == step.after; }));
    }
    sources.stop();
}

// What the point answers to bytes sent as they are; the connection is shut for
// writing after them when close is set.
std::string raw(const std::filesystem::path& socket, const std::string& bytes, bool close) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first: the copy below leaves out the last byte of the path, which thus stays a
    // terminator.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "no connection";
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Shuts the writing side alone, so the point sees the end of the request while its answer can
    // still be read.
    if (close) ::shutdown(fd, SHUT_WR);
    std::string answer;
    // Reads until the point closes the connection, an error comes or 10 seconds pass in silence;
    // the count of rounds bounds an endless answer.
    for (int i = 0; i < 100; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        char chunk[256];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

TEST(SimUsbSourcesTest, ThePlugInPointPlugsInPullsOutAndRefusesWhatDoesNotFit) {
    os::sim::SimUsbBus bus;
    os::sim::SimUsbSources sources(bus);
    TempDir dir;
    // The test does not create the directory "run", so start() has to.
    const auto socket = dir.path() / "run" / "sim-usb";
    std::string why;
    // Without host events the plug-in point works alone.
    ASSERT_TRUE(sources.start(socket, nullptr, &why)) << why;
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    // Reading and writing for the owner and nothing for others, so other ordinary users cannot
    // connect.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A request that fails to get through turns into text as well, so the comparison that fails
    // shows the reason.
    const auto ask = [&](const std::vector<std::string>& words) {
        std::string error;
        return os::sim::usbPlugRequest(socket, words, &error).value_or("unreachable: " + error);
    };

    EXPECT_EQ(ask({"attach", "Phone", "ADB Interface", "MTP Interface"}), "attached id=1\n");
    // Without interfaces of its own, a device gets one that bears its name, which is why "Mouse"
    // is among the interfaces below.
    EXPECT_EQ(ask({"attach", "Mouse"}), "attached id=2\n");
    EXPECT_EQ(interfaces(bus), (std::multiset<std::string>{"ADB Interface", "MTP Interface", "Mouse"}));
    EXPECT_EQ(ask({"list"}), "device id=1 name=Phone\ndevice id=2 name=Mouse\nok\n");

    // Whatever does not fit is refused, and the point serves the next request all the same.
    const std::string tooLong(128, 'x');
    std::vector<std::string> manyInterfaces{"attach", "Hub"};
    // One more than allowed; the limit is 32, as the label of the case tells.
    manyInterfaces.insert(manyInterfaces.end(), os::sim::SimUsbSources::kMaxInterfaces + 1, "i");
    struct Refused {
        const char* label;
        std::vector<std::string> words;
    };
    for (const Refused& r : {Refused{"unknown verb", {"unplug", "1"}}, Refused{"no name", {"attach"}},
                             Refused{"empty name", {"attach", ""}}, Refused{"long name", {"attach", tooLong}},
                             Refused{"long interface", {"attach", "Phone", tooLong}},
                             Refused{"33 interfaces", manyInterfaces}, Refused{"not a number", {"detach", "one"}},
                             Refused{"a number too large", {"detach", "99999999999"}},
                             Refused{"never plugged in here", {"detach", "7"}}}) {
        const std::string answer = ask(r.words);
        // rfind from position 0 can match only at the start, so this asks whether the answer
        // begins with "error ".
        EXPECT_EQ(answer.rfind("error ", 0), 0u) << r.label << ": " << answer;
    }
    // The request is neither ended nor shut, so the point must refuse it by its length instead of
    // waiting for the rest.
    EXPECT_EQ(raw(socket, std::string(5000, 'a'), false).rfind("error the request is too long", 0), 0u);
    EXPECT_EQ(raw(socket, "attach\tHalf a line", true), "") << "a request cut short is not carried out";
    EXPECT_EQ(raw(socket, "", false), "") << "a client that says nothing is let go";
    // The same list as before, so none of the refused or broken requests left a device behind.
    EXPECT_EQ(ask({"list"}), "device id=1 name=Phone\ndevice id=2 name=Mouse\nok\n");

    EXPECT_EQ(ask({"detach", "1"}), "detached id=1\n");
    // Detaching the phone takes both of its interfaces, not just one.
    EXPECT_EQ(interfaces(bus), std::multiset<std::string>{"Mouse"});

    // The point stays the running application's; one left behind is taken over.
    os::sim::SimUsbSources second(bus);
    EXPECT_FALSE(second.start(socket, nullptr, &why));
    // The failed start must not have removed or replaced the socket of the one still running.
    EXPECT_EQ(ask({"list"}), "device id=2 name=Mouse\nok\n");
    sources.stop();
    EXPECT_FALSE(std::filesystem::exists(socket));
    const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    // Binding creates the socket's file and closing does not remove it, which leaves what an
    // application that ended abruptly leaves: a path with nobody listening.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(stale);
    EXPECT_TRUE(second.start(socket, nullptr, &why)) << why;
    EXPECT_EQ(ask({"attach", "Phone", "ADB Interface"}).rfind("attached id=", 0), 0u);
}

// Clients that only plug devices in, several at once, and a host whose bus
// reports more interfaces than the Mac follows: neither source plugs in more
// than its limit, a device plugged in before is pulled out all the same, and
// the place it leaves is the next device's.
TEST(SimUsbSourcesTest, NeitherSourcePlugsInMoreThanItsLimit) {
    os::sim::SimUsbBus bus;
    os::sim::SimUsbSources sources(bus);
    auto events = std::make_unique<StandInEvents>(std::vector<HostUsbEvent>{});
    StandInEvents& monitor = *events;
    TempDir dir;
    const auto socket = dir.path() / "sim-usb";
    std::string why;
    ASSERT_TRUE(sources.start(socket, std::move(events), &why)) << why;
    const auto ask = [&](const std::vector<std::string>& words) {
        std::string error;
        return os::sim::usbPlugRequest(socket, words, &error).value_or("unreachable: " + error);
    };
    // Takes one of the places, so the clients below can fill kDevices - 1.
    ASSERT_EQ(ask({"attach", "Phone", "ADB Interface"}), "attached id=1\n");

    constexpr size_t kDevices = os::sim::SimUsbSources::kMaxDevices;
    // With the 127 devices named in the refusal below, each client asks 63 times, 252 requests in
    // all for 126 free places, so 126 are refused.
    constexpr size_t kClients = 4, kEach = kDevices / 2;
    std::atomic<size_t> attached{0}, refused{0};
    std::vector<std::thread> clients;
    for (size_t c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            for (size_t i = 0; i < kEach; ++i) {
                // An answer of any other kind is counted in neither total, so the sums below would
                // not come out.
                const std::string answer = ask({"attach", "Stick", "Storage"});
                if (answer.rfind("attached id=", 0) == 0)
                    ++attached;
                else if (answer == "error 127 devices are plugged in here already; detach one first\n")
                    ++refused;
            }
        });
    for (auto& client : clients) client.join();
    EXPECT_EQ(attached, kDevices - 1);
    EXPECT_EQ(refused, kClients * kEach - (kDevices - 1));
    EXPECT_EQ(interfaces(bus).count("Storage"), kDevices - 1);
    // The limit holds for attaching alone: with all places taken, a device can still be detached,
    // and that frees a place.
    EXPECT_EQ(ask({"detach", "1"}), "detached id=1\n");
    EXPECT_EQ(ask({"attach", "Phone", "ADB Interface"}).rfind("attached id=", 0), 0u);
    // One means that the first phone's interface went and the new one's came.
    EXPECT_EQ(interfaces(bus).count("ADB Interface"), 1u);

    // The host's interfaces have a limit of their own: they are expected to reach it while the
    // plug-in point is full.
    constexpr size_t kHost = os::sim::HostUsbTranslator::kMaxPlugged;
    const auto hostInterface = [](size_t i) { return kPhone + "/1-1:1." + std::to_string(i); };
    std::vector<HostUsbEvent> arrivals;
    // The last 100 arrivals are beyond the limit and must be left out. Each has its own path, so
    // none counts as a repeat.
    for (size_t i = 0; i < kHost + 100; ++i) arrivals.push_back({"add", "usb_interface", hostInterface(i), "Host"});
    monitor.push(arrivals);
    EXPECT_TRUE(eventually([&] { return interfaces(bus).count("Host") == kHost; }));
    // The removal comes first and frees a place. The interface added then was among those left out
    // before, so being turned away must not mark its path as known.
    monitor.push({{"remove", "usb_interface", hostInterface(0), ""}, {"add", "usb_interface", hostInterface(kHost), "Last"}});
    EXPECT_TRUE(eventually([&] { return interfaces(bus).count("Last") == 1; }));
    // One "Host" fewer and one "Last" more: the total is still kHost.
    EXPECT_EQ(interfaces(bus).count("Host"), kHost - 1);
    sources.stop();
}

TEST(SimUsbSourcesTest, AComputerWithoutAUsbBusHasNoHostEvents) {
    TempDir sysfs;
    std::filesystem::create_directories(sysfs.path() / "bus/pci");
    std::string why;
    EXPECT_EQ(os::sim::openHostUsbEvents(&why, sysfs.path()), nullptr);
    EXPECT_EQ(why, "this computer has no USB bus");
}

}  // namespace
