// The program entry: the arguments go to the application object, which runs
// the delegate until it quits.
#include "AppDelegate.h"
#include "os/machine.h"
#include "os/ui/application.h"
#include "start_report.h"

int main(int argc, char** argv) {
    takeStartReport();
    os::ui::initialize(argc, argv);
    os::ui::quitOnSessionSignals();
    // USB devices that come while the application runs reach the engine's watch.
    os::machine().watchUsbDevices();
    int status = 0;
    {
        AppDelegate delegate;
        status = os::ui::run(delegate);
    }
    os::ui::finish();
    return status;
}
