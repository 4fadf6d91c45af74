// The virtual display driver as the simulated Mac loads it: its service, its
// user client's methods, connections that own the display, and its
// framebuffer as the graphics stack sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "support/driver_bundle.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/zkvdisp_connection.h"

namespace {

using namespace std::chrono_literals;
using os::kernel::FramebufferNotification;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Mode numbers run from 1 to this value. Zero is not a mode: the state query uses it for a display
// that is off.
constexpr uint32_t kModeCount = 57;  // entries of the shipped personality
constexpr uint32_t kMode1024x768 = 3;
constexpr uint32_t kMode1920x1080 = 19;

// Reads the fixture as hex tokens separated by white space, one token per byte.
std::vector<uint8_t> edidFixture() {
    const auto file = std::filesystem::path(NUVARI_TESTS_DIR) / "fixtures/zkvdisp_edid.hex";
    std::vector<uint8_t> bytes;
    std::istringstream in(readFileText(file));
    std::string hex;
    while (in >> hex) bytes.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
    return bytes;
}

// Gives each test a freshly loaded driver and closes the connections it opened. The simulated
// machine is shared by the process, so whatever a test changes on it has to be undone in TearDown.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before the driver is asked for, so the start messages a test finds belong to
        // this load.
        os::kernel::kernelLog().clearRecent();
        auto& sim = os::sim::simMachine();
        sim.configure("system_version", "10.12");
        ASSERT_TRUE(sim.simIOKit().driverLoaded());
    }
    void TearDown() override {
        // Connections are closed while the driver is still loaded; only then is it taken away.
        for (auto c : connections_) os::machine().ioKit().close(c);
        auto& sim = os::sim::simMachine();
        // Undoes the setting that the vertical blank test without a handler makes.
        sim.simIOKit().graphics().setHandlingConnections(true);
        // A fresh driver for the next test.
        sim.configure("virtual_display_driver", "absent");
        // Runs between the two settings, so the driver is dropped while it is configured absent,
        // before auto lets it load again for the next test.
        sim.simIOKit().syncDriver();
        sim.configure("virtual_display_driver", "auto");
    }
    // Opens a connection for the given task and remembers it for TearDown. A fatal assertion
    // cannot be used in a function that returns a value, so a failed open is only reported here.
    os::IOObjectHandle connect(uint32_t task = os::machine().ioKit().currentTask()) {
        const auto c = openDriver(task);
        EXPECT_NE(c, 0u);
        connections_.push_back(c);
        return c;
    }
    // Must follow a close or the end of the owning task, so that TearDown does not close the
    // handle a second time.
    void forget(os::IOObjectHandle c) { std::erase(connections_, c); }

    std::vector<os::IOObjectHandle> connections_;
};

TEST_F(DriverTest, ServiceStartsFromItsPersonalityWithPowerAndOneFramebuffer) {
    EXPECT_TRUE(kernelLogHas("virtual bool zkvdisp::start(IOService*) max resolution: width: 2732, height: 2732"));
    EXPECT_TRUE(kernelLogHas("virtual bool zkvdisp::start(IOService*) start initialize"));
    EXPECT_TRUE(kernelLogHas("bool zkvdisp::initFB() fbuffer retain count: 1"));

    // The lookup returns a reference that the test owns, and so does copyFramebuffer below; both
    // are released at the end.
    IOService* service = IOService::copyMatchingService("zkvdisp");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->getPath(), "IOService:/IOResources/zkvdisp");
    using C = IOPMCall;
    // The list is exact and in order: power management is initialised and joined to the tree
    // before the driver registers its 3 states, and then the highest one, index 2, is requested.
    EXPECT_THAT(service->recordedPowerCalls(), ElementsAre(C{C::Init, 0}, C{C::JoinTree, 0}, C{C::RegisterDriver, 3},
                                                           C{C::ChangeStateTo, 2}, C{C::SetPowerState, 2}));
    const auto states = service->registeredPowerStates();
    ASSERT_EQ(states.size(), 3u);
    // The OR of the three fields is zero only if each of them is zero.
    EXPECT_EQ(states[0].capabilityFlags | states[0].outputPowerCharacter | states[0].inputPowerRequirement, 0u);
    EXPECT_EQ(states[1].inputPowerRequirement, kIOPMPowerOn);
    EXPECT_EQ(states[2].capabilityFlags, kIOPMDeviceUsable);
    EXPECT_EQ(states[2].outputPowerCharacter, kIOPMPowerOn);
    const auto* managed = OSDynamicCast(OSBoolean, service->getProperty("IOPMIsPowerManaged"));
    EXPECT_TRUE(managed && managed->isTrue()) << "set by the framebuffer's enable";

    IOFramebuffer* fb = copyFramebuffer();
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->getPath(), "IOService:/IOResources/zkvdisp/zkvdispfb");
    EXPECT_TRUE(fb->isOpen()) << "the graphics stack enabled it";
    // The framebuffer's list has no Init or JoinTree. It registers the same three states and is
    // clamped on before it asks for state 2.
    EXPECT_THAT(fb->recordedPowerCalls(), ElementsAre(C{C::RegisterDriver, 3}, C{C::TemporaryClampOn, 0},
                                                      C{C::ChangeStateTo, 2}, C{C::SetPowerState, 2}));
    const auto* userClientClass = OSDynamicCast(OSString, fb->getProperty("IOUserClientClass"));
    ASSERT_NE(userClientClass, nullptr);
    EXPECT_STREQ(userClientClass->getCStringNoCopy(), "IOFramebufferUserClient");
    fb->release();
    service->release();
}

