// What the control and data sockets share: a listener on the loopback
// addresses, one current connection with its read loop, and a write queue.
// Everything but is_connected runs on the worker thread's run loop.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class AirPlayStreamListener {
public:
    // One read takes at most this many bytes.
    static constexpr size_t kReadBufferLength = 131072;
    // Replies a peer leaves unread beyond this end its connection.
    static constexpr size_t kMaxQueuedBytes = 4u << 20;

    AirPlayStreamListener(const AirPlayStreamListener&) = delete;
    AirPlayStreamListener& operator=(const AirPlayStreamListener&) = delete;
    virtual ~AirPlayStreamListener();

    // Listens on 127.0.0.1 and ::1 (where the system has it) on port, or on a
    // free port for 0; a listener already there is stopped first. 0 or -1.
    int start_listen(int port);
    void stop_listen();
    // Takes over an accepted connection: the current one, or per class an extra one.
    void accept(boost::asio::ip::tcp::socket socket);
    // Closes the current connection and drops what waits to be written; the listener stays.
    void close();
    bool is_connected() const { return m_istream_connected && m_ostream_connected; }
    int get_listen_port() const { return m_listen_socket_port; }

protected:
    // control: the listener's traces name it the control port; otherwise the data port.
    AirPlayStreamListener(boost::asio::io_context& io, bool control);

    // Bytes read from the current connection.
    virtual void handle_read(const uint8_t* bytes, size_t length) = 0;
    // A connection came while one is current.
    virtual void accept_another(boost::asio::ip::tcp::socket socket) = 0;
    // A connection became the current one.
    virtual void connection_opened() {}
    // The current connection failed or ended (not by close).
    virtual void connection_lost() {}
    // close() is done with the current connection.
    virtual void connection_closed() {}

    // Writes at once what the connection takes, queues the rest in order.
    void write_packet(const uint8_t* bytes, size_t length);
    // Ends the current connection as a failure would.
    void end_connection();

    boost::asio::io_context& io_;

private:
    struct Connection;
    struct Listener;

    void accept_next(const std::shared_ptr<Listener>& listener, boost::asio::ip::tcp::acceptor& acceptor);
    void read_next(const std::shared_ptr<Connection>& connection);
    void on_read(const std::shared_ptr<Connection>& connection, const boost::system::error_code& error, size_t length);
    void wait_writable(const std::shared_ptr<Connection>& connection);
    bool flush(const std::shared_ptr<Connection>& connection);
    void lose(const std::shared_ptr<Connection>& connection, int event_code);

    const bool control_;
    std::shared_ptr<Connection> m_connection;
    std::shared_ptr<Listener> m_listen_socket;
    int m_listen_socket_port = 0;
    bool m_listen_accepted = false;
    std::atomic<bool> m_istream_connected{false};
    std::atomic<bool> m_ostream_connected{false};
};

// A free TCP port on the loopback address, or -1.
int get_unused_tcp_local_port();
