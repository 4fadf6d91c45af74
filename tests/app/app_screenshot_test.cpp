// Screenshots on the offscreen platform: the main window, every popup and
// every page with a device connected and without, in each of the three
// languages, written as PNG files to the build folder. The texts shown are
// the language's, every character of them has a glyph, and the layout holds
// by geometry.
#include <gmock/gmock.h>

#include <QGlyphRun>
#include <QLabel>
#include <QRawFont>
#include <QScrollBar>
#include <QTextLayout>
#include <set>

#include "NPPHomeView.h"
#include "NPPInfoView.h"
#include "NPPMainWindow.h"
#include "NPPNoticeView.h"
#include "NPPOptionView.h"
#include "NPPPopup.h"
#include "NPPUpdateWindow.h"
#include "app_fixture.h"
#include "layout_check.h"

namespace {

// NUVARI_SCREENSHOTS has to arrive as a string macro from the build. The folder need not exist
// beforehand, because shoot() creates it before it saves.
const std::filesystem::path kShots = std::filesystem::path(NUVARI_SCREENSHOTS);

// Every character of the text is drawn with a real glyph of some font.
bool drawnWithGlyphs(const QString& text, const QFont& font) {
    // No line width is set, as only the choice of glyphs matters here and not the wrapping. The
    // glyph runs exist only after a layout pass, hence the loop that creates lines until none is
    // left.
    QTextLayout layout(text, font);
    layout.beginLayout();
    while (layout.createLine().isValid()) {
    }
    layout.endLayout();
    // Qt falls back to other fonts for characters the given font lacks, so one text may come back
    // as several runs, each with its own font. Glyph index 0 is a font's "missing character" box,
    // so it marks a character for which no font was found.
    for (const QGlyphRun& run : layout.glyphRuns()) {
        for (quint32 glyph : run.glyphIndexes())
            if (glyph == 0) return false;
    }
    // A text without runs drew nothing. An empty string therefore counts as a failure, and a label
    // that lost its text is caught as well.
    return !layout.glyphRuns().isEmpty();
}

// Counts distinct colours on a grid of every third pixel in both directions, which is enough to
// tell a drawn window from a blank one. A 45 by 30 image gives 15 * 10 = 150 samples. The result
// is a lower bound, since a colour lying between the samples is missed.
int colours(const QImage& image) {
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
    return static_cast<int>(seen.size());
}

// Shows the window, saves its picture under the given name and returns the image for the caller's
// own size and pixel checks. The checks inside are EXPECT, not ASSERT, because ASSERT macros
// cannot be used in a function that returns a value.
QImage shoot(QWidget& window, const std::string& name) {
    window.show();
    // Work queued for the main thread has to run before the grab, or the picture would show the
    // state before it.
    os::ui::drainMainQueue();
    const QImage image = window.grab().toImage();
    std::filesystem::create_directories(kShots);
    EXPECT_TRUE(image.save(QString::fromStdString((kShots / (name + ".png")).string()), "PNG")) << name;
    // At least five different sampled colours are needed; a window filled with one or two flat
    // colours fails.
    EXPECT_GT(colours(image), 4) << name << ": the picture is not empty";
    return image;
}

// A device name of no maker's.
constexpr const char* kDeviceName = "Demo Tablet";

// The name is the key that languageChanged() and tableText() take, so it must match the string
// table's spelling. The code only goes into file names and failure traces.
struct Language {
    const char* name;
    const char* code;
};
const Language kLanguages[] = {{"한국어", "ko"}, {"English", "en"}, {"日本語", "ja"}};

class ScreenshotTest : public AppFixture {};

TEST_F(ScreenshotTest, MainWindowInEachLanguage) {
    launchApp();
    NPPMainWindow& window = *app_->windowController()->window();
    for (const auto& language : kLanguages) {
        SCOPED_TRACE(language.code);
        // The switch is made on the open window, so the checks below also show that texts already
        // on screen are replaced.
        window.languageChanged(language.name);
        const QImage image = shoot(window, std::string("main_window_") + language.code);
        EXPECT_EQ(image.size(), QSize(NPPMainWindow::kWidth, NPPMainWindow::kHeight));
        // Pairs each page number with the id of its tab's title. The ids follow no order, so a new
        // page needs its own row here.
        const struct {
            int64_t page;
            const char* id;
        } tabs[] = {{0, "T00249"}, {1, "T00017"}, {2, "T00015"}, {3, "T00273"}, {4, "T00016"}, {5, "T00187"}};
        for (const auto& t : tabs) {
            const std::string title = window.tab(t.page)->title();
            // An id missing from the table becomes "?", so the comparison reports a mismatch
            // instead of reading an empty optional.
            EXPECT_EQ(title, context().tableText(language.name, t.id).value_or("?"));
            EXPECT_TRUE(drawnWithGlyphs(QString::fromStdString(title), os::ui::fontFor(window.tab(t.page)->drawnTitle().style)))
                << title;
        }
    }
}

TEST_F(ScreenshotTest, EveryPopupInEachLanguage) {
    launchApp();
    // The client id 4 registered here is the one the confirmation request further down names. The
    // connect popup is expected to show this device name, so it has to be set before that request.
    FakeEngine::get().setClient(4, kDeviceName, 0);
    for (const auto& language : kLanguages) {
        SCOPED_TRACE(language.code);
        app_->windowController()->window()->languageChanged(language.name);
        // Type 2, the connect popup, is left out because it is raised by an engine notification
        // after this loop.
        const struct {
            int64_t type;
            const char* id;
        } popups[] = {{1, "T00278"}, {3, "T00013"}, {5, "T00056"}, {6, "T00049"}, {7, "T00413"}};
        for (const auto& p : popups) {
            // No language is passed here, so the lookup depends on the languageChanged() call
            // above having come first.
            const std::string message = context().GetStrings(p.id).value_or("?");
            app_->showPopupWithMsg(message, p.type);
            os::ui::drainMainQueue();
            // The last branch takes whatever is not 1, 3, 5 or 6, which today is only type 7. A
            // type added to the table needs its own branch, or it would be checked against the
            // sound error popup.
            NPPPopup* popup = p.type == 1   ? app_->mPopupUpdateError()
                              : p.type == 3 ? app_->mPopupDisconnect()
                              : p.type == 5 ? app_->mPopupUpdateRetry()
                              : p.type == 6 ? app_->mPopupTerminate()
                                            : app_->mPopupSoundError();
            // This has to stop the test, as the pointer is dereferenced on the next line.
            ASSERT_TRUE(popup && popup->isVisible()) << p.type;
            const QImage image = shoot(*popup, "popup_" + std::to_string(p.type) + "_" + language.code);
            EXPECT_EQ(image.width(), NPPPopup::kWidth);
            // The width is fixed while the height is only a minimum, which leaves room for a
            // message that needs more lines.
            EXPECT_GE(image.height(), NPPPopup::kLayoutHeight);
            EXPECT_EQ(popup->msgField()->text().toStdString(), message);
            EXPECT_TRUE(drawnWithGlyphs(popup->msgField()->text(), popup->msgField()->font())) << message;
            const std::string left = popup->leftBtn()->attributedTitle().text;
            // Types 1 and 7 carry T00001 on their left button; 3, 5 and 6 carry T00003.
            EXPECT_EQ(left, context().tableText(p.type == 1 || p.type == 7 ? "T00001" : "T00003").value_or("?"));
            EXPECT_TRUE(drawnWithGlyphs(QString::fromStdString(left), os::ui::fontFor(popup->leftBtn()->attributedTitle().style)));
            layout_check::expectLaidOut(*popup);
            // Hidden before the next round, so that the visibility check in the following language
            // cannot be met by this showing.
            popup->hidePopup();
        }
        // The connect popup, as a device's confirmation request shows it.
        std::thread([] {
            // The notification is raised on a thread other than the main one. Joining that thread
            // first guarantees that whatever it queued is there when the main queue is drained.
            FakeEngine::get().notify(4, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
        }).join();
        os::ui::drainMainQueue();
        NPPPopup& connect = *app_->mPopupConnect();
        ASSERT_TRUE(connect.isVisible());
        shoot(connect, std::string("popup_2_") + language.code);
        std::string expected = context().tableText("T00007").value_or("?");
        // The marker is 13 characters long, brackets included. If the text lacked it, find() would
        // return npos and replace() would throw, so the test fails here rather than comparing an
        // unfilled text.
        expected.replace(expected.find("[CLIENT_NAME]"), 13, kDeviceName);
        EXPECT_EQ(connect.msgField()->text().toStdString(), expected);
        EXPECT_TRUE(drawnWithGlyphs(connect.msgField()->text(), connect.msgField()->font()));
        layout_check::expectLaidOut(connect);
        // Ended through its right button's handler and not with hidePopup(), as this popup answers
        // a request.
        connect.rigntBtnClicked();
    }
}

// The update window paints its whole body, as a window manager without a
// compositor shows anything it leaves unpainted as black; its message names
// the offered version.
TEST_F(ScreenshotTest, TheUpdateWindowInEachLanguage) {
    launchApp();
    UpdateOffer offer;
    // The offer is filled in by hand, so neither a server nor a parsed document takes part. All
    // three languages have lines, which lets each round show its own summary.
    offer.version = "2.1.0";
    offer.korean = std::vector<std::string>{"더 빠른 화면", "연결 문제 수정"};
    offer.english = std::vector<std::string>{"A faster screen", "Connection fixes"};
    offer.japanese = std::vector<std::string>{"より速い画面", "接続の修正"};
    NPPUpdateWindow& window = *app_->mPopupUpdate();
    for (const auto& language : kLanguages) {
        SCOPED_TRACE(language.code);
        app_->windowController()->window()->languageChanged(language.name);
        // Set again after each language change, because the message and the summary are both
        // checked in the new language.
        window.setUpdateInfoWithDictionary(offer);
        window.moveCenter();
        const QImage image = shoot(window, std::string("update_window_") + language.code);
        EXPECT_EQ(image.size(), QSize(NPPUpdateWindow::kWidth, NPPUpdateWindow::kHeight));
        // Looks at each pixel, unlike colours(), since a single transparent point is already a
        // failure. Alpha 255 is fully opaque.
        int unpainted = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) != 255) ++unpainted;
        EXPECT_EQ(unpainted, 0) << "points the window leaves unpainted";
        std::string message = context().tableText("T00276").value_or("?");
        // The marker's nine characters give way to "Ver 2.1.0": the window is expected to put "Ver
        // " before the bare number held in the offer.
        message.replace(message.find("[VERSION]"), 9, "Ver 2.1.0");
        EXPECT_EQ(window.msgField()->text().toStdString(), message);
        EXPECT_TRUE(drawnWithGlyphs(window.msgField()->text(), window.msgField()->font()));
        // The expected text comes from the window's own summaryText(), so this checks that the box
        // shows the current language's summary, not how that summary is composed.
        EXPECT_EQ(window.summary()->toPlainText().toStdString(),
                  NPPUpdateWindow::summaryText(offer, context().currentLanguageNum()));
        layout_check::expectLaidOut(window);
        window.hidePopup();
    }
}

