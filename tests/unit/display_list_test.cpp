// The display list on the simulated Mac's screens: the entries and the
// whole-desktop entry, the lookups, the virtual-display test, the display
// threads' start and stop, and the rebinding of sessions after a
// reconfiguration.
#include "display_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client.h"
#include "display_thread.h"
#include "event.h"
#include "global.h"
#include "request_processor.h"
#include "os/sim/sim_machine.h"
#include "support/engine_fixture.h"
#include "support/trace_capture.h"

namespace {

using os::sim::simMachine;

// Reads exactly MonitorNameLength units, so no terminator is needed, and keeps the low byte of
// each. That suits the plain ASCII names compared here; a unit such as U+0100 comes out as a zero
// byte.
std::string nameOf(const _DISP_INFO& e) {
    std::string name;
    for (int i = 0; i < e.MonitorNameLength; ++i) name += static_cast<char>(e.MonitorName[i]);
    return name;
}

// A setting that does not parse is recorded as a non-fatal failure and yields 0, so the test runs
// on with one screen fewer and its later size checks fail too.
os::DisplayId addScreen(const std::string& setting) {
    auto spec = os::sim::parseScreenSpec(setting);
    EXPECT_TRUE(spec) << setting;
    return spec ? simMachine().displays().addScreen(*spec) : 0;
}

// Screens set up without the engine: the list is rebuilt and emptied by hand.
class DisplayListTest : public ::testing::Test {
protected:
    // Starting from no screens lets the addScreen calls of each test alone decide the list
    // positions it checks.
    void SetUp() override { simMachine().displays().removeAllScreens(); }
    // The list is global and would leak into the next test. One test empties it itself, so the
    // clean-up must also cope with a list that is already empty.
    void TearDown() override {
        NuvariCore_Display_ListCleanup(&SystemInfo);
        simMachine().displays().resetScreens();
    }
    // The copy shares its entries with the engine's list, so tests can compare pointers for
    // identity, and an entry stays alive here after the list drops it.
    static std::vector<std::shared_ptr<_DISP_INFO>> rebuild() {
        NuvariCore_Display_UpdateDisplays();
        return NuvariCore_Display_CopyList();
    }
};

TEST_F(DisplayListTest, TheWholeDesktopEntryMeasuresTheScreensInPoints) {
    struct Case {
        const char* what;
        std::vector<std::string> screens;
        int32_t x, y;
        uint16_t width, height;
    };
    // Sizes are pixels divided by scale. In the first case 2880x1800 at scale 2 is 1440x900 points
    // at (-1440, 360), so together with 1920x1080 at the origin x runs from -1440 to 1920, which
    // is 3360, and y from 0 to 360 + 900 = 1260. In the third, 1280 + 1024 = 2304 and 900 + 768 =
    // 1668.
    const Case cases[] = {
        {"a HiDPI screen left of and lower than the first",
         {"1920x1080", "2880x1800 scale=2 at=-1440,360"},
         -1440,
         0,
         3360,
         1260},
        {"one screen", {"2880x1800 scale=2"}, 0, 0, 1440, 900},
        {"a screen right of and below the first", {"1280x800", "1024x768 at=1280,900"}, 0, 0, 2304, 1668},
        {"no screen", {}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one simulated machine, so without this the screens of earlier cases
        // would add up.
        simMachine().displays().removeAllScreens();
        for (const auto& s : c.screens) addScreen(s);
        const auto list = rebuild();
        ASSERT_EQ(list.size(), c.screens.size() + 1);
        // The last entry is left out because the whole desktop carries its own fixed index instead
        // of its list position. Writing i + 1 avoids an unsigned size() - 1.
        for (size_t i = 0; i + 1 < list.size(); ++i) EXPECT_EQ(list[i]->MonitorIndex, i);
        const _DISP_INFO& desktop = *list.back();
        EXPECT_EQ(desktop.MonitorIndex, kWholeDesktopMonitorIndex);
        EXPECT_EQ(nameOf(desktop), "Total Screen");
        // "Total Screen" fills units 0 to 11, so unit 12 must be the terminating zero.
        EXPECT_EQ(desktop.MonitorName[12], 0);
        EXPECT_EQ(desktop.PositionX, c.x);
        EXPECT_EQ(desktop.PositionY, c.y);
        EXPECT_EQ(desktop.Width, c.width);
        EXPECT_EQ(desktop.Height, c.height);
        // The desktop is already measured in points, so its scale stays 1 even when a screen in it
        // has scale 2.
        EXPECT_EQ(desktop.BackingScale, 1);
        EXPECT_EQ(desktop.DisplayID, 0u);
        EXPECT_EQ(SystemInfo.TotalWidth, c.width);
        EXPECT_EQ(SystemInfo.TotalHeight, c.height);
    }
}

// Index lookups match MonitorIndex, not the list position: with three screens the desktop sits at
// position 3, yet 100 finds it and 3 finds nothing.
TEST_F(DisplayListTest, LookupsByIndexAndByPointSeeNineEntries) {
    addScreen("1920x1080");
    addScreen("2880x1800 scale=2 at=-1440,360");
    addScreen("1280x800 at=1920,0");
    auto list = rebuild();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(NuvariCore_Display_Find(uint16_t{100}), list[3]);
    EXPECT_EQ(NuvariCore_Display_Find(uint16_t{1}), list[1]);
    EXPECT_EQ(NuvariCore_Display_Find(uint16_t{3}), nullptr);

    struct Point {
        int x, y;
        int expected;  // list position, -1 for none
    };
    // In points the screens cover x -1440 to 0 with y 360 to 1260, x 0 to 1920 with y 0 to 1080,
    // and x 1920 to 3200 with y 0 to 800. The third one's corner plus 10 is therefore (3210, 810).
    // The last point lies 260 above the HiDPI screen, and the desktop entry, whose box does
    // contain it, is not returned.
    const Point points[] = {
        {-1450, 400, 1},   // 10 points left of the HiDPI screen
        {-1451, 400, -1},  // 11 points left
        {1925, 500, 0},    // within 10 points of both: the first in list order
        {3210, 810, 2},    // the third screen's bottom-right corner plus 10
        {-1000, 100, -1},  // inside the desktop's box only
    };
    for (const Point& p : points) {
        SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
        EXPECT_EQ(NuvariCore_Display_Find(p.x, p.y), p.expected < 0 ? nullptr : list[p.expected]);
    }

    // Nine screens: the whole desktop is the tenth entry and cannot be found.
    simMachine().displays().removeAllScreens();
    for (int i = 0; i < 9; ++i) addScreen("64x64");
    // The copy must be taken again, since a rebuild makes new entries and the old pointers would
    // no longer match.
    list = rebuild();
    ASSERT_EQ(list.size(), 10u);
    TraceCapture traces;
    EXPECT_EQ(NuvariCore_Display_Find(uint16_t{100}), nullptr);
    EXPECT_EQ(traces.count("Global.SystemInfo.DisplayList.size() : 10, loopCnt : 9"), 1u);
    EXPECT_EQ(NuvariCore_Display_Find(uint16_t{8}), list[8]);
}

// The limit of nine is fixed and does not follow the list: index 9 belongs to a real tenth screen
// here and is still refused. Index 100 is accepted whatever the number of screens, although the
// lookup for 100 finds nothing once nine screens stand before the desktop, so a valid index does
// not promise an entry.
TEST_F(DisplayListTest, AResolutionRequestNamesOneOfTheFirstNineEntriesOrTheWholeDesktop) {
    for (int i = 0; i < 10; ++i) addScreen("64x64");
    ASSERT_EQ(rebuild().size(), 11u);
    const std::pair<uint16_t, bool> cases[] = {{0, true}, {8, true}, {9, false}, {10, false}, {11, false}, {100, true}};
    for (const auto& [monitor, valid] : cases) {
        const __RESOLUTION_INFO resolution{64, 64, 2, monitor};
        EXPECT_EQ(NuvariCore_Socket_IsMonitorIndexValid(&resolution), valid) << monitor;
    }
}

TEST_F(DisplayListTest, TheVirtualDisplayIsKnownByItsName) {
    addScreen("1280x800");
    addScreen("1024x768 location=\"IOService:/IOResources/zkvdisp/zkvdispfb/display0/AppleDisplay\"");
    addScreen("800x600");
    const auto list = rebuild();
    ASSERT_EQ(list.size(), 4u);
    // The virtual display was added second but is listed third, behind the ordinary screens and
    // before the whole desktop. Its entry is named by the short name, not by the full location.
    EXPECT_EQ(nameOf(*list[2]), "zkvdisp");
    EXPECT_EQ(list[2]->IsVirtual, 1);
    EXPECT_EQ(NuvariCore_Display_GetVddmDisplayInfo(), list[2]);
    EXPECT_EQ(Global.Display.VirtualDisplayID, list[2]->DisplayID);

    struct Name {
        std::u16string units;
        bool virtualDisplay;
    };
    // The name is searched as bytes with the zero ones dropped, and a match anywhere in it counts.
    // U+6B00 has the bytes 00 and 6B, and 6B is 'k', so "z", 'k', "vdisp" reads zkvdisp. U+0100
    // leaves a 01 byte between "zkv" and "disp", which breaks the match.
    const Name names[] = {
        {u"zkvdisp", true},
        {u"IOService:/IOResources/zkvdisp/display0", true},
        {u"IOService:/GFX0/display0", false},
        {u"zkv\u0100disp", false},  // the high byte of a unit counts as a letter of its own
        {u"z\u6b00vdisp", true},    // a unit with a zero low byte keeps only its high byte
        {u"", false},
    };
    for (const Name& n : names) {
        std::shared_ptr<_DISP_INFO> e;
        ASSERT_EQ(NuvariCore_Display_New(e), 0);
        std::copy(n.units.begin(), n.units.end(), e->MonitorName);
        // The units are copied without a terminator, so the length has to be set by hand.
        e->MonitorNameLength = static_cast<uint16_t>(n.units.size());
        EXPECT_EQ(NuvariCore_Display_IsVddm(e), n.virtualDisplay) << nameOf(*e);
    }
    // Null is answered with false, so the result of an atomic load of a session's DispInfo can be
    // passed on without a check.
    EXPECT_FALSE(NuvariCore_Display_IsVddm(nullptr));
}

TEST_F(DisplayListTest, IdleThreadsHoldNothingAndAnEntryAddedAgainGetsAFreshThread) {
    addScreen("1366x768 padding=128");
    const auto list = rebuild();
    ASSERT_EQ(list.size(), 2u);
    // The whole-desktop entry has a display thread of its own, just like the screen.
    for (const auto& e : list) {
        ASSERT_TRUE(e->DisplayThread);
        EXPECT_TRUE(e->DisplayThread->joinable());
        EXPECT_EQ(e->ResetRequested, 1);
    }
    // Nobody watches: the threads wait without buffers or streams.
    NuvariCore_Display_SignalDisplayThread(list[0]);
    EXPECT_EQ(simMachine().displays().activeStreams(), 0);
    EXPECT_FALSE(list[0]->screenBuff);

    // Holding the old thread object lets its joined state be read after the entry has replaced it.
    // It also keeps its address from being reused, which makes the later inequality check
    // meaningful.
    const auto first = list[0]->DisplayThread;
    TraceCapture traces;
    // Adding an entry that already has a thread ends and joins the old one before the entry is
    // left with a new one; the single join trace shows that this happened once.
    ASSERT_EQ(NuvariCore_Display_Add(list[0], 1), 0);
    EXPECT_EQ(traces.count("timed_join() <<< signalled"), 1u);
    EXPECT_FALSE(first->joinable());
    ASSERT_TRUE(list[0]->DisplayThread);
    EXPECT_NE(list[0]->DisplayThread, first);
    EXPECT_TRUE(list[0]->DisplayThread->joinable());

    NuvariCore_Display_ListCleanup(&SystemInfo);
    EXPECT_TRUE(NuvariCore_Display_CopyList().empty());
    // The entry outlives the emptied list through the local copy, so it can still show that its
    // thread was joined.
    EXPECT_FALSE(list[0]->DisplayThread->joinable());
    EXPECT_TRUE(NuvariCore_Display_WaitDisplayThreadsEnded(std::chrono::seconds(5)));
}

// Reconfigurations of a running engine, with sessions bound to entries.
class DisplayReconfigurationTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so the failure has
        // to be checked here before going on.
        if (HasFatalFailure()) return;
        // The screens are replaced before the start-up, so the engine's first list already holds
        // these three and the whole desktop, four entries in all.
        simMachine().displays().removeAllScreens();
        ids.push_back(addScreen("1280x800"));
        ids.push_back(addScreen("1024x768"));
        ids.push_back(addScreen("800x600"));
        ASSERT_EQ(NuvariCore_Startup(), 0);
        ASSERT_EQ(NuvariCore_Display_CopyList().size(), 4u);
    }
    void TearDown() override {
        EngineFixture::TearDown();
        simMachine().displays().resetScreens();
    }
    // State and display are set before the session joins the client list, so other threads meet it
    // complete. Nothing here signals the display thread. The check is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    static std::shared_ptr<_CLIENT_CONTEXT> session(uint16_t monitor, CLIENT_STATE state) {
        std::shared_ptr<_CLIENT_CONTEXT> s;
        EXPECT_EQ(NuvariCore_Client_New(s), 0);
        s->ClientState = state;
        s->DispInfo.store(NuvariCore_Display_Find(monitor));
        NuvariCore_Client_Add(s);
        return s;
    }
    // Every reconfiguration thread the change started has done its work.
    static void settle() { NuvariCore_Display_JoinDispChangedThreads(); }
    static uint16_t indexOf(const std::shared_ptr<_CLIENT_CONTEXT>& s) {
        // Loaded once into a local, so a rebinding on another thread cannot change the pointer
        // between the null check and the read.
        const auto d = s->DispInfo.load();
        return d ? d->MonitorIndex : kUnsetMonitorIndex;
    }
    // In the order of adding, which at start-up is also the order of the list.
    std::vector<os::DisplayId> ids;
};

