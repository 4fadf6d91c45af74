// The main window's dispatch of engine notifications, the popups' answers
// reaching the engine, the network-change rule and the page switching.
#include <gmock/gmock.h>

#include <QTest>

#include "NPPMainWindow.h"
#include "NPPPopup.h"
#include "app_fixture.h"
#include "client_info.h"
#include "notification_names.h"
#include "os/ui/notification_center.h"
#include "os/ui/status_item.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Every test here starts from a launched application with an engine callback in place. Tests push
// engine notifications in through the fake engine, then read the outcome from the status item, the
// popups, the shared context and the fake's own record of requests and traces.
class DispatchTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        launchApp();
        // A fatal failure in SetUp keeps the test body from running, so no test sends
        // notifications to an engine that has no callback registered.
        ASSERT_TRUE(FakeEngine::get().callback());
        window_ = app_->windowController()->window();
    }

    // Plays the engine asking whether this client may connect. Call setClient first if the popup
    // should show a device name.
    void confirm(uint32_t client) {
        engineSends(client, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
    }
    // The device line is the first menu entry; at() throws on an empty menu instead of reading
    // past it.
    std::string deviceLine() { return app_->statusItem()->menu().at(0).title; }
    std::string trayImage() { return app_->statusItem()->imageName(); }
    // Null means no device is connected, so tests assert on it before reading a field. It is
    // fetched anew at each use because a start or stop changes the answer.
    const _NUVARI_UI_REQUEST_CLIENT_INFO* stored() { return context().connectedDeviceInfo(); }
    // Counts over everything the fake has recorded so far, so a test interested in one step has to
    // compare the count before and after it.
    size_t requestsOfType(int type) {
        const auto types = FakeEngine::get().requestTypes();
        return static_cast<size_t>(std::count(types.begin(), types.end(), type));
    }

    // Borrowed from the window controller and set once the launch is done; the fixture does not
    // delete it.
    NPPMainWindow* window_ = nullptr;
};

// Network types 0 and 4 give the wifi icon, 1 and 2 the usb icon. Each round also checks that a
// stop restores the disabled icon, the empty device line and the connection flag.
TEST_F(DispatchTest, AStartedDeviceIsShownByTheStatusItem) {
    struct Case {
        int32_t networkType;
        const char* image;
    } cases[] = {{0, "nuvari_pc_program_mac_trayicon_wifi.png"},
                 {1, "nuvari_pc_program_mac_trayicon_usb.png"},
                 {2, "nuvari_pc_program_mac_trayicon_usb.png"},
                 {4, "nuvari_pc_program_mac_trayicon_wifi.png"}};
    // The id goes up each round (10 to 13), so a record left over from the previous device would
    // fail the ClientID check.
    uint32_t client = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.networkType);
        FakeEngine::get().setClient(client, "Demo Tablet", c.networkType);
        start(client);
        ASSERT_TRUE(stored());
        EXPECT_EQ(stored()->ClientID, client);
        EXPECT_EQ(trayImage(), c.image);
        EXPECT_EQ(deviceLine(), "Connected : Demo Tablet");
        EXPECT_EQ(app_->statusItem()->toolTip(), "Nuvari PC Program - (Demo Tablet)");
        EXPECT_TRUE(app_->mIsConnected());
        stop(client);
        EXPECT_FALSE(stored());
        EXPECT_EQ(trayImage(), "nuvari_pc_program_mac_trayicon_disable.png");
        EXPECT_EQ(deviceLine(), "No device connected");
        EXPECT_FALSE(app_->mIsConnected());
        ++client;
    }
    // Looks back over all four rounds: client information must be requested off the main thread.
    for (const auto& r : FakeEngine::get().requests()) {
        if (r.type != NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO) continue;
        EXPECT_FALSE(r.onMainThread) << "asked on the engine's thread";
    }
}

TEST_F(DispatchTest, ASecondStartShowsTheNewDevice) {
    FakeEngine::get().setClient(1, "Old", 0);
    FakeEngine::get().setClient(2, "New", 1);
    start(1);
    start(2);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->ClientID, 2u);
    EXPECT_EQ(deviceLine(), "Connected : New");
    EXPECT_EQ(trayImage(), "nuvari_pc_program_mac_trayicon_usb.png");
    // The stored id is 2 by now, so a late stop for client 1 does not match and must not clear the
    // record.
    stop(1);
    EXPECT_TRUE(stored()) << "a stop for the replaced device leaves the new one";
}

