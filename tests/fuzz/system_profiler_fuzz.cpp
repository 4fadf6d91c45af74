// The system profiler's display listing is another program's output, read back
// from a file that anything may have replaced.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/mac/nuvarilib/system_profiler_display.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SYSTEM_PROFILER_DISPLAYS info{};
    const int count = NuvariCore_Display_SP_ParseDisplays(std::string(reinterpret_cast<const char*>(data), size), info);
    if (count > kSystemProfilerDisplayCount) __builtin_trap();
    for (int i = 0; i < count; ++i)
        if (info[i].name[sizeof info[i].name - 1] != 0) __builtin_trap();
    return 0;
}
