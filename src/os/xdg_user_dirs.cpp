#include "xdg_user_dirs.h"

#include <fstream>
#include <string>

namespace os {

std::filesystem::path xdgDesktopFolder(const std::filesystem::path& home, const std::filesystem::path& configHome) {
    std::ifstream in(configHome / "user-dirs.dirs");
    std::string line;
    std::filesystem::path found;
    // The file's lines read XDG_DESKTOP_DIR="$HOME/Desktop"; the last one counts.
    for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
        const std::string key = "XDG_DESKTOP_DIR=\"";
        if (line.rfind(key, 0) != 0) continue;
        const auto end = line.find('"', key.size());
        if (end == std::string::npos) continue;
        const std::string value = line.substr(key.size(), end - key.size());
        if (value == "$HOME")
            found = home;  // the desktop is the home folder itself, the user's choice
        else if (value.rfind("$HOME/", 0) == 0)
            found = home / value.substr(6);
        else if (!value.empty() && value[0] == '/')
            found = value;
    }
    // A value that is neither falls back to the usual place.
    return found.empty() ? home / "Desktop" : found;
}

}  // namespace os
