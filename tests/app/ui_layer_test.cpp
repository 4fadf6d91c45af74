// The user-interface layer: main-thread queue, notification bus, timers on
// the machine's clock, alerts, the status item, fades and the one copy per user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QWidget>
#include <atomic>
#include <future>
#include <thread>

#include "os/sim/sim_machine.h"
#include "os/ui/alert.h"
#include "os/ui/application.h"
#include "os/ui/fade.h"
#include "os/ui/notification_center.h"
#include "os/ui/status_item.h"
#include "os/ui/timer.h"
#include "support/temp_dir.h"
#include "ui_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace ui = os::ui;

// The poster has finished before the main thread serves the queue, so all 50 items are waiting by
// then. Only the main thread touches order, which therefore needs no lock.
TEST(MainQueueTest, WorkFromOtherThreadsRunsOnTheMainThreadInOrder) {
    std::vector<int> order;
    std::atomic<bool> allOnMain{true};
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i)
            ui::postToMain([&, i] {
                // The flag only ever goes from true to false, so one item on a wrong thread is
                // enough to fail the test.
                allOnMain = allOnMain && ui::isMainThread();
                order.push_back(i);
            });
    });
    poster.join();
    ASSERT_TRUE(runMainUntil([&] { return order.size() == 50; }));
    EXPECT_TRUE(allOnMain);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

// Covers both sides: a call on the main thread returns false at once with its work not run, while
// a call from another thread returns true after its work ran.
TEST(MainQueueTest, PostAndWaitRefusesTheMainThreadAndWaitsElsewhere) {
    bool ran = false;
    EXPECT_FALSE(ui::postToMainAndWait([&] { ran = true; })) << "the main thread would wait for itself";
    EXPECT_FALSE(ran);

    std::atomic<bool> done{false};
    auto waiter = std::async(std::launch::async, [&] {
        const bool result = ui::postToMainAndWait([&] { ran = true; });
        done = true;
        return result;
    });
    // The main thread has to keep serving the queue here; going straight to waiter.get() would
    // block the very thread the waiter depends on.
    ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(ran);
}

TEST(MainQueueTest, ClosingReleasesWaitersWithoutRunningTheirWork) {
    std::atomic<bool> ran{false};
    std::promise<void> posted;
    auto waiter = std::async(std::launch::async, [&] {
        ui::postToMain([&] { posted.set_value(); });
        return ui::postToMainAndWait([&] { ran = true; });
    });
    // Wait (bounded) until the waiter's work sits in the queue behind the first post.
    std::this_thread::sleep_for(20ms);
    // Nothing has served the queue so far, so the waiter can only come back because of the close,
    // with false as its answer.
    ui::closeMainQueue();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(ran);
    // The queue is shared by the whole process, so later tests need it open again.
    ui::reopenMainQueue();
}

// The expected list is the proof of order: observers of "A" run in the order they were added, and
// "after" follows them because post() returns last. The list needs no lock, as this thread leaves
// it alone until the poster is joined.
TEST(NotificationCenterTest, PostsRunObserversSynchronouslyOnThePostingThread) {
    ui::NotificationCenter center;
    std::vector<std::string> seen;
    std::thread::id observerThread;
    auto first = center.addObserver("A", [&](const ui::Notification& n) {
        observerThread = std::this_thread::get_id();
        seen.push_back("first:" + std::any_cast<std::string>(n.object));
    });
    center.addObserver("A", [&](const ui::Notification&) { seen.push_back("second"); });
    // An empty name observes every notification, which is why this one shows up for both "A" and
    // "B".
    center.addObserver("", [&](const ui::Notification& n) { seen.push_back("all:" + n.name); });
    center.addObserver("B", [&](const ui::Notification& n) { seen.push_back(n.object.has_value() ? "B obj" : "B nil"); });

    std::thread poster([&] {
        center.post("A", std::string("x"));
        // Everything ran before the post returned.
        seen.push_back("after");
    });
    // Taken before join(), after which the thread object no longer has an id to compare.
    const auto posterId = poster.get_id();
    poster.join();
    EXPECT_EQ(observerThread, posterId);
    center.removeObserver(first);
    // Posted without an object, so has_value() is false and the "B" observer reports "B nil".
    center.post("B");
    EXPECT_THAT(seen, ElementsAre("first:x", "second", "all:A", "after", "all:B", "B nil"));
}

