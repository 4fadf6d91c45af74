// Trace helpers of the receiver: its lines go to area GENERAL, flagged for the
// log file; binary bytes are shown as bounded hexadecimal, never raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "trace/trace.h"

#define AIRPLAY_TRACE(level, ...) NV_TRACE(DBG_AREA_GENERAL, level, 1, __VA_ARGS__)

// "0a1b2c..." of at most max_bytes bytes, with the full count when cut short.
std::string airplay_hex_preview(const uint8_t* bytes, size_t length, size_t max_bytes = 64);
