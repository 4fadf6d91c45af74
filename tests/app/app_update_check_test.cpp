// The update checker: the selection rules of the update-information document
// through its cursor, and whole checks against the distributor's server
// stood in for by an HTTPS server on the loopback of the test's own network.
#include <gtest/gtest.h>

#include <fstream>

#include "NPPUpdateInfoXMLParser.h"
#include "UpdateXMLParser.h"
#include "os/sim/sim_machine.h"
#include "os/ui/main_queue.h"
#include "support/https_peer.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace {

// The builders nest from the inside out: offer() gives the body of an entry, entry() ties it to a
// system version, info() groups entries for one system, and document() adds the header and the
// root. Nothing is escaped, so a test can pass in broken markup on purpose.
std::string entry(const std::string& os, const std::string& body) {
    return "<osVerOver version=\"" + os + "\">" + body + "</osVerOver>";
}
// The defaults form a complete offer with an https location and a Korean summary, so a test names
// only the part it is about.
std::string offer(const std::string& version, const std::string& location = "https://h/dir/installer.dmg",
                  const std::string& summaries = "<korean><summary>k1</summary></korean>") {
    return "<version>" + version + "</version><location>" + location + "</location><update_summary>" + summaries +
           "</update_summary>";
}
std::string document(const std::string& infos, const std::string& root = "nuvari_update_info") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + root + ">" + infos + "</" + root + ">";
}
// The attribute is passed as raw text with its leading space, so an empty argument gives an info
// element without OSName.
std::string info(const std::string& entries, const std::string& osName = " OSName=\"macosx\"") {
    return "<info" + osName + ">" + entries + "</info>";
}

// Follows the cursor from the root to the version. A step that finds nothing leads to nullopt at
// the end, not to an error, so the calls can be chained without checks between them. The "(not
// readable)" text keeps a document that failed to load apart from one that merely has no offer.
std::optional<std::string> versionFor(const std::string& doc, int64_t major, int64_t minor) {
    UpdateXMLParser parser;
    if (!parser.loadXml(doc).isValid()) return std::string("(not readable)");
    return parser.NuvariUpdateInfo().Info("OSName", "macosx").OsVerOver(major, minor).Version();
}

// An entry applies when its version is below the running system's, and the highest such entry
// wins. On 10.13, out of 10.9, 10.12 and 10.13, the 10.12 entry is taken: 10.13 is not below
// itself, and 12 beats 9 as a number.
TEST(UpdateXMLParserTest, ChoosesTheEntryForTheRunningSystem) {
    struct Case {
        std::string doc;
        std::optional<std::string> version;
    } cases[] = {
        {document(info(entry("10.9", offer("1.0.9")) + entry("10.12", offer("1.0.12")) + entry("10.13", offer("1.0.13")))), "1.0.12"},
        {document(info(entry("10.13", offer("1")) + entry("11.0", offer("2")))), std::nullopt},
        // Of equal versions the later one wins.
        {document(info(entry("10.12", offer("first")) + entry("10.12", offer("second")))), "second"},
        // Unreadable versions are skipped; 10.12.4 counts as 10.12, .5 as 0.5, "10." as 10.0.
        {document(info(entry("10", offer("a")) + entry("10.x", offer("b")) + entry("10.1b", offer("c")))), std::nullopt},
        {document(info(entry("10.12.4", offer("d")))), "d"},
        {document(info(entry(".5", offer("e")))), "e"},
        {document(info(entry("10.", offer("f")))), "f"},
        {document(info(entry("99999999999999999999.1", offer("g")))), std::nullopt},
        // OSName in any case; an info without it never matches; only the first match counts.
        {document(info(entry("10.1", offer("h")), " OSName=\"MacOSX\"")), "h"},
        {document(info(entry("10.1", offer("i")), "")), std::nullopt},
        {document(info(entry("11.0", offer("j"))) + info(entry("10.1", offer("k")))), std::nullopt},
        {document(info(entry("10.1", offer("l")), " OSName=\"windows\"") + info(entry("10.1", offer("m")))), "m"},
        // The root's name in capitals is accepted, another name is not.
        {document(info(entry("10.1", offer("n"))), "NUVARI_UPDATE_INFO"), "n"},
        {document(info(entry("10.1", offer("o"))), "other_root"), std::nullopt},
        // Two versions, or a version with attributes, count as absent.
        {document(info(entry("10.1", "<version>1</version><version>2</version>"))), std::nullopt},
        {document(info(entry("10.1", "<version a=\"b\">1</version>"))), std::nullopt},
        {document(info(entry("10.1", "<version>  2.0.1 \n</version>"))), "2.0.1"},
    };
    // The running system is 10.13 for each row. A document with the wrong root name still loads,
    // so its nullopt comes from the cursor and not from loadXml().
    for (const auto& c : cases) EXPECT_EQ(versionFor(c.doc, 10, 13), c.version) << c.doc;
}

