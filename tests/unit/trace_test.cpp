/*
 * Checks where a trace line goes, how it is written, and how the two log files take turns when
 * they fill up. DlSetDebugParameter2() sets the area mask, the levels for the system log and the
 * file, and the size limit; DbgOut() then applies them to each line. The tests read the result
 * back from the simulated system log and from files in a temporary home. The later tests cover
 * threads, tracing from within tracing, and the counting of repeated failures against a manual
 * clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "os/sim/sim_machine.h"
#include "support/file_text.h"

#include <sys/stat.h>
#include "support/temp_dir.h"
#include "trace/trace.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TraceTest : public ::testing::Test {
protected:
    // Moving the home sends the log files into the temporary folder. The system log is shared by
    // the tests, so lines of an earlier one have to go first.
    void SetUp() override {
        os::sim::simMachine().useHome(home.path());
        os::sim::simMachine().systemLog().clearRecent();
    }
    void TearDown() override {
        // The trace settings are global and outlive the test; a zero mask and zero levels switch
        // tracing off until the next test sets its own.
        DlSetDebugParameter2(nullptr, nullptr, nullptr, 0, 0, 0, 0);
        os::sim::simMachine().useSystemClock();
    }
    fs::path folder() const { return home.path() / ".local/share/Zelkora/NuvariCore"; }
    // Lines go to file 0 as long as it is within the size limit, so most tests look there.
    fs::path file(int i) const { return folder() / ("FENNIMAR-" + std::to_string(i) + ".log"); }
    std::vector<std::string> fileLines(int i) const { return splitLines(readFileText(file(i))); }
    std::vector<std::string> syslog() const { return os::sim::simMachine().systemLog().recent(); }

    TempDir home;
};

// The first three numbers are the settings, the next two and toFile describe the line, and the
// last two say where it is expected. Areas are bit masks; a higher level is a less important line.
struct FilterCase {
    const char* name;
    uint64_t mask, console, fileLevel;
    uint64_t area, level;
    int toFile;
    bool toSyslog, toLogFile;
};

TEST_F(TraceTest, EachSettingReplacesTheTextsAndNoTextIsAnEmptyOne) {
    DlSetDebugParameter2("Project", "Logs", "Name", DBG_AREA_ALL, 3, 3, 0);
    EXPECT_STREQ(g_ProjectName, "Project");
    EXPECT_STREQ(g_LogDir, "Logs");
    EXPECT_STREQ(g_LogName, "Name");
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 3, 3, 0);
    EXPECT_STREQ(g_ProjectName, "");
    EXPECT_STREQ(g_LogDir, "");
    EXPECT_STREQ(g_LogName, "");
}

TEST_F(TraceTest, FilterDecidesWhereALineGoes) {
    // A line passes when its area shares a bit with the mask and its level is not above the limit
    // of the target. 0x140 & 0x40 is 0x40, so one common bit is enough. With a file level of
    // 0x10000 the toFile flag alone decides about the file: a flagged line of level 4 is written,
    // an unflagged error is not. Under an ordinary file level the flag does not help a line past
    // the limit.
    const FilterCase cases[] = {
        {"area outside the mask", 0x1, 3, 3, 0x4, 1, 1, false, false},
        {"level above both", 0xFFFFFFFF, 3, 3, 0x1, 4, 1, false, false},
        {"level at both", 0xFFFFFFFF, 3, 3, 0x1, 3, 0, true, true},
        {"flagged-only file level, flagged", 0xFFFFFFFF, 3, 0x10000, 0x1, 4, 1, false, true},
        {"flagged-only file level, not flagged", 0xFFFFFFFF, 3, 0x10000, 0x1, 4, 0, false, false},
        {"flagged-only file level, error", 0xFFFFFFFF, 3, 0x10000, 0x1, 1, 0, true, false},
        {"console only", 0xFFFFFFFF, 4, 1, 0x1, 3, 1, true, false},
        {"file only", 0xFFFFFFFF, 1, 4, 0x1, 3, 0, false, true},
        {"several bits, one in the mask", 0x40, 5, 5, 0x140, 2, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a clean folder and system log, the counts below would include lines of the case
        // before.
        fs::remove_all(folder());
        os::sim::simMachine().systemLog().clearRecent();
        DlSetDebugParameter2(nullptr, nullptr, nullptr, c.mask, c.console, c.fileLevel, 0);
        DbgOut(c.area, c.level, "fn", 7, c.toFile, "message %d", 42);
        EXPECT_EQ(syslog().size(), c.toSyslog ? 1u : 0u);
        EXPECT_EQ(fileLines(0).size(), c.toLogFile ? 1u : 0u);
    }
}

TEST_F(TraceTest, LineFormatNamesAreaLevelFunctionAndLine) {
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 5, 5, 0);
    DbgOut(DBG_AREA_SOCKET, DBG_LEVEL_WARN, "NuvariCore_Socket_Read", 1234, 0, "bad %s", "header");
    // Two area bits together have no name of their own, so the line says UNKNOWN.
    DbgOut(DBG_AREA_DISP | DBG_AREA_SOCKET, DBG_LEVEL_INFO, "f", 1, 0, "two areas");
    DbgOut(DBG_AREA_UI, 9, "f", 2, 0, "odd level");
    DbgOut(DBG_AREA_ALL, 9, "f", 3, 0, "all areas");
    EXPECT_THAT(syslog(), ::testing::ElementsAre("[SOCKET:WARN][NuvariCore_Socket_Read:1234] bad header",
                                                 "[UNKNOWN:INFO][f:1] two areas"));
    // The file gets the same two lines as the system log, each with a date in front; both lines of
    // level 9 are above the limit of 5.
    const auto lines = fileLines(0);
    ASSERT_EQ(lines.size(), 2u);
    // The level filter is unsigned: level 9 is above every level set here.
    const std::regex dated(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\] \[SOCKET:WARN\]\[NuvariCore_Socket_Read:1234\] bad header)");
    EXPECT_TRUE(std::regex_match(lines[0], dated)) << lines[0];
}

TEST_F(TraceTest, DatePrefixUsesTheMachineClockWithMilliseconds) {
    // 1700000000 is 22:13:20 UTC on 14 November 2023. The date is written in local time, which may
    // already be the 15th, so the pattern leaves the day, hour and minute open and fixes the
    // seconds and the padded 007.
    auto clock = std::make_shared<os::ManualClock>(std::chrono::system_clock::from_time_t(1700000000) +
                                                   std::chrono::milliseconds(7));
    os::sim::simMachine().setClock(clock);
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 0, 3, 0);
    DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "f", 1, 0, "x");
    const auto lines = fileLines(0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[2023-11-1[45] \d\d:\d\d:20:007\] .*)"))) << lines[0];
}

TEST_F(TraceTest, LongMessagesAreCutAndNonAsciiKept) {
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 0, 3, 0);
    const std::string longText(5000, 'a');
    DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "f", 1, 0, "%s", longText.c_str());
    DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "f", 2, 0, "Gerät 日本語 장치");
    const auto lines = fileLines(0);
    ASSERT_EQ(lines.size(), 2u);
    const std::string prefix = "[GENERAL:INFO][f:1] ";
    const auto body = lines[0].substr(lines[0].find(prefix));
    // The prefix is 20 characters long and counts towards the limit, which leaves 2027 letters;
    // one byte is for the terminating null. The date in front is not part of the 2047.
    EXPECT_EQ(body.size(), 2047u);  // the line is cut to its 2048-byte buffer
    EXPECT_THAT(lines[1], HasSubstr("[GENERAL:INFO][f:2] Gerät 日本語 장치"));
}

TEST_F(TraceTest, LegacyFileIsDeletedWhenALineIsWritten) {
    fs::create_directories(folder());
    writeFileText(folder() / "FENNIMAR.log", "old");
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 0, 3, 0);
    DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "f", 1, 0, "x");
    EXPECT_FALSE(fs::exists(folder() / "FENNIMAR.log"));
    EXPECT_TRUE(fs::exists(file(1)));  // both files are created
}

TEST_F(TraceTest, TraceFilesAreCreatedForTheirOwnerOnly) {
    // Under this mask a file created with the usual 0666 would end up as 0644, readable by others.
    // Finding 0600 shows that the trace asks for the narrower mode itself. The old mask is put
    // back before the checks, since a failing ASSERT leaves the test early.
    const mode_t before = ::umask(022);
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 0, 3, 0);
    DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "f", 1, 0, "who connected from where");
    ::umask(before);
    for (int i : {0, 1}) {
        ASSERT_TRUE(fs::exists(file(i))) << i;
        EXPECT_EQ(fs::status(file(i)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << i;
    }
}

TEST_F(TraceTest, FullFileHandsOverToTheOther) {
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 0, 3, 100);
    // The folder normally appears with the first trace line; here it has to exist earlier, to hold
    // the prepared file.
    fs::create_directories(folder());
    writeFileText(file(0), std::string(101, 'x'));
    // File 0 has 101 bytes against a limit of 100, so it is left as it is and the line goes to
    // file 1.
    DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "f", 1, 0, "to one");
    EXPECT_EQ(readFileText(file(0)).size(), 101u);
    EXPECT_THAT(readFileText(file(1)), HasSubstr("to one"));

    // A file exactly at the limit still takes lines, and ends beyond it.
    writeFileText(file(0), std::string(100, 'x'));
    // The size is compared before writing and has to be above the limit: 100 is not above 100, so
    // file 0 is used again, although file 1 has room.
    DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "f", 2, 0, "still zero");
    EXPECT_THAT(readFileText(file(0)), HasSubstr("still zero"));
}

TEST_F(TraceTest, BothFullRestartsTheOlderOne) {
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 0, 3, 100);
    fs::create_directories(folder());
    writeFileText(file(0), std::string(200, 'x'));
    writeFileText(file(1), std::string(200, 'y'));
    const auto now = fs::file_time_type::clock::now();
    // The times are set by hand, because two files written one after the other could carry the
    // same time or too small a difference.
    fs::last_write_time(file(0), now - std::chrono::hours(1));
    fs::last_write_time(file(1), now);
    DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "f", 1, 0, "fresh start");
    EXPECT_EQ(fileLines(0).size(), 1u);
    EXPECT_THAT(readFileText(file(0)), HasSubstr("fresh start"));
    EXPECT_EQ(readFileText(file(1)).size(), 200u);

    // File 1 older now: it is the one started again.
    writeFileText(file(0), std::string(200, 'x'));
    fs::last_write_time(file(0), now);
    fs::last_write_time(file(1), now - std::chrono::hours(1));
    DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "f", 2, 0, "into one");
    EXPECT_EQ(readFileText(file(1)).find("into one") != std::string::npos, true);
    // One line in all means the 200 old bytes were dropped, not appended to.
    EXPECT_EQ(fileLines(1).size(), 1u);
}

TEST_F(TraceTest, BothFullAndWrittenAtTheSameTimeRestartsTheFirst) {
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 0, 3, 100);
    fs::create_directories(folder());
    writeFileText(file(0), std::string(200, 'x'));
    writeFileText(file(1), std::string(200, 'y'));
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(file(0), now);
    fs::last_write_time(file(1), now);
    // With equal times neither file is older, and the choice falls on file 0.
    DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "f", 1, 0, "a tie");
    EXPECT_EQ(fileLines(0).size(), 1u);
    EXPECT_THAT(readFileText(file(0)), HasSubstr("a tie"));
    EXPECT_EQ(readFileText(file(1)).size(), 200u);
}

TEST_F(TraceTest, ZeroLimitMeansTwentyFiveMebibytes) {
    DlSetDebugParameter2("p", "d", "n", DBG_AREA_ALL, 3, 3, 0);
    // 0x1900000 is 26,214,400 bytes, or 25 * 1024 * 1024. A limit other than zero is taken as
    // given.
    EXPECT_EQ(g_LimitSize.load(), 0x1900000u);
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 3, 3, 0xA00000);
    EXPECT_EQ(g_LimitSize.load(), 0xA00000u);
    EXPECT_EQ(os::sim::simMachine().systemLog().identifier(), "NUVARI");
}

TEST_F(TraceTest, NothingIsTracedBeforeTheFirstSettings) {
    DlSetDebugParameter2(nullptr, nullptr, nullptr, 0, 0, 0, 0);
    // An error line for all areas with the file flag set is the likeliest to get through; with a
    // zero mask and zero levels even this one is dropped, and no folder is made for it.
    DbgOut(DBG_AREA_ALL, DBG_LEVEL_ERR, "f", 1, 1, "x");
    EXPECT_TRUE(syslog().empty());
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(TraceTest, MissingApplicationSupportFallsBackToTheApplicationFolder) {
    os::sim::simMachine().configure("app_support", "none");
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 0, 3, 0);
    // The fallback path has no .local/share part, unlike folder().
    const fs::path fallback = os::sim::simMachine().applicationFolder() / "Zelkora" / "NuvariCore";
    DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "f", 1, 0, "fallback line");
    EXPECT_THAT(readFileText(fallback / "FENNIMAR-0.log"), HasSubstr("fallback line"));
    // Removed by hand, so that a later run does not find this line already there.
    fs::remove_all(fallback.parent_path());
}

TEST_F(TraceTest, LinesOfManyThreadsNeverInterleave) {
    // The limit of 25 MiB is far above what the threads write, about 300,000 bytes, so every line
    // stays in file 0 and can be counted there.
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 3, 3, 0);
    constexpr int kThreads = 8, kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string body(200, static_cast<char>('a' + t));
            // The thread number is passed as the line number, so each line names its writer next
            // to that writer's letter.
            for (int i = 0; i < kLines; ++i) DbgOut(DBG_AREA_CLIENT, DBG_LEVEL_INFO, "worker", t, 0, "%s", body.c_str());
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = fileLines(0);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // The back reference asks for 199 more of the same letter, so a line with a piece of another
    // thread's text does not match. The check below ties letter to thread: worker 3 must have
    // written d.
    const std::regex whole(R"(\[[^\]]+\] \[CLIENT:INFO\]\[worker:(\d)\] ([a-h])\2{199})");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    }
}

// A clock that traces: it is read while the trace lock is held.
class TracingClock : public os::Clock {
public:
    TimePoint now() override { return inner.now(); }
    // Dating a line reads this clock, so each line written to the file leads to a second DbgOut()
    // on the same thread while the first is still at work.
    WallTime wallNow() override {
        DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "clock", 1, 0, "nested");
        return inner.wallNow();
    }
    void sleepUntil(TimePoint d) override { inner.sleepUntil(d); }
    bool waitUntil(std::unique_lock<std::mutex>& l, std::condition_variable& cv, TimePoint d,
                   const std::function<bool()>& p) override {
        return inner.waitUntil(l, cv, d, p);
    }
    os::SystemClock inner;
};

TEST_F(TraceTest, TraceFromInsideTracingIsDroppedNotDeadlocked) {
    os::sim::simMachine().setClock(std::make_shared<TracingClock>());
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 3, 3, 0);
    // The nested call has to return without waiting for the lock its own thread holds. Neither log
    // shows its text, and the outer line is written whole.
    DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_INFO, "outer", 1, 0, "outer");
    const auto lines = fileLines(0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("outer"));
    EXPECT_THAT(syslog(), ::testing::ElementsAre("[GENERAL:INFO][outer:1] outer"));
}

// A retry's failures on the machine's clock: the first of each kind is
// traced, then one line a minute standing for all since the last, and after a
// success the next failure is a first one again.
TEST_F(TraceTest, ARepeatedFailureIsTracedFirstThenOnceAMinuteWithItsCount) {
    using namespace std::chrono_literals;
    const auto clock = os::sim::simMachine().useManualClock();
    RepeatedFailureTrace trace;
    struct Step {
        std::chrono::milliseconds after;  // manual time before this step
        const char* failure;              // nullptr: the retry got through
        uint64_t expected;                // failed(): failures the line stands for; succeeded(): untold ones
    };
    // The minute runs from the last traced line: 500 + 59,000 + 499 + 1 ms makes 60,000, and that
    // line stands for three silent failures and itself. Another failure text is traced at once and
    // starts the count over, which is why going back to "refused" gives 1 in spite of the untold
    // ones before it. Success returns the failures since the last line and clears the state.
    const Step steps[] = {
        {0ms, "refused", 1},       // the first failure
        {500ms, "refused", 0},     // the same again: no line
        {59000ms, "refused", 0},   // 59.5 s after the first line
        {499ms, "refused", 0},     // 59.999 s
        {1ms, "refused", 4},       // a minute: this one and the three since
        {500ms, "refused", 0},     //
        {500ms, "timed out", 1},   // another way of failing: at once
        {500ms, "timed out", 0},   //
        {500ms, "refused", 1},     // and back: at once again
        {500ms, "refused", 0},     //
        {500ms, "refused", 0},     //
        {500ms, nullptr, 2},       // through: two failures no line told of
        {500ms, "refused", 1},     // failing again is a first failure
        {500ms, nullptr, 0},       // through at once: nothing untold
        {120000ms, "refused", 1},  // two quiet minutes: a first failure
        {180000ms, "refused", 1},  // a single failure after three minutes stands for itself
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        clock->advance(step.after);
        EXPECT_EQ(step.failure ? trace.failed(step.failure) : trace.succeeded(), step.expected);
    }
    // A line that stands for one failure gets no addition, so the text is empty at 1; the untold
    // text is empty at 0, when nothing was left out.
    EXPECT_EQ(RepeatedFailureTrace::repeatsText(1), "");
    EXPECT_EQ(RepeatedFailureTrace::repeatsText(120), ", 120 times since the last such line");
    EXPECT_EQ(RepeatedFailureTrace::untoldText(0), "");
    EXPECT_EQ(RepeatedFailureTrace::untoldText(3), ", after 3 failures not traced");
}

// A clock put back (a test's new one) owes no wait.
TEST_F(TraceTest, ARepeatedFailureAfterTheClockWentBackIsTraced) {
    auto clock = os::sim::simMachine().useManualClock();
    clock->advance(std::chrono::hours(1));
    RepeatedFailureTrace trace;
    EXPECT_EQ(trace.failed("refused"), 1u);
    EXPECT_EQ(trace.failed("refused"), 0u);
    // The new clock is an hour behind the last traced line. A failure that seems to come before
    // that line is traced at once, and its count of 2 still includes the silent one.
    os::sim::simMachine().useManualClock();
    EXPECT_EQ(trace.failed("refused"), 2u);
}

}  // namespace
