// The Jingle, transport and jingle-info readers on arbitrary stanzas.
#include <cstddef>
#include <cstdint>

#include "xmpp/jingle_info.h"
#include "xmpp/jingle_responder.h"
#include "xmpp/xml_stream_parser.h"
#include "xmpp/zk_xmpp_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xmpp::XmlStreamParser parser;
    parser.onStanza = [](xmpp::XmlElement&& stanza) {
        xmpp::JingleRequest request;
        if (xmpp::readJingleRequest(stanza, request)) {
            int number = 0, index = 0;
            // The index is looked at only when get_session_stream_info returns true; 0 and 8 pass,
            // while -1 or 9 traps.
            if (ZKXmppLib::get_session_stream_info(request.description, &number, &index) && (index < 0 || index > 8))
                __builtin_trap();
            for (const auto& c : request.candidates) (void)xmpp::candidateElement(c).str();
        }
        xmpp::JingleInfo info;
        (void)xmpp::readJingleInfo(stanza, info);
    };
    static const char kHeader[] = "<stream:stream xmlns='jabber:client'>";
    // The stream element is opened first so that the input is read as its content. The subtraction
    // drops the literal's terminating null, and a refused header means the input is not fed.
    if (parser.feed(kHeader, sizeof kHeader - 1)) parser.feed(reinterpret_cast<const char*>(data), size);
    return 0;
}
