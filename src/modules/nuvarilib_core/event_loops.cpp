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

long NuvariCore_StartCompletionDispatcher() {
    auto& loops = Global.Loops;
    try {
        // Reset here rather than on the new thread: a stop that comes before the
        // thread gets going must not be undone by it.
        loops.IoService.restart();
        loops.IoServiceWork = std::make_unique<IoWorkGuard>(loops.IoService.get_executor());
    } catch (const std::exception& e) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "IoServiceWork allocation fail: %s", e.what());
        return NUVARI_ERR_GENERAL;
    }
    ++loops.DispatcherThreadCount;
    loops.IoServiceServed = true;
    if (!loops.DispatcherThreads.create_thread(NuvariCore_Socket_CompletionDispatcherThread)) {
        loops.IoServiceServed = false;
        --loops.DispatcherThreadCount;
        loops.IoServiceWork.reset();
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_CompletionDispatcherThread start fail");
        return NUVARI_ERR_GENERAL;
    }
    return NUVARI_OK;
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
