// A peer that knows no code floods the Mac's device ports: it connects all
// five, sends STOP and keeps the five, again and again, from one address and
// from a new one every time. The engine runs as the application does, in a
// process of its own with the 256 descriptors a Mac application usually has;
// it stays within them, and a device from another address is served between
// the flood's rounds, while what the flood keeps is still open, and after it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/test_device.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDescriptorLimit = 256;
// Whatever a flood does, it never brings the engine near that limit: what
// the Mac keeps for devices is bounded far below it.
constexpr size_t kMostDescriptors = kDescriptorLimit / 2;
constexpr int kCyclesPerRound = 120;

size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = readdir(d))
            if (entry->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Whether the Mac has closed the device's connections (it closes all five at
// once), whatever it sent before that is still unread.
bool closedByMac(const TestDevice& device) {
    pollfd p{device.fd(CLIENT_SOCKET_CONTROL), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class KeptConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = enterPrivateNetwork();
        ASSERT_TRUE(why.empty()) << why;
        // The flood itself keeps hundreds of connections open.
        rlimit own{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
        own.rlim_cur = own.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
        host = std::make_unique<ChildProcess>(
            "/usr/bin/prlimit",
            std::vector<std::string>{"--nofile=" + std::to_string(kDescriptorLimit) + ":" +
                                         std::to_string(kDescriptorLimit),
                                     ENGINE_HOST_PATH, "--auto-connect", "1234"},
            std::vector<std::string>{"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string()});
        ASSERT_TRUE(host->started());
        ASSERT_TRUE(host->readUntil("ready", 30s)) << "the engine did not start";
    }
    void TearDown() override {
        flood.clear();
        if (!host) return;
        host->signal(SIGTERM);
        host->readUntil("cleanup result=", 30s);
        EXPECT_EQ(host->wait(30s), 0);
    }

    // The host prints a line for every notification; it must not wait for us.
    void drainHost() {
        while (host->readLine(1ms)) {
        }
    }
    void sample() {
        drainHost();
        most = std::max(most, openDescriptors(host->pid()));
    }

    // One cycle from the address: the five ports (they are closed while the
    // last cycle's session is there, and open again once its STOP is handled),
    // STOP and its answer; the five are kept. Those the Mac has closed are let go.
    void stopAndKeep(const std::string& from) {
        auto device = std::make_unique<TestDevice>(from);
        bool connected = false;
        for (int attempt = 0; attempt < 500 && !connected; ++attempt) {
            connected = device->connectAll();
            if (!connected) usleep(2000);
        }
        ASSERT_TRUE(connected) << "the ports did not open again for " << from;
        const auto reply = device->request(CLIENT_SOCKET_CONTROL, MIRVEL_MINOR_STOP);
        ASSERT_TRUE(reply) << "STOP unanswered";
        EXPECT_EQ(reply->payload, resultBytes(1, 0));
        flood.push_back(std::move(device));
        std::erase_if(flood, [](const auto& d) { return closedByMac(*d); });
        sample();
    }

    // A device at the Mac's own address confirms with the code, gets its
    // picture and stops, as the README's device does.
    void expectDeviceServed() {
        ChildProcess device(DEVICE_SIM_PATH, {"--code=1234", "--connect-retry-ms=20000", "probe", "connect", "describe",
                                              "confirm", "srv-info", "resolution", "start", "frames=3", "stop"});
        ASSERT_TRUE(device.started());
        // Its output is read as it comes, and the host's beside it.
        std::optional<int> status;
        for (int i = 0; i < 1200 && !(status = device.wait(50ms)); ++i) {
            while (device.readLine(1ms)) {
            }
            sample();
        }
        EXPECT_EQ(status, 0) << "the device was not served";
        sample();
    }

    TempDir home;
    std::unique_ptr<ChildProcess> host;
    std::vector<std::unique_ptr<TestDevice>> flood;
    size_t most = 0;
};

TEST_F(KeptConnectionsTest, StopAndKeepFloodsStayWithinTheDescriptorsAndADeviceIsServed) {
    struct Case {
        const char* name;
        std::string (*address)(int cycle);
    };
    const Case cases[] = {
        {"one address", [](int) { return std::string("127.0.0.9"); }},
        {"an address a cycle",
         [](int cycle) { return "127.1." + std::to_string(cycle / 250) + "." + std::to_string(cycle % 250 + 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int cycle = 0;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < kCyclesPerRound; ++i) {
                stopAndKeep(c.address(cycle++));
                if (HasFatalFailure()) return;
            }
            EXPECT_LE(most, kMostDescriptors) << "the engine came near its descriptor limit";
            // The flood's connections are still kept, as many as the Mac leaves it.
            EXPECT_FALSE(flood.empty());
            expectDeviceServed();
        }
        flood.clear();
    }
    EXPECT_LE(most, kMostDescriptors);
    std::cout << "the engine's descriptors: at most " << most << "\n";
}

}  // namespace
