// An Android device behind a stand-in for the adb tool, for tests of the
// Android link without a device: the tool's commands are answered in-process
// (the listing shows the device, a forwarding makes the device listen on the
// forwarded local port itself), and the Mac's connections to the device's
// ports are taken over by a TestDevice. Every command is recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/sim/sim_machine.h"
#include "support/test_device.h"

class FakeAdbDevice {
public:
    explicit FakeAdbDevice(std::string serial, std::string state = "device")
        : serial_(std::move(serial)), state_(std::move(state)) {
        calls_->device = this;
        os::sim::simMachine().processes().setHandler("adb", [calls = calls_](const os::ProcessRequest& r) {
            {
                std::lock_guard<std::mutex> g(calls->mutex);
                if (!calls->device) return done(false);
                ++calls->running;
            }
            const os::ProcessResult result = calls->device->answer(r);
            std::lock_guard<std::mutex> g(calls->mutex);
            if (--calls->running == 0) calls->idle.notify_all();
            return result;
        });
    }
    ~FakeAdbDevice() {
        os::sim::simMachine().configure("adb_on_path", "none");
        {
            std::unique_lock<std::mutex> g(calls_->mutex);
            calls_->device = nullptr;
            calls_->idle.wait(g, [&] { return calls_->running == 0; });
        }
        std::lock_guard<std::mutex> g(mutex_);
        for (auto& [local, f] : forwards_)
            if (f.listener >= 0) ::close(f.listener);
    }
    FakeAdbDevice(const FakeAdbDevice&) = delete;
    FakeAdbDevice& operator=(const FakeAdbDevice&) = delete;

    void setState(const std::string& state) {
        std::lock_guard<std::mutex> g(mutex_);
        state_ = state;
    }
    void unplug() { setState(""); }
    // More lines of the listing, each a usable device whose forwardings the
    // tool refuses (a serial may come more than once).
    void listAlso(std::vector<std::string> serials) {
        std::lock_guard<std::mutex> g(mutex_);
        others_ = std::move(serials);
    }
    // Forwardings to this device port fail from now on.
    void refuseForwardsTo(uint32_t remotePort) {
        std::lock_guard<std::mutex> g(mutex_);
        refused_.insert(remotePort);
    }

    // The next n listings fail, as with a server that does not answer.
    void failListings(int n) {
        std::lock_guard<std::mutex> g(mutex_);
        failingListings_ = n;
    }

    // Forwardings to this device port lead nowhere from now on: the Mac's
    // connection through them is refused.
    void deafTo(uint32_t remotePort) {
        std::lock_guard<std::mutex> g(mutex_);
        deaf_.insert(remotePort);
    }

    // Waits for a forwarding to remotePort and the Mac's connection through it,
    // which device then holds as role.
    bool accept(uint32_t remotePort, TestDevice& device, int role,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int listener = -1;
            {
                std::lock_guard<std::mutex> g(mutex_);
                for (auto& [local, f] : forwards_)
                    if (f.remote == remotePort && !f.taken) {
                        f.taken = true;
                        listener = f.listener;
                    }
            }
            if (listener < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{listener, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) return false;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return false;
            device.adopt(role, fd);
            return true;
        }
        return false;
    }

    // Forwardings made and not removed, by the device port they lead to.
    std::multiset<uint32_t> forwardedPorts() {
        std::lock_guard<std::mutex> g(mutex_);
        std::multiset<uint32_t> ports;
        for (const auto& [local, f] : forwards_) ports.insert(f.remote);
        return ports;
    }
    std::vector<std::vector<std::string>> commands() {
        std::lock_guard<std::mutex> g(mutex_);
        return commands_;
    }
    size_t countCommands(const std::string& first) {
        size_t n = 0;
        for (const auto& c : commands())
            if (!c.empty() && c[0] == first) ++n;
        return n;
    }

private:
    struct Forward {
        uint32_t remote = 0;
        int listener = -1;
        bool taken = false;
    };

    static os::ProcessResult done(bool ok, std::string out = {}) {
        os::ProcessResult r;
        r.started = true;
        r.exitStatus = ok ? 0 : 1;
        r.out = std::move(out);
        return r;
    }
    static int listenOn(uint32_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static uint32_t portOf(const std::string& arg) {
        return arg.rfind("tcp:", 0) == 0 ? static_cast<uint32_t>(std::stoul(arg.substr(4))) : 0;
    }

    os::ProcessResult answer(const os::ProcessRequest& r) {
        std::lock_guard<std::mutex> g(mutex_);
        commands_.push_back(r.args);
        const auto& a = r.args;
        if (a.size() == 1 && a[0] == "devices") {
            if (failingListings_ > 0) {
                --failingListings_;
                return done(false);
            }
            std::string out = "List of devices attached\n";
            if (!state_.empty()) out += serial_ + "\t" + state_ + "\n";
            for (const auto& other : others_) out += other + "\tdevice\n";
            return done(true, out + "\n");
        }
        if (a.size() == 5 && a[0] == "-s" && a[2] == "forward" && a[3] == "--remove") {
            const auto it = forwards_.find(portOf(a[4]));
            if (a[1] != serial_ || it == forwards_.end()) return done(false);
            if (it->second.listener >= 0) ::close(it->second.listener);
            forwards_.erase(it);
            return done(true);
        }
        if (a.size() == 5 && a[0] == "-s" && a[2] == "forward") {
            const uint32_t local = portOf(a[3]), remote = portOf(a[4]);
            if (a[1] != serial_ || state_ != "device" || refused_.count(remote) || forwards_.count(local))
                return done(false);
            const int fd = deaf_.count(remote) ? -1 : listenOn(local);
            if (fd < 0 && !deaf_.count(remote)) return done(false);
            forwards_[local] = Forward{remote, fd, fd < 0};
            return done(true);
        }
        return done(true, a.size() == 1 && a[0] == "version" ? "Android Debug Bridge version 1.0.41\n" : "");
    }

    // The tool's runs under way: an engine thread may have taken the handler
    // just before the destructor replaced it, and it answers only while the
    // stand-in is there.
    struct Calls {
        std::mutex mutex;
        std::condition_variable idle;
        FakeAdbDevice* device = nullptr;
        int running = 0;
    };

    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    std::mutex mutex_;
    std::string serial_;
    std::string state_;
    std::vector<std::string> others_;
    std::set<uint32_t> refused_;
    std::set<uint32_t> deaf_;
    int failingListings_ = 0;
    std::map<uint32_t, Forward> forwards_;  // by local port
    std::vector<std::vector<std::string>> commands_;
};
