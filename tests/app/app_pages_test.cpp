// The main window's pages: home (device, host, time, data, disconnect),
// info (version, support page, diagnostic archive), agreement, options (every
// option to the settings and, where the engine uses it, to the engine), and
// the tooltip window's timings.
#include <gmock/gmock.h>
#include <minizip/unzip.h>

#include <fstream>

#include "NPPHomeView.h"
#include "NPPInfoView.h"
#include "NPPMainWindow.h"
#include "NPPPopup.h"
#include "NPPTooltip.h"
#include "app_fixture.h"
#include "diagnostic_archive.h"
#include "notification_names.h"
#include "os/ui/fade.h"
#include "os/ui/notification_center.h"
#include "os/ui/status_item.h"
#include "os/xdg_user_dirs.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Each test gets a launched application on a manual clock with a fake engine behind it. A test
// sets what the engine will answer or sends its notifications, clicks the real controls, moves the
// clock, and then reads the views, the context and the requests the fake recorded. Nothing here
// waits for real time to pass, so a test that expects a timer's effect has to call advance first.
class PagesTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // The manual clock goes in before the launch, so that timers the application starts while
        // launching already run on it.
        clock_ = os::sim::simMachine().useManualClock();
        launchApp();
        window_ = app_->windowController()->window();
        home_view = window_->homeView();
        options = window_->optionView()->contents();
    }
    // Moves the manual clock on and lets every timer that came due run.
    void advance(std::chrono::milliseconds d) { EXPECT_TRUE(advanceAndSettle(*clock_, d)); }
    // Counts over everything the fake has recorded, requests sent during the launch included.
    // Tests of the user settings therefore take a count first and compare against it.
    size_t requestsOfType(int type) {
        const auto types = FakeEngine::get().requestTypes();
        return static_cast<size_t>(std::count(types.begin(), types.end(), type));
    }
    // Later matches overwrite earlier ones, so the newest settings request wins. The size check
    // keeps the copy within the struct. If no such request was recorded the result is all zeros,
    // so a check for a zero field proves something only together with a request count or an
    // earlier non-zero value.
    _NUVARI_UI_REQUEST_USER_SETTING lastSettingsSent() {
        _NUVARI_UI_REQUEST_USER_SETTING s{};
        for (const auto& r : FakeEngine::get().requests())
            if (r.type == NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING && r.param.size() == sizeof s)
                std::memcpy(&s, r.param.data(), sizeof s);
        return s;
    }
    // An unknown id gives "?" and thus a readable mismatch in the failed check.
    std::string text(const char* id) { return context().tableText(id).value_or("?"); }

    std::shared_ptr<os::ManualClock> clock_;
    // The three view pointers are borrowed from the running application and are null until SetUp
    // has launched it. The tests must not delete them.
    NPPMainWindow* window_ = nullptr;
    NPPHomeView* home_view = nullptr;
    NPPOptionContentsView* options = nullptr;
};

// --- home page ---

TEST_F(PagesTest, HomeShowsTheDeviceTheTimeAndTheBytesTheEngineCounts) {
    EXPECT_EQ(home_view->connectedDeviceName()->stringValue(), text("T00008"));
    EXPECT_FALSE(home_view->disconnectBtn()->isEnabled());
    EXPECT_EQ(home_view->connTypeImageName(), "nuvari_pc_program_mac_conn_type_disconnect.png");
    // The third argument is the connection kind; 2 leads to the usb image checked below.
    FakeEngine::get().setClient(7, "Demo Tablet", 2);
    start(7);
    EXPECT_EQ(home_view->connectedDeviceName()->stringValue(), "Demo Tablet");
    EXPECT_EQ(home_view->connTypeImageName(), "nuvari_pc_program_mac_conn_type_usb.png");
    EXPECT_TRUE(home_view->disconnectBtn()->isEnabled());
    EXPECT_EQ(home_view->connectedTime()->stringValue(), "00 : 00 : 00");
    EXPECT_EQ(home_view->usedData()->stringValue(), "0 bytes");
    // 3 * 1048576 + 524288 bytes is three and a half times 1048576, hence the "3.50 Mbytes"
    // expected after the next timer run.
    FakeEngine::get().setDataSent(7, 3 * 1048576 + 524288);
    advance(std::chrono::hours(3) + std::chrono::minutes(5) + std::chrono::seconds(9));
    EXPECT_EQ(home_view->connectedTime()->stringValue(), "03 : 05 : 09");
    EXPECT_EQ(home_view->usedData()->stringValue(), "3.50 Mbytes");
    EXPECT_EQ(context().connectedDeviceInfo()->DeviceInfo.DataTransferSize, 3u * 1048576 + 524288)
        << "the count is kept in the stored record";
    // A failing request leaves the line as it was.
    FakeEngine::get().setRequestResult(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, -1);
    // Five bytes would show as "5 bytes" if the answer of the failing request were used, so the
    // unchanged line proves that it is dropped.
    FakeEngine::get().setDataSent(7, 5);
    advance(std::chrono::seconds(1));
    EXPECT_EQ(home_view->usedData()->stringValue(), "3.50 Mbytes");
    // The request is made to succeed again before the stop, so the reset checked below is owed to
    // the disconnect and not to a failing request.
    FakeEngine::get().setRequestResult(NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO, 0);
    stop(7);
    EXPECT_EQ(home_view->connectedDeviceName()->stringValue(), text("T00008"));
    EXPECT_FALSE(home_view->disconnectBtn()->isEnabled());
    EXPECT_FALSE(home_view->statusTimerRunning());
    EXPECT_EQ(home_view->usedData()->stringValue(), "0 bytes");
}

