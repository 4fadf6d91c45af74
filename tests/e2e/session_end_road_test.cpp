// How a session ends, end to end and on every link: a device that sends STOP
// keeps its connections for as long as it likes to read the answer, then
// closes them itself and the next device is served; one that keeps them is
// let go by the Mac 10 s after its STOP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine_road.h"
#include "support/eventually.h"
#include "support/file_text.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The lines after the first that is `from`, up to the first after it that is `to`.
std::vector<std::string> between(const std::vector<std::string>& lines, const std::string& from,
                                 const std::string& to) {
    auto first = std::find(lines.begin(), lines.end(), from);
    if (first != lines.end()) ++first;
    return {first, std::find(first, lines.end(), to)};
}

// Each link: how its peers and engine-host start (printing what the Mac
// injects); a device on it that has confirmed its session and goes on with
// the steps given; and such a device that the Mac has not seen before, with
// the host's lines read on the way added to passed.
class WifiLink : public EngineRoadTest {
public:
    static constexpr const char* kName = "Wifi";

protected:
    void startRoad() { startHost({"--auto-connect", "1234", "--input-lines"}); }
    std::unique_ptr<ChildProcess> startConfirmed(const std::vector<std::string>& steps) {
        return startDevice(with({"--code=1234", "connect", "describe", "confirm"}, steps));
    }
    std::unique_ptr<ChildProcess> startNew(const std::vector<std::string>& steps, std::vector<std::string>&) {
        return startConfirmed(with({"--name=Other"}, steps));
    }
};

#if defined(ADB_PATH) && defined(PYTHON_PATH) && defined(FAKE_ADBD_PATH)
class AndroidLink : public AdbRoadTest {
public:
    static constexpr const char* kName = "Android";

protected:
    void startRoad() {
        startDaemon();
        if (HasFatalFailure()) return;
        startHost({"--auto-connect", "1234", "--sim", "adb_on_path=host", "--input-lines"});
    }
    std::unique_ptr<ChildProcess> startConfirmed(const std::vector<std::string>& steps) {
        auto device = startUsbDevice(with({"usb", "describe", "confirm-usb"}, steps));
        plugIn();
        return device;
    }
    // A stopped device is not served again before it is plugged in anew: the
    // next is another device, on a daemon of its own.
    std::unique_ptr<ChildProcess> startNew(const std::vector<std::string>& steps, std::vector<std::string>& passed) {
        constexpr int kOtherPort = kDaemonPort + 1;
        startDaemon(false, kOtherPort);
        auto device = startUsbDevice(with({"usb", "describe", "confirm-usb"}, steps));
        plugIn("127.0.0.1:" + std::to_string(kOtherPort), &passed);
        return device;
    }
};
#endif

#if defined(PYTHON_PATH) && defined(FAKE_USBMUXD_PATH)
class IosLink : public UsbmuxRoadTest {
public:
    static constexpr const char* kName = "Ios";

protected:
    void startRoad() {
        startService();
        if (HasFatalFailure()) return;
        startHost({"--auto-connect", "1234", "--input-lines"});
        ASSERT_TRUE(service_->readUntil("listen", 20s));
    }
    std::unique_ptr<ChildProcess> startConfirmed(const std::vector<std::string>& steps) {
        return startIosDevice(with({"usb", "describe", "confirm-usb"}, steps));
    }
    // As on Android, the next is another device.
    std::unique_ptr<ChildProcess> startNew(const std::vector<std::string>& steps, std::vector<std::string>&) {
        auto device = startConfirmed(steps);
        tell("attach 6");
        return device;
    }
};
#endif

class InternetLink : public XmppRoadTest {
public:
    static constexpr const char* kName = "Internet";

protected:
    void startRoad() {
        startHost(with({"--auto-connect", "1234", "--input-lines"}, xmpp(ProsodyServer::kToken)));
        ASSERT_THAT(hostUntilText("GOOGLE_LOGIN"),
                    Contains(HasSubstr("subtype=NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS")));
    }
    std::unique_ptr<ChildProcess> startConfirmed(const std::vector<std::string>& steps) {
        return startDevice(with(deviceXmpp(), with({"--code=1234", "internet", "describe", "confirm"}, steps)));
    }
    std::unique_ptr<ChildProcess> startNew(const std::vector<std::string>& steps, std::vector<std::string>&) {
        return startConfirmed(with({"--xmpp-resource=other"}, steps));
    }
};

