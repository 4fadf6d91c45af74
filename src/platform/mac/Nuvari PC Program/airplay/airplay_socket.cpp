/*
 * Turns the bytes of the control connection into requests and answers them. Each read goes through
 * the framer, which cuts out whole requests; each of these is parsed, picked by a word in its
 * command and answered by a reply handed to the base class's write_packet. The base class accepts
 * and reads, and calls the hooks here when the connection opens, is lost or is closed. Posting a
 * notification can run an observer that closes the connection at once, so the order of posts,
 * replies and state changes matters. A timer ends a connection that completes no request in time.
 */
#include "airplay_socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "airplay_trace.h"
#include "mac_address.h"
#include "os/machine.h"

namespace {

constexpr char kBinaryPlistType[] = "application/x-apple-binary-plist";
constexpr char kOctetStreamType[] = "application/octet-stream";
constexpr char kParametersType[] = "text/parameters";
// 19 characters and a zero byte, as the sender expects them.
constexpr uint8_t kVolumeReply[20] = {'v', 'o', 'l', 'u', 'm', 'e', ':', ' ',  '-',  '0',
                                      '.', '0', '0', '0', '0', '0', '0', '\r', '\n', 0};

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

ZKAirPlaySocket::ZKAirPlaySocket(boost::asio::io_context& io, AirPlayNotifications& notifications)
    : AirPlayStreamListener(io, true), m_notifications(notifications), m_request_timer(io) {}

// The base class calls this before it asks for the first read, so a peer that connects and sends
// nothing is ended after the limit too.
void ZKAirPlaySocket::connection_opened() { arm_request_timer(); }

void ZKAirPlaySocket::arm_request_timer() {
    // Setting a new expiry cancels the earlier wait, but a wait that has already run out may have
    // its handler queued with no error. If it ran out at 5 s and was re-armed at once, the expiry
    // is now 10 s, and the clock check in the handler turns the old call away.
    m_request_timer.expires_after(kRequestTimeLimit);
    m_request_timer_armed = true;
    m_request_timer.async_wait([this](const boost::system::error_code& error) {
        // A cancelled or re-armed wait is not the limit; this object outlives the loop's handlers.
        if (error || !m_request_timer_armed || os::AsioClock::now() < m_request_timer.expiry()) return;
        m_request_timer_armed = false;
        if (!is_connected()) return;
        AIRPLAY_TRACE(DBG_LEVEL_WARN, "no complete request within %d s, connection ended",
                      static_cast<int>(kRequestTimeLimit.count()));
        // This takes the same path as a read error: connection_lost runs and posts
        // kAirPlayDisconnected, which close() does not do.
        end_connection();
    });
}

void ZKAirPlaySocket::cancel_request_timer() {
    // The flag is needed beside the cancel, because a handler already queued can no longer be
    // cancelled and arrives without an error.
    m_request_timer_armed = false;
    m_request_timer.cancel();
}

void ZKAirPlaySocket::accept_another(boost::asio::ip::tcp::socket socket) {
    // Ended sockets are dropped first so that they don't count towards the limit; with four still
    // connected, a fifth is closed.
    std::erase_if(m_arr_aux_sockets, [](const auto& aux) { return !aux->is_connected(); });
    if (m_arr_aux_sockets.size() >= kMaxAuxSockets) {
        AIRPLAY_TRACE(DBG_LEVEL_WARN, "already %zu aux sockets, closing the new one", m_arr_aux_sockets.size());
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    AIRPLAY_TRACE(DBG_LEVEL_INFO, "already accepted, use it as aux sockets ...");
    auto aux = std::make_unique<ZKTcpSocket>(io_);
    aux->accept(std::move(socket));
    m_arr_aux_sockets.push_back(std::move(aux));
}

// The framer is emptied so that half a request can't be joined to the bytes of a later connection.
// The first-packet flag and the aux sockets stay as they are until connection_closed.
void ZKAirPlaySocket::connection_lost() {
    cancel_request_timer();
    m_framer.clear();
    m_notifications.post(kAirPlayDisconnected, std::nullopt);
}

void ZKAirPlaySocket::connection_closed() {
    cancel_request_timer();
    // Cleared so that the next control connection posts kAirPlayConnected again with its first
    // bytes.
    m_first_packet_received = false;
    m_framer.clear();
    for (auto& aux : m_arr_aux_sockets) aux->close();
    m_arr_aux_sockets.clear();
}

void ZKAirPlaySocket::process_read_packet(const uint8_t* bytes, size_t length) {
    if (length == 0) {
        AIRPLAY_TRACE(DBG_LEVEL_WARN, "read_buffer_length == 0, ignored");
        return;
    }
    if (!m_first_packet_received) {
        // Set before the post: an observer that closes the connection clears the flag through
        // connection_closed, and setting it afterwards would suppress the notification for the
        // next connection.
        m_first_packet_received = true;
        m_notifications.post(kAirPlayConnected, std::nullopt);
        if (!is_connected()) return;  // an observer closed the connection
    }
    m_framer.append(bytes, length);
    // A request may be split over reads, and one read may hold several.
    std::vector<uint8_t> framed;
    std::string why;
    // True once this read has completed a request. If a read brings one and a half requests, the
    // first is answered and the limit starts afresh for the half. A later read that still
    // completes nothing leaves the running limit alone, so sending slowly does not extend it.
    bool answered = false;
    for (;;) {
        const auto result = m_framer.next(framed, why);
        if (result == AirPlayRequestFramer::Result::NeedMore) {
            // A finished request restarts the limit for the next one begun
            // (none begun: no limit); bytes that complete nothing change nothing,
            // but for the first of a request after a quiet time.
            if (answered && m_framer.buffered() == 0)
                cancel_request_timer();
            else if (answered || !m_request_timer_armed)
                arm_request_timer();
            return;
        }
        if (result == AirPlayRequestFramer::Result::Fatal) {
            AIRPLAY_TRACE(DBG_LEVEL_ERR, "request framing error: %s, connection ended", why.c_str());
            end_connection();
            return;
        }
        const auto request = create_dict_from_packet(framed.data(), framed.size());
        // A framed request that can't be parsed gets no reply, yet it counts as completed for the
        // time limit. The framer has already cut it out, so the loop goes on with the request
        // behind it.
        if (!request) {
            AIRPLAY_TRACE(DBG_LEVEL_ERR, "dict create error");
        } else {
            process_request(*request);
        }
        answered = true;
        // A reply's notification may have closed the connection.
        if (!is_connected()) return;
    }
}

void ZKAirPlaySocket::process_request(const AirPlayRequest& request) {
    AIRPLAY_TRACE(DBG_LEVEL_TRACE, "dict:\n%s", request.describe().c_str());
    // Failing to write the file is only traced; the request is answered all the same.
    if (request.has_binary_plist_body()) write_content_data_file(*request.content_data);
    // The words are searched for anywhere in the command, with case, and the first match wins.
    // "POST /pair-setup" takes the POST branch, and its lower-case "setup" would not match "SETUP"
    // in any case.
    const auto& command = request.command;
    if (contains(command, "GET /info"))
        process_get_info_request(request);
    else if (contains(command, "POST"))
        process_post_request(request);
    else if (contains(command, "SETUP"))
        process_setup_request(request);
    else if (contains(command, "GET_PARAMETER"))
        process_get_parameter_request(request);
    else if (contains(command, "SET_PARAMETER"))
        process_set_parameter_request(request);
    else if (contains(command, "RECORD"))
        process_record_request(request);
    else if (contains(command, "TEARDOWN"))
        process_teardown_request(request);
    else
        AIRPLAY_TRACE(DBG_LEVEL_WARN, "unknown request, no reply");
}

void ZKAirPlaySocket::send_reply(const AirPlayRequest& request, const std::vector<uint8_t>& body,
                                 const char* content_type) {
    // The reply repeats the request's sequence number. With number 7 and the 20-byte volume body,
    // the head is the status line, "CSeq: 7", "Content-Length: 20", "Content-Type:
    // text/parameters" and an empty line.
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(request.cseq()) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (content_type) head += std::string("Content-Type: ") + content_type + "\r\n";
    head += "\r\n";
    std::vector<uint8_t> reply(head.begin(), head.end());
    reply.insert(reply.end(), body.begin(), body.end());
    // Head and body go out as one block, which write_packet copies, so the local buffer may end
    // here. If the connection is no longer open, the block is traced and dropped.
    write_packet(reply.data(), reply.size());
}

void ZKAirPlaySocket::send_empty_reply(const AirPlayRequest& request) {
    // Without a type the Content-Type line is left out, but "Content-Length: 0" is still sent.
    send_reply(request, {}, nullptr);
}

void ZKAirPlaySocket::process_get_info_request(const AirPlayRequest& request) {
    // The address is read anew for each request by running ifconfig, and this thread waits for it.
    // A missing address is passed on as such.
    const auto info = retrieve_get_info_response_content_data(getMacAddress());
    const auto body = convert_dict_to_binary_plist(static_cast<plist_t>(info.get()));
    if (!body) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "cannot get binary plist");
        return;
    }
    send_reply(request, *body, kBinaryPlistType);
}

