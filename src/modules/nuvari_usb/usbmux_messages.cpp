/*
 * Builds the requests sent to the USB multiplexing service and takes its answers apart. Outgoing,
 * a plist text from MuxdListenBody or MuxdConnectBody is framed by MuxdMessage. Incoming bytes
 * take one of two paths: MuxdTakeMessages cuts a lasting stream into messages through a ring the
 * caller keeps, while MuxdReadConnectAnswer pulls exactly one answer and has MuxdConnectResult
 * judge it. Both decode headers with NuvariCore_iTunes_CheckMsgLength, and plist bodies are read
 * by walking a libxml2 tree. Connection state stays with the caller; the statics here are set up
 * once.
 */
#include "usbmux_messages.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "byte_order.h"
#include "status.h"
#include "trace/trace.h"

namespace {

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view kPlistDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
constexpr std::string_view kPlistStart = "<plist version=\"1.0\">";

// libxml2 wants its parser set up once before threads use it.
void initXml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Owns a parsed tree, so each early return frees it. Nodes handed to visitors point into this tree
// and end with it. Don't copy it: two copies would free the same tree.
struct XmlDocument {
    xmlDocPtr doc = nullptr;
    ~XmlDocument() {
        if (doc) xmlFreeDoc(doc);
    }
};

// The service's bodies come from another process: the parser never reaches the
// network, loads no external DTD, and a document that declares entities of its
// own is refused rather than expanded.
xmlDocPtr parseBody(const char* xml, uint32_t size) {
    if (!xml || size == 0 || size > kMuxdReadBufferCapacity) return nullptr;
    initXml();
    // Without a recover option a malformed body gives null, which the readers report as false. The
    // last two flags only silence libxml2's own messages.
    xmlDocPtr doc = xmlReadMemory(xml, static_cast<int>(size), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // A plain plist DOCTYPE also creates an internal subset, so its presence alone is no reason to
    // refuse; the entity table exists only once an entity is declared.
    if (doc && doc->intSubset && doc->intSubset->entities) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

// Steps over the whitespace text and comments between elements. A node that already is an element
// comes back unchanged, so callers advance by passing node->next.
xmlNodePtr nextElement(xmlNodePtr node) {
    while (node && node->type != XML_ELEMENT_NODE) node = node->next;
    return node;
}

bool named(xmlNodePtr node, const char* name) {
    return node && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// libxml2 returns an allocated copy that must be released with xmlFree, hence the detour through a
// std::string. Missing content becomes an empty string.
std::string textOf(xmlNodePtr node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

// Calls visit(key, value) for each key of each top-level dict; a key with no
// element after it is skipped.
template <typename Visit>
void forEachEntry(xmlNodePtr dict, Visit&& visit) {
    for (xmlNodePtr key = nextElement(dict ? dict->children : nullptr); key; key = nextElement(key->next)) {
        if (!named(key, "key")) continue;
        xmlNodePtr value = nextElement(key->next);
        if (!value) break;
        visit(textOf(key), value);
        // Going on behind the value keeps a value element from being taken for the next key.
        key = value;
    }
}

// Looks only at dicts directly below the root, whose own name is not tested. With several dicts
// the visits run in document order, so for a repeated key the last value stays.
template <typename Visit>
void forEachRootEntry(xmlDocPtr doc, Visit&& visit) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlNodePtr child = nextElement(root ? root->children : nullptr); child; child = nextElement(child->next))
        if (named(child, "dict")) forEachEntry(child, visit);
}

// Bytes front..front+count of the ring, in order across its wrap point.
void copyOut(const boost::circular_buffer<uint8_t>& ring, size_t front, size_t count, uint8_t* out) {
    for (size_t i = 0; i < count; ++i) out[i] = ring[front + i];
}

// Needs at least kMuxdHeaderSize bytes in the ring, since the indexing is unchecked. The header is
// copied out because it may straddle the wrap point; the ring itself is left as it was.
_USBMUXD_HEADER headerAt(const boost::circular_buffer<uint8_t>& ring) {
    uint8_t bytes[kMuxdHeaderSize];
    copyOut(ring, 0, kMuxdHeaderSize, bytes);
    _USBMUXD_HEADER header;
    NuvariCore_iTunes_CheckMsgLength(header.length, header.version, header.message, header.tag, bytes);
    return header;
}

}  // namespace

// Only decodes four little-endian 32-bit words, so the bytes 10 01 00 00 read as 272. It tests no
// range: callers must check the length before they rely on it.
void NuvariCore_iTunes_CheckMsgLength(uint32_t& length, uint32_t& version, uint32_t& message, uint32_t& tag,
                                      const uint8_t* header) {
    length = le::get32(header);
    version = le::get32(header + 4);
    message = le::get32(header + 8);
    tag = le::get32(header + 12);
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_VERB, 0, "USBMUXD_HEADER Length : %d, Version : %d, Message : %d Tag : %d",
             length, version, message, tag);
}

// The text is built on the first call and then shared, so the reference stays good for later
// calls. It is a bare body and still needs MuxdMessage around it.
const std::string& MuxdListenBody() {
    static const std::string body = [] {
        std::string text(kXmlDeclaration);
        text += '\n';
        for (std::string_view line : {kPlistDoctype, kPlistStart, std::string_view("<dict>"),
                                      std::string_view("<key>BundleID</key>"),
                                      std::string_view("<string>com.zelkora.deviceinfoTest</string>"),
                                      std::string_view("<key>ClientVersionString</key>"),
                                      std::string_view("<string>test version 1.0</string>"),
                                      std::string_view("<key>MessageType</key>"),
                                      std::string_view("<string>Listen</string>"), std::string_view("</dict>"),
                                      std::string_view("</plist>")}) {
            text += "\t\t";
            text += line;
            text += '\n';
        }
        return text;
    }();
    return body;
}

std::optional<std::string> MuxdConnectBody(std::string_view deviceId, uint16_t port) {
    // The identifier goes into the XML as it stands, so it must be exactly the
    // decimal u32 the service reports.
    uint32_t parsed = 0;
    const char* end = deviceId.data() + deviceId.size();
    const auto [stop, error] = std::from_chars(deviceId.data(), end, parsed);
    // from_chars takes no sign or leading space and stops at the first other character. "12a"
    // fails because stop is short of the end, "4294967296" because it overflows; markup therefore
    // can't get into the request.
    if (deviceId.empty() || error != std::errc() || stop != end) return std::nullopt;
    // The service wants the port in network byte order, written as an ordinary integer. Port 4660
    // (0x1234) shifts to 0x123400, joins 0x12, and the cast cuts 0x123412 to 0x3412, sent as
    // 13330.
    const uint32_t wirePort = static_cast<uint16_t>((port << 8) | (port >> 8));
    std::string text(kXmlDeclaration);
    text += '\n';
    for (const std::string& line :
         {std::string(kPlistDoctype), std::string(kPlistStart), std::string("<dict>"),
          std::string("<key>ClientVersionString</key>"), std::string("<string>1</string>"),
          std::string("<key>ProgName</key>"), std::string("<string>nuvari_socket</string>"),
          std::string("<key>MessageType</key>"), std::string("<string>Connect</string>"),
          std::string("<key>DeviceID</key>"), "<integer>" + std::string(deviceId) + "</integer>"}) {
        text += " \t";
        text += line;
        text += '\n';
    }
    text += "<key>PortNumber</key>\n<integer>" + std::to_string(wirePort) + "</integer>\n</dict>\n</plist>\n";
    return text;
}

std::vector<uint8_t> MuxdMessage(std::string_view body) {
    std::vector<uint8_t> message(kMuxdHeaderSize + body.size());
    // The length field counts the header too, matching the subtraction made when incoming messages
    // are taken apart.
    le::put32(message.data(), static_cast<uint32_t>(message.size()));
    le::put32(message.data() + 4, 1);
    le::put32(message.data() + 8, MESSAGE_PLIST);
    le::put32(message.data() + 12, 0);
    std::copy(body.begin(), body.end(), message.begin() + kMuxdHeaderSize);
    return message;
}

// Returns true only for a MessageType of Result. The number is written only when a Number parses,
// so the caller must preset it to a value that means none was read.
bool GetResultFromxml(const char* xml, uint32_t size, uint32_t& number) {
    XmlDocument document{parseBody(xml, size)};
    if (!document.doc || !xmlDocGetRootElement(document.doc)) return false;
    bool result = false;
    forEachRootEntry(document.doc, [&](const std::string& key, xmlNodePtr value) {
        if (key == "MessageType") {
            if (textOf(value) == "Result") result = true;
        } else if (key == "Number") {
            // Text that is no number leaves the Number unread, never taken for 0 (connected).
            const std::string text = textOf(value);
            char* end = nullptr;
            const long long parsed = std::strtoll(text.c_str(), &end, 0);
            // Empty text converts nothing and leaves end on the terminator, so the test of *end
            // alone would accept it as 0. Trailing characters, as in "3x", fail that test.
            if (!text.empty() && end && *end == '\0') number = static_cast<uint32_t>(parsed);
        }
    });
    return result;
}

// Returns true only for Attached or Detached. Fields the body lacks keep what info held before, so
// a Detached body without Properties fills in no more than the device's identifier.
bool GetDeviceListFromxml(const char* xml, uint32_t size, uint32_t& deviceStatus, _USB_INFO& info) {
    XmlDocument document{parseBody(xml, size)};
    if (!document.doc || !xmlDocGetRootElement(document.doc)) return false;
    bool result = false;
    forEachRootEntry(document.doc, [&](const std::string& key, xmlNodePtr value) {
        if (key == "MessageType") {
            const std::string type = textOf(value);
            if (type == "Attached") {
                deviceStatus = MUXD_DEVICE_ATTACHED;
                result = true;
            } else if (type == "Detached") {
                deviceStatus = MUXD_DEVICE_DETACHED;
                result = true;
            } else {
                deviceStatus = MUXD_DEVICE_UNKNOWN;
            }
        } else if (key == "DeviceID") {
            // The identifier may stand at the top level, inside Properties, or in both; whichever
            // comes later in the document is kept.
            info.USBDeviceID = textOf(value);
        } else if (key == "Properties" && named(value, "dict")) {
            forEachEntry(value, [&](const std::string& property, xmlNodePtr field) {
                if (property == "DeviceID")
                    info.USBDeviceID = textOf(field);
                else if (property == "LocationID")
                    info.LocationID = textOf(field);
                else if (property == "ProductID")
                    info.ProductID = textOf(field);
                else if (property == "SerialNumber")
                    info.SerialNumber = textOf(field);
            });
        }
    });
    return result;
}

bool MuxdHeaderIsPlausible(const _USBMUXD_HEADER& header, size_t capacity) {
    // Putting the tag in the upper half lets one comparison demand a tag of 0 as well as a known
    // message type: a tag of 1 already makes the value at least 4294967296.
    const uint64_t messageAndTag = header.message | (static_cast<uint64_t>(header.tag) << 32);
    // The lower limit keeps the later subtraction of the header size from wrapping. The upper one
    // turns away a message that could never fit in the ring and would be waited for without end.
    return messageAndTag <= MESSAGE_PLIST && header.length >= kMuxdHeaderSize && header.length <= capacity;
}

// The ring carries an unfinished message from one call to the next, so each stream needs its own,
// with its capacity set beforehand. Nothing is locked here; calls on one ring must not overlap.
// The handler runs inside the call, once per complete message, in order of arrival.
bool MuxdTakeMessages(boost::circular_buffer<uint8_t>& ring, const uint8_t* data, size_t size,
                      const MuxdMessageHandler& handle) {
    NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_TRACE, 0, "========= Receive itunes data. size : %d =========",
             static_cast<int>(size));
    // Inserting into a full circular_buffer would silently overwrite the oldest bytes. With a
    // capacity of 100 and 90 held, a chunk of 20 finds room for 10: held bytes and chunk are both
    // dropped and the caller gets false.
    if (ring.capacity() - ring.size() < size) {
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 0,
                 "MuxdDataQueue is full. QueueSize : %d, QueueCapacity : %d, ReceivedSize : %d",
                 static_cast<int>(ring.size()), static_cast<int>(ring.capacity()), static_cast<int>(size));
        ring.clear();
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_TRACE, 0, "Global.MuxdReadBuffer.clear();");
        return false;
    }
    ring.insert(ring.end(), data, data + size);

    while (ring.size() >= kMuxdHeaderSize) {
        _USBMUXD_HEADER header = headerAt(ring);
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_VERB, 0, "MuxdHeader.message : %d", header.message);
        if (!MuxdHeaderIsPlausible(header, ring.capacity())) {
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_WARN, 0,
                     "MuxdHeader.message > MESSAGE_PLIST. Find muxd header. checkMsgType : %d", header.message);
            // One byte at a time, so a header that follows the garbage is found
            // wherever it starts; a front too short to test waits for more bytes.
            ring.pop_front();
            continue;
        }
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_VERB, 0,
                 "NuvariCore_iTunes_CheckMsgLength end. length : %d, version : %d, message : %d", header.length,
                 header.version, header.message);
        if (ring.size() < header.length) {
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_VERB, 0, "Global.MuxdReadBuffer.size() : %d < muxdHeader.length : %d",
                     static_cast<int>(ring.size()), header.length);
            // The partial message stays at the front, and the next call decodes its header again.
            break;
        }
        std::vector<uint8_t> body(header.length - kMuxdHeaderSize);
        copyOut(ring, kMuxdHeaderSize, body.size(), body.data());
        // The message leaves the ring before the handler runs, so the front is already the next
        // header whatever the handler does with its own copy of the body.
        ring.erase_begin(header.length);
        handle(header, std::move(body));
    }
    if (ring.size() < kMuxdHeaderSize)
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_VERB, 0, "async_read_some. QueueSize : %d, QueueCapacity : %d, ReceivedSize : %d",
                 static_cast<int>(ring.size()), static_cast<int>(ring.capacity()), static_cast<int>(size));
    return true;
}

