// The system-version reader, the script runners and the string-table reader,
// with the application's own string table and images.
#include <gmock/gmock.h>

#include <regex>
#include <set>

#include "NPPStringXMLParser.h"
#include "app_fixture.h"
#include "displays_menu_strings.h"
#include "os/ui/images.h"
#include "os_version.h"
#include "script_runners.h"
#include "support/file_text.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The numbers come from the part after "Version", or from the whole text without that word, and
// the result is rebuilt from them. So "Version 10.13.6 (Build 17G65)" gives 10, 13 and "10.13",
// while "Version 12 (Build x)" gives "12.0", as an absent minor counts as 0.
TEST(OSVersionTest, ReadsMajorAndMinorFromTheVersionText) {
    struct Case {
        const char* text;
        int64_t major, minor;
        const char* result;
    } cases[] = {
        {"Version 10.13.6 (Build 17G65)", 10, 13, "10.13"},
        {"Version 11.2 (Build 20D64)", 11, 2, "11.2"},
        {"Version 10.9 (Build 13A603)", 10, 9, "10.9"},
        {"10.14.1", 10, 14, "10.14"},        // no "Version": the whole text
        {"Version", 0, 0, "0.0"},            // "Version" is the last part
        {"Version 12 (Build x)", 12, 0, "12.0"},
        {"Version 10.1x5.2", 10, 1, "10.1"},  // leading digits only
        {"", 0, 0, "0.0"},
    };
    for (const auto& c : cases) {
        // Both start at -1, a value no row expects, so a call that leaves an output unwritten is
        // noticed even for the empty text.
        int64_t major = -1, minor = -1;
        EXPECT_EQ(parseOSVersionText(c.text, &major, &minor), c.result) << c.text;
        EXPECT_EQ(major, c.major) << c.text;
        EXPECT_EQ(minor, c.minor) << c.text;
    }
}

// Versions compare as numbers, major first. 10.9 is below 10.13 although it sorts after it as
// text, and 11.2 passes each test although its minor is only 2.
TEST(OSVersionTest, VersionTestsSwitchWhereTheSystemsDo) {
    struct Case {
        const char* version;
        // The last column belongs to NuvariCore_isCatalinaOrGreater(), which turns true at 10.14,
        // one version before isCatalinaOrGreater(). The two are not interchangeable.
        bool highSierra, mojave, catalina, settingsFile;
    } cases[] = {
        {"10.12", false, false, false, false}, {"10.13", true, false, false, false},
        {"10.14", true, true, false, true},    {"10.15", true, true, true, true},
        {"Version 11.2 (Build 20D64)", true, true, true, true}, {"10.9", false, false, false, false},
    };
    for (const auto& c : cases) {
        // A refused setting would leave the previous row's version in place and make the checks
        // below misleading, so it ends the test.
        ASSERT_TRUE(os::sim::simMachine().configure("system_version", c.version));
        EXPECT_EQ(isHighSierraOrGreater(), c.highSierra) << c.version;
        EXPECT_EQ(isMojaveOrGreater(), c.mojave) << c.version;
        EXPECT_EQ(isCatalinaOrGreater(), c.catalina) << c.version;
        EXPECT_EQ(NuvariCore_isCatalinaOrGreater(), c.settingsFile) << c.version;
    }
    // The simulated machine is shared by the tests of the process, so the last row's version would
    // otherwise stay in force. It is left at a fixed 10.12, not at the value found before.
    os::sim::simMachine().configure("system_version", "10.12");
}