template <class Link>
class SessionEndRoadTest : public Link {
protected:
    void SetUp() override {
        Link::SetUp();
        if (this->HasFatalFailure()) return;
        this->startRoad();
    }

    // The first session's device has gone: the next device on the link gets
    // its own session to START, and the first one's end was told once.
    void theNextDeviceIsServed() {
        std::vector<std::string> lines;
        auto next = this->startNew({"start", "stop", "disconnect"}, lines);
        const auto more = this->hostUntilText("subtype=NUVARI_NOTI_SUBTYPE_INITIALIZE_START ");
        lines.insert(lines.end(), more.begin(), more.end());
        EXPECT_THAT(lines, Not(Contains(this->noti(1, "STOP"))));
        std::vector<std::string> printed;
        EXPECT_EQ(this->finish(*next, printed), 0);
    }
    // What the engine traced to its log file so far.
    std::string log() const {
        const auto folder = this->home / "data/Zelkora/NuvariCore";
        return readFileText(folder / "FENNIMAR-0.log") + readFileText(folder / "FENNIMAR-1.log");
    }
};

struct LinkNames {
    template <class T>
    static std::string GetName(int) {
        return T::kName;
    }
};

using Links = ::testing::Types<WifiLink,
#if defined(ADB_PATH) && defined(PYTHON_PATH) && defined(FAKE_ADBD_PATH)
                               AndroidLink,
#endif
#if defined(PYTHON_PATH) && defined(FAKE_USBMUXD_PATH)
                               IosLink,
#endif
                               InternetLink>;
TYPED_TEST_SUITE(SessionEndRoadTest, Links, LinkNames);

TYPED_TEST(SessionEndRoadTest, AStoppedDeviceClosesItsConnectionsItselfAndTheNextIsServed) {
    // The device lets go of what it pressed before its STOP, as it should.
    auto device = this->startConfirmed({"resolution", "start", "frames=3", "key=a", "key", "abs=200,100,left",
                                        "abs=200,100", "stop", "wait=1000", "disconnect"});
    std::vector<std::string> printed;
    ASSERT_EQ(this->finish(*device, printed), 0);
    // A second after the STOP's answer the Mac had closed nothing: every
    // connection was still there for the device to close.
    EXPECT_THAT(between(printed, "ok stop", "ok wait=1000"), Each(Not(StartsWith("closed "))));
    EXPECT_THAT(printed, Contains(StartsWith("disconnected control ")));
    // What the device sent before its STOP reaches the Mac, the STOP's notice
    // before or after it.
    bool stopped = false, released = false;
    const auto lines = this->hostUntilLine(
        [&](const std::string& line) {
            stopped |= line == this->noti(1, "STOP");
            released |= line.find(" type=left-up ") != std::string::npos;
            return stopped && released;
        },
        "the STOP's notice and the release");
    EXPECT_THAT(lines, Contains(this->noti(1, "START")));
    EXPECT_THAT(lines, Contains(HasSubstr(" type=key-down ")));
    EXPECT_THAT(lines, Contains(HasSubstr(" type=left-down ")));
    this->theNextDeviceIsServed();
}

TYPED_TEST(SessionEndRoadTest, TheMacClosesWhatAStoppedDeviceKeeps) {
    auto device = this->startConfirmed({"start", "stop", "wait=1000", "wait-closed=30000"});
    // wait-closed is silent for as long as it waits: longer than finish waits for a line.
    const bool closed = device->readUntil("ok wait-closed", 60s).has_value();
    const auto& printed = device->lines();
    EXPECT_TRUE(closed) << "device-sim said:" << ::testing::PrintToString(printed);
    std::vector<std::string> rest;
    ASSERT_EQ(this->finish(*device, rest), 0);
    EXPECT_THAT(between(printed, "ok stop", "ok wait=1000"), Each(Not(StartsWith("closed "))));
    EXPECT_THAT(printed, Contains(StartsWith("closed control ")));
    EXPECT_THAT(this->hostUntil(this->noti(1, "STOP")), Contains(this->noti(1, "START")));
    EXPECT_TRUE(eventually(
        [&] { return this->log().find("connections kept 10 s after STOP; closed") != std::string::npos; }));
    this->theNextDeviceIsServed();
}

}  // namespace