TEST_F(PagesTest, HomeDataAndTimeLines) {
    // The rows sit on both sides of each unit change. A unit is left only when its limit is
    // exceeded: 1024 still shows as bytes, while 1025 / 1024 = 1.001 shows as "1.00 Kbytes". The
    // last value is built from an unsigned long long because 3 * 1073741824 = 3221225472 does not
    // fit a 32-bit int.
    const struct {
        uint64_t bytes;
        const char* shown;
    } data[] = {{0, "0 bytes"},
                {1024, "1024 bytes"},
                {1025, "1.00 Kbytes"},
                {1048576, "1024.00 Kbytes"},
                {1048577, "1.00 Mbytes"},
                {1073741824, "1024.00 Mbytes"},
                {1073741824ull * 3, "3.00 Gbytes"}};
    FakeEngine::get().setClient(7, "Tab", 0);
    start(7);
    for (const auto& d : data) {
        FakeEngine::get().setDataSent(7, d.bytes);
        // The line changes when the status timer asks the engine again, so each row needs a second
        // to pass before it is read.
        advance(std::chrono::seconds(1));
        EXPECT_EQ(home_view->usedData()->stringValue(), d.shown) << d.bytes;
    }
    start(7);  // a second connected-state update resets the lines, the timer goes on
    EXPECT_EQ(home_view->connectedTime()->stringValue(), "00 : 00 : 00");
    // Stopping one second short lets the next step cross the hour, from 09:59:59 to ten hours
    // exactly.
    advance(std::chrono::hours(10) - std::chrono::seconds(1));
    advance(std::chrono::seconds(1));
    EXPECT_EQ(home_view->connectedTime()->stringValue(), "10 : 00 : 00");
    // Ten hours and ninety more make 100: the hours neither wrap at 24 nor are cut to two digits.
    advance(std::chrono::hours(90));
    EXPECT_EQ(home_view->connectedTime()->stringValue(), "100 : 00 : 00");
}

TEST_F(PagesTest, HomeTimerStopsForTheBusMessageWhateverItsCase) {
    FakeEngine::get().setClient(7, "Tab", 0);
    start(7);
    ASSERT_TRUE(home_view->statusTimerRunning());
    // The same notification carries different strings, so a listener has to look at the string; an
    // unknown one must leave the timer alone.
    os::ui::NotificationCenter::defaultCenter().post(kFennimarNotificationPageHome, std::string("something else"));
    EXPECT_TRUE(home_view->statusTimerRunning());
    os::ui::NotificationCenter::defaultCenter().post(kFennimarNotificationPageHome, std::string("stopstatusUPDATEtimer"));
    EXPECT_FALSE(home_view->statusTimerRunning());
    // Were the timer still running, 4096 bytes would show as "4.00 Kbytes" within the two seconds
    // that follow.
    FakeEngine::get().setDataSent(7, 4096);
    advance(std::chrono::seconds(2));
    EXPECT_EQ(home_view->usedData()->stringValue(), "0 bytes") << "a stopped timer asks nothing";
}

TEST_F(PagesTest, HomeHostLineCutsLongNamesAndShowsTheAddress) {
    auto& sim = os::sim::simMachine();
    // Exactly twelve characters is the longest name shown whole; the next case has thirteen and
    // keeps its first twelve followed by dots.
    sim.configure("host_name", "Twelve-chars");
    home_view->updateNetworkInfo();
    EXPECT_EQ(home_view->hostName()->stringValue(), "Twelve-chars(192.168.0.10)");
    sim.configure("host_name", "Thirteen-char");
    home_view->updateNetworkInfo();
    EXPECT_EQ(home_view->hostName()->stringValue(), "Thirteen-cha...(192.168.0.10)");
    // Eleven units and a pair that would be split at twelve.
    sim.configure("host_name", "Elevenchars\xF0\x9F\x98\x80z");
    home_view->updateNetworkInfo();
    // The name has 11 + 2 + 1 = 14 UTF-16 units. A cut after twelve would keep the first half of
    // the emoji, so the cut moves back to eleven.
    EXPECT_EQ(home_view->hostName()->stringValue(), "Elevenchars...(192.168.0.10)");
    // Without a primary interface a message takes the address's place and the name stays. No
    // updateNetworkInfo call follows here: the page has to pick the change up by itself once the
    // main queue has run.
    sim.simNetwork().setPrimaryInterface("IPv4", std::nullopt);
    os::ui::drainMainQueue();
    EXPECT_EQ(home_view->hostName()->stringValue(), "Elevenchars...(" + text("T00286") + ")");
}