TEST_F(DriverTest, SelectorsAnswerWithTheirResults) {
    const auto c = connect();
    // The steps share one connection and depend on their order. The current mode and the started
    // state are separate: at first they read 48 and 0, after the last stop 19 and 0. Refused
    // starts change neither, as the state query after them shows. A start with 2^32 + 19 selects
    // mode 19.
    struct Step {
        uint32_t selector;
        std::vector<uint64_t> scalars;
        size_t outputSize;
        os::IOKitReturn status;
        int64_t number;  // the 4-byte answer, -1 for none
    } steps[] = {
        {kZKVDispCheckFramebufferState, {}, 4, kIOReturnSuccess, 0},
        {kZKVDispGetCurrentMode, {}, 4, kIOReturnSuccess, 48},
        {kZKVDispGetModeCount, {}, 4, kIOReturnSuccess, kModeCount},
        {kZKVDispGetModeInfo, {0}, 44, kIOReturnBadArgument, -1},
        {kZKVDispGetModeInfo, {kModeCount + 1}, 44, kIOReturnBadArgument, -1},
        {kZKVDispGetModeInfo, {1}, 40, kIOReturnBadArgument, -1},  // not the record's size
        {kZKVDispGetModeInfo, {}, 44, kIOReturnBadArgument, -1},   // no mode
        {kZKVDispCheckFramebufferState, {}, 8, kIOReturnBadArgument, -1},
        {kZKVDispStartFramebuffer, {}, 0, kIOReturnBadArgument, -1},
        {kZKVDispStartFramebuffer, {0}, 0, kIOReturnBadArgument, -1},
        {kZKVDispStartFramebuffer, {kModeCount + 1}, 0, kIOReturnBadArgument, -1},
        {kZKVDispStartFramebuffer, {1, 2}, 0, kIOReturnBadArgument, -1},
        {kZKVDispCheckFramebufferState, {}, 4, kIOReturnSuccess, 0},
        {kZKVDispUpdateMemory, {}, 0, kIOReturnError, -1},
        {kZKVDispStopFramebuffer, {}, 0, kIOReturnNotOpen, -1},
        {kZKVDispSetAccelerator, {}, 0, kIOReturnNotFound, -1},
        {8, {}, 0, kIOReturnUnsupported, -1},
        {0xFFFFFFFF, {}, 0, kIOReturnUnsupported, -1},
        {kZKVDispStartFramebuffer, {kMode1024x768}, 0, kIOReturnSuccess, -1},
        {kZKVDispCheckFramebufferState, {}, 4, kIOReturnSuccess, kMode1024x768},
        {kZKVDispGetCurrentMode, {}, 4, kIOReturnSuccess, kMode1024x768},
        {kZKVDispUpdateMemory, {}, 0, kIOReturnSuccess, -1},
        // Only the low 32 bits of the scalar name the mode.
        {kZKVDispStartFramebuffer, {(uint64_t{1} << 32) | kMode1920x1080}, 0, kIOReturnSuccess, -1},
        {kZKVDispCheckFramebufferState, {}, 4, kIOReturnSuccess, kMode1920x1080},
        {kZKVDispStopFramebuffer, {}, 0, kIOReturnSuccess, -1},
        {kZKVDispStopFramebuffer, {}, 0, kIOReturnNotOpen, -1},
        {kZKVDispCheckFramebufferState, {}, 4, kIOReturnSuccess, 0},
        {kZKVDispGetCurrentMode, {}, 4, kIOReturnSuccess, kMode1920x1080},
    };
    int i = 0;
    for (const auto& s : steps) {
        const auto r = callDriver(c, s.selector, s.scalars, s.outputSize);
        EXPECT_EQ(r.status, s.status) << "step " << i << ", selector " << s.selector;
        // Steps without an answer have no four bytes to read, so their number is not looked at.
        if (s.number >= 0) {
            EXPECT_EQ(r.number(), s.number) << "step " << i;
        }
        ++i;
    }
}

TEST_F(DriverTest, ModeRecordCarriesWidthHeightAndFlagsAndNothingElse) {
    const auto c = connect();
    // The expected values include the first and the last mode, so an index that is off by one at
    // either end would show.
    struct Case {
        uint32_t mode, width, height, flags;
    } cases[] = {{1, 640, 480, 0},
                 {kMode1024x768, 1024, 768, 0x4},
                 {kMode1920x1080, 1920, 1080, 0},
                 {46, 2048, 1536, 0x800000},
                 {kModeCount, 2048, 2732, 0x800000}};
    for (const auto& m : cases) {
        const auto r = callDriver(c, kZKVDispGetModeInfo, {m.mode}, 44);
        ASSERT_EQ(r.status, kIOReturnSuccess);
        // Fatal, because the copy below takes 44 bytes whatever the size of the answer.
        ASSERT_EQ(r.output.size(), 44u);
        // The record is three 4-byte numbers and 32 reserved bytes: 12 + 32 = 44.
        ZKVDISP_MODE_INFO info;
        std::memcpy(&info, r.output.data(), 44);
        EXPECT_EQ(info.width, m.width) << m.mode;
        EXPECT_EQ(info.height, m.height) << m.mode;
        EXPECT_EQ(info.flags, m.flags) << m.mode;
        EXPECT_EQ(std::accumulate(info.reserved, info.reserved + 32, 0), 0) << "nothing but zeros leaves the kernel";
    }
    // This log line prints the mode number in decimal.
    EXPECT_TRUE(
        kernelLogHas("virtual IOReturn zkvdispuc::GetModeInfo(int, ZKVDISP_MODE_INFO*) mode: 19, "
                     "width: 1920, height: 1080, flags: 0"));
}

// Closing a connection turns the display off only if that connection was the last to start it.
// With A starting, then B, the mark passes to B: closing A leaves mode 3 running, and closing B
// ends it.
TEST_F(DriverTest, TheStartedMarkBelongsToTheLastConnectionThatStartedTheDisplay) {
    enum Action { Start, Stop, Close };
    struct Step {
        int who;  // connection 0 (A) or 1 (B)
        Action action;
        os::IOKitReturn status;
    };
    // The status 0 in the steps is success. stateAfter is the mode number while the display runs
    // and 0 when it is off.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint32_t stateAfter;  // read on a third connection
    } cases[] = {
        {"A starts and closes", {{0, Start, 0}, {0, Close, 0}}, 0},
        {"B stops what A started, A's close leaves it off", {{0, Start, 0}, {1, Stop, 0}, {0, Close, 0}}, 0},
        {"B starts after A, A's close keeps B's display", {{0, Start, 0}, {1, Start, 0}, {0, Close, 0}}, kMode1024x768},
        {"B stops and starts again, A's close keeps it",
         {{0, Start, 0}, {1, Stop, 0}, {1, Start, 0}, {0, Close, 0}},
         kMode1024x768},
        {"A stops its own, B starts, A's close keeps it",
         {{0, Start, 0}, {0, Stop, 0}, {1, Start, 0}, {0, Close, 0}},
         kMode1024x768},
        {"B never started it, B's close leaves A's", {{0, Start, 0}, {1, Close, 0}}, kMode1024x768},
        {"the last starter's close ends it", {{0, Start, 0}, {1, Start, 0}, {0, Close, 0}, {1, Close, 0}}, 0},
        {"a stop of a display that is off", {{1, Stop, kIOReturnNotOpen}, {0, Close, 0}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        os::IOObjectHandle conn[2] = {connect(), connect()};
        // The observer does not start the display, so it can read the state without taking over
        // the mark.
        const auto observer = connect();
        for (const auto& s : c.steps) {
            os::IOKitReturn r = 0;
            if (s.action == Start) r = callDriver(conn[s.who], kZKVDispStartFramebuffer, {kMode1024x768}).status;
            if (s.action == Stop) r = callDriver(conn[s.who], kZKVDispStopFramebuffer).status;
            // The handle is forgotten and set to zero, so neither TearDown nor the loop at the end
            // of the case closes it again.
            if (s.action == Close) {
                r = os::machine().ioKit().close(conn[s.who]);
                forget(conn[s.who]);
                conn[s.who] = 0;
            }
            EXPECT_EQ(r, s.status);
        }
        EXPECT_EQ(displayState(observer), c.stateAfter);
        // Back to off for the next case.
        if (displayState(observer)) callDriver(observer, kZKVDispStopFramebuffer);
        // Runs after the display was turned off, so a mark that one of these connections still
        // holds cannot affect the next case.
        for (auto h : conn)
            if (h) {
                os::machine().ioKit().close(h);
                forget(h);
            }
    }
}

TEST_F(DriverTest, ProcessThatEndsWithoutClosingUnplugsOnlyWhatItPluggedIn) {
    // Made-up task numbers that stand for other processes. The observer belongs to the test's own
    // task and survives both of them.
    const uint32_t crashing = 4242, other = 4343;
    const auto observer = connect();
    const auto c = connect(crashing);
    ASSERT_EQ(callDriver(c, kZKVDispStartFramebuffer, {kMode1024x768}).status, kIOReturnSuccess);
    // Stands for a process ending: its connection goes as if closed, and since it had started the
    // display, the display goes off.
    os::sim::simMachine().simIOKit().taskDied(crashing);
    forget(c);
    EXPECT_EQ(displayState(observer), 0u);
    // The handle itself is gone, so the call fails before it reaches the driver.
    EXPECT_EQ(callDriver(c, kZKVDispCheckFramebufferState, {}, 4).status, os::kIOKitInvalidHandle);

    // Now the observer is the one that started the display, so the end of a task that merely had a
    // connection must leave it running.
    ASSERT_EQ(callDriver(observer, kZKVDispStartFramebuffer, {kMode1024x768}).status, kIOReturnSuccess);
    connect(other);
    os::sim::simMachine().simIOKit().taskDied(other);
    EXPECT_EQ(displayState(observer), kMode1024x768);
}

// Adds a reference to the loaded framebuffer, so tests can call it directly as the graphics stack
// would.
class FramebufferTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        fb_ = copyFramebuffer();
        ASSERT_NE(fb_, nullptr);
        // Notifications from the driver's loading are cleared, so tests can compare the complete
        // list with what they cause themselves.
        fb_->clearRecordedNotifications();
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at a failed assertion, and then there may be no
        // framebuffer. The reference is given back before the base class unloads the driver.
        if (fb_) fb_->release();
        DriverTest::TearDown();
    }
    IOFramebuffer* fb_ = nullptr;
};

