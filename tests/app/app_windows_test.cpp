// The custom controls, the popup and the tooltip.
#include <gmock/gmock.h>

#include <QMouseEvent>
#include <QTest>

#include "NPPButtonCell.h"
#include "NPPChangeableLabel.h"
#include "NPPPopup.h"
#include "NPPPushButton.h"
#include "NPPTitleBar.h"
#include "NPPTooltip.h"
#include "app_fixture.h"
#include "notification_names.h"
#include "os/ui/notification_center.h"

namespace {

using ::testing::ElementsAre;

// Runs each test against a launched application, since the popups belong to it and the controls
// take their texts and fonts from its current language. Tests that check what a click posts call
// recordResults first and then compare results_, which holds one line of text for each
// notification in order of arrival.
class WindowsTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        launchApp();
        // Stops the test here if the launch did not get as far as making the popups, and prints
        // what the fake engine saw, which helps to find out why.
        ASSERT_TRUE(app_->mPopupConnect()) << ::testing::PrintToString(FakeEngine::get().traces())
                                           << ::testing::PrintToString(FakeEngine::get().calls());
    }

    // Every POPUP_RESULT and POPUP_RESULT_SOUND_ERROR_CHECKED, as text.
    std::vector<std::string> recordResults() {
        // Must be called before the click that is to be recorded; earlier notifications are not
        // caught up on.
        auto& center = os::ui::NotificationCenter::defaultCenter();
        for (const char* name : {kPOPUP_RESULT, kPOPUP_RESULT_SOUND_ERROR_CHECKED}) {
            tokens_.push_back(center.addObserver(name, [this](const os::ui::Notification& n) {
                std::string line = n.name;
                // The numbers 2 and 3 give "POPUP_RESULT 2 3". Each element is read without a
                // check, so the array has to hold numbers only.
                for (size_t i = 0; i < arrayCount(n.object); ++i) line += " " + std::to_string(*arrayNumber(n.object, i));
                results_.push_back(line);
            }));
        }
        // The records gather in results_ as notifications come in; the returned vector is empty.
        return {};
    }
    void TearDown() override {
        // The callbacks write to results_ of this object, so they have to be removed before it is
        // destroyed.
        for (auto t : tokens_) os::ui::NotificationCenter::defaultCenter().removeObserver(t);
        AppFixture::TearDown();
    }
    std::vector<os::ui::NotificationCenter::Token> tokens_;
    std::vector<std::string> results_;
};

TEST_F(WindowsTest, PopupMessageLayoutGrowsAndShrinksWithTheMessage) {
    NPPPopup& popup = *app_->mPopupDisconnect();
    popup.setMessageWithString("Disconnect?");
    EXPECT_EQ(popup.height(), NPPPopup::kLayoutHeight);
    const QRect shortField = popup.msgField()->geometry();
    EXPECT_EQ(shortField.x(), 24);
    EXPECT_EQ(shortField.width(), 381);
    // Centred in the 93-point box that sits 67 points above the bottom.
    const int boxTop = popup.height() - 67 - 93;
    // The tolerance covers rounding: half of 93 is 46.5, and QRect::center gives whole points.
    EXPECT_NEAR(shortField.center().y(), boxTop + 93 / 2.0, 1.5);

    std::string longText;
    for (int i = 0; i < 12; ++i) longText += "A long message line that wraps in the box. ";
    // Taken before the message changes, to show later which edge of the window stayed in place.
    const int bottomBefore = popup.geometry().bottom();
    popup.setMessageWithString(longText);
    const int grown = popup.height();
    EXPECT_GT(grown, NPPPopup::kLayoutHeight);
    // A field of 150 points, for example, is 57 over the 93 of the box, and the popup must be
    // taller by the same 57.
    EXPECT_EQ(grown - NPPPopup::kLayoutHeight, popup.msgField()->height() - 93) << "grows by the excess";
    EXPECT_EQ(popup.geometry().bottom(), bottomBefore) << "the lower edge stays, the window grows upwards";
    // QRect::bottom is the last row inside the rectangle, top + height - 1, which is why one more
    // is taken off.
    EXPECT_EQ(popup.msgField()->geometry().bottom(), popup.height() - 67 - 1);
    popup.setMessageWithString(longText);
    // The height is worked out from the layout height each time. Added to the present height, the
    // excess would count twice here.
    EXPECT_EQ(popup.height(), grown) << "the same message twice";
    EXPECT_EQ(popup.changableBg()->height(), grown - NPPPopup::kTitleBarHeight - NPPPopup::kBottomHeight);
    popup.setMessageWithString("Short again");
    EXPECT_EQ(popup.height(), NPPPopup::kLayoutHeight);
}