TEST_F(PagesTest, DeviceNamesAreShortenedSafely) {
    EXPECT_EQ(NPPHomeView::fittedDeviceName("Tab", 400), "Tab");
    // An empty name stays empty even at width 0, while a name that does not fit is replaced by the
    // dots alone.
    EXPECT_EQ(NPPHomeView::fittedDeviceName("", 0), "");
    EXPECT_EQ(NPPHomeView::fittedDeviceName("T", 1), "...");
    const std::string cut = NPPHomeView::fittedDeviceName("Demo Tablet Ultra of the family", 150);
    EXPECT_THAT(cut, ::testing::EndsWith("..."));
    // The full name has 31 bytes, so the result may have at most 29, its three dots included.
    EXPECT_LT(cut.size(), std::string("Demo Tablet Ultra of the family").size() - 1) << "at least two give way";
    for (double width : {1.0, 30.0, 60.0, 90.0}) {
        // Four emoji, each a surrogate pair of two UTF-16 units. The different widths make the cut
        // fall at different places, and none of them may leave half a pair.
        const QString fitted = QString::fromStdString(NPPHomeView::fittedDeviceName("\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82\xF0\x9F\x98\x83", width));
        for (qsizetype i = 0; i < fitted.size(); ++i) {
            if (fitted.at(i).isHighSurrogate()) {
                ASSERT_TRUE(i + 1 < fitted.size() && fitted.at(i + 1).isLowSurrogate()) << width;
                // Steps over the low half just checked, so that a low surrogate reached by the
                // other branch is one without its partner.
                ++i;
            } else {
                ASSERT_FALSE(fitted.at(i).isLowSurrogate()) << width;
            }
        }
    }
}

TEST_F(PagesTest, TheDisconnectButtonAsksAndAcceptingEndsTheSession) {
    FakeEngine::get().setClient(7, "Tab", 0);
    start(7);
    home_view->disconnectBtn()->click();
    // The popup is looked for after the main queue has run, since the click may only queue it.
    os::ui::drainMainQueue();
    NPPPopup* popup = app_->mPopupDisconnect();
    ASSERT_TRUE(popup && popup->isVisible());
    EXPECT_EQ(popup->message(), text("T00013"));
    // The question alone must not end the session; the request may go out only once the left
    // button accepts.
    EXPECT_EQ(requestsOfType(NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL), 0u);
    popup->leftBtn()->click();
    os::ui::drainMainQueue();
    EXPECT_EQ(requestsOfType(NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL), 1u);
    EXPECT_FALSE(home_view->statusTimerRunning());
}

// --- tooltip ---

// Shown 3.6 s from its last show, then faded out over 0.2 s: still there,
// and not fading yet, 3.5 s after a second show that came when the first
// show's time was half gone; fading at 3.6 s; gone when the fade is done.
TEST_F(PagesTest, TheTooltipStaysForItsTimeFromTheLastShow) {
    app_->showTooltipWithDeviceName("Tab", true);
    NPPTooltip* tooltip = app_->tooltipWC();
    ASSERT_TRUE(tooltip && tooltip->isVisible());
    EXPECT_THAT(tooltip->msgLabel()->text().toStdString(), HasSubstr("Tab"));
    const QRect frame = os::ui::Window::mainScreenVisibleFrame();
    // QRect's right() is the last column inside the rectangle, and both sides use it, so equality
    // means the tooltip touches the right edge of the usable screen area.
    EXPECT_EQ(tooltip->geometry().right(), frame.right());
    EXPECT_EQ(tooltip->geometry().top(), frame.top());
    advance(std::chrono::milliseconds(2000));
    // This show also replaces the device message with the general tooltip text, as the next check
    // confirms.
    app_->showTooltip();  // a second show within 3.6 s
    EXPECT_EQ(tooltip->msgLabel()->text().toStdString(), app_->mTooltipMsg());
    // In steps, so that a timer of the first show would fire at its own time.
    for (int step = 1; step <= 35; ++step) {
        // A timer left over from the first show would fire 3600 - 2000 = 1600 ms after the second
        // one, at step 16. A single jump of 3500 ms would not tell when the tooltip began to go.
        advance(std::chrono::milliseconds(100));
        // Visibility alone is not enough, because the window stays visible during its fade. A
        // pending timer and full opacity show that the fade has not begun.
        const bool shown = tooltip->isVisible() && app_->tooltipTimerPending() && tooltip->windowOpacity() == 1.0;
        ASSERT_TRUE(shown) << "not fully shown " << step * 100 << " ms after the last show";
    }
    // 35 steps of 100 ms plus this one reach 3600 ms. The timer fires and the fade starts, but the
    // window is still up.
    advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(app_->tooltipTimerPending()) << "not fading 3.6 s after the last show";
    EXPECT_TRUE(tooltip->isVisible());
    advance(std::chrono::milliseconds(200));
    EXPECT_FALSE(tooltip->isVisible()) << "still there when its fade is done";
}