TEST_F(FramebufferTest, AfterEnableItIsUnpluggedInModeFortyEight) {
    IODisplayModeID mode = 0;
    // Starts at -1, so that the depth of 0 below must have been written by the call.
    IOIndex depth = -1;
    ASSERT_EQ(fb_->getCurrentDisplayMode(&mode, &depth), kIOReturnSuccess);
    EXPECT_EQ(mode, 48);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(fb_->getCurrentDisplayMode(nullptr, &depth), kIOReturnBadArgument);
    for (IOSelect attribute : {kConnectionEnable, kConnectionCheckEnable}) {
        // Starts at 7, so a zero afterwards was written by the call and not left over.
        uintptr_t value = 7;
        EXPECT_EQ(fb_->getAttributeForConnection(0, attribute, &value), kIOReturnSuccess);
        EXPECT_EQ(value, 0u);
    }
    EXPECT_EQ(displayState(connect()), 0u);
    EXPECT_EQ(fb_->getDisplayModeCount(), kModeCount);
    // getDisplayModes is given no length, so the array must hold as many entries as
    // getDisplayModeCount reports.
    std::vector<IODisplayModeID> ids(kModeCount);
    ASSERT_EQ(fb_->getDisplayModes(ids.data()), kIOReturnSuccess);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), static_cast<IODisplayModeID>(kModeCount));
    EXPECT_EQ(fb_->getConnectionCount(), 1u);
    EXPECT_STREQ(fb_->getPixelFormats(), "--------RRRRRRRRGGGGGGGGBBBBBBBB");
    // The format has 32 characters, one per bit of a pixel, at 0 to 31. Its terminator is at 32,
    // and the next string in the list starts at 33.
    EXPECT_EQ(fb_->getPixelFormats()[33], '\0') << "the list ends with an empty string";
}

TEST_F(FramebufferTest, SetDisplayModeTakesOnlyListedModesAtDepthZero) {
    // The refused rows come first, so the list of notifications can be checked as empty after each
    // of them. Zero, a negative number and one past the last mode are refused, and so is a listed
    // mode at depth 1.
    struct Case {
        IODisplayModeID mode;
        IOIndex depth;
        IOReturn status;
    } cases[] = {{0, 0, kIOReturnUnsupportedMode},
                 {kModeCount + 1, 0, kIOReturnUnsupportedMode},
                 {1, 1, kIOReturnUnsupportedMode},
                 {-1, 0, kIOReturnUnsupportedMode},
                 {1, 0, kIOReturnSuccess}};
    for (const auto& c : cases) {
        EXPECT_EQ(fb_->setDisplayMode(c.mode, c.depth), c.status) << c.mode << "/" << c.depth;
        if (c.status != kIOReturnSuccess) {
            EXPECT_TRUE(fb_->recordedNotifications().empty());
        }
    }
    EXPECT_TRUE(kernelLogHas("invalid mode"));
    // The mode set by the system is also what the user client reports, although no connection has
    // started the display.
    EXPECT_EQ(callDriver(connect(), kZKVDispGetCurrentMode, {}, 4).number(), 1u);
    // A single pair, will before did: the four refused calls left nothing behind.
    EXPECT_THAT(fb_->recordedNotifications(),
                ElementsAre(FramebufferNotification{kIOFBNotifyDisplayModeWillChange, nullptr},
                            FramebufferNotification{kIOFBNotifyDisplayModeDidChange, nullptr}));
}

TEST_F(FramebufferTest, ConnectingAgainChangesTheModeAndSignalsAgainWithOneTimer) {
    const auto c = connect();
    // Loading may already have signalled changes, so the test counts from here.
    const unsigned before = fb_->connectChangeCount();
    ASSERT_EQ(callDriver(c, kZKVDispStartFramebuffer, {kMode1024x768}).status, kIOReturnSuccess);
    EXPECT_TRUE(kernelLogHas("virtual IOReturn zkvdispfb::Connect(int) interrupt started"));
    // A start without a stop in between is accepted: the mode changes and the connect change is
    // signalled again, but the running timer is kept rather than started twice.
    ASSERT_EQ(callDriver(c, kZKVDispStartFramebuffer, {kMode1920x1080}).status, kIOReturnSuccess);
    EXPECT_TRUE(kernelLogHas("virtual IOReturn zkvdispfb::Connect(int) interrupt already started"));
    // This message prints the mode in hexadecimal: 0x13 is 19.
    EXPECT_TRUE(kernelLogHas("virtual IOReturn zkvdispfb::Connect(int) mode: 13, width: 1920, height: 1080"));
    EXPECT_EQ(fb_->connectChangeCount(), before + 2);
    EXPECT_EQ(displayState(c), kMode1920x1080);
    ASSERT_EQ(callDriver(c, kZKVDispStopFramebuffer).status, kIOReturnSuccess);
    EXPECT_TRUE(kernelLogHas("virtual IOReturn zkvdispfb::Disconnect() interrupt stopped"));
    EXPECT_EQ(fb_->connectChangeCount(), before + 3);
    EXPECT_EQ(callDriver(c, kZKVDispStopFramebuffer).status, kIOReturnNotOpen);
    EXPECT_EQ(fb_->connectChangeCount(), before + 3) << "a failed disconnect signals nothing";
}

