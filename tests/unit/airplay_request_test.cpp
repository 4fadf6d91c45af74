// Framing and parsing of the control connection's requests.
#include "airplay_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Result = AirPlayRequestFramer::Result;

// What one run through the framer gave. Requests cut before a fatal result stay in the list, so a
// test can check both that the stream failed and that nothing had been cut from it.
struct Framed {
    std::vector<std::string> requests;
    bool fatal = false;
    std::string why;
};

// Feeds the bytes in pieces of chunk bytes and collects what the framer cuts.
Framed frame(const std::string& bytes, size_t chunk) {
    AirPlayRequestFramer framer;
    Framed out;
    // A fatal result ends the feeding, so the bytes after it never reach the framer. The last
    // piece may be shorter than chunk.
    for (size_t at = 0; at < bytes.size() && !out.fatal; at += chunk) {
        const size_t n = std::min(chunk, bytes.size() - at);
        framer.append(reinterpret_cast<const uint8_t*>(bytes.data() + at), n);
        std::vector<uint8_t> request;
        // One append can complete several requests, so next is called until it asks for more. The
        // bound of 100 keeps a framer that hands out the same request forever from hanging the
        // test.
        for (int guard = 0; guard < 100; ++guard) {
            const auto r = framer.next(request, out.why);
            if (r == Result::NeedMore) break;
            if (r == Result::Fatal) {
                out.fatal = true;
                break;
            }
            // Copied out because the same vector is passed to next again on the following turn.
            out.requests.emplace_back(request.begin(), request.end());
        }
    }
    return out;
}

