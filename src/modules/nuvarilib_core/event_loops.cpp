#include "event_loops.h"

#include <exception>
#include <memory>

#include "global.h"
#include "status.h"
#include "trace/trace.h"

void NuvariCore_RunEventLoop(boost::asio::io_context& loop, const char* name) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& e) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "%s handler exception: %s", name, e.what());
        } catch (...) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "%s handler exception", name);
        }
        if (loop.stopped()) return;
    }
}

void NuvariCore_Socket_CompletionDispatcherThread() {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "==>");
    NuvariCore_RunEventLoop(Global.Loops.IoService, "IoService");
    --Global.Loops.DispatcherThreadCount;
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_TRACE, 0, "<==");
}

long NuvariCore_StartDispatcher(boost::asio::io_context& loop, std::unique_ptr<IoWorkGuard>& work,
                                std::atomic<bool>& served, void (*body)(), const char* name) {
    auto& loops = Global.Loops;
    try {
        // Reset here rather than on the new thread: a stop that comes before the
        // thread gets going must not be undone by it.
        loop.restart();
        work = std::make_unique<IoWorkGuard>(loop.get_executor());
    } catch (const std::exception& e) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "%s work guard allocation fail: %s", name, e.what());
        return NUVARI_ERR_GENERAL;
    }
    ++loops.DispatcherThreadCount;
    served = true;
    if (!loops.DispatcherThreads.create_thread(body)) {
        served = false;
        --loops.DispatcherThreadCount;
        work.reset();
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "%s dispatcher start fail", name);
        return NUVARI_ERR_GENERAL;
    }
    return NUVARI_OK;
}

long NuvariCore_StartCompletionDispatcher() {
    auto& loops = Global.Loops;
    return NuvariCore_StartDispatcher(loops.IoService, loops.IoServiceWork, loops.IoServiceServed,
                                      NuvariCore_Socket_CompletionDispatcherThread, "IoService");
}

namespace {

// Runs, on the calling thread, what the stopped loop still holds ready: the
// closes posted just before the stop and the completions they caused. Left in
// the loop, they would run only after the next start and act on sessions of
// the time before.
void drain(boost::asio::io_context& loop, const char* name) {
    for (int round = 0; round < 1000; ++round) {
        try {
            loop.restart();
            loop.poll();
            return;
        } catch (const std::exception& e) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "%s handler exception: %s", name, e.what());
        } catch (...) {
            NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "%s handler exception", name);
        }
    }
}

}  // namespace

void NuvariCore_StopEventLoops() {
    auto& loops = Global.Loops;
    loops.IoService.stop();
    loops.IoServiceWork.reset();
    loops.UsbIoService.stop();
    loops.UsbIoServiceWork.reset();
    loops.DispatcherThreads.join_all();
    loops.IoServiceServed = false;
    loops.UsbIoServiceServed = false;
    drain(loops.IoService, "IoService");
    drain(loops.UsbIoService, "UsbIoService");
}