TEST_F(WindowsTest, PopupButtonsFollowTheirTypes) {
    NPPPopup& error = *app_->mPopupUpdateError();
    // The popup itself is not shown, so isVisible would be false for either button. isVisibleTo
    // tells whether the button would appear together with the popup.
    EXPECT_FALSE(error.rightBtn()->isVisibleTo(&error)) << "right type 0 hides the right button";
    EXPECT_EQ(error.leftBtn()->x(), (NPPPopup::kWidth - error.leftBtn()->width()) / 2);
    EXPECT_EQ(error.leftBtn()->attributedTitle().text, "OK");
    NPPPopup& connect = *app_->mPopupConnect();
    EXPECT_EQ(connect.leftBtn()->attributedTitle().text, "Yes");
    EXPECT_EQ(connect.rightBtn()->attributedTitle().text, "No");
    EXPECT_EQ(NPPPopup::getAttributedBtnTitleWithType(5).text, "Save");
    // A type without a title gives an empty text, as does type 0, which stands for no button.
    EXPECT_EQ(NPPPopup::getAttributedBtnTitleWithType(9).text, "");
    EXPECT_EQ(NPPPopup::getAttributedBtnTitleWithType(0).text, "");
}

TEST_F(WindowsTest, ClicksPostTheTypeAndTheButtonThenHide) {
    recordResults();
    NPPPopup& connect = *app_->mPopupConnect();
    connect.show();
    QTest::mouseClick(connect.leftBtn(), Qt::LeftButton);
    EXPECT_FALSE(connect.isVisible());
    // The first click has hidden the popup, so it must be shown again before the other button is
    // clicked.
    connect.show();
    QTest::mouseClick(connect.rightBtn(), Qt::LeftButton);
    // The first number is the popup's type, the second the button: 3 for the left one and 4 for
    // the right.
    EXPECT_THAT(results_, ElementsAre("POPUP_RESULT 2 3", "POPUP_RESULT 2 4"));
}

TEST_F(WindowsTest, TheSoundPopupsBoxDecidesWhatItsButtonPosts) {
    recordResults();
    app_->showPopupWithMsg("sound", NPPPopupTypeSoundErrorMojave);
    // The popup is set up and shown from the main queue, so it has to be drained before the popup
    // is looked at.
    os::ui::drainMainQueue();
    NPPPopup& sound = *app_->mPopupSoundError();
    EXPECT_EQ(sound.type(), NPPPopupTypeSoundErrorMojave);
    ASSERT_FALSE(sound.checkBox()->isHidden());
    EXPECT_EQ(sound.checkBox()->text().toStdString(), "Do not show again");
    QTest::mouseClick(sound.leftBtn(), Qt::LeftButton);
    EXPECT_TRUE(results_.empty()) << "unticked: nothing is posted, the popup only hides";
    EXPECT_FALSE(sound.isVisible());
    sound.checkBox()->setChecked(true);
    sound.show();
    QTest::mouseClick(sound.leftBtn(), Qt::LeftButton);
    // Ticked, the button posts under another name and gives the popup's type, 8, without a button
    // number.
    EXPECT_THAT(results_, ElementsAre("POPUP_RESULT_SOUND_ERROR_CHECKED 8"));
    EXPECT_TRUE(context().soundErrorCheckedMojave());
    // The two sound popup types keep separate flags, so ticking the box for one does not silence
    // the other.
    EXPECT_FALSE(context().soundErrorChecked());
    // Asked as type 7 later, the popup keeps the type of its first use.
    app_->showPopupWithMsg("sound", NPPPopupTypeSoundError);
    os::ui::drainMainQueue();
    EXPECT_EQ(app_->mPopupSoundError()->type(), NPPPopupTypeSoundErrorMojave);
}

