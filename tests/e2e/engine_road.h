// What the end-to-end tests of the engine share: engine-host (the engine run
// as the application runs it, printing its notifications) and device-sim (the
// device) as programs in a network of the test's own, with a home folder of
// the test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/private_network.h"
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

    TempDir home;
    std::unique_ptr<ChildProcess> host_;
};
