// The notice document's rules, its reader, and the strip in the main window
// against an HTTPS server of the test's own network.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "NPPMainWindow.h"
#include "NPPNoticeView.h"
#include "NPPNoticeXMLParser.h"
#include "app_fixture.h"
#include "support/fixed_local_time.h"
#include "support/https_peer.h"
#include "support/private_network.h"

namespace {

using Time = std::chrono::system_clock::time_point;

// Builds the moment of a wall-clock time in the process's time zone. The tm fields count years
// from 1900 and months from zero, so local(2020, 5, 1) fills in 120 and 4. The result has whole
// seconds, so cases that need a finer edge add or take away a nanosecond themselves.
Time local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value makes mktime work out whether daylight saving time applies on that day;
    // zero would put summer dates an hour off in zones that have it.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Each form has its own edges. A lone date holds from its midnight through the next midnight
// inclusive, "~D" ends with day D, "D~" starts at D's midnight, and "A~B" joins the two.
// 2020-02-30 is tried on 1 March because a reader that let mktime carry the extra day over would
// land there and show the notice. An empty or malformed rule hides the notice.
TEST(NoticeRulesTest, DatesFollowTheirForm) {
    const auto midnight = local(2020, 5, 1), nextMidnight = local(2020, 5, 2);
    const auto before = midnight - std::chrono::seconds(1);
    struct Case {
        const char* rule;
        Time now;
        bool shown;
    } cases[] = {
        {"2020-05-01", before, false},
        {"2020-05-01", midnight, true},
        {" 2020-05-01 ", nextMidnight, true},  // up to and including the next midnight
        {"2020-05-01", nextMidnight + std::chrono::seconds(1), false},
        {"~2020-05-01", local(2020, 5, 1, 23, 59, 59), true},
        {"~2020-05-01", nextMidnight, false},
        {"2020-05-01~", before, false},
        {"2020-05-01~", local(2031, 1, 1), true},
        {"2020-05-01~2020-05-03", midnight, true},
        {"2020-05-01~2020-05-03", local(2020, 5, 3, 23, 59, 59), true},
        {"2020-05-01~2020-05-03", local(2020, 5, 4), false},
        {"2020-05-01~2020-05-03", before, false},
        {"", midnight, false},
        {"2020-5-1", midnight, false},
        {"2020-02-30", local(2020, 3, 1), false},
        {"yesterday", midnight, false},
        // Past the clock's range: unreadable, not a wrapped time.
        {"4040-05-01", midnight, false},
        {"2020-05-01~4040-05-01", midnight, false},
    };
    // The moment is an argument of checkDate, so these cases need no manual clock and no running
    // application.
    for (const auto& c : cases) EXPECT_EQ(NPPNoticeXMLParser::checkDate(c.rule, c.now), c.shown) << c.rule;
}

// Days at either end of the clock's range (1677-09-21 00:12:43 UTC to
// 2262-04-11 23:47:16 UTC, here nine hours east: 09:12:43 and 08:47:16 local
// on the days after), in every form, against times at both ends and between:
// from a document of the network, none of them may overflow.
TEST(NoticeRulesTest, DatesAtEitherEndOfTheClocksRangeFollowTheirForm) {
    // Has to come before the table, whose local() calls go through mktime and would otherwise
    // follow the zone of the machine running the test. At nine hours east, midnight of 1677-09-22
    // is 15:00 UTC on the 21st, just inside the range, while midnight of 1677-09-21 falls before
    // it.
    FixedLocalTime zone;
    // The notice fuzz target's time, 2024-12-18.
    const Time first = Time::min(), last = Time::max(), fuzzed = Time(std::chrono::hours(24 * 365 * 55));
    // Used to step just past an edge: "~1677-09-22" still holds at 23:59:59 and no longer one
    // nanosecond later, while the lone date holds through the following midnight and ends one
    // nanosecond after it.
    const auto ns = std::chrono::nanoseconds(1);
    // A signed 64-bit count of nanoseconds spans about 292 years either way. 1685 lies some 339
    // years before the 2024 time, so subtracting one from the other would overflow although each
    // is valid alone. 2262-04-12 has a midnight inside the range but its next midnight is outside,
    // and the rule must still hold at the last moment.
    struct Case {
        const char* rule;
        Time now;
        bool shown;
    } cases[] = {
        {"1685-05-03", fuzzed, false},
        {"1678-01-01", fuzzed, false},
        {"~2262-04-11", fuzzed, true},
        {"1677-09-22", first, false},
        {"1677-09-22", local(1677, 9, 22), true},
        {"1677-09-22", local(1677, 9, 23), true},
        {"1677-09-22", local(1677, 9, 23) + ns, false},
        {"1677-09-22", last, false},
        {"2262-04-12", last, true},
        {"2262-04-12", first, false},
        {"~1677-09-22", first, true},
        {"~1677-09-22", local(1677, 9, 22, 23, 59, 59), true},
        {"~1677-09-22", local(1677, 9, 22, 23, 59, 59) + ns, false},
        {"~1677-09-22", last, false},
        {"~2262-04-12", last, true},
        {"~2262-04-12", first, true},
        {"1677-09-22~", first, false},
        {"1677-09-22~", local(1677, 9, 22) - ns, false},
        {"1677-09-22~", last, true},
        {"2262-04-12~", last, true},
        {"2262-04-12~", local(2262, 4, 12) - ns, false},
        {"2262-04-12~", first, false},
        {"1677-09-22~2262-04-12", first, false},
        {"1677-09-22~2262-04-12", local(1677, 9, 22), true},
        {"1677-09-22~2262-04-12", last, true},
        {"2262-04-12~2262-04-12", last, true},
        {"1677-09-22~1677-09-22", last, false},
        {"1677-09-22~1677-09-22", first, false},
        // Outside the range: unreadable, in every form.
        {"1677-09-21", first, false},
        {"~1677-09-21", first, false},
        {"2262-04-13~", last, false},
        {"1677-09-22~2262-04-13", last, false},
    };
    for (const auto& c : cases) EXPECT_EQ(NPPNoticeXMLParser::checkDate(c.rule, c.now), c.shown) << c.rule;
}

// Version rules use the same "~" forms as dates, with both ends included: "1.9.0~2.0.41" and
// "2.0.41~3" each take 2.0.41. A rule without "~" asks for that very version, and a bound may have
// fewer parts than the version, as in "~2.1".
TEST(NoticeRulesTest, VersionsAndLocales) {
    struct Case {
        const char* rule;
        bool shown;
    } versions[] = {{"2.0.41", true}, {"2.0.40", false}, {"~2.1", true},      {"2.0.42~", false},
                    {"1.9.0~2.0.41", true}, {"2.0.41~3", true}, {"", false}, {"~2.0.40", false}};
    for (const auto& c : versions) EXPECT_EQ(NPPNoticeXMLParser::checkVersion(c.rule, "2.0.41"), c.shown) << c.rule;
    // An empty rule does not mean every version: it hides the notice from 2.0.41 above, yet it
    // fits 0.0.
    EXPECT_TRUE(NPPNoticeXMLParser::checkVersion("", "0.0"));

    EXPECT_TRUE(NPPNoticeXMLParser::checkLocale("KR,JP", "JP"));
    EXPECT_FALSE(NPPNoticeXMLParser::checkLocale("KR,JP", "FR"));
    // Entries are compared as they stand between the commas, so the space makes " JP" a different
    // entry. Only space around the whole rule is dropped, as the " ALL " case shows.
    EXPECT_FALSE(NPPNoticeXMLParser::checkLocale("KR, JP", "JP"));
    EXPECT_TRUE(NPPNoticeXMLParser::checkLocale(" ALL ", "FR"));
    // ALL has to work without a country too, because a language tag with no region yields an empty
    // one.
    EXPECT_TRUE(NPPNoticeXMLParser::checkLocale("ALL", ""));
    // An empty country must not match an empty rule, or a document without a Locale would reach
    // users whose country is unknown.
    EXPECT_FALSE(NPPNoticeXMLParser::checkLocale("", ""));
}

// The country a notice document's Locale is matched with: the region subtag
// of the user's first language, whatever comes around it.
TEST(NoticeRulesTest, TheCountryIsTheRegionSubtag) {
    // A region is two letters or three digits, given back in upper case. Four letters are a script
    // (Latn, Hant) and three letters, as in en-USA, are no region. What follows a single-letter
    // subtag is not searched, so neither the "co" of "u-co-phonebk" nor "private" may be taken for
    // a country. An encoding or "@" suffix is cut off first.
    const std::pair<const char*, const char*> cases[] = {
        {"ja-JP", "JP"},       {"zh-Hant-TW", "TW"}, {"ko-kr", "KR"},        {"en_US.UTF-8", "US"},
        {"de_DE@euro", "DE"},  {"es-419", "419"},    {"de-DE-u-co-phonebk", "DE"}, {"sr-Latn", ""},
        {"en", ""},            {"", ""},             {"en-", ""},           {"x-private", ""},
        {"zh-Hans-CN-x-a", "CN"}, {"en-USA", ""},
    };
    for (const auto& [tag, country] : cases) EXPECT_EQ(NPPNoticeXMLParser::countryOfLanguageTag(tag), country) << tag;
}

// Shared by the reader and strip tests. The English board holds two plain notices, one that
// expired in 2000, and one with no Type, a file link and a CDATA section ahead of its text. So
// four are read but three are shown, and two of those have a link that opens.
const char* kDocument =
    "<MirvelNotice NoticeVersion=\"3\" Locale=\"kr,jp,us\">"
    "<NoticeBoard Language=\"en\">"
    "<Notice Type=\"event\" ExpiryDate=\"2010-01-01~\" Ver=\"0.0.0~\" Extra=\"kept\"><NoticeLink>https://example.test/a</NoticeLink>"
    "<NoticeContent>First &amp; best</NoticeContent></Notice>"
    "<Notice Type=\"info\" ExpiryDate=\"2010-01-01~\" Ver=\"0.0.0~\"><NoticeLink>https://example.test/b</NoticeLink>"
    "<NoticeContent>Second</NoticeContent></Notice>"
    "<Notice Type=\"notice\" ExpiryDate=\"~2000-01-01\" Ver=\"0.0.0~\"><NoticeContent>expired</NoticeContent></Notice>"
    "<Notice ExpiryDate=\"2010-01-01~\" Ver=\"0.0.0~\"><NoticeLink>file:///etc/passwd</NoticeLink>"
    "<NoticeContent><![CDATA[not taken]]>Third</NoticeContent></Notice>"
    "</NoticeBoard>"
    "<NoticeBoard Language=\"fr\"><Notice ExpiryDate=\"2010-01-01~\" Ver=\"0.0.0~\"><NoticeContent>fr</NoticeContent></Notice></NoticeBoard>"
    "<NoticeBoard Language=\"ko\"><Notice ExpiryDate=\"2010-01-01~\" Ver=\"0.0.0~\"><NoticeContent>ko</NoticeContent></Notice></NoticeBoard>"
    "</MirvelNotice>";

// Reading and choosing are separate steps: parse keeps even the expired notice, and
// getAvailableNotice later applies the locale, date and version rules.
TEST(NoticeReaderTest, ReadsBoardsAndKeepsWhatCameBeforeAnError) {
    NoticeDocument document;
    ASSERT_TRUE(NPPNoticeXMLParser::parse(kDocument, document));
    EXPECT_EQ(document.noticeVersion, "3");
    // The locale list is turned to upper case on reading, which lets "us" in the document match
    // the country "US" below.
    EXPECT_EQ(document.locale, "KR,JP,US");
    ASSERT_EQ(document.boards.at("en").size(), 4u);
    EXPECT_EQ(document.boards.at("en")[0].at("NoticeContent"), "First & best");
    EXPECT_EQ(document.boards.at("en")[0].at("Extra"), "kept");
    EXPECT_EQ(document.boards.at("en")[3].at("NoticeContent"), "Third");
    // The French board is left out of the result, while the English and Korean ones stay.
    EXPECT_EQ(document.boards.count("fr"), 0u);

    // The second argument picks the board: 1 gives the English notices here and 0 the Korean one.
    auto available = NPPNoticeXMLParser::getAvailableNotice(document, 1, "US", local(2024, 1, 1), "2.0.41");
    ASSERT_TRUE(available);
    EXPECT_EQ(available->contents, (std::vector<std::string>{"First & best", "Second", "Third"}));
    // Types run parallel to contents, so a notice without a Type contributes an empty string;
    // skipping it would shift the entries after it.
    EXPECT_EQ(available->types, (std::vector<std::string>{"event", "info", ""}));
    EXPECT_FALSE(NPPNoticeXMLParser::getAvailableNotice(document, 1, "FR", local(2024, 1, 1), "2.0.41"));
    auto korean = NPPNoticeXMLParser::getAvailableNotice(document, 0, "KR", local(2024, 1, 1), "2.0.41");
    ASSERT_TRUE(korean);
    EXPECT_EQ(korean->contents, std::vector<std::string>{"ko"});

    NoticeDocument partial;
    std::string broken = kDocument;
    // Cuts the document just before its third notice and adds a mismatched closing tag. The parse
    // then reports failure, but the two finished notices stay and the half-read one is not added.
    broken.resize(broken.find("<Notice Type=\"notice\""));
    broken += "<Notice></Oops>";
    EXPECT_FALSE(NPPNoticeXMLParser::parse(broken, partial));
    EXPECT_EQ(partial.boards.at("en").size(), 2u);
    EXPECT_FALSE(NPPNoticeXMLParser::parse("", partial));
    NoticeDocument entity;
    // A document that declares an external entity must be refused, so that a notice from the
    // network cannot pull a local file into its text.
    EXPECT_FALSE(NPPNoticeXMLParser::parse(
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><MirvelNotice Locale=\"ALL\">&e;</MirvelNotice>", entity));
}

// The strip in the running application, its notices served by the test.
class NoticeStripTest : public AppFixture {
protected:
    // The order matters: the network is entered before the peer starts in it, and the peer must be
    // up before its CA file and address can go into the settings. Each test launches the
    // application afterwards, so it finds both in place.
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_EQ(enterPrivateNetwork(), "");
        std::filesystem::create_directories(files_.path() / "product/nuvari/notice/pc_program");
        peer_.emplace(files_.path());
        ASSERT_TRUE(peer_->ok());
        auto& sim = os::sim::simMachine();
        sim.configure("trust_anchors", peer_->caFile().string());
        sim.defaults().set(kKeyDistributorServer, peer_->url(""));
    }
    // Withdraws the trust in this peer's CA before the base class takes the rest down, so that the
    // setting does not stay behind after the peer has gone.
    void TearDown() override {
        os::sim::simMachine().configure("trust_anchors", "");
        AppFixture::TearDown();
    }
    // Writes the document where the application asks for it, replacing any earlier one. The stream
    // is a temporary, closed at the end of the statement, so the file is complete when this
    // returns. Call it before the load that should see it.
    void serve(const std::string& document) {
        std::ofstream(files_.path() / "product/nuvari/notice/pc_program/notice_msg.xml") << document;
    }
    // Waits for the first load to end, whether well or badly, since failed loads are counted too;
    // callers check the texts to see which it was. It uses EXPECT because the ASSERT macros cannot
    // be used in a function that returns a value.
    NPPNoticeView* launchAndLoad() {
        launchApp();
        NPPNoticeView* strip = app_->windowController()->window()->noticeView();
        EXPECT_TRUE(runMainUntil([&] { return strip->finishedLoads() > 0; }));
        return strip;
    }
    // Lists the titles in the strip's current order, which rotation changes; the front one is the
    // notice in view.
    static std::vector<std::string> texts(NPPNoticeView* strip) {
        std::vector<std::string> out;
        for (auto* cell : strip->noticeArr()) out.push_back(cell->noticeBtn()->title().text);
        return out;
    }

