// The display-settings page: which modes it lists (from 10.13 the extended
// display's own, below through the driver), the selection rules of a refresh
// and of the HiDPI toggle, saving and its delayed application, the choice of a
// mode for a request, and a screenshot of it in each language.
#include <gmock/gmock.h>

#include <QTest>
#include <set>

#include "NPPDisplaySettingView.h"
#include "NPPMainWindow.h"
#include "app_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Size = NPPDisplaySettingView::Size;

// The extended display from 10.13: no display service, named by the system profiler.
constexpr char kAirPlayScreen[] = "service=none name=\"NuvariDisplay\"";

class DisplaySettingsTest : public AppFixture {
protected:
    // The base SetUp sets system version 10.14, so 10.13 has to be set after it. Tests of the
    // driver's path set a lower version themselves before they launch.
    void SetUp() override {
        AppFixture::SetUp();
        os::sim::simMachine().configure("system_version", "10.13");
    }
    // The base class destroys the application first. Resetting the screens before that would raise
    // a reconfiguration while the page is still alive.
    void TearDown() override {
        AppFixture::TearDown();
        os::sim::simMachine().configure("screens", "default");
    }

    // page_ is borrowed from the application's window, so it is invalid after the next launch or
    // TearDown. The connection flag is set before a test adds its screen, so the rebuild that
    // follows already sees it.
    NPPDisplaySettingView& launchPage(bool connected = true) {
        launchApp();
        app_->setMConnectingAndConnected(connected);
        page_ = app_->windowController()->window()->displaySettingView();
        return *page_;
    }
    // Adds a screen; its reconfiguration refreshes the page.
    os::DisplayId addScreen(const std::string& spec) {
        EXPECT_TRUE(os::sim::simMachine().configure("screen", spec)) << spec;
        os::ui::drainMainQueue();
        // A new screen goes to the end of the list, so its id is read from the back.
        return os::sim::simMachine().displays().screenIds().back();
    }
    std::vector<std::string> entries() {
        std::vector<std::string> titles;
        for (int i = 0; i < page_->resolutionCombo()->count(); ++i)
            titles.push_back(page_->resolutionCombo()->itemText(i).toStdString());
        return titles;
    }
    std::string selected() { return page_->resolutionCombo()->currentText().toStdString(); }
    void select(const std::string& title) {
        const int index = page_->resolutionCombo()->findText(QString::fromStdString(title));
        // findText gives -1 for a title that is not listed. The ASSERT then leaves only this
        // helper, and the calling test goes on with the old selection.
        ASSERT_GE(index, 0) << title;
        page_->resolutionCombo()->setCurrentIndex(index);
    }
    void refresh() {
        page_->systemDisplaySettingChanged(nullptr);
        os::ui::drainMainQueue();
    }
    size_t requests(int type) {
        // Rebuilding the page sends requests too, so tests compare this running total with one
        // taken just before the action instead of expecting a fixed number.
        const auto types = FakeEngine::get().requestTypes();
        return static_cast<size_t>(std::count(types.begin(), types.end(), type));
    }
    std::optional<os::sim::ScreenSpec> screen(os::DisplayId id) { return os::sim::simMachine().displays().screen(id); }

    NPPDisplaySettingView* page_ = nullptr;
};

