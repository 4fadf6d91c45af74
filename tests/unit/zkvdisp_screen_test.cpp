// The virtual display as a screen of the simulated Mac: plugged in, it is a
// screen over the framebuffer's memory that the engine finds by its display
// location; plugged out, the screen goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "platform/mac/nuvarilib/mac_display_info.h"
#include "platform/mac/zkvdisplib/zkvdisplib.h"
#include "support/zkvdisp_connection.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the notices the simulated Mac sends about its screens. The mutex lets them be recorded on
// one thread while the test reads them on another.
struct Reconfiguration {
    std::mutex mutex;
    std::vector<std::pair<os::DisplayId, uint32_t>> seen;
    size_t unlisted = 0;  // notices after which the machine did not list their screen
    static void callback(os::DisplayId id, uint32_t flags, void* info) {
        auto* self = static_cast<Reconfiguration*>(info);
        // The system announces a change before making it; that early notice is dropped, so that
        // only notices telling of the change itself are recorded and checked against the screen
        // list.
        if (flags & os::kDisplayBeginConfigurationFlag) return;
        // Looked up before the mutex is taken, so the test's own lock is not held during a call
        // into the machine. A notice for a screen that is really gone counts as unlisted too, so
        // the count means something only while the display stays plugged in.
        const bool listed = os::sim::simMachine().displays().screen(id).has_value();
        std::lock_guard<std::mutex> g(self->mutex);
        self->seen.emplace_back(id, flags);
        if (!listed) ++self->unlisted;
    }
    size_t unlistedCount() {
        std::lock_guard<std::mutex> g(mutex);
        return unlisted;
    }
    // One notice must carry all the asked bits: an add flag in one and an enabled flag in another
    // do not satisfy a request for both.
    bool saw(os::DisplayId id, uint32_t flags) {
        std::lock_guard<std::mutex> g(mutex);
        for (const auto& [i, f] : seen)
            if (i == id && (f & flags) == flags) return true;
        return false;
    }
};

class VirtualScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& sim = os::sim::simMachine();
        sim.configure("system_version", "10.12");
        sim.configure("screens", "default");
        // Registered before the device is opened, so that no notice caused by the test's own calls
        // is missed.
        sim.displays().registerReconfigurationCallback(&Reconfiguration::callback, &reconfiguration_);
        handle_ = ZKVDispOpenDevice();
        ASSERT_NE(handle_, 0u);
    }
    void TearDown() override {
        ZKVDispCloseDevice(handle_);
        auto& sim = os::sim::simMachine();
        // The wait lets changes still under way after the close finish before the callback goes,
        // since the callback writes into a member of this fixture.
        sim.simIOKit().graphics().waitUntilIdle();
        sim.displays().removeReconfigurationCallback(&Reconfiguration::callback, &reconfiguration_);
        // Taking the driver away and syncing unloads it, so no display or mode is carried over
        // into the next test. The setting then returns to "auto" for whoever opens the device
        // next.
        sim.configure("virtual_display_driver", "absent");
        sim.simIOKit().syncDriver();
        sim.configure("virtual_display_driver", "auto");
    }
    // The screen of the plugged-in virtual display, 0 when there is none.
    static os::DisplayId virtualScreen() {
        // Plugging and mode changes reach the screens asynchronously, so every reader has to wait
        // first. A wait that fails marks the test as failed but still returns what is there.
        EXPECT_TRUE(os::sim::simMachine().simIOKit().graphics().waitUntilIdle());
        const auto displays = os::sim::simMachine().simIOKit().graphics().displays();
        return displays.empty() ? 0 : displays.front().screen;
    }

    Reconfiguration reconfiguration_;
    uint32_t handle_ = 0;
};

