// The extended display among the screens, the system profiler's listing as
// the application reads it, and the usage reports.
#include <gmock/gmock.h>

#include "NPPMainWindow.h"
#include "app_fixture.h"
#include "display_helpers.h"
#include "support/file_text.h"
#include "support/skipping_clock.h"

namespace {

using ::testing::ElementsAre;

// Checks how the extended display is picked out among simulated screens, and what the application
// reports about its use. Below 10.13 the search goes by the location each screen's service gives;
// from 10.13 it goes by the name in the system profiler's listing, which is written to a file and
// parsed. The display tests call these functions directly with no application running, while the
// usage tests launch one and read back the addresses its web views loaded. The system version and
// the screens are shared state and have to be set before the call that reads them.
class ExtendedDisplayTest : public AppFixture {
protected:
    void TearDown() override {
        os::sim::simMachine().configure("screens", "default");
        AppFixture::TearDown();
    }
    void addScreen(const std::string& spec) { ASSERT_TRUE(os::sim::simMachine().configure("screen", spec)) << spec; }
};

TEST_F(ExtendedDisplayTest, TheDriversDisplayIsFoundWhereverItIs) {
    struct Case {
        // The location only has to contain "zkvdisp", as the longer first one shows. Width and
        // height are expected in pixels, 2560 x 1600 at scale 2, while the position is taken over
        // as given, including a negative y.
        const char* second;
        int32_t x, y;
        uint16_t width, height;
        int32_t scale;
    } cases[] = {
        {"2560x1600 scale=2 at=1280,0 location=\"IOService:/zkvdisp@1\"", 1280, 0, 2560, 1600, 2},
        {"1440x900 at=0,-900 location=\"zkvdisp\"", 0, -900, 1440, 900, 1},  // above the first: y < 0
    };
    os::sim::simMachine().configure("system_version", "10.12");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        os::sim::simMachine().configure("screens", "default");
        addScreen("1280x800");
        addScreen(c.second);
        _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO info{};
        ASSERT_TRUE(getExtendDisplayInfoUsingScreen(&info));
        EXPECT_EQ(info.PositionX, c.x);
        EXPECT_EQ(info.PositionY, c.y);
        EXPECT_EQ(info.Width, c.width);
        EXPECT_EQ(info.Height, c.height);
        EXPECT_EQ(info.BackingScale, c.scale);
        // After the reset the first screen added has index 0, so index 1 is the driver's.
        EXPECT_EQ(info.DisplayID, os::machine().displays().screens().at(1).displayId);
    }
    os::sim::simMachine().configure("screens", "default");
    addScreen("1280x800 location=\"zkvdisp\"");
    _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO first{};
    ASSERT_TRUE(getExtendDisplayInfoUsingScreen(&first));
    EXPECT_EQ(first.PositionY, 0) << "on the first screen";
    EXPECT_FALSE(getExtendDisplayInfoUsingScreen(nullptr));
}

TEST_F(ExtendedDisplayTest, AScreenWithoutDisplayInformationIsSkipped) {
    os::sim::simMachine().configure("system_version", "10.12");
    addScreen("1280x800");
    addScreen("1024x768 service=noinfo");
    addScreen("800x600 service=nolocation");
    addScreen("1920x1080 service=none");
    // The matching screen comes last, so the search has to get past the ones that lack
    // information. Each screen has its own width, so 1600 alone proves which one was found.
    addScreen("1600x900 location=\"zkvdisp\"");
    _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO info{};
    ASSERT_TRUE(getExtendDisplayInfoUsingScreen(&info));
    EXPECT_EQ(info.Width, 1600);
    EXPECT_TRUE(FakeEngine::get().traced("IODisplayLocation key not found"));
    EXPECT_TRUE(FakeEngine::get().traced("GetIOServicePortUsingCGDisplayID errror"));
    os::sim::simMachine().configure("screens", "default");
    EXPECT_FALSE(getExtendDisplayInfoUsingScreen(&info)) << "no extended display at all";
}

