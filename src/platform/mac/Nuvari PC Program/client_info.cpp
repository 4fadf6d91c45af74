/*
 * Turns the record's counted UTF-16 device name into UTF-8, first cutting a length beyond the
 * field so that the read stays inside the array.
 */
#include "client_info.h"

#include <algorithm>

#include "os/text_encoding.h"
#include "trace/trace.h"

std::string deviceNameOf(const _NUVARI_UI_REQUEST_CLIENT_INFO& info) {
    uint32_t length = info.DeviceInfo.DeviceNameLength;
    if (length > NUVARI_DEVICE_NAME_MAX) {
        DbgOut(DBG_AREA_UI, DBG_LEVEL_WARN, __FUNCTION__, __LINE__, 1, "device name length %u cut to %d",
               length, NUVARI_DEVICE_NAME_MAX);
        length = NUVARI_DEVICE_NAME_MAX;
    }
    return os::utf8FromUtf16(info.DeviceInfo.DeviceName, length);
}
