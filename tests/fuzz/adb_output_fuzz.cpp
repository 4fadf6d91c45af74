// What the adb tool prints for "devices", "forward --list" and "version": bytes
// of another program, with serial numbers that a device chose.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nuvari_usb/adb_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    for (const auto& line : NuvariCore_Adb_ReadDeviceList(output))
        if (line.serial.find('\t') != std::string::npos || line.serial.find('\n') != std::string::npos ||
            line.state.find('\t') != std::string::npos || line.serial.size() + line.state.size() > size)
            __builtin_trap();
    for (const auto& line : NuvariCore_Adb_ReadForwardList(output))
        if (line.serial.empty() || line.local.empty() || line.remote.empty() ||
            line.serial.find(' ') != std::string::npos)
            __builtin_trap();
    if (NuvariCore_Adb_ReadVersion(output).size() > size) __builtin_trap();
    return 0;
}
