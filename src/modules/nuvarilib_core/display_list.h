// The engine's system information: the display list with its lock, the size of
// the whole desktop, the system's platform and version bytes and the capability
// byte reported to devices.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct _DISP_INFO;

// os_extra bits.
enum : uint8_t {
    MIRVEL_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT = 0x01,  // below 10.13 without the virtual display driver
    MIRVEL_SRV_OS_EXTRA_ALWAYS = 0x1C,              // 0x04, 0x08 and 0x10
    MIRVEL_SRV_OS_EXTRA_HIGH_SIERRA = 0x20,         // macOS 10.13 or later
};

struct _SYS_INFO {
    std::vector<std::shared_ptr<_DISP_INFO>> DisplayList;
    std::mutex DisplayListLock;  // guards every read and change of DisplayList
    // Read by the request processor, the links and the input while a rebuild writes them.
    std::atomic<uint16_t> TotalWidth{0};  // the whole desktop in points
    std::atomic<uint16_t> TotalHeight{0};
    std::atomic<uint8_t> platform{0};  // 1 = macOS
    std::atomic<uint8_t> major{0};
    std::atomic<uint8_t> minor{0};
    std::atomic<uint8_t> os_extra{0};
};

// The engine's one system information record.
extern _SYS_INFO SystemInfo;

// Computes os_extra from the system version and the virtual display driver's connection; 0.
long NuvariCore_Display_SetOSExtra();