TEST_F(WindowsTest, DeviceNamesAreFittedToAWidth) {
    EXPECT_EQ(NPPPopup::getDeviceNameWithString("Tab", 377), "Tab");
    const std::string longName = "An extraordinarily long device name that cannot fit in the popup at all, surely Z";
    const std::string fitted = NPPPopup::getDeviceNameWithString(longName, 200);
    EXPECT_LT(fitted.size(), longName.size());
    EXPECT_EQ(fitted.substr(0, 5), "An ex");
    EXPECT_EQ(fitted.substr(fitted.size() - 3), "..Z") << "'..' and the last character end it";
    // The ending is kept even when it is wider than the width asked for, so the result of a very
    // small width can still exceed it.
    EXPECT_EQ(NPPPopup::getDeviceNameWithString(longName, 1), "..Z") << "nothing left before '..'";
    // A surrogate pair is one character and is never split.
    const std::string emoji = NPPPopup::getDeviceNameWithString("😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", 100);
    // Six bytes: two for the dots and four for the emoji in UTF-8. Half a surrogate pair would not
    // give these bytes.
    EXPECT_EQ(emoji.substr(emoji.size() - 6), "..😀");
}

TEST_F(WindowsTest, HidingMovesThePopupToTheSystemsOrigin) {
    NPPPopup& popup = *app_->mPopupTerminate();
    popup.moveCenter();
    const QRect screen = popup.screenFrame();
    EXPECT_EQ(popup.pos(), QPoint((screen.width() - popup.width()) / 2, (screen.height() - popup.height()) / 2));
    popup.show();
    popup.hidePopup();
    EXPECT_FALSE(popup.isVisible());
    // The system counts from the lower left corner and Qt from the upper left, so the origin
    // becomes the screen's height less the popup's. On a screen of 900 points a popup of 200 goes
    // to y 700.
    EXPECT_EQ(popup.pos(), QPoint(0, screen.height() - popup.height()));
}

