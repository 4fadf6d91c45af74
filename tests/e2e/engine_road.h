// What the end-to-end tests of the engine share: engine-host (the engine run
// as the application runs it, printing its notifications) and device-sim (the
// device) as programs in a network of the test's own, with a home folder of
// the test's own; and the peers of the roads over adb, the USB multiplexing
// service and an XMPP account.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/private_network.h"
#include "support/prosody_server.h"
#include "support/temp_dir.h"

class EngineRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = enterPrivateNetwork();
        ASSERT_TRUE(why.empty()) << why;
    }
    void TearDown() override {
        if (host_) {
            host_->send("quit");
            host_->readUntil("cleanup result=");
            host_->wait();
        }
    }

    static std::string noti(int client, const std::string& subType) {
        return "noti client=" + std::to_string(client) +
               " type=NUVARI_NOTI_TYPE_INITIALIZE subtype=NUVARI_NOTI_SUBTYPE_INITIALIZE_" + subType +
               " size=0 data=-";
    }

    std::vector<std::string> env() const {
        return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                "XDG_CONFIG_HOME=" + (home / "config").string()};
    }
    ChildProcess& startHost(const std::vector<std::string>& args) {
        host_ = std::make_unique<ChildProcess>(ENGINE_HOST_PATH, args, env());
        EXPECT_EQ(host_->readLine(), "startup result=0");
        EXPECT_EQ(host_->readLine(), "settings result=0");
        EXPECT_EQ(host_->readLine(), "ready");
        return *host_;
    }
    std::unique_ptr<ChildProcess> startDevice(const std::vector<std::string>& args) {
        return std::make_unique<ChildProcess>(DEVICE_SIM_PATH, args, env());
    }
    // Runs the device to its end: its exit status, every line it printed kept in lines.
    static std::optional<int> finish(ChildProcess& device, std::vector<std::string>& lines) {
        for (int i = 0; i < 10000; ++i) {
            auto line = device.readLine(std::chrono::seconds(30));
            if (!line) break;
            lines.push_back(*line);
        }
        const auto status = device.wait();
        if (status != 0) {
            std::string all;
            for (const auto& l : lines) all += "\n  " + l;
            ADD_FAILURE() << "device-sim said:" << all;
        }
        return status;
    }
    std::optional<int> runDevice(const std::vector<std::string>& args, std::vector<std::string>* printed = nullptr) {
        auto device = startDevice(args);
        std::vector<std::string> lines;
        const auto status = finish(*device, lines);
        if (printed) *printed = lines;
        return status;
    }
    // The host's lines up to and including the first that starts with prefix.
    std::vector<std::string> hostUntil(const std::string& prefix) {
        return hostUntilLine([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, prefix);
    }
    // The host's lines up to and including the first that holds text.
    std::vector<std::string> hostUntilText(const std::string& text) {
        return hostUntilLine([&](const std::string& line) { return line.find(text) != std::string::npos; }, text);
    }
    std::vector<std::string> hostUntilLine(const std::function<bool(const std::string&)>& last, const std::string& what) {
        std::vector<std::string> seen;
        for (int i = 0; i < 1000; ++i) {
            auto line = host_->readLine();
            if (!line) {
                ADD_FAILURE() << "engine-host never printed " << what;
                break;
            }
            seen.push_back(*line);
            if (last(*line)) break;
        }
        return seen;
    }
    // Reads the device's lines up to the one that starts with prefix.
    static bool reached(ChildProcess& device, const std::string& prefix) {
        return device.readUntil(prefix, std::chrono::seconds(30)).has_value();
    }
    // The engine's description of a session, as engine-host prints it.
    std::string client(int id) {
        host_->send("client " + std::to_string(id));
        return host_->readUntil("client id=").value_or("");
    }
    static size_t count(const std::vector<std::string>& lines, const std::string& line) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // A device over USB, serving its port N at N + kUsbDeviceOffset as the
    // link's peers (the fake adb daemon, the stand-in multiplexing service)
    // reach it.
    static constexpr int kUsbDeviceOffset = 20000;
    std::unique_ptr<ChildProcess> startUsbSideDevice(const std::string& name, const std::vector<std::string>& steps) {
        return startDevice(with({"--usb-port=" + std::to_string(5110 + kUsbDeviceOffset), "--confirm-timeout-ms=20000",
                                 "--name=" + name},
                                steps));
    }
    // The arguments of a, then those of b.
    static std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    TempDir home;
    std::unique_ptr<ChildProcess> host_;
};

#if defined(ADB_PATH) && defined(PYTHON_PATH) && defined(FAKE_ADBD_PATH)
// The Android road over USB: the real adb tool and its server (on a port of
// the test's own, with a home folder of the test's own) reach a fake device
// daemon (tests/peers/fake_adbd.py) that bridges every stream the engine
// opens to device-sim, which serves its ports as an Android device does.
class AdbRoadTest : public EngineRoadTest {
protected:
    static constexpr const char* kServerPort = "25037";
    static constexpr int kDaemonPort = 25555;
    static inline const std::string kSerial = "127.0.0.1:" + std::to_string(kDaemonPort);

    void SetUp() override {
        EngineRoadTest::SetUp();
        if (HasFatalFailure()) return;
        // Every adb of this test, the engine's included, talks to this server only,
        // which keeps its log in the temporary folder: the test's own.
        setenv("ANDROID_ADB_SERVER_PORT", kServerPort, 1);
        setenv("HOME", home.path().c_str(), 1);
        setenv("TMPDIR", home.path().c_str(), 1);
    }
    void TearDown() override {
        EngineRoadTest::TearDown();
        adb({"kill-server"});
        for (const auto& daemon : daemons_) daemon->signal(SIGTERM);
    }

