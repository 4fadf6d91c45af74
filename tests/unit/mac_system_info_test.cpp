/*
 * Runs the macOS information functions, the program runner and two text helpers against a
 * simulated machine. The fixture's tests set a version or host name with configure, call the
 * function under test and compare what it stored. The simulated machine is shared, so what one
 * test sets stays until something sets it again. The plain TEST cases pass their input directly
 * and need no machine setting.
 */
#include "platform/mac/nuvarilib/mac_system_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "display_list.h"
#include "global.h"
#include "os/sim/sim_machine.h"
#include "platform/mac/nuvarilib/command_runner.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

using ::testing::HasSubstr;

class MacSystemInfoTest : public ::testing::Test {
protected:
    // Puts back just the version and the host name. A test that changes other shared state, such
    // as the driver handle, has to reset it itself.
    void TearDown() override {
        sim().configure("system_version", "10.12");
        sim().configure("host_name", "Nuvari's Mac");
    }
    static os::sim::SimMachine& sim() { return os::sim::simMachine(); }
};

// The 11.2.3 row guards the comparison: its minor number 2 is below 13 and 14, yet both checks
// must hold, so the major number has to be compared first.
TEST_F(MacSystemInfoTest, VersionTextsAndTests) {
    struct Case {
        const char* text;
        long major, minor;
        bool hasVersionWord, highSierra, mojave;
    } cases[] = {
        {"Version 10.13.6 (Build 17G65)", 10, 13, true, true, false},
        {"Version 11.2.3 (Build 20D91)", 11, 2, true, true, true},
        {"Version 10.12.6 (Build 16G29)", 10, 12, true, false, false},
        {"Version 10.14 (Build 18A391)", 10, 14, true, true, true},
        {"Version x.y (Build 1)", 0, 0, true, false, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(sim().configure("system_version", c.text)) << c.text;
        // The start value -1 is no expected result, so the "x.y" row shows that unreadable numbers
        // are stored as 0 and not left alone.
        long major = -1, minor = -1;
        EXPECT_EQ(getOSVersionInfo(major, minor), std::to_string(c.major) + "." + std::to_string(c.minor)) << c.text;
        EXPECT_EQ(major, c.major) << c.text;
        EXPECT_EQ(minor, c.minor) << c.text;
        EXPECT_EQ(NuvariCore_isHighSierraOrGreater(), c.highSierra) << c.text;
        EXPECT_EQ(NuvariCore_isMojaveOrGreater(), c.mojave) << c.text;
    }
    // Without the word the whole text is read.
    long major = -1, minor = -1;
    // The result says whether the word was found, not whether numbers were read: this call returns
    // false and still stores 10 and 14.
    EXPECT_FALSE(NuvariCore_ParseOSVersion("10.14.1", major, minor));
    EXPECT_EQ(major, 10);
    EXPECT_EQ(minor, 14);
    // Empty text overwrites the 10 left by the previous call with 0.
    EXPECT_FALSE(NuvariCore_ParseOSVersion("", major, minor));
    EXPECT_EQ(major, 0);
    EXPECT_TRUE(NuvariCore_ParseOSVersion("Version", major, minor)) << "the word alone";
    EXPECT_EQ(major, 0);
}

// The handle matters in the 10.12 rows: 7 gives 0x1C and 0 gives 0x1D. The 10.13 row without a
// handle and the 10.15 row with one both give 0x3C.
TEST_F(MacSystemInfoTest, SystemBytesAndCapabilities) {
    struct Case {
        const char* version;
        uint32_t driverHandle;
        uint8_t major, minor, extra;
    } cases[] = {
        {"10.13", 0, 10, 13, 0x3C}, {"10.15", 7, 10, 15, 0x3C}, {"10.12", 7, 10, 12, 0x1C},
        {"10.12", 0, 10, 12, 0x1D}, {"Version 11.2.3 (Build 20D91)", 0, 11, 2, 0x3C},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(sim().configure("system_version", c.version));
        Global.Driver.DeviceHandle = c.driverHandle;
        ASSERT_EQ(NuvariCore_Get_MacosSystemInfo(&SystemInfo), 0) << c.version;
        EXPECT_EQ(SystemInfo.platform, 1);
        EXPECT_EQ(SystemInfo.major, c.major) << c.version;
        EXPECT_EQ(SystemInfo.minor, c.minor) << c.version;
        EXPECT_EQ(SystemInfo.os_extra, c.extra) << c.version << " handle " << c.driverHandle;
    }
    // TearDown does not touch the handle, so it is cleared here for later tests.
    Global.Driver.DeviceHandle = 0;
    EXPECT_EQ(NuvariCore_Get_MacosSystemInfo(nullptr), 1);
}

TEST_F(MacSystemInfoTest, MacNameForDiscoveryAndSignIn) {
    // Room for 16 UTF-16 units, low byte first. The array is not initialised, so the zeros checked
    // after "Mac" have to be written by the function.
    uint8_t name[32];
    ASSERT_TRUE(sim().configure("host_name", "Mac"));
    NuvariCore_Get_MacName(name);
    const uint8_t mac[6] = {'M', 0, 'a', 0, 'c', 0};
    EXPECT_EQ(std::memcmp(name, mac, 6), 0);
    for (int i = 6; i < 32; ++i) EXPECT_EQ(name[i], 0) << i;

    ASSERT_TRUE(sim().configure("host_name", "Twenty characters xy"));
    NuvariCore_Get_MacName(name);
    // Unit n starts at byte 2n, so the 16th is at byte 30. The name fills the buffer, its last
    // four characters are cut and no terminator follows.
    EXPECT_EQ(name[30], 'r') << "the 16th unit";
    EXPECT_EQ(name[31], 0);

    // Beyond ASCII: one unit for ü, two (a surrogate pair) for the emoji.
    ASSERT_TRUE(sim().configure("host_name", "J\xC3\xBCrgen \xF0\x9F\x98\x80"));
    NuvariCore_Get_MacName(name);
    // Seven units up to the space take 14 bytes, then comes the high surrogate 0xD83D. The low
    // one, 0xDE00, is checked at bytes 16 and 17.
    const uint8_t expected[16] = {'J', 0, 0xFC, 0, 'r', 0, 'g', 0, 'e', 0, 'n', 0, ' ', 0, 0x3D, 0xD8};
    EXPECT_EQ(std::memcmp(name, expected, 16), 0);
    EXPECT_EQ(name[16], 0x00);
    EXPECT_EQ(name[17], 0xDE);

    uint8_t dst[8] = {};
    // This variant copies UTF-8 and its length counts bytes: 3 bytes hold J and the two bytes of
    // ü.
    NuvariCore_Get_MacNameA(dst, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), 3), "J\xC3\xBC");
    EXPECT_EQ(dst[3], 0) << "nothing written past len";
    // A zero length and a null destination must both return quietly; the check is that neither
    // call crashes.
    NuvariCore_Get_MacNameA(dst, 0);
    NuvariCore_Get_MacNameA(nullptr, 5);
}