TEST_F(VirtualScreenTest, PluggedInDisplayIsAScreenOverTheFramebufferMemory) {
    auto& displays = os::sim::simMachine().displays();
    ASSERT_EQ(ZKVDispEnable(handle_, 1920, 1080, 0), ZKVDISP_SUCCESS);
    // Fetched through the waiting helper, so the add notice and the screen's data are settled
    // before the checks below look at them.
    const os::DisplayId id = virtualScreen();
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(reconfiguration_.saw(id, os::kDisplayAddFlag | os::kDisplayEnabledFlag));

    const auto screen = displays.screen(id);
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ(screen->pixelWidth, 1920);
    EXPECT_EQ(screen->pixelHeight, 1080);
    EXPECT_EQ(screen->scale, 1);
    EXPECT_THAT(screen->location, HasSubstr("zkvdisp"));
    EXPECT_EQ(screen->vendor, 0x1D02u) << "from the EDID's manufacturer ID";
    EXPECT_EQ(screen->model, 0x0717u) << "from the EDID's product code";
    ASSERT_EQ(screen->modes.size(), 57u) << "the framebuffer's modes";
    EXPECT_EQ(screen->modes[45].width, 1024u) << "a HiDPI mode in points";
    EXPECT_EQ(screen->modes[45].density, 2.0f);
    // Screens count modes from 0 and the framebuffer from 1: 1920x1080 is framebuffer mode 19,
    // hence 18 here.
    EXPECT_EQ(displays.currentDisplayMode(id), 18u);

    // What the system draws lands in the framebuffer's memory.
    const auto image = displays.displayImage(id);
    ASSERT_NE(image, nullptr);
    // This returns a reference the test owns, as does the aperture below; both are released once
    // the rows are compared.
    IOFramebuffer* fb = copyFramebuffer();
    IODeviceMemory* aperture = fb->getApertureRange(0);
    ASSERT_NE(aperture, nullptr);
    // A framebuffer row is 32 bytes longer than its pixels: 1920 * 4 + 32 = 7712 bytes. The image
    // has a row length of its own, so rows are compared one at a time, and only over their 7680
    // pixel bytes.
    const uint32_t stride = 1920 * 4 + 32;
    // First, middle and last row. Row 0 would match with any stride, while a wrong stride shifts
    // the later ones: row 1079 starts at byte 1079 * 7712 = 8321248.
    for (uint32_t row : {0u, 539u, 1079u}) {
        std::vector<uint8_t> fbRow(1920 * 4);
        aperture->readBytes(row * stride, fbRow.data(), fbRow.size());
        const uint8_t* imageRow = image->data.data() + static_cast<size_t>(row) * image->bytesPerRow;
        EXPECT_EQ(fbRow, std::vector<uint8_t>(imageRow, imageRow + 1920 * 4)) << "row " << row;
    }
    aperture->release();
    fb->release();

    // The engine finds it as the extended display by its location.
    _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO info = {};
    ASSERT_EQ(NuvariCore_Display_GetExtendDisplayInfo(&info), 0);
    EXPECT_EQ(info.DisplayID, id);
    EXPECT_EQ(info.Width, 1920);
    EXPECT_EQ(info.Height, 1080);
    EXPECT_EQ(info.BackingScale, 1);

    ASSERT_EQ(ZKVDispDisable(handle_), ZKVDISP_SUCCESS);
    EXPECT_EQ(virtualScreen(), 0u);
    EXPECT_THAT(displays.screenIds(), Not(Contains(id)));
    EXPECT_TRUE(reconfiguration_.saw(id, os::kDisplayRemoveFlag));
    // With the display off the engine must report that there is no extended display, not hand out
    // the former one.
    EXPECT_NE(NuvariCore_Display_GetExtendDisplayInfo(&info), 0);
}

TEST_F(VirtualScreenTest, HiDPIModeIsAScaledScreenAndModeChangesKeepTheIdentifier) {
    auto& displays = os::sim::simMachine().displays();
    ASSERT_EQ(ZKVDispEnable(handle_, 2048, 1536, 1), ZKVDISP_SUCCESS);
    const os::DisplayId id = virtualScreen();
    ASSERT_NE(id, 0u);
    // Bounds are in points and the requested size is in pixels: 2048x1536 at scale 2 gives
    // 1024x768.
    const auto bounds = displays.bounds(id);
    ASSERT_TRUE(bounds.has_value());
    EXPECT_EQ(bounds->width, 1024);
    EXPECT_EQ(bounds->height, 768);
    EXPECT_EQ(displays.screen(id)->scale, 2);

    // The system sets another mode on the framebuffer: the screen follows.
    IOFramebuffer* fb = copyFramebuffer();
    // Set on the framebuffer itself, past the client library, to show that the screen follows the
    // framebuffer and not the library's calls.
    ASSERT_EQ(fb->setDisplayMode(19, 0), kIOReturnSuccess);
    fb->release();
    // Besides comparing the identifier, this call waits for the mode change to reach the screen;
    // the two reads below depend on it.
    EXPECT_EQ(virtualScreen(), id);
    EXPECT_EQ(displays.screen(id)->pixelWidth, 1920);
    EXPECT_EQ(displays.screen(id)->scale, 1);

    // Plugged out and in again, the display keeps its identifier.
    ASSERT_EQ(ZKVDispDisable(handle_), ZKVDISP_SUCCESS);
    EXPECT_EQ(virtualScreen(), 0u);
    ASSERT_EQ(ZKVDispEnable(handle_, 1024, 768, 0), ZKVDISP_SUCCESS);
    EXPECT_EQ(virtualScreen(), id);
    EXPECT_EQ(displays.screen(id)->pixelWidth, 1024);
}

