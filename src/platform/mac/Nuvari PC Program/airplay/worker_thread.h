// The receiver's worker thread: one run loop on which every listener,
// connection, request, reply and receiver notification runs, one at a time.
// It lives as long as its owner.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>

class AirPlayWorkerThread {
public:
    AirPlayWorkerThread();
    ~AirPlayWorkerThread();  // stops the loop and joins the thread
    AirPlayWorkerThread(const AirPlayWorkerThread&) = delete;
    AirPlayWorkerThread& operator=(const AirPlayWorkerThread&) = delete;

    boost::asio::io_context& io() { return io_; }
    bool is_worker_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Runs work on the worker thread and returns when it is done; at once when
    // the caller is the worker thread. false (work not run) once stopped.
    bool run_sync(const std::function<void()>& work);
    void stop();

private:
    void worker_thread();

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};
