// The running system as the engine sees it: its version and the version tests
// that switch behaviour, the Mac's name as devices are shown it, and the trace
// options kept in the user defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct _SYS_INFO;

// Major and minor version of the running system (10 and 13 for 10.13.6), also
// returned as "%d.%d". Read afresh on every call.
std::string getOSVersionInfo(long& major, long& minor);
// Major and minor as the version text gives them; false when the text has no
// "Version" word (both numbers are then taken from the whole text).
bool NuvariCore_ParseOSVersion(const std::string& versionText, long& major, long& minor);

// Fills the platform and version bytes and the os_extra byte: 0; -1 when the
// version text has no "Version" word (nothing stored); 1 for a null argument.
long NuvariCore_Get_MacosSystemInfo(_SYS_INFO* info);

bool NuvariCore_isHighSierraOrGreater();  // 10.13 and later
bool NuvariCore_isMojaveOrGreater();      // 10.14 and later

// The first 32 bytes of the Mac's name in UTF-16LE, zero bytes after a shorter name.
void NuvariCore_Get_MacName(uint8_t out[32]);
// min(len, its length) bytes of the Mac's name in UTF-8; no terminator is written.
void NuvariCore_Get_MacNameA(uint8_t* dst, int len);

// The trace options "log_area", "log_level_console" and "log_level_file" of the
// user defaults; true (and all three stored) only when all three exist.
bool NuvariCore_GetDebugOptionMac(uint64_t& area, uint64_t& consoleLevel, uint64_t& fileLevel);

// How long a Wi-Fi session may stay unconfirmed: the user default
// "confirmation_time_limit" in seconds when it is a positive integer, else 30 s.
std::chrono::seconds NuvariCore_GetConfirmationTimeLimitMac();
inline constexpr std::chrono::seconds kDefaultConfirmationTimeLimit{30};

// The integer value of a text: leading blanks, a sign and digits; 0 without digits.
long NuvariCore_IntegerValue(const std::string& text);
