// The main window's pages end to end: the real engine in the test host,
// device-sim as the device. The home page follows a session and ends it, the
// options page's code decides which device connects without asking, and
// start at log-in writes and removes the autostart entry.
#include <fstream>

#include "app_road.h"

namespace {

using namespace app_road;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The bytes of the home page's data line, as a number of bytes.
double bytesShown(const std::string& home) {
    // Returns -1 when the line has no data field or it doesn't parse, so that a failed reading
    // stays apart from a true "0 bytes", which gives 0.
    const auto at = home.find("data=\"");
    if (at == std::string::npos) return -1;
    double value = 0;
    char unit[16] = {};
    // The 6 skips data=" itself, and %15 leaves room in unit for the closing null. Both the number
    // and its unit must be read.
    if (std::sscanf(home.c_str() + at + 6, "%lf %15[A-Za-z]", &value, unit) != 2) return -1;
    const std::string u = unit;
    // Units are powers of 1024: "1.5 Mbytes" gives 1572864. An unlisted unit counts as plain
    // bytes.
    return u == "Gbytes" ? value * 1073741824.0 : u == "Mbytes" ? value * 1048576.0 : u == "Kbytes" ? value * 1024.0 : value;
}

TEST_F(AppRoadTest, TheHomePageFollowsASessionAndItsButtonEndsIt) {
    auto& app = startApp();
    EXPECT_THAT(command("home", "home "), StartsWith("home device=\"No device connected\" "));
    auto device = startDevice({"--name=Tablet", "--confirm-timeout-ms=20000", "probe", "connect", "describe",
                               "confirm-ask", "srv-info", "resolution=1024x768", "start", "frames=5",
                               "wait-closed=30000"});
    // The popup has to be answered within the 20 seconds the device is given above, or no session
    // starts.
    ASSERT_TRUE(app.waitFor("popup shown type=2 "));
    command("press 2 left");
    ASSERT_TRUE(app.waitFor(noti(1, kStart)));
    std::string home = command("home", "home ");
    EXPECT_THAT(home, StartsWith("home device=\"Tablet\" "));
    EXPECT_THAT(home, HasSubstr(" disconnect=1 icon=nuvari_pc_program_mac_conn_type_wifi.png"));
    // The count grows while the video flows; the page asks once a second.
    double first = -1, later = -1;
    const auto deadline = Clock::now() + kWait;
    // Both values start at -1, so the loop is entered, and it ends once a reading exceeds the
    // first one. 600 turns of 100 ms would take a minute, so kWait's 30 seconds normally end a
    // failing run.
    for (int i = 0; i < 600 && Clock::now() < deadline && later <= first; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double now = bytesShown(command("home", "home "));
        // The first positive reading is the baseline, and only later turns set the other value.
        // Readings of 0 or -1 before it are passed over; equal ones after it, common between two
        // page updates, keep the loop going.
        if (now > 0 && first < 0) first = now;
        else if (first > 0) later = now;
    }
    EXPECT_GT(first, 0) << "bytes sent are shown";
    EXPECT_GT(later, first) << "and grow";

    command("click home-disconnect");
    const auto asked = app.waitFor("popup shown type=3 ");
    ASSERT_TRUE(asked);
    EXPECT_THAT(*asked, HasSubstr("message=\"Disconnect"));
    // saw() reads nothing new: it searches the lines already read, which here reach up to the
    // popup's line.
    EXPECT_FALSE(app.saw(noti(1, kStop))) << "nothing ends before the answer";
    command("press 3 left");
    EXPECT_TRUE(app.waitFor(noti(1, kStop)));
    finish(*device);
    home = command("home", "home ");
    EXPECT_THAT(home, StartsWith("home device=\"No device connected\" "));
    EXPECT_THAT(home, HasSubstr(" data=\"0 bytes\" disconnect=0 "));
}

TEST_F(AppRoadTest, TheOptionsPagesCodeDecidesWhoConnectsWithoutAsking) {
    auto& app = startApp();
    command("page 2");
    command("click auto-connect");
    command("type code 4821");
    command("click code-confirm");
    // The whole line is compared, so autorun must still be off. The four code units are the length
    // of 4821.
    EXPECT_EQ(command("options", "options "), "options auto-connect=1 code-units=4 confirm=1 autorun=0 notice=T00271");
    auto first = startDevice({"--code=4821", "--name=Tab", "probe", "connect", "describe", "confirm", "srv-info",
                              "start", "stop", "disconnect"});
    finish(*first);
    EXPECT_TRUE(app.waitFor(noti(1, kStart)));
    EXPECT_TRUE(app.waitFor(noti(1, kStop)));

    // A new code: the next device with it connects, one with the old code is refused.
    command("type code 90210");
    command("click code-confirm");
    // Auto-connect is still on from the first code and isn't clicked again. Five units, for 90210,
    // show that the engine has the new code.
    EXPECT_THAT(command("engine-settings", "engine-settings "), StartsWith("engine-settings result=0 autoconnect=1 code_units=5 "));
    auto renewed = startDevice({"--code=90210", "--name=Tab", "connect", "describe", "confirm", "srv-info", "start",
                                "stop", "disconnect"});
    finish(*renewed);
    EXPECT_TRUE(app.waitFor(noti(2, kStart)));
    EXPECT_TRUE(app.waitFor(noti(2, kStop)));
    auto old = startDevice({"--code=4821", "connect", "describe", "confirm/refused", "start/none", "disconnect"});
    finish(*old);
    // The refused client gets a stop line too. Waiting for it first reads what came before it, so
    // the check for a missing start below has lines to search.
    EXPECT_TRUE(app.waitFor(noti(3, kStop)));
    EXPECT_FALSE(app.saw(noti(3, kStart)));
    EXPECT_FALSE(app.saw("popup shown")) << "no device was asked about";
}

TEST_F(AppRoadTest, StartAtLogInWritesAndRemovesTheAutostartEntry) {
    startApp();
    // SetUp points XDG_CONFIG_HOME at this config folder, so the entry lands in the test's own
    // home and not in the user's.
    const auto entry = home_ / "config/autostart/nuvari-pc-program.desktop";
    command("page 2");
    command("click autorun");
    EXPECT_THAT(command("options", "options "), HasSubstr(" autorun=1 "));
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr("Type=Application\n"));
    // The quote closes the program's path, so the argument stands outside it, and the line break
    // shows that nothing follows.
    EXPECT_THAT(text, HasSubstr("nuvari-app-host\" -runwithoutui\n"));
    // An unreadable entry would leave the text empty and pass this check; the two above would fail
    // then.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Hidden=")));
    EXPECT_THAT(command("settings", "settings "), HasSubstr(" autorun=1 "));
    // The same click switches it back off, and the file itself must go.
    command("click autorun");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_THAT(command("settings", "settings "), HasSubstr(" autorun=0 "));
}

}  // namespace
