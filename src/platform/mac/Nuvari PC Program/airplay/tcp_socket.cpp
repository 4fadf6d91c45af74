/*
 * Counts incoming bytes without keeping them, and turns away a second connection while the first
 * stays current.
 */
#include "tcp_socket.h"

#include "airplay_trace.h"

void ZKTcpSocket::handle_read(const uint8_t*, size_t length) {
    bytes_discarded_ += length;
}

void ZKTcpSocket::accept_another(boost::asio::ip::tcp::socket socket) {
    AIRPLAY_TRACE(DBG_LEVEL_WARN, "already accepted, ignore current one");
    boost::system::error_code ignored;
    socket.close(ignored);
}
