// Installing a downloaded update: the disk image is mounted, the installer
// package on it must carry a signature that verifies against the expected
// signing identity before it is opened, and any failing step detaches the
// volume again. Every outside program runs with an argument list, no shell.
#pragma once

#include <filesystem>
#include <string>

inline constexpr const char* kInstallerMountPoint = "/Volumes/nuvari_pc_program_installer";
inline constexpr const char* kInstallerPackageName = "Nuvari PC Program Installer.pkg";

// True when the verified package was opened; the application should then quit.
bool installDownloadedUpdate(const std::filesystem::path& image, const std::string& signingIdentity);
