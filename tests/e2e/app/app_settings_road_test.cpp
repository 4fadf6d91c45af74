// The settings store damaged on disk, as a full disk, a crash or a user leaves
// it, met by the application's own start with the real engine: the
// application starts with the defaults, the damaged bytes are kept beside,
// a folder stays where it is, and the trace says which file and where it went.
#include "app_road.h"
#include "support/file_text.h"
#include "support/settings_files.h"

namespace {

using namespace app_road;
using ::testing::HasSubstr;

constexpr const char* kDefaults =
    "settings tilt=1 autorun=0 autoupdate=1 language=1 autoconnect=0 code=none hidpi=0 screen_mode=2 "
    "sound_checked=0 sound_checked_mojave=0 google_autologin=0";

class SettingsRoadTest : public AppRoadTest {
protected:
    // Where a system version keeps the settings.
    std::filesystem::path storeFile(const std::string& version) {
        return version == "10.12" ? home_ / "config/Zelkora/com.zelkora.NuvariPCProgram.plist"
                                  : home_ / "data/Zelkora/NuvariCore/config.plist";
    }
    // Starts the application over what the store's file holds (bytes, or a
    // folder when there are none), checks the settings it shows and quits it;
    // the trace files it left.
    std::string startAndQuit(const std::string& version, const std::optional<std::string>& bytes,
                             const std::string& settings = kDefaults) {
        std::filesystem::remove_all(home_ / "config");
        std::filesystem::remove_all(home_ / "data");
        const auto file = storeFile(version);
        std::filesystem::create_directories(file.parent_path());
        if (bytes)
            writeFileText(file, *bytes);
        else
            std::filesystem::create_directories(file / "inside");
        extraSimConfig_ = "accessibility = granted\nscreen_recording = granted\nloopback_audio = present\n";
        startApp(version);
        EXPECT_EQ(command("settings", "settings "), settings);
        quitThroughTheMenu();
        return everyTraceFile();
    }
    void expectEveryDamageIsMet(const std::string& version) {
        const auto file = storeFile(version);
        const std::string& good = kChosenSettingsPlist;
        startAndQuit(version, good,
                     "settings tilt=0 autorun=0 autoupdate=0 language=2 autoconnect=0 code=none hidpi=1 screen_mode=3 "
                     "sound_checked=0 sound_checked_mojave=0 google_autologin=0");
        EXPECT_TRUE(damagedCopiesOf(file).empty()) << "a good file is read, not moved";

        const std::pair<const char*, std::string> damages[] = {
            {"cut in its first line", good.substr(0, 20)},
            {"cut in the middle", good.substr(0, good.size() / 2)},
            {"cut inside its last value", good.substr(0, good.rfind("<false/>") + 4)},
            {"not a property list", "tilt = off\nlanguage = ja\n"},
        };
        for (const auto& [what, bytes] : damages) {
            SCOPED_TRACE(what);
            const std::string traces = startAndQuit(version, bytes);
            const auto copies = damagedCopiesOf(file);
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(readFileText(copies[0]), bytes) << "kept whole";
            EXPECT_THAT(traces, HasSubstr("settings file " + file.string() + " is damaged (no property-list "
                                          "dictionary); moved it aside to " + copies[0].string() + "\n"));
        }
        SCOPED_TRACE("a folder");
        const std::string traces = startAndQuit(version, std::nullopt);
        EXPECT_TRUE(std::filesystem::is_directory(file / "inside")) << "left where it is";
        EXPECT_TRUE(damagedCopiesOf(file).empty());
        EXPECT_THAT(traces, HasSubstr("cannot read settings file " + file.string() + " (it is a folder)"));
        EXPECT_THAT(traces, HasSubstr("cannot write " + file.string()));
    }
};

TEST_F(SettingsRoadTest, ADamagedUserDefaultsFileNeverStopsTheStartOn1012) { expectEveryDamageIsMet("10.12"); }

TEST_F(SettingsRoadTest, ADamagedConfigPlistNeverStopsTheStartOn1015) { expectEveryDamageIsMet("10.15"); }

}  // namespace
