// A settings store's file as the user's choices leave it, and the copies the
// store keeps beside its file when the file was damaged.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

// Tilt off, automatic updates off, Japanese (2), HiDPI on, screen mode 3:
// none of them a default. Written by hand, as the format has it.
inline const std::string kChosenSettingsPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "\t<key>com.zelkora.FennimarContextSetting_language</key>\n\t<integer>2</integer>\n"
    "\t<key>com.zelkora.FennimarContextSetting_screen_mode</key>\n\t<integer>3</integer>\n"
    "\t<key>com.zelkora.FennimarContextSetting_use_autoupdate</key>\n\t<false/>\n"
    "\t<key>com.zelkora.FennimarContextSetting_use_hidpi</key>\n\t<true/>\n"
    "\t<key>com.zelkora.FennimarContextSetting_use_tilt</key>\n\t<false/>\n"
    "</dict>\n</plist>\n";

// "<name>.damaged-YYYYMMDD-HHMMSS", maybe with "-N" after it.
inline std::vector<std::filesystem::path> damagedCopiesOf(const std::filesystem::path& file) {
    const std::regex name(std::regex_replace(file.filename().string(), std::regex(R"(\.)"), R"(\.)") +
                          R"(\.damaged-\d{8}-\d{6}(-\d+)?)");
    std::vector<std::filesystem::path> copies;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec))
        if (std::regex_match(entry.path().filename().string(), name)) copies.push_back(entry.path());
    return copies;
}
