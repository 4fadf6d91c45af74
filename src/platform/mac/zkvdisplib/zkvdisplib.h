/* The engine's client of the virtual display driver: it finds the driver's
   service, opens a connection to its user client and switches the virtual
   display on and off, reads its state and lists its modes. Each function works
   on the connection handle it is given; handle 0 means no connection. */
#ifndef ZKVDISPLIB_H
#define ZKVDISPLIB_H

#include <stdint.h>

#include "nuvarilib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum __ZKVDISP_ERROR {
    ZKVDISP_SUCCESS = 0,
    ZKVDISP_ERROR_GENERAL = -1,
    ZKVDISP_ERROR_NO_HANDLE = -2,
    ZKVDISP_ERROR_DRIVER_CALL = -3,
    ZKVDISP_ERROR_NOT_ENABLED = -5
} ZKVDISP_ERROR;

/* A connection to the driver's user client for the calling process; 0 when the
   driver is missing or refuses the connection. */
NUVARI_EXPORT uint32_t ZKVDispOpenDevice(void);
/* The system's close result; -2 for handle 0. */
NUVARI_EXPORT int ZKVDispCloseDevice(uint32_t handle);
/* Switches the virtual display on in the mode of that size (a HiDPI mode when
   hidpi is non-zero), or in the driver's default mode when none has that size:
   0, -2, -3, or the driver's status of the switch-on call. */
NUVARI_EXPORT int ZKVDispEnable(uint32_t handle, uint32_t width, uint32_t height, uint32_t hidpi);
/* Switches the virtual display off when it is on: 0, -2, -3, or the driver's
   status of the switch-off call. */
NUVARI_EXPORT int ZKVDispDisable(uint32_t handle);
NUVARI_EXPORT int ZKVDispGetModeCount(uint32_t handle, uint32_t* count);
/* Mode numbers count from 1; hidpi is 0 or 1. */
NUVARI_EXPORT int ZKVDispGetModeInfo(uint32_t handle, uint32_t mode, uint32_t* width, uint32_t* height,
                                     uint32_t* hidpi);
/* The mode the virtual display runs in; -5 (outputs untouched) when it is off. */
NUVARI_EXPORT int ZKVDispGetCurrentMode2(uint32_t handle, uint32_t* mode, uint32_t* width, uint32_t* height,
                                         uint32_t* hidpi);

/* Sets the mode of that size on any display (a HiDPI mode of half the size in
   points when hidpi > 0, else an ordinary one): 0 when a mode was set, -1 when
   none matched. The handle is not used. */
NUVARI_EXPORT int ZKVDispChangeRes(uint32_t handle, uint32_t width, uint32_t height, int hidpi, uint32_t displayId);

#ifdef __cplusplus
}
#endif

#endif
