// The simulated Mac's own AirPlay sender and the AirPlay part of its menu bar.
//
// The system's menu-bar AirPlay item is driven by AppleScript (System Events,
// process "SystemUIServer"); the answers here stand in for it. Choosing the
// menu item "NuvariDisplay" makes the sender look the receiver up in the
// simulated DNS-SD registrar and connect to it on a thread of its own: it asks
// for /info, pairs (pair-setup, both pair-verify steps), sets the stream up,
// records and streams to the data port. Then the system shows the AirPlay
// screen (no display service, listed by the system profiler under the name
// "NuvariDisplay", mirroring the main screen) and the "NuvariDisplay" audio
// device. Choosing the separate-display item ends the mirroring. When the
// receiver closes the control connection, or after a teardown, the screen and
// the audio device go away again.
//
// Settings (SimMachine::configure):
//   airplay_sender = present | absent | bad_signature
//       absent: the menu offers no receiver, so choosing one fails;
//       bad_signature: the sender's pair-verify signature is wrong, so the
//       receiver refuses the pairing and the sender gives up
//   airplay_menu = shown | hidden
//       whether the menu bar shows the AirPlay item; the Displays pane's
//       check box shows it
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../displays.h"
#include "../process.h"

namespace os::sim {

class SimScripts;
class InMemoryDnsRegistrar;
class SimDisplays;
class SimAudio;

class SimAirPlaySender {
public:
    enum class Mode { Present, Absent, BadSignature };
    enum class State {
        Idle,       // no session
        Connecting, // a session is being set up
        Streaming,  // the AirPlay screen is there
    };

    struct Status {
        State state = State::Idle;
        DisplayId screen = 0;        // the AirPlay screen while streaming
        int sessionsStarted = 0;     // connect attempts that reached the receiver's port
        int sessionsStreamed = 0;    // sessions that got as far as streaming
        std::string lastFailure;     // why the last session ended early, if it did
        uint64_t bytesStreamed = 0;  // to the data port, in the current or last session
    };

    // The Displays menu extra's texts are read from the Mac's own files
    // (systemPath maps a Mac path into the simulated system's root).
    SimAirPlaySender(SimScripts& scripts, InMemoryDnsRegistrar& registrar, SimDisplays& displays, SimAudio& audio,
                     std::function<std::filesystem::path(const std::string&)> systemPath);
    ~SimAirPlaySender();
    SimAirPlaySender(const SimAirPlaySender&) = delete;
    SimAirPlaySender& operator=(const SimAirPlaySender&) = delete;

    // "airplay_sender" and "airplay_menu"; nothing for another key, false for a bad value.
    std::optional<bool> configure(const std::string& key, const std::string& value);
    void setMode(Mode mode);
    void setMenuShown(bool shown);
    bool menuShown();

    Status status();
    // Waits (at most timeout) until the status satisfies done; false when it did not.
    bool waitFor(const std::function<bool(const Status&)>& done, std::chrono::milliseconds timeout);

    // The user ends the AirPlay session from the menu: the sender sends
    // TEARDOWN on the control connection. false when no session runs.
    bool teardown();
    // Ends the current session at once, without a teardown (and waits for it).
    void disconnect();
    // Ends any session and goes back to the settings the Mac starts with.
    void reset();

private:
    struct Session;

    std::optional<ProcessResult> answer(const std::string& script);
    std::optional<std::string> chooseMenuItem(const std::string& menuTitle, const std::string& item);
    bool knownMenuTitle(const std::string& title, const char* key);
    bool startSession(std::string& error);
    void runSession(const std::shared_ptr<Session>& session);
    void endSession(const std::shared_ptr<Session>& session);
    void setStatus(const std::function<void(Status&)>& change);
    void joinFinished();

    SimScripts& scripts_;
    InMemoryDnsRegistrar& registrar_;
    SimDisplays& displays_;
    SimAudio& audio_;
    std::function<std::filesystem::path(const std::string&)> systemPath_;

    std::mutex mutex_;
    std::condition_variable changed_;
    Mode mode_ = Mode::Present;
    bool menuShown_ = true;
    Status status_;
    std::shared_ptr<Session> session_;
    std::vector<std::thread> threads_;
    int answerToken_ = 0;
};

}  // namespace os::sim