TEST(UpdateXMLParserTest, SummariesAndRefusedDocuments) {
    // Puts the given language elements into an otherwise valid offer and reads one language back,
    // so a nullopt can only come from the summaries.
    auto summaries = [](const std::string& langs, const std::string& language) {
        UpdateXMLParser parser;
        parser.loadXml(document(info(entry("10.1", offer("1", "https://h/a", langs)))));
        return parser.NuvariUpdateInfo().Info("OSName", "macosx").OsVerOver(10, 13).UpdateSummary(language).Summaries();
    };
    using Lines = std::vector<std::string>;
    EXPECT_EQ(summaries("<korean><summary>one</summary></korean>", "korean"), Lines{"one"});
    // The blank summary is dropped, and the others keep their order.
    EXPECT_EQ(summaries("<korean><summary>1</summary><summary>  </summary><summary>2</summary><summary>3</summary></korean>",
                        "korean"),
              (Lines{"1", "2", "3"}));
    // A language element without a summary inside gives nullopt, the same as an absent language,
    // and not an empty list.
    EXPECT_EQ(summaries("<korean>text only</korean>", "korean"), std::nullopt);
    // Two elements for one language count as none, the same rule as for a doubled version; they
    // are neither merged nor is one of them picked.
    EXPECT_EQ(summaries("<korean><summary>a</summary></korean><korean><summary>b</summary></korean>", "korean"),
              std::nullopt);
    EXPECT_EQ(summaries("<korean><summary>a</summary></korean>", "english"), std::nullopt);

    // One parser takes all the refused documents in turn, and the valid one at the end shows that
    // a refusal does not spoil the next load.
    UpdateXMLParser parser;
    EXPECT_FALSE(parser.loadXml("<nuvari_update_info>").isValid());
    EXPECT_FALSE(parser.loadXml("not xml").isValid());
    // The bytes FF and FE never occur in UTF-8, so the text is not valid in XML's default
    // encoding.
    EXPECT_FALSE(parser.loadXml("<a>\xff\xfe</a>").isValid());
    // An entity that points to a file must not be resolved. The next line shows that a harmless
    // internal entity is refused too, so the rule does not depend on what the entity holds.
    EXPECT_FALSE(parser.loadXml("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>").isValid());
    EXPECT_FALSE(parser.loadXml("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>").isValid());
    std::string deep;
    // A thousand open elements and no closing tag: the load has to come back with an invalid
    // document however deep the nesting goes.
    for (int i = 0; i < 1000; ++i) deep += "<a>";
    EXPECT_FALSE(parser.loadXml(deep).isValid());
    // The padding alone fills the limit and the two tags add seven bytes. The document is
    // well-formed, so only its size can be the reason for the refusal.
    EXPECT_FALSE(parser.loadXml("<a>" + std::string(UpdateXMLParser::kMaxDocumentBytes, ' ') + "</a>").isValid());
    EXPECT_TRUE(parser.loadXml("<a/>").isValid());
}