    // A daemon for a device of its own on each port: its serial is "127.0.0.1:PORT".
    void startDaemon(bool unauthorized = false, int port = kDaemonPort) {
        std::vector<std::string> args = {FAKE_ADBD_PATH, "--port", std::to_string(port), "--offset",
                                          std::to_string(kUsbDeviceOffset)};
        if (unauthorized) args.push_back("--unauthorized");
        daemons_.push_back(std::make_unique<ChildProcess>(PYTHON_PATH, args, env()));
        ASSERT_EQ(daemons_.back()->readLine(), "listening " + std::to_string(port));
    }
    // Runs adb to its end; what it printed.
    std::vector<std::string> adb(const std::vector<std::string>& args) {
        ChildProcess tool(ADB_PATH, args, env());
        std::vector<std::string> lines;
        while (auto line = tool.readLine(std::chrono::seconds(20))) lines.push_back(*line);
        tool.wait();
        return lines;
    }
    // The device as the server lists it ("device", "unauthorized"), once it is listed.
    std::string awaitListed() {
        for (int i = 0; i < 100; ++i) {
            for (const auto& line : adb({"devices"}))
                if (line.rfind(kSerial + "\t", 0) == 0) return line.substr(kSerial.size() + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    }
    // Presents the device to the server and plugs a USB device into the Mac,
    // which wakes the engine's look at the adb devices: what adb said. The
    // host's lines up to the plugging are added to passed.
    std::vector<std::string> plugIn(const std::string& serial = kSerial, std::vector<std::string>* passed = nullptr) {
        auto said = adb({"connect", serial});
        host_->send("usb-attach Android");
        const auto lines = hostUntil("usb attached id=");
        if (passed) passed->insert(passed->end(), lines.begin(), lines.end());
        return said;
    }
    std::unique_ptr<ChildProcess> startUsbDevice(const std::vector<std::string>& steps) {
        return startUsbSideDevice("Pixel", steps);
    }
    std::vector<std::string> forwards() {
        std::vector<std::string> lines;
        for (const auto& line : adb({"forward", "--list"}))
            if (!line.empty()) lines.push_back(line);
        return lines;
    }

    std::vector<std::unique_ptr<ChildProcess>> daemons_;
};
#endif

#if defined(PYTHON_PATH) && defined(FAKE_USBMUXD_PATH)
// The iOS road over USB: a stand-in for the USB multiplexing service
// (tests/peers/fake_usbmuxd.py) on the simulated Mac's service socket reports
// an attached device and splices every Connect to device-sim, which serves its
// ports as a device does.
class UsbmuxRoadTest : public EngineRoadTest {
protected:
    void TearDown() override {
        EngineRoadTest::TearDown();
        if (service_) service_->send("quit");
    }
    // The service on the simulated Mac's socket, with device 5 attached.
    void startService(std::vector<std::string> extra = {}) {
        const auto socket = home / "data/nuvari-sim/root/var/run/usbmuxd";
        std::filesystem::create_directories(socket.parent_path());
        std::vector<std::string> args = {FAKE_USBMUXD_PATH, "--socket", socket.string(), "--offset",
                                          std::to_string(kUsbDeviceOffset), "--attach", "5"};
        args.insert(args.end(), extra.begin(), extra.end());
        service_ = std::make_unique<ChildProcess>(PYTHON_PATH, args, env());
        ASSERT_TRUE(service_->readUntil("ready"));
    }
    void tell(const std::string& command) {
        service_->send(command);
        ASSERT_TRUE(service_->readUntil("done " + command.substr(0, command.find(' ')), std::chrono::seconds(20)))
            << command;
    }
    std::unique_ptr<ChildProcess> startIosDevice(const std::vector<std::string>& steps) {
        return startUsbSideDevice("Tablet", steps);
    }

    std::unique_ptr<ChildProcess> service_;
};
#endif

// The Internet road: prosody in the test's own network, engine-host signed in
// to the account, and device-sim signed in to the same account with a resource
// of its own, its protocol carried by two Jingle tunnels over libnice
// pseudo-TCP on loopback.
class XmppRoadTest : public EngineRoadTest {
protected:
    static constexpr const char* kAccount = "tester@nuvari.test";

    void SetUp() override {
        EngineRoadTest::SetUp();
        if (HasFatalFailure()) return;
        const std::string failed = server.start();
        ASSERT_TRUE(failed.empty()) << failed;
    }
    // Loopback candidates only, on both sides: no check goes to another address.
    std::vector<std::string> xmpp(const std::string& token) const {
        return {"--xmpp-account", kAccount, "--xmpp-token", token, "--xmpp-server", "127.0.0.1",
                "--xmpp-ca", server.caFile(), "--xmpp-ice", "127.0.0.1"};
    }
    std::vector<std::string> deviceXmpp(const std::string& dialect = "jingle") const {
        return {std::string("--xmpp-account=") + kAccount, std::string("--xmpp-token=") + ProsodyServer::kToken,
                "--xmpp-server=127.0.0.1", "--xmpp-ca=" + server.caFile(), "--xmpp-ice=127.0.0.1",
                "--xmpp-dialect=" + dialect};
    }
    ProsodyServer server;
};
