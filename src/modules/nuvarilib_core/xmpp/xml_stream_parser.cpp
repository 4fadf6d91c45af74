/*
 * Turns the bytes of an XMPP stream into whole stanzas by way of expat's callbacks. feed hands
 * expat small pieces; onStart opens an element on a stack, onText fills the top one, and onEnd
 * folds it into its parent or, at the stanza's own end, passes it to onStanza. Handlers run inside
 * feed, so restart and fail only set a mark and stop expat, and feed acts on it once XML_Parse has
 * returned.
 */
#include "xml_stream_parser.h"

#include <expat.h>

namespace xmpp {

XmlStreamParser::XmlStreamParser(Limits limits) : limits_(limits) { makeParser(); }

XmlStreamParser::~XmlStreamParser() {
    if (parser_) XML_ParserFree(parser_);
}

// Every count starts again with the new parser, since expat's byte positions begin at zero for
// each document.
void XmlStreamParser::makeParser() {
    if (parser_) XML_ParserFree(parser_);
    parser_ = XML_ParserCreate("UTF-8");
    if (!parser_) {
        error_ = "no memory for the XML parser";
        return;
    }
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlStreamParser::onStart, &XmlStreamParser::onEnd);
    XML_SetCharacterDataHandler(parser_, &XmlStreamParser::onText);
    XML_SetStartDoctypeDeclHandler(parser_, &XmlStreamParser::onDoctype);
    open_.clear();
    dropping_.clear();
    depth_ = 0;
    stanzaBytes_ = 0;
    fedBytes_ = 0;
    lastBoundary_ = 0;
}

void XmlStreamParser::restart() {
    restartPending_ = true;
    XML_StopParser(parser_, XML_FALSE);
}

// The first reason is kept, and later callbacks return at once when they see it.
void XmlStreamParser::fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
}

// The part built so far is freed at once; depth_ goes on counting, so that onEnd can tell where
// the dropped stanza ends.
void XmlStreamParser::drop(std::string why) {
    dropping_ = std::move(why);
    open_.clear();
    stanzaBytes_ = 0;
}

bool XmlStreamParser::feed(const char* data, size_t size) {
    if (!error_.empty() || !parser_) return false;
    constexpr size_t kPiece = 4096;
    while (size > 0) {
        // An unfinished tag grows expat's buffer, a dropped stanza its tag
        // stack: either is bounded, though more loosely than a kept stanza.
        const uint64_t bound = (dropping_.empty() ? 2 : 4) * static_cast<uint64_t>(limits_.maxStanzaBytes);
        // With the default 131072 byte cap, a kept stanza may reach 262144 raw bytes since the
        // last boundary and a dropped one 524288. The test comes before each piece, so the bound
        // can be passed by up to 4096 bytes.
        if (fedBytes_ - lastBoundary_ > bound) {
            error_ = "stanza too large";
            return false;
        }
        const int chunk = static_cast<int>(size > kPiece ? kPiece : size);
        fedBytes_ += static_cast<uint64_t>(chunk);
        const XML_Status status = XML_Parse(parser_, data, chunk, XML_FALSE);
        // Tested before the status, because a stopped parse also reports an error. The old parser
        // can be freed only here, outside its own callbacks.
        if (restartPending_) {
            restartPending_ = false;
            if (!error_.empty()) return false;
            makeParser();
            return error_.empty();
        }
        if (!error_.empty()) return false;
        if (status != XML_STATUS_OK) {
            error_ = XML_ErrorString(XML_GetErrorCode(parser_));
            return false;
        }
        data += chunk;
        size -= static_cast<size_t>(chunk);
    }
    return true;
}

void XmlStreamParser::onStart(void* self, const char* name, const char** atts) {
    auto& p = *static_cast<XmlStreamParser*>(self);
    if (!p.error_.empty() || p.restartPending_) return;
    ++p.depth_;
    if (!p.dropping_.empty()) return;
    if (p.depth_ > p.limits_.maxDepth) return p.drop("element nesting too deep");
    XmlElement element(name);
    size_t bytes = element.name.size();
    size_t count = 0;
    for (; atts[0] && atts[1]; atts += 2) {
        if (++count > p.limits_.maxAttributes) {
            // The stream element is no stanza that could be skipped, so here the whole stream
            // fails.
            if (p.depth_ == 1) return p.fail("too many attributes");
            return p.drop("too many attributes");
        }
        element.attributes.emplace_back(atts[0], atts[1]);
        bytes += element.attributes.back().first.size() + element.attributes.back().second.size();
    }
    if (p.depth_ == 1) {
        p.markBoundary();
        if (p.onStreamStart) p.onStreamStart(element);
        return;
    }
    p.stanzaBytes_ += bytes;
    if (p.stanzaBytes_ > p.limits_.maxStanzaBytes) return p.drop("stanza too large");
    p.open_.push_back(std::move(element));
}

void XmlStreamParser::onEnd(void* self, const char*) {
    auto& p = *static_cast<XmlStreamParser*>(self);
    if (!p.error_.empty() || p.restartPending_) return;
    // The depth before the decrement is that of the closing element: 1 is the stream, 2 a stanza,
    // more a part of one.
    const size_t depth = p.depth_--;
    if (depth == 1) {
        if (p.onStreamEnd) p.onStreamEnd();
        return;
    }
    if (!p.dropping_.empty()) {
        if (depth > 2) return;
        const std::string why = std::move(p.dropping_);
        p.dropping_.clear();
        p.markBoundary();
        if (p.onStanzaDropped) p.onStanzaDropped(why);
        return;
    }
    XmlElement done = std::move(p.open_.back());
    p.open_.pop_back();
    if (!p.open_.empty()) {
        p.open_.back().children.push_back(std::move(done));
        return;
    }
    p.stanzaBytes_ = 0;
    p.markBoundary();
    if (p.onStanza) p.onStanza(std::move(done));
}

void XmlStreamParser::onText(void* self, const char* text, int length) {
    auto& p = *static_cast<XmlStreamParser*>(self);
    if (!p.error_.empty() || p.restartPending_ || length <= 0 || !p.dropping_.empty()) return;
    // Text between stanzas, such as keep-alive spaces, moves the boundary on; otherwise a long
    // idle stream would add up to the size bound.
    if (p.open_.empty()) return p.markBoundary();
    p.stanzaBytes_ += static_cast<size_t>(length);
    if (p.stanzaBytes_ > p.limits_.maxStanzaBytes) return p.drop("stanza too large");
    p.open_.back().text.append(text, static_cast<size_t>(length));
}

// Expat gives the position of the current event, counted from the document's start as fedBytes_
// is, or a negative value when it has none.
void XmlStreamParser::markBoundary() {
    const XML_Index at = XML_GetCurrentByteIndex(parser_);
    if (at >= 0) lastBoundary_ = static_cast<uint64_t>(at);
}

void XmlStreamParser::onDoctype(void* self, const char*, const char*, const char*, int) {
    static_cast<XmlStreamParser*>(self)->fail("document type declaration in the stream");
}

}  // namespace xmpp