TEST_F(MacSystemInfoTest, TraceOptionsNeedAllThreeKeys) {
    TempDir home;
    sim().useHome(home.path());
    auto& defaults = sim().defaults();
    // 7 differs from the values set below, so a partial store would show. The keys also mix
    // integers with the text "4", and both kinds must be read.
    uint64_t area = 7, console = 7, file = 7;
    ASSERT_TRUE(defaults.set("log_area", int64_t{0x40}));
    ASSERT_TRUE(defaults.set("log_level_console", std::string("4")));
    EXPECT_FALSE(NuvariCore_GetDebugOptionMac(area, console, file));
    EXPECT_EQ(area, 7u) << "nothing stored";
    EXPECT_EQ(console, 7u);
    ASSERT_TRUE(defaults.set("log_level_file", int64_t{65536}));
    EXPECT_TRUE(NuvariCore_GetDebugOptionMac(area, console, file));
    EXPECT_EQ(area, 0x40u);
    EXPECT_EQ(console, 4u);
    EXPECT_EQ(file, 0x10000u);
}

// Leading blanks and a sign are accepted and reading stops at the first other character, so "6
// (Build" gives 6. Too many digits give LONG_MAX instead of wrapping.
TEST(IntegerValueTest, LeadingDigitsRule) {
    struct Case {
        const char* text;
        long value;
    } cases[] = {{"13", 13}, {"6 (Build", 6}, {" -2x", -2}, {"x7", 0}, {"", 0}, {"+4", 4},
                 {"99999999999999999999999", LONG_MAX}};
    for (const auto& c : cases) EXPECT_EQ(NuvariCore_IntegerValue(c.text), c.value) << c.text;
}

TEST(CommandRunnerTest, SuccessFailureAndPrograms) {
    TraceCapture trace;
    std::optional<std::string> out, err;
    EXPECT_TRUE(execute_command("printf", {"%s|%s", "a b", "c"}, out, err)) << "found in the search path";
    EXPECT_EQ(out, "a b|c") << "arguments pass unchanged, no shell splits them";
    EXPECT_FALSE(err);

    // A failing program yields its error text only; the "partial" it had already printed is
    // discarded.
    EXPECT_FALSE(execute_command("/bin/sh", {"-c", "echo partial; echo broken >&2; exit 1"}, out, err));
    EXPECT_FALSE(out);
    EXPECT_EQ(err, "broken\n");

    // Several hundred kilobytes on both pipes at once do not block the program.
    EXPECT_TRUE(execute_command("/bin/sh", {"-c", "head -c 600000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero "
                                                  "| tr '\\0' b >&2"},
                                out, err));
    // Both amounts exceed a usual pipe buffer, so a runner that read one pipe to its end before
    // the other would hang here.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 600000u);

    EXPECT_TRUE(execute_command("/bin/sh", {"-c", "printf '\\377\\376'"}, out, err));
    EXPECT_FALSE(out) << "output that is not UTF-8";

    // A program that cannot be started leaves both texts empty, unlike one that ran and failed,
    // and is traced once.
    EXPECT_FALSE(execute_command("/nonexistent/program", {}, out, err));
    EXPECT_FALSE(out);
    EXPECT_FALSE(err);
    EXPECT_EQ(trace.count("exception: /nonexistent/program"), 1u);
}

// The invalid rows cover cut sequences, an overlong form (C0 80), a surrogate (ED A0 80), a value
// above U+10FFFF (F4 90 80 80) and a lone continuation byte.
TEST(CommandRunnerTest, Utf8Validation) {
    struct Case {
        const char* bytes;
        bool valid;
    } cases[] = {{"plain", true},          {"\xC3\xBC", true},         {"\xF0\x9F\x98\x80", true},
                 {"\xC3", false},          {"\xC0\x80", false},         {"\xED\xA0\x80", false},
                 {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false},       {"\x80", false}};
    for (const auto& c : cases) EXPECT_EQ(NuvariCore_IsValidUtf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