// The Displays menu's folders are named in English for some languages: the
// locale service names every language, not only a few.
TEST(DisplaysMenuTextTest, LanguageCodesGetTheirEnglishNames) {
    // A code without a known name comes back unchanged, as "xx" does, and an empty code stays
    // empty; the caller gets no separate sign of failure.
    const std::pair<const char*, const char*> cases[] = {
        {"ko", "Korean"}, {"ja", "Japanese"}, {"uk", "Ukrainian"}, {"ca", "Catalan"},
        {"hr", "Croatian"}, {"ms", "Malay"}, {"xx", "xx"}, {"", ""},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(englishLanguageName(code), name) << code;
}

TEST(ScriptRunnerTest, AppleScriptLiteralsHoldTheTextExactly) {
    EXPECT_EQ(appleScriptStringLiteral("AirPlay"), "\"AirPlay\"");
    // Quotes and backslashes each gain a backslash, and the whole text is wrapped in quotes.
    // Without this a quote inside the text would end the literal early and the rest would be read
    // as script.
    EXPECT_EQ(appleScriptStringLiteral("say \"hi\" \\ end"), R"("say \"hi\" \\ end")");
    EXPECT_EQ(appleScriptStringLiteral(""), "\"\"");
}

class ScriptRunnerFixture : public AppFixture {};

TEST_F(ScriptRunnerFixture, ExecuteAppleScriptGivesOutputOrError) {
    auto& scripts = os::sim::simMachine().scripts();
    // The handler stands in for the script runner and recognises three made-up scripts by their
    // exact text. Returning nullopt means it has no answer for the script it was given.
    const int token = scripts.addAnswer([](const std::string& script) -> std::optional<os::ProcessResult> {
        if (script == "ok") return os::sim::SimScripts::result(0, "true\n");
        // 1 << 20 is 1048576 characters, which shows that a long output arrives whole.
        if (script == "long") return os::sim::SimScripts::result(0, std::string(1 << 20, 'x'));
        if (script == "bad") return os::sim::SimScripts::result(1, "ignored", "execution error: nope (-1)\n");
        return std::nullopt;
    });
    // Prefilled so that leftovers show: a success must empty the error text, and a failure must
    // empty the output.
    std::string out = "x", err = "x";
    EXPECT_TRUE(execute_apple_script("ok", &out, &err));
    EXPECT_EQ(out, "true\n");
    EXPECT_EQ(err, "");
    // The error pointer may be null when the caller does not want the text.
    EXPECT_TRUE(execute_apple_script("long", &out, nullptr));
    EXPECT_EQ(out.size(), 1u << 20);
    EXPECT_FALSE(execute_apple_script("bad", &out, &err));
    // The failing script did write "ignored", but output is handed over only on success.
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, HasSubstr("nope"));
    scripts.removeAnswer(token);
    // The list of scripts run is kept after the answer is removed, and it must hold these three,
    // in this order, and nothing else.
    EXPECT_THAT(scripts.scriptsRun(), ElementsAre("ok", "long", "bad"));
}

TEST_F(ScriptRunnerFixture, AdministratorRunsKeepArgumentsWholeAndReportErrors) {
    auto& admin = os::sim::simMachine().simPrivileged();
    // An apostrophe, double quotes, spaces and a backslash, the characters that break an argument
    // when a command line is put together without proper quoting.
    const std::string path = "/Applications/It's \"a\" \\path/Resources/drvload_policy_check.sh";
    const std::vector<std::string> args{path};
    std::string output;
    // The return value is the program's own exit status when it could be run, with its output in
    // the last argument.
    EXPECT_EQ(run_process_with_admin("/bin/bash", &args, &output), 0);
    EXPECT_EQ(output, "approved and loaded");
    ASSERT_EQ(admin.requests().size(), 1u);
    EXPECT_EQ(admin.requests()[0].program, "/bin/bash");
    EXPECT_THAT(admin.requests()[0].args, ElementsAre(path)) << "one argument, exactly as given";

    // The script now ends with status 100. That is neither of the runner's own error codes, so it
    // reaches the caller unchanged, and the output is still delivered.
    os::sim::simMachine().configure("kext_approval", "not_approved");
    EXPECT_EQ(run_process_with_admin("/bin/bash", &args, &output), 100);
    EXPECT_EQ(output, "no approval for the driver");
    // The driver is still not approved here, yet the result is the cancel code: a refused prompt
    // means the program's own status never comes into play.
    os::sim::simMachine().configure("admin_prompt", "cancel");
    EXPECT_EQ(run_process_with_admin("/bin/bash", &args, &output), kUserCanceledErr);
    // Accepted again, so the failure that follows comes from the run itself and not from the
    // prompt. A null argument list is passed as well, and the output must still say something.
    os::sim::simMachine().configure("admin_prompt", "accept");
    EXPECT_EQ(run_process_with_admin("/usr/bin/true", nullptr, &output), kAdminRunFailedErr);
    EXPECT_FALSE(output.empty());
}

// Runs the parser over a text held in memory. The tables are returned even when parsing fails,
// which the test of broken documents depends on; the verdict goes to ok, if one is given.
StringTables parse(const std::string& xml, bool* ok = nullptr) {
    StringTables tables;
    NPPStringXMLParser parser(tables);
    const bool result = parser.parseDocument(xml);
    if (ok) *ok = result;
    return tables;
}