TEST_F(VirtualScreenTest, TheSystemsModeCallsSwitchTheFramebuffer) {
    auto& displays = os::sim::simMachine().displays();
    ASSERT_EQ(ZKVDispEnable(handle_, 1024, 768, 0), ZKVDISP_SUCCESS);
    const os::DisplayId id = virtualScreen();
    ASSERT_NE(id, 0u);
    // Taken before any mode change, so that a count above 0 at the end can only come from the
    // changes made in the loop.
    ASSERT_EQ(reconfiguration_.unlistedCount(), 0u);
    // The request is in pixels, for HiDPI modes too; the last three fields are what the screen
    // must show afterwards.
    struct Case {
        uint32_t width, height;
        int hidpi;
        int32_t pixelWidth, pixelHeight, scale;
    } cases[] = {
        {1920, 1080, 0, 1920, 1080, 1},
        {2048, 1536, 1, 2048, 1536, 2},  // the HiDPI mode of 1024x768 points
        {1536, 2048, 0, 1536, 2048, 1},  // portrait
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " hidpi " << c.hidpi);
        ASSERT_EQ(ZKVDispChangeRes(handle_, c.width, c.height, c.hidpi, id), ZKVDISP_SUCCESS);
        // Done when the call returns: the screen is there again in the new mode.
        const auto screen = displays.screen(id);
        ASSERT_TRUE(screen.has_value());
        EXPECT_EQ(screen->pixelWidth, c.pixelWidth);
        EXPECT_EQ(screen->pixelHeight, c.pixelHeight);
        EXPECT_EQ(screen->scale, c.scale);
        uint32_t mode = 0, width = 0, height = 0, hidpi = 0;
        ASSERT_EQ(ZKVDispGetCurrentMode2(handle_, &mode, &width, &height, &hidpi), ZKVDISP_SUCCESS);
        EXPECT_EQ(width, static_cast<uint32_t>(c.pixelWidth)) << "the driver's own mode followed";
        EXPECT_EQ(height, static_cast<uint32_t>(c.pixelHeight));
        EXPECT_EQ(hidpi, c.scale == 2 ? 1u : 0u);
        // The driver's mode number starts at 1 and the screen's at 0, so the same mode differs by
        // one.
        EXPECT_EQ(displays.currentDisplayMode(id), mode - 1);
        const auto shown = os::sim::simMachine().simIOKit().graphics().displays();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown.front().width, static_cast<uint32_t>(c.pixelWidth));
        EXPECT_EQ(shown.front().screen, id);
    }
    // Nothing has been switched off yet, so a removal flag seen here comes from the mode changes
    // themselves.
    EXPECT_TRUE(reconfiguration_.saw(id, os::kDisplayRemoveFlag));
    // One change from the old screen to the new: whoever looks at the machine on
    // a notice finds the screen, never a machine without it.
    EXPECT_EQ(reconfiguration_.unlistedCount(), 0u);

    // Once the display is off, its former screen takes no mode.
    ASSERT_EQ(ZKVDispDisable(handle_), ZKVDISP_SUCCESS);
    EXPECT_EQ(virtualScreen(), 0u);
    EXPECT_EQ(ZKVDispChangeRes(handle_, 1920, 1080, 0, id), ZKVDISP_ERROR_GENERAL);
}

