// Where sessions hand work to modules that are built separately: the Android
// link, the iOS link and the Internet link. Each function here belongs to its module, which
// provides it; until a module is part of the engine, module_seams.cpp holds a
// stand-in that behaves as the engine does without that module (no session of
// the link exists), and the module replaces the stand-in when it joins (the
// linker reports the pair).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "display_list.h"
#include "display_thread.h"
#include "protocol.h"
#include "virtual_display.h"

struct _CLIENT_CONTEXT;
struct _DISP_INFO;

// ---- Android link ----

// Removes the adb forwarding of a local port (nothing for port 0); 0 or -1.
long NuvariCore_Adb_RemoveForwarding(const std::string& usbDeviceId, uint32_t localPort);

// ---- Internet link ----

// Ends an Internet session (its streams and read threads).
void NuvariCore_Google_ClientContext_Disconnect(const std::shared_ptr<_CLIENT_CONTEXT>& session);
// Writes on tunnel stream index of the signed-in session.
void NuvariCore_Google_StreamWrite(int index, const uint8_t* data, int length);