TEST(NotificationCenterTest, ObserversMayChangeTheCenterWhileAPostRuns) {
    ui::NotificationCenter center;
    int second = 0, added = 0;
    // Captured by reference below and filled in once the second observer is registered, before the
    // first post needs it.
    ui::NotificationCenter::Token secondToken = 0;
    center.addObserver("N", [&](const ui::Notification&) {
        center.removeObserver(secondToken);
        // Each post of "N" adds one more observer. The second post thus calls the one added by the
        // first, giving 1, and its own addition waits again.
        center.addObserver("N", [&](const ui::Notification&) { ++added; });
        // Nobody observes "Nested"; the point is that a post from inside an observer returns
        // normally.
        center.post("Nested");
    });
    secondToken = center.addObserver("N", [&](const ui::Notification&) { ++second; });
    center.post("N");
    EXPECT_EQ(second, 0) << "an observer removed during the post is not called";
    EXPECT_EQ(added, 0) << "one added during the post waits for the next post";
    center.post("N");
    EXPECT_EQ(added, 1);
}

// Puts the machine on a clock that stands still until advance() is called, so intervals are exact
// and no test waits for them in real time. The machine is shared, hence the return to the system
// clock after each test.
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { clock_ = os::sim::simMachine().useManualClock(); }
    void TearDown() override { os::sim::simMachine().useSystemClock(); }
    std::shared_ptr<os::ManualClock> clock_;
};

// Checks the boundary to the millisecond: nothing at 3599 ms, one firing at 3600 ms, and none in
// the ten seconds after that.
TEST_F(TimerTest, OneShotFiresOnTheMainThreadOnlyWhenItsTimeCame) {
    int fired = 0;
    bool onMain = false;
    auto timer = ui::Timer::scheduled(3600ms, false, [&](ui::Timer&) {
        ++fired;
        onMain = ui::isMainThread();
    });
    // These rounds give a firing that came too early the chance to reach the main thread and be
    // counted.
    runMainRounds(20);
    EXPECT_EQ(fired, 0);
    clock_->advance(3599ms);
    runMainRounds(20);
    EXPECT_EQ(fired, 0);
    clock_->advance(1ms);
    ASSERT_TRUE(runMainUntil([&] { return fired == 1; }));
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(timer->isValid());
    clock_->advance(10s);
    runMainRounds(20);
    EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, InvalidatedTimersNeverFireEvenWhenAlreadyDue) {
    int fired = 0;
    auto timer = ui::Timer::scheduled(100ms, false, [&](ui::Timer&) { ++fired; });
    clock_->advance(200ms);
    std::this_thread::sleep_for(30ms);  // the timer thread has likely handed it over by now
    // The main thread has served nothing since the clock moved, so a firing already handed over is
    // still waiting and must be dropped when its turn comes.
    timer->invalidate();
    runMainRounds(30);
    EXPECT_EQ(fired, 0);
}

TEST_F(TimerTest, RepeatingTimerFiresEveryIntervalUntilInvalidated) {
    int fired = 0;
    // The returned timer is not kept, yet it goes on firing; the callback stops it through the
    // reference it receives.
    ui::Timer::scheduled(100ms, true, [&](ui::Timer& t) {
        if (++fired == 3) t.invalidate();
    });
    // Moves one interval at a time and waits for each firing, so that every interval is counted
    // separately. The fourth and fifth steps come after the invalidation and must add nothing.
    for (int i = 1; i <= 5; ++i) {
        clock_->advance(100ms);
        if (i <= 3) {
            ASSERT_TRUE(runMainUntil([&] { return fired == i; })) << i;
        }
    }
    runMainRounds(30);
    EXPECT_EQ(fired, 3);
}