TEST_F(DisplayReconfigurationTest, SessionsKeepTheirPositionOrMoveToTheFirstEntry) {
    auto second = session(1, CLIENT_STATE_READY);
    auto desktop = session(100, CLIENT_STATE_READY);
    // Keeping the old entry alive rules out a new entry at the same address, which would spoil the
    // inequality check below.
    const auto before = second->DispInfo.load();

    ids.push_back(addScreen("640x480"));
    settle();
    ASSERT_EQ(NuvariCore_Display_CopyList().size(), 5u);
    EXPECT_EQ(indexOf(second), 1);
    EXPECT_NE(second->DispInfo.load(), before) << "a new entry at the same position";
    EXPECT_EQ(indexOf(desktop), 0) << "the whole desktop's watcher goes to the first entry";

    // Two screens left: position 1 still holds a screen.
    simMachine().displays().removeScreen(ids[1]);
    // Each removal is a change of its own; the one settle() below waits for the threads of both.
    // The screens left are ids[0] and ids[3], so the session at position 1 now watches the 640x480
    // one.
    simMachine().displays().removeScreen(ids[2]);
    settle();
    EXPECT_EQ(indexOf(second), 1);
    // One screen left: position 1 is the whole desktop's now.
    simMachine().displays().removeScreen(ids[3]);
    settle();
    ASSERT_EQ(NuvariCore_Display_CopyList().size(), 2u);
    // The session is not handed the whole desktop just because that entry took over its list
    // position; it goes back to the first screen.
    EXPECT_EQ(indexOf(second), 0);
    EXPECT_EQ(indexOf(desktop), 0);
    // Nobody started watches, so no stream runs.
    EXPECT_EQ(simMachine().displays().activeStreams(), 0);
}

