/*
 * Checks the records read from the system profiler's XML listing and the questions about the
 * virtual display that are answered from them. The string helpers build a listing, serve() hands
 * it to a process handler on the simulated machine, and the functions under test run that handler
 * as if it were the program. The handler also notes its arguments and counts its runs, which shows
 * how often a listing was asked for. The simulated machine outlives each test, so the fixture puts
 * back what it replaced.
 */
#include "platform/mac/nuvarilib/system_profiler_display.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "os/sim/sim_machine.h"
#include "support/file_text.h"
#include "support/skipping_clock.h"
#include "support/trace_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These helpers paste their text in without XML escaping, so names and values must not hold
// characters such as & or <.
std::string display(const std::string& keys) { return "<dict>" + keys + "</dict>"; }
std::string key(const std::string& k, const std::string& v) { return "<key>" + k + "</key><string>" + v + "</string>"; }
std::string item(const std::vector<std::string>& displays) {
    std::string s = "<dict><key>_name</key><string>GPU</string><key>spdisplays_ndrvs</key><array>";
    for (const auto& d : displays) s += d;
    return s + "</array></dict>";
}
// The nesting matters: one top-level array with one dictionary, whose _items array holds a
// dictionary for each graphics item. FailuresAndRetries breaks this shape level by level.
std::string listing(const std::vector<std::string>& items) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict><key>_items</key><array>";
    for (const auto& i : items) s += i;
    return s + "</array></dict></array></plist>";
}
// The display identifier is read as decimal, but vendor, product and serial as hexadecimal with or
// without 0x: "610" becomes 0x610. The mirror key is left out altogether when mirror is false,
// because its mere presence counts.
std::string fullDisplay(const std::string& id, const std::string& name, bool mirror = false) {
    return display(key("_name", name) + key("_spdisplays_CGSDID", id) + key("_spdisplays_display-vendor-id", "610") +
                   key("_spdisplays_display-product-id", "0xA050") +
                   key("_spdisplays_display-serial-number", "fd626d62") +
                   (mirror ? key("spdisplays_mirror_status", "spdisplays_hw_mirror") : ""));
}

// Serves the system profiler with a listing of the test's choosing.
class SystemProfilerTest : public ::testing::Test {
protected:
    // The skipping clock must be in place before any listing is read, so that waits between
    // retries pass on it and can be measured with elapsed().
    void SetUp() override {
        sim().setClock(clock);
        serve("");
    }
    // The handler set by serve() holds a pointer to this fixture, so it has to be replaced before
    // the fixture is destroyed.
    void TearDown() override {
        sim().processes().setHandler(kSystemProfilerProgram, sim().displays().systemProfilerHandler());
        sim().displays().resetScreens();
        sim().useSystemClock();
    }
    // Status 0 puts the text on the output, any other status on the error output. A new call
    // replaces the handler but leaves runs alone, so a test that counts sets runs to zero itself.
    void serve(const std::string& text, int status = 0) {
        sim().processes().setHandler(kSystemProfilerProgram, [this, text, status](const os::ProcessRequest& r) {
            ++runs;
            arguments = r.args;
            os::ProcessResult result;
            result.started = true;
            result.exitStatus = status;
            (status == 0 ? result.out : result.err) = text;
            return result;
        });
    }
    static os::sim::SimMachine& sim() { return os::sim::simMachine(); }
    std::filesystem::path cacheFile() const {
        return trace.home().path() / ".local/share/Zelkora/NuvariCore/sp_result.xml";
    }

    TraceCapture trace;
    std::shared_ptr<SkippingClock> clock = std::make_shared<SkippingClock>();
    std::atomic<int> runs{0};
    std::vector<std::string> arguments;
    SYSTEM_PROFILER_DISPLAYS info{};
};