TEST_F(ExtendedDisplayTest, FromHighSierraTheAirPlayDisplayIsKnownByTheSystemProfiler) {
    os::sim::simMachine().configure("system_version", "10.13");
    addScreen("1280x800");
    addScreen("1920x1080 service=none name=\"Other\"");
    // The mirror setting needs the id of the first screen, so that screen must already have been
    // added when this text is built.
    addScreen("2732x2048 scale=2 service=none name=\"NuvariDisplay\" mirror=" +
              std::to_string(os::machine().displays().screens().at(0).displayId));
    const auto listing = readSystemProfilerDisplays();
    ASSERT_TRUE(listing);
    EXPECT_TRUE(std::filesystem::exists(home_ / ".local/share/Zelkora/NuvariCore/sp_result2.xml"));
    EXPECT_FALSE(std::filesystem::exists(home_ / ".local/share/Zelkora/NuvariCore/sp_result.xml"))
        << "never the engine's file";
    EXPECT_TRUE(NuvariCore_Display_SP_IsVirtualDisplayMirrorMode());
    os::sim::simMachine().configure("screens", "default");
    addScreen("1280x800");
    // This screen has no service either, so only the name tells it from the extended display.
    addScreen("1920x1080 service=none name=\"Other\"");
    addScreen("1366x1024 service=none name=\"NuvariDisplay\"");
    EXPECT_FALSE(NuvariCore_Display_SP_IsVirtualDisplayMirrorMode()) << "a separate display";
    _NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO info{};
    ASSERT_TRUE(getExtendDisplayInfoUsingScreen(&info));
    EXPECT_EQ(info.Width, 1366);
    EXPECT_EQ(info.DisplayID, os::machine().displays().screens().at(2).displayId);
    EXPECT_TRUE(FakeEngine::get().traced("ignore display, displayId:")) << "the other screen without a service";
}

// A folder in the listing file's place: no listing after the retries, no
// AirPlay display, and the folder stays.
TEST_F(ExtendedDisplayTest, AFolderInPlaceOfTheListingFileIsNoListing) {
    os::sim::simMachine().configure("system_version", "10.13");
    addScreen("1366x1024 service=none name=\"NuvariDisplay\"");
    const auto file = home_ / ".local/share/Zelkora/NuvariCore/sp_result2.xml";
    // Creating "inside" turns the listing's own path into a folder that is not empty, so it can
    // neither be opened as a file for writing nor be removed by a plain delete.
    std::filesystem::create_directories(file / "inside");
    auto clock = std::make_shared<SkippingClock>();
    os::sim::simMachine().setClock(clock);
    EXPECT_FALSE(readSystemProfilerDisplays());
    // The elapsed time is checked before the mirror query below, which needs the listing too and
    // could add waits of its own. Ten tries are numbered 0 to 9, hence the last retryCount of 9.
    EXPECT_EQ(clock->elapsed(), std::chrono::seconds(5)) << "ten waits of 500 ms";
    EXPECT_FALSE(NuvariCore_Display_SP_IsVirtualDisplayMirrorMode());
    EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
    EXPECT_TRUE(FakeEngine::get().traced("error, wait and retry, retryCount: 9"));
}

TEST(SystemProfilerListingTest, OnlyListingsOfTheExpectedShapeAreRead) {
    EXPECT_FALSE(parseSystemProfilerDisplays(""));
    EXPECT_FALSE(parseSystemProfilerDisplays("<plist><dict/></plist>"));
    EXPECT_FALSE(parseSystemProfilerDisplays("<plist><array><dict/><dict/></array></plist>"));
    // The displays sit two levels down: the outer array's dictionary holds _items, and its entry
    // holds spdisplays_ndrvs. The plain string among them is skipped, leaving two. The second has
    // no name and gets "NONAME"; its id, 99999999999, is above the 32-bit maximum of 4294967295
    // and is cut to that.
    const auto displays = parseSystemProfilerDisplays(
        "<plist><array><dict><key>_items</key><array>"
        "<dict><key>spdisplays_ndrvs</key><array>"
        "<dict><key>_name</key><string>NuvariDisplay</string><key>_spdisplays_CGSDID</key><string>17</string>"
        "<key>spdisplays_mirror_status</key><string>spdisplays_mirror</string></dict>"
        "<dict><key>_spdisplays_CGSDID</key><string>99999999999</string></dict>"
        "<string>not a display</string>"
        "</array></dict></array></dict></array></plist>");
    ASSERT_TRUE(displays);
    ASSERT_EQ(displays->size(), 2u);
    EXPECT_EQ((*displays)[0].displayId, 17u);
    EXPECT_TRUE((*displays)[0].hasMirrorStatus);
    EXPECT_EQ((*displays)[1].name, "NONAME");
    EXPECT_EQ((*displays)[1].displayId, UINT32_MAX) << "a value too large stops at the largest";
}

