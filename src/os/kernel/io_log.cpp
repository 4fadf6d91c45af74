#include "io_log.h"

#include <cstdarg>
#include <cstdio>

#include "os/machine.h"

void IOLog(const char* format, ...) {
    // Lines are cut at 1023 bytes, as a kernel log line is.
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    os::kernel::kernelLog().write(std::move(line));
}

namespace os::kernel {

void KernelLog::write(std::string line) {
    os::machine().systemLog().notice("kernel: " + line);
    std::lock_guard<std::mutex> g(mutex_);
    recent_.push_back(std::move(line));
    if (recent_.size() > 2000) recent_.pop_front();
}

std::vector<std::string> KernelLog::recent() {
    std::lock_guard<std::mutex> g(mutex_);
    return {recent_.begin(), recent_.end()};
}

void KernelLog::clearRecent() {
    std::lock_guard<std::mutex> g(mutex_);
    recent_.clear();
}

KernelLog& kernelLog() {
    static KernelLog* log = new KernelLog();  // never destroyed: driver threads may log during exit
    return *log;
}

}  // namespace os::kernel