TEST_F(DispatchTest, AStartWithoutClientInformationDropsWhatWasShown) {
    FakeEngine::get().setClient(1, "Tab", 0);
    start(1);
    // The failed lookup must not leave client 1 on display: the record, the line and the icon all
    // fall back to the disconnected state.
    start(99);  // the engine knows no client 99
    EXPECT_FALSE(stored());
    EXPECT_EQ(deviceLine(), "No device connected");
    EXPECT_EQ(trayImage(), "nuvari_pc_program_mac_trayicon_disable.png");
}

TEST_F(DispatchTest, DeviceNamesAreCutToTheirField) {
    // The name has 64 characters but the engine reports a length of 1000. The reported length has
    // to be limited to the 64-character field, or the copy would run past the name.
    FakeEngine::get().setClient(3, std::string(64, 'x'), 0, 1000);
    start(3);
    ASSERT_TRUE(stored());
    EXPECT_EQ(deviceNameOf(*stored()), std::string(64, 'x'));
    EXPECT_EQ(deviceLine(), "Connected : " + std::string(64, 'x'));
    EXPECT_TRUE(FakeEngine::get().traced("device name length 1000 cut to 64"));
}

TEST_F(DispatchTest, AStopForAnotherDeviceOnlyHidesThePopups) {
    FakeEngine::get().setClient(1, "Tab", 0);
    start(1);
    app_->showPopupWithMsg("disconnect?", NPPPopupTypeDisconnect);
    os::ui::drainMainQueue();
    ASSERT_TRUE(app_->mPopupDisconnect()->isVisible());
    // Client 2 is not the stored client 1, so the popup closes while the device record and its
    // line stay.
    stop(2);
    EXPECT_FALSE(app_->mPopupDisconnect()->isVisible());
    EXPECT_TRUE(stored());
    EXPECT_EQ(deviceLine(), "Connected : Tab");
}

TEST_F(DispatchTest, ConfirmingADeviceSendsTheAnswerToIt) {
    FakeEngine::get().setClient(7, "Pixel", 2);
    confirm(7);
    NPPPopup* popup = app_->mPopupConnect();
    ASSERT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->message(), "Pixel wants to connect.\nAllow the connection?");
    EXPECT_EQ(context().confirmDeviceID(), 7u);
    QTest::mouseClick(popup->leftBtn(), Qt::LeftButton);
    // Each recorded answer is a pair of client id and decision, with 1 for allow and 0 for refuse.
    EXPECT_THAT(FakeEngine::get().confirmations(), ElementsAre(std::make_pair(7u, 1)));
    // Answering frees the slot for the waiting device. The next confirm(7) can therefore open the
    // popup again instead of being refused as a second request.
    EXPECT_EQ(context().confirmDeviceID(), kNoConfirmDevice);
    EXPECT_FALSE(popup->isVisible());

    confirm(7);
    QTest::mouseClick(app_->mPopupConnect()->rightBtn(), Qt::LeftButton);
    // No device is waiting after the click above, so this refusal is recorded against
    // kNoConfirmDevice, the third pair expected below.
    app_->doSomethingWithPopupType(NPPPopupTypeConnect, 6);  // any other button refuses too
    EXPECT_THAT(FakeEngine::get().confirmations(),
                ElementsAre(std::make_pair(7u, 1), std::make_pair(7u, 0), std::make_pair(kNoConfirmDevice, 0)));
}

TEST_F(DispatchTest, ASecondDeviceAskingWhileOneWaitsIsRefusedAtOnce) {
    FakeEngine::get().setClient(7, "First", 0);
    FakeEngine::get().setClient(8, "Second", 0);
    confirm(7);
    confirm(8);
    // The refusal of 8 goes out without any click, and 7 has no answer yet because its popup is
    // still open.
    EXPECT_THAT(FakeEngine::get().confirmations(), ElementsAre(std::make_pair(8u, 0)));
    NPPPopup* popup = app_->mPopupConnect();
    ASSERT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->message(), "First wants to connect.\nAllow the connection?") << "the first popup stays";
    EXPECT_EQ(context().confirmDeviceID(), 7u);
    // The click must answer the device named in the popup. Had the second request overwritten the
    // waiting id, the approval would go to 8.
    QTest::mouseClick(popup->leftBtn(), Qt::LeftButton);
    EXPECT_THAT(FakeEngine::get().confirmations(), ElementsAre(std::make_pair(8u, 0), std::make_pair(7u, 1)));
}

TEST_F(DispatchTest, AnUnknownDeviceIsAskedAboutAsNoName) {
    // No client 42 was set up, so the message is the bare fallback text without the question. The
    // id is still kept, so that an answer can be addressed to it.
    confirm(42);
    EXPECT_EQ(app_->mPopupConnect()->message(), "No Name");
    EXPECT_EQ(context().confirmDeviceID(), 42u);
}

