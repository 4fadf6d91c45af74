/*
 * Listens on one port of both loopback addresses and serves a single main connection at a time,
 * with further ones handed to accept_another. Received bytes go from accept_next and accept
 * through read_next and on_read to handle_read; outgoing blocks wait in a queue that flush empties
 * as the socket takes them. A failure or the peer's end goes through lose and calls
 * connection_lost, while a deliberate close() calls connection_closed. Handlers still pending
 * share ownership of the listener or connection record and check its flags before they touch this
 * object, which may be gone by then.
 */
#include "stream_listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>

#include "airplay_trace.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// As the stream events were numbered: the error and end events.
constexpr int kEventErrorOccurred = 8;
constexpr int kEventEndEncountered = 16;
// Attempts to find a port free on both loopback addresses.
constexpr int kPortAttempts = 8;

}  // namespace

// Pending reads and waits hold this record by shared pointer, so its buffer and socket outlive the
// object that accepted it. A handler must test owner before it uses it.
struct AirPlayStreamListener::Connection {
    explicit Connection(tcp::socket s, AirPlayStreamListener* o) : socket(std::move(s)), owner(o) {}

    tcp::socket socket;
    std::vector<uint8_t> read_buffer = std::vector<uint8_t>(kReadBufferLength);
    std::deque<std::vector<uint8_t>> m_ostream_write_packets;
    size_t head_written = 0;  // bytes of the first queued block already written
    // Equals the bytes of all queued blocks less head_written, so it counts just what is still to
    // be written.
    size_t queued_bytes = 0;
    // Keeps it to one pending wait for the socket to become writable.
    bool waiting_writable = false;
    bool open = true;
    AirPlayStreamListener* owner;  // null once the owner let go of it
};

// Shared with the accept handlers, which keep both acceptors alive until they have run. Once
// listening is false, they return without touching the owning object.
struct AirPlayStreamListener::Listener {
    explicit Listener(asio::io_context& io) : v4(io), v6(io) {}
    tcp::acceptor v4;
    tcp::acceptor v6;
    bool listening = true;
};

AirPlayStreamListener::AirPlayStreamListener(asio::io_context& io, bool control) : io_(io), control_(control) {}

AirPlayStreamListener::~AirPlayStreamListener() {
    if (m_connection) {
        // The pending handlers run later, after this object is gone; the null owner stops them. No
        // hook is called, since the derived part has already been destroyed.
        m_connection->owner = nullptr;
        boost::system::error_code ignored;
        m_connection->socket.close(ignored);
    }
    if (m_listen_socket) {
        m_listen_socket->listening = false;
        boost::system::error_code ignored;
        m_listen_socket->v4.close(ignored);
        m_listen_socket->v6.close(ignored);
    }
}