    // Declared before the peer so that it is destroyed after it: the peer serves from this
    // directory. The peer is optional because it can only start once SetUp has entered the private
    // network.
    TempDir files_;
    std::optional<HttpsPeer> peer_;
};

TEST_F(NoticeStripTest, TwoNoticesRotateAndHoverHoldsThem) {
    serve(kDocument);
    auto clock = os::sim::simMachine().useManualClock();
    // The rules read the manual clock's wall time (the end of 2019).
    NPPNoticeView* strip = launchAndLoad();
    EXPECT_EQ(texts(strip), (std::vector<std::string>{"First & best", "Second", "Third"}));
    EXPECT_TRUE(strip->nextNoticeBtn()->isEnabled());
    EXPECT_TRUE(strip->timerRunning());
    // Time moves only here, so this one step has to bring the rotation about: "First & best"
    // leaves the front and "Second" takes its place at x 0, with the timer running again for the
    // next turn.
    clock->advance(std::chrono::milliseconds(7600));
    ASSERT_TRUE(runMainUntil([&] { return texts(strip).front() == "Second"; }));
    EXPECT_EQ(strip->noticeArr().front()->x(), 0);
    EXPECT_TRUE(strip->timerRunning());
    // The pointer over a notice holds the rotation until it leaves.
    strip->noticeArr().front()->noticeBtn()->setHovered(true);
    EXPECT_FALSE(strip->timerRunning());
    EXPECT_EQ(strip->noticeArr().front()->noticeBtn()->title().style.color, (os::ui::Color{2.0 / 255, 115.0 / 255, 202.0 / 255, 1}));
    // Well over twice the time that brought the first rotation. The extra rounds let any pending
    // timer or animation run, so an unchanged front shows that the rotation was really held.
    clock->advance(std::chrono::seconds(20));
    runMainRounds(30);
    EXPECT_EQ(texts(strip).front(), "Second");
    strip->noticeArr().front()->noticeBtn()->setHovered(false);
    EXPECT_TRUE(strip->timerRunning());

    // Each notice opens its own link (the order is now Second, Third, First);
    // a file link opens nothing.
    auto& workspace = os::sim::simMachine().simWorkspace();
    workspace.clear();
    strip->noticeArr()[0]->noticeBtnClicked();
    strip->noticeArr()[1]->noticeBtnClicked();
    strip->noticeArr()[2]->noticeBtnClicked();
    EXPECT_EQ(workspace.opened(), (std::vector<std::string>{"https://example.test/b", "https://example.test/a"}));
}

