// The end of a device's session, the same on every link. Whichever path sees
// the end first (the device's STOP, a lost connection or tunnel, its device
// gone from the USB bus, the end of the Internet link, sign-out,
// disconnect-all, the engine's clean-up), the steps the Mac owes its user run
// once for that end: nothing the device held stays held, sound capture stops,
// the extended display goes once nobody is left and the Wi-Fi ports open again
// while there is room. A session that becomes ready again (a USB device's
// ports reopened, an Internet client's next pair of tunnels) ends anew.
//
// A device that sent STOP keeps its connections until it closes them: nothing
// on them counts any more, but closing them at once would cut off a device
// that reads the STOP's answer and then lets go. One that keeps them past the
// limit has them closed by the Mac.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct _CLIENT_CONTEXT;

// How long a device may keep its connections after its STOP.
inline constexpr std::chrono::seconds kStoppedConnectionsTimeLimit{10};

// The end steps of the session, once per end. The caller has set its state
// and taken it off the list where its link does, so that the steps count the
// devices left without it. The display and the Wi-Fi ports are seen to on a
// clean-up thread (the display waits for the system and for any display
// operation under way), which NuvariCore_Session_JoinEndThreads waits for; the
// rest is done before this returns. Safe under the packet lock and the
// client-list lock.
void NuvariCore_Session_RunEndSteps(const std::shared_ptr<_CLIENT_CONTEXT>& session);

// Waits until the clean-up threads of every end so far have finished. No
// engine lock may be held: they take the display-operation and list locks.
void NuvariCore_Session_JoinEndThreads();

// The session's device sent STOP: its connections (an Internet client's pair
// of tunnels) are watched until the device closes them or the limit passes.
void NuvariCore_Session_WatchStopped(const std::shared_ptr<_CLIENT_CONTEXT>& session);

// From the watch pass: closes the connections that stopped devices still keep
// past the limit, and forgets those that were closed.
void NuvariCore_Session_CloseWhatStoppedDevicesKeep(int64_t now);

// Makes room for a device's next Wi-Fi connection: the oldest stopped Wi-Fi
// session whose device still keeps connections (from peer, unless it is
// empty) has them closed and taken off the connection list at once. false
// when there is none. Called on the main event loop's thread.
bool NuvariCore_Session_CloseOldestStopped(const std::string& peer);

// Forgets every stopped session watched; the engine's clean-up closes their
// connections with all others.
void NuvariCore_Session_ForgetStopped();
