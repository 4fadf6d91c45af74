#include "display_list.h"

#include "global.h"
#include "platform/mac/nuvarilib/mac_system_info.h"
#include "status.h"
#include "trace/trace.h"

_SYS_INFO SystemInfo;

long NuvariCore_Display_SetOSExtra() {
    uint8_t extra = 0;
    if (NuvariCore_isHighSierraOrGreater()) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1, "10.13+ does not uses display driver");
        extra |= MIRVEL_SRV_OS_EXTRA_HIGH_SIERRA;
    } else if (Global.Driver.DeviceHandle == 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1,
                 "Global.DeviceHandle == IO_OBJECT_NULL. Set MIRVEL_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT.");
        extra |= MIRVEL_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT;
    }
    extra |= MIRVEL_SRV_OS_EXTRA_ALWAYS;
    SystemInfo.os_extra = extra;
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "OS_extra: 0x%x", extra);
    return NUVARI_OK;
}