TEST_F(PagesTest, AShowDuringTheFadeOutKeepsTheTooltip) {
    app_->showTooptipWithMsgID("T00008");
    NPPTooltip* tooltip = app_->tooltipWC();
    ASSERT_TRUE(tooltip);
    // The first step fires the timer and starts the fade; the second takes 100 of its 200 ms. One
    // jump of 3700 ms would not separate the start of the fade from its progress.
    advance(std::chrono::milliseconds(3600));
    advance(std::chrono::milliseconds(100));  // half-way out
    ASSERT_TRUE(tooltip->isVisible());
    app_->showTooltipWithDeviceName("Tab", false);
    // The old fade had 100 ms left, so its end falls well inside these steps. At 600 ms in total
    // the new showing is still far from its own 3600 ms limit, so the tooltip must be up at full
    // opacity.
    advance(std::chrono::milliseconds(300));
    advance(std::chrono::milliseconds(300));
    EXPECT_TRUE(tooltip->isVisible()) << "the old fade-out must not hide the new showing";
    EXPECT_NEAR(tooltip->windowOpacity(), 1.0, 0.01);
}

TEST_F(PagesTest, ClosingTheWindowShowsTheToolTipText) {
    window_->makeKeyAndOrderFront();
    // Closing hides the window while the application goes on running, and the tooltip appears in
    // its place with the general text.
    window_->CloseBtnTapped();
    EXPECT_FALSE(window_->isVisible());
    ASSERT_TRUE(app_->tooltipWC() && app_->tooltipWC()->isVisible());
    EXPECT_EQ(app_->tooltipWC()->msgLabel()->text().toStdString(), app_->mTooltipMsg());
}

TEST_F(PagesTest, TheStatusMenuOpensItsPages) {
    // The window starts hidden, so the first menu item has to bring it up as well as choose the
    // page.
    window_->orderOut();
    // Each pair holds a position in the status menu and the page number it opens; the two differ,
    // as with item 3 and page 4.
    const std::pair<size_t, int64_t> items[] = {{3, 4}, {2, 2}, {4, 1}};
    for (const auto& [item, page] : items) {
        app_->statusItem()->chooseItem(item);
        os::ui::drainMainQueue();
        EXPECT_TRUE(window_->isVisible());
        EXPECT_EQ(window_->currentPageNumber(), page);
    }
}

// --- info and agreement ---

std::map<std::string, std::string> zipEntries(const std::filesystem::path& file) {
    // Reads a whole archive into a map from entry name to content. An archive that cannot be
    // opened gives an empty map, so the caller's comparison fails on the missing entries.
    std::map<std::string, std::string> entries;
    unzFile zip = unzOpen64(file.c_str());
    if (!zip) return entries;
    // Stepping past the last entry returns a code other than UNZ_OK, which ends the loop just as
    // an error does.
    for (int more = unzGoToFirstFile(zip); more == UNZ_OK; more = unzGoToNextFile(zip)) {
        char name[256];
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        // The buffer takes its size from the entry's header, so one read can fetch the whole
        // content.
        std::string content(info.uncompressed_size, '\0');
        unzOpenCurrentFile(zip);
        // An entry without content skips the read but is still put in the map with an empty
        // string, which the test of the empty trace file relies on.
        if (!content.empty()) unzReadCurrentFile(zip, content.data(), static_cast<unsigned>(content.size()));
        unzCloseCurrentFile(zip);
        entries[name] = content;
    }
    unzClose(zip);
    return entries;
}

std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code passed in, a missing folder gives an empty list instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets the tests compare against a fixed sequence.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(PagesTest, TheInfoPageShowsTheVersionAndOpensTheSupportPageOverTls) {
    NPPInfoView* info = window_->infoView();
    EXPECT_EQ(info->versionLabel()->stringValue(), "V1.0.0");
    EXPECT_FALSE(info->updateBtn()->isEnabled());
    info->serviceBtn()->click();
    // After the change to Korean the same button opens the address without the "/en" part. The
    // simulated workspace records both addresses in the order of the clicks.
    window_->languageChanged(context().korean());
    info->serviceBtn()->click();
    EXPECT_THAT(os::sim::simMachine().simWorkspace().opened(),
                ElementsAre("https://www.zelkora.com/en/support/nuvari/", "https://www.zelkora.com/support/nuvari/"));
}