TEST_F(FramebufferTest, PixelLayoutApertureAndModeInformationOf1920x1080) {
    ASSERT_EQ(callDriver(connect(), kZKVDispStartFramebuffer, {kMode1920x1080}).status, kIOReturnSuccess);
    IOPixelInformation pixels;
    // Filled with a pattern first, so the fields expected to be zero prove that the call cleared
    // the record.
    std::memset(&pixels, 0xEE, sizeof pixels);
    ASSERT_EQ(fb_->getPixelInformation(kMode1920x1080, 0, 5, &pixels), kIOReturnSuccess);
    // A row is 1920 x 4 = 7680 bytes of pixels and 32 of padding, 7712 in all.
    EXPECT_EQ(pixels.bytesPerRow, 1920u * 4 + 32);
    EXPECT_EQ(pixels.bytesPerPlane, 0u);
    EXPECT_EQ(pixels.bitsPerPixel, 32u);
    EXPECT_EQ(pixels.pixelType, kIORGBDirectPixels);
    EXPECT_EQ(pixels.componentCount, 3u);
    EXPECT_EQ(pixels.bitsPerComponent, 8u);
    EXPECT_THAT(std::vector<UInt32>(pixels.componentMasks, pixels.componentMasks + 4),
                ElementsAre(0xFF0000u, 0xFF00u, 0xFFu, 0u));
    EXPECT_STREQ(pixels.pixelFormat, "--------RRRRRRRRGGGGGGGGBBBBBBBB");
    EXPECT_EQ(pixels.activeWidth, 1920u);
    EXPECT_EQ(pixels.activeHeight, 1080u);
    EXPECT_EQ(pixels.flags, 0u);
    EXPECT_EQ(pixels.reserved[1], 0u);

    IODeviceMemory* aperture = fb_->getApertureRange(kIOFBSystemAperture);
    ASSERT_NE(aperture, nullptr);
    // 1080 rows of 7712 bytes make 8328960, and 128 more give 8329088.
    EXPECT_EQ(aperture->getLength(), 1080u * (1920 * 4 + 32) + 128);
    aperture->release();

    IODisplayModeInformation info;
    std::memset(&info, 0xEE, sizeof info);
    // Asks about mode 46 while mode 19 is running, so the answer must come from the mode table and
    // not from the current state.
    ASSERT_EQ(fb_->getInformationForDisplayMode(46, &info), kIOReturnSuccess);
    EXPECT_EQ(info.nominalWidth, 2048u);
    EXPECT_EQ(info.nominalHeight, 1536u);
    // The refresh rate is 16.16 fixed point: 0x3C0000 is 60 x 65536, or 60 Hz.
    EXPECT_EQ(info.refreshRate, 0x3C0000u);
    EXPECT_EQ(info.maxDepthIndex, 0);
    EXPECT_EQ(info.flags, 0x800000u);
    EXPECT_EQ(info.reserved[3], 0u);

    // An unknown mode or depth leaves the records as they were.
    IODisplayModeInformation untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(fb_->getInformationForDisplayMode(kModeCount + 1, &untouched), kIOReturnUnsupportedMode);
    EXPECT_EQ(untouched.nominalWidth, 0x5A5A5A5Au);
    EXPECT_EQ(fb_->getPixelInformation(kMode1920x1080, 1, 0, &pixels), kIOReturnUnsupportedMode);
    EXPECT_EQ(fb_->getPixelInformation(0, 0, 0, &pixels), kIOReturnUnsupportedMode);
    // After two refused calls the record still holds the values from the first successful one.
    EXPECT_EQ(pixels.activeWidth, 1920u);
}

TEST_F(FramebufferTest, DDCAnswersTheFixedEDIDThatEdidDecodeReads) {
    const auto fixture = edidFixture();
    ASSERT_EQ(fixture.size(), 128u);
    EXPECT_TRUE(fb_->hasDDCConnect(0));
    // Larger than one EDID block, so that writing past the 128 bytes would be noticed.
    uint8_t block[200] = {};
    // On entry this is the room in the buffer, on return the number of bytes written.
    IOByteCount length = sizeof block;
    ASSERT_EQ(fb_->getDDCBlock(0, 1, 0, 0, block, &length), kIOReturnSuccess);
    ASSERT_EQ(length, 128u);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 128), fixture);
    // The last byte of an EDID block is chosen so that all 128 bytes add up to a multiple of 256.
    EXPECT_EQ(std::accumulate(block, block + 128, 0u) % 256, 0u);
    EXPECT_EQ(block[128], 0) << "nothing beyond the block";

    // A buffer smaller than the block gets as much as fits, here the first 64 bytes, and the call
    // still succeeds.
    uint8_t half[64] = {};
    length = sizeof half;
    ASSERT_EQ(fb_->getDDCBlock(0, 2, 7, 0, half, &length), kIOReturnSuccess) << "the same block for any number";
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(std::vector<uint8_t>(half, half + 64), std::vector<uint8_t>(fixture.begin(), fixture.begin() + 64));
    EXPECT_EQ(fb_->getDDCBlock(0, 1, 0, 0, nullptr, &length), kIOReturnBadArgument);
    EXPECT_EQ(fb_->getDDCBlock(0, 1, 0, 0, half, nullptr), kIOReturnBadArgument);
    EXPECT_TRUE(kernelLogHas("data is null. return kIOReturnBadArgument."));

    TempDir dir;
    writeFileText(dir / "edid.bin", std::string(reinterpret_cast<const char*>(block), 128));
    const auto decoded = os::machine().processes().run("edid-decode", {(dir / "edid.bin").string()});
    // Placed after the checks made in memory, so those run even where the tool is missing.
    if (!decoded.started) GTEST_SKIP() << "edid-decode is not installed (scripts/setup.sh --test)";
    EXPECT_EQ(decoded.exitStatus, 0) << decoded.err;
    EXPECT_THAT(decoded.out, HasSubstr("Manufacturer: GHB"));
    EXPECT_THAT(decoded.out, HasSubstr("Model: 1815"));
    EXPECT_THAT(decoded.out, HasSubstr("EDID Structure Version & Revision: 1.0"));
    EXPECT_THAT(decoded.out, HasSubstr("Checksum: 0xc7"));
}

TEST_F(FramebufferTest, AttributesAnswerAsTheSystemExpects) {
    uintptr_t value = 0;
    EXPECT_EQ(fb_->getAttribute(kIOHardwareCursorAttribute, &value), kIOReturnSuccess);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(fb_->getAttribute(fourCharCode("xxxx"), &value), kIOReturnUnsupported);
    // An unknown attribute is refused even with a null pointer, so the result does not depend on
    // the pointer.
    EXPECT_EQ(fb_->getAttribute(fourCharCode("xxxx"), nullptr), kIOReturnUnsupported);
    EXPECT_EQ(fb_->setAttribute(fourCharCode("xxxx"), 1), kIOReturnUnsupported);

    // The attribute's code is 'powr'. On a little-endian machine its bytes lie in memory in
    // reverse, which is why the log line further down shows rwop.
    EXPECT_EQ(fb_->setAttribute(kIOPowerAttribute, 2), kIOReturnSuccess);
    EXPECT_EQ(fb_->setAttribute(kIOPowerAttribute, 0), kIOReturnSuccess);
    // The notifications carry the plain value 1 in a pointer argument; it is compared and not
    // followed.
    void* const one = reinterpret_cast<void*>(1);
    EXPECT_THAT(fb_->recordedNotifications(), ElementsAre(FramebufferNotification{kIOFBNotifyWillPowerOn, one},
                                                          FramebufferNotification{kIOFBNotifyDidPowerOn, one},
                                                          FramebufferNotification{kIOFBNotifyWillPowerOff, one},
                                                          FramebufferNotification{kIOFBNotifyDidPowerOff, one}));

    for (IOSelect code : {kConnectionBlueGammaScale, kConnectionGreenGammaScale, kConnectionRedGammaScale,
                          kConnectionPower, kConnectionPanelTimingDisable})
        EXPECT_EQ(fb_->setAttributeForConnection(0, code, 1), kIOReturnSuccess) << code;
    EXPECT_EQ(fb_->setAttributeForConnection(0, fourCharCode("xxxx"), 1), kIOReturnUnsupported);
    // Set to 9, so that the zero below is known to come from the call.
    value = 9;
    EXPECT_EQ(fb_->getAttributeForConnection(0, kConnectionHandleDDCPresent, &value), kIOReturnSuccess);
    EXPECT_EQ(value, 0u);
    // A known attribute with a null pointer succeeds and is only logged, unlike the null mode
    // pointer that getCurrentDisplayMode refuses.
    EXPECT_EQ(fb_->getAttributeForConnection(0, kConnectionEnable, nullptr), kIOReturnSuccess);
    EXPECT_EQ(fb_->getAttributeForConnection(0, fourCharCode("xxxx"), &value), kIOReturnUnsupported);
    EXPECT_TRUE(kernelLogHas("kConnectionPanelTimingDisable"));
    EXPECT_TRUE(kernelLogHas("value == NULL"));
    // Codes print as their four bytes in memory order, and nothing after them.
    EXPECT_TRUE(kernelLogHas("virtual IOReturn zkvdispfb::setAttribute(IOSelect, uintptr_t) attribute: rwop, value: "));
    EXPECT_EQ(fb_->setInterruptState(nullptr, 1), kIOReturnUnsupported);
    // The connect interrupt is refused here, while registration for the vertical blank is accepted
    // in the tests further down.
    EXPECT_EQ(fb_->registerForInterruptType(kIOFBConnectInterruptType, nullptr, nullptr, nullptr, nullptr),
              kIOReturnUnsupported);
}

