/* The engine library's exported interface, usable from C and C++. */
#ifndef NUVARILIB_H
#define NUVARILIB_H

#include <stdint.h>

#include "trace/trace.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NUVARI_EXPORT __attribute__((visibility("default")))

/* Trace settings for every later DbgOut; null texts keep what is set, a limit of 0 means 25 MiB. */
NUVARI_EXPORT void NuvariLibDebugParameter2(const char* project, const char* logDir, const char* logName,
                                            uint64_t area, uint64_t consoleLevel, uint64_t fileLevel,
                                            uint64_t limit);

#ifdef __cplusplus
}
#endif

#endif
