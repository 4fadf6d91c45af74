// The program entry: the arguments go to the application object, which runs
// the delegate until it quits.
#include "AppDelegate.h"
#include "os/machine.h"
#include "os/ui/application.h"
#include "start_report.h"

int main(int argc, char** argv) {
    // The report's descriptor first, before the program opens one of its
    // own: one that the variable names but that was not open would be the
    // next to be opened, and the report would take and close it.
    takeStartReport();
    // Then at once: a Ctrl-C, SIGTERM or SIGHUP that comes while the application
    // object is made, which takes a while, quits the application once it
    // runs, also when a start in the background of a script handed the
    // program Ctrl-C ignored.
    os::ui::quitOnSessionSignals();
    os::ui::initialize(argc, argv);
    // USB devices that come while the application runs reach the engine's watch.
    os::machine().watchUsbDevices();
    int status = 0;
    {
        AppDelegate delegate;
        status = os::ui::run(delegate);
        // A start that failed ends the application as a quit does, but is no
        // success for whoever started it.
        if (delegate.engineStartFailed()) status = 1;
    }
    os::ui::finish();
    return status;
}
