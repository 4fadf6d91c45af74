// Events of the whole system that the application follows: sleep and wake of
// the machine and of its screens, power-off (also log-out and restart), and a
// change of the light or dark appearance.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace os {

enum class SystemEvent { WillSleep, DidWake, ScreensDidSleep, ScreensDidWake, WillPowerOff, AppearanceChanged };

const char* systemEventName(SystemEvent event);

class SystemEvents {
public:
    using Observer = std::function<void(SystemEvent)>;

    virtual ~SystemEvents() = default;

    // Observers run on the thread that delivers the event, in the order they were added.
    int subscribe(Observer observer);
    void unsubscribe(int token);

    // The user's interface style: "Dark", or empty for the light appearance.
    virtual std::string interfaceStyle() = 0;

    // Sends one core event (such as 'rest', restart) to the system process,
    // without waiting for a reply: 0, or the first error. The system asks
    // the user's other programs to quit first and may be refused: nothing is
    // forced.
    virtual long sendToSystemProcess(uint32_t eventId) = 0;

    // The session ends (log-out, restart, shut-down; on Linux the session
    // manager's SIGTERM): observers are told WillPowerOff.
    void sessionEnding() { deliver(SystemEvent::WillPowerOff); }

protected:
    void deliver(SystemEvent event);

private:
    std::mutex mutex_;
    int next_ = 1;
    std::map<int, Observer> observers_;
};

}  // namespace os
