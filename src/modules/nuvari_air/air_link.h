// The Wi-Fi link: the discovery responder on UDP port 5111, which answers
// every probe with the Mac's name and system version, and the five listening
// ports 5112 to 5116, whose connections the session assembly groups into
// sessions. All of its sockets live on IoService; the operations below may be
// called on any thread and do their socket work on IoService's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

// clang-format off
#include <utility>
#include <boost/system/error_code.hpp>
// clang-format on

#include "byte_buffers.h"

// How long a caller on another thread waits for the loop to open the ports.
inline constexpr std::chrono::milliseconds kAirLoopTimeout{10000};

// (Re)starts the link: listening ports, then the discovery socket; 0 or the
// failing step's negative result.
long NuvariCore_Air_Init();
// Closes every listening port (waiting for the loop when called elsewhere); 0,
// or -1 when the loop did not get to it in time (the close then still comes).
long NuvariCore_Air_CloseAcceptor();
// The same, asked of the loop and not waited for: for a caller off the loop
// that holds the packet lock, which the loop may be waiting for with the next
// packet it read. Work asked of the loop later (a reopening) comes after it.
void NuvariCore_Air_CloseAcceptorWithoutWaiting();
// Closes and opens the listening ports again; 0 or negative.
long NuvariCore_Air_OpenAcceptor();
long NuvariCore_Air_ListenClientAcceptors();
long NuvariCore_Air_BroadCast_Create();
long NuvariCore_Air_BroadCast_SetAsyncRead();
void NuvariCore_Air_BroadCast_OnRead(std::shared_ptr<uint8_t[]> buffer, size_t bytes,
                                     const boost::system::error_code& error);
void NuvariCore_Air_BroadCast_OnWrite(std::shared_ptr<uint8_t[]> buffer, const boost::system::error_code& error,
                                      size_t bytes);
long NuvariCore_Air_DisconnectBroadcastSocket();
// Traces which program holds a port whose bind failed; 0 or -1.
long NuvariCore_Log_MacosScanBindSocketPort(int32_t port);

// The 38-byte reply to a probe, as the Mac is now.
ByteBuffer NuvariCore_Air_DiscoveryReply();