TEST_F(FramebufferTest, MemoryTypesOfTheUserClient) {
    const auto c = connect();
    ASSERT_EQ(callDriver(c, kZKVDispStartFramebuffer, {kMode1024x768}).status, kIOReturnSuccess);
    // Returns the driver-side object behind the handle, so the memory types can be asked for
    // directly. The reference is the test's own and is released at the end.
    IOUserClient* client = os::sim::simMachine().simIOKit().copyUserClient(c);
    ASSERT_NE(client, nullptr);
    // The copy buffer is sized for the largest resolution, 2732 x 2732 x 3 = 22391472 bytes,
    // whatever mode runs. The aperture follows the current mode: 768 x 4128 + 128 = 3170432.
    struct Case {
        UInt32 type;
        IOReturn status;
        IOByteCount length;
    } cases[] = {{kZKVDispMemoryRGBCopy, kIOReturnSuccess, 2732u * 2732 * 3},
                 {kZKVDispMemoryAuxiliary, kIOReturnSuccess, 419968},
                 {kZKVDispMemoryAperture, kIOReturnSuccess, 768u * (1024 * 4 + 32) + 128},
                 {3, kIOReturnError, 0},
                 {0xFFFFFFFF, kIOReturnError, 0}};
    for (const auto& m : cases) {
        IOMemoryDescriptor* memory = nullptr;
        IOOptionBits options = 0;
        EXPECT_EQ(client->clientMemoryForType(m.type, &options, &memory), m.status) << m.type;
        if (m.status == kIOReturnSuccess) {
            ASSERT_NE(memory, nullptr);
            EXPECT_EQ(memory->getLength(), m.length) << m.type;
            // A successful call hands over a reference, so the test must release it.
            memory->release();
        } else {
            EXPECT_EQ(memory, nullptr);
        }
    }
    EXPECT_EQ(client->registerNotificationPort(77, 0, 0), kIOReturnSuccess);
    client->release();
}

TEST_F(FramebufferTest, UpdateMemoryPacksTheCurrentFrameAsRGB) {
    const auto c = connect();
    ASSERT_EQ(callDriver(c, kZKVDispStartFramebuffer, {kMode1024x768}).status, kIOReturnSuccess);
    IODeviceMemory* aperture = fb_->getApertureRange(0);
    ASSERT_NE(aperture, nullptr);
    // 4096 bytes of pixels and 32 of padding, 4128 in all. Rows in the aperture start at multiples
    // of this.
    const uint32_t stride = 1024 * 4 + 32;
    // Each entry is x, y and the pixel value: one inside the picture, one with its top byte set,
    // and the very last pixel of the frame.
    const uint32_t pixels[][3] = {{5, 7, 0x00112233}, {0, 1, 0xFF445566}, {1023, 767, 0x00ABCDEF}};
    // The pixel at (5, 7) goes to 7 x 4128 + 5 x 4 = 28916.
    for (const auto& p : pixels) aperture->writeBytes(p[1] * stride + p[0] * 4, &p[2], 4);
    // The row padding is not part of the picture.
    const uint32_t padding = 0x00FFFFFF;
    aperture->writeBytes(stride - 4, &padding, 4);
    aperture->release();

    // The copy is made by this call, so the pixels must be written before it and the copy read
    // after it.
    ASSERT_EQ(callDriver(c, kZKVDispUpdateMemory).status, kIOReturnSuccess);
    IOUserClient* client = os::sim::simMachine().simIOKit().copyUserClient(c);
    IOMemoryDescriptor* rgb = nullptr;
    IOOptionBits options = 0;
    ASSERT_EQ(client->clientMemoryForType(kZKVDispMemoryRGBCopy, &options, &rgb), kIOReturnSuccess);
    client->release();
    // The copy has three bytes per pixel and no padding, so (5, 7) is at (7 x 1024 + 5) x 3 =
    // 21519.
    auto rgbAt = [&](uint32_t x, uint32_t y) {
        uint8_t b[3] = {};
        rgb->readBytes((y * 1024 + x) * 3, b, 3);
        return std::vector<uint8_t>(b, b + 3);
    };
    EXPECT_EQ(rgbAt(5, 7), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
    EXPECT_EQ(rgbAt(0, 1), (std::vector<uint8_t>{0x44, 0x55, 0x66})) << "the top byte carries nothing";
    EXPECT_EQ(rgbAt(1023, 767), (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));
    // The last pixel of row 0 was not written and stays black; the white put into that row's
    // padding must not show up in the copy.
    EXPECT_EQ(rgbAt(1023, 0), (std::vector<uint8_t>{0, 0, 0}));
    uint8_t beyond = 0xFF;
    // Offset 2359296 is the first byte after the picture. The buffer is sized for the largest
    // resolution, so reading there stays inside it.
    rgb->readBytes(1024 * 768 * 3, &beyond, 1);
    EXPECT_EQ(beyond, 0) << "rows are packed: the copy ends at width x height x 3";
    rgb->release();
}

TEST_F(FramebufferTest, GraphicsStackShowsThePluggedInDisplayFromTheFramebufferMemory) {
    auto& graphics = os::sim::simMachine().simIOKit().graphics();
    const auto c = connect();
    ASSERT_EQ(callDriver(c, kZKVDispStartFramebuffer, {kMode1920x1080}).status, kIOReturnSuccess);
    // The graphics stack takes up a change on its own time, so the test waits before it looks at
    // the displays.
    ASSERT_TRUE(graphics.waitUntilIdle());
    auto displays = graphics.displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_THAT(displays[0].location, HasSubstr("zkvdisp"));
    EXPECT_EQ(displays[0].width, 1920u);
    EXPECT_EQ(displays[0].height, 1080u);
    EXPECT_EQ(displays[0].bytesPerRow, 1920u * 4 + 32);
    // The block that the graphics stack read is the same fixed one the DDC test compares.
    EXPECT_EQ(displays[0].edid, edidFixture());
    IODeviceMemory* vram = fb_->getVRAMRange();
    ASSERT_NE(vram, nullptr);
    // Comparing addresses shows that no copy lies in between: what is drawn into this memory is
    // what the display shows.
    EXPECT_EQ(displays[0].pixels, vram->getVirtualBase()) << "the display's pixels are the framebuffer's memory";
    vram->release();
    // Checked before the mode change below adds its own pair. Plugging in gives only the power-on
    // notifications, although the mode went from 48 to 19.
    EXPECT_THAT(fb_->recordedNotifications(),
                ElementsAre(FramebufferNotification{kIOFBNotifyWillPowerOn, reinterpret_cast<void*>(1)},
                            FramebufferNotification{kIOFBNotifyDidPowerOn, reinterpret_cast<void*>(1)}));

    // The system changes the mode: the display follows.
    ASSERT_EQ(fb_->setDisplayMode(kMode1024x768, 0), kIOReturnSuccess);
    ASSERT_TRUE(graphics.waitUntilIdle());
    // The earlier result is a copy of the list, so it has to be fetched again after the change.
    displays = graphics.displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].width, 1024u);

    ASSERT_EQ(callDriver(c, kZKVDispStopFramebuffer).status, kIOReturnSuccess);
    ASSERT_TRUE(graphics.waitUntilIdle());
    EXPECT_TRUE(graphics.displays().empty());
}