TEST_F(DispatchTest, ALongDeviceNameIsFittedIntoTheConfirmation) {
    const std::string name(60, 'W');
    FakeEngine::get().setClient(7, name, 0);
    confirm(7);
    const std::string message = app_->mPopupConnect()->message();
    EXPECT_EQ(message.find(name), std::string::npos);
    // The shortened name keeps its last letter after two dots, directly before the fixed text, so
    // the question itself stays whole.
    EXPECT_NE(message.find("..W wants to connect."), std::string::npos) << message;
}

TEST_F(DispatchTest, SetDeviceAndStopMoveTheConnectingFlag) {
    engineSends(1, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_SETDEVICE);
    EXPECT_TRUE(app_->mConnectingAndConnected());
    // The flag drops even though client 1 was never started and no device record exists.
    stop(1);
    EXPECT_FALSE(app_->mConnectingAndConnected());
}

TEST_F(DispatchTest, TheEnginesScreenModeIsTaken) {
    FakeEngine::get().setScreenMode(1);
    // The notification carries no mode. The application reads it back with a user setting request,
    // which is how the 1 set on the fake reaches the context.
    engineSends(1, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED);
    EXPECT_EQ(context().ScreenMode(), 1);
    EXPECT_THAT(FakeEngine::get().requestTypes(), Contains(NUVARI_UI_REQUEST_TYPE_GET_USER_SETTING));
}

TEST_F(DispatchTest, SoundErrorsShowTheirPopupUntilTheBoxIsTicked) {
    engineSends(NUVARI_NOTI_CLIENT_NONE, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_ERROR_SOUND);
    ASSERT_TRUE(app_->mPopupSoundError());
    EXPECT_TRUE(app_->mPopupSoundError()->isVisible());
    EXPECT_EQ(app_->mPopupSoundError()->message(), "Sound cannot be sent. Check the audio driver.");
    // The tick is followed by a click on the button, and the context flag is checked after both.
    app_->mPopupSoundError()->checkBox()->setChecked(true);
    QTest::mouseClick(app_->mPopupSoundError()->leftBtn(), Qt::LeftButton);
    EXPECT_TRUE(context().soundErrorChecked());
    // With the flag set, a repeated error leaves its trace but the popup stays hidden.
    engineSends(NUVARI_NOTI_CLIENT_NONE, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_ERROR_SOUND);
    EXPECT_FALSE(app_->mPopupSoundError()->isVisible());
    EXPECT_TRUE(FakeEngine::get().traced("sound error, app.nppContext.soundErrorChecked: 1"));
}

TEST_F(DispatchTest, DisplayRequestsNeedTheirWholeBlock) {
    // Half of the eight-byte block: width and height could be read from it (2048 x 1536), but the
    // flag is missing, so the whole request is dropped.
    const std::vector<uint8_t> shortBlock{0, 8, 0, 6};
    engineSends(1, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION, &shortBlock);
    EXPECT_TRUE(FakeEngine::get().traced("display request of 4 bytes ignored"));
    // Has to be checked before the complete block is sent, since that one does leave this trace.
    EXPECT_FALSE(FakeEngine::get().traced("request resolution"));
    // Width and height are two bytes each, low byte first: 0x0AAC is 2732 and 0x0800 is 2048. The
    // last four bytes hold the flag.
    const std::vector<uint8_t> hidpi{0xAC, 0x0A, 0x00, 0x08, 1, 0, 0, 0};  // 2732 x 2048, HiDPI
    engineSends(1, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION, &hidpi);
    EXPECT_TRUE(FakeEngine::get().traced("request resolution, width: 2732, height: 2048, hidpi: 1"));
    // Nothing is expected afterwards; the test is that a missing block is survived.
    engineSends(1, NUVARI_NOTI_TYPE_CHANGE, NUVARI_NOTI_SUBTYPE_CHANGE_RESOLUTION);  // no block at all
}