class UsageReportTest : public AppFixture {
protected:
    // Addresses come back in the order they were loaded, so back() is the latest. An unloaded page
    // shows up as an empty address.
    std::vector<std::string> loadsOf(const std::string& view) {
        std::vector<std::string> urls;
        for (const auto& l : os::sim::simMachine().simWebViews().loads())
            if (l.view == view) urls.push_back(l.url);
        return urls;
    }
    void SetUp() override {
        AppFixture::SetUp();
        // The recorded loads outlive a test, so they are cleared here; otherwise the exact lists
        // below would include those of earlier tests.
        os::sim::simMachine().simWebViews().clear();
    }
};

TEST_F(UsageReportTest, StartConnectionAndStopAreReported) {
    launchApp();
    EXPECT_THAT(loadsOf("usage"),
                ElementsAre("https://www.zelkora.com/product/nuvari/binary/fennimar/PCGA.html?category="
                            "pc_program_version&pc_program_version=1.0.0"));
    FakeEngine::get().setClient(3, "Tab", 0);
    // The engine notifies from a thread of its own, which this imitates. Joining before the drain
    // makes sure that whatever the notification queued for the main thread is there to be run.
    std::thread([] { FakeEngine::get().notify(3, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_START); })
        .join();
    os::ui::drainMainQueue();
    EXPECT_THAT(loadsOf("connection time"),
                ElementsAre("https://www.zelkora.com/product/nuvari/binary/fennimar/PCGA.html?category="
                            "connection_time&connection_time=connection_time"));
    EXPECT_THAT(loadsOf("usage"),
                ElementsAre(::testing::EndsWith("pc_program_version=1.0.0"),
                            "https://www.zelkora.com/product/nuvari/binary/fennimar/PCGA.html?category="
                            "connect&connect=WIFI"))
        << "the home page's connection type; no extended display, no resolution report";
    EXPECT_TRUE(FakeEngine::get().traced("extend display not found"));
    std::thread([] { FakeEngine::get().notify(3, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP); })
        .join();
    os::ui::drainMainQueue();
    EXPECT_EQ(loadsOf("connection time").back(), "") << "the page loaded at the start is unloaded";
}

TEST_F(UsageReportTest, TheOverrideFileReplacesThePrefixAndAddressesAreEscaped) {
    const auto file = home_ / ".local/share/nuvari-sim/root/users/NuvariGAURL.txt";
    std::filesystem::create_directories(file.parent_path());
    // The file has to exist before the launch, since the version report goes out during it. The
    // space in the prefix checks that the whole address is escaped, not just the value added to
    // it.
    writeFileText(file, "http://127.0.0.1:9/ga test?c=");
    os::sim::simMachine().configure("system_version", "10.12");
    os::sim::simMachine().configure("screen", "1280x800");
    os::sim::simMachine().configure("screen", "2048x1536 location=\"zkvdisp\"");
    launchApp();
    EXPECT_THAT(loadsOf("usage"), ElementsAre("http://127.0.0.1:9/ga%20test?c=pc_program_version&pc_program_version=1.0.0"));
    FakeEngine::get().setClient(3, "Tab", 0);
    std::thread([] { FakeEngine::get().notify(3, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_START); })
        .join();
    os::ui::drainMainQueue();
    EXPECT_EQ(loadsOf("usage").back(), "http://127.0.0.1:9/ga%20test?c=resolution&resolution=2048X1536");
    // Escaping works on UTF-8 bytes, so the one letter é becomes two groups, %C3%A9, while the
    // quote, the angle brackets and the bar take one each.
    EXPECT_EQ(NPPMainWindow::usageReportAddress("a\"<é>|"), "http://127.0.0.1:9/ga%20test?c=a%22%3C%C3%A9%3E%7C");
    writeFileText(file, "");
    os::sim::simMachine().configure("screens", "default");
    launchApp();
    // The loads of the first launch are still recorded, so only the last one belongs to this
    // launch. rfind from position 0 returns 0 only if the address starts with the default prefix.
    EXPECT_EQ(loadsOf("usage").back().rfind("https://www.zelkora.com/", 0), 0u) << "an empty override: the default";
}

}  // namespace
