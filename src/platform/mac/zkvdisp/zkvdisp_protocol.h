// What the virtual display driver and its user-space clients share: the
// service's class name, the user client's method numbers, the mode record and
// the memory types. The mode record crosses the kernel boundary, so its layout
// is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#define ZKVDISP_SERVICE_CLASS "zkvdisp"

enum ZKVDISP_METHOD : uint32_t {
    kZKVDispStartFramebuffer = 0,  // scalar in: mode ID
    kZKVDispStopFramebuffer = 1,
    kZKVDispCheckFramebufferState = 2,  // structure out: u32 mode ID while connected, else 0
    kZKVDispUpdateMemory = 3,
    kZKVDispGetModeCount = 4,    // structure out: u32 count
    kZKVDispGetModeInfo = 5,     // scalar in: mode ID; structure out: ZKVDISP_MODE_INFO
    kZKVDispGetCurrentMode = 6,  // structure out: u32 mode ID
    kZKVDispSetAccelerator = 7,
    kZKVDispMethodCount = 8
};

typedef struct __ZKVDISP_MODE_INFO {
    uint8_t reserved[32];  // neither side uses these
    uint32_t width;
    uint32_t height;
    uint32_t flags;
} ZKVDISP_MODE_INFO;

static_assert(sizeof(ZKVDISP_MODE_INFO) == 44);
static_assert(offsetof(ZKVDISP_MODE_INFO, width) == 32);
static_assert(offsetof(ZKVDISP_MODE_INFO, height) == 36);
static_assert(offsetof(ZKVDISP_MODE_INFO, flags) == 40);

// Mode flags as the engine reads them; the driver passes every flag through.
constexpr uint32_t ZKVDISP_MODE_FLAG_DEFAULT = 0x00000004;
constexpr uint32_t ZKVDISP_MODE_FLAG_HIDPI = 0x00800000;

// Memory a client can map.
enum ZKVDISP_MEMORY_TYPE : uint32_t {
    kZKVDispMemoryRGBCopy = 0,  // the packed RGB copy of the current frame
    kZKVDispMemoryAuxiliary = 1,
    kZKVDispMemoryAperture = 2,  // the current mode's pixels
};
