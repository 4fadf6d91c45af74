// The simulated Mac's disk images and "open": a disk image is a tar archive
// that "hdiutil attach IMAGE -mountpoint DIR" unpacks into the Mac's DIR and
// "hdiutil detach DIR" removes; "open FILE" hands an existing file of the Mac
// to the workspace, which records it. Paths are the Mac's, as systemPath maps them.
#pragma once

#include "../process.h"
#include "sim_system_events.h"

#include <filesystem>
#include <functional>
#include <string>

namespace os::sim {

void installDiskImageTools(ProcessRunner& processes, SimWorkspace& workspace,
                           std::function<std::filesystem::path(const std::string&)> systemPath);

}  // namespace os::sim