void ZKAirPlaySocket::process_post_request(const AirPlayRequest& request) {
    const auto& command = request.command;
    if (contains(command, "/pair-setup"))
        process_post_pair_setup_request(request);
    else if (contains(command, "/pair-verify"))
        process_post_pair_verify_request(request);
    else if (contains(command, "/feedback"))
        process_post_feedback_request(request);
    else
        AIRPLAY_TRACE(DBG_LEVEL_WARN, "unknown POST request, no reply");
}

void ZKAirPlaySocket::process_post_feedback_request(const AirPlayRequest& request) {
    send_empty_reply(request);
}

void ZKAirPlaySocket::process_post_pair_setup_request(const AirPlayRequest& request) {
    // A request without a body reaches the pairing as a null pointer. If the pairing returns
    // nothing, no reply is sent.
    const auto body = m_pairing.pair_setup(request.content_data ? &*request.content_data : nullptr);
    if (body) send_reply(request, *body, kOctetStreamType);
}

void ZKAirPlaySocket::process_post_pair_verify_request(const AirPlayRequest& request) {
    // There are three outcomes: nothing means no reply, an empty body means a bare 200 reply, and
    // bytes are sent as an octet stream.
    const auto body = m_pairing.pair_verify(request.content_data ? &*request.content_data : nullptr);
    if (!body) return;
    if (body->empty())
        send_empty_reply(request);
    else
        send_reply(request, *body, kOctetStreamType);
}