TEST_F(WindowsTest, TooltipMessages) {
    NPPTooltip tooltip;
    tooltip.setDeviceConnectedMsgWithDeviceName("  My Tablet  ", true);
    // The spaces around the name are dropped only for the text; deviceName gives the name as it
    // was passed.
    EXPECT_EQ(tooltip.msgLabel()->text().toStdString(), "My Tablet connected.");
    EXPECT_EQ(tooltip.deviceName(), "  My Tablet  ");
    EXPECT_EQ(tooltip.msgLabel()->x(), NPPTooltip::kLabelX);
    EXPECT_NEAR(tooltip.msgLabel()->geometry().center().y(), tooltip.base()->height() / 2.0, 1.5);

    tooltip.setDeviceConnectedMsgWithDeviceName("My Tablet", false);
    // The language is set in the context as well as passed to the tooltip, the way it is done for
    // each language change in this test.
    context().setCurrentLanguage("日本語");
    tooltip.setStringWithLanguage("日本語");
    EXPECT_EQ(tooltip.msgLabel()->text().toStdString(), "My Tablet の接続が切れました。")
        << "a disconnected message stays one in the new language";

    tooltip.setMessageWithID("T00279");
    EXPECT_EQ(tooltip.currentMsgID(), "T00279");
    // A message by id replaces the device message altogether. The device name is cleared, so the
    // next language change looks up the id and not a connection text.
    EXPECT_EQ(tooltip.deviceName(), std::nullopt);
    context().setCurrentLanguage("한국어");
    tooltip.setStringWithLanguage("한국어");
    EXPECT_EQ(tooltip.msgLabel()->text().toStdString(), "새 소식이 없습니다.");
    tooltip.setMessageWithID("T99999");
    EXPECT_EQ(tooltip.msgLabel()->text().toStdString(), "새 소식이 없습니다.") << "an id without text changes nothing";
    // Mouse events go through the tooltip to what lies beneath it.
    EXPECT_TRUE(tooltip.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(WindowsTest, TitleBarDragAddsUpMovesOfLessThanAPoint) {
    QWidget window;
    window.move(100, 100);
    NPPTitleBar bar(&window);
    bar.set_titleBarDelegate(&window);
    // The first point only sets where the drag starts; it does not move the window.
    bar.NPPTitleBaseDragged(QPointF(10, 10));  // the drag's first point
    bar.NPPTitleBaseDragged(QPointF(10.4, 10));
    bar.NPPTitleBaseDragged(QPointF(10.8, 10));
    // The moves so far add up to 0.8, less than a whole point. Rounding each one by itself would
    // lose them all, and a slow drag would never move the window.
    EXPECT_EQ(window.pos(), QPoint(100, 100));
    bar.NPPTitleBaseDragged(QPointF(11.2, 10));
    EXPECT_EQ(window.pos(), QPoint(101, 100)) << "three 0.4-point moves make one move of 1.2";
    bar.NPPTitleBaseDragged(QPointF(31.2, 5));
    // 31.2 - 11.2 gives 20 to the right and 5 - 10 gives 5 up, from (101, 100) to (121, 95).
    EXPECT_EQ(window.pos(), QPoint(121, 95));
    // Forgets the last point. Without this, the next drag would begin with a jump from (31.2, 5)
    // to (500, 500).
    bar.dragEnded();
    bar.NPPTitleBaseDragged(QPointF(500, 500));  // a new drag starts from here
    EXPECT_EQ(window.pos(), QPoint(121, 95));
}

TEST_F(WindowsTest, TitleBarButtonsShowTheirHoverLookTogether) {
    NPPTitleBar bar;
    bar.subviewSetting();
    // The pointer enters the close button only, yet the hide button must change as well.
    bar.buttonEntered(bar.closeBtn());
    EXPECT_EQ(bar.closeBtn()->imageName(), "nuvari_pc_program_mac_close_mouseover_mac.png");
    EXPECT_EQ(bar.hideBtn()->imageName(), "nuvari_pc_program_mac_mini_mouseover_mac.png");
    EXPECT_EQ(bar.hideBtn()->alternateImageName(), "nuvari_pc_program_mac_mini_td_mac.png");
    // A change of focus sets both buttons' images anew, whatever the hover look was.
    bar.setFocusState(true);
    EXPECT_EQ(bar.closeBtn()->imageName(), "nuvari_pc_program_mac_close_able.png");
    EXPECT_EQ(bar.hideBtn()->imageName(), "nuvari_pc_program_mac_hide_able.png");
    bar.setFocusState(false);
    EXPECT_EQ(bar.closeBtn()->imageName(), "nuvari_pc_program_mac_tu_mac.png");
}

TEST_F(WindowsTest, PushButtonImagesAndTitleColours) {
    NPPPushButton plain;
    plain.setImageName("enabled.png");
    plain.setEnabled(false);
    EXPECT_EQ(plain.imageName(), "enabled.png") << "no disabled image: the enabled one stays";
    NPPPushButton button;
    button.setImageName("enabled.png");
    button.setDisabledImage("disabled.png");
    button.setEnabled(false);
    EXPECT_EQ(button.imageName(), "disabled.png");
    button.setEnabled(true);
    EXPECT_EQ(button.imageName(), "enabled.png");
    button.setTitle("Go");
    // Alpha is 0, so a title stays invisible on an enabled button until a colour is set for it.
    EXPECT_EQ(button.drawnTitle().style.color, (os::ui::Color{0, 0, 0, 0})) << "enabled titles are clear by default";
    button.setTitleColor(os::ui::Color{1, 0, 0, 1}, 2);
    // Only a known status stores a colour; 0, used next, is the enabled one.
    EXPECT_EQ(button.drawnTitle().style.color, (os::ui::Color{0, 0, 0, 0})) << "status 2 stores nothing";
    button.setTitleColor(os::ui::Color{1, 0, 0, 1}, 0);
    EXPECT_EQ(button.drawnTitle().style.color, (os::ui::Color{1, 0, 0, 1}));
    EXPECT_EQ(button.drawnTitle().style.kerning, 1) << "English uses kerning";
    context().setCurrentLanguage("日本語");
    // The title is not set again after the language change, so the kerning is worked out when the
    // drawn title is asked for.
    EXPECT_EQ(button.drawnTitle().style.kerning, 0) << "Japanese does not";
}

TEST_F(WindowsTest, SelectableButtonsRestyleWithTheirSelection) {
    NPPSelectableButton tab;
    tab.setSelectedUpImg("sel_up");
    tab.setSelectedDownImg("sel_down");
    tab.setUnselectedUpImg("nor_up");
    tab.setUnselectedDownImg("nor_down");
    tab.setSelected(true);
    // imageName is the button's normal image and alternateImageName the one for the pressed state;
    // the selection swaps both.
    EXPECT_EQ(tab.imageName(), "sel_up");
    EXPECT_EQ(tab.alternateImageName(), "sel_down");
    EXPECT_EQ(tab.drawnTitle().style.color, (os::ui::Color{0, 191.0 / 255, 238.0 / 255, 1}));
    tab.setSelected(false);
    EXPECT_EQ(tab.imageName(), "nor_up");
    EXPECT_EQ(tab.drawnTitle().style.color, os::ui::Color::gray(133.0 / 255));
    context().setCurrentLanguage("日本語");
    tab.setTitle("ホーム");
    EXPECT_EQ(tab.drawnTitle().style.kerning, 0);
}

// Needs no launched application: the cell works out rectangles from its kind, its insets and its
// pressed state.
TEST(ButtonCellTest, TitleRectanglesMoveWhilePressed) {
    NPPButtonCell popup(NPPButtonCell::Kind::Popup);
    const QRectF frame(10, 20, 100, 30);
    EXPECT_EQ(popup.titleRect(frame), QRectF(10, 19, 100, 29)) << "default insets: top -1";
    popup.setIsDown(true);
    // The top stays at 19 and the height goes from 29 to 31, so a text centred in the rectangle
    // sits one point lower while pressed.
    EXPECT_EQ(popup.titleRect(frame), QRectF(10, 19, 100, 31));
    NPPButtonCell selectable(NPPButtonCell::Kind::Selectable);
    selectable.setInsets(NPPEdgeInsets{0, 4, 2, 6});
    // The width is 110 - 21 - 6 = 83. The rectangle ends at 25 + 83 = 108, inside the frame's
    // right edge at 110, and at 20 + 27 = 47, above its lower edge at 50.
    EXPECT_EQ(selectable.titleRect(frame), QRectF(25, 20, 110 - 21 - 6, 27));
}

TEST_F(WindowsTest, LabelsKeepTheirTextWithoutOneAndFillInTheVersion) {
    NPPChangeableLabel label;
    EXPECT_EQ(label.foregroundColor(), os::ui::Color::gray(99.0 / 255));
    label.setStringwithKey("T00017");
    EXPECT_EQ(label.text().toStdString(), "About");
    label.setStringwithKey("T99999");
    EXPECT_EQ(label.text().toStdString(), "About");
    // The id is stored even when it has no text, while the label goes on showing the last text
    // that was found.
    EXPECT_EQ(label.textID(), "T99999");
    // No newer version is known here, so "Ver " is followed by nothing, which leaves two spaces.
    // Only the first placeholder is filled in.
    EXPECT_EQ(label.replaceSubstring("Now [VERSION] and [VERSION]"), "Now Ver  and [VERSION]");
    context().setCurrentLanguage("日本語");
    label.setStringwithKey("T00017");
    EXPECT_EQ(label.text().toStdString(), "情報");
    // Japanese text is set without extra spacing between its letters, as the buttons' titles are.
    EXPECT_EQ(label.font().letterSpacing(), 0);
}

}  // namespace