// The vertical blank runs on the machine's clock.
class VerticalBlankTest : public FramebufferTest {
protected:
    void SetUp() override {
        // Installed before the base class loads the driver, so the driver's timers run on the
        // manual clock from the start.
        clock_ = os::sim::simMachine().useManualClock();
        FramebufferTest::SetUp();
    }
    void TearDown() override {
        // The driver goes first, while its timers still have the manual clock, and then the system
        // clock comes back.
        FramebufferTest::TearDown();
        os::sim::simMachine().useSystemClock();
    }
    // Advances 16 ms at a time until count reaches n (bounded).
    template <class Count>
    bool ticksUntil(Count count, uint64_t n) {
        // The short real sleep lets the work loop's thread run the timer that the advance made
        // due. The bound of 2000 steps ends the wait after a few seconds if no ticks come.
        for (int i = 0; i < 2000 && count() < n; ++i) {
            clock_->advance(16ms);
            std::this_thread::sleep_for(2ms);
        }
        return count() >= n;
    }
    // Waits until the work loop has run every timer due by the clock's present
    // time: a probe timer due now, added to the loop after them, is fired after
    // them, as the loop fires due timers in the order they were added.
    void settle() {
        IOWorkLoop* loop = fb_->getWorkLoop();
        ASSERT_NE(loop, nullptr);
        IOTimerEventSource* probe = IOTimerEventSource::timerEventSource(fb_, &VerticalBlankTest::probed);
        ASSERT_NE(probe, nullptr);
        // The counter is static and keeps its value from earlier calls, so it starts again from
        // zero.
        probes_ = 0;
        ASSERT_EQ(loop->addEventSource(probe), kIOReturnSuccess);
        // A zero delay makes the probe due at the clock's present time, so the clock need not be
        // advanced, which could make further ticks due.
        probe->setTimeout(os::Clock::Duration::zero());
        // Waits in real time, about five seconds at most, because the work loop runs on another
        // thread.
        for (int i = 0; i < 5000 && probes_ == 0; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(probes_, 1) << "the work loop came round to the probe";
        loop->removeEventSource(probe);
        probe->release();
    }
    // The timer takes a plain function and cannot carry a lambda's captures, so the count lives in
    // a static member. It is atomic because the work loop's thread writes it and the test reads
    // it.
    static void probed(OSObject*, IOTimerEventSource*) { ++probes_; }
    static inline std::atomic<int> probes_{0};

    // A vertical blank handler that adds one to the counter passed as its reference. With two
    // counters, a test can tell two registrations of this same function apart.
    static void count(OSObject*, void* ref) { ++*static_cast<std::atomic<uint64_t>*>(ref); }

    std::shared_ptr<os::ManualClock> clock_;
};

TEST_F(VerticalBlankTest, GraphicsStackSeesABlankEverySixteenMillisecondsWhileConnected) {
    auto& graphics = os::sim::simMachine().simIOKit().graphics();
    const auto c = connect();
    const uint64_t before = graphics.verticalBlanks();
    ASSERT_EQ(callDriver(c, kZKVDispStartFramebuffer, {kMode1024x768}).status, kIOReturnSuccess);
    // The clock must not move before the graphics stack has its handler in place: a tick that
    // finds no handler stops the timer, as the next test shows.
    ASSERT_TRUE(graphics.waitUntilIdle());
    ASSERT_TRUE(ticksUntil([&] { return graphics.verticalBlanks() - before; }, 5));
    ASSERT_EQ(callDriver(c, kZKVDispStopFramebuffer).status, kIOReturnSuccess);
    ASSERT_TRUE(graphics.waitUntilIdle());
    // Read only once the graphics stack is idle after the stop, so a blank still being handled is
    // not missed.
    const uint64_t stopped = graphics.verticalBlanks();
    // Ten periods of 16 ms, of which none may count now that the display is stopped.
    clock_->advance(160ms);
    settle();
    EXPECT_EQ(graphics.verticalBlanks(), stopped);
}

TEST_F(VerticalBlankTest, TickWithoutHandlerStopsTheTimerUntilTheNextConnect) {
    // Keeps the graphics stack from registering its own handler, so the first tick finds none.
    os::sim::simMachine().simIOKit().graphics().setHandlingConnections(false);
    const auto c = connect();
    ASSERT_EQ(callDriver(c, kZKVDispStartFramebuffer, {kMode1024x768}).status, kIOReturnSuccess);
    clock_->advance(16ms);
    settle();  // the one tick runs and finds no handler
    std::atomic<uint64_t> ticks{0};
    // The handler arrives after the timer has stopped. The ten periods that follow must leave its
    // counter at 0.
    ASSERT_EQ(fb_->registerForInterruptType(kIOFBVBLInterruptType, &count, nullptr, &ticks, nullptr), kIOReturnSuccess);
    clock_->advance(160ms);
    settle();
    EXPECT_EQ(ticks, 0u) << "registering a handler does not restart the timer";

    ASSERT_EQ(callDriver(c, kZKVDispStartFramebuffer, {kMode1024x768}).status, kIOReturnSuccess);
    clock_->advance(160ms);
    settle();
    EXPECT_EQ(ticks, 0u) << "a connect while connected keeps the idle timer";

    // Only a real stop followed by a start sets the timer going again, and then the handler
    // registered earlier gets its ticks.
    ASSERT_EQ(callDriver(c, kZKVDispStopFramebuffer).status, kIOReturnSuccess);
    ASSERT_EQ(callDriver(c, kZKVDispStartFramebuffer, {kMode1024x768}).status, kIOReturnSuccess);
    ASSERT_TRUE(ticksUntil([&] { return ticks.load(); }, 3));

    // A second registration replaces the first; unregistering clears it whatever the reference.
    std::atomic<uint64_t> second{0};
    ASSERT_EQ(fb_->registerForInterruptType(kIOFBVBLInterruptType, &count, nullptr, &second, nullptr),
              kIOReturnSuccess);
    // Taken after the second registration. The work loop may be in the middle of a tick for the
    // first counter, so one more is allowed there.
    const uint64_t first = ticks;
    ASSERT_TRUE(ticksUntil([&] { return second.load(); }, 3));
    EXPECT_LE(ticks - first, 1u) << "at most the tick in flight when replaced";
    // The reference given here matches nothing that was registered, yet the handler is removed.
    EXPECT_EQ(fb_->unregisterInterrupt(reinterpret_cast<void*>(0x1234)), kIOReturnSuccess);
    clock_->advance(16ms);
    settle();
    // Read after one more period has been settled, so a tick already under way is included; the
    // ten periods that follow must add nothing.
    const uint64_t cleared = second;
    clock_->advance(160ms);
    settle();
    EXPECT_EQ(second, cleared);
}

// Driver bundles with personalities of a test's own.
class PersonalityTest : public ::testing::Test {
protected:
    void SetUp() override {
        os::kernel::kernelLog().clearRecent();
        os::sim::simMachine().configure("system_version", "10.12");
    }
    void TearDown() override {
        // The bundles are locals of the tests and are gone by now. Closing a connection whose
        // driver was unloaded still succeeds, as the unloading test shows.
        for (auto c : connections_) os::machine().ioKit().close(c);
    }
    os::IOObjectHandle connect() {
        const auto c = openDriver();
        connections_.push_back(c);
        return c;
    }
    // Gives 0 both when there is no framebuffer and when it has no memory, so the caller needs no
    // check of its own. Both references are released before returning.
    static IOByteCount vramLength() {
        IOFramebuffer* fb = copyFramebuffer();
        if (!fb) return 0;
        IODeviceMemory* vram = fb->getVRAMRange();
        const IOByteCount length = vram ? vram->getLength() : 0;
        if (vram) vram->release();
        fb->release();
        return length;
    }
    std::vector<os::IOObjectHandle> connections_;
};

TEST_F(PersonalityTest, GraphicsMemoryIsSizedFromMaxResolutionAndRoundedToPages) {
    // A row takes width x 4 + 1024 bytes, so 640 gives 3584 and 2732 gives 11952. For the first
    // case 480 x 3584 + 0xA01400 is 12211200, and the next multiple of 4096 is 12214272. The third
    // row shows that the size is worked out and logged in full even though the memory cannot be
    // had.
    struct Case {
        std::optional<std::pair<uint32_t, uint32_t>> maxResolution;
        uint64_t memory;  // as logged
        uint64_t vram;    // what the framebuffer holds (0: none)
        uint64_t rgb;     // the copy buffer (0: none)
    } cases[] = {
        {std::nullopt, 12214272, 12214272, 640 * 480 * 3},  // 480 x 3584 + 0xA01400, next page
        {std::make_pair(2732u, 2048u), 34971648, 34971648, 2732ull * 2048 * 3},  // 2048 x 11952 + 0xA01400
        // Beyond 32 bits (in 32-bit arithmetic it would wrap to about 77 MB): no memory, no display.
        {std::make_pair(65535u, 65535u), 17256947712, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memory);
        os::kernel::kernelLog().clearRecent();
        DriverPersonality p;
        p.maxResolution = c.maxResolution;
        // With no MaxResolution the largest mode takes its place, so this single small mode
        // decides the size in the first case.
        p.modes = std::vector<DriverMode>{{640, 480, 4}};
        TestDriverBundle bundle(p);
        EXPECT_EQ(c.memory % 4096, 0u);
        EXPECT_EQ(vramLength(), c.vram);
        EXPECT_TRUE(kernelLogHas("memory size: " + std::to_string(c.memory)));
        // The message must appear exactly when no memory is expected, so both its absence and its
        // presence are checked.
        EXPECT_EQ(kernelLogHas("allocate error"), c.vram == 0);
        if (!c.maxResolution) {
            EXPECT_TRUE(kernelLogHas("max resolution: width: 640, height: 480"));
        }
        // A connection can be opened even when the graphics memory failed; it is the request for
        // the copy buffer that then returns an error.
        IOUserClient* client = os::sim::simMachine().simIOKit().copyUserClient(connect());
        ASSERT_NE(client, nullptr);
        IOMemoryDescriptor* rgb = nullptr;
        IOOptionBits options = 0;
        const IOReturn r = client->clientMemoryForType(kZKVDispMemoryRGBCopy, &options, &rgb);
        EXPECT_EQ(r, c.rgb ? kIOReturnSuccess : kIOReturnError);
        if (rgb) {
            EXPECT_EQ(rgb->getLength(), c.rgb);
            rgb->release();
        }
        client->release();
    }
}

TEST_F(PersonalityTest, ModesLargerThanMaxResolutionOrWithoutAllNumbersAreRefused) {
    DriverPersonality p;
    // A mode equal to the maximum is accepted. 1280 x 800 is too large both ways, and 1024 x 769
    // is over by a single row.
    p.maxResolution = std::make_pair(1024u, 768u);
    p.modes = std::vector<DriverMode>{{800, 600, 0}, {1280, 800, 0}, {1024, 768, 4}, {1024, 769, 0}};
    // The first entry lacks flags and the second is not a dictionary. The width in the third is
    // 2^32 + 640, which would pass as 640 if it were cut to 32 bits.
    p.extraModeEntries =
        "<dict><key>width</key><integer>640</integer><key>height</key><integer>480</integer></dict>"
        "<string>not a mode</string>"
        "<dict><key>width</key><integer>4294967936</integer><key>height</key><integer>480</integer>"
        "<key>flags</key><integer>0</integer></dict>";
    TestDriverBundle bundle(p);
    const auto c = connect();
    // A refused entry keeps its number, unreadable: mode n is still entry n-1.
    EXPECT_EQ(callDriver(c, kZKVDispGetModeCount, {}, 4).number(), 7u);
    // The four listed modes and the three extra entries are all counted, which gives the 7 above,
    // but number 2 cannot be read.
    EXPECT_EQ(callDriver(c, kZKVDispGetModeInfo, {2}, 44).status, kIOReturnBadArgument);
    const auto third = callDriver(c, kZKVDispGetModeInfo, {3}, 44);
    ASSERT_EQ(third.status, kIOReturnSuccess);
    ZKVDISP_MODE_INFO info;
    std::memcpy(&info, third.output.data(), 44);
    EXPECT_EQ(info.width, 1024u);
    EXPECT_EQ(info.flags, 4u);
    // Modes 1 and 3 are missing from this list because they are the two usable ones.
    for (uint64_t refused : {2, 4, 5, 6, 7})
        EXPECT_EQ(callDriver(c, kZKVDispGetModeInfo, {refused}, 44).status, kIOReturnBadArgument) << refused;
    // The system is offered the two usable modes, under their own numbers.
    IOFramebuffer* framebuffer = copyFramebuffer();
    ASSERT_NE(framebuffer, nullptr);
    EXPECT_EQ(framebuffer->getDisplayModeCount(), 2u);
    // Room for exactly the two modes just counted.
    IODisplayModeID ids[2] = {};
    EXPECT_EQ(framebuffer->getDisplayModes(ids), kIOReturnSuccess);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 3);
    EXPECT_EQ(framebuffer->setDisplayMode(2, 0), kIOReturnUnsupportedMode);
    framebuffer->release();
    EXPECT_TRUE(kernelLogHas("1280x800 is larger than MaxResolution 1024x768"));
    // The log counts entries from 0, so entry 4 is mode 5, the first of the extra entries, and
    // entry 6 is the one with the oversized width.
    EXPECT_TRUE(kernelLogHas("entry 4 refused: it needs width, height and flags"));
    EXPECT_TRUE(kernelLogHas("entry 6 refused: it needs width, height and flags"));
}

