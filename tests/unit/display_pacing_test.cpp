// Frame pacing (the frame-rate cap and the queue-count back-off) and change
// detection of the display threads, on a clock whose sleeps take no time.
#include "display_pacing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "client.h"
#include "display_list.h"
#include "global.h"
#include "os/sim/sim_machine.h"
#include "status.h"
#include "support/stepping_clock.h"

namespace {


struct QueueCase {
    const char* what;
    int extra, low, loop_ms;
    std::vector<int> queues;
    std::vector<int> extras;  // ExtraSleepMs after each frame
    int lowAfter;
};

TEST(DisplayPacingTest, TheExtraWaitFollowsTheQueueCounts) {
    const QueueCase cases[] = {
        {"a backlog grows the wait by 1, 2 or 4", 0, 0, 10, {4, 7, 12}, {1, 3, 7}, 0},
        {"an empty queue shrinks it by the ratio to the work time", 60, 0, 10, {0, 0, 0, 0}, {26, 20, 16, 13}, 4},
        {"a wait at most the work time stays", 10, 0, 10, {0, 0}, {10, 10}, 2},
        {"queues of 1 or 2 take 2 ms every eleventh frame",
         10,
         0,
         10,
         std::vector<int>(11, 1),
         {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 8},
         0},
        {"a small wait is not taken below 1", 2, 10, 10, {2}, {2}, 0},
        {"a backlog that never clears stops at one second", 998, 0, 10, {11, 11, 11}, {1000, 1000, 1000}, 0},
        {"an empty queue after ten low rounds", 20, 10, 5, {0}, {18}, 0},
    };
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.what);
        int extra = c.extra, low = c.low;
        std::vector<int> seen;
        for (int q : c.queues)
            seen.push_back(NuvariCore_Display_CalcSleepTimeWithQueueCount(q, &low, &extra, 0, c.loop_ms));
        EXPECT_EQ(seen, c.extras);
        EXPECT_EQ(low, c.lowAfter);
    }
}

TEST(DisplayPacingTest, APictureIsTakenAsLateAsStillKeepsTheCoderBusy) {
    using std::chrono::milliseconds;
    const os::Clock::TimePoint now{std::chrono::seconds(100)};
    struct Case {
        const char* what;
        std::optional<os::Clock::TimePoint> coderFreeAt;
        milliseconds preparing;
        os::Clock::TimePoint expected;
    } cases[] = {
        {"an idle coder: at once", std::nullopt, milliseconds(3), now},
        {"a coder busy for long: converted just before it is free", now + milliseconds(20), milliseconds(3),
         now + milliseconds(20) - milliseconds(3) - kTakeMargin},
        {"a coder free before the picture would be converted: at once", now + milliseconds(4), milliseconds(3), now},
        {"a coder expected free already: at once", now - milliseconds(5), milliseconds(0), now},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NuvariCore_Display_TakeAt(now, c.coderFreeAt, c.preparing), c.expected);
    }
}

TEST(DisplayPacingTest, DurationsAreSmoothedAQuarterOfTheWay) {
    using std::chrono::milliseconds;
    EXPECT_EQ(NuvariCore_Display_Smoothed(std::nullopt, milliseconds(12)), milliseconds(12));
    EXPECT_EQ(NuvariCore_Display_Smoothed(milliseconds(8), milliseconds(16)), milliseconds(10));
    EXPECT_EQ(NuvariCore_Display_Smoothed(milliseconds(16), milliseconds(8)), milliseconds(14));
    std::optional<os::Clock::Duration> average;
    for (int i = 0; i < 40; ++i) average = NuvariCore_Display_Smoothed(average, milliseconds(i < 20 ? 30 : 10));
    const double ms = std::chrono::duration<double, std::milli>(*average).count();
    EXPECT_NEAR(ms, 10, 0.1) << "a lasting change is followed";
}

