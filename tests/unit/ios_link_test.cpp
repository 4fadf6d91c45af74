// The iOS link against a stand-in multiplexing service on the simulated Mac's
// socket: devices reported by the service become sessions and go with their
// Detached, garbage on the listen connection is skipped, and a lost service
// connection is built anew.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "client.h"
#include "global.h"
#include "nuvari_usb/ios_session.h"
#include "nuvari_usb/usbmux_link.h"
#include "status.h"
#include "support/child_process.h"
#include "support/engine_fixture.h"

namespace {

class IosLinkTest : public EngineFixture {
protected:
    void startService(std::vector<std::string> extra = {}) {
        socketPath = os::sim::simMachine().systemPath(kMuxdSocketPath);
        std::filesystem::create_directories(socketPath.parent_path());
        std::vector<std::string> args{NUVARI_TESTS_DIR "/peers/fake_usbmuxd.py", "--socket", socketPath.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        service = std::make_unique<ChildProcess>("/usr/bin/python3", args);
        ASSERT_TRUE(service->started());
        ASSERT_TRUE(service->readUntil("ready"));
    }
    // Tells the service a command and waits until it has carried it out.
    void tell(const std::string& command) {
        service->send(command);
        ASSERT_TRUE(service->readUntil("done " + command.substr(0, command.find(' ')))) << command;
    }
    // Waits, a bounded time, for the condition.
    template <class Condition>
    static bool eventually(Condition condition) {
        for (int i = 0; i < 500; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }
    static std::shared_ptr<_CLIENT_CONTEXT> session(const std::string& id) {
        return NuvariCore_Client_Find(CLIENT_NETWORK_ITUNES_USB, id);
    }

    std::filesystem::path socketPath;
    std::unique_ptr<ChildProcess> service;
};

TEST_F(IosLinkTest, AttachedDevicesBecomeSessionsAndDetachedOnesGo) {
    startService({"--attach", "5"});
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    ASSERT_TRUE(eventually([] { return session("5") != nullptr; }));
    const auto five = session("5");
    EXPECT_EQ(five->SerialNumber, "fake-serial-5");
    EXPECT_EQ(five->ProductID, "4776");
    // An adb device of the same number is another device.
    EXPECT_EQ(NuvariCore_Client_Find(CLIENT_NETWORK_ADB_USB, "5"), nullptr);

    // Reported again (the service repeats itself after a rebuild): still one session.
    tell("attach 5");
    tell("attach 6");
    ASSERT_TRUE(eventually([] { return session("6") != nullptr; }));
    EXPECT_EQ(session("5"), five);

    tell("detach 6");
    ASSERT_TRUE(eventually([] { return session("6") == nullptr; }));
    // No iOS session is open, so the link starts over and hears of device 5 again.
    ASSERT_TRUE(service->readUntil("listen"));
    EXPECT_TRUE(eventually([] { return session("5") != nullptr; }));
}

TEST_F(IosLinkTest, GarbageAndSplitMessagesAreFramedAgain) {
    startService({"--split", "--stray"});
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    tell("garbage 300");
    tell("attach 7");
    EXPECT_TRUE(eventually([] { return session("7") != nullptr; }));
    EXPECT_TRUE(traced("Find muxd header"));
}

TEST_F(IosLinkTest, ALostServiceConnectionIsBuiltAnew) {
    startService();
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    tell("drop");
    ASSERT_TRUE(service->readUntil("listen"));
    EXPECT_TRUE(traced("Muxd Disconnected"));
    tell("attach 8");
    EXPECT_TRUE(eventually([] { return session("8") != nullptr; }));
}

TEST_F(IosLinkTest, TheServiceRefusingAConnectIsARefusal) {
    startService();
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(service->readUntil("listen"));
    std::shared_ptr<_CLIENT_TCP_CONNECTION> connection;
    ASSERT_EQ(NuvariCore_iTunes_MuxdConnectionNew(connection, false), 0);
    boost::system::error_code ec;
    ASSERT_TRUE(NuvariCore_iTunes_MuxdConnect(connection, ec)) << ec.message();
    // Device 9 is not attached: the service answers a non-zero Number.
    EXPECT_EQ(NuvariCore_iTunes_SetForwarding(nullptr, connection, "9", 5110), NUVARI_ERR_USBMUX_REFUSED);
    ASSERT_TRUE(service->readUntil("connect 9 5110"));
}

TEST_F(IosLinkTest, WithoutAServiceTheEngineRunsAndTriesAgainAfterAPause) {
    const auto clock = os::sim::simMachine().useManualClock();
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_TRUE(eventually([] { return tracedCount("itunes muxd connect error") == 1; }));
    // While time stands still nothing more happens: no busy loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tracedCount("itunes muxd connect error"), 1u);
    // Time goes on in steps: the next try comes, and the service once it is up.
    const auto advanceUntil = [&](auto done) {
        for (int step = 0; step < 40 && !done(); ++step) {
            clock->advance(std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return eventually(done);
    };
    clearTraces();
    EXPECT_TRUE(advanceUntil([] { return traced("itunes muxd connect error"); }));
    startService({"--attach", "3"});
    EXPECT_TRUE(advanceUntil([] { return session("3") != nullptr; }));
    // The new session's monitoring thread pauses on the clock before each
    // forwarding request, and clean-up's join of it is timed by the same clock:
    // time has to go on for clean-up to end.
    auto cleanup = std::async(std::launch::async, NuvariCore_Cleanup);
    EXPECT_TRUE(advanceUntil([&] { return cleanup.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    cleanup.wait();
    EXPECT_EQ(Global.Muxd.MuxdConnectThread, nullptr);
}

}  // namespace