TEST(StringTableReaderTest, RecordsFillTheThreeTables) {
    bool ok = false;
    // In this raw string the \n in the Korean text is a backslash and an n, as in a table file;
    // the parser turns the pair into a line feed.
    auto tables = parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<table>
  <record>
    <ID>T1</ID>
    <korean>첫째\n둘째\n셋째</korean>
    <english>One &amp; two</english>
    <japanese>一</japanese>
  </record>
  <record><english>only english</english><ID>T2</ID></record>
  <record><ID>T1</ID><english>replaced</english></record>
  <record><korean>no id</korean></record>
  <other><ID>T3</ID><english>outside a record</english></other>
  <record><ID>T4</ID><english>a<b>b</b>c</english></record>
</table>)", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(tables.koreanStrings.at("T1"), "첫째\n둘째\n셋째");
    // The later T1 record has only an English text, so the Korean and Japanese texts of the first
    // one stay.
    EXPECT_EQ(tables.englishStrings.at("T1"), "replaced") << "the later record wins, language by language";
    EXPECT_EQ(tables.japaneseStrings.at("T1"), "一");
    // In this record the text comes before its ID, so the parser cannot file a text as soon as it
    // is read; it has to hold it until the id is known.
    EXPECT_EQ(tables.englishStrings.at("T2"), "only english");
    EXPECT_FALSE(tables.koreanStrings.count("T2"));
    EXPECT_EQ(tables.koreanStrings.size(), 1u) << "a record without an id is skipped";
    EXPECT_FALSE(tables.englishStrings.count("T3"));
    EXPECT_EQ(tables.englishStrings.at("T4"), "a") << "text after a nested element is not the text's";
}

TEST(StringTableReaderTest, EntitiesArriveInChunksAndAreStoredWhole) {
    // An entity can split one text into several character callbacks. The pieces have to be
    // appended, since keeping only the last would lose "Tom". The reference &#xD55C; is the code
    // point of 한.
    auto tables = parse("<t><record><ID>T9</ID><english>Tom &amp; Jerry &lt;3&gt; &#xD55C;</english></record></t>");
    EXPECT_EQ(tables.englishStrings.at("T9"), "Tom & Jerry <3> 한");
}