TEST(UpdateCheckRulesTest, InstallerFileNameAndVersionOrder) {
    using Name = std::optional<std::string>;
    EXPECT_EQ(installerFileName("https://h/dir/installer.dmg"), Name("installer.dmg"));
    // The name is the last part of the path without the query, and it is not decoded: %2F stays as
    // written, so it cannot turn into a path separator.
    EXPECT_EQ(installerFileName("https://h/dir/a%2Fb.dmg?x=1"), Name("a%2Fb.dmg"));
    // Refused are schemes other than https, a missing or empty last part, the names "." and "..",
    // a name that begins with a dot, and one with a colon.
    for (const char* bad : {"http://h/dir/installer.dmg", "https://h/dir/..", "https://h/dir/.", "https://h/dir/",
                            "https://h", "https://h/.hidden", "https://h/a:b", "ftp://h/a", "installer.dmg"})
        EXPECT_EQ(installerFileName(bad), std::nullopt) << bad;

    // Parts are compared as numbers from the left, so 10 is above 9 although it sorts before it as
    // text.
    EXPECT_TRUE(isNewerVersion("2.0.10", "2.0.9"));
    // A missing part counts as 0, which makes 2.0 and 2.0.0 equal, and an equal version is not
    // newer.
    EXPECT_FALSE(isNewerVersion("2.0", "2.0.0"));
    EXPECT_TRUE(isNewerVersion("2.1", "2.0.9"));
    EXPECT_FALSE(isNewerVersion("2.0.9", "2.0.10"));
    EXPECT_FALSE(isNewerVersion("1.9.99", "2.0.0"));
    // Letters after the digits do not spoil a part: "3a" still ranks above 2.
    EXPECT_TRUE(isNewerVersion("3a.0", "2.9.9"));
}

// Gives each test an HTTPS server that serves a temporary folder, and a simulated machine that
// trusts that server's certificate. A test writes its document with serve() and fetches it with a
// checker().
class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the server is created, so that the server listens on the private network's
        // loopback. The call returns an error text, and an empty one means success.
        ASSERT_EQ(enterPrivateNetwork(), "");
        // serve() writes with an ofstream, which creates no folders, so the document's path has to
        // exist first.
        std::filesystem::create_directories(files_.path() / "product/nuvari/binary/fennimar");
        peer_.emplace(files_.path());
        ASSERT_TRUE(peer_->ok());
        auto& sim = os::sim::simMachine();
        // Without the peer's own CA file as a trust anchor, its certificate would fail
        // verification and no check could succeed.
        sim.configure("trust_anchors", peer_->caFile().string());
        // With 10.13 running, an entry for 10.12 is offered and one for 10.13 is not; the
        // documents below are built on that.
        sim.configure("system_version", "10.13");
        os::ui::reopenMainQueue();
    }
    // The simulated machine outlives the fixture, while the CA file belongs to this test's server,
    // so the setting must not stay behind.
    void TearDown() override { os::sim::simMachine().configure("trust_anchors", ""); }

    void serve(const std::string& doc) {
        // The dot keeps the path relative. Joining an absolute path with operator/ would discard
        // the folder on its left and write outside the temporary files. Opening the file also
        // empties it, so each call replaces the previous document.
        std::ofstream(files_.path() / ("." + std::string(kUpdateInfoPath)), std::ios::binary) << doc;
    }
    NPPUpdateInfoXMLParser checker(const std::string& prefix = "") {
        // The checker receives a function that gives the address, not the address itself. The
        // function uses the fixture's server, so a checker must not outlive the test. The prefix
        // selects special behaviour of the server, such as a delay.
        return NPPUpdateInfoXMLParser([this, prefix] { return peer_->url(prefix); });
    }

    // Declared before the server, so it is destroyed after it, and the folder is still there while
    // the server shuts down.
    TempDir files_;
    std::optional<HttpsPeer> peer_;
};

