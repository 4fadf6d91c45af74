// The Android link's side of a device session: the monitoring thread that
// opens (and keeps alive) the device's control port, the adb forwardings every
// connection runs over, and the opening of each data port the device asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol.h"
#include "usb_control_port.h"

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;

extern const UsbControlLink kAdbControlLink;

// The device's port that carries the control connection.
inline constexpr uint32_t kUsbControlPort = 5110;
// The device's screen port, whose socket gets the larger send buffer.
inline constexpr uint32_t kUsbScreenPort = 5113;
// Socket buffers and receive rings of adb-linked connections.
inline constexpr int32_t kAdbSocketBufferSize = 1048576;

void NuvariCore_Adb_USBC_MonitoringThread(std::shared_ptr<_CLIENT_CONTEXT> session);
// 0 opened, 5 already open, negative on failure.
long NuvariCore_Adb_OpenUSBCPort(const std::shared_ptr<_CLIENT_CONTEXT>& session);
long NuvariCore_Adb_ReadAsyncUSBCPort(const std::shared_ptr<_CLIENT_CONTEXT>& session);
int NuvariCore_Adb_SendKeepAlive(const std::shared_ptr<_CLIENT_CONTEXT>& session);

// A TCP connection for an adb forwarding, on UsbIoService or IoService, not
// connected; 0, -1 or -10 (out unchanged on failure).
long NuvariCore_Adb_ConnectionNew(std::shared_ptr<_CLIENT_TCP_CONNECTION>& out, bool onUsbLoop);
// Forwards a new local port to the device's remotePort and points the
// connection at it; 0, -1 or -10.
long NuvariCore_Adb_SetForwarding(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                  const std::string& serial, uint32_t remotePort);
// Removes the connection's forwarding (nothing for local port 0); 0 or -1.
long NuvariCore_Adb_RemoveForwarding(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                     const std::string& serial);
// The local port of a new forwarding: one the system reported free, else
// one from 49152 to 65534.
int32_t NuvariCore_Adb_ChooseLocalPort();

// Opens one data port the device asked for; 0, or -1 after freeing the slot,
// closing the socket and removing the forwarding.
long NuvariCore_Adb_ConnectMirvelCPort(CLIENT_SOCKET_TYPE type, uint32_t port,
                                       const std::shared_ptr<_CLIENT_CONTEXT>& session);
// Makes the data-port connection in the session's slot for type and hands
// back a second reference; 0 or -1.
long NuvariCore_Adb_MirvelPortConnectionNew(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                            std::shared_ptr<_CLIENT_TCP_CONNECTION>& out, CLIENT_SOCKET_TYPE type);