TEST_F(PagesTest, TheDiagnosticArchiveGoesToTheDesktopBesideWhatIsThere) {
    const auto logs = home_ / ".local/share/Zelkora/NuvariCore";
    std::filesystem::create_directories(logs);
    std::ofstream(logs / "FENNIMAR-0.log") << "engine trace zero\n";
    const auto systemLog = os::sim::simMachine().systemPath("/var/log/system.log");
    // An output stream does not create folders, so the parent must exist before the file is
    // written.
    std::filesystem::create_directories(systemLog.parent_path());
    std::ofstream(systemLog) << "system says hello\n";
    const auto desktop = os::machine().desktopFolder();
    std::filesystem::create_directories(desktop);
    // The manual clock stands still until the test advances it, so the name worked out here is
    // also the one the page will pick for its archive.
    const std::string name = diagnosticArchiveName(std::chrono::system_clock::to_time_t(clock_->wallNow()));
    EXPECT_THAT(name, ::testing::MatchesRegex("Nuvari_PC_Program_[0-9]{8}_[0-9]{6}\\.zip"));
    // Taking that very name beforehand forces the archive to another one and shows whether the
    // existing file is overwritten.
    std::ofstream(desktop / name) << "the user's own file";

    NPPInfoView* info = window_->infoView();
    info->logBtn()->click();
    // While the archive is being made the button is off and a progress message shows. The button
    // coming back on is the sign of completion that the next line waits for.
    EXPECT_FALSE(info->logBtn()->isEnabled());
    EXPECT_EQ(info->descLabel()->textID(), "T00209");
    ASSERT_TRUE(runMainUntil([&] { return info->logBtn()->isEnabled(); }));
    EXPECT_EQ(info->descLabel()->textID(), "T00208");
    // Drops the four characters of ".zip" and puts the number before the extension, giving a name
    // that ends in "_2.zip".
    const std::string second = name.substr(0, name.size() - 4) + "_2.zip";
    EXPECT_THAT(filesIn(desktop), ElementsAre(name, second)) << "no temporary file is left";
    std::ifstream kept(desktop / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own file");
    // Only FENNIMAR-0.log was written, yet FENNIMAR-1.log is expected too: a trace file that is
    // missing becomes an empty entry.
    EXPECT_THAT(zipEntries(desktop / second),
                UnorderedElementsAre(std::pair<const std::string, std::string>("FENNIMAR-0.log", "engine trace zero\n"),
                                     std::pair<const std::string, std::string>("FENNIMAR-1.log", ""),
                                     std::pair<const std::string, std::string>("system.log", "system says hello\n")));
    // The result message is temporary; after 3.3 s both its key and its text must be gone.
    advance(std::chrono::milliseconds(3300));
    EXPECT_FALSE(info->tmpMsgKey());
    EXPECT_EQ(info->descLabel()->text(), "");
}

// A home without a desktop folder (a fresh system, root, a server): the
// desktop folder the user's folders name, else ~/Desktop, is made and takes
// the archive.
TEST_F(PagesTest, AMissingDesktopFolderIsMadeForTheArchive) {
    const auto logs = home_ / ".local/share/Zelkora/NuvariCore";
    std::filesystem::create_directories(logs);
    std::ofstream(logs / "FENNIMAR-0.log") << "engine trace zero\n";
    struct Case {
        const char* userDirs;  // the line of user-dirs.dirs, or none
        const char* desktop;   // the folder under home that takes the archive
    };
    // The order of the cases matters. The file written for the second one stays in the home
    // folder, so the case without it has to run first.
    for (const Case c :
         {Case{nullptr, "Desktop"}, Case{"XDG_DESKTOP_DIR=\"$HOME/Mein Tisch/Arbeit\"", "Mein Tisch/Arbeit"}}) {
        SCOPED_TRACE(c.desktop);
        std::filesystem::create_directories(home_ / ".config");
        // The temporary stream closes at the end of this statement, so the line is on disk before
        // the lookup below reads it.
        if (c.userDirs) std::ofstream(home_ / ".config/user-dirs.dirs") << c.userDirs << "\n";
        // The folder comes from the real lookup in user-dirs.dirs. In the second case $HOME is
        // replaced by the home folder and the space in the name is kept.
        os::sim::simMachine().configure("desktop_folder",
                                        os::xdgDesktopFolder(home_.path(), home_ / ".config").string());
        // The folder must be absent beforehand, or the test would not show that making the archive
        // creates it.
        ASSERT_FALSE(std::filesystem::exists(home_ / c.desktop));
        NPPInfoView* info = window_->infoView();
        info->logBtn()->click();
        ASSERT_TRUE(runMainUntil([&] { return info->logBtn()->isEnabled(); }));
        EXPECT_EQ(info->descLabel()->textID(), "T00208");
        const auto archives = filesIn(home_ / c.desktop);
        ASSERT_EQ(archives.size(), 1u);
        EXPECT_THAT(zipEntries(home_ / c.desktop / archives[0]),
                    Contains(std::pair<const std::string, std::string>("FENNIMAR-0.log", "engine trace zero\n")));
    }
}

// An entry whose file cannot be read is dated when the archive is made.
TEST_F(PagesTest, AnEntryWithoutItsFileIsDatedWhenTheArchiveIsMade) {
    // Only a trace file is set up. No system.log is written, which makes it the entry without a
    // file whose date is checked below.
    const auto logs = home_ / ".local/share/Zelkora/NuvariCore";
    std::filesystem::create_directories(logs);
    std::ofstream(logs / "FENNIMAR-0.log") << "engine trace zero\n";
    std::filesystem::create_directories(os::machine().desktopFolder());
    // Called directly, makeLog returns its message id when the work is done, so there is no button
    // to wait for.
    ASSERT_EQ(NPPInfoView::makeLog(), "T00208");
    const std::vector<std::string> archives = filesIn(os::machine().desktopFolder());
    ASSERT_EQ(archives.size(), 1u);
    unzFile zip = unzOpen64((os::machine().desktopFolder() / archives[0]).c_str());
    ASSERT_TRUE(zip);
    // The last argument asks minizip for a case-sensitive name match.
    ASSERT_EQ(unzLocateFile(zip, "system.log", 1), UNZ_OK);
    unz_file_info64 info;
    // Only the header data is wanted, so the name, extra field and comment buffers are null with
    // size 0.
    ASSERT_EQ(unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0), UNZ_OK);
    unzClose(zip);
    // The clock has not moved since makeLog ran, so it still gives the time at which the archive
    // was made.
    const std::time_t made = std::chrono::system_clock::to_time_t(clock_->wallNow());
    struct tm local {};
    ASSERT_TRUE(localtime_r(&made, &local));
    const tm_unz& date = info.tmu_date;
    // The C library counts years from 1900 while minizip gives the full year. Both count months
    // from 0, so the month needs no correction.
    EXPECT_EQ(date.tm_year, static_cast<uInt>(local.tm_year + 1900));
    EXPECT_EQ(date.tm_mon, static_cast<uInt>(local.tm_mon));
    EXPECT_EQ(date.tm_mday, static_cast<uInt>(local.tm_mday));
    EXPECT_EQ(date.tm_hour, static_cast<uInt>(local.tm_hour));
    EXPECT_EQ(date.tm_min, static_cast<uInt>(local.tm_min));
    // Zip keeps seconds in steps of two.
    EXPECT_EQ(date.tm_sec / 2, static_cast<uInt>(local.tm_sec) / 2);
}

