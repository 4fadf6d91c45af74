// Guessing the auto-connect code: a session that sends a few wrong codes is
// closed, and once an address has guessed wrong that often, each further code
// from it waits a growing time before it is checked. A right code forgives its
// address. Guessers with many addresses meet a budget for the whole network:
// past it, every code waits a few seconds after the last wrong one, which
// slows them without keeping a device that knows its code out for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Wrong codes a session may send; the last of them closes it.
inline constexpr int kWrongCodesPerSession = 3;
// The longest wait before a code from an address is checked.
inline constexpr std::chrono::seconds kLongestCodeWait{60};
// Wrong codes from all addresses together within a minute before every check waits,
// and how long a check then waits after the last wrong code.
inline constexpr int kWrongCodesPerMinute = 10;
inline constexpr std::chrono::seconds kCodeWaitPastBudget{5};

// When a code from the address may be checked (an os::Clock time stamp);
// kNever when at once.
int64_t NuvariCore_CodeGuard_CheckTime(const std::string& address);
void NuvariCore_CodeGuard_WrongCode(const std::string& address);
void NuvariCore_CodeGuard_RightCode(const std::string& address);
// Forgets every address: each start of the engine begins afresh.
void NuvariCore_CodeGuard_Reset();
