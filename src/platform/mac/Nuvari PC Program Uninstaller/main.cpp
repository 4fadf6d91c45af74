// The uninstaller's entry: the application object runs the delegate, whose
// launch is the whole removal, until it quits.
#include "AppDelegate.h"
#include "os/ui/application.h"

int main(int argc, char** argv) {
    os::ui::initialize(argc, argv);
    int status = 0;
    {
        AppDelegate delegate;
        status = os::ui::run(delegate);
    }
    os::ui::finish();
    return status;
}