// Tells a refusal from a failed exchange: a readable Result with a number other than 0 is
// NUVARI_ERR_USBMUX_REFUSED, while an unreadable body or another message type is
// NUVARI_ERR_GENERAL.
long MuxdConnectResult(const _USBMUXD_HEADER& header, const uint8_t* body, size_t bodySize) {
    if (header.message == MESSAGE_PLIST) {
        uint32_t number = UINT32_MAX;  // a Result without a Number is a refusal
        if (!GetResultFromxml(reinterpret_cast<const char*>(body), static_cast<uint32_t>(bodySize), number)) {
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 0, "header.length: %d.", header.length);
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 0, "header.version: %d.", header.version);
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 0, "header.message: %d.", header.message);
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 0, "header.tag: %d.", header.tag);
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 0, "Muxd connect failed. GetResultFromxml return fail.");
            return NUVARI_ERR_GENERAL;
        }
        return number == 0 ? NUVARI_OK : NUVARI_ERR_USBMUX_REFUSED;
    }
    if (header.message == MESSAGE_RESULT)
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 0, "Muxd connect failed. header.message == MESSAGE_RESULT.");
    else
        NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 0, "Muxd connect failed. unknown answer, header.message: %d.",
                 header.message);
    // Only a readable Result says the stream now leads to the device.
    return NUVARI_ERR_GENERAL;
}

