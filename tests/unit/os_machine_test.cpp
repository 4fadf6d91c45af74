/*
 * Exercises the simulated machine and the system services around it: configuration, settings kept
 * as property lists, running programs, and a clock moved by hand. The simulated machine is one
 * object for the whole process, so a changed setting reaches later tests unless it is set back.
 * The storage cases put something at a path in a fresh temporary folder, load it, write over it,
 * and often list the folder to see what was left. The clock cases sleep on a second thread, wait
 * until the clock has counted the sleeper, and only then advance the time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "os/property_list.h"
#include "os/sim/sim_machine.h"
#include "os/stored_files.h"
#include "support/file_text.h"
#include "support/fixed_local_time.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The names in a folder, for what a store left beside its file.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    // The iterator promises no order, so callers compare without one. It does not descend either:
    // a folder counts as one name, whatever it holds.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

TEST(SimMachineTest, SystemVersionTexts) {
    auto& sim = os::sim::simMachine();
    // This expects the version untouched by other tests, which is why those that change it set
    // 10.12 at their end.
    EXPECT_EQ(sim.systemVersionText(), "Version 10.12.6 (Build 16G29)");
    struct Case {
        const char* setting;
        const char* text;
    } cases[] = {
        {"10.7", "Version 10.7.5 (Build 11G63)"},
        {"10.13", "Version 10.13.6 (Build 17G65)"},
        {"10.15", "Version 10.15.7 (Build 19H2)"},
        {"10.14.2", "Version 10.14.2 (Build 18G84)"},
        {"Version 11.2 (Build 20D64)", "Version 11.2 (Build 20D64)"},
    };
    // A two-part setting is completed, 10.7 to 10.7.5 with its build. A three-part one keeps its
    // number and gains a build, and a full version text is taken as it stands.
    for (const auto& c : cases) {
        EXPECT_TRUE(sim.configure("system_version", c.setting)) << c.setting;
        EXPECT_EQ(sim.systemVersionText(), c.text);
    }
    // 10.6 and 10.16 lie just outside 10.7 and 10.15, which are both accepted above.
    for (const char* bad : {"10.6", "10.16", "9", "10.12.x", ""}) EXPECT_FALSE(sim.configure("system_version", bad)) << bad;
    EXPECT_TRUE(sim.configure("system_version", "10.12"));
}

TEST(SimMachineTest, ConfigurationFileReportsEachBadLineAndAppliesTheRest) {
    TempDir dir;
    auto& sim = os::sim::simMachine();
    using Lines = std::vector<std::string>;
    // The file covers what the reader must drop: a comment line, an empty line, blanks after a
    // value and a comment after a value. The blank inside Test Mac has to survive.
    writeFileText(dir / "sim.conf", "# the Mac\nhost_name = Test Mac  \n\nsystem_version = 10.13 # High Sierra\n");
    EXPECT_EQ(sim.configureFromFile(dir / "sim.conf"), Lines{});
    EXPECT_EQ(sim.hostName(), "Test Mac");
    EXPECT_EQ(sim.systemVersionText(), "Version 10.13.6 (Build 17G65)");
    // Bad lines first, between good ones and last: each is named, and every good one applies.
    writeFileText(dir / "bad.conf",
                  "no_such_key = 1\nhost_name = B\nno equals sign\nsystem_version = 10.7\nsystem_version = 10.99\n");
    // The answer holds the refused lines as they stand in the file and in its order. Of the two
    // system_version lines the first applies and the second is refused, so 10.7 remains.
    EXPECT_EQ(sim.configureFromFile(dir / "bad.conf"), (Lines{"no_such_key = 1", "no equals sign", "system_version = 10.99"}));
    EXPECT_EQ(sim.hostName(), "B");
    EXPECT_EQ(sim.systemVersionText(), "Version 10.7.5 (Build 11G63)") << "a bad value leaves the good one before it";
    std::filesystem::create_directories(dir / "folder.conf/inside");
    EXPECT_EQ(sim.configureFromFile(dir / "folder.conf"),
              Lines{"cannot read " + (dir / "folder.conf").string() + ": it is a folder"});
    sim.configure("system_version", "10.12");
}

// Whatever NUVARI_SIM_CONFIG names is refused at once when it is no regular
// file: a pipe would hold every program of the simulated Mac at its start
// until a writer came, and a device could feed it without end.
TEST(SimMachineTest, AConfigurationFileThatIsNoRegularFileIsRefusedAtOnce) {
    TempDir dir;
    const auto pipe = dir / "sim.conf";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::filesystem::path& file : {pipe, std::filesystem::path("/dev/null")}) {
        // The read runs on its own thread, so that one stuck on the pipe shows up as a timeout
        // here instead of hanging the whole test.
        auto refused = std::async(std::launch::async, [&] { return os::sim::simMachine().configureFromFile(file); });
        const bool answered = refused.wait_for(10s) == std::future_status::ready;
        if (!answered) {
            // A writer that comes and goes lets a waiting reader go.
            const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // A non-blocking open for writing succeeds only when a reader has the pipe open, hence
            // the check. Closing it gives that reader its end of file; without this, get() below
            // would wait for ever.
            if (writer >= 0) ::close(writer);
        }
        EXPECT_TRUE(answered) << file;
        EXPECT_EQ(refused.get(), std::vector<std::string>{"cannot read " + file.string() + ": it is not a regular file"});
    }
}

TEST(SimMachineTest, HomeDecidesApplicationSupportAndDefaults) {
    TempDir home;
    auto& sim = os::sim::simMachine();
    sim.useHome(home.path());
    EXPECT_EQ(sim.applicationSupportFolder(), home.path() / ".local/share");
    // With none there is no such folder at all, which callers see as an empty optional and not as
    // an empty path.
    EXPECT_TRUE(sim.configure("app_support", "none"));
    EXPECT_EQ(sim.applicationSupportFolder(), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(sim.applicationFolder() / "unit_tests"));
}

TEST(DefaultsTest, ValuesRoundTripThroughTheFile) {
    TempDir dir;
    // The folder nested does not exist yet, so the first successful set has to create it.
    const auto file = dir / "nested/prefs.plist";
    {
        // This store is gone at the end of the block, so the values checked afterwards can come
        // only from the file.
        os::Defaults d(file);
        EXPECT_EQ(d.integer("log_area"), std::nullopt);
        // This value does not fit a signed 32-bit integer: stored in one, it would come back as -1
        // and not as 4294967295.
        EXPECT_TRUE(d.set("log_area", int64_t{0xFFFFFFFF}));
        EXPECT_TRUE(d.set("negative", int64_t{-7}));
        EXPECT_TRUE(d.set("flag", true));
        EXPECT_TRUE(d.set("name", std::string("Gerät")));
        EXPECT_TRUE(d.set("blob", std::vector<uint8_t>{0, 1, 255}));
        EXPECT_TRUE(d.set("ratio", 0.5));
    }
    os::Defaults d(file);
    EXPECT_EQ(d.integer("log_area"), 0xFFFFFFFF);
    EXPECT_EQ(d.integer("negative"), -7);
    // A boolean may be read as an integer, true giving 1, while a number asked for as a string
    // gives nothing.
    EXPECT_EQ(d.integer("flag"), 1);
    EXPECT_EQ(d.string("name"), "Gerät");
    EXPECT_EQ(d.get("blob"), os::PropertyValue(std::vector<uint8_t>{0, 1, 255}));
    EXPECT_EQ(d.get("ratio"), os::PropertyValue(0.5));
    EXPECT_EQ(d.string("log_area"), std::nullopt) << "a number is not a string";
    EXPECT_TRUE(d.remove("flag"));
    // Reading the file again shows that the removal was saved and not merely made in memory.
    d.reload();
    EXPECT_EQ(d.get("flag"), std::nullopt);
    EXPECT_EQ(d.integer("log_area"), 0xFFFFFFFF);
}

// A broken file reads as empty, and its bytes go aside whole, under a name
// that says what and when, before the first write replaces it.
TEST(DefaultsTest, BrokenFileReadsAsEmptyAndIsKeptBeside) {
    TempDir dir;
    // Holds the local time still, so the stamp in the name of the kept copy is known beforehand.
    FixedLocalTime time;
    const std::string broken = "<plist><dict><key>a</key>";
    writeFileText(dir / "prefs.plist", broken);
    // Loading alone moves the broken file aside: the copy is checked below before any value is
    // set.
    os::Defaults d(dir / "prefs.plist");
    EXPECT_EQ(d.get("a"), std::nullopt);
    const std::string aside = std::string("prefs.plist.damaged-") + FixedLocalTime::kStamp;
    EXPECT_EQ(readFileText(dir / aside), broken) << "local time, not UTC";
    EXPECT_TRUE(d.set("a", int64_t{1}));
    EXPECT_THAT(readFileText(dir / "prefs.plist"), HasSubstr("<key>a</key>"));

    // Broken again within the same second: the earlier copy stays as it was.
    writeFileText(dir / "prefs.plist", "garbage");
    d.reload();
    EXPECT_EQ(d.get("a"), std::nullopt);
    EXPECT_EQ(readFileText(dir / aside), broken);
    // The stamp is the same as before, so the name is already taken and the second copy gets -2
    // after it.
    EXPECT_EQ(readFileText(dir / (aside + "-2")), "garbage");
    // No prefs.plist is listed: the broken one was moved away, and nothing has been set since to
    // create another.
    EXPECT_THAT(namesIn(dir.path()), UnorderedElementsAre(aside, aside + "-2"));
}

// Whatever lies in the file's place, the store answers: a folder stays where
// it is and only the writes fail; a file whose reading fails (here the
// process's own memory file, which fails at its first byte) is kept aside
// as unreadable.
TEST(DefaultsTest, WhatCannotBeReadIsLeftOrKeptAndTheStoreGoesOn) {
    TempDir dir;
    FixedLocalTime time;
    const auto file = dir / "prefs.plist";
    std::filesystem::create_directories(file / "inside");
    {
        os::Defaults d(file);
        EXPECT_EQ(d.get("a"), std::nullopt);
        // The result of set tells whether the value reached the file. The value in memory changes
        // even when saving fails, as the next check shows.
        EXPECT_FALSE(d.set("a", int64_t{1})) << "nothing replaces a folder";
        EXPECT_EQ(d.integer("a"), 1) << "the value serves this run";
        EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
        EXPECT_THAT(namesIn(dir.path()), UnorderedElementsAre("prefs.plist")) << "no copy, no temporary file left";
    }
    std::filesystem::remove_all(file);
    std::filesystem::create_symlink("/proc/self/mem", file);
    os::Defaults d(file);
    EXPECT_EQ(d.get("a"), std::nullopt);
    const auto aside = dir / (std::string("prefs.plist.unreadable-") + FixedLocalTime::kStamp);
    // The link itself was renamed, so it still names its target under the new name. A copy would
    // have had to read what cannot be read.
    EXPECT_EQ(std::filesystem::read_symlink(aside), "/proc/self/mem") << "moved, not replaced";
    EXPECT_TRUE(d.set("a", int64_t{2}));
    EXPECT_THAT(readFileText(file), HasSubstr("<key>a</key>"));
}

// What lies in a settings file's place and is no regular file stays there,
// whatever it is, and its one sentence says so truly: no save puts a file in
// its place, and no copy or temporary file is left beside it. A symbolic link
// to a good settings file is read and written through, and stays too.
TEST(SettingsFileTest, WhatIsNoRegularFileStaysAndNoSaveReplacesIt) {
    TempDir dir;
    const auto file = dir / "prefs.plist";
    const std::string good = "<plist version=\"1.0\"><dict><key>a</key><true/></dict></plist>";
    writeFileText(dir / "good", good);
    std::filesystem::create_directories(dir / "folder");
    const auto socketAt = [](const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address field has a fixed size; snprintf keeps within it and ends the text with a
        // NUL.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        // Closing the descriptor does not remove the name that bind() created, so the socket stays
        // in the folder for the test.
        if (fd >= 0) ::close(fd);
        return bound;
    };
    const std::string stays = "; it stays where it is, the defaults serve, and nothing is saved in its place";
    struct Case {
        const char* what;
        // Run inside the loop, once the path has been cleared, since all the rows use the same
        // path.
        std::function<bool()> make;
        std::string problem;
    } cases[] = {
        {"a folder", [&] { return std::filesystem::create_directory(file); },
         "cannot read settings file " + file.string() + " (it is a folder)" + stays},
        {"a pipe", [&] { return ::mkfifo(file.c_str(), 0600) == 0; },
         "cannot read settings file " + file.string() + " (it is not a regular file)" + stays},
        {"a socket", [&] { return socketAt(file); },
         "cannot read settings file " + file.string() + " (it is a socket)" + stays},
        {"a link to nothing", [&] { return ::symlink((dir / "none").c_str(), file.c_str()) == 0; },
         "cannot read settings file " + file.string() + " (it is a symbolic link to nothing)" + stays},
        {"a link to a folder", [&] { return ::symlink((dir / "folder").c_str(), file.c_str()) == 0; },
         "cannot read settings file " + file.string() + " (it is a folder)" + stays},
        {"a link to itself", [&] { return ::symlink(file.c_str(), file.c_str()) == 0; },
         "cannot read settings file " + file.string() + " (Too many levels of symbolic links)" + stays},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes an empty folder or a link itself, never what the link points to, so good and
        // folder outlast every row.
        std::filesystem::remove(file);
        ASSERT_TRUE(c.make());
        struct stat before {};
        // lstat looks at a link and not at its target, so the inode compared below is that of the
        // very thing lying at the path, even for a link to nothing.
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);
        const auto loaded = os::loadSettingsFile(file, os::machine().clock().localNow());
        EXPECT_EQ(loaded.problem, c.problem);
        // Not vacant means that something occupies the path, although no values could be read from
        // it.
        EXPECT_FALSE(loaded.vacant);
        // The writer must refuse by itself: it is called directly here and is told nothing of the
        // load before it.
        EXPECT_FALSE(os::writePropertyListAtomically(file, {{"b", int64_t{1}}}));
        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "it stays in its place";
        EXPECT_THAT(namesIn(dir.path()), UnorderedElementsAre("prefs.plist", "good", "folder"));
    }
    EXPECT_EQ(readFileText(dir / "good"), good);
    EXPECT_EQ(os::loadSettingsFile(dir / "good", os::machine().clock().localNow()).values,
              (os::PropertyDictionary{{"a", true}}));

    // A link to a good file.
    std::filesystem::remove(file);
    ASSERT_EQ(::symlink((dir / "good").c_str(), file.c_str()), 0);
    const auto loaded = os::loadSettingsFile(file, os::machine().clock().localNow());
    EXPECT_EQ(loaded.problem, "");
    EXPECT_EQ(loaded.values, (os::PropertyDictionary{{"a", true}}));
    // The write has to go to the link's target. Putting a new file at the link's own path would
    // replace the link and leave good with its old values.
    EXPECT_TRUE(os::writePropertyListAtomically(file, {{"b", int64_t{1}}}));
    EXPECT_EQ(std::filesystem::read_symlink(file), dir / "good") << "the link stays";
    EXPECT_EQ(os::loadSettingsFile(dir / "good", os::machine().clock().localNow()).values,
              (os::PropertyDictionary{{"b", int64_t{1}}}))
        << "saved through the link";
    EXPECT_THAT(namesIn(dir.path()), UnorderedElementsAre("prefs.plist", "good", "folder"));
}

// Reading a property list ends with an answer whatever lies at the path:
// never an exception, never a wait for a pipe's writer.
TEST(PropertyListFileTest, WhatCannotBeReadIsNoDictionary) {
    TempDir dir;
    std::filesystem::create_directories(dir / "folder/inside");
    std::filesystem::create_directories(dir / "empty folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    writeFileText(dir / "cut.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><tr");
    // This one is well formed, but its outermost value is an array, and only a dictionary counts.
    writeFileText(dir / "array.plist", "<plist version=\"1.0\"><array><true/></array></plist>");
    for (const std::filesystem::path& file : {dir / "missing", dir / "folder", dir / "empty folder", dir / "pipe",
                                             std::filesystem::path("/proc/self/mem"), dir / "cut.plist",
                                             dir / "array.plist"})
        EXPECT_EQ(os::readPropertyList(file), std::nullopt) << file;
    writeFileText(dir / "good.plist", "<plist version=\"1.0\"><dict><key>a</key><true/></dict></plist>");
    EXPECT_EQ(os::readPropertyList(dir / "good.plist"), (os::PropertyDictionary{{"a", true}}));
    // A good property list, but far larger than any the system keeps: it is
    // not taken into memory.
    const std::string huge =
        "<plist version=\"1.0\"><dict><key>a</key><true/></dict></plist>" + std::string(os::kMaxStoredFileBytes, ' ');
    // Blanks after the closing tag are legal, so the text parses. The refusal below can therefore
    // come only from its size, which passes the limit by the length of the markup.
    ASSERT_TRUE(os::parsePropertyList(huge));
    writeFileText(dir / "huge.plist", huge);
    const auto loaded = os::loadPropertyList(dir / "huge.plist");
    EXPECT_EQ(loaded.status, os::PropertyListFile::Status::Unreadable);
    EXPECT_THAT(loaded.reason, ::testing::HasSubstr("more than"));
}

TEST(DefaultsTest, StringWithANulInsideDoesNotEndTheProcess) {
    TempDir dir;
    // The length is given because the text holds NULs: without it the string would end after M.
    // All 62 characters of the literal are taken.
    writeFileText(dir / "prefs.plist", std::string("<plist><dict><key>n</key><string>M\0\0ac</string></dict></plist>", 62));
    os::Defaults d(dir / "prefs.plist");
    const auto value = d.string("n");
    ASSERT_TRUE(value.has_value());
    // Only the first character is pinned down; what becomes of the NULs and the text behind them
    // is left open.
    EXPECT_EQ(value->substr(0, 1), "M");
}

TEST(ProcessRunnerTest, CollectsBothPipesAndTheExitStatus) {
    os::ProcessRunner runner;
    // More than a pipe holds on both streams at once: a runner that drains one
    // pipe after the other would block here.
    auto r = runner.run("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.out, std::string(300000, 'o'));
    EXPECT_EQ(r.err, std::string(300000, 'e'));
    // The program started and ended within its time, yet a non-zero exit status is enough for it
    // not to count as succeeded.
    EXPECT_FALSE(r.succeeded());
}

TEST(ProcessRunnerTest, ArgumentsAreNeverInterpretedByAShell) {
    os::ProcessRunner runner;
    // printf repeats its format for each further argument, so every argument comes out with one
    // bar after it. Had a shell split or expanded them, the bars would fall elsewhere or the text
    // would differ.
    auto r = runner.run("printf", {"%s|", "a b", "$(id)", "; rm -rf /"});
    EXPECT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(r.out, "a b|$(id)|; rm -rf /|");
}

TEST(ProcessRunnerTest, InputReachesTheProgram) {
    os::ProcessRunner runner;
    os::ProcessRequest req;
    req.program = "/bin/cat";
    // This is more than a pipe usually holds. cat stops reading once its output is full, so the
    // runner must collect output while it is still feeding input, or both would wait for each
    // other.
    req.input = std::string(200000, 'i');
    auto r = runner.run(req);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out.size(), 200000u);
}

TEST(ProcessRunnerTest, TimeLimitKillsTheProgramAndWhatItStarted) {
    os::ProcessRunner runner;
    const auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipes. If only the shell were killed, the pipes
    // would stay open and a runner reading to their end would wait the full 30 seconds.
    auto r = runner.run("/bin/sh", {"-c", "sleep 30 & sleep 30"}, 200ms);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ProcessRunnerTest, MissingProgramAndHandlers) {
    os::ProcessRunner runner;
    auto missing = runner.run("/no/such/program", {});
    EXPECT_FALSE(missing.started);
    EXPECT_THAT(missing.error, HasSubstr("/no/such/program"));

    // A handler answers in place of the program at this exact path. Its args hold only the
    // arguments, so at(0) is the first of them and not the program's name.
    runner.setHandler("/usr/sbin/system_profiler", [](const os::ProcessRequest& req) {
        os::ProcessResult r;
        r.started = true;
        r.exitStatus = 0;
        r.out = "answered " + req.args.at(0);
        return r;
    });
    EXPECT_EQ(runner.run("/usr/sbin/system_profiler", {"SPDisplaysDataType"}).out, "answered SPDisplaysDataType");
    // A null handler takes the earlier one away, and the path is then tried as a real program
    // again.
    runner.setHandler("/usr/sbin/system_profiler", nullptr);
    EXPECT_FALSE(runner.run("/usr/sbin/system_profiler", {"x"}).started);
}

TEST(ManualClockTest, SleepersWakeWhenTimeReachesTheirDeadline) {
    os::ManualClock clock;
    const auto start = clock.now();
    auto sleeper = std::async(std::launch::async, [&] { clock.sleepFor(3s); });
    // Advancing before the sleeper is counted would set its deadline from the later time: asleep
    // only after 3 s had passed, it would wait for second 6 and never wake.
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(2999ms);
    // This waits in real time, since the manual clock stands still at one millisecond before the
    // deadline.
    EXPECT_EQ(sleeper.wait_for(20ms), std::future_status::timeout);
    clock.advance(1ms);
    EXPECT_EQ(sleeper.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(clock.now() - start, 3s);
    EXPECT_EQ(clock.sleepers(), 0);
}

TEST(ManualClockTest, TimedWaitEndsOnPredicateOrDeadline) {
    os::ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock<std::mutex> l(m);
        return clock.waitFor(l, cv, 110ms, [&] { return flag; });
    });
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(110ms);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    // At the deadline the wait returns what the predicate says, and flag is still false.
    EXPECT_FALSE(waiter.get());

    auto second = std::async(std::launch::async, [&] {
        std::unique_lock<std::mutex> l(m);
        return clock.waitFor(l, cv, 1h, [&] { return flag; });
    });
    ASSERT_TRUE(clock.awaitSleepers(1));
    {
        // The flag changes under the waiter's mutex, so the change cannot fall between its test of
        // the predicate and its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> g(m);
        flag = true;
    }
    cv.notify_all();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(second.get());
}

TEST(ManualClockTest, TheNextDeadlineIsTheEarliestOfThoseStillAsleep) {
    os::ManualClock clock;
    const auto start = clock.now();
    // With nobody asleep there is no deadline, which is told by the largest time point.
    EXPECT_EQ(clock.nextDeadline(), os::Clock::TimePoint::max());
    std::mutex m;
    std::condition_variable cv;
    auto longSleeper = std::async(std::launch::async, [&] { clock.sleepFor(1s); });
    auto shortWaiter = std::async(std::launch::async, [&] {
        std::unique_lock<std::mutex> l(m);
        return clock.waitFor(l, cv, 5ms, [] { return false; });
    });
    // Both must be counted first, or the earliest deadline might be that of the long sleeper
    // alone.
    ASSERT_TRUE(clock.awaitSleepers(2));
    EXPECT_EQ(clock.nextDeadline(), start + 5ms);
    clock.advance(5ms);
    ASSERT_EQ(shortWaiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(clock.nextDeadline(), start + 1s) << "a waiter that woke no longer counts";
    // 5 ms and 995 ms make up the full second of the long sleeper.
    clock.advance(995ms);
    ASSERT_EQ(longSleeper.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(clock.nextDeadline(), os::Clock::TimePoint::max());
}

TEST(ManualClockTest, WallTimeAdvancesWithTheClock) {
    os::ManualClock clock(std::chrono::system_clock::from_time_t(0));
    clock.advance(1500ms);
    EXPECT_EQ(clock.wallNow().time_since_epoch(), 1500ms);
    // The last field is in milliseconds and is padded to three digits, so 6 becomes 006.
    EXPECT_EQ(os::formatLocalTime({2026, 1, 2, 3, 4, 5, 6}), "2026-01-02 03:04:05:006");
}

}  // namespace
