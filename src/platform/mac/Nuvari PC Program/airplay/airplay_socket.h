// The receiver's control port: takes the system's AirPlay sender as its
// control connection, frames its requests and answers each with its fixed
// reply; pairing is answered by AirPlayPairing. Further connections on the
// port are read and never answered. Runs on the worker thread.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "airplay_notifications.h"
#include "airplay_pairing.h"
#include "airplay_request.h"
#include "os/clock_timer.h"
#include "stream_listener.h"
#include "tcp_socket.h"

class ZKAirPlaySocket final : public AirPlayStreamListener {
public:
    // Extra connections on the control port beyond this are closed at once.
    static constexpr size_t kMaxAuxSockets = 4;
    // How long the control connection may go without a complete request: from
    // its start, and while a request has begun to arrive. A silent or
    // trickling peer must not keep the system's sender from the port.
    static constexpr std::chrono::seconds kRequestTimeLimit{5};

    ZKAirPlaySocket(boost::asio::io_context& io, AirPlayNotifications& notifications);

    // Bytes of one read of the control connection.
    void process_read_packet(const uint8_t* bytes, size_t length);

    int data_port() const { return m_data_port; }
    const AirPlayPairing& pairing() const { return m_pairing; }
    size_t aux_socket_count() const { return m_arr_aux_sockets.size(); }

protected:
    void handle_read(const uint8_t* bytes, size_t length) override { process_read_packet(bytes, length); }
    void accept_another(boost::asio::ip::tcp::socket socket) override;
    void connection_opened() override;
    void connection_lost() override;
    void connection_closed() override;

private:
    void process_request(const AirPlayRequest& request);
    void process_get_info_request(const AirPlayRequest& request);
    void process_post_request(const AirPlayRequest& request);
    void process_post_feedback_request(const AirPlayRequest& request);
    void process_post_pair_setup_request(const AirPlayRequest& request);
    void process_post_pair_verify_request(const AirPlayRequest& request);
    void process_setup_request(const AirPlayRequest& request);
    void process_get_parameter_request(const AirPlayRequest& request);
    void process_set_parameter_request(const AirPlayRequest& request);
    void process_record_request(const AirPlayRequest& request);
    void process_teardown_request(const AirPlayRequest& request);

    // "RTSP/1.0 200 OK", the sequence number, the length line, the type line
    // when content_type is given, the empty line, the body.
    void send_reply(const AirPlayRequest& request, const std::vector<uint8_t>& body, const char* content_type);
    void send_empty_reply(const AirPlayRequest& request);
    // Keeps the last property-list body in the working file "Content-Data.plist".
    void write_content_data_file(const std::vector<uint8_t>& body);
    // Starts the request time limit afresh, or stops it.
    void arm_request_timer();
    void cancel_request_timer();

    AirPlayNotifications& m_notifications;
    AirPlayRequestFramer m_framer;
    AirPlayPairing m_pairing;
    bool m_first_packet_received = false;
    int m_data_port = 0;
    std::vector<std::unique_ptr<ZKTcpSocket>> m_arr_aux_sockets;
    os::ClockTimer m_request_timer;
    bool m_request_timer_armed = false;
};
