// Time limits on what a peer on the network may hold without taking part: a
// Wi-Fi connection that does not become part of a session, a session that is
// not confirmed, a session whose device stops answering keep-alives, and the
// codes whose check waits because their address guessed before, and the
// connections a device keeps after its STOP (session_end.h). One pass a
// second runs on the keep-alive thread; times come from os::Clock.
#pragma once

#include <chrono>
#include <cstdint>

// A time stamp that has not been taken.
inline constexpr int64_t kNever = INT64_MIN;

// How long accepted connections may wait for the rest of their device's ports.
inline constexpr std::chrono::seconds kHandshakeTimeLimit{10};
// How long a keep-alive may go without any packet from the device after it.
inline constexpr std::chrono::seconds kKeepAliveTimeLimit{20};

// Now on the system's clock, as a time stamp for the members above.
int64_t NuvariCore_Watch_Now();
// A duration as a difference of such time stamps.
int64_t NuvariCore_Watch_Ticks(std::chrono::nanoseconds duration);

// Closes whatever has passed its limit and runs the code checks that are due;
// the iOS link settles its listen connection here too.
void NuvariCore_Socket_WatchPass();
