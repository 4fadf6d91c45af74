// The application tests run with a GUI application on Qt's offscreen
// platform, created before any test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "os/ui/application.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Without a runtime folder Qt makes one in the temporary folder and
    // leaves it there; the tests' own goes with them.
    TempDir runtime;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as test discovery does) must print nothing else.
    if (!::testing::GTEST_FLAG(list_tests)) os::ui::initialize(argc, argv);
    const int status = RUN_ALL_TESTS();
    os::ui::finish();
    return status;
}
