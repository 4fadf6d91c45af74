/*
 * Turns received bytes into parsed requests in two passes. The framer collects bytes and finds
 * where a request ends, looking at little more than line ends and the body length. The parser then
 * reads those bytes afresh and applies the stricter rules on text encoding and header names. Both
 * passes share the size limits and parse_header_number, so they agree on where the body starts and
 * how long it is; a change to one must be matched in the other. After a fatal result the framer's
 * state stays as it was until clear() is called.
 */
#include "airplay_request.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "airplay_trace.h"

namespace {

constexpr char kContentLength[] = "Content-Length";

bool equals_ignoring_case(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const uint8_t* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        // extra is the number of continuation bytes that the lead byte calls for, and cp gathers
        // the code point from the payload bits.
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // Lead bytes C0 and C1 could encode nothing but values below 0x80, so the range starts
            // at C2 and two-byte forms need no overlong check further down.
            extra = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // i is below n here, so the subtraction cannot wrap. A sequence cut off by the end of the
        // line is refused before its bytes are read.
        if (n - i - 1 < extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Refuses what the lead byte alone cannot rule out: E0 80 80 decodes to 0, ED A0 80 to the
        // surrogate 0xD800 and F4 90 80 80 to 0x110000.
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

// Blanks, digits, blanks: a number of whatever size.
bool is_number_shaped(const std::string& value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string::npos || value[first] < '0' || value[first] > '9') return false;
    // Separates a number that is too large from text that is no number, since parse_header_number
    // returns nothing for both. "12 3" fails because a digit follows the blank.
    const auto last = value.find_first_not_of("0123456789", first);
    return last == std::string::npos || value.find_first_not_of(" \t", last) == std::string::npos;
}

// The name of a header line (up to its first colon), when it has one.
std::optional<std::string> header_name(const uint8_t* line, size_t length) {
    // Nothing is trimmed: "CSeq :" gives a name with a trailing blank, which does not match
    // "CSeq". A colon in first place gives an empty name.
    const void* colon = std::memchr(line, ':', length);
    if (!colon) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(line), static_cast<const uint8_t*>(colon) - line);
}

}  // namespace

std::optional<long long> parse_header_number(const std::string& value, long long max) {
    size_t i = 0;
    while (i < value.size() && is_blank(value[i])) ++i;
    const size_t digits_start = i;
    long long number = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
        number = number * 10 + (value[i] - '0');
        // Checking after each digit keeps number small enough for the next multiplication. With a
        // maximum of 131072, "131073" is refused at its last digit.
        if (number > max) return std::nullopt;
        ++i;
    }
    // Catches empty and blank values as well as signs, so "-5" is not a number here.
    if (i == digits_start) return std::nullopt;
    while (i < value.size() && is_blank(value[i])) ++i;
    if (i != value.size()) return std::nullopt;
    return number;
}

// Growing the buffer may move its memory. The framer keeps offsets between calls, not pointers, so
// its progress stays valid.
void AirPlayRequestFramer::append(const uint8_t* bytes, size_t length) {
    buffer_.insert(buffer_.end(), bytes, bytes + length);
}

void AirPlayRequestFramer::clear() {
    buffer_.clear();
    reset_head();
}

// The offsets count from the front of the buffer, so they must be reset whenever bytes are erased
// there.
void AirPlayRequestFramer::reset_head() {
    scan_ = line_start_ = lines_ = head_end_ = 0;
    content_length_.reset();
}

// Hands out one request per call, so a caller repeats it until NeedMore to drain requests that
// arrived together. Progress survives between calls: a half-read head resumes at scan_, and once
// head_end_ is set, later calls skip the loop and just wait for the rest of the body.
AirPlayRequestFramer::Result AirPlayRequestFramer::next(std::vector<uint8_t>& request, std::string& why) {
    while (head_end_ == 0) {
        const auto* begin = buffer_.data();
        const void* cr = scan_ < buffer_.size() ? std::memchr(begin + scan_, '\r', buffer_.size() - scan_) : nullptr;
        if (!cr) {
            // The next call searches new bytes only. The length check below bounds a line whose
            // end has not arrived: 1023 bytes may wait, 1024 without a CR are fatal.
            scan_ = buffer_.size();
            if (buffer_.size() - line_start_ > kAirPlayMaxLineLength) {
                why = "line longer than " + std::to_string(kAirPlayMaxLineLength) + " bytes";
                return Result::Fatal;
            }
            return Result::NeedMore;
        }
        const size_t at = static_cast<const uint8_t*>(cr) - begin;
        const size_t length = at - line_start_;
        if (length > kAirPlayMaxLineLength) {
            why = "line longer than " + std::to_string(kAirPlayMaxLineLength) + " bytes";
            return Result::Fatal;
        }
        if (at + 1 >= buffer_.size()) {
            scan_ = at;  // look at this CR again once its LF can be seen
            return Result::NeedMore;
        }
        if (buffer_[at + 1] != '\n') {
            why = "line not ended by CR LF";
            return Result::Fatal;
        }
        // Points into buffer_, so the line must be used before anything is erased.
        const uint8_t* line = begin + line_start_;
        scan_ = line_start_ = at + 2;
        if (length == 0) {
            if (lines_ == 0) {  // empty lines before a request line carry nothing
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(line_start_));
                reset_head();
                continue;
            }
            head_end_ = line_start_;
            break;
        }
        // The extra one is the request line: 64 headers bring lines_ to 65, and the next line is
        // fatal.
        if (++lines_ > kAirPlayMaxHeaderLines + 1) {
            why = "more than " + std::to_string(kAirPlayMaxHeaderLines) + " header lines";
            return Result::Fatal;
        }
        if (lines_ == 1) continue;  // the request line
        const auto name = header_name(line, length);
        // A line without a colon is passed over here; the parser refuses it later.
        if (!name || !equals_ignoring_case(*name, kContentLength)) continue;
        // The value begins right after the colon. "Content-Length: 12" has 18 bytes and a name of
        // 14, which leaves the three bytes " 12".
        const std::string value(reinterpret_cast<const char*>(line) + name->size() + 1, length - name->size() - 1);
        const auto number = parse_header_number(value, static_cast<long long>(kAirPlayMaxBodyLength));
        if (!number) {
            why = "Content-Length not a number of at most " + std::to_string(kAirPlayMaxBodyLength);
            return Result::Fatal;
        }
        // Repeating the same length is accepted. Two different ones would leave the end of the
        // body, and so the start of the next request, undecided.
        if (content_length_ && *content_length_ != static_cast<size_t>(*number)) {
            why = "two different Content-Length headers";
            return Result::Fatal;
        }
        content_length_ = static_cast<size_t>(*number);
    }
    // Without a Content-Length header the request ends with its head.
    const size_t total = head_end_ + content_length_.value_or(0);
    if (buffer_.size() < total) return Result::NeedMore;
    request.assign(buffer_.begin(), buffer_.begin() + static_cast<long>(total));
    // Bytes behind this request stay at the front of the buffer as the start of the next one.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(total));
    reset_head();
    return Result::Request;
}