TEST_F(PagesTest, WithoutTraceFilesOrAWritableDesktopNoArchiveIsLeft) {
    NPPInfoView* info = window_->infoView();
    const auto desktop = os::machine().desktopFolder();
    std::filesystem::create_directories(desktop);
    // No trace file exists yet, so the attempt must end in the failure message and leave the
    // desktop empty.
    info->logBtn()->click();
    ASSERT_TRUE(runMainUntil([&] { return info->logBtn()->isEnabled(); }));
    EXPECT_EQ(info->descLabel()->textID(), "T00280");
    EXPECT_THAT(filesIn(desktop), IsEmpty());
    const auto logs = home_ / ".local/share/Zelkora/NuvariCore";
    std::filesystem::create_directories(logs);
    // With one trace file in place, a failure from here on comes from the target folder or the
    // entry name.
    std::ofstream(logs / "FENNIMAR-1.log") << "one\n";
    // A desktop folder that cannot be made: a file stands where its parent would be.
    std::ofstream(home_ / "blocker") << "a file";
    // A folder cannot be created below a regular file, which gives the "Not a directory" reason
    // expected in the trace.
    os::sim::simMachine().configure("desktop_folder", (home_ / "blocker/Desktop").string());
    EXPECT_EQ(NPPInfoView::makeLog(), "T00280") << "no desktop folder";
    EXPECT_TRUE(FakeEngine::get().traced("cannot create the desktop folder " + (home_ / "blocker/Desktop").string() +
                                         ": Not a directory"));
    // A folder in which no file can be made: the trace names it and why.
    EXPECT_FALSE(writeDiagnosticArchive(home_ / "missing", "x.zip", {{"FENNIMAR-1.log", logs / "FENNIMAR-1.log"}}));
    EXPECT_TRUE(FakeEngine::get().traced("cannot create a file in " + (home_ / "missing").string() +
                                         ": No such file or directory"));
    const auto out = home_ / "out";
    std::filesystem::create_directories(out);
    // The source file is readable and the folder exists, so only the path in the entry name can
    // cause the refusal. The folder must be empty afterwards.
    EXPECT_FALSE(writeDiagnosticArchive(out, "x.zip", {{"../escape", logs / "FENNIMAR-1.log"}}))
        << "entry names are plain file names";
    EXPECT_THAT(filesIn(out), IsEmpty());
}

TEST_F(PagesTest, AMessageShownFollowsALanguageChange) {
    NPPInfoView* info = window_->infoView();
    info->setDescriptionTextWithKey("T00209", 0);
    window_->languageChanged(context().japanese());
    // The label has to keep the message's key, since finished text could not be translated again.
    // The lookup gives an optional, so a missing table entry also fails the comparison.
    EXPECT_EQ(info->descLabel()->text().toStdString(), context().tableText(context().japanese(), "T00209"));
    window_->languageChanged(context().english());
    EXPECT_EQ(info->descLabel()->text().toStdString(), context().tableText(context().english(), "T00209"));
}

TEST_F(PagesTest, TheAutoConnectToggleWaitsWhileADeviceIsBeingStarted) {
    FakeEngine::get().setClient(7, "Tab", 0);
    // From this notification until the device has started or stopped, the auto-connect toggle is
    // off.
    engineSends(7, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_SETDEVICE);
    EXPECT_FALSE(options->autoConnBtn()->isEnabled());
    EXPECT_TRUE(options->tiltBtn()->isEnabled()) << "only the auto-connect toggle";
    start(7);
    EXPECT_TRUE(options->autoConnBtn()->isEnabled());
    // Second round: the device stops without having started, and that must free the toggle too.
    engineSends(7, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_SETDEVICE);
    stop(7);
    EXPECT_TRUE(options->autoConnBtn()->isEnabled());
}

TEST_F(PagesTest, TheAgreementPageShowsOurLicence) {
    EXPECT_THAT(window_->agreementView()->licenseText(), HasSubstr("Nuvari PC Program: licence agreement"));
}

// --- options ---