TEST_F(DisplaySettingsTest, ARefreshListsTheModesThatFitAndSelectsTheDisplaysSize) {
    NPPDisplaySettingView& page = launchPage();
    const size_t sentBefore = requests(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING);
    // Mode 0 (1024 x 768) is never listed; 2880 x 1800 is too wide, 1600 x 1000 HiDPI too big.
    addScreen("1280x800");
    // HiDPI modes count in points, half their pixels: 2048x1536@2 stands for 1024 x 768 and
    // 2560x1600@2 for 1280 x 800. With the toggle off only the ordinary modes are candidates,
    // which leaves 1280 x 720 and 1280 x 800. The screen itself, 2560 x 1600 at scale 2, measures
    // 1280 x 800 points, and that entry gets selected.
    addScreen(std::string("2560x1600 scale=2 ") + kAirPlayScreen +
              " modes=1024x768,1280x800,1280x720,2880x1800,3200x2000@2,2048x1536@2,2560x1600@2");
    EXPECT_THAT(entries(), ElementsAre("1280 x 720", "1280 x 800")) << "built with the toggle off";
    EXPECT_EQ(selected(), "1280 x 800") << "the display's size in points";
    EXPECT_TRUE(page.hidpiBtn()->isChecked()) << "a display at scale 2";
    EXPECT_TRUE(page.resolutionCombo()->isEnabled());
    EXPECT_TRUE(page.resolutionSaveBtn()->isEnabled());
    EXPECT_TRUE(context().useHidpi()) << "every rebuild stores the toggle";
    EXPECT_GT(requests(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING), sentBefore) << "and sends the settings";
    EXPECT_TRUE(FakeEngine::get().traced("logical_width: 1280, logical_height: 800, scale_factor: 2"));

    // The first rebuild listed the ordinary modes and then checked the toggle to match the
    // display, so the HiDPI entries appear only with this second one. Of the three HiDPI modes,
    // 3200x2000@2 would be 1600 x 1000 and is dropped.
    refresh();  // now with the toggle on
    EXPECT_THAT(entries(), ElementsAre("1024 x 768", "1280 x 800"));
    EXPECT_EQ(selected(), "1280 x 800");
}

TEST_F(DisplaySettingsTest, WithoutADeviceOrWithoutTheDisplayThePageIsDisabled) {
    NPPDisplaySettingView& page = launchPage(false);
    addScreen(std::string("1920x1080 ") + kAirPlayScreen + " modes=1280x720,1920x1080");
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(page.resolutionCombo()->isEnabled());
    EXPECT_FALSE(page.resolutionSaveBtn()->isEnabled());
    EXPECT_FALSE(page.hidpiBtn()->isEnabled());

    app_->setMConnectingAndConnected(true);
    // Only the flag has changed and no screen event follows, so the test asks for the rebuild
    // itself. 1280x720 is mode 0 here, which is why the list holds a single entry.
    refresh();
    EXPECT_THAT(entries(), ElementsAre("1920 x 1080"));

    os::sim::simMachine().configure("screens", "default");  // the AirPlay display went away
    os::ui::drainMainQueue();
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(page.resolutionCombo()->isEnabled());
    EXPECT_FALSE(page.hidpiBtn()->isChecked());
    EXPECT_TRUE(FakeEngine::get().traced("extend display not found"));
}

TEST_F(DisplaySettingsTest, SizesSortByWidthThenHeight) {
    // Called on the class, without launching a page. Width decides first, so 1024 x 768 leads; the
    // two sizes of width 1280 are then ordered by height, 720 before 800.
    EXPECT_THAT(NPPDisplaySettingView::sortResolutionArray({{1280, 800}, {1024, 768}, {1280, 720}}),
                ElementsAre(Size{1024, 768}, Size{1280, 720}, Size{1280, 800}));
    EXPECT_THAT(NPPDisplaySettingView::sortResolutionArray({{800, 600}, {640, 480}, {800, 600}}),
                ElementsAre(Size{640, 480}, Size{800, 600}, Size{800, 600}))
        << "equal sizes stay, one entry each";
}

