/*
 * Takes the engine through start-up, sleep, wake and clean-up and checks after each step what
 * runs, what was kept and what was released. The tests read one shared state, Global:
 * NuvariCoreState is 1 while the engine runs, and SystemSleeping tells a sleeping engine from a
 * stopped one when it is 0. Sleep ends the dispatcher threads but keeps the notification thread
 * and callback, while clean-up ends those as well. A wake acts only after a sleep, and a start-up
 * only when the engine is not running.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>

#include "event_loops.h"
#include "global.h"
#include "notification.h"
#include "support/engine_fixture.h"
#include "ui_request.h"
#include "user_setting.h"

namespace {

using namespace std::chrono_literals;

class LifecycleTest : public EngineFixture {
protected:
    // Whether IoService runs its handlers: a posted handler is run within a bounded time.
    static bool dispatcherRuns() {
        // Shared with the handler, so that one run after the wait has given up still finds its
        // promise alive.
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        boost::asio::post(Global.Loops.IoService, [ran] { ran->set_value(); });
        return done.wait_for(5s) == std::future_status::ready;
    }
    // Describes a full stop, with the notification thread ended too, so it does not hold after a
    // mere sleep. It also holds before the first start-up.
    static void expectStopped() {
        EXPECT_EQ(Global.NuvariCoreState.load(), 0);
        EXPECT_FALSE(Global.Noti.NotiThread.joinable());
        EXPECT_EQ(Global.Loops.DispatcherThreads.size(), 0u);
        EXPECT_EQ(Global.Loops.DispatcherThreadCount.load(), 0);
        EXPECT_FALSE(Global.Loops.IoServiceWork);
    }
};

TEST_F(LifecycleTest, StartupSetsTheStartValues) {
    // These values and the two fields set below differ from the start values, so what start-up
    // resets can be told from what it leaves alone.
    _NUVARI_UI_REQUEST_USER_SETTING s{};
    s.AutoConnect = 1;
    s.AutoTilt = 1;
    s.ScreenMode = 3;
    s.ScreenBitrate = 4000;
    bool changed = false;
    ASSERT_EQ(NuvariCore_SetUserSetting(&s, &changed), 0);
    Global.Clients.NextClientID = 17;
    Global.Driver.DeviceHandle = 5;

    ASSERT_EQ(NuvariCore_Startup(), 0);
    EXPECT_EQ(Global.NuvariCoreState.load(), 1);
    EXPECT_EQ(Global.Clients.NextClientID, 1u);
    // The first two places have no port; the five after them get 5112 to 5116 in order.
    EXPECT_THAT(Global.Air.ClientPortArray, ::testing::ElementsAre(0, 0, 5112, 5113, 5114, 5115, 5116));
    EXPECT_EQ(NuvariCore_GetMaxClient(), 1u);
    EXPECT_EQ(Global.Display.MaxFrameRate.load(), 30);
    EXPECT_EQ(Global.Display.screen_capture_mode.load(), 2);
    EXPECT_NE(Global.Driver.DeviceHandle.load(), 5u) << "start-up's own driver connection, or none";
    // 0x100000 is 1,048,576 bytes, reserved ahead of the first read.
    EXPECT_EQ(Global.Muxd.MuxdReadBuffer.capacity(), 0x100000u);
    // Its state is the Android enumeration's from its start on (below).
    ASSERT_TRUE(Global.DeviceChangeEvent);
    // Only the encoding settings start over.
    const auto held = NuvariCore_CopyUserSetting();
    EXPECT_EQ(held.ScreenMode, 2);
    EXPECT_EQ(held.ScreenBitrate, -1);
    EXPECT_EQ(held.AutoConnect, 1);
    EXPECT_EQ(held.AutoTilt, 1);
    EXPECT_TRUE(Global.Noti.NotiThread.joinable());
    // The completion dispatcher and the USB dispatcher.
    EXPECT_EQ(Global.Loops.DispatcherThreadCount.load(), 2);
    EXPECT_TRUE(dispatcherRuns());
}

// Start-up's first step on its own, before the Android enumeration signals and
// waits on the device-change event: each run makes a new one in state 0,
// whatever the one before was left in.
TEST_F(LifecycleTest, GlobalsInitMakesANewIdleDeviceChangeEvent) {
    ASSERT_EQ(NuvariCore_GlobalsInit(), 0);
    ASSERT_TRUE(Global.DeviceChangeEvent);
    // The signal takes the first event out of its idle state, so finding it idle after the second
    // run shows that the old state was not carried over.
    NuvariCore_Event_WakeupSignal(Global.DeviceChangeEvent.get());
    ASSERT_EQ(NuvariCore_GlobalsInit(), 0);
    ASSERT_TRUE(Global.DeviceChangeEvent);
    EXPECT_EQ(Global.DeviceChangeEvent->State.load(), EVENT_STATE_IDLE);
    NuvariCore_GlobalNotificationThread_Cleanup();
}

TEST_F(LifecycleTest, SecondStartupStartsNothing) {
    ASSERT_EQ(NuvariCore_Startup(), 0);
    const auto notiThread = Global.Noti.NotiThread.get_id();
    const _EVENT_ITEM* event = Global.DeviceChangeEvent.get();
    // A full start-up would set this back to 1. Together with the thread and the event pointer
    // taken above, it shows that the second call left the running engine alone.
    Global.Clients.NextClientID = 9;
    clearTraces();
    EXPECT_EQ(NuvariCore_Startup(), 0);
    EXPECT_EQ(Global.Noti.NotiThread.get_id(), notiThread);
    EXPECT_EQ(Global.DeviceChangeEvent.get(), event);
    EXPECT_EQ(Global.Clients.NextClientID, 9u);
    EXPECT_EQ(Global.Loops.DispatcherThreads.size(), 2u);
    EXPECT_TRUE(traced("NuvariCoreState: 1"));
}

TEST_F(LifecycleTest, CleanupStopsEverythingAndAgainDoesNothing) {
    // Clean-up may come before any start-up; it then only traces the state.
    NuvariCore_Cleanup();
    EXPECT_EQ(tracedCount("NuvariCoreState: 0"), 1u);
    ASSERT_EQ(NuvariCore_Startup(), 0);
    NuvariCore_RegisterNotification(&NotificationRecorder::callback);
    clearTraces();
    NuvariCore_Cleanup();
    expectStopped();
    EXPECT_EQ(Global.Noti.NotiCallback, nullptr);
    EXPECT_EQ(Global.Noti.NotiRegistered.load(), 0);
    clearTraces();
    NuvariCore_Cleanup();
    // The trace is the only line written, so the second clean-up returned before doing any work.
    EXPECT_THAT(traces(), ::testing::ElementsAre(::testing::HasSubstr("NuvariCoreState: 0")));
    // A new start-up runs in full again.
    ASSERT_EQ(NuvariCore_Startup(), 0);
    EXPECT_TRUE(dispatcherRuns());
}

TEST_F(LifecycleTest, SleepKeepsNotificationsAndWakeRestarts) {
    ASSERT_EQ(NuvariCore_Startup(), 0);
    NuvariCore_RegisterNotification(&NotificationRecorder::callback);
    const auto notiThread = Global.Noti.NotiThread.get_id();

    // Sleep sets the core state to 0, just as clean-up does. SystemSleeping is what lets the later
    // wake know that there is something to restart.
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SLEEP, nullptr), 0);
    EXPECT_EQ(Global.NuvariCoreState.load(), 0);
    EXPECT_EQ(Global.SystemSleeping.load(), 1);
    EXPECT_EQ(Global.Loops.DispatcherThreads.size(), 0u);
    EXPECT_FALSE(Global.Loops.IoServiceWork);
    // The callback and its thread stay through the sleep.
    EXPECT_EQ(Global.Noti.NotiThread.get_id(), notiThread);
    // Sent while the engine sleeps, and it must still arrive: the recorder is called from the
    // thread that was kept.
    NuvariCore_Notification_SendNoti(3, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_INITIALIZE_STOP);
    ASSERT_TRUE(NotificationRecorder::instance().waitFor(1));

    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, nullptr), 0);
    EXPECT_EQ(Global.NuvariCoreState.load(), 1);
    EXPECT_EQ(Global.SystemSleeping.load(), 0);
    EXPECT_EQ(Global.Noti.NotiThread.get_id(), notiThread);
    EXPECT_TRUE(dispatcherRuns());
    EXPECT_TRUE(traced("<== NUVARI_UI_REQUEST_TYPE_WAKE"));
}

TEST_F(LifecycleTest, AFailedWakeGoesBackToSleepSoThatTheNextWakeStartsTheEngine) {
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SLEEP, nullptr), 0);
    {
        // Another program holds a Wi-Fi port meanwhile: the Wi-Fi link cannot start.
        boost::asio::io_context io;
        // Takes 5112, the first of the Wi-Fi ports. The acceptor closes at the end of this block,
        // which frees the port for the second wake.
        boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v4(), 5112});
        // The request answers 0 although the start failed, so the failure has to be read from the
        // state.
        EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, nullptr), 0);
        EXPECT_TRUE(traced("NuvariCore_Air_Init fail"));
        EXPECT_EQ(Global.NuvariCoreState.load(), 0);
        // Back at 1, as without it the next wake would be skipped and the engine would stay down.
        EXPECT_EQ(Global.SystemSleeping.load(), 1);
        EXPECT_EQ(Global.Loops.DispatcherThreads.size(), 0u) << "what the wake started was taken down again";
        EXPECT_FALSE(Global.Loops.IoServiceWork);
    }
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, nullptr), 0);
    EXPECT_EQ(Global.NuvariCoreState.load(), 1);
    EXPECT_TRUE(dispatcherRuns());
}

TEST_F(LifecycleTest, TraceOptionsComeFromTheUserDefaultsOrFallBackWhenOneIsMissing) {
    struct Case {
        const char* missing;  // nullptr: all three keys there
        uint64_t area, console, file;
    };
    const Case cases[] = {
        {nullptr, 0x141, 4, 2},
        {"log_area", 0xFFFFFFFF, 3, 3},
        {"log_level_console", 0xFFFFFFFF, 3, 3},
        {"log_level_file", 0xFFFFFFFF, 3, 3},
    };
    auto& defaults = os::sim::simMachine().defaults();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing ? c.missing : "none missing");
        // All three keys are written anew in each round, as the round before may have removed one.
        defaults.set("log_area", int64_t{0x141});
        defaults.set("log_level_console", int64_t{4});
        defaults.set("log_level_file", int64_t{2});
        if (c.missing) defaults.remove(c.missing);
        ASSERT_EQ(NuvariCore_Startup(), 0);
        // One missing key drops the other two as well: without log_level_file the area becomes
        // 0xFFFFFFFF, although log_area still holds 0x141.
        EXPECT_EQ(g_DebugArea.load(), c.area);
        EXPECT_EQ(g_DebugLevel.load(), c.console);
        EXPECT_EQ(g_LogFileDebugLevel.load(), c.file);
        // 0xA00000 is 10,485,760 bytes and is the same in every case, as none of the three keys
        // governs it.
        EXPECT_EQ(g_LimitSize.load(), 0xA00000u);
        // Without this the next round's start-up would find the engine running and start nothing.
        NuvariCore_Cleanup();
    }
}

TEST_F(LifecycleTest, WakeWithoutSleepChangesNothing) {
    // Before any start-up: a wake must not bring up half an engine.
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, nullptr), 0);
    expectStopped();
    // A sleep of an engine that does not run leaves nothing to wake either; it
    // has no driver connection to switch the virtual display off with.
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SLEEP, nullptr), -1);
    // The failed sleep must not leave the mark, or the wake that follows would start an engine
    // nobody had started.
    EXPECT_EQ(Global.SystemSleeping.load(), 0);
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, nullptr), 0);
    expectStopped();

    ASSERT_EQ(NuvariCore_Startup(), 0);
    clearTraces();
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, nullptr), 0);
    // A running engine is not woken a second time, which would add a second set of dispatcher
    // threads.
    EXPECT_TRUE(traced("Global.NuvariCoreState is not ready. Skip wake up. CoreState : 1"));
    EXPECT_EQ(Global.Loops.DispatcherThreads.size(), 2u);

    NuvariCore_Cleanup();
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, nullptr), 0);
    expectStopped();
}

TEST_F(LifecycleTest, CleanupAfterSleepReleasesWhatSurvived) {
    ASSERT_EQ(NuvariCore_Startup(), 0);
    ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SLEEP, nullptr), 0);
    ASSERT_TRUE(Global.Noti.NotiThread.joinable());
    // The core state is already 0 from the sleep, yet this clean-up must not stop at that: the
    // notification thread is still there to be ended.
    NuvariCore_Cleanup();
    expectStopped();
    // Cleared as well, so that the wake below finds nothing to restart.
    EXPECT_EQ(Global.SystemSleeping.load(), 0);
    EXPECT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_WAKE, nullptr), 0);
    expectStopped();
}

TEST_F(LifecycleTest, StartupAfterSleepStartsAfresh) {
    ASSERT_EQ(NuvariCore_Startup(), 0);
    NuvariCore_RegisterNotification(&NotificationRecorder::callback);
    ASSERT_EQ(NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE_SLEEP, nullptr), 0);
    clearTraces();
    // Not the same as a wake: what the sleep kept is released and the engine begins with nothing
    // registered, so a caller has to register its callback again.
    ASSERT_EQ(NuvariCore_Startup(), 0);
    EXPECT_EQ(Global.NuvariCoreState.load(), 1);
    EXPECT_EQ(Global.SystemSleeping.load(), 0);
    // What the sleep kept was released first: the old callback is gone.
    EXPECT_TRUE(traced("==> NuvariCoreState: 0, SystemSleeping: 1"));
    EXPECT_EQ(Global.Noti.NotiCallback, nullptr);
    EXPECT_TRUE(Global.Noti.NotiThread.joinable());
    EXPECT_EQ(Global.Loops.DispatcherThreads.size(), 2u);
    EXPECT_TRUE(dispatcherRuns());
}

TEST_F(LifecycleTest, DispatcherSurvivesAHandlerThatThrows) {
    ASSERT_EQ(NuvariCore_Startup(), 0);
    // An exception that leaves a handler comes out of the io_context's run call. If it were not
    // caught there, it would end the thread and with it the program.
    boost::asio::post(Global.Loops.IoService, [] { throw std::runtime_error("bad handler"); });
    EXPECT_TRUE(dispatcherRuns());
    EXPECT_TRUE(traced("IoService handler exception: bad handler"));
    // Still both threads: the exception was traced and none of them ended over it.
    EXPECT_EQ(Global.Loops.DispatcherThreadCount.load(), 2);
}

TEST_F(LifecycleTest, MaxClient) {
    ASSERT_EQ(NuvariCore_Startup(), 0);
    // Zero is refused and the limit stays at the 1 that start-up set.
    EXPECT_EQ(NuvariCore_SetMaxClient(0), -1);
    EXPECT_TRUE(traced("Wrong MaxClientNum : 0"));
    EXPECT_EQ(NuvariCore_GetMaxClient(), 1u);
    // Fewer sessions than the limit: the ports listen (again), an accept pending on each.
    EXPECT_EQ(NuvariCore_SetMaxClient(3), 2);
    EXPECT_EQ(NuvariCore_GetMaxClient(), 3u);
    EXPECT_TRUE(traced("Get MaxClientNum : 3"));
}

TEST_F(LifecycleTest, SleepMillisecondsRunsOnTheMachineClock) {
    auto clock = os::sim::simMachine().useManualClock();
    // Runs on another thread because the call blocks until this one moves the clock.
    auto sleeper = std::async(std::launch::async, [] { NuvariCore_Sleep(1500); });
    // The clock may move only once the sleeper waits on it; an earlier advance would not count
    // towards its 1500 ms.
    ASSERT_TRUE(clock->awaitSleepers(1));
    clock->advance(1499ms);
    // At 1499 ms one millisecond is missing, so the short real wait has to time out. The next
    // advance completes the time.
    EXPECT_EQ(sleeper.wait_for(20ms), std::future_status::timeout);
    clock->advance(1ms);
    EXPECT_EQ(sleeper.wait_for(5s), std::future_status::ready);
    // Zero and negative times return at once. Nobody moves the clock any more here, so a real wait
    // would hang the test.
    NuvariCore_Sleep(0);
    NuvariCore_Sleep(-5);
}

}  // namespace