// Returns 0 when listening and -1 on failure; port 0 lets the system choose. Restarting leaves an
// existing connection open until the next one accepted replaces it.
int AirPlayStreamListener::start_listen(int port) {
    if (m_listen_socket) {
        AIRPLAY_TRACE(control_ ? DBG_LEVEL_WARN : DBG_LEVEL_TRACE, "listen socket exists, stop it");
        stop_listen();
    }
    if (port < 0 || port > 65535) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "CFSocketSetAddress, error: %ld", static_cast<long>(port));
        return -1;
    }
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        auto listener = std::make_shared<Listener>(io_);
        boost::system::error_code error;
        listener->v4.open(tcp::v4(), error);
        if (error) {
            AIRPLAY_TRACE(DBG_LEVEL_ERR, "CFSocketCreate error");
            return -1;
        }
        // Allows binding again to a port whose earlier connections are still winding down in the
        // system.
        listener->v4.set_option(tcp::acceptor::reuse_address(true), error);
        listener->v4.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)), error);
        if (!error) listener->v4.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            AIRPLAY_TRACE(DBG_LEVEL_ERR, "CFSocketSetAddress, error: %ld", static_cast<long>(error.value()));
            return -1;
        }
        // Read back because port may be 0, and the IPv6 acceptor must bind the same number.
        const uint16_t bound = listener->v4.local_endpoint(error).port();
        if (error) return -1;

        // ::1 on the same port, where the system has IPv6 loopback.
        listener->v6.open(tcp::v6(), error);
        if (!error) {
            // Keeps the IPv6 socket from handling IPv4 as well, which has its own acceptor.
            listener->v6.set_option(asio::ip::v6_only(true), error);
            listener->v6.set_option(tcp::acceptor::reuse_address(true), error);
            listener->v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), bound), error);
            if (!error) listener->v6.listen(asio::socket_base::max_listen_connections, error);
        }
        if (error == asio::error::address_in_use && port == 0) continue;  // taken on ::1 only: another port
        if (error == asio::error::address_in_use) {
            AIRPLAY_TRACE(DBG_LEVEL_ERR, "CFSocketSetAddress, error: %ld", static_cast<long>(error.value()));
            return -1;
        }
        if (error) {
            AIRPLAY_TRACE(DBG_LEVEL_TRACE, "no IPv6 loopback (%s), listening on 127.0.0.1 only",
                          error.message().c_str());
            boost::system::error_code ignored;
            // Closed so that the is_open test below starts no accept on it; IPv4 then serves
            // alone.
            listener->v6.close(ignored);
        }
        m_listen_socket = listener;
        m_listen_socket_port = bound;
        accept_next(listener, listener->v4);
        if (listener->v6.is_open()) accept_next(listener, listener->v6);
        AIRPLAY_TRACE(DBG_LEVEL_INFO, control_ ? "listen start, port: %d" : "listen started, port: %d", bound);
        return 0;
    }
    AIRPLAY_TRACE(DBG_LEVEL_ERR, "CFSocketSetAddress, error: %ld", static_cast<long>(asio::error::address_in_use));
    return -1;
}

void AirPlayStreamListener::stop_listen() {
    AIRPLAY_TRACE(DBG_LEVEL_ERR, "==>");
    if (m_listen_socket) {
        // Cleared before the acceptors close, so the cancelled accept handlers see it and return.
        m_listen_socket->listening = false;
        boost::system::error_code ignored;
        m_listen_socket->v4.close(ignored);
        m_listen_socket->v6.close(ignored);
        m_listen_socket.reset();
    }
    m_listen_socket_port = 0;
    // The connection itself stays open, but the next one accepted after a restart becomes the main
    // connection.
    m_listen_accepted = false;
    AIRPLAY_TRACE(DBG_LEVEL_ERR, "<==");
}

void AirPlayStreamListener::accept_next(const std::shared_ptr<Listener>& listener, tcp::acceptor& acceptor) {
    // The reference to the acceptor stays valid because the captured listener owns it.
    acceptor.async_accept([this, listener, &acceptor](const boost::system::error_code& error, tcp::socket socket) {
        if (!listener->listening) return;  // stopped: this object may already be gone
        if (error) {
            // Re-arming at once would spin while the error lasts (no descriptors
            // left, say); the listener stays closed until it is started again.
            AIRPLAY_TRACE(DBG_LEVEL_ERR, "accept error: %s, no more connections on port %d", error.message().c_str(),
                          m_listen_socket_port);
            return;
        }
        boost::system::error_code e;
        const auto peer = socket.remote_endpoint(e);
        if (peer.address().is_v4()) {
            const auto b = peer.address().to_v4().to_bytes();
            AIRPLAY_TRACE(DBG_LEVEL_INFO,
                          "kCFSocketAcceptCallBack, peer: %d.%d.%d.%d, remote_port: %d, listen_port: %d", b[0], b[1],
                          b[2], b[3], peer.port(), m_listen_socket_port);
        } else {
            AIRPLAY_TRACE(DBG_LEVEL_INFO, "kCFSocketAcceptCallBack, peer: %s, remote_port: %d, listen_port: %d",
                          peer.address().to_string().c_str(), peer.port(), m_listen_socket_port);
        }
        accept(std::move(socket));
        // The hooks run by accept may have stopped the listener, so it is checked again.
        if (listener->listening) accept_next(listener, acceptor);
    });
}

