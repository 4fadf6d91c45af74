/*
 * Holds the appearance, the events sent to the system process and the files and URLs opened, so
 * that they can be read back later. Each class guards its state with its own mutex.
 */
#include "sim_system_events.h"

#include <cstdio>

namespace os::sim {

std::string SimSystemEvents::interfaceStyle() {
    std::lock_guard<std::mutex> g(mutex_);
    return dark_ ? "Dark" : "";
}

void SimSystemEvents::setDark(bool dark) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Setting the same appearance again delivers no event.
        if (dark_ == dark) return;
        dark_ = dark;
    }
    // Delivered after the lock is released, so a handler can call interfaceStyle() without
    // blocking on the mutex.
    deliver(SystemEvent::AppearanceChanged);
}

long SimSystemEvents::sendToSystemProcess(uint32_t eventId) {
    std::lock_guard<std::mutex> g(mutex_);
    // A set error is returned before anything is recorded or printed.
    if (sendError_ != 0) return sendError_;
    sent_.push_back(eventId);
    // Where a person running the simulated Mac can see it.
    std::fprintf(stderr, "simulated Mac: the system process got the event '%c%c%c%c'\n", char(eventId >> 24),
                 char(eventId >> 16), char(eventId >> 8), char(eventId));
    return 0;
}

std::vector<uint32_t> SimSystemEvents::sentToSystemProcess() {
    std::lock_guard<std::mutex> g(mutex_);
    return sent_;
}

void SimSystemEvents::setSystemProcessError(long error) {
    std::lock_guard<std::mutex> g(mutex_);
    sendError_ = error;
}

bool SimWorkspace::openFile(const std::filesystem::path& file) {
    std::lock_guard<std::mutex> g(mutex_);
    opened_.push_back(file.string());
    return true;
}

bool SimWorkspace::openURL(const std::string& url) {
    std::lock_guard<std::mutex> g(mutex_);
    // Unlike openFile(), which accepts whatever path it gets, this refuses an empty URL and
    // records nothing.
    if (url.empty()) return false;
    opened_.push_back(url);
    return true;
}

std::vector<std::string> SimWorkspace::opened() {
    std::lock_guard<std::mutex> g(mutex_);
    return opened_;
}

void SimWorkspace::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    opened_.clear();
}

}  // namespace os::sim
