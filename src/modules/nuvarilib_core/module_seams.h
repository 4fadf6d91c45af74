// Where the sessions' common code hands work to the links that are built as
// modules of their own (the Android link and the Internet link): the core
// calls these without including the links' headers. Each function is defined
// by its link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "display_list.h"
#include "display_thread.h"
#include "protocol.h"
#include "virtual_display.h"

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;
struct _DISP_INFO;

// ---- Android link ----

// Removes the adb forwarding of the connection's local port (nothing for port
// 0) and clears the port, so that the forwarding is removed once; 0 or -1.
long NuvariCore_Adb_RemoveForwarding(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                     const std::string& usbDeviceId);

// ---- Internet link ----

// Ends an Internet session (its streams and read threads).
void NuvariCore_Google_ClientContext_Disconnect(const std::shared_ptr<_CLIENT_CONTEXT>& session);
// The same, while the tunnel is one of the session's pair; a later pair is
// another device's, and left alone.
void NuvariCore_Google_ClientContext_DisconnectPair(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                    const std::shared_ptr<_CLIENT_TCP_CONNECTION>& tunnel);
// Writes on tunnel stream index of the signed-in session.
void NuvariCore_Google_StreamWrite(int index, const uint8_t* data, int length);
// A START on an Internet tunnel stream: the session becomes connected while
// the pair of tunnels that connection belongs to is still the session's; false,
// and nothing changed, once that pair has ended.
bool NuvariCore_Google_StartOnPair(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                   const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection);