TEST_F(DisplaySettingsTest, TheHiDPIToggleKeepsTheNearestSize) {
    struct Case {
        const char* modes;  // after mode 0, which is never listed
        bool startOn;
        // Titles are in points while the toggle is on: with startOn set, "1024 x 768" is the entry
        // made from 2048x1536@2. Switching off looks for 1024 x 768 first and then for 2048 x
        // 1536, and switching on may halve the size the other way, as in the first row.
        const char* selectedBefore;
        const char* expected;
        uint32_t deviceWidth, deviceHeight;  // 0: no device record
    } cases[] = {
        // On, 2048 x 1536 selected, no 2048 x 1536 HiDPI mode: the alternative.
        {"2048x1536,1024x768,2048x1536@2,1600x1200@2", false, "2048 x 1536", "1024 x 768", 0, 0},
        // Off with 1024 x 768 selected: the same size when an ordinary mode has it...
        {"800x600,1024x768,2048x1536,2048x1536@2", true, "1024 x 768", "1024 x 768", 0, 0},
        // ...else twice the size.
        {"800x600,2048x1536,2048x1536@2", true, "1024 x 768", "2048 x 1536", 0, 0},
        // Neither: the device's size, then 1024 x 768, then the first entry.
        {"800x600,1280x800,1366x1024,2048x1536@2", true, "1024 x 768", "1366 x 1024", 1366, 1024},
        {"800x600,1024x768,2560x1600@2", true, "1280 x 800", "1024 x 768", 0, 0},
        {"800x600,1280x800,1366x1024,2880x1800@2", true, "1440 x 900", "800 x 600", 0, 0},
    };
    NPPDisplaySettingView& page = launchPage();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modes);
        os::sim::simMachine().configure("screens", "default");
        // The context holds a plain pointer and the test owns the record behind it. The old record
        // is deleted and the pointer cleared at once, so no rebuild can read freed memory;
        // deleting null in the first round does nothing. The new record has to be in place before
        // the toggle is clicked, because its size is one of the fallbacks.
        delete context().connectedDeviceInfo();
        context().setConnectedDeviceInfo(nullptr);
        if (c.deviceWidth) {
            auto* record = new _NUVARI_UI_REQUEST_CLIENT_INFO{};
            record->DeviceInfo.Width = c.deviceWidth;
            record->DeviceInfo.Height = c.deviceHeight;
            context().setConnectedDeviceInfo(record);
        }
        addScreen("1024x768 " + std::string(kAirPlayScreen) + " modes=1024x768," + c.modes);
        page.hidpiBtn()->setChecked(c.startOn);
        // In Qt setChecked emits no clicked signal, so the handler is called by hand to build the
        // starting list. The click further down does both, and that is the transition under test.
        page.hidpiBtnClicked();  // the list for the starting state
        select(c.selectedBefore);
        page.hidpiBtn()->click();  // the state changes, then the handler runs
        EXPECT_EQ(page.hidpiBtn()->isChecked(), !c.startOn);
        EXPECT_EQ(selected(), c.expected) << "among " << testing::PrintToString(entries());
    }
    // The last row's record, if there is one, is released here, and the cleared pointer keeps the
    // context from holding a dead address during teardown.
    delete context().connectedDeviceInfo();
    context().setConnectedDeviceInfo(nullptr);
}

TEST_F(DisplaySettingsTest, SaveShowsItsStatusAndAppliesTheEntryASecondLater) {
    // The manual clock is installed before the launch and moves only when the test advances it.
    // Both saves below therefore happen at the same instant, and their timers fall due together at
    // 1000 ms.
    auto clock = os::sim::simMachine().useManualClock();
    NPPDisplaySettingView& page = launchPage();
    const auto id = addScreen(std::string("1920x1080 ") + kAirPlayScreen + " modes=1280x720,1280x800,1920x1080");
    EXPECT_EQ(selected(), "1920 x 1080");
    select("1280 x 800");
    const size_t sentBefore = requests(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING);
    QTest::mouseClick(page.resolutionSaveBtn(), Qt::LeftButton);
    EXPECT_EQ(page.descLabel()->textID(), "T00253");
    EXPECT_EQ(page.descLabel()->text().toStdString(), "Saved.");
    EXPECT_GT(requests(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING), sentBefore);
    EXPECT_TRUE(page.hasPendingApply());
    QTest::mouseClick(page.resolutionSaveBtn(), Qt::LeftButton);  // a second save within the second

    clock->advance(std::chrono::milliseconds(900));
    ASSERT_TRUE(runDueTimers());
    EXPECT_EQ(screen(id)->pixelWidth, 1920) << "nothing before the second is up";
    EXPECT_DOUBLE_EQ(page.descAlpha(), 1.0);
    clock->advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(runMainUntil([&] { return screen(id)->pixelWidth == 1280; }));
    EXPECT_EQ(screen(id)->pixelHeight, 800);
    EXPECT_FALSE(page.hasPendingApply());
    // Extra rounds give the second save's timer a chance to run. Without them, a single matching
    // trace would not show that it was cancelled.
    runMainRounds(20);
    const auto traces = FakeEngine::get().traces();
    EXPECT_EQ(std::count_if(traces.begin(), traces.end(),
                            [](const std::string& t) { return t.find("normal requested and found matched") != std::string::npos; }),
              1)
        << "the first timer to fire applies, and takes the second with it";
    EXPECT_EQ(selected(), "1280 x 800") << "the reconfiguration rebuilt the list around the new size";

    // Together with the 900 and 100 ms above this makes 3200 ms since the save, when the text is
    // still fully opaque. Two further steps of 100 ms reach 3400 ms, by which time it has faded
    // out.
    clock->advance(std::chrono::milliseconds(2200));
    ASSERT_TRUE(runDueTimers());
    EXPECT_DOUBLE_EQ(page.descAlpha(), 1.0) << "shown for 3.2 s";
    clock->advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(runDueTimers());
    clock->advance(std::chrono::milliseconds(100));  // the fade-out's length
    ASSERT_TRUE(runMainUntil([&] { return page.descAlpha() == 0.0; }));
}

