// The XMPP stream parser: one long XML document whose children are stanzas.
// Outside input: depth, stanza size and attribute count are capped. A stanza
// over a cap is dropped and the stream goes on; malformed XML, a stanza too
// large even to skip and a document type declaration (the only road to entity
// expansion) end the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "xml_element.h"

typedef struct XML_ParserStruct* XML_Parser;

namespace xmpp {

class XmlStreamParser {
public:
    struct Limits {
        size_t maxDepth = 32;             // the stream element counts as 1
        size_t maxStanzaBytes = 128 * 1024;  // names, attributes and text of one stanza
        size_t maxAttributes = 32;        // on any one element
    };

    explicit XmlStreamParser(Limits limits);
    XmlStreamParser() : XmlStreamParser(Limits{}) {}
    ~XmlStreamParser();
    XmlStreamParser(const XmlStreamParser&) = delete;
    XmlStreamParser& operator=(const XmlStreamParser&) = delete;

    // The stream's opening element (its attributes, no children).
    std::function<void(const XmlElement&)> onStreamStart;
    // A complete stanza (a child of the stream element).
    std::function<void(XmlElement&&)> onStanza;
    // The stream element closed.
    std::function<void()> onStreamEnd;
    // A stanza over a cap was left out; why.
    std::function<void(const std::string&)> onStanzaDropped;

    // Parses more bytes. false once the input is malformed or over a cap;
    // error() then names the reason and every later feed fails too.
    bool feed(const char* data, size_t size);
    // From a handler: the stream restarts (after STARTTLS or SASL success).
    // The rest of the current feed is dropped, and the next bytes begin a new
    // document.
    void restart();
    const std::string& error() const { return error_; }

private:
    static void onStart(void* self, const char* name, const char** atts);
    static void onEnd(void* self, const char* name);
    static void onText(void* self, const char* text, int length);
    static void onDoctype(void* self, const char*, const char*, const char*, int);
    void fail(std::string why);
    // The stanza being read is over a cap: the rest of it is read past.
    void drop(std::string why);
    void markBoundary();
    void makeParser();

    Limits limits_;
    XML_Parser parser_ = nullptr;
    std::vector<XmlElement> open_;  // the stanza being built, outermost first
    size_t depth_ = 0;
    size_t stanzaBytes_ = 0;
    // Bytes fed to this document, and where the last stanza (or text between
    // stanzas) ended: an unfinished tag grows expat's buffer, not the stanza.
    uint64_t fedBytes_ = 0;
    uint64_t lastBoundary_ = 0;
    bool restartPending_ = false;
    std::string dropping_;  // why the stanza being read is dropped; empty when it is not
    std::string error_;
};

}  // namespace xmpp
