// The kernel log. Drivers write lines with IOLog; each line goes to the
// machine's system log and stays in memory (the newest 2000 lines) so tests can
// read what a driver logged.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace os::kernel {

class KernelLog {
public:
    void write(std::string line);
    std::vector<std::string> recent();
    void clearRecent();

private:
    std::mutex mutex_;
    std::deque<std::string> recent_;
};

KernelLog& kernelLog();

}  // namespace os::kernel