TEST_F(DisplaySettingsTest, ARequestTakesTheExactModeThenTheAlternativeThenTheOtherKind) {
    struct Case {
        const char* modes;
        // With hidpi 1 the size is in points, so 1024 x 768 looks for 2048x1536@2, then for an
        // ordinary 2048x1536, then for an ordinary 1024x768. With hidpi 0 it is in pixels: 2048 x
        // 1536 looks for that ordinary mode, then for 2048x1536@2, and last for 4096x3072@2, whose
        // size in points is 2048 x 1536.
        int32_t width, height, hidpi;
        int32_t pixelWidth, scale;  // what the display runs in afterwards
        const char* trace;
    } cases[] = {
        {"1024x768,2048x1536,2048x1536@2", 1024, 768, 1, 2048, 2, "hidpi requested and found matched hidpi display mode"},
        {"1024x768,2048x1536", 1024, 768, 1, 2048, 1, "hidpi requested but found alternative display mode"},
        {"800x600,1024x768", 1024, 768, 1, 1024, 1, "hidpi requested but found normal display mode"},
        {"2048x1536,2048x1536@2", 2048, 1536, 0, 2048, 1, "normal requested and found matched normal display mode"},
        {"800x600,2048x1536@2", 2048, 1536, 0, 2048, 2, "normal requested but found alternative display mode"},
        {"800x600,4096x3072@2", 2048, 1536, 0, 4096, 2, "normal requested but found hidpi mode"},
        // A device's 2732 x 2048 HiDPI request without such a HiDPI mode takes the ordinary one.
        {"1024x768,2732x2048", 1366, 1024, 1, 2732, 1, "hidpi requested but found alternative display mode"},
    };
    launchPage();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modes);
        os::sim::simMachine().configure("screens", "default");
        const auto id = addScreen("640x480 " + std::string(kAirPlayScreen) + " modes=640x480," + c.modes);
        // Two rows expect the same trace, so the engine is reset to make sure the one found comes
        // from this request. changeDisplayMode works without the saving delay, and the screen can
        // be read as soon as it returns.
        FakeEngine::get().reset();
        page_->changeDisplayMode(c.width, c.height, c.hidpi);
        EXPECT_TRUE(FakeEngine::get().traced(c.trace));
        EXPECT_EQ(screen(id)->pixelWidth, c.pixelWidth);
        EXPECT_EQ(screen(id)->scale, c.scale);
    }
    // Nothing fits: the display keeps its mode.
    os::sim::simMachine().configure("screens", "default");
    // The request could be met by 2048 x 1536 pixels of either kind or by an ordinary 1024 x 768.
    // The screen has neither, so it stays at 640 x 480.
    const auto id = addScreen("640x480 " + std::string(kAirPlayScreen) + " modes=640x480,800x600");
    page_->changeDisplayMode(1024, 768, 1);
    EXPECT_TRUE(FakeEngine::get().traced("resolution not found, width: 1024, height: 768, hidpi: 1, display is not changed"));
    EXPECT_EQ(screen(id)->pixelWidth, 640);
    // Mode 0 is never listed, but a request may take it.
    os::sim::simMachine().configure("screens", "default");
    const auto other = addScreen("1024x768 " + std::string(kAirPlayScreen) + " modes=800x600,1024x768");
    EXPECT_THAT(entries(), ElementsAre("1024 x 768"));
    page_->changeDisplayMode(800, 600, 0);
    EXPECT_EQ(screen(other)->pixelWidth, 800);
}

