// The machine the system runs on: every service of the operating system that
// the engine and the application use is reached through the one Machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "clock.h"
#include "defaults.h"
#include "process.h"
#include "system_log.h"

namespace os {

class Machine {
public:
    virtual ~Machine() = default;

    virtual Clock& clock() = 0;
    virtual SystemLog& systemLog() = 0;
    virtual ProcessRunner& processes() = 0;
    virtual Defaults& defaults() = 0;

    // The user's Application Support folder; nothing when the system cannot name
    // it. The folder is not created.
    virtual std::optional<std::filesystem::path> applicationSupportFolder() = 0;
    // The folder that holds the application bundle (the running executable's folder).
    virtual std::filesystem::path applicationFolder() = 0;

    // The human-readable version of the running system, as in
    // "Version 10.12.6 (Build 16G29)".
    virtual std::string systemVersionText() = 0;
    virtual std::string hostName() = 0;
};

// The process's machine, created on first use with the simulated backend.
Machine& machine();

}  // namespace os