void AirPlayStreamListener::accept(tcp::socket socket) {
    // Stays set after the main connection is lost, so later arrivals go to accept_another until
    // close() or stop_listen() clears it.
    if (m_listen_accepted) {
        accept_another(std::move(socket));
        return;
    }
    boost::system::error_code error;
    socket.set_option(tcp::no_delay(true), error);
    // flush relies on this: in blocking mode a write to a peer that doesn't read would hold up the
    // whole thread. If it fails, the socket is dropped and the next connection can still become
    // the main one.
    socket.non_blocking(true, error);
    if (error) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "socket setup error: %s", error.message().c_str());
        return;
    }
    if (m_connection) {  // left over from before the listener was restarted
        // The old connection is let go without connection_lost, as the new one takes its place.
        m_connection->owner = nullptr;
        m_connection->open = false;
        boost::system::error_code ignored;
        m_connection->socket.close(ignored);
    }
    m_connection = std::make_shared<Connection>(std::move(socket), this);
    m_listen_accepted = true;
    m_istream_connected = true;
    m_ostream_connected = true;
    AIRPLAY_TRACE(DBG_LEVEL_TRACE, "stream: %p, NSStreamEventOpenCompleted", static_cast<void*>(m_connection.get()));
    // The state is set beforehand, so the hook already finds an open connection. The hook must not
    // call close(), because read_next still uses m_connection afterwards.
    connection_opened();
    read_next(m_connection);
}

void AirPlayStreamListener::read_next(const std::shared_ptr<Connection>& connection) {
    // One read is pending at a time, and the next is asked for after handle_read returns, so the
    // buffer is not overwritten while it is being handled.
    connection->socket.async_read_some(asio::buffer(connection->read_buffer),
                                       [connection](const boost::system::error_code& error, size_t length) {
                                           if (connection->owner) connection->owner->on_read(connection, error, length);
                                       });
}

void AirPlayStreamListener::on_read(const std::shared_ptr<Connection>& connection,
                                    const boost::system::error_code& error, size_t length) {
    // Closing the socket makes the pending read end with an error; this keeps it from being taken
    // for a second loss.
    if (!connection->open) return;
    if (error) {
        if (error != asio::error::eof) AIRPLAY_TRACE(DBG_LEVEL_ERR, "read error, ret: %d", error.value());
        lose(connection, error == asio::error::eof ? kEventEndEncountered : kEventErrorOccurred);
        return;
    }
    AIRPLAY_TRACE(DBG_LEVEL_VERB, "stream: %p, NSStreamEventHasBytesAvailable", static_cast<void*>(connection.get()));
    handle_read(connection->read_buffer.data(), length);
    // Handling may have closed or ended the connection.
    if (connection->owner == this && connection->open) read_next(connection);
}

void AirPlayStreamListener::write_packet(const uint8_t* bytes, size_t length) {
    // A copy of the pointer keeps the connection alive even if a hook called from lose resets
    // m_connection.
    const auto connection = m_connection;
    if (!connection || !connection->open) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "write, length: %d, ret: %d, bytes;\n%s", static_cast<int>(length), -1,
                      airplay_hex_preview(bytes, length).c_str());
        return;
    }
    // Checked before the block is queued: one that would pass the limit ends the connection, and
    // none of it is sent.
    if (connection->queued_bytes + length > kMaxQueuedBytes) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "peer reads nothing, %zu bytes wait to be written: connection ended",
                      connection->queued_bytes + length);
        lose(connection, kEventErrorOccurred);
        return;
    }
    connection->m_ostream_write_packets.emplace_back(bytes, bytes + length);
    connection->queued_bytes += length;
    // While a wait is pending the block just joins the queue, and the wait's handler writes it in
    // turn. Otherwise it is tried at once, and a wait starts only if something is left.
    if (!connection->waiting_writable && flush(connection) && !connection->m_ostream_write_packets.empty())
        wait_writable(connection);
}

