/*
 * Gets work onto the thread that runs an event loop. Run and Call first ask whether the calling
 * thread may use the loop's sockets; if so the work runs in place, otherwise it is posted to the
 * loop. Run returns right after posting, while Call waits for a result that the handler leaves in
 * a shared record. Either way, exceptions from the work are traced and go no further.
 */
#include "loop_socket.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "global.h"
#include "os/machine.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// Whether a dispatcher thread serves loop right now. Only the engine's two loops
// have dispatchers; any other loop is served by whoever runs it.
bool served(boost::asio::io_context& loop) {
    // For the engine's two loops a flag decides, since a loop that is not stopped may still have
    // no thread running it; other loops are judged by stopped() alone.
    if (&loop == &Global.Loops.IoService) return Global.Loops.IoServiceServed;
    if (&loop == &Global.Loops.UsbIoService) return Global.Loops.UsbIoServiceServed;
    return !loop.stopped();
}

// Work posted to a loop must not let an exception reach the dispatcher's loop,
// which would abandon the handler's caller half way.
void runGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "loop work exception: %s", e.what());
    } catch (...) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "loop work exception");
    }
}

}  // namespace

bool NuvariCore_Loop_IsServed(boost::asio::io_context& loop) { return served(loop); }

bool NuvariCore_Loop_IsOwnThread(boost::asio::io_context& loop) {
    return loop.get_executor().running_in_this_thread() || !served(loop);
}

void NuvariCore_Loop_Run(boost::asio::io_context& loop, std::function<void()> fn) {
    if (NuvariCore_Loop_IsOwnThread(loop)) {
        runGuarded(fn);
        return;
    }
    try {
        boost::asio::post(loop, [fn = std::move(fn)] { runGuarded(fn); });
    } catch (const std::exception& e) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "post to loop failed: %s", e.what());
    }
}

long NuvariCore_Loop_Call(boost::asio::io_context& loop, std::function<long()> fn, std::chrono::milliseconds timeout,
                          long timeoutResult) {
    if (NuvariCore_Loop_IsOwnThread(loop)) {
        // Stays the result when fn throws, because the assignment below is then never reached.
        long result = NUVARI_ERR_GENERAL;
        runGuarded([&] { result = fn(); });
        return result;
    }
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        long result = NUVARI_ERR_GENERAL;
    };
    // Shared by caller and handler: after a timeout the caller has left, yet the handler still
    // writes here. For the same reason, whatever fn captures must outlive this call.
    std::shared_ptr<Outcome> outcome;
    try {
        outcome = std::make_shared<Outcome>();
        boost::asio::post(loop, [outcome, fn = std::move(fn)] {
            long result = NUVARI_ERR_GENERAL;
            runGuarded([&] { result = fn(); });
            std::lock_guard<std::mutex> g(outcome->mutex);
            outcome->result = result;
            outcome->finished = true;
            outcome->done.notify_all();
        });
    } catch (const std::exception& e) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "post to loop failed: %s", e.what());
        return NUVARI_ERR_GENERAL;
    }
    std::unique_lock<std::mutex> lock(outcome->mutex);
    // The predicate covers a handler that finished before the wait began, whose notification
    // nobody heard.
    if (!os::machine().clock().waitFor(lock, outcome->done, timeout, [&] { return outcome->finished; })) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "event loop did not answer within %lld ms",
                 static_cast<long long>(timeout.count()));
        return timeoutResult;
    }
    return outcome->result;
}