TEST_F(PagesTest, TheCodeFieldKeepsFifteenUnitsAndNeverHalfAPair) {
    // The code is typed after auto-connect has been turned on; with it off the field is disabled.
    options->autoConnBtn()->click();
    QLineEdit* input = options->autoConnCodeInput();
    EXPECT_FALSE(options->autoConnCodeBtn()->isEnabled());
    // Twenty letters go in and the first fifteen stay.
    input->setText("abcdefghijklmnopqrst");
    EXPECT_EQ(input->text(), "abcdefghijklmno");
    EXPECT_TRUE(options->autoConnCodeBtn()->isEnabled());
    // Fourteen letters and an emoji make 14 + 2 = 16 units. A cut at fifteen would split the pair,
    // so fourteen units remain.
    input->setText(QString("abcdefghijklmn") + QString::fromUtf8("\xF0\x9F\x98\x80"));
    EXPECT_EQ(input->text(), "abcdefghijklmn") << "the pair at units 15 and 16 goes whole";
    input->setText("");
    EXPECT_FALSE(options->autoConnCodeBtn()->isEnabled());
    EXPECT_EQ(context().autoConnectCode(), "") << "typing stores nothing";
}

TEST_F(PagesTest, AutoConnectReachesTheEngineOnlyWithAConfirmedCode) {
    // The launch may already have sent settings, so later counts are compared with this one.
    const size_t before = requestsOfType(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING);
    options->autoConnBtn()->click();
    EXPECT_TRUE(context().useAutoConnect());
    EXPECT_EQ(options->autoConnNotice()->textID(), "T00270");
    EXPECT_EQ(requestsOfType(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING), before) << "turning it on sends nothing";
    options->autoConnCodeInput()->setText("4711");
    options->autoConnCodeBtn()->click();
    EXPECT_EQ(context().autoConnectCode(), "4711");
    const auto sent = lastSettingsSent();
    EXPECT_EQ(sent.AutoConnect, 1);
    // The length counts the characters of "4711", and the code itself is held as UTF-16 units.
    EXPECT_EQ(sent.AutoConnectCodeLength, 4u);
    EXPECT_EQ(sent.AutoConnectCode[0], u'4');
    EXPECT_EQ(options->autoConnNotice()->textID(), "T00271");
    EXPECT_EQ(options->autoConnDesc()->descriptionField()->stringValue(), text("T00272"));
    // The first step passes the notice's 3.2 s and starts its fade; the second gives the fade time
    // to finish.
    advance(std::chrono::milliseconds(3300));
    advance(std::chrono::milliseconds(200));
    EXPECT_NEAR(options->noticeAlpha(), 0.0, 0.01) << "the notice fades after 3.2 s";
    // Off: the field is emptied, the code erased, the engine told.
    options->autoConnBtn()->click();
    EXPECT_FALSE(context().useAutoConnect());
    EXPECT_EQ(context().autoConnectCode(), "");
    EXPECT_EQ(options->autoConnCodeInput()->text(), "");
    EXPECT_FALSE(options->autoConnCodeInput()->isEnabled());
    // The last request read above had AutoConnect at 1, so a 0 here must come from a newer request
    // and cannot be the helper's empty default.
    EXPECT_EQ(lastSettingsSent().AutoConnect, 0);
    EXPECT_EQ(lastSettingsSent().AutoConnectCodeLength, 0u);
}

TEST_F(PagesTest, ALanguageChangeNeverStoresAnUnconfirmedCode) {
    options->autoConnBtn()->click();
    options->autoConnCodeInput()->setText("1234");
    options->autoConnCodeBtn()->click();
    options->autoConnCodeInput()->setText("9999");  // typed, not confirmed
    // The new language redraws the page, which must neither store the typed text nor throw it
    // away.
    window_->languageChanged(context().japanese());
    EXPECT_EQ(context().autoConnectCode(), "1234");
    EXPECT_EQ(options->autoConnCodeInput()->text(), "9999");
    // Shown again, the page replaces the unconfirmed code with the stored one.
    window_->showSelectedPage(window_->page(NPPPageNumberOption));
    EXPECT_EQ(options->autoConnCodeInput()->text(), "1234");
}

TEST_F(PagesTest, ShowingThePageWithAutoConnectButNoCodeTurnsItOff) {
    options->autoConnBtn()->click();
    ASSERT_TRUE(context().useAutoConnect());
    // No code was confirmed, so showing the page again takes back the setting that the click had
    // stored.
    window_->showSelectedPage(window_->page(NPPPageNumberOption));
    EXPECT_FALSE(options->autoConnBtn()->isSelected());
    EXPECT_FALSE(context().useAutoConnect());
}