// Writes queued blocks in order as far as the socket takes them; a block
// written in part keeps its remainder at the head. false when the connection failed.
bool AirPlayStreamListener::flush(const std::shared_ptr<Connection>& connection) {
    auto& queue = connection->m_ostream_write_packets;
    while (!queue.empty()) {
        const auto& block = queue.front();
        boost::system::error_code error;
        const size_t written = connection->socket.write_some(
            asio::buffer(block.data() + connection->head_written, block.size() - connection->head_written), error);
        // A full socket is no failure: true tells the caller that the connection stands, and the
        // caller starts a wait for what is left.
        if (error == asio::error::would_block || error == asio::error::try_again) return true;
        // Writing zero bytes counts as a failure, so write_packet must not be given an empty
        // block. The trace comes before lose, which clears the queue that block refers to.
        if (error || written == 0) {
            AIRPLAY_TRACE(DBG_LEVEL_ERR, "write, length: %d, ret: %d, bytes;\n%s", static_cast<int>(block.size()),
                          error ? -error.value() : 0, airplay_hex_preview(block.data(), block.size()).c_str());
            lose(connection, kEventErrorOccurred);
            return false;
        }
        // If the socket takes 60 bytes of a 100-byte block, head_written becomes 60 and the next
        // round offers the last 40 from there.
        connection->head_written += written;
        connection->queued_bytes -= written;
        if (connection->head_written == block.size()) {
            queue.pop_front();
            connection->head_written = 0;
        }
    }
    return true;
}

void AirPlayStreamListener::wait_writable(const std::shared_ptr<Connection>& connection) {
    connection->waiting_writable = true;
    connection->socket.async_wait(tcp::socket::wait_write, [connection](const boost::system::error_code& error) {
        connection->waiting_writable = false;
        auto* owner = connection->owner;
        // The connection may have been closed, lost or replaced while the wait was pending.
        if (!owner || !connection->open) return;
        if (error) {
            owner->lose(connection, kEventErrorOccurred);
            return;
        }
        AIRPLAY_TRACE(DBG_LEVEL_VERB, "stream: %p, NSStreamEventHasSpaceAvailable",
                      static_cast<void*>(connection.get()));
        if (owner->flush(connection) && !connection->m_ostream_write_packets.empty()) owner->wait_writable(connection);
    });
}

void AirPlayStreamListener::lose(const std::shared_ptr<Connection>& connection, int event_code) {
    // Makes a second call harmless, so connection_lost runs at most once for a connection.
    if (!connection->open) return;
    AIRPLAY_TRACE(DBG_LEVEL_TRACE, "stream: %p, error, eventCode: %d", static_cast<void*>(connection.get()),
                  event_code);
    connection->open = false;
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    connection->m_ostream_write_packets.clear();
    connection->queued_bytes = 0;
    // A connection that was replaced or let go must not change the state of the current one.
    if (connection->owner != this || connection != m_connection) return;
    m_istream_connected = false;
    m_ostream_connected = false;
    // Comes last, because the hook may reset m_connection, which end_connection passes here by
    // reference.
    connection_lost();
}

void AirPlayStreamListener::end_connection() {
    // Meant for derived classes that give up on the peer; it does nothing without a connection or
    // after the connection has ended.
    if (m_connection) lose(m_connection, kEventErrorOccurred);
}

void AirPlayStreamListener::close() {
    AIRPLAY_TRACE(DBG_LEVEL_TRACE, "==>");
    if (m_connection) {
        // With no owner, the handlers still pending for this connection do nothing.
        m_connection->owner = nullptr;
        m_connection->open = false;
        boost::system::error_code ignored;
        m_connection->socket.close(ignored);
        m_connection.reset();
    }
    m_istream_connected = false;
    m_ostream_connected = false;
    // The listener keeps running, and the next connection it accepts becomes the main one.
    m_listen_accepted = false;
    // Called even when there was no connection, so derived classes must be able to clean up
    // repeatedly.
    connection_closed();
    AIRPLAY_TRACE(DBG_LEVEL_TRACE, "<==");
}

int get_unused_tcp_local_port() {
    asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code error;
    probe.open(tcp::v4(), error);
    if (error) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "socket create error");
        return -1;
    }
    // Binding to port 0 makes the system choose a free port on 127.0.0.1. The probe closes on
    // return, so the number is not reserved and should be bound soon.
    probe.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (error) return -1;
    const auto endpoint = probe.local_endpoint(error);
    return error ? -1 : endpoint.port();
}