TEST(StringTableReaderTest, BrokenDocumentsFailButKeepFinishedRecords) {
    bool ok = true;
    // Record B has its id and part of a text but no closing tag. Its absence below shows that a
    // record enters the tables only once it is complete.
    auto tables = parse("<t><record><ID>A</ID><english>kept</english></record><record><ID>B</ID><english>lost", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(tables.englishStrings.at("A"), "kept");
    EXPECT_FALSE(tables.englishStrings.count("B"));
    parse("", &ok);
    EXPECT_FALSE(ok) << "an empty document";
}

TEST(StringTableReaderTest, NewlinePairsBecomeLineFeeds) {
    EXPECT_EQ(NPPStringXMLParser::changeNewlineCharacter("a\\nb\\nc"), "a\nb\nc");
    // The input is two backslashes and an n. The second backslash pairs with the n, and the first
    // stays as it is, so a doubled backslash does not protect the pair.
    EXPECT_EQ(NPPStringXMLParser::changeNewlineCharacter("\\\\n"), "\\\n");
    EXPECT_EQ(NPPStringXMLParser::changeNewlineCharacter("no pair \\ n"), "no pair \\ n");
}

class StringTableResourceTest : public AppFixture {};

TEST_F(StringTableResourceTest, MissingResourceFailsAndTracesIt) {
    TempDir empty;
    // Points the application's resources at an empty folder, so the string table cannot be found
    // there.
    os::sim::simMachine().configure("app_resources", empty.path().string());
    StringTables tables;
    EXPECT_FALSE(NPPStringXMLParser(tables).stringTableParser());
    EXPECT_TRUE(tables.englishStrings.empty());
    // The caller gets only false; the trace message, recorded by the fake engine, is the other
    // sign of the failure.
    EXPECT_TRUE(FakeEngine::get().traced("parsing failed !!"));
}

// Every text id the application's windows, alerts, popups and status item
// name, in all three languages.
TEST_F(StringTableResourceTest, TheShippedTableHasEveryTextInThreeLanguages) {
    StringTables tables;
    ASSERT_TRUE(NPPStringXMLParser(tables).stringTableParser());
    EXPECT_TRUE(FakeEngine::get().traced("parsing success !!"));
    // Kept by hand: a text id newly used by the application has to be added here to be covered.
    // Ids with a letter at the end, such as T00126A and T00126B, are entries of their own.
    const char* ids[] = {
        "T00001", "T00002", "T00003", "T00004",  "T00005",  "T00006",  "T00007", "T00008", "T00009", "T00010",
        "T00011", "T00012", "T00013", "T00014",  "T00015",  "T00016",  "T00017", "T00018", "T00019", "T00021",
        "T00022", "T00023", "T00027", "T00028",  "T00029B", "T00030",  "T00031", "T00032", "T00037", "T00038",
        "T00039", "T00047", "T00048", "T00049",  "T00051B", "T00056",  "T00087", "T00105", "T00106", "T00107",
        "T00126A", "T00126B", "T00187", "T00190", "T00191", "T00192",  "T00195", "T00196", "T00197", "T00202",
        "T00203", "T00204", "T00207", "T00208",  "T00209",  "T00220",  "T00225", "T00248", "T00249", "T00250",
        "T00251", "T00252", "T00253", "T00254",  "T00268",  "T00269",  "T00270", "T00271", "T00272", "T00273",
        "T00274", "T00276", "T00277", "T00278",  "T00279",  "T00280",  "T00286", "T00316", "T00402", "T00403",
        "T00404", "T00406", "T00407", "T00408",  "T00409",  "T00411",  "T00412", "T00413", "T00418", "T00419",
        "T00420"};
    for (const char* id : ids) {
        for (const StringTable* table : {&tables.koreanStrings, &tables.englishStrings, &tables.japaneseStrings}) {
            auto it = table->find(id);
            // Ends the test on a missing id, because the next line reads through the iterator.
            ASSERT_NE(it, table->end()) << id;
            EXPECT_FALSE(it->second.empty()) << id;
        }
    }
    // Even in the Korean table each language is named in its own script. These are the same
    // strings that the screenshot tests pass to languageChanged() as language names.
    EXPECT_EQ(tables.koreanStrings.at("T00031"), "한국어");
    EXPECT_EQ(tables.koreanStrings.at("T00032"), "English");
    EXPECT_EQ(tables.koreanStrings.at("T00037"), "日本語");
    // The texts the application fills in carry their markers.
    for (const StringTable* table : {&tables.koreanStrings, &tables.englishStrings, &tables.japaneseStrings}) {
        // The application replaces these markers by exact match, so a translation that alters or
        // drops one would show an unfilled text or lose the name.
        for (const char* id : {"T00007", "T00014", "T00051B", "T00274"})
            EXPECT_THAT(table->at(id), HasSubstr("[CLIENT_NAME]")) << id;
        EXPECT_THAT(table->at("T00403"), HasSubstr("[(DRIVER_VENDOR)]"));
        // Its help compares the alert's message with the replaced text.
        EXPECT_EQ(table->at("T00402").find('['), std::string::npos);
        // rfind() with position 0 can match only at the very start, so this tests for the prefix
        // without searching the rest of the text.
        EXPECT_EQ(table->at("T00404").rfind("https://", 0), 0u);
        EXPECT_EQ(table->at("T00420").rfind("https://", 0), 0u);
    }
}

// Every image the application's sources name is among the built resources
// and loads: a name without its image leaves a control undrawn.
class ResourceImagesTest : public AppFixture {};

TEST_F(ResourceImagesTest, EveryImageTheSourcesNameIsAmongTheResources) {
    const std::filesystem::path sources = std::filesystem::path(NUVARI_TESTS_DIR) / "../src/platform/mac/Nuvari PC Program";
    // Finds only names written out in full in the sources. A name put together at run time is not
    // seen by this test.
    const std::regex name("nuvari_pc_program_[A-Za-z0-9_]+\\.png");
    // A set, so that an image named in several places is checked once.
    std::set<std::string> named;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
        const auto ext = entry.path().extension();
        // The program that draws the images names them too: it is not where they are used.
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h") ||
            entry.path().parent_path().filename() == "resource_images")
            continue;
        // Kept in a named variable because the regex iterators point into this string; a temporary
        // would be gone while they are still in use.
        const std::string text = readFileText(entry.path());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
            named.insert(it->str());
    }
    // Guards against an empty pass: if the walk found few names or none, the loop below would
    // succeed without having checked much.
    EXPECT_GT(named.size(), 40u) << "the sources were not found: " << sources;
    for (const auto& image : named) {
        // Two separate failures: the image may be missing from the resources, or be present and
        // not load.
        EXPECT_TRUE(os::ui::hasImage(image)) << image;
        EXPECT_FALSE(os::ui::imageNamed(image).isNull()) << image;
    }
}

}  // namespace
