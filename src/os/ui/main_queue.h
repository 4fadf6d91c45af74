// Work handed to the main thread, which owns every window. Posted work runs in
// the order it was posted.
#pragma once

#include <functional>

namespace os::ui {

bool isMainThread();
// Runs work on the main thread later; never waits. Work posted after the
// application ended is dropped.
void postToMain(std::function<void()> work);
// Runs work on the main thread and waits for it. Refuses (false, nothing run)
// on the main thread itself, which would wait for itself, and when the
// application ends before the work ran.
bool postToMainAndWait(std::function<void()> work);
// Runs what is pending on the main thread: posted work, timers due and window
// events, until nothing is left or after maxRounds rounds. For tests and
// modal waits; main thread only.
void drainMainQueue(int maxRounds = 50);
// Ends the queue: pending work is dropped and its waiters are released.
void closeMainQueue();
// Takes work again after closeMainQueue (tests that close it).
void reopenMainQueue();

}  // namespace os::ui
