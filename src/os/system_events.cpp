/*
 * Keeps the observers of system events in a map guarded by a mutex and hands each event to a copy
 * of that list. Tokens grow with every subscription and key the ordered map, so walking it gives
 * the order of subscription.
 */
#include "system_events.h"

#include <vector>

namespace os {

const char* systemEventName(SystemEvent event) {
    switch (event) {
        case SystemEvent::WillSleep: return "WillSleep";
        case SystemEvent::DidWake: return "DidWake";
        case SystemEvent::ScreensDidSleep: return "ScreensDidSleep";
        case SystemEvent::ScreensDidWake: return "ScreensDidWake";
        case SystemEvent::WillPowerOff: return "WillPowerOff";
        case SystemEvent::AppearanceChanged: return "AppearanceChanged";
    }
    return "Unknown";
}

int SystemEvents::subscribe(Observer observer) {
    std::lock_guard<std::mutex> g(mutex_);
    const int token = next_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

// A token that is not in the map is ignored. A delivery already under way works on its own copy,
// so it can still call the removed observer.
void SystemEvents::unsubscribe(int token) {
    std::lock_guard<std::mutex> g(mutex_);
    observers_.erase(token);
}

void SystemEvents::deliver(SystemEvent event) {
    std::vector<Observer> observers;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    // Without the lock, so an observer may subscribe or unsubscribe.
    for (const auto& observer : observers) observer(event);
}

}  // namespace os
