// The simulated Mac's system events and workspace: tests post sleep, wake,
// power-off and appearance changes, and see what was opened.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "../system_events.h"
#include "../workspace.h"

namespace os::sim {

class SimSystemEvents final : public SystemEvents {
public:
    std::string interfaceStyle() override;
    // Recorded, not acted on: the simulated Mac never restarts its host.
    long sendToSystemProcess(uint32_t eventId) override;

    // The events sent so far, in order; and the error every later send
    // returns (0: sends succeed).
    std::vector<uint32_t> sentToSystemProcess();
    void setSystemProcessError(long error);

    // Delivers the event to every observer on the calling thread.
    void post(SystemEvent event) { deliver(event); }
    // Switches the appearance and, when it changed, posts AppearanceChanged.
    void setDark(bool dark);

private:
    std::mutex mutex_;
    bool dark_ = false;
    std::vector<uint32_t> sent_;
    long sendError_ = 0;
};

class SimWorkspace final : public Workspace {
public:
    bool openFile(const std::filesystem::path& file) override;
    bool openURL(const std::string& url) override;

    // What was opened, in order: files as their paths, addresses as they are.
    std::vector<std::string> opened();
    void clear();

private:
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

}  // namespace os::sim
