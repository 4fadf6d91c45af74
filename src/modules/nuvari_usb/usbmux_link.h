// The iOS link's side of the USB multiplexing service: the one listen
// connection on which the engine hears devices come and go, its connect
// thread, the framing of its events into sessions, the rebuild after its loss,
// and the Connect exchange that turns a fresh service connection into a byte
// stream to one TCP port of one device.
#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "byte_buffers.h"
#include "nuvari_usb/usbmux_messages.h"

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;

// Where the service listens on a Mac.
inline constexpr const char* kMuxdSocketPath = "/var/run/usbmuxd";

// A service connection (local stream socket, not yet connected) on the USB
// event loop or on the main one; 0, -1 when a socket option cannot be set, -20 when
// no socket can be opened, -10 without memory or for a path no local socket takes.
long NuvariCore_iTunes_MuxdConnectionNew(std::shared_ptr<_CLIENT_TCP_CONNECTION>& out, bool useUsbLoop);
// Connects a service connection to the service; false (traced by the caller)
// with the error in ec. A service whose queue of connections stays full is
// waited for 5 s at most, and with running no longer once that flag is cleared.
bool NuvariCore_iTunes_MuxdConnect(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                   boost::system::error_code& ec, const std::atomic<uint8_t>* running = nullptr);

// The connect thread's body: after pauseFirstMs it connects muxd to the
// service, trying again every 500 ms, then listens on it.
void NuvariCore_iTunes_MuxdPortOpen(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& muxd, int32_t pauseFirstMs);
// Makes a new listen connection on the USB event loop and starts its connect
// thread (the one before is stopped first). A start (start-up, wake) may
// always; a rebuild does nothing once the link was stopped. 0, or negative.
long NuvariCore_iTunes_StartListenLink(bool rebuild, int32_t pauseFirstMs);
// Clean-up and sleep: from here on no rebuild starts, and the connect thread ends.
void NuvariCore_iTunes_StopListenLink();
long NuvariCore_iTunes_EnumDevices();
void NuvariCore_iTunes_MuxdOpenThreadCleanUp();
void NuvariCore_iTunes_OnRead(const boost::system::error_code& error, std::shared_ptr<uint8_t[]> buffer, size_t bytes);
long NuvariCore_iTunes_Dispatcher(_USBMUXD_HEADER header, const uint8_t* body, int32_t bodySize);
long NuvariCore_iTunes_ConnectedDeviceEvent(const _USB_INFO& info);
long NuvariCore_iTunes_DisconnectedDeviceEvent(const _USB_INFO& info);
long NuvariCore_iTunes_CleanupDevice(const _USB_INFO& info);
bool NuvariCore_iTunes_IsAppleDeviceConnected();
long NuvariCore_iTunes_ReconnectMuxd();
// Once a second (the engine's watch): a rebuild that has become due, and the
// end of the sessions of devices the rebuilt link's report left out.
void NuvariCore_iTunes_WatchPass();
// The synchronous Connect exchange on a connected service connection: 0, -1
// for a failed exchange, -10 without a buffer, -134 refused by the service.
// With running, the pause before the exchange ends, and the exchange is not
// made (-1), once that flag is cleared.
long NuvariCore_iTunes_SetForwarding(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                     const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                     const std::string& deviceId, uint16_t port,
                                     const std::atomic<uint8_t>* running = nullptr);
void NuvariCore_iTunes_OnWrite(const boost::system::error_code& error, ByteBuffer buffer);
