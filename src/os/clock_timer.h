// An asio timer that runs on the system's Clock (os::machine().clock()), so
// that time limits kept on an event loop follow a test's manual clock. The
// loop never sleeps longer than kClockTimerRecheck before it looks at the
// clock again: a manual clock moves without waking it.
#pragma once

// clang-format off
#include <utility>
#include <boost/asio/basic_waitable_timer.hpp>
// clang-format on

#include <algorithm>
#include <chrono>

#include "os/machine.h"

namespace os {

inline constexpr std::chrono::milliseconds kClockTimerRecheck{100};

struct AsioClock {
    using duration = Clock::Duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<AsioClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() { return time_point(machine().clock().now().time_since_epoch()); }
};

struct AsioClockWaitTraits {
    static AsioClock::duration to_wait_duration(const AsioClock::duration& d) {
        return std::min<AsioClock::duration>(d, kClockTimerRecheck);
    }
    static AsioClock::duration to_wait_duration(const AsioClock::time_point& t) {
        return to_wait_duration(t - AsioClock::now());
    }
};

using ClockTimer = boost::asio::basic_waitable_timer<AsioClock, AsioClockWaitTraits>;

}  // namespace os
