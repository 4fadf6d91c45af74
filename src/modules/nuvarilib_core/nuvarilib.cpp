#include "nuvarilib.h"

extern "C" NUVARI_EXPORT void NuvariLibDebugParameter2(const char* project, const char* logDir,
                                                       const char* logName, uint64_t area, uint64_t consoleLevel,
                                                       uint64_t fileLevel, uint64_t limit) {
    DlSetDebugParameter2(project, logDir, logName, area, consoleLevel, fileLevel, limit);
}