TEST_F(DisplaySettingsTest, BelowHighSierraTheDriverListsTheModes) {
    os::sim::simMachine().configure("system_version", "10.12");
    // Each driver mode is width, height and a HiDPI flag, with the size in pixels. Unlike the list
    // from 10.13, the driver's first mode is not dropped: 1024 x 768 comes first here and is
    // listed.
    FakeEngine::get().setDriverModes({{1024, 768, 0}, {2732, 2048, 1}, {1366, 1024, 0}, {2048, 1536, 1}}, 1);
    NPPDisplaySettingView& page = launchPage();
    // On this system the screen is recognised by "zkvdisp" in its location, not by the name that
    // kAirPlayScreen carries.
    const auto id = addScreen("1024x768 location=\"zkvdisp\" modes=1024x768,1366x1024,2732x2048@2");
    EXPECT_THAT(entries(), ElementsAre("1024 x 768", "1366 x 1024"));
    page.hidpiBtn()->click();
    EXPECT_THAT(entries(), ElementsAre("1024 x 768", "1366 x 1024")) << "2732 x 2048 HiDPI shows as 1366 x 1024";
    EXPECT_EQ(page.sortedResolutions().size(), 2u);

    // Saving clears the mirror setting first, then takes the driver's HiDPI mode.
    select("1366 x 1024");
    const size_t clears = requests(NUVARI_UI_REQUEST_TYPE_CLEAR_MIRROR_SETTING);
    page.resolutionSaveBtn()->click();
    // This test installs no manual clock, so the wait lasts through the real delay between saving
    // and applying.
    ASSERT_TRUE(runMainUntil([&] { return screen(id)->scale == 2; }));
    EXPECT_EQ(requests(NUVARI_UI_REQUEST_TYPE_CLEAR_MIRROR_SETTING), clears + 1);
    EXPECT_THAT(FakeEngine::get().calls(), ::testing::Not(::testing::Contains(HasSubstr("ZKVDispEnable"))));

    // The driver switched off: disabled. Its mode count unreadable: an empty list, still enabled.
    FakeEngine::get().setDriverModes({{1024, 768, 0}}, 0);
    // Changing the driver's answers raises no screen event, so each change needs an explicit
    // refresh before the page shows it.
    refresh();
    EXPECT_FALSE(page.resolutionCombo()->isEnabled());
    EXPECT_TRUE(FakeEngine::get().traced("ZKVDispGetCurrentMode2, dispError: -5, mode: 0"));
    FakeEngine::get().setDriverModes({{1024, 768, 0}}, 1, -3);
    refresh();
    EXPECT_TRUE(page.resolutionCombo()->isEnabled());
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(FakeEngine::get().traced("ZKVDispGetModeCount, error: -3"));
}

TEST_F(DisplaySettingsTest, OnMountainLionTheDriverIsSwitchedToThePixelSizeToo) {
    os::sim::simMachine().configure("system_version", "10.8");
    FakeEngine::get().setDriverModes({{1024, 768, 0}, {2048, 1536, 1}}, 1);
    launchPage();
    addScreen("1024x768 location=\"zkvdisp\" modes=1024x768,1024x768@2");
    page_->changeDisplayMode(1024, 768, 1);
    // The driver is given pixels: the requested 1024 x 768 points become 2 * 1024 = 2048 by 2 *
    // 768 = 1536, followed by the HiDPI flag. On 10.12 the same kind of change makes no
    // ZKVDispEnable call.
    EXPECT_THAT(FakeEngine::get().calls(), ::testing::Contains("ZKVDispEnable 4660 2048 1536 1"));
    EXPECT_TRUE(FakeEngine::get().traced("ZKVDispEnable, dispError: 0, width: 2048, height: 1536, hidpi: 1"));
}

