// Catches the engine's trace lines for a test: every area and level to the
// system log's memory (nothing to log files, which live in a temporary home).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "os/sim/sim_machine.h"
#include "support/temp_dir.h"
#include "trace/trace.h"

class TraceCapture {
public:
    TraceCapture() {
        os::sim::simMachine().useHome(home_.path());
        DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, DBG_LEVEL_VERB, 0, 0);
        clear();
    }
    ~TraceCapture() { DlSetDebugParameter2(nullptr, nullptr, nullptr, 0, 0, 0, 0); }

    void clear() { os::sim::simMachine().systemLog().clearRecent(); }
    std::vector<std::string> lines() const { return os::sim::simMachine().systemLog().recent(); }
    // Lines that contain text.
    size_t count(const std::string& text) const {
        const auto all = lines();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    const TempDir& home() const { return home_; }

private:
    TempDir home_;
};
