/*
 * Registers handlers for two command-line tools with the process runner, so that running hdiutil
 * or open works on tar archives and on the workspace instead. Commands are told apart by the
 * number and place of their arguments, and anything else ends with exit status 1 and, for hdiutil,
 * a message.
 */
#include "sim_disk_images.h"

namespace os::sim {
namespace {

ProcessResult exited(int status, std::string err = {}) {
    ProcessResult result;
    result.started = true;
    result.exitStatus = status;
    result.err = std::move(err);
    return result;
}

}  // namespace

void installDiskImageTools(ProcessRunner& processes, SimWorkspace& workspace,
                           std::function<std::filesystem::path(const std::string&)> systemPath) {
    // Both handlers work through references, so the runner and the workspace must outlive them;
    // systemPath is copied into each.
    processes.setHandler("/usr/bin/hdiutil", [&processes, systemPath](const ProcessRequest& request) {
        const auto& args = request.args;
        std::error_code ec;
        if (args.size() == 4 && args[0] == "attach" && args[2] == "-mountpoint") {
            const std::filesystem::path mountPoint = systemPath(args[3]);
            // Attach takes only a mount point that is not there yet, so the clean-up after a
            // failed tar does not remove a directory that existed before.
            if (std::filesystem::exists(mountPoint, ec)) return exited(1, "hdiutil: attach failed - mount point in use\n");
            std::filesystem::create_directories(mountPoint, ec);
            if (ec) return exited(1, "hdiutil: attach failed - no mount point\n");
            ProcessResult tar = processes.run("/usr/bin/tar", {"-xf", args[1], "-C", mountPoint.string(),
                                                               "--no-same-owner", "--no-same-permissions"});
            if (!tar.succeeded()) {
                std::filesystem::remove_all(mountPoint, ec);
                return exited(1, "hdiutil: attach failed - not recognized\n");
            }
            return exited(0);
        }
        if (args.size() == 2 && args[0] == "detach") {
            const std::filesystem::path mountPoint = systemPath(args[1]);
            if (!std::filesystem::is_directory(mountPoint, ec)) return exited(1, "hdiutil: detach failed - no such volume\n");
            std::filesystem::remove_all(mountPoint, ec);
            return exited(ec ? 1 : 0);
        }
        return exited(1, "hdiutil: unknown verb\n");
    });
    processes.setHandler("/usr/bin/open", [&workspace, systemPath](const ProcessRequest& request) {
        std::error_code ec;
        // Existence is checked at the mapped path, while the workspace is given the path as the
        // caller wrote it.
        if (request.args.size() != 1 || !std::filesystem::exists(systemPath(request.args[0]), ec)) return exited(1);
        return exited(workspace.openFile(request.args[0]) ? 0 : 1);
    });
}

}  // namespace os::sim