// With repeated headers the first one wins. The pointer leads into headers and is valid as long as
// that list is unchanged.
const std::string* AirPlayRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (equals_ignoring_case(key, name.c_str())) return &value;
    return nullptr;
}

// Searches within the value, so parameters after the type do no harm. The body must already be
// stored, otherwise the answer is false.
bool AirPlayRequest::has_binary_plist_body() const {
    const auto* type = header("Content-Type");
    return content_data && type && type->find("application/x-apple-binary-plist") != std::string::npos;
}

int AirPlayRequest::cseq() const {
    const auto* value = header("CSeq");
    if (!value) return 0;
    return static_cast<int>(parse_header_number(*value, INT_MAX).value_or(0));
}

std::string AirPlayRequest::describe() const {
    std::string text = "Command: " + command + "\n";
    for (const auto& [name, value] : headers) text += name + ":" + value + "\n";
    if (content_data) text += "Content-Data: " + airplay_hex_preview(content_data->data(), content_data->size()) + "\n";
    if (content_plist) text += "Content-Data.plist: " + plist_dictionary_keys_text(content_plist.get()) + "\n";
    return text;
}

// Expects one whole request from its first byte; unlike the framer it does not skip empty lines in
// front. at never passes buffer_length, because a line's LF is checked before at moves beyond it.
std::optional<AirPlayRequest> create_dict_from_packet(const uint8_t* buffer, size_t buffer_length) {
    AirPlayRequest request;
    size_t at = 0;
    bool first = true;
    for (;;) {
        const void* cr = std::memchr(buffer + at, '\r', buffer_length - at);
        if (!cr) return std::nullopt;
        const size_t end = static_cast<const uint8_t*>(cr) - buffer;
        const size_t length = end - at;
        if (length > kAirPlayMaxLineLength || end + 1 >= buffer_length || buffer[end + 1] != '\n') return std::nullopt;
        const uint8_t* line = buffer + at;
        at = end + 2;
        // The check comes before the bytes are copied into strings, so the command and headers
        // hold valid UTF-8.
        if (!is_valid_utf8(line, length)) return std::nullopt;
        if (first) {
            if (length == 0) return std::nullopt;
            request.command.assign(reinterpret_cast<const char*>(line), length);
            first = false;
            continue;
        }
        if (length == 0) break;  // the body starts after the empty line
        const auto name = header_name(line, length);
        if (!name || name->empty()) return std::nullopt;
        request.headers.emplace_back(
            *name, std::string(reinterpret_cast<const char*>(line) + name->size() + 1, length - name->size() - 1));
        if (request.headers.size() > kAirPlayMaxHeaderLines) return std::nullopt;
    }
    if (const auto* cseq = request.header("CSeq")) {
        // Not a number reads as 0; a number too large for the reply's field is refused.
        if (is_number_shaped(*cseq) && !parse_header_number(*cseq, INT_MAX)) return std::nullopt;
    }
    size_t content_length = 0;
    // Reads the first such header, which is enough for framed input: the framer has already
    // refused differing duplicates.
    if (const auto* value = request.header(kContentLength)) {
        const auto number = parse_header_number(*value, static_cast<long long>(kAirPlayMaxBodyLength));
        if (!number) return std::nullopt;
        content_length = static_cast<size_t>(*number);
    }
    // Compares with what remains instead of adding to at, so nothing can overflow. Bytes beyond
    // the body are ignored.
    if (content_length > buffer_length - at) return std::nullopt;
    if (content_length > 0) {
        request.content_data.emplace(buffer + at, buffer + at + content_length);
        // Depends on content_data having been filled just above. A body that does not decode
        // leaves content_plist null, and the request is still returned.
        if (request.has_binary_plist_body())
            request.content_plist = decode_binary_plist_dictionary(request.content_data->data(), content_length);
    }
    return request;
}
