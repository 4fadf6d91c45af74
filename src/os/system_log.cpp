#include "system_log.h"

#include <syslog.h>

namespace os {

void SystemLog::open(const std::string& identifier) {
    std::lock_guard<std::mutex> g(mutex_);
    if (open_) closelog();
    identifier_ = identifier;
    // openlog keeps the pointer, so it must stay valid: identifier_ lives as long as this log.
    // No LOG_CONS: on a machine without a log daemon every trace line would land on the
    // console of the whole system.
    openlog(identifier_.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
    open_ = true;
}

void SystemLog::close() {
    std::lock_guard<std::mutex> g(mutex_);
    if (open_) closelog();
    open_ = false;
}

void SystemLog::notice(const std::string& line) {
    std::lock_guard<std::mutex> g(mutex_);
    syslog(LOG_NOTICE, "%s", line.c_str());
    recent_.push_back(line);
    if (recent_.size() > 1000) recent_.pop_front();
}

std::vector<std::string> SystemLog::recent() {
    std::lock_guard<std::mutex> g(mutex_);
    return {recent_.begin(), recent_.end()};
}

void SystemLog::clearRecent() {
    std::lock_guard<std::mutex> g(mutex_);
    recent_.clear();
}

std::string SystemLog::identifier() {
    std::lock_guard<std::mutex> g(mutex_);
    return identifier_;
}

}  // namespace os