TEST_F(DispatchTest, MalformedObjectsAreTracedAndIgnored) {
    // A client, a type and a subtype are needed. One element is too few, and the plain string on
    // the next line is not an array at all, so it is traced as having 0 elements.
    os::ui::NotificationCenter::defaultCenter().post(kFennimarNotificationCallbackFromCore, NotificationArray{int32_t{1}});
    os::ui::NotificationCenter::defaultCenter().post(kFennimarNotificationCallbackFromCore, std::string("junk"));
    EXPECT_TRUE(FakeEngine::get().traced("engine notification without client, type and subtype (1 elements)"));
    EXPECT_TRUE(FakeEngine::get().traced("(0 elements)"));
    for (const os::ui::Notification* bad :
         {static_cast<const os::ui::Notification*>(nullptr)}) EXPECT_FALSE(app_->popupResultNotificationHandler(bad));
    // Together with the null pointer above and the one-element array below, this covers three
    // unusable popup results. Each makes the handler return false and leave a trace.
    os::ui::Notification noObject{kPOPUP_RESULT, {}};
    EXPECT_FALSE(app_->popupResultNotificationHandler(&noObject));
    os::ui::Notification shortObject{kPOPUP_RESULT, NotificationArray{int32_t{2}}};
    EXPECT_FALSE(app_->popupResultNotificationHandler(&shortObject));
    EXPECT_TRUE(FakeEngine::get().traced("Rev params error. [params count] is 1."));
    EXPECT_TRUE(FakeEngine::get().traced("arg is nil"));
    EXPECT_TRUE(FakeEngine::get().traced("params is nil."));
    app_->showPopupWithMsg("x", 9);
    app_->showPopupWithMsg("x", 0);
    EXPECT_TRUE(FakeEngine::get().traced("Unknown Popup type : 9."));
    EXPECT_TRUE(FakeEngine::get().traced("Unknown Popup type : 0."));
}

TEST_F(DispatchTest, AVisiblePopupIsOnlyBroughtForward) {
    app_->showPopupWithMsg("first", NPPPopupTypeDisconnect);
    // The popup is already open, so the second text is discarded and the user keeps reading the
    // question that was asked first.
    app_->showPopupWithMsg("second", NPPPopupTypeDisconnect);
    EXPECT_EQ(app_->mPopupDisconnect()->message(), "first");
}

// Types 1 and 2 are the usb connections, which do not depend on the network address and so survive
// its loss.
TEST_F(DispatchTest, LosingTheAddressDisconnectsAllButUsbDevices) {
    struct Case {
        int32_t networkType;
        bool disconnects;
    } cases[] = {{1, false}, {2, false}, {0, true}, {4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.networkType);
        FakeEngine::get().setClient(5, "Tab", c.networkType);
        start(5);
        // Requests pile up across the rounds, so the difference shows what this address loss alone
        // caused.
        const size_t before = requestsOfType(NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL);
        os::sim::simMachine().simNetwork().setPrimaryIPv4(std::nullopt);
        os::ui::drainMainQueue();
        EXPECT_EQ(requestsOfType(NUVARI_UI_REQUEST_TYPE_DISCONNECT_ALL) - before, c.disconnects ? 1u : 0u);
        EXPECT_EQ(window_->ipAddr(), std::nullopt);
        // Restoring the address makes the next round's loss a real change again.
        os::sim::simMachine().simNetwork().setPrimaryIPv4("192.168.0.10");
        os::ui::drainMainQueue();
        EXPECT_EQ(window_->ipAddr(), "192.168.0.10");
        stop(5);
    }
}