// The responder takes the place of a person at the alert. Buttons are numbered from 1000, so the
// second of "Yes" and "No" answers 1001.
TEST(AlertTest, ResponderAnswersWithTheSystemsButtonNumbers) {
    std::vector<ui::AlertRequest> shown;
    ui::setAlertResponder([&](const ui::AlertRequest& r) {
        shown.push_back(r);
        // The second alert has no help function, and calling an empty std::function would throw.
        if (r.help) r.help();
        return ui::kAlertFirstButtonReturn + 1;
    });
    bool helped = false;
    ui::AlertRequest request;
    request.message = "Message";
    request.informativeText = "Details";
    request.buttons = {"Yes", "No"};
    request.showsHelp = true;
    request.help = [&] { return helped = true; };
    EXPECT_EQ(ui::runModalAlert(request), 1001);
    EXPECT_TRUE(helped);
    // An alert without buttons reaches the responder with a single "OK".
    ui::runModalAlert(ui::AlertRequest{"Only", "", {}, ui::AlertRequest::Style::Warning, false, {}});
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_THAT(shown[1].buttons, ElementsAre("OK"));

    // The responder refers to local variables, so it has to be removed before the test ends.
    ui::setAlertResponder(nullptr);
    EXPECT_EQ(ui::runModalAlert(request), ui::kAlertFirstButtonReturn)
        << "offscreen, nobody can answer: the first button";
}

TEST(StatusItemTest, ModelKeepsImageTipAndMenu) {
    TempDir resources;
    QImage image(50, 30, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString((resources / "icon.png").string())));
    // Tells the machine which folder the item's images are loaded from; it has to be set before
    // setImage().
    os::sim::simMachine().configure("app_resources", resources.path().string());

    ui::StatusItem item;
    EXPECT_TRUE(item.setImage("icon.png", 25, 15));
    EXPECT_FALSE(item.setImage("missing.png", 25, 15));
    EXPECT_EQ(item.imageName(), "icon.png") << "a missing image keeps the previous one";
    item.setToolTip("tip");
    EXPECT_EQ(item.toolTip(), "tip");

    int chosen = -1;
    std::vector<ui::StatusItem::MenuItem> menu(3);
    menu[0].title = "Device";
    menu[1].separator = true;
    menu[2].title = "Options";
    menu[2].action = [&] { chosen = 2; };
    item.setMenu(menu);
    ui::TextStyle style;
    style.pointSize = 14;
    item.setItemTitle(0, "Connected", style);
    // The menu has entries 0 to 2, so a title for 7 and the choice of 9 below are ignored without
    // disturbing the rest.
    item.setItemTitle(7, "nowhere", style);
    item.chooseItem(2);
    item.chooseItem(9);
    EXPECT_EQ(chosen, 2);
    ASSERT_EQ(item.menu().size(), 3u);
    EXPECT_EQ(item.menu()[0].title, "Connected");
    EXPECT_EQ(item.menu()[0].style.pointSize, 14);
}

// Takes over the manual clock, so a fade moves on only when a test advances it.
class FadeTest : public TimerTest {};

// Halfway, at 100 ms, the window is still visible; at 200 ms it is hidden, the callback has run
// and alpha is 0.
TEST_F(FadeTest, FadeOutHidesTheWindowAtItsEnd) {
    QWidget window;
    window.show();
    ui::Fader fader(&window);
    bool hidden = false;
    fader.fadeOutAndHide(200ms, [&] { hidden = true; });
    clock_->advance(100ms);
    runMainRounds(10);
    EXPECT_TRUE(window.isVisible());
    clock_->advance(100ms);
    ASSERT_TRUE(runMainUntil([&] { return hidden; }));
    EXPECT_FALSE(window.isVisible());
    EXPECT_DOUBLE_EQ(fader.alpha(), 0.0);
}