TEST_F(NoticeStripTest, OneNoticeStandsStillAndAFailedLoadShowsTheStandingCell) {
    serve("<MirvelNotice Locale=\"ALL\"><NoticeBoard Language=\"en\"><Notice ExpiryDate=\"2010-01-01~\" Ver=\"0~\">"
          "<NoticeContent>only one</NoticeContent></Notice></NoticeBoard></MirvelNotice>");
    NPPNoticeView* strip = launchAndLoad();
    EXPECT_EQ(texts(strip), std::vector<std::string>{"only one"});
    // With a single notice there is nothing to move on to, so both the button and the timer stay
    // off.
    EXPECT_FALSE(strip->nextNoticeBtn()->isEnabled());
    EXPECT_FALSE(strip->timerRunning());

    // The next load fails: the standing cell, in the language shown.
    std::filesystem::remove(files_.path() / "product/nuvari/notice/pc_program/notice_msg.xml");
    // A tag that never ends makes the reader fail, although the server does deliver the file.
    serve("<MirvelNotice");
    strip->reloadNotice();
    // The failed load raises the count as well, from 1 to 2, which is what makes it possible to
    // wait for it.
    ASSERT_TRUE(runMainUntil([&] { return strip->finishedLoads() == 2; }));
    EXPECT_EQ(texts(strip), std::vector<std::string>{*context().tableText("T00279")});
    // Checked without waiting: the standing cell has to take its new text within the call, not
    // through another load.
    app_->windowController()->window()->languageChanged(context().korean());
    EXPECT_EQ(texts(strip), std::vector<std::string>{*context().tableText(context().korean(), "T00279")});
}

