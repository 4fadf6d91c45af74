/*
 * Mounts a disk image, verifies the package on it and hands that package to the system to open,
 * each step running only if the one before succeeded.
 */
#include "update_installer.h"

#include "os/machine.h"
#include "os/package_signature.h"
#include "trace/trace.h"

#define UPDATE_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

bool installDownloadedUpdate(const std::filesystem::path& image, const std::string& signingIdentity) {
    auto& machine = os::machine();
    auto& processes = machine.processes();
    const std::string package = std::string(kInstallerMountPoint) + "/" + kInstallerPackageName;
    bool opened = false;
    if (processes.run("/usr/bin/hdiutil", {"attach", image.string(), "-mountpoint", kInstallerMountPoint}).succeeded()) {
        std::string why;
        if (!os::verifyPackageSignature(machine.systemPath(package), signingIdentity, &why)) {
            UPDATE_TRACE(DBG_LEVEL_ERR, "installer package not opened: %s", why.c_str());
        } else {
            // Success means the open command accepted the package, not that the installation has
            // finished.
            opened = processes.run("/usr/bin/open", {package}).succeeded();
            if (!opened) UPDATE_TRACE(DBG_LEVEL_ERR, "installer package did not open");
        }
    } else {
        UPDATE_TRACE(DBG_LEVEL_ERR, "disk image did not mount: %s", image.c_str());
    }
    // Runs after a failed mount too. On success the volume stays mounted, since the opened package
    // lies on it.
    if (!opened) processes.run("/usr/bin/hdiutil", {"detach", kInstallerMountPoint});
    return opened;
}