class DisplayPacingSessionsTest : public ::testing::Test {
protected:
    void SetUp() override { os::sim::simMachine().setClock(clock); }
    void TearDown() override {
        NuvariCore_Client_RemoveAll();
        Global.Display.MaxFrameRate = 30;
        os::sim::simMachine().useSystemClock();
    }
    static void session(CLIENT_STATE state, int queue) {
        std::shared_ptr<_CLIENT_CONTEXT> s;
        ASSERT_EQ(NuvariCore_Client_New(s), 0);
        s->ClientState = state;
        s->QCount = queue;
        NuvariCore_Client_Add(s);
    }
    using Us = std::chrono::microseconds;
    // One frame that takes work; the sleep that follows it, from the frame's end, in microseconds (0: none).
    int64_t frame(Us work) {
        const auto start = clock->now();
        clock->advance(work);
        const auto end = clock->now();
        int64_t slept = 0;
        NuvariCore_Display_CalcTimeForMaxFrameRate(pacing, start, &flag, [&](os::Clock::TimePoint until) {
            slept = std::chrono::duration_cast<Us>(until - end).count();
            clock->sleepUntil(until);
        });
        return slept;
    }
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
    DISPLAY_PACING pacing;
    int flag = 0;
};

TEST_F(DisplayPacingSessionsTest, FramesKeepTheCapsPeriodOnAScheduleThatMakesUpASlowFrame) {
    Global.Display.MaxFrameRate = 30;
    EXPECT_EQ(frame(Us(12000)), 21000) << "33 ms from the frame's start";
    EXPECT_EQ(frame(Us(40000)), 0) << "late: no sleep";
    EXPECT_EQ(frame(Us(12000)), 14000) << "the late frame is made up: 66 ms after the first start";
    EXPECT_EQ(frame(Us(12500)), 20500) << "to the microsecond, not whole milliseconds";
    // Far behind: the schedule starts afresh instead of a burst of frames.
    EXPECT_EQ(frame(Us(200000)), 0);
    EXPECT_EQ(frame(Us(5000)), 28000);
    clock->advance(std::chrono::seconds(1));  // no frame meanwhile: a still screen held
    EXPECT_EQ(frame(Us(5000)), 28000) << "a period from this frame's start, not at once";

    // The cap of each mode: 20, 30 and 60 frames at most per second.
    for (const int cap : {20, 30, 60}) {
        SCOPED_TRACE(cap);
        Global.Display.MaxFrameRate = cap;
        pacing = DISPLAY_PACING{};
        const auto from = clock->now();
        for (int i = 0; i < cap; ++i) frame(Us(3000));
        EXPECT_GE(clock->now() - from, std::chrono::milliseconds(1000 / cap * cap));
    }
}

TEST_F(DisplayPacingSessionsTest, TheLargestStartedQueueCountAddsItsExtraWait) {
    Global.Display.MaxFrameRate = 60;
    session(CLIENT_STATE_CONNECTED, 7);
    session(CLIENT_STATE_READY, 12);      // not started: not counted
    session(CLIENT_STATE_CONNECTED, -5);  // nonsense from a device: not counted
    EXPECT_EQ(NuvariCore_Display_GetMaxQCount(), 7);
    pacing.LowQueueRounds = 3;
    EXPECT_EQ(frame(Us(4000)), 14000) << "12 ms to the period and 2 ms for the backlog";
    EXPECT_EQ(pacing.LowQueueRounds, 0);
    EXPECT_EQ(pacing.ExtraSleepMs, 2);
    EXPECT_EQ(frame(Us(4000)), 16000) << "the backlog grows: 4 ms now, counted from the last planned start";
}

class ChangeDetectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        os::sim::simMachine().setClock(clock);
        ASSERT_EQ(NuvariCore_Display_New(entry), 0);
        entry->Encoder.KeyFrameCount = 4;
    }
    void TearDown() override { os::sim::simMachine().useSystemClock(); }
    // Runs n captures with result r; how many were let through.
    int run(int n, long r) {
        int through = 0;
        for (int i = 0; i < n; ++i) {
            if (NuvariCore_Display_Capture_ScreenChangeDetect(*entry, r, hold) == NUVARI_OK) {
                ++through;
                throughAt.push_back(clock->now());
            }
            clock->advance(std::chrono::milliseconds(16));
        }
        return through;
    }
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
    std::shared_ptr<_DISP_INFO> entry;
    std::vector<os::Clock::TimePoint> throughAt;  // when pictures were let through
    int holds = 0;
    // A hold waits as a display of still images does, 50 ms; one that waits
    // for a stream's picture of a still screen instead lasts until resendAt.
    bool holdsUntilResend = false;
    DisplayHold hold = [this](os::Clock::TimePoint resendAt) {
        EXPECT_FALSE(throughAt.empty());
        if (!throughAt.empty()) {
            EXPECT_EQ(resendAt, throughAt.back() + std::chrono::microseconds(3001000))
                << "due 3.001 s after the last picture let through";
        }
        ++holds;
        if (holdsUntilResend)
            clock->sleepUntil(resendAt);
        else
            clock->advance(std::chrono::milliseconds(50));
    };
};

TEST_F(ChangeDetectionTest, AStillScreenIsSentOnlyEveryThreeSecondsOnceItWasStillForLong) {
    entry->Encoder.KeyFrameCount = 3;
    EXPECT_EQ(run(200, NUVARI_ERR_PICTURE_UNCHANGED), 200) << "not counted before the fourth key frame";
    EXPECT_EQ(entry->UnchangedFrameCount, 0);

    entry->Encoder.KeyFrameCount = 4;
    EXPECT_EQ(run(150, NUVARI_ERR_PICTURE_UNCHANGED), 150);
    EXPECT_EQ(entry->UnchangedFrameCount, 150);
    EXPECT_EQ(run(20, NUVARI_ERR_PICTURE_UNCHANGED), 20);
    EXPECT_EQ(holds, 0);
    // From here one picture about every 3.001 s: 16 ms per capture plus 50 ms per skip.
    const int through = run(200, NUVARI_ERR_PICTURE_UNCHANGED);
    EXPECT_EQ(through, 4);
    EXPECT_EQ(holds, 196);

    // A change goes out at once and 20 unchanged pictures later skipping starts again.
    EXPECT_EQ(run(1, NUVARI_OK), 1);
    EXPECT_EQ(entry->UnchangedRun, 0);
    EXPECT_EQ(entry->UnchangedFrameCount, 150) << "a change resets only the run";
    holds = 0;
    EXPECT_EQ(run(20, NUVARI_ERR_PICTURE_UNCHANGED), 20);
    EXPECT_EQ(run(1, NUVARI_ERR_PICTURE_UNCHANGED), 0);
    EXPECT_EQ(holds, 1);

    // A hold that waits for the held picture's time: one skip per picture sent,
    // each exactly 3.001 s after the one before (and the capture's 16 ms).
    holdsUntilResend = true;
    holds = 0;
    throughAt.clear();
    EXPECT_EQ(run(1, NUVARI_OK), 1);
    EXPECT_EQ(run(20, NUVARI_ERR_PICTURE_UNCHANGED), 20);
    EXPECT_EQ(run(6, NUVARI_ERR_PICTURE_UNCHANGED), 3);
    EXPECT_EQ(holds, 3);
    ASSERT_EQ(throughAt.size(), 24u);
    for (size_t i = 21; i < throughAt.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(throughAt[i] - throughAt[i - 1], std::chrono::microseconds(3001000 + 16000));
    }

    // Capture errors pass through and reset the run as well.
    EXPECT_EQ(NuvariCore_Display_Capture_ScreenChangeDetect(*entry, NUVARI_ERR_STATE_WAIT, hold),
              NUVARI_ERR_STATE_WAIT);
    EXPECT_EQ(entry->UnchangedRun, 0);
}

}  // namespace
