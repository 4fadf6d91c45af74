// The main thread's system run loop runs with the application's event loop:
// what a service delivers to it from another thread (the IOKit notifications
// of the engine's USB watch) runs without anyone calling runPending.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os/run_loop.h"
#include "os/ui/main_queue.h"

namespace {

TEST(MainRunLoopTest, WorkPostedToTheMainThreadsRunLoopRunsWithTheApplicationsEvents) {
    const auto mainLoop = os::RunLoop::current();
    os::ui::drainMainQueue();  // nothing left from before runs the loop by chance
    std::atomic<bool> ranOnMain{false};
    std::thread service([&] { mainLoop->post([&] { ranOnMain = os::ui::isMainThread(); }); });
    service.join();
    for (int round = 0; round < 100 && !ranOnMain; ++round) {
        os::ui::drainMainQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(mainLoop->pending(), 0u);
}

}  // namespace