// readSome may deliver fewer bytes than asked but must not exceed most; 0 or less ends the
// exchange as failed.
long MuxdReadConnectAnswer(const std::function<long(uint8_t* into, size_t most)>& readSome) {
    uint8_t answer[kMuxdConnectAnswerCapacity];
    size_t total = 0;
    size_t wanted = kMuxdHeaderSize;
    _USBMUXD_HEADER header;
    while (total < wanted) {
        // Asks for no more than the current message still lacks. After a successful answer the
        // same connection carries the device's stream, and bytes read too far would be lost to it.
        const long got = readSome(answer + total, wanted - total);
        if (got <= 0) {
            NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 0, "Connection->stream.pClientSocket->read_some fail.");
            return NUVARI_ERR_GENERAL;
        }
        total += static_cast<size_t>(got);
        // Holds once, when the header is complete. Until then wanted covers the header alone;
        // afterwards it is the whole message, and an answer without a body ends the loop at once.
        if (total == kMuxdHeaderSize && wanted == kMuxdHeaderSize) {
            NuvariCore_iTunes_CheckMsgLength(header.length, header.version, header.message, header.tag, answer);
            // The length must be checked before wanted is raised, because it decides how far the
            // reads go into the fixed answer array.
            if (header.length < kMuxdHeaderSize || header.length > kMuxdConnectAnswerCapacity) {
                NV_TRACE(DBG_AREA_ITUNES, DBG_LEVEL_ERR, 0, "Muxd connect answer length out of range: %u", header.length);
                return NUVARI_ERR_GENERAL;
            }
            wanted = header.length;
        }
    }
    return MuxdConnectResult(header, answer + kMuxdHeaderSize, total - kMuxdHeaderSize);
}
