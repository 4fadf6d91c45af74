// The XMPP stream parser and the presence reader on arbitrary server bytes.
#include <cstddef>
#include <cstdint>

#include "xmpp/presence_tasks.h"
#include "xmpp/xml_stream_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xmpp::XmlStreamParser parser;
    parser.onStanza = [](xmpp::XmlElement&& stanza) {
        if (stanza.name != "presence") return;
        const buzz::Status status = buzz::PresencePushTask::ReadStatus(stanza);
        // What was read writes out again as a well-formed stanza.
        (void)buzz::PresenceOutTask::TranslateStatus(status, {}).str();
    };
    // Split in two feeds, as reads arrive.
    const size_t half = size / 2;
    if (parser.feed(reinterpret_cast<const char*>(data), half))
        parser.feed(reinterpret_cast<const char*>(data) + half, size - half);
    return 0;
}
