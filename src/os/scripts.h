// Scripts and programs that the system runs for the application: AppleScript
// texts through the system's script tool, and programs with administrator
// rights, for which the system asks the user first.
#pragma once

#include <string>

#include "process.h"

namespace os {

// The system's script tool: "-e" and a script text run that script; it prints
// the script's result on standard output and errors on standard error.
inline constexpr const char* kScriptTool = "/usr/bin/osascript";

struct PrivilegedResult {
    enum class Status {
        Ran,        // the program ran; process holds its exit status and output
        Cancelled,  // the user declined the administrator prompt
        Failed,     // the program could not be run (error says why)
    };
    Status status = Status::Failed;
    ProcessResult process;
    std::string error;
};

class PrivilegedRunner {
public:
    virtual ~PrivilegedRunner() = default;
    // The program and its argument vector, as given: no shell joins or
    // re-splits them.
    virtual PrivilegedResult run(const ProcessRequest& request) = 0;
    // Who must own a script (and its folder) before it is run with
    // administrator rights: the system's administrator account.
    virtual unsigned administratorUid() = 0;
};

// polkit's pkexec, which asks for the password on a Linux desktop.
class PkexecRunner final : public PrivilegedRunner {
public:
    explicit PkexecRunner(ProcessRunner& processes) : processes_(processes) {}
    PrivilegedResult run(const ProcessRequest& request) override;
    unsigned administratorUid() override { return 0; }

private:
    ProcessRunner& processes_;
};

}  // namespace os
