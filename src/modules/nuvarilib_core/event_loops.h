// The engine's two event loops: IoService, run by the completion dispatcher,
// serves the Wi-Fi ports, the discovery socket and every data connection;
// UsbIoService, run by the USB dispatcher, the USB control connections. Both
// can be stopped and started again (sleep and wake).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "global.h"

// Body of the completion dispatcher thread: runs IoService until it is stopped.
void NuvariCore_Socket_CompletionDispatcherThread();
// Runs loop until it is stopped. An exception that escapes a handler is traced
// and the loop goes on, so no exception ever leaves a dispatcher thread.
void NuvariCore_RunEventLoop(boost::asio::io_context& loop, const char* name);

// Keeps loop alive with its work guard and starts body, the loop's
// dispatcher, in DispatcherThreads; served is set while it serves the loop.
// 0, or -1 when no thread could be started.
long NuvariCore_StartDispatcher(boost::asio::io_context& loop, std::unique_ptr<IoWorkGuard>& work,
                                std::atomic<bool>& served, void (*body)(), const char* name);
// Keeps IoService alive with its work guard and starts the completion
// dispatcher in DispatcherThreads; 0, or -1 when no thread could be started.
long NuvariCore_StartCompletionDispatcher();
// Stops both loops, drops both work guards and joins every dispatcher thread,
// then runs on the calling thread what the loops still held ready (closes
// posted before the stop and their completions): afterwards no completion
// handler runs until the next start.
void NuvariCore_StopEventLoops();