TEST_F(PagesTest, TiltUpdateChecksAndScreenModeAreStoredAndTheEngineToldWhereItUsesThem) {
    const size_t before = requestsOfType(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING);
    options->tiltBtn()->click();
    EXPECT_FALSE(context().useTilt());
    EXPECT_EQ(lastSettingsSent().AutoTilt, 0);
    // One click sends exactly one settings request. The count also proves that the zero read above
    // was really sent.
    EXPECT_EQ(requestsOfType(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING), before + 1);
    options->autoUpdateBtn()->click();
    EXPECT_FALSE(context().useAutoUpdate());
    EXPECT_EQ(requestsOfType(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING), before + 1) << "update checks are the application's";
    options->screenModeButton(3)->click();
    EXPECT_EQ(context().ScreenMode(), 3);
    EXPECT_EQ(lastSettingsSent().ScreenMode, 3);
    EXPECT_EQ(options->screenModeButton(3)->imageName(), "nuvari_pc_program_mac_sm_check.png");
    EXPECT_EQ(options->screenModeButton(1)->imageName(), "nuvari_pc_program_mac_sm_noncheck.png");
    // Asking for mode 4 directly leaves the check mark on button 3.
    window_->optionView()->ChangeScreenMode(4);
    EXPECT_EQ(options->screenModeButton(3)->imageName(), "nuvari_pc_program_mac_sm_check.png");
    // What was saved survives a fresh load.
    NPPContext reloaded;
    // A separate context reads the settings back from storage, so the values cannot come from the
    // running application's memory.
    reloaded.loadDefaultSetting();
    EXPECT_FALSE(reloaded.useTilt());
    EXPECT_FALSE(reloaded.useAutoUpdate());
    EXPECT_EQ(reloaded.ScreenMode(), 3);
}

TEST_F(PagesTest, StartAtLogInWritesAndRemovesTheAutostartEntry) {
    const auto entry = home_ / ".config/autostart/nuvari-pc-program.desktop";
    options->autoRunBtn()->click();
    EXPECT_TRUE(context().useAutoRun());
    std::ifstream in(entry);
    // If the entry was not written the stream yields an empty string, and the check for the
    // argument fails.
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    // The leading space and the newline make sure this is a separate argument and the last one on
    // its line.
    EXPECT_THAT(written, HasSubstr(" -runwithoutui\n"));
    EXPECT_THAT(written, ::testing::Not(HasSubstr("Hidden")));
    options->autoRunBtn()->click();
    EXPECT_FALSE(context().useAutoRun());
    // Turning the option off deletes the file rather than leaving a disabled entry behind.
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(PagesTest, TheNetworkTableHasAtLeastTwoRowsAndMarksTheLast) {
    auto& network = os::sim::simMachine().simNetwork();
    // Returns each row as "index address" and checks the backgrounds along the way: the last row
    // has its own image, whatever the number of rows.
    const auto rows = [&] {
        std::vector<std::string> shown;
        const auto& cells = options->tableBase()->cells();
        for (size_t i = 0; i < cells.size(); ++i) {
            shown.push_back(cells[i]->indexText() + " " + cells[i]->ipText());
            EXPECT_EQ(cells[i]->backgroundImage(), i + 1 == cells.size() ? "nuvari_pc_program_mac_option_cell_bg02_nk.png"
                                                                          : "nuvari_pc_program_mac_option_cell_bg01_nk.png");
        }
        return shown;
    };
    // One address fills one row. The second is a filler whose index and address are both empty,
    // leaving just the joining space.
    EXPECT_THAT(rows(), ElementsAre("1 192.168.0.10", " "));
    const int shortHeight = options->height();
    // Two more addresses make three in all. The filler row gives way, so the table grows from two
    // rows to three and the page by one row's height.
    network.setInterfaceAddresses("en1", "IPv4", {"10.0.0.2"});
    network.setInterfaceAddresses("en2", "IPv4", {"10.0.0.3"});
    os::ui::drainMainQueue();
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_EQ(options->height(), shortHeight + NPPOptionNetworkTableCell::kHeight) << "the page grows with the table";
}

TEST_F(PagesTest, EveryPageFollowsALanguageChange) {
    FakeEngine::get().setClient(7, "Tab", 0);
    start(7);
    for (const std::string& language : {context().english(), context().japanese(), context().korean()}) {
        SCOPED_TRACE(language);
        window_->languageChanged(language);
        // Looks the text up in the language under test, not in whichever one is current, so a view
        // that missed the change fails.
        const auto t = [&](const char* id) { return context().tableText(language, id).value_or("?"); };
        EXPECT_EQ(home_view->disconnectBtn()->drawnTitle().text, t("T00012"));
        EXPECT_EQ(home_view->connTimeLabel()->stringValue(), t("T00019"));
        EXPECT_EQ(window_->infoView()->logBtn()->drawnTitle().text, t("T00207"));
        EXPECT_EQ(options->title(0)->stringValue(), t("T00011"));
        EXPECT_EQ(options->tiltDesc()->descriptionField()->stringValue(), t("T00028"));
        EXPECT_EQ(options->screenModeLabel(2)->stringValue(), t("T00106"));
        EXPECT_EQ(options->languageCombo()->currentText().toStdString(), language);
        EXPECT_THAT(options->autoRunDesc()->descriptionField()->stringValue(), HasSubstr("Nuvari PC Program"));
        // isVisibleTo asks whether the dot would show if the options page were shown, so the page
        // need not be the current one. The dot belongs to English alone among these three
        // languages.
        EXPECT_EQ(options->screenModeDot4()->isVisibleTo(options), language == context().english());
        EXPECT_EQ(app_->statusItem()->menu()[4].title, t("T00017"));
    }
}

}  // namespace