TEST_F(DisplayReconfigurationTest, SessionsWhoseDisplayIsGoneMoveToTheVirtualDisplayAndStartedOnesAreShown) {
    addScreen("1024x768 location=\"IOService:/IOResources/zkvdisp/zkvdispfb/display0/AppleDisplay\"");
    settle();
    ASSERT_EQ(NuvariCore_Display_CopyList().size(), 5u);
    // The session is bound to ids[2] at position 2, with the virtual display behind it at 3.
    // CONNECTED counts as started and READY does not, so of these two sessions this one alone
    // calls for a capture.
    auto third = session(2, CLIENT_STATE_CONNECTED);
    auto desktop = session(100, CLIENT_STATE_READY);
    simMachine().displays().removeScreen(ids[2]);
    settle();
    const auto shown = third->DispInfo.load();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(NuvariCore_Display_IsVddm(shown)) << "position 2 is now the virtual display's";
    EXPECT_TRUE(NuvariCore_Display_IsVddm(desktop->DispInfo.load())) << "the whole desktop's watcher falls back to it";
    // The started session's new display thread woke and captures it.
    for (int i = 0; i < 500 && simMachine().displays().activeStreams() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above gives the thread up to 500 times 10 ms, or 5 seconds. One stream is expected
    // although both sessions are now bound to the virtual display.
    EXPECT_EQ(simMachine().displays().activeStreams(), 1);
    EXPECT_TRUE(traced("NuvariCore_Socket_SendNoti_SrvStatusChanged Fail.")) << "the session has no connections";
}

// Nothing is captured for nobody: once its last started session has gone, a
// display thread stops its stream and keeps no buffers; the next session gets
// a fresh stream.
TEST_F(DisplayReconfigurationTest, AThreadWhoseSessionLeftStopsItsStreamAndKeepsNoBuffers) {
    auto& displays = simMachine().displays();
    const auto entry = NuvariCore_Display_Find(uint16_t{0});
    ASSERT_TRUE(entry);
    // Polls for up to 5 seconds and compares once more at the end, so a timeout comes back as
    // false.
    const auto streams = [&](int n) {
        for (int i = 0; i < 500 && displays.activeStreams() != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return displays.activeStreams() == n;
    };
    // The stream's end does not yet mean that the thread has finished letting go of its buffers.
    // Its event being back in the waiting state does, so this must hold before the buffers are
    // looked at.
    const auto waiting = [&] {
        for (int i = 0; i < 500 && entry->DisplayThreadEvent->State != EVENT_STATE_WAITING; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return entry->DisplayThreadEvent->State == EVENT_STATE_WAITING;
    };
    auto watcher = session(0, CLIENT_STATE_CONNECTED);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the first session" : "the next one");
        // The session was added, or set back to CONNECTED, without waking the thread, so each
        // round has to signal it.
        NuvariCore_Display_SignalDisplayThread(entry);
        ASSERT_TRUE(streams(1)) << "the started session's display is captured";
        // The session stays in the client list; leaving the started state is enough to end the
        // capture.
        watcher->ClientState = CLIENT_STATE_INITIALIZING;
        EXPECT_TRUE(streams(0)) << "the stream runs on for nobody";
        ASSERT_TRUE(waiting());
        EXPECT_FALSE(entry->screenBuff);
        // StreamBuff is read under its lock, which is released at the end of the round, before the
        // next signal starts a new stream.
        std::lock_guard<std::mutex> g(entry->StreamLock);
        EXPECT_FALSE(entry->StreamBuff);
        watcher->ClientState = CLIENT_STATE_CONNECTED;
    }
}

TEST_F(DisplayReconfigurationTest, NothingIsRebuiltOnceTheEngineStops) {
    const auto list = NuvariCore_Display_CopyList();
    Global.NuvariCoreState = 0;
    NuvariCore_Display_DispChanged(true);
    // The running state is put back so that the screen added below meets a running engine and the
    // clean-up has a reconfiguration to wait for.
    Global.NuvariCoreState = 1;
    // This compares pointers, so it would also catch a rebuild that produced entries with the same
    // contents.
    EXPECT_EQ(NuvariCore_Display_CopyList(), list);
    EXPECT_TRUE(traced("engine not running; display change ignored"));

    // The clean-up waits for reconfigurations still running and then empties the list.
    addScreen("640x480");
    // There is deliberately no settle() before this call: waiting for the change just made is the
    // clean-up's own task here.
    NuvariCore_Cleanup();
    EXPECT_TRUE(NuvariCore_Display_CopyList().empty());
    EXPECT_TRUE(NuvariCore_Display_WaitDisplayThreadsEnded(std::chrono::seconds(5)));
}

}  // namespace
