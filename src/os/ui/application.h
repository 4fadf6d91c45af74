// The application object and its delegate: launching, the event loop, the
// quit protocol and the one running copy per user. The GUI runs on the X
// display when there is one and on Qt's offscreen platform otherwise, so the
// application also runs headless.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace os::ui {

enum class TerminateReply { Now, Cancel };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() = 0;
    // Asked before the application quits; Cancel keeps it running.
    virtual TerminateReply applicationShouldTerminate() { return TerminateReply::Now; }
    // Runs once, after a quit was granted and before the process ends.
    virtual void applicationWillTerminate() {}
    // The user asked for the application again while it runs.
    virtual bool applicationShouldHandleReopen(bool /*hasVisibleWindows*/) { return true; }
};

// Creates the application object once; later calls do nothing. Must run on
// the thread that becomes the main thread.
void initialize(int& argc, char** argv);
bool initialized();
// Destroys the application object; the last call of main, after run.
void finish();
// True when the GUI draws to no display (Qt's offscreen platform).
bool offscreen();
// The process arguments, program name first.
std::vector<std::string> arguments();
// Replaces them (tests that start the application with other arguments).
void setArguments(std::vector<std::string> arguments);

// Launches the delegate, then runs the event loop until a quit is granted;
// returns the exit status. A quit granted while launching ends the
// application before the event loop runs.
int run(ApplicationDelegate& delegate);
// Launches the delegate without running the event loop (tests drive the loop).
void launch(ApplicationDelegate& delegate);
// Asks the delegate whether to quit. When granted, the delegate's clean-up
// runs at once, alerts on the screen are taken down and the event loop ends
// (or never starts); the caller returns right after. Asks nothing once a
// quit was granted.
void terminate();
bool terminating();
// The delegate handed to run or launch, or none.
ApplicationDelegate* delegate();

// SIGTERM, SIGINT and SIGHUP (unless ignored when the program started) end
// the session as a log-out does: the system's power-off event first, then a
// quit request. Also before initialize, so that a signal that comes while the
// application object is made is not lost.
void quitOnSessionSignals();

// Brings the application's visible windows to the front.
void activateIgnoringOtherApps();
// Whether any window of the application is visible, status-level ones aside.
bool hasVisibleWindows();

// The first copy per user holds a lock and serves a local socket; a later
// copy reaches it there, asks it to come to the front and is told so.
enum class InstanceClaim { First, AnotherRuns, Failed };
// onActivate runs on the main thread of the first copy when a later copy asks.
InstanceClaim claimSingleInstance(const std::string& name, std::function<void()> onActivate);
void releaseSingleInstance();

}  // namespace os::ui
