// A listener that takes one connection and throws away everything that
// arrives on it: the data port that receives the mirrored stream, and the sink
// for further connections on the control port. Nothing is sent on it.
#pragma once

#include "stream_listener.h"

class ZKTcpSocket final : public AirPlayStreamListener {
public:
    explicit ZKTcpSocket(boost::asio::io_context& io) : AirPlayStreamListener(io, false) {}

    // Bytes taken and dropped since the connection was accepted.
    uint64_t bytes_discarded() const { return bytes_discarded_; }

protected:
    void handle_read(const uint8_t* bytes, size_t length) override;
    void accept_another(boost::asio::ip::tcp::socket socket) override;
    void connection_closed() override { bytes_discarded_ = 0; }

private:
    uint64_t bytes_discarded_ = 0;
};
