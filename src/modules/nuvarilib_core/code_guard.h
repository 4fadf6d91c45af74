// Guessing the auto-connect code: a session that sends a few wrong codes is
// closed, and once an address has guessed wrong that often, each further code
// from it waits a growing time before it is checked. An address that never
// failed is checked at once; a right code forgives its address.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Wrong codes a session may send; the last of them closes it.
inline constexpr int kWrongCodesPerSession = 3;
// The longest wait before a code from an address is checked.
inline constexpr std::chrono::seconds kLongestCodeWait{60};

// When a code from the address may be checked (an os::Clock time stamp);
// kNever when at once.
int64_t NuvariCore_CodeGuard_CheckTime(const std::string& address);
void NuvariCore_CodeGuard_WrongCode(const std::string& address);
void NuvariCore_CodeGuard_RightCode(const std::string& address);
// Forgets every address: each start of the engine begins afresh.
void NuvariCore_CodeGuard_Reset();