TEST_F(FadeTest, AWindowShownAgainDuringItsFadeOutStaysVisible) {
    QWidget window;
    window.show();
    ui::Fader fader(&window);
    bool hidden = false;
    fader.fadeOutAndHide(200ms, [&] { hidden = true; });
    clock_->advance(100ms);
    runMainRounds(10);
    fader.fadeIn(200ms);
    // The clock now stands at 400 ms, past the fade-out's planned end at 200 and the fade-in's at
    // 300. A hide left over from the first fade would have shown itself.
    clock_->advance(300ms);
    ASSERT_TRUE(runMainUntil([&] { return !fader.animating(); }));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(hidden);
    EXPECT_DOUBLE_EQ(fader.alpha(), 1.0);

    // Shown by other means while fading out: also kept.
    fader.fadeOutAndHide(200ms, [&] { hidden = true; });
    // No fade-in this time: marking the window as shown is enough to cancel the pending hide, and
    // its callback does not run either.
    fader.markShown();
    clock_->advance(300ms);
    ASSERT_TRUE(runMainUntil([&] { return !fader.animating(); }));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(hidden);
}

TEST(SingleInstanceTest, ALaterCopyAsksTheFirstToComeForward) {
    TempDir runtime;
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    // The claim works in a folder of its own, so a copy running for the same user cannot affect
    // the result.
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    int activations = 0;
    EXPECT_EQ(ui::claimSingleInstance("Nuvari PC Program", [&] { ++activations; }), ui::InstanceClaim::First);
    std::promise<ui::InstanceClaim> later;
    // The later copy's side runs on its own thread, as in another process,
    // while this thread serves the first copy's socket.
    std::thread second([&] { later.set_value(ui::claimSingleInstance("Nuvari PC Program", nullptr)); });
    auto claim = later.get_future();
    // The first copy's callback needs this thread to serve the socket, so the wait comes before
    // join().
    ASSERT_TRUE(runMainUntil([&] { return activations == 1; }));
    second.join();
    EXPECT_EQ(claim.get(), ui::InstanceClaim::AnotherRuns);
    ui::releaseSingleInstance();
    EXPECT_EQ(ui::claimSingleInstance("Nuvari PC Program", nullptr), ui::InstanceClaim::First)
        << "the lock is free again once released";
    ui::releaseSingleInstance();
    unsetenv("XDG_RUNTIME_DIR");
}

// Logs each call in order and can ask to quit from within its own launch. The entry after
// terminate() shows that the call returns to its caller instead of ending the process.
class QuittingDelegate : public ui::ApplicationDelegate {
public:
    bool quitWhileLaunching = true;
    ui::TerminateReply reply = ui::TerminateReply::Now;
    std::vector<std::string> calls;
    void applicationDidFinishLaunching() override {
        calls.push_back("launch");
        if (quitWhileLaunching) {
            ui::terminate();
            calls.push_back("after terminate");
        }
    }
    ui::TerminateReply applicationShouldTerminate() override {
        calls.push_back("should");
        return reply;
    }
    void applicationWillTerminate() override { calls.push_back("will"); }
};

// The question and the farewell both run inside terminate(), ahead of "after terminate". run()
// then returns 0 by itself, although nothing here would end an event loop.
TEST(ApplicationTest, AQuitGrantedWhileLaunchingEndsBeforeTheEventLoop) {
    QuittingDelegate delegate;
    EXPECT_EQ(ui::run(delegate), 0);
    EXPECT_THAT(delegate.calls, ElementsAre("launch", "should", "will", "after terminate"));
    EXPECT_TRUE(ui::terminating());
    ui::reopenMainQueue();
}

TEST(ApplicationTest, ARefusedQuitKeepsTheApplicationRunning) {
    QuittingDelegate delegate;
    delegate.quitWhileLaunching = false;
    delegate.reply = ui::TerminateReply::Cancel;
    // launch() returns after the delegate's launch call, leaving the test free to ask for the
    // quits itself.
    ui::launch(delegate);
    ui::terminate();
    EXPECT_FALSE(ui::terminating());
    delegate.reply = ui::TerminateReply::Now;
    ui::terminate();
    ui::terminate();  // asks nothing more once granted
    // The refused quit leaves one "should" with no "will"; the granted one adds both, and the
    // third call adds nothing.
    EXPECT_THAT(delegate.calls, ElementsAre("launch", "should", "should", "will"));
}

}  // namespace