// A screen whose pixels belong to someone else: a mode change goes to its owner.
TEST(ScreenOwnerModeTest, ModeChangesReachTheOwnerOutsideTheScreensLock) {
    auto& displays = os::sim::simMachine().displays();
    displays.resetScreens();
    // The screens get a bare pointer to these 64 * 48 * 4 = 12288 bytes, so the vector has to
    // outlive them.
    std::vector<uint8_t> pixels(64 * 48 * 4);
    auto memory = std::make_shared<os::sim::ScreenMemory>();
    memory->base = pixels.data();
    memory->size = pixels.size();
    memory->bytesPerRow = 64 * 4;
    auto spec = os::sim::parseScreenSpec("64x48 modes=64x48,32x24");
    ASSERT_TRUE(spec.has_value());
    spec->memory = memory;
    // Added before the spec gets its setMode, so this screen has no owner to ask. The second
    // screen comes from the same spec with the callback added, which is the only difference
    // between the two.
    const os::DisplayId plain = displays.addScreen(*spec);
    ASSERT_NE(plain, 0u);
    std::vector<uint32_t> asked;
    bool answer = true;
    // The owner looks up a screen from inside the call, which takes it back into the displays
    // object while a mode change is being completed. The answer is captured by reference, so the
    // test can turn it into a refusal later.
    spec->setMode = [&](uint32_t mode) {
        asked.push_back(mode);
        EXPECT_TRUE(displays.screen(plain).has_value()) << "the screens' lock is not held";
        return answer;
    };
    const os::DisplayId owned = displays.addScreen(*spec);
    ASSERT_NE(owned, 0u);

    os::DisplayConfiguration config;
    displays.beginConfiguration(config);
    // The refusal comes at the configure step, and the same configuration can still be used for
    // the owned screen on the next line.
    EXPECT_EQ(displays.configureDisplayMode(config, plain, 1), os::kDisplayIllegalArgument) << "no owner to ask";
    ASSERT_EQ(displays.configureDisplayMode(config, owned, 1), os::kDisplaySuccess);
    EXPECT_EQ(displays.completeConfiguration(config, os::ConfigureOption::Permanently), os::kDisplaySuccess);
    EXPECT_EQ(asked, std::vector<uint32_t>{1});
    // This owner agrees but publishes nothing, so mode 0 stays current. The last request below
    // relies on that.
    EXPECT_EQ(displays.screen(owned)->pixelWidth, 64) << "the owner publishes the new mode, not SimDisplays";

    answer = false;
    displays.beginConfiguration(config);
    ASSERT_EQ(displays.configureDisplayMode(config, owned, 1), os::kDisplaySuccess);
    // The owner's refusal surfaces when the configuration is completed; configuring the mode had
    // still succeeded.
    EXPECT_EQ(displays.completeConfiguration(config, os::ConfigureOption::Permanently), os::kDisplayFailure);
    displays.beginConfiguration(config);
    ASSERT_EQ(displays.configureDisplayMode(config, owned, 0), os::kDisplaySuccess);
    EXPECT_EQ(displays.completeConfiguration(config, os::ConfigureOption::Permanently), os::kDisplaySuccess)
        << "the current mode again: nothing to ask";
    // Mode 1 was asked for twice, once granted and once refused; the request for mode 0 added
    // nothing.
    EXPECT_EQ(asked.size(), 2u);
    // Drops the screens while the pixels and the variables their callback refers to still exist.
    displays.resetScreens();
}

TEST_F(VirtualScreenTest, UnloadingTheDriverWithdrawsTheScreen) {
    ASSERT_EQ(ZKVDispEnable(handle_, 1280, 800, 0), ZKVDISP_SUCCESS);
    const os::DisplayId id = virtualScreen();
    ASSERT_NE(id, 0u);
    auto& sim = os::sim::simMachine();
    sim.configure("virtual_display_driver", "absent");
    sim.simIOKit().syncDriver();
    // Checked without the waiting helper, so the screen has to be gone by the time syncDriver
    // returns. The display was never disabled here: unloading alone must withdraw it.
    EXPECT_THAT(sim.displays().screenIds(), Not(Contains(id)));
    EXPECT_TRUE(reconfiguration_.saw(id, os::kDisplayRemoveFlag));
}

}  // namespace
