// The user's folders as the freedesktop.org user-dirs file names them.
#pragma once

#include <filesystem>

namespace os {

// The desktop folder: XDG_DESKTOP_DIR of configHome/user-dirs.dirs, a path
// under "$HOME" or an absolute one; home/Desktop when the file names none.
std::filesystem::path xdgDesktopFolder(const std::filesystem::path& home, const std::filesystem::path& configHome);

}  // namespace os