// A document for one country reaches a Mac whose language tag names a script
// before that country.
TEST_F(NoticeStripTest, ADocumentForTheRegionOfALanguageWithAScriptIsShown) {
    // Set before the launch. The first tag gives TW, which the document's Locale names; taking the
    // subtag right after the language would give "Hant" and show nothing.
    os::sim::simMachine().configure("preferred_languages", "zh-Hant-TW,en");
    serve("<MirvelNotice Locale=\"TW\"><NoticeBoard Language=\"en\"><Notice ExpiryDate=\"2010-01-01~\" Ver=\"0~\">"
          "<NoticeContent>for Taiwan</NoticeContent></Notice></NoticeBoard></MirvelNotice>");
    EXPECT_EQ(texts(launchAndLoad()), std::vector<std::string>{"for Taiwan"});
}

// A notice longer than the strip ends in an ellipsis where it is cut; one
// that fits is drawn whole.
TEST_F(NoticeStripTest, ALongNoticeEndsInAnEllipsis) {
    const std::string longNotice =
        "年末年始のサポート窓口の営業時間は十二月二十八日から一月四日まで短縮されますのでご注意ください";
    serve("<MirvelNotice Locale=\"ALL\"><NoticeBoard Language=\"ja\">"
          "<Notice Type=\"notice\" ExpiryDate=\"2010-01-01~\" Ver=\"0~\"><NoticeContent>" + longNotice +
          "</NoticeContent></Notice>"
          "<Notice Type=\"info\" ExpiryDate=\"2010-01-01~\" Ver=\"0~\"><NoticeContent>新しいFAQ</NoticeContent></Notice>"
          "</NoticeBoard></MirvelNotice>");
    NPPNoticeView* strip = launchAndLoad();
    // The document has only a Japanese board, so its notices are expected after this switch. They
    // are checked at once, so the strip must build them from the document it already holds.
    app_->windowController()->window()->languageChanged(context().japanese());
    ASSERT_EQ(texts(strip), (std::vector<std::string>{longNotice, "新しいFAQ"}));
    for (NPPNoticeCell* cell : strip->noticeArr()) {
        const NPPNoticeButton& button = *cell->noticeBtn();
        const QString drawn = QString::fromStdString(button.drawnTitle());
        // Measures with the font the button's own style gives, so the width compared is that of
        // the text as drawn.
        EXPECT_LE(QFontMetricsF(os::ui::fontFor(button.title().style)).horizontalAdvance(drawn), button.titleRect().width());
        // The title keeps the whole text; only drawnTitle is shortened.
        if (button.title().text == longNotice) {
            EXPECT_TRUE(drawn.endsWith(QChar(0x2026))) << drawn.toStdString();
            // The ellipsis is a single QChar, so chopping one leaves just the kept text, which
            // must be an unaltered beginning of the notice.
            EXPECT_TRUE(QString::fromStdString(longNotice).startsWith(drawn.chopped(1))) << drawn.toStdString();
        } else {
            EXPECT_EQ(drawn.toStdString(), "新しいFAQ");
        }
    }
}

