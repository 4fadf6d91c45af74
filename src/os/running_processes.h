// The kernel's list of the processes that run now, as the system's process
// table shows them.
#pragma once

#include <cstdint>
#include <string>

namespace os {

struct RunningProcess {
    int32_t pid = 0;
    uint32_t uid = 0;          // the user the process runs as
    std::string name;          // the short command name
    std::string executable;    // the executable's path; empty when it cannot be read
};

}  // namespace os
