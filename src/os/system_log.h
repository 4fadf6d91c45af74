// The system log. Lines are also kept in memory (the newest 1000) so tests can
// see what was logged.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace os {

class SystemLog {
public:
    // Opens (or reopens) the connection under an identifier.
    void open(const std::string& identifier);
    void close();
    void notice(const std::string& line);

    std::vector<std::string> recent();
    void clearRecent();
    std::string identifier();

private:
    std::mutex mutex_;
    std::string identifier_;
    bool open_ = false;
    std::deque<std::string> recent_;
};

}  // namespace os