TEST_F(NoticeStripTest, AnOvertakenLoadIsDropped) {
    serve(kDocument);
    NPPNoticeView* strip = launchAndLoad();
    const int before = strip->finishedLoads();
    // Two loads at once: only the later one's result is built.
    strip->reloadNotice();
    strip->reloadNotice();
    // The count goes up by one for the two loads, so an overtaken load is not counted as finished.
    ASSERT_TRUE(runMainUntil([&] { return strip->finishedLoads() == before + 1; }));
    // Gives the overtaken load time to arrive late; if it were still taken, the count would rise
    // again.
    runMainRounds(300);
    EXPECT_EQ(strip->finishedLoads(), before + 1);
    // Three and not six: a reload replaces the cells instead of adding to them.
    EXPECT_EQ(texts(strip).size(), 3u);
}

// Compares no pixels: it checks that the strip and the whole window can be drawn and written out
// as pictures.
TEST_F(NoticeStripTest, ScreenshotOfTheStripWithTwoNotices) {
    serve("<MirvelNotice Locale=\"ALL\"><NoticeBoard Language=\"en\">"
          "<Notice Type=\"event\" ExpiryDate=\"2010-01-01~\" Ver=\"0~\"><NoticeLink>https://example.test/e</NoticeLink>"
          "<NoticeContent>Autumn event</NoticeContent></Notice>"
          "<Notice Type=\"info\" ExpiryDate=\"2010-01-01~\" Ver=\"0~\"><NoticeContent>New FAQ</NoticeContent></Notice>"
          "</NoticeBoard></MirvelNotice>");
    // The picture names no machine of this world.
    os::sim::simMachine().configure("host_name", "Desk-Mac");
    NPPNoticeView* strip = launchAndLoad();
    ASSERT_EQ(texts(strip), (std::vector<std::string>{"Autumn event", "New FAQ"}));
    // QImage::save does not create missing directories and would return false.
    std::filesystem::create_directories(NUVARI_SCREENSHOTS);
    const QImage image = strip->grab().toImage();
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QString::fromStdString((std::filesystem::path(NUVARI_SCREENSHOTS) / "notice-strip.png").string()), "PNG"));
    const QImage window = app_->windowController()->window()->grab().toImage();
    EXPECT_TRUE(window.save(QString::fromStdString((std::filesystem::path(NUVARI_SCREENSHOTS) / "notice-strip-window.png").string()), "PNG"));
}

}  // namespace