void ZKAirPlaySocket::process_setup_request(const AirPlayRequest& request) {
    if (!request.content_plist) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "reqContentDataPlist not found");
        return;
    }
    // A SETUP whose property list has "deviceID" is just acknowledged; one without it gets a data
    // port.
    if (plist_dictionary_has_key(static_cast<plist_t>(request.content_plist.get()), "deviceID")) {
        send_empty_reply(request);
        return;
    }
    // The port is picked before the post, and the reply naming it is sent after the post, so the
    // listener has been started by the time the sender learns the number.
    m_data_port = get_unused_tcp_local_port();
    const auto setup = retrieve_setup_response_content_data(m_data_port);
    // The observer starts the data listener before the post returns.
    m_notifications.post(kAirPlayStartListenDataPort, m_data_port);
    const auto body = convert_dict_to_binary_plist(static_cast<plist_t>(setup.get()));
    if (!body) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "cannot get binary plist");
        return;
    }
    send_reply(request, *body, kBinaryPlistType);
}

void ZKAirPlaySocket::process_get_parameter_request(const AirPlayRequest& request) {
    if (!request.content_data) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "unknown content data, length: %lu", 0ul);
        return;
    }
    // Whatever parameter the body asks for, the answer is this volume text. The size of 20
    // includes the closing zero byte.
    send_reply(request, std::vector<uint8_t>(kVolumeReply, kVolumeReply + sizeof kVolumeReply), kParametersType);
}

void ZKAirPlaySocket::process_set_parameter_request(const AirPlayRequest& request) {
    if (!request.content_data) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "unknown content data, length: %lu", 0ul);
        return;
    }
    // The value in the body is acknowledged but not applied.
    send_empty_reply(request);
}

void ZKAirPlaySocket::process_record_request(const AirPlayRequest& request) {
    send_empty_reply(request);
}

void ZKAirPlaySocket::process_teardown_request(const AirPlayRequest& request) {
    // The reply goes first, since an observer may close the connection and write_packet would then
    // drop it.
    send_empty_reply(request);
    m_notifications.post(kAirPlayTeardownReceived, std::nullopt);
}

void ZKAirPlaySocket::write_content_data_file(const std::vector<uint8_t>& body) {
    const auto folder = os::machine().applicationSupportFolder();
    if (!folder) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "error: %s", "no Application Support folder");
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "error: %s", ec.message().c_str());
        return;
    }
    // Written beside and renamed over, so the file is never seen half written.
    const auto file = *folder / "Content-Data.plist";
    const auto temp = file.string() + ".tmp";
    // A leftover temporary file is emptied, a symbolic link in its place is refused, and only the
    // owner may read the result.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < body.size()) {
        // A write may take only part of the data: of 1000 bytes it may take 600, and the next
        // round then offers the remaining 400. An interrupted write is repeated.
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // A failed close counts as a failed write, because some write errors are reported only then.
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (ok) std::filesystem::rename(temp, file, ec);
    // On failure the temporary file is removed and an earlier "Content-Data.plist" stays as it
    // was.
    if (!ok || ec) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "error: %s", ok ? ec.message().c_str() : std::strerror(errno));
        std::filesystem::remove(temp, ec);
    }
}