TEST_F(DisplaySettingsTest, OnlyACompletedReconfigurationRefreshesThePage) {
    launchPage();
    int posts = 0;
    auto token = os::ui::NotificationCenter::defaultCenter().addObserver(
        kNuvariPCProgramSystemDisplaySettingChanged, [&](const os::ui::Notification&) { ++posts; });
    // The callback is called directly, with no screen changed. The begin flag is 0x1, and the
    // notification for the completed change is posted before the callback returns, so the counter
    // can be checked without draining the queue.
    DisplayReconfigurationCallback(0x4280, os::kDisplayBeginConfigurationFlag, nullptr);
    EXPECT_EQ(posts, 0);
    EXPECT_TRUE(FakeEngine::get().traced("flags: 0x1, ignore it"));
    DisplayReconfigurationCallback(0x4280, os::kDisplaySetModeFlag, nullptr);
    EXPECT_EQ(posts, 1);
    // The observer captures posts by reference, so it has to go before the test function ends. A
    // later notification would otherwise write to a dead local.
    os::ui::NotificationCenter::defaultCenter().removeObserver(token);

    QTest::mouseClick(page_->displaySettingOpenBtn(), Qt::LeftButton);
    ASSERT_FALSE(os::sim::simMachine().simWorkspace().opened().empty());
    EXPECT_THAT(os::sim::simMachine().simWorkspace().opened().back(),
                HasSubstr("/System/Library/PreferencePanes/Displays.prefPane"));
    app_->windowController()->window()->selectPageWithPageNum(NPPPageNumberDisplaySetting);
    EXPECT_TRUE(FakeEngine::get().traced("PAGE CHANGED : DISPLAY SETTING PAGE"));
}

// --- screenshot ---

int colours(const QImage& image) {
    // Samples every third pixel in both directions, about a ninth of the image, which is enough to
    // tell a drawn page from a blank one. An empty image gives 0.
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
    return static_cast<int>(seen.size());
}

TEST_F(DisplaySettingsTest, ScreenshotWithAListOfModes) {
    NPPDisplaySettingView& page = launchPage();
    // At scale 1 the points equal the pixels, so the full 2560 x 1600 is listed and selected.
    // 1024x768 is mode 0 and stays out.
    addScreen(std::string("2560x1600 ") + kAirPlayScreen + " modes=1024x768,1280x800,1920x1080,2048x1536,2560x1600");
    NPPMainWindow& window = *app_->windowController()->window();
    window.selectPageWithPageNum(NPPPageNumberDisplaySetting);
    // The name selects the language and its text table; the code serves only the failure trace and
    // the name of the image file.
    const struct {
        const char* name;
        const char* code;
    } languages[] = {{"한국어", "ko"}, {"English", "en"}, {"日本語", "ja"}};
    const std::filesystem::path shots = NUVARI_SCREENSHOTS;
    std::filesystem::create_directories(shots);
    for (const auto& language : languages) {
        SCOPED_TRACE(language.code);
        window.languageChanged(language.name);
        window.show();
        // Work queued by the language change and by showing the window has to finish before the
        // texts are compared and the window is grabbed.
        os::ui::drainMainQueue();
        EXPECT_THAT(entries(), ElementsAre("1280 x 800", "1920 x 1080", "2048 x 1536", "2560 x 1600"));
        EXPECT_EQ(selected(), "2560 x 1600");
        EXPECT_EQ(page.resolutionSaveBtn()->text().toStdString(), context().tableText(language.name, "T00252"));
        EXPECT_EQ(page.hidpiDesc()->stringValue(), context().tableText(language.name, "T00316"));
        ASSERT_TRUE(page.displaySettingDesc()->descriptionField());
        EXPECT_EQ(page.displaySettingDesc()->descriptionField()->stringValue(),
                  context().tableText(language.name, "T00251"));
        const QImage image = window.grab().toImage();
        EXPECT_GT(colours(image), 4);
        EXPECT_TRUE(image.save(QString::fromStdString((shots / (std::string("display_settings_") + language.code +
                                                                ".png")).string()),
                               "PNG"));
    }
}

}  // namespace
