// The receiver's in-process notifications: the control connection posts them,
// the service observes them. Posted on the worker thread; every observer has
// run when post returns.
#pragma once

#include <optional>
#include <string>

inline constexpr char kAirPlayConnected[] = "AirPlayConnected";
inline constexpr char kAirPlayDisconnected[] = "AirPlayDisconnected";
inline constexpr char kAirPlayStartListenDataPort[] = "AirPlayStartListenDataPort";  // number: the data port
inline constexpr char kAirPlayTeardownReceived[] = "AirPlayTeardownReceived";

class AirPlayNotifications {
public:
    virtual ~AirPlayNotifications() = default;
    // number is the notification's object, for those that carry one.
    virtual void post(const std::string& name, std::optional<int> number) = 0;
};