// Every page, without a device and with one, in each language: shot, and
// laid out above the notice strip with every text fitting its box. The home
// page with its device is "page_0_en_connected.png", the picture the README
// shows; the options page is shot a second time scrolled to its end.
TEST_F(ScreenshotTest, EveryPageWithAndWithoutADevice) {
    // The clock is taken over before the launch and moves only when the test advances it, which is
    // what makes an exact connected time possible below.
    auto clock = os::sim::simMachine().useManualClock();
    os::sim::simMachine().configure("host_name", "Desk-Mac");
    launchApp();
    // More addresses than the table's two rows, so that it grows.
    os::sim::simMachine().simNetwork().setInterfaceAddresses("en1", "IPv4", {"10.0.0.7"});
    os::sim::simMachine().simNetwork().setInterfaceAddresses("en5", "IPv4", {"172.16.4.2"});
    // Lets the address changes reach the pages before anything is measured.
    os::ui::drainMainQueue();
    NPPMainWindow& window = *app_->windowController()->window();
    const auto glyphs = [](const NPPAttributedString& text) {
        return drawnWithGlyphs(QString::fromStdString(text.text), os::ui::fontFor(text.style));
    };
    FakeEngine::get().setClient(4, kDeviceName, 0);
    // Read once for the whole test, so the comparisons below rely on the strip keeping its place
    // in each language and on each page.
    const QRect strip = window.noticeView()->geometry();
    for (const Language& language : kLanguages) {
        window.languageChanged(language.name);
        const auto t = [&](const char* id) { return context().tableText(language.name, id).value_or("?"); };
        // Idle comes first, since the connected round starts the device. The stop at the end of
        // that round brings the next language back to idle.
        for (const bool connected : {false, true}) {
            SCOPED_TRACE(std::string(language.code) + (connected ? " connected" : " idle"));
            if (connected) {
                start(4);
                // 734003200 bytes are 700 * 1024 * 1024, which the home page must show as "700.00
                // Mbytes". The 12 minutes and 34 seconds below must read "00 : 12 : 34".
                FakeEngine::get().setDataSent(4, 734003200);
                clock->advance(std::chrono::minutes(12) + std::chrono::seconds(34));
                // The figures are refreshed by work on the main thread, so the shots wait until
                // the amount has left its idle text.
                runMainUntil([&] { return window.homeView()->usedData()->stringValue() != "0 bytes"; });
            }
            for (int64_t page = 0; page < 6; ++page) {
                SCOPED_TRACE("page " + std::to_string(page));
                window.showSelectedPage(window.page(page));
                const std::string name = "page_" + std::to_string(page) + "_" + language.code + (connected ? "_connected" : "_idle");
                shoot(window, name);
                const QRect frame = window.page(page)->geometry();
                EXPECT_TRUE(window.rect().contains(frame));
                // QRect::bottom() is top + height - 1, the last row inside the rectangle. A page
                // from 0 with height 400 ends at 399 and may touch a strip whose top is 400.
                EXPECT_LE(frame.bottom(), strip.top() - 1) << "the page runs under the notice strip";
                layout_check::expectLaidOut(window);
            }
            // The options page's last row can be scrolled into view.
            NPPOptionView& optionPage = *window.optionView();
            window.showSelectedPage(&optionPage);
            QScrollBar* bar = optionPage.optionView()->verticalScrollBar();
            bar->setValue(bar->maximum());
            shoot(window, std::string("page_2_") + language.code + (connected ? "_connected" : "_idle") + "_end");
            const auto& cells = optionPage.contents()->tableBase()->cells();
            // One row more than the two the table starts with. It stops the test on a mismatch,
            // because cells.back() needs a non-empty list.
            ASSERT_EQ(cells.size(), 3u);
            QWidget* viewport = optionPage.optionView()->viewport();
            // The cell's corner is translated into the viewport's coordinates, which take the
            // scroll position into account, so contains() means the whole row is visible.
            const QRect last(cells.back()->mapTo(viewport, QPoint(0, 0)), cells.back()->size());
            EXPECT_TRUE(viewport->rect().contains(last)) << "the last address row stays out of view";
            // Back to the top, or the next round's ordinary shot of this page would start scrolled
            // down.
            bar->setValue(0);

            NPPHomeView& home = *window.homeView();
            EXPECT_EQ(home.connectedDeviceName()->stringValue(), connected ? kDeviceName : t("T00008"));
            EXPECT_EQ(home.disconnectBtn()->drawnTitle().text, t("T00012"));
            EXPECT_EQ(home.hostNameLabel()->stringValue(), t("T00018"));
            EXPECT_EQ(home.usedData()->stringValue(), connected ? "700.00 Mbytes" : "0 bytes");
            EXPECT_EQ(home.connectedTime()->stringValue(), connected ? "00 : 12 : 34" : "00 : 00 : 00");
            EXPECT_TRUE(glyphs(home.connectedDeviceName()->attributedString()));
            EXPECT_TRUE(glyphs(home.hostNameLabel()->attributedString()));
            NPPInfoView& info = *window.infoView();
            EXPECT_EQ(info.logBtn()->drawnTitle().text, t("T00207"));
            EXPECT_EQ(info.serviceBtn()->drawnTitle().text, t("T00248"));
            EXPECT_TRUE(glyphs(info.logBtn()->drawnTitle()));
            NPPOptionContentsView& options = *window.optionView()->contents();
            EXPECT_EQ(options.title(0)->stringValue(), t("T00011"));
            EXPECT_EQ(options.tiltDesc()->descriptionField()->stringValue(), t("T00028"));
            EXPECT_TRUE(glyphs(options.tiltDesc()->descriptionField()->attributedString()));
            EXPECT_TRUE(glyphs(options.screenModeLabel(1)->attributedString()));
            EXPECT_FALSE(window.agreementView()->licenseText().empty());
            // Disconnects so that the next language's idle round finds the device name, the amount
            // and the time at their idle values again.
            if (connected) stop(4);
        }
    }
}

}  // namespace