// Parses one request directly, without the framer, so a test can also pass bytes that the framer
// would hold back or refuse.
std::optional<AirPlayRequest> parse(const std::string& bytes) {
    return create_dict_from_packet(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

const std::string kInfo = "GET /info RTSP/1.0\r\nCSeq: 3\r\n\r\n";
const std::string kVerify = "POST /pair-verify RTSP/1.0\r\nCSeq: 5\r\nContent-Length: 4\r\n\r\nabcd";

TEST(AirPlayFramerTest, CutsRequestsWhereverTheReadsSplitThem) {
    const std::string stream = kInfo + kVerify + "\r\n" + kInfo;  // an empty line between requests is skipped
    // With pieces of 1 every CR is split from its LF. Pieces of 30 stop one byte short of the 31
    // of kInfo, between the last CR and LF. The full size puts three requests into one append, so
    // next has to cut them one after the other.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{30}, stream.size()}) {
        const auto framed = frame(stream, chunk);
        ASSERT_FALSE(framed.fatal) << framed.why;
        ASSERT_EQ(framed.requests.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(framed.requests[0], kInfo);
        EXPECT_EQ(framed.requests[1], kVerify);
        EXPECT_EQ(framed.requests[2], kInfo);
    }
}

// The head announces 32 bytes of body. The framer has to hold the request back with no body and
// with 31 bytes of it, and release it on the 32nd.
TEST(AirPlayFramerTest, WaitsForTheWholeBody) {
    AirPlayRequestFramer framer;
    const std::string head = "POST /pair-setup RTSP/1.0\r\nContent-Length: 32\r\n\r\n";
    framer.append(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    std::vector<uint8_t> request;
    std::string why;
    EXPECT_EQ(framer.next(request, why), Result::NeedMore);
    const std::string body(31, 'x');
    framer.append(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    EXPECT_EQ(framer.next(request, why), Result::NeedMore);
    framer.append(reinterpret_cast<const uint8_t*>("y"), 1);
    ASSERT_EQ(framer.next(request, why), Result::Request);
    EXPECT_EQ(request.size(), head.size() + 32);
    // Taking a request also removes its bytes, or the next call would start on old data.
    EXPECT_EQ(framer.buffered(), 0u);
}

TEST(AirPlayFramerTest, BreakingABoundEndsTheStream) {
    const std::string longLine(kAirPlayMaxLineLength + 1, 'a');
    std::string manyHeaders = "GET /info RTSP/1.0\r\n";
    // The loop runs up to and including the bound, which makes one header line more than is
    // allowed.
    for (size_t i = 0; i <= kAirPlayMaxHeaderLines; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"a line of 1024 bytes", "GET /info RTSP/1.0\r\nX: " + longLine + "\r\n\r\n"},
        {"a line of 1024 bytes, no end yet", "GET /" + longLine},
        {"too many header lines", manyHeaders + "\r\n"},
        {"a body above the cap",
         "POST /x RTSP/1.0\r\nContent-Length: " + std::to_string(kAirPlayMaxBodyLength + 1) + "\r\n\r\n"},
        {"a negative length", "POST /x RTSP/1.0\r\nContent-Length: -1\r\n\r\n"},
        {"a length that is not a number", "POST /x RTSP/1.0\r\nContent-Length: 12abc\r\n\r\n"},
        {"a length too large for any integer", "POST /x RTSP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
        {"two different lengths", "POST /x RTSP/1.0\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab"},
        {"a CR without LF", "GET /info RTSP/1.0\rCSeq: 1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Fed byte by byte, the framer must find the fault in a partial request; fed at once, it
        // must not cut a request before noticing it.
        for (size_t chunk : {size_t{1}, c.bytes.size()}) {
            const auto framed = frame(c.bytes, chunk);
            EXPECT_TRUE(framed.fatal) << c.name << ", chunk " << chunk;
            EXPECT_TRUE(framed.requests.empty()) << c.name;
        }
    }
    // The limits themselves pass.
    const std::string atLimit = "GET /info RTSP/1.0\r\nX: " + std::string(kAirPlayMaxLineLength - 3, 'a') + "\r\n\r\n";
    EXPECT_EQ(frame(atLimit, 1).requests.size(), 1u);
    // A repeated length is accepted when the values agree once blanks are trimmed: "2" and "  2 "
    // both give 2, while 1 and 2 in the table above are refused.
    EXPECT_EQ(frame("POST /x RTSP/1.0\r\nContent-Length: 2\r\nContent-Length:  2 \r\n\r\nab", 1).requests.size(), 1u);
}

// The name ends at the first colon, so the time keeps its own colons. Header values keep their
// leading blank, yet cseq() still reads 5 from " 5".
TEST(AirPlayParseTest, RecordOfARequest) {
    const auto r =
        parse("POST /pair-verify RTSP/1.0\r\nCSeq: 5\r\nX-Apple-Time: 12:30:01\r\nContent-Length: 4\r\n\r\nabcd");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, "POST /pair-verify RTSP/1.0");
    EXPECT_EQ(r->cseq(), 5);
    ASSERT_TRUE(r->header("X-Apple-Time"));
    EXPECT_EQ(*r->header("X-Apple-Time"), " 12:30:01") << "the value runs to the end of the line";
    EXPECT_EQ(*r->header("cseq"), " 5") << "names compare without regard to case";
    ASSERT_TRUE(r->content_data);
    EXPECT_EQ(std::string(r->content_data->begin(), r->content_data->end()), "abcd");
    // The request has no property list type, so the body is kept as raw bytes and nothing is
    // decoded.
    EXPECT_FALSE(r->content_plist);
}

// A missing or non-numeric number counts as 0 and the request stands, but one that does not fit an
// int refuses the request: 2147483647 passes and 2147483648 does not.
TEST(AirPlayParseTest, SequenceNumbers) {
    struct Case {
        const char* header;
        std::optional<int> cseq;  // nothing: the request is refused
    } cases[] = {
        {"", 0},
        {"CSeq: 3\r\n", 3},
        {"CSeq:3\r\n", 3},
        {"CSeq: \t42  \r\n", 42},
        {"CSeq: abc\r\n", 0},
        {"CSeq: 2147483647\r\n", 2147483647},
        {"CSeq: 2147483648\r\n", std::nullopt},
        {"CSeq: 99999999999999999999\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = parse(std::string("GET /info RTSP/1.0\r\n") + c.header + "\r\n");
        // Both sides must agree on presence before the values are compared, as either may be
        // empty.
        ASSERT_EQ(r.has_value(), c.cseq.has_value()) << c.header;
        if (r) {
            EXPECT_EQ(r->cseq(), *c.cseq) << c.header;
        }
    }
}

// Unlike the framer, which skips an empty line between requests, the parser refuses input that has
// no request line. It also refuses a body shorter than announced, here 3 bytes for a length of 5.
TEST(AirPlayParseTest, MalformedRequestsAreRefused) {
    const char* cases[] = {
        "GET /info RTSP/1.0\r\nNoColonHere\r\n\r\n",
        "GET /info RTSP/1.0\r\n: no name\r\n\r\n",
        "GET /info RTSP/1.0\r\nX: \xff\xfe\r\n\r\n",
        "GET /info \xc0\xaf RTSP/1.0\r\n\r\n",  // an overlong form
        "GET /info RTSP/1.0\r\nCSeq: 1\r\n",    // no empty line
        "POST /x RTSP/1.0\r\nContent-Length: 5\r\n\r\nabc",
        "\r\n\r\n",
    };
    for (const char* c : cases) EXPECT_FALSE(parse(c)) << c;
    EXPECT_TRUE(parse("GET /info RTSP/1.0\r\nX-Name: caf\xc3\xa9\r\n\r\n")) << "valid UTF-8 passes";
    const auto extra = parse("POST /x RTSP/1.0\r\nContent-Length: 2\r\n\r\nabcdef");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->content_data->size(), 2u) << "bytes after the body are not part of it";
    const auto zero = parse("POST /x RTSP/1.0\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->content_data) << "a zero length is no body";
}

TEST(AirPlayParseTest, BinaryPlistBodiesAreDecodedInMemory) {
    PlistPtr dict(plist_new_dict());
    plist_dict_set_item(static_cast<plist_t>(dict.get()), "deviceID", plist_new_string("x"));
    const auto bytes = *convert_dict_to_binary_plist(static_cast<plist_t>(dict.get()));
    const std::string body(bytes.begin(), bytes.end());
    // Left without its closing CR LF, so that the requests below can add a content type of their
    // own.
    const std::string head = "SETUP rtsp://x RTSP/1.0\r\nContent-Length: " + std::to_string(body.size());

    const auto r = parse(head + "\r\nContent-Type: application/x-apple-binary-plist\r\n\r\n" + body);
    ASSERT_TRUE(r && r->content_plist);
    EXPECT_TRUE(plist_dictionary_has_key(static_cast<plist_t>(r->content_plist.get()), "deviceID"));
    // The trace names the keys and not the values: the brace closes right after deviceID, with no
    // "x".
    EXPECT_NE(r->describe().find("Content-Data.plist: {deviceID}"), std::string::npos) << r->describe();

    EXPECT_FALSE(parse(head + "\r\nContent-Type: text/plain\r\n\r\n" + body)->content_plist) << "only when so typed";
    // The announced type alone is not enough: an XML list sent under the binary type is not
    // decoded.
    const std::string xml = "<plist><dict/></plist>";
    EXPECT_FALSE(parse("SETUP x RTSP/1.0\r\nContent-Length: " + std::to_string(xml.size()) +
                       "\r\nContent-Type: application/x-apple-binary-plist\r\n\r\n" + xml)
                     ->content_plist);
    // An array encodes to a valid binary list, but content_plist is filled for a dictionary only,
    // so later code can look up keys in it without checking the kind.
    PlistPtr array(plist_new_array());
    const auto arrayBytes = *convert_dict_to_binary_plist(static_cast<plist_t>(array.get()));
    EXPECT_FALSE(parse("SETUP x RTSP/1.0\r\nContent-Length: " + std::to_string(arrayBytes.size()) +
                       "\r\nContent-Type: application/x-apple-binary-plist\r\n\r\n" +
                       std::string(arrayBytes.begin(), arrayBytes.end()))
                     ->content_plist)
        << "not a dictionary";
}

// Of the 200 bytes the first 64 are shown, as 128 hex digits, followed by the full count. This
// keeps a large body from flooding the trace and control characters out of it.
TEST(AirPlayParseTest, BodiesAreTracedAsBoundedHex) {
    const std::string body(200, '\x01');
    const auto r = parse("POST /x RTSP/1.0\r\nContent-Length: 200\r\n\r\n" + body);
    ASSERT_TRUE(r);
    const auto text = r->describe();
    std::string shown;
    for (int i = 0; i < 64; ++i) shown += "01";
    EXPECT_NE(text.find("Content-Data: " + shown + "... (200 bytes)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x01'), std::string::npos) << "no raw bytes";
}

}  // namespace
