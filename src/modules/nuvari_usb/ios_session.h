// The iOS link's side of a device session: the monitoring thread that opens the
// device's control port through the multiplexing service, and the opening of
// each data port the device asks for, every one through a service connection
// of its own. The control port's requests and replies are usb_control_port's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "protocol.h"
#include "usb_control_port.h"

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;

extern const UsbControlLink kIosControlLink;

long NuvariCore_USB_PrepareAppleDevice();
void NuvariCore_iTunes_USBC_MonitoringThread(std::shared_ptr<_CLIENT_CONTEXT> session);
// 0 opened, 5 already open, negative on failure. With running (the
// monitoring thread's run flag), a stop ends the opening's pause at once.
long NuvariCore_iTunes_OpenUSBCPort(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                    const std::atomic<uint8_t>* running = nullptr);
long NuvariCore_iTunes_ReadAsyncUSBCPort(const std::shared_ptr<_CLIENT_CONTEXT>& session);
// Opens one data port the device asked for; 0, or -1 with its slot freed.
long NuvariCore_iTunes_ConnectMirvelCPort(CLIENT_SOCKET_TYPE type, uint32_t port,
                                          const std::shared_ptr<_CLIENT_CONTEXT>& session);
long NuvariCore_iTunes_MirvelPortMuxdConnectionNew(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                   std::shared_ptr<_CLIENT_TCP_CONNECTION>& out,
                                                   CLIENT_SOCKET_TYPE type);
