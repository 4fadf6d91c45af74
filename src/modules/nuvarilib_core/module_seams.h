// Where sessions hand work to modules that are built separately: the display
// list, the key-state notice, the Android link and the
// Internet link. Each function here belongs to its module, which provides
// it; until a module is part of the engine, module_seams.cpp holds a stand-in
// that behaves as the engine does without that module (no display exists, no
// virtual display is on, no notice is sent), and the module
// replaces the stand-in when it joins (the linker reports the pair).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol.h"
#include "virtual_display.h"  // the virtual display is a module of its own

struct _CLIENT_CONTEXT;
struct _DISP_INFO;

// ---- Display list ----

// Rebuilds the display list; also fills SystemInfo's platform, version and
// capability bytes. 0.
long NuvariCore_Display_UpdateDisplays();
// The entry with that monitor index (100: the whole desktop), or empty.
std::shared_ptr<_DISP_INFO> NuvariCore_Display_Find(uint16_t monitorIndex);
// Whether the entry is the virtual display.
bool NuvariCore_Display_IsVddm(const std::shared_ptr<_DISP_INFO>& display);

// What the request processor reads of an entry.
struct DisplaySummary {
    uint16_t MonitorIndex = 0xFFFF;
    uint16_t Width = 0;   // pixels
    uint16_t Height = 0;  // pixels
    int32_t PositionX = 0;
    int32_t PositionY = 0;
    int32_t BackingScale = 1;
    uint16_t MonitorNameLength = 0;
    uint16_t MonitorName[kDeviceTextUnits] = {};
};
DisplaySummary NuvariCore_Display_Summary(const std::shared_ptr<_DISP_INFO>& display);
// Change detection starts afresh, so that the next frame goes out whole.
void NuvariCore_Display_ResetUnchangedFrameCount(const std::shared_ptr<_DISP_INFO>& display);
// Wakes the entry's display thread.
void NuvariCore_Display_SignalDisplayThread(const std::shared_ptr<_DISP_INFO>& display);
// Makes the entry's display thread end.
void NuvariCore_Display_ExitingDisplayThread(const std::shared_ptr<_DISP_INFO>& display);
// The encoder of the entry follows the screen mode imgQuality.
void NuvariCore_Display_ResetImgQuality(const std::shared_ptr<_DISP_INFO>& display, uint8_t imgQuality);

// ---- Input ----

// The key-state notice to every started session.
void NuvariCore_HID_SendNotification(uint32_t a, uint32_t b, uint32_t c);

// ---- Android link ----

void NuvariCore_Adb_RemoveForwarding(const std::string& usbDeviceId, uint32_t localPort);

// ---- Internet link ----

// Ends an Internet session (its streams and read threads).
void NuvariCore_Google_ClientContext_Disconnect(const std::shared_ptr<_CLIENT_CONTEXT>& session);
// Writes on tunnel stream index of the signed-in session.
void NuvariCore_Google_StreamWrite(int index, const uint8_t* data, int length);