TEST_F(UpdateCheckTest, ASuccessfulCheckKeepsTheOfferAndTellsTheDelegate) {
    serve(document(info(entry("10.12", offer("99.0.1", "https://h/dl/Nuvari.dmg",
                                             "<korean><summary>k</summary></korean><japanese><summary>j1</summary>"
                                             "<summary>j2</summary></japanese>")))));
    auto versionInfo = checker();
    int told = 0;
    versionInfo.setDelegate([&] { ++told; });
    // The check runs to its end inside this call and returns an error only on failure; the
    // delegate is told separately.
    auto error = versionInfo.getUpdateInfo();
    ASSERT_FALSE(error) << error->reason;
    auto offerShown = versionInfo.updateInfo();
    EXPECT_EQ(offerShown.version, "99.0.1");
    EXPECT_EQ(offerShown.location, "https://h/dl/Nuvari.dmg");
    // Taken from the last part of the location, by the rules of installerFileName().
    EXPECT_EQ(offerShown.filename, "Nuvari.dmg");
    EXPECT_EQ(offerShown.korean, std::vector<std::string>{"k"});
    // A missing English summary is no failure and just stays empty, whereas a missing Korean one
    // fails the check, as the next test shows.
    EXPECT_EQ(offerShown.english, std::nullopt);
    EXPECT_EQ(offerShown.japanese, (std::vector<std::string>{"j1", "j2"}));
    EXPECT_TRUE(versionInfo.hasNewVersion());
    // The delegate is queued and not called from within getUpdateInfo(), so it runs only once the
    // main queue is drained.
    EXPECT_EQ(told, 0);  // on the main thread, later
    os::ui::drainMainQueue();
    EXPECT_EQ(told, 1);
}

TEST_F(UpdateCheckTest, EachFailureGivesItsReasonAndLeavesNoOffer) {
    // The rows follow the steps of a check: fetch, parse, version, location, Korean summary. Each
    // document passes the steps before the one it fails, so the reason names the first step that
    // went wrong. The third row fails because an entry for 10.13 does not apply to 10.13 itself.
    struct Case {
        std::string doc;
        std::string reason;
    } cases[] = {
        {"", "get update xml failed."},
        {"<nuvari_update_info>", "Initialize failed."},
        {document(info(entry("10.13", offer("9.0.0")))), "get Version failed."},
        {document(info(entry("10.12", offer("9.0.0", "http://h/dl/Nuvari.dmg")))), "get Binarypath failed."},
        {document(info(entry("10.12", offer("9.0.0", "https://h/dl/..")))), "get Binarypath failed."},
        {document(info(entry("10.12", "<version>9.0.0</version><location>https://h/a.dmg</location>"))),
         "get korean Summary failed."},
    };
    // One checker serves all the cases, so an offer left over from an earlier check would show up
    // in the next.
    auto versionInfo = checker();
    for (const auto& c : cases) {
        // First a good check, so that a failure is seen to clear what it left.
        serve(document(info(entry("10.12", offer("9.9.9")))));
        ASSERT_FALSE(versionInfo.getUpdateInfo());
        serve(c.doc);
        auto error = versionInfo.getUpdateInfo();
        // Needed before the error is read, as reading an empty optional is undefined.
        ASSERT_TRUE(error) << c.doc;
        EXPECT_EQ(error->reason, c.reason) << c.doc;
        EXPECT_EQ(error->domain, "com.zelkora.NU.update.xml.parser");
        EXPECT_EQ(error->code, 200);
        // After a failure the good check's 9.9.9 must be gone, so a failed check never goes on
        // showing an older offer.
        EXPECT_EQ(versionInfo.updateInfo().version, std::nullopt);
        EXPECT_EQ(versionInfo.updateInfo().korean, std::nullopt);
        EXPECT_FALSE(versionInfo.hasNewVersion());
    }
}

TEST_F(UpdateCheckTest, ASlowServerOrAPlainRedirectGivesNoDocument) {
    // A valid document with an applicable offer, so the failures below can come only from the way
    // it is fetched.
    serve(document(info(entry("10.12", offer("9.0.0")))));
    // The document's path behind a pause longer than the 3-second limit.
    auto slowError = checker("/slow/4500").getUpdateInfo();
    ASSERT_TRUE(slowError);
    EXPECT_EQ(slowError->reason, "get update xml failed.");
    // The same server's document, but reached through a redirect to plain http.
    auto redirectError =
        checker("/redirect?to=http://127.0.0.1:" + std::to_string(peer_->port()) + "&x=").getUpdateInfo();
    ASSERT_TRUE(redirectError);
    EXPECT_EQ(redirectError->reason, "get update xml failed.");
    // The counter-check: fetched directly, the same document from the same server succeeds.
    EXPECT_FALSE(checker().getUpdateInfo());
}

}  // namespace
