// Sockets that belong to one event loop. An asio socket object must not be
// used by two threads at once, and its completions run on the loop's thread,
// so every operation on a LoopSocket runs there: a close asked for on any
// other thread is posted to the loop, and work that needs an answer (opening
// the listening ports) is run there and waited for a bounded time.
#pragma once

// clang-format off
#include <utility>  // asio 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
// clang-format on

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

template <class Socket>
struct LoopSocket {
    explicit LoopSocket(boost::asio::io_context& owner) : loop(owner), socket(owner) {}
    LoopSocket(const LoopSocket&) = delete;
    LoopSocket& operator=(const LoopSocket&) = delete;

    boost::asio::io_context& loop;
    Socket socket;
    // Set on the loop's thread once the descriptor is open; cleared by whoever
    // asks for the close first. Any thread may read it, unlike the socket.
    std::atomic<bool> open{false};
};

using TcpSocket = LoopSocket<boost::asio::ip::tcp::socket>;
using StreamSocket = LoopSocket<boost::asio::local::stream_protocol::socket>;
using UdpSocket = LoopSocket<boost::asio::ip::udp::socket>;
// A listening port; acceptPending is touched on the loop's thread only.
struct TcpAcceptor : LoopSocket<boost::asio::ip::tcp::acceptor> {
    using LoopSocket::LoopSocket;
    bool acceptPending = false;
};

// Whether a thread serves loop now (for the engine's loops, their dispatcher).
bool NuvariCore_Loop_IsServed(boost::asio::io_context& loop);

// True when work on loop's sockets may run on this thread now: the thread is
// the one running loop, or no thread serves the loop at the moment.
bool NuvariCore_Loop_IsOwnThread(boost::asio::io_context& loop);

// Runs fn on loop's thread: at once when this thread may use the loop's
// sockets, otherwise posted. Never waits.
void NuvariCore_Loop_Run(boost::asio::io_context& loop, std::function<void()> fn);

// Runs fn on loop's thread and returns its result; posted and waited for at
// most timeout when called from another thread. Gives timeoutResult when the
// loop did not get to it in time (fn then still runs later).
long NuvariCore_Loop_Call(boost::asio::io_context& loop, std::function<long()> fn, std::chrono::milliseconds timeout,
                          long timeoutResult);