TEST_F(SystemProfilerTest, RecordsAcrossGraphicsItemsAndTheCacheFile) {
    const std::string text = listing({item({fullDisplay("69733382", "Color LCD")}),
                                      item({fullDisplay("4", "Left", true), display(key("_name", "Right"))})});
    serve(text);
    ASSERT_EQ(getAllDisplayInfoUsingSystemProfilerFunc(info), 3);
    EXPECT_THAT(arguments, ElementsAre("SPDisplaysDataType", "-xml"));
    EXPECT_EQ(readFileText(cacheFile()), text) << "stored as it came";
    EXPECT_EQ(info[0].display_id, 69733382);
    EXPECT_EQ(info[0].is_virtual_display, 1);
    EXPECT_STREQ(info[0].name, "Color LCD");
    EXPECT_EQ(info[0].vendor_id, 0x610u);
    EXPECT_EQ(info[0].product_id, 0xA050u);
    EXPECT_EQ(info[0].serial, 0xfd626d62u);
    EXPECT_EQ(info[0].mirror_status, 0);
    EXPECT_EQ(info[1].mirror_status, 1);
    // The flag follows from the identifier, not from the name: "Color LCD" has one and gets 1,
    // "Right" has none and gets 0.
    EXPECT_EQ(info[2].is_virtual_display, 0) << "no identifier given";
    EXPECT_EQ(info[2].vendor_id, 0u);
    // The traced index starts again for each graphics item, while the records run on. "Left" is
    // index 0 of the second item but info[1], so index 0 is traced twice and index 1 once.
    EXPECT_EQ(trace.count("index: 0, display_id"), 2u);
    EXPECT_EQ(trace.count("index: 1, display_id"), 1u);
    EXPECT_EQ(trace.count("error, serial-number not found"), 1u);
}

TEST_F(SystemProfilerTest, FieldEdges) {
    const std::string longName(300, 'n');
    std::vector<std::string> displays = {
        display(""), display(key("_name", longName) + "<key>spdisplays_mirror_status</key><integer>0</integer>")};
    for (int i = 0; i < 12; ++i) displays.push_back(fullDisplay(std::to_string(i + 1), "D" + std::to_string(i)));
    serve(listing({item(displays)}));
    ASSERT_EQ(getAllDisplayInfoUsingSystemProfilerFunc(info), 10) << "never more than ten records";
    EXPECT_STREQ(info[0].name, "NONAME");
    EXPECT_EQ(info[0].display_id, 0);
    EXPECT_EQ(info[0].product_id, 0u);
    EXPECT_EQ(std::strlen(info[1].name), 255u);
    EXPECT_EQ(info[1].mirror_status, 1) << "any value of the mirror status counts";
    // Two records come before D0, so info[9] is D7.
    EXPECT_STREQ(info[9].name, "D7");
}

// A listing that parses but has the wrong shape fails at once with -1, and so does a program that
// exits with an error. Text that is no property list gives -2 after ten runs. Graphics items
// without displays are no failure: the result is 0 records.
TEST_F(SystemProfilerTest, FailuresAndRetries) {
    struct Case {
        const char* what;
        std::string text;
        int result;
    } cases[] = {
        {"two top-level elements", "<plist version=\"1.0\"><array><dict/><dict/></array></plist>", -1},
        {"element 0 not a dictionary", "<plist version=\"1.0\"><array><string>x</string></array></plist>", -1},
        {"no _items", "<plist version=\"1.0\"><array><dict/></array></plist>", -1},
        {"empty _items", listing({}), -1},
        {"items without displays", listing({"<dict/>", "<string>x</string>"}), 0},
    };
    for (const auto& c : cases) {
        runs = 0;
        serve(c.text);
        EXPECT_EQ(getAllDisplayInfoUsingSystemProfiler(info), c.result) << c.what;
        EXPECT_EQ(runs, 1) << c.what << ": not retried";
    }

    runs = 0;
    serve("not a property list");
    EXPECT_EQ(getAllDisplayInfoUsingSystemProfiler(info), -2);
    EXPECT_EQ(runs, 10);
    // Ten runs and ten waits mean that the last failed run is followed by a wait as well.
    EXPECT_EQ(clock->elapsed(), std::chrono::seconds(5)) << "ten waits of 500 ms";
    EXPECT_EQ(trace.count("error, wait and retry, retryCount: 9"), 1u);

    runs = 0;
    serve("system_profiler: broken", 1);
    EXPECT_EQ(getAllDisplayInfoUsingSystemProfiler(info), -1);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(trace.count("execute error, desc: system_profiler: broken"), 1u);

    // This listing is a good one; the failure comes from having no application support folder.
    serve(listing({item({fullDisplay("1", "A")})}));
    sim().configure("app_support", "none");
    EXPECT_EQ(getAllDisplayInfoUsingSystemProfilerFunc(info), -1);
}

