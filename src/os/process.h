// The one way the system starts outside programs: a program path and an
// argument vector (never a shell string), both output pipes drained together
// so a chatty program cannot block, and a time limit after which the program is
// killed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace os {

struct ProcessResult {
    bool started = false;   // false: the program could not be started (error says why)
    bool timedOut = false;  // the time limit passed; the program was killed
    int exitStatus = -1;    // exit code, or 128 + signal number when killed by a signal
    std::string out;
    std::string err;
    std::string error;      // why the start failed

    bool succeeded() const { return started && !timedOut && exitStatus == 0; }
};

struct ProcessRequest {
    std::string program;             // absolute path, or a name looked up in PATH
    std::vector<std::string> args;   // argv[1..]
    std::string input;               // written to standard input, then closed
    std::chrono::milliseconds timeLimit{std::chrono::seconds(30)};
    size_t outputLimit = 64u << 20;  // bytes kept per pipe; the rest is drained and dropped
};

class ProcessRunner {
public:
    // A program the machine answers itself (the simulated Mac's system tools).
    using Handler = std::function<ProcessResult(const ProcessRequest&)>;

    virtual ~ProcessRunner() = default;
    ProcessResult run(const ProcessRequest& request);
    ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeLimit = std::chrono::seconds(30));

    // Registers (or, with an empty handler, removes) a program served in-process.
    void setHandler(const std::string& program, Handler handler);

private:
    std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
};

// Runs a real program; what ProcessRunner::run does for programs without a handler.
ProcessResult runRealProcess(const ProcessRequest& request);

}  // namespace os
