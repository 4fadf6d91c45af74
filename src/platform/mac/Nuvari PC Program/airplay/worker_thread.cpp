#include "worker_thread.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <future>

#include "trace/trace.h"

AirPlayWorkerThread::AirPlayWorkerThread() : work_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { worker_thread(); });
}

AirPlayWorkerThread::~AirPlayWorkerThread() {
    stop();
}

void AirPlayWorkerThread::worker_thread() {
    NV_TRACE(DBG_AREA_UI, DBG_LEVEL_INFO, 1, "==>");
    for (;;) {
        try {
            io_.run();
            break;
        } catch (const std::exception& e) {
            // One failed event must not end the loop that serves all the others.
            NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "event failed: %s", e.what());
        }
    }
    NV_TRACE(DBG_AREA_UI, DBG_LEVEL_TRACE, 1, "runloop stopped");
    NV_TRACE(DBG_AREA_UI, DBG_LEVEL_INFO, 1, "<==");
}

bool AirPlayWorkerThread::run_sync(const std::function<void()>& work) {
    if (is_worker_thread()) {
        work();
        return true;
    }
    if (io_.stopped() || !thread_.joinable()) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    boost::asio::post(io_, [work, done] {
        work();
        done->set_value(true);
    });
    // Work still queued when the loop stops is destroyed unrun: the promise then breaks.
    try {
        return result.get();
    } catch (const std::future_error&) {
        return false;
    }
}

void AirPlayWorkerThread::stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    if (is_worker_thread()) {
        thread_.detach();  // its own last event asked: the loop ends when that event returns
        return;
    }
    thread_.join();
}