TEST_F(SystemProfilerTest, AirPlayDisplayTests) {
    // Identifier 9 appears twice on purpose. A lookup by identifier ends with the last record,
    // "later", while the questions without an identifier still find the earlier "NuvariDisplay
    // Pro" and its mirror status.
    serve(listing({item({fullDisplay("7", "Main"), fullDisplay("9", "NuvariDisplay Pro", true),
                         fullDisplay("9", "later")})}));
    __SYSTEM_PROFILER_DISPLAY_INFO one{};
    ASSERT_TRUE(getDisplayInfoUsingSystemProfiler(9, one));
    EXPECT_STREQ(one.name, "later") << "the last record of that identifier";
    EXPECT_FALSE(getDisplayInfoUsingSystemProfiler(8, one));
    EXPECT_TRUE(NuvariCore_Display_SP_IsEnabledVirtualDisplay());
    EXPECT_TRUE(NuvariCore_Display_SP_IsVirtualDisplayMirrorMode());
    EXPECT_FALSE(NuvariCore_Display_SP_IsVirtualDisplaySeparateMode());
    EXPECT_FALSE(NuvariCore_Display_SP_IsVirtualDisplay(9)) << "the later record of 9 has another name";

    // The first record has an identifier but the wrong case, the second the right name but no
    // identifier, so neither counts.
    serve(listing({item({fullDisplay("9", "nuvaridisplay"), display(key("_name", "NuvariDisplay"))})}));
    EXPECT_FALSE(NuvariCore_Display_SP_IsEnabledVirtualDisplay()) << "case matters, and an identifier is needed";
    serve("nonsense");
    EXPECT_FALSE(NuvariCore_Display_SP_IsEnabledVirtualDisplay());
}

// The simulated Mac's own listing: its AirPlay screen, mirrored and then separate.
TEST_F(SystemProfilerTest, TheSimulatedMacsListing) {
    // SetUp put an empty listing in place, so the simulated machine's own handler has to be set
    // again before its screens can show up.
    sim().processes().setHandler(kSystemProfilerProgram, sim().displays().systemProfilerHandler());
    auto& displays = sim().displays();
    displays.removeAllScreens();
    const auto main = displays.addScreen(*os::sim::parseScreenSpec("1920x1080"));
    const auto air = displays.addScreen(*os::sim::parseScreenSpec("1920x1080 service=none name=\"NuvariDisplay\""));
    ASSERT_TRUE(displays.setMirror(air, main));
    EXPECT_TRUE(NuvariCore_Display_SP_IsVirtualDisplay(air));
    EXPECT_FALSE(NuvariCore_Display_SP_IsVirtualDisplay(main));
    EXPECT_TRUE(NuvariCore_Display_SP_IsVirtualDisplayMirrorMode());
    // Mirroring onto 0 ends it: the screen stays enabled but now counts as separate.
    ASSERT_TRUE(displays.setMirror(air, 0));
    EXPECT_TRUE(NuvariCore_Display_SP_IsVirtualDisplaySeparateMode());
    ASSERT_TRUE(displays.removeScreen(air));
    EXPECT_FALSE(NuvariCore_Display_SP_IsEnabledVirtualDisplay());
}

}  // namespace