TEST_F(PersonalityTest, WithoutFramebufferTheDisplayOperationsFailCleanly) {
    // A personality that says no and one that says nothing must behave alike.
    for (std::optional<bool> load : {std::optional<bool>(false), std::optional<bool>()}) {
        DriverPersonality p;
        p.loadFramebuffer = load;
        p.modes = std::vector<DriverMode>{{1024, 768, 4}};
        TestDriverBundle bundle(p);
        EXPECT_TRUE(kernelLogHas("initialize already done"));
        EXPECT_EQ(copyFramebuffer(), nullptr);
        const auto c = connect();
        // The mode list belongs to the service, so it can be read without a framebuffer.
        EXPECT_EQ(callDriver(c, kZKVDispGetModeCount, {}, 4).number(), 1u);
        EXPECT_EQ(callDriver(c, kZKVDispGetModeInfo, {1}, 44).status, kIOReturnSuccess);
        for (uint32_t selector : {kZKVDispStartFramebuffer, kZKVDispStopFramebuffer, kZKVDispCheckFramebufferState,
                                  kZKVDispUpdateMemory, kZKVDispGetCurrentMode}) {
            // The start gets its mode and the two queries their 4-byte answer. With wrong
            // arguments the result could be a bad argument instead of not ready.
            std::vector<uint64_t> scalars;
            if (selector == kZKVDispStartFramebuffer) scalars = {1};
            const size_t out = selector == kZKVDispCheckFramebufferState || selector == kZKVDispGetCurrentMode ? 4 : 0;
            EXPECT_EQ(callDriver(c, selector, scalars, out).status, kIOReturnNotReady) << selector;
        }
        IOUserClient* client = os::sim::simMachine().simIOKit().copyUserClient(c);
        // All three memory types depend on the framebuffer, the copy buffer included.
        for (UInt32 type : {0u, 1u, 2u}) {
            IOMemoryDescriptor* memory = nullptr;
            IOOptionBits options = 0;
            EXPECT_EQ(client->clientMemoryForType(type, &options, &memory), kIOReturnError) << type;
        }
        client->release();
        // Closed while this round's bundle is still loaded, then removed from the list so that
        // TearDown does not close it again.
        os::machine().ioKit().close(c);
        connections_.clear();
    }
}

