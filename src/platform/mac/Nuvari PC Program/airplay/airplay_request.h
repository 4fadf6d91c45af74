// Requests on the control connection: RTSP/HTTP-style heads of CRLF-ended
// lines, then a body of "Content-Length" bytes. The framer cuts the byte stream
// of one connection into requests; the parser reads one framed request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "airplay_plist.h"

// Bounds a sender cannot pass without the connection being closed.
inline constexpr size_t kAirPlayMaxLineLength = 1023;  // bytes of one line, without its CRLF
inline constexpr size_t kAirPlayMaxHeaderLines = 64;
inline constexpr size_t kAirPlayMaxBodyLength = 131072;

class AirPlayRequestFramer {
public:
    enum class Result { NeedMore, Request, Fatal };

    void append(const uint8_t* bytes, size_t length);
    // Request: the next whole request (head and body) was moved into request.
    // Fatal: the stream broke a bound or its framing (why says how); nothing
    // after it can be trusted. NeedMore: no whole request yet.
    Result next(std::vector<uint8_t>& request, std::string& why);
    void clear();
    size_t buffered() const { return buffer_.size(); }

private:
    void reset_head();

    std::vector<uint8_t> buffer_;
    size_t scan_ = 0;        // where the search for the next line end goes on
    size_t line_start_ = 0;  // start of the line being read
    size_t lines_ = 0;       // lines of the head so far, the request line included
    size_t head_end_ = 0;    // bytes of the head with its empty line, once complete
    std::optional<size_t> content_length_;
};

struct AirPlayRequest {
    std::string command;                                       // the request line
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::optional<std::vector<uint8_t>> content_data;          // the body, when Content-Length > 0
    PlistPtr content_plist;  // the body as a dictionary, when sent as a binary property list

    // The value of a header (names compared without regard to case), from
    // right after its colon to the end of its line.
    const std::string* header(const std::string& name) const;
    bool has_binary_plist_body() const;
    int cseq() const;  // 0 when absent or not a number
    // For traces: the head, the body as bounded hex, the dictionary's keys.
    std::string describe() const;
};

// A header value as a number: leading blanks skipped, then decimal digits,
// then at most blanks. Nothing when anything else stands there or the number
// exceeds max.
std::optional<long long> parse_header_number(const std::string& value, long long max);

// Nothing when the request is malformed: a line not valid UTF-8, a header line
// without a name and colon, a CSeq out of range, a body shorter than announced.
std::optional<AirPlayRequest> create_dict_from_packet(const uint8_t* buffer, size_t buffer_length);
