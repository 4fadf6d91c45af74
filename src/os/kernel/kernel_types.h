// Basic types and result codes of the kernel services that drivers are built
// on. Results are 32-bit codes: 0 for success, 0xE00002xx for the common
// failures, so the same numbers reach user space unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int8_t SInt8;
typedef int16_t SInt16;
typedef int32_t SInt32;
typedef int64_t SInt64;

typedef int IOReturn;
typedef UInt32 IOOptionBits;
typedef UInt32 IOItemCount;
typedef UInt64 IOByteCount;
typedef SInt32 IOIndex;
typedef UInt32 IOSelect;
typedef UInt64 IOVirtualAddress;
typedef UInt32 IOFixed1616;

// The task a user client serves: the simulated Mac numbers its processes.
typedef UInt32 task_t;

constexpr IOReturn ioReturnCode(UInt32 code) {
    return static_cast<IOReturn>(0xE0000000u | code);
}

constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = ioReturnCode(0x2BC);
constexpr IOReturn kIOReturnNoMemory = ioReturnCode(0x2BD);
constexpr IOReturn kIOReturnNoResources = ioReturnCode(0x2BE);
constexpr IOReturn kIOReturnNoDevice = ioReturnCode(0x2C0);
constexpr IOReturn kIOReturnBadArgument = ioReturnCode(0x2C2);
constexpr IOReturn kIOReturnUnsupported = ioReturnCode(0x2C7);
constexpr IOReturn kIOReturnNotOpen = ioReturnCode(0x2CD);
constexpr IOReturn kIOReturnNotReady = ioReturnCode(0x2D8);
constexpr IOReturn kIOReturnUnsupportedMode = ioReturnCode(0x2E6);
constexpr IOReturn kIOReturnNotFound = ioReturnCode(0x2F0);

// Four-character codes are 32-bit values with the first character in the most
// significant byte.
constexpr UInt32 fourCharCode(const char (&code)[5]) {
    return (UInt32(UInt8(code[0])) << 24) | (UInt32(UInt8(code[1])) << 16) | (UInt32(UInt8(code[2])) << 8) |
           UInt32(UInt8(code[3]));
}

// Directions of a memory descriptor.
constexpr IOOptionBits kIODirectionIn = 0x1;
constexpr IOOptionBits kIODirectionOut = 0x2;
constexpr IOOptionBits kIODirectionInOut = kIODirectionIn | kIODirectionOut;

// A user-space port and the reference a user client may send back to it.
typedef UInt32 mach_port_t;
typedef UInt64 io_user_reference_t;