TEST_F(DispatchTest, AnAddressChangeWhileSignedInSignsOutAndInAgain) {
    // The status is set directly, which puts the application in the signed-in state without
    // running a sign-in.
    context().setGoogle_login_status(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS);
    int logins = 0;
    auto token = os::ui::NotificationCenter::defaultCenter().addObserver(
        kFennimarNotificationGoogleLogin, [&](const os::ui::Notification&) { ++logins; });
    auto clock = os::sim::simMachine().useManualClock();
    const auto before = clock->now();
    // The rule waits on the manual clock while the main queue is drained, and that clock does not
    // move by itself. A second thread has to advance it, and must be started before the address
    // changes.
    std::thread advancer = advanceWhileSleeping(clock, std::chrono::seconds(1), 1);
    os::sim::simMachine().simNetwork().setPrimaryIPv4("192.168.0.77");
    os::ui::drainMainQueue();
    advancer.join();
    EXPECT_THAT(FakeEngine::get().calls(), Contains("GoogleLogout"));
    EXPECT_EQ(clock->now() - before, std::chrono::seconds(1)) << "a 1.0 s wait after the sign-out";
    EXPECT_EQ(context().google_login_status(), NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS);
    EXPECT_EQ(logins, 1);
    // A change that leaves the address as it was: nothing happens.
    os::sim::simMachine().simNetwork().setInterfaceAddresses("en0", "IPv6", {"fe80::1"});
    os::ui::drainMainQueue();
    EXPECT_EQ(logins, 1);
    // The observer captures the local counter by reference, so it must be gone before the test
    // returns.
    os::ui::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(DispatchTest, SignInResultsRunTheNetworkRuleAgain) {
    os::sim::simMachine().simNetwork().setPrimaryInterface("IPv4", std::nullopt);  // seen only at the next rule
    // Even a failed sign-in makes the window read the address again, which is how the lost
    // interface is noticed.
    engineSends(9, NUVARI_NOTI_TYPE_GOOGLE, NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR);
    EXPECT_EQ(window_->ipAddr(), std::nullopt);
}

TEST_F(DispatchTest, AppearanceChangesSwapTheIconAndKeepTheDeviceLine) {
    FakeEngine::get().setClient(5, "Tab", 1);
    start(5);
    os::sim::simMachine().simSystemEvents().setDark(true);
    os::ui::drainMainQueue();
    // The appearance adds a dark suffix while the usb part, which comes from the connected device,
    // is kept.
    EXPECT_EQ(trayImage(), "nuvari_pc_program_mac_trayicon_usb_dark.png");
    EXPECT_EQ(deviceLine(), "Connected : Tab");
    // The extra parentheses keep the macro from splitting the braced colour at its commas.
    EXPECT_EQ(app_->statusItem()->menu()[2].style.color, (os::ui::Color{1, 1, 1, 1}));
    os::sim::simMachine().simSystemEvents().setDark(false);
    os::ui::drainMainQueue();
    EXPECT_EQ(trayImage(), "nuvari_pc_program_mac_trayicon_usb.png");
}

TEST_F(DispatchTest, PagesChangeOnlyWhenAnotherPageIsShown) {
    NPPPageView* home = window_->page(NPPPageNumberHome);
    EXPECT_EQ(window_->currentPageNumber(), NPPPageNumberHome);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(window_->page(i)->pageChangedCount(), 1) << "set-up tells every page once";
        EXPECT_EQ(window_->page(i)->lastPageChanged(), 0);
    }
    EXPECT_EQ(home->x(), 193);
    window_->showSelectedPage(home);
    EXPECT_EQ(home->pageChangedCount(), 1) << "the shown page again: nothing";
    // Pages run from 0 to 5, so 6 is the first number past the end. Numbers outside the range
    // leave the current page alone.
    for (int64_t bad : {6, 7, -1}) window_->selectPageWithPageNum(bad);
    EXPECT_EQ(window_->currentPageNumber(), NPPPageNumberHome);
    app_->changePageWithPageNumber(NPPPageNumberDisplaySetting);
    EXPECT_EQ(window_->currentPageNumber(), NPPPageNumberDisplaySetting);
    EXPECT_EQ(window_->page(NPPPageNumberDisplaySetting)->x(), 193);
    // A hidden page is parked at the window's right edge, just out of view, while the shown one
    // sits at 193.
    EXPECT_EQ(home->x(), window_->width());
    EXPECT_TRUE(window_->tab(NPPPageNumberDisplaySetting)->isSelected());
    EXPECT_FALSE(window_->tab(NPPPageNumberHome)->isSelected());
    // The page being left is told of the change too, which takes its count from 1 to 2.
    EXPECT_EQ(home->pageChangedCount(), 2);
}

TEST_F(DispatchTest, ALanguageChangeRetitlesTabsAndMenu) {
    EXPECT_EQ(window_->tab(NPPPageNumberHome)->title(), "Home");
    window_->languageChanged("한국어");
    EXPECT_EQ(window_->tab(NPPPageNumberHome)->title(), "홈");
    EXPECT_EQ(window_->tab(NPPPageNumberGoogle)->title(), "Google 로그인");
    EXPECT_EQ(app_->statusItem()->menu()[6].title, "종료");
    // The device line is rebuilt in the new language even with no device connected.
    EXPECT_EQ(deviceLine(), "연결된 기기 없음");
    EXPECT_EQ(context().currentLanguageNum(), 0);
}

TEST_F(DispatchTest, TheBitRateChoiceReachesTheEngine) {
    // The argument is an index into the choices, not a rate. The chosen 1000 is stored multiplied
    // by 1000, as 1000000.
    window_->bitrateSelected(1);  // "1000"
    EXPECT_EQ(context().ScreenBitrate(), 1000000);
    const auto requests = FakeEngine::get().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().type, NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING);
    int32_t rate = 0;
    // The rate is read from byte offset 44 of the raw settings block. Copying the bytes avoids an
    // unaligned read; a change in the block's layout has to be followed here.
    std::memcpy(&rate, requests.back().param.data() + 44, 4);
    EXPECT_EQ(rate, 1000000);
}

}  // namespace