TEST_F(PersonalityTest, GraphicsMemoryThatCannotBeHadFailsTheEnableAndTheConnect) {
    // The limit belongs to the simulated kernel and not to the bundle, so it is saved here to be
    // put back for later tests.
    const UInt64 limit = os::kernel::bufferAllocationLimit();
    // Set before the bundle loads. 1024 x 768 needs 768 x 5120 + 0xA01400 = 14423040 bytes before
    // rounding, more than the 8388608 allowed here.
    os::kernel::setBufferAllocationLimit(8u << 20);
    DriverPersonality p;
    p.modes = std::vector<DriverMode>{{1024, 768, 4}};
    {
        TestDriverBundle bundle(p);
        EXPECT_TRUE(kernelLogHas("allocate error"));
        IOFramebuffer* fb = copyFramebuffer();
        ASSERT_NE(fb, nullptr);
        // The framebuffer object exists but was not enabled, so it is found by the lookup and yet
        // has no memory to give.
        EXPECT_FALSE(fb->isOpen());
        EXPECT_EQ(fb->getVRAMRange(), nullptr);
        EXPECT_EQ(fb->getApertureRange(0), nullptr);
        fb->release();
        const auto c = connect();
        // Mode 1 is listed, so the refusal comes from the missing memory and not from the
        // argument.
        EXPECT_EQ(callDriver(c, kZKVDispStartFramebuffer, {1}).status, kIOReturnNotReady);
        EXPECT_EQ(displayState(c), 0u);
        os::kernel::setBufferAllocationLimit(limit);
    }
    os::kernel::setBufferAllocationLimit(limit);
}

TEST_F(PersonalityTest, UnloadingEndsTheDisplayAndLeavesConnectionsDead) {
    DriverPersonality p;
    p.modes = std::vector<DriverMode>{{1024, 768, 4}};
    // Held by pointer, so the test can unload the driver while its connection is still open.
    auto bundle = std::make_unique<TestDriverBundle>(p);
    const auto c = connect();
    ASSERT_EQ(callDriver(c, kZKVDispStartFramebuffer, {1}).status, kIOReturnSuccess);
    auto& graphics = os::sim::simMachine().simIOKit().graphics();
    ASSERT_TRUE(graphics.waitUntilIdle());
    // Makes sure that a display was there, so the empty list after unloading means something.
    ASSERT_EQ(graphics.displays().size(), 1u);
    bundle.reset();
    // Read without waiting: the display must be gone by the time the unload returns.
    EXPECT_TRUE(graphics.displays().empty());
    EXPECT_EQ(IOService::copyMatchingService("zkvdisp"), nullptr);
    // The handle is still known but has no device behind it, unlike the handle of an ended
    // process, which is invalid.
    EXPECT_EQ(callDriver(c, kZKVDispCheckFramebufferState, {}, 4).status, kIOReturnNoDevice);
    EXPECT_EQ(os::machine().ioKit().close(c), os::kIOKitSuccess);
    connections_.clear();
}

TEST_F(PersonalityTest, NoDriverFrom1013OrWhenAbsentOrUnreadable) {
    auto& sim = os::sim::simMachine();
    sim.configure("system_version", "10.13");
    EXPECT_EQ(openDriver(), 0u);
    sim.configure("system_version", "10.12");
    // configure reports whether it took the value: absent and auto are accepted, and the unknown
    // word below is not.
    EXPECT_TRUE(sim.configure("virtual_display_driver", "absent"));
    EXPECT_EQ(openDriver(), 0u);
    EXPECT_FALSE(sim.configure("virtual_display_driver", "maybe"));
    EXPECT_TRUE(sim.configure("virtual_display_driver", "auto"));
    TempDir dir;
    // A bundle whose property list has an empty set of personalities and names an executable by a
    // path that leads out of the bundle. It must be refused with a message in the log.
    std::filesystem::create_directories(dir / "broken.kext/Contents");
    writeFileText(dir / "broken.kext/Contents/Info.plist",
                  "<plist><dict><key>CFBundleExecutable</key><string>../../../bin/sh</string>"
                  "<key>IOKitPersonalities</key><dict/></dict></plist>");
    sim.configure("driver_bundle", (dir / "broken.kext").string());
    EXPECT_EQ(openDriver(), 0u);
    EXPECT_TRUE(kernelLogHas("lacks its executable or its personalities"));
    // Points the shared machine back at the built driver, which later tests need, and shows that a
    // refused bundle does not block the next load.
    sim.configure("driver_bundle", builtDriverBundle().string());
    const auto c = openDriver();
    EXPECT_NE(c, 0u) << "a good bundle loads again";
    os::machine().ioKit().close(c);
}

}  // namespace
