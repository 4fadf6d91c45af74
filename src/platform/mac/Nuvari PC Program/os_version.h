// The running system's version, read from its human-readable version text.
#pragma once

#include <cstdint>
#include <string>

// Fills major and minor with the running system's version and returns "%d.%d".
std::string getOSVersionInfo(int64_t* major, int64_t* minor);
// The same reading of any version text ("Version 10.13.6 (Build 17G65)").
std::string parseOSVersionText(const std::string& text, int64_t* major, int64_t* minor);

bool isHighSierraOrGreater();  // 10.13 and later
bool isMojaveOrGreater();      // 10.14 and later
bool isCatalinaOrGreater();    // 10.15 and later
// The settings-store switch: true from 10.14 on, despite its name.
bool NuvariCore_isCatalinaOrGreater();
