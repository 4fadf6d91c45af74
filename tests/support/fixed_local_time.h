// The simulated Mac's clock stopped at 2026-12-25 10:15:00 local time, in a
// time zone nine hours east of UTC (where UTC reads 01:15:00), for names that
// carry the local time. The system clock and the time zone come back at the end.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "os/sim/sim_machine.h"

class FixedLocalTime {
public:
    static constexpr const char* kStamp = "20261225-101500";

    FixedLocalTime() {
        if (const char* zone = getenv("TZ")) savedZone_ = zone;
        setenv("TZ", "JST-9", 1);
        tzset();
        os::sim::simMachine().setClock(std::make_shared<os::ManualClock>(
            os::Clock::WallTime{} + std::chrono::seconds(1798161300)));  // 2026-12-25 01:15:00 UTC
    }
    ~FixedLocalTime() {
        os::sim::simMachine().useSystemClock();
        if (savedZone_)
            setenv("TZ", savedZone_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    FixedLocalTime(const FixedLocalTime&) = delete;
    FixedLocalTime& operator=(const FixedLocalTime&) = delete;

private:
    std::optional<std::string> savedZone_;
};
