/*
 * Checks the XML writer and the incremental stream parser, alone and against each other. Bytes go
 * in through feed in pieces of different sizes, and the parser reports the stream header, whole
 * stanzas, dropped stanzas and the end of the stream through callbacks that Collected records. Two
 * kinds of failure are kept apart: a stanza over a limit is dropped and the stream goes on, while
 * input that cannot be skipped makes feed return false from then on. The last test restarts the
 * parser from inside one of its own callbacks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "xmpp/xml_element.h"
#include "xmpp/xml_stream_parser.h"

namespace {

using xmpp::XmlElement;
using xmpp::XmlStreamParser;

// Records what the parser reports. attach captures this in the callbacks, so the object must stay
// in place and outlive the feeding of the parser.
struct Collected {
    std::vector<XmlElement> headers, stanzas;
    int ends = 0;
    void attach(XmlStreamParser& p) {
        p.onStreamStart = [this](const XmlElement& e) { headers.push_back(e); };
        p.onStanza = [this](XmlElement&& e) { stanzas.push_back(std::move(e)); };
        p.onStreamEnd = [this] { ++ends; };
    }
};

// The stream element is left open, since stanzas are its children. It has four attributes,
// counting both namespace declarations, which sets the lowest attribute limit a test can use with
// it.
constexpr const char* kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='s1' version='1.0'>";

TEST(XmlWriter, EscapesTextAndAttributesAndDropsWhatXmlCannotCarry) {
    XmlElement e("message", "jabber:client");
    e.setAttr("to", "a\"b'<c>&d");
    // The byte 0x01 is not allowed in XML 1.0 and is dropped, while the tab is kept. The escape
    // ends before y because y is not a hex digit.
    e.addChild(XmlElement("body")).text = std::string("x</body><evil/>&\x01y\tz");
    EXPECT_EQ(e.str(),
              "<message xmlns=\"jabber:client\" to=\"a&quot;b&apos;&lt;c&gt;&amp;d\">"
              "<body>x&lt;/body&gt;&lt;evil/&gt;&amp;y\tz</body></message>");
    EXPECT_EQ(XmlElement("presence").str(), "<presence/>");
}

TEST(XmlStreamParser, WhatTheWriterWritesReadsBackUnchanged) {
    XmlElement e("iq");
    e.setAttr("type", "set");
    e.setAttr("id", "a&b");
    XmlElement& q = e.addChild(XmlElement("query", "urn:x"));
    q.addChild(XmlElement("item")).text = "<tricky> & \"quoted\"";
    XmlStreamParser p;
    Collected c;
    c.attach(p);
    // The space and newline between the stanza and the end tag must not be reported as a stanza.
    const std::string bytes = std::string(kHeader) + e.str() + " \n" + "</stream:stream>";
    // Byte by byte: a stanza split across reads is the normal case.
    for (char ch : bytes) ASSERT_TRUE(p.feed(&ch, 1)) << p.error();
    ASSERT_EQ(c.headers.size(), 1u);
    EXPECT_EQ(c.headers[0].attr("id"), "s1");
    ASSERT_EQ(c.stanzas.size(), 1u);
    EXPECT_EQ(c.stanzas[0].str(), e.str());
    EXPECT_EQ(c.ends, 1);
}

TEST(XmlStreamParser, AStanzaOverACapIsDroppedAndTheStreamGoesOn) {
    const std::string deep = [] {
        std::string s = "<message from='x@y/z'>";
        for (int i = 0; i < 40; ++i) s += "<a>";
        for (int i = 0; i < 40; ++i) s += "</a>";
        return s + "</message>";
    }();
    const std::string manyAttributes = [] {
        std::string s = "<message";
        for (int i = 0; i < 40; ++i) s += " k" + std::to_string(i) + "='v'";
        return s + "/>";
    }();
    // 140 KiB is over the stanza limit but still below the bound at which skipping is given up and
    // the stream fails.
    const std::string bigText = "<message><body>" + std::string(140 * 1024, 'x') + "</body></message>";
    struct Case {
        const char* what;
        std::string stanza;
        const char* why;
    } cases[] = {
        {"nesting", deep, "too deep"},
        {"attributes", manyAttributes, "too many attributes"},
        {"stanza size", bigText, "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XmlStreamParser p;
        Collected got;
        got.attach(p);
        std::vector<std::string> dropped;
        p.onStanzaDropped = [&](const std::string& why) { dropped.push_back(why); };
        // The stanzas on either side show that the parser skips to the end of the bad one and
        // resumes at the right level.
        const std::string bytes = std::string(kHeader) + "<first/>" + c.stanza + "<after/>";
        // In pieces, as a server relays it.
        for (size_t at = 0; at < bytes.size(); at += 1000)
            ASSERT_TRUE(p.feed(bytes.data() + at, std::min<size_t>(1000, bytes.size() - at))) << p.error();
        ASSERT_EQ(got.stanzas.size(), 2u);
        EXPECT_EQ(got.stanzas[0].name, "first");
        EXPECT_EQ(got.stanzas[1].name, "after");
        ASSERT_EQ(dropped.size(), 1u);
        EXPECT_THAT(dropped[0], ::testing::HasSubstr(c.why));
    }
}

TEST(XmlStreamParser, WhatCannotBeSkippedEndsTheStream) {
    // Here b would expand to three copies of a. The parser stops at the document type instead of
    // accepting the definitions.
    const std::string laughs =
        "<?xml version='1.0'?><!DOCTYPE s [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;'>]><stream:stream>";
    // A header over the attribute limit cannot be dropped like a stanza, because the whole stream
    // lies inside it.
    const std::string headerAttributes = [] {
        std::string s = "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'";
        for (int i = 0; i < 40; ++i) s += " k" + std::to_string(i) + "='v'";
        return s + ">";
    }();
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        // A tag that never ends never reaches a handler; the bytes still count.
        {"endless tag", std::string(kHeader) + "<message to='" + std::string(300 * 1024, 'x'), "too large"},
        // Skipped or not, a stanza is bounded.
        {"endless stanza", std::string(kHeader) + "<message><body>" + std::string(600 * 1024, 'x'), "too large"},
        {"stream header", headerAttributes, "too many attributes"},
        {"document type", laughs, "document type"},
        {"malformed", std::string(kHeader) + "<a></b>", "mismatched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XmlStreamParser p;
        Collected got;
        got.attach(p);
        EXPECT_FALSE(p.feed(c.bytes.data(), c.bytes.size()));
        EXPECT_THAT(p.error(), ::testing::HasSubstr(c.error));
        EXPECT_TRUE(got.stanzas.empty());
        // This input is well-formed in itself, so the refusal comes from the earlier failure.
        EXPECT_FALSE(p.feed("<a/>", 4)) << "a failed stream stays failed";
    }
}

TEST(XmlStreamParser, AStanzaOfExactlyTheByteCapIsDelivered) {
    const XmlStreamParser::Limits limits;
    // What counts: element names, attribute names and values, and text.
    const size_t text = limits.maxStanzaBytes - std::string("message").size() - std::string("body").size();
    // The names count 7 + 4 = 11 bytes, so text is the limit less 11. With extra 0 the message and
    // after arrive, two stanzas; with 1 the message is dropped and only after arrives.
    for (size_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        XmlStreamParser p(limits);
        Collected got;
        got.attach(p);
        int dropped = 0;
        p.onStanzaDropped = [&](const std::string&) { ++dropped; };
        const std::string bytes =
            std::string(kHeader) + "<message><body>" + std::string(text + extra, 'x') + "</body></message><after/>";
        ASSERT_TRUE(p.feed(bytes.data(), bytes.size())) << p.error();
        ASSERT_EQ(got.stanzas.size(), extra ? 1u : 2u);
        EXPECT_EQ(dropped, extra ? 1 : 0);
        if (!extra) {
            ASSERT_EQ(got.stanzas[0].children.size(), 1u);
            EXPECT_EQ(got.stanzas[0].children[0].text.size(), text);
        }
    }
}

TEST(XmlStreamParser, AStanzaAtTheCapsLimitsIsStillTaken) {
    XmlStreamParser::Limits limits;
    // The stream, a and b nest three deep, and a carries four attributes, so the input sits
    // exactly on both limits.
    limits.maxDepth = 3;
    limits.maxAttributes = 4;  // as many as the stream header has
    XmlStreamParser p(limits);
    Collected c;
    c.attach(p);
    const std::string s = std::string(kHeader) + "<a w='0' x='1' y='2' z='3'><b/></a>";
    ASSERT_TRUE(p.feed(s.data(), s.size())) << p.error();
    EXPECT_EQ(c.stanzas.size(), 1u);
}

TEST(XmlStreamParser, RestartDropsTheRestAndBeginsANewDocument) {
    XmlStreamParser p;
    Collected c;
    c.attach(p);
    // Replaces the callback set by attach. The element is copied rather than moved because its
    // name is read on the next line, and restart is called while feed is still running.
    p.onStanza = [&](XmlElement&& e) {
        c.stanzas.push_back(e);
        if (e.name == "proceed") p.restart();
    };
    // The rest of this piece belongs to the old document, so ignored is thrown away and feed still
    // succeeds.
    const std::string first = std::string(kHeader) + "<proceed/><ignored/>";
    ASSERT_TRUE(p.feed(first.data(), first.size()));
    // An XML declaration is only legal at the start of a document, so this parses only if restart
    // really began a new one.
    const std::string second = std::string(kHeader) + "<features/>";
    ASSERT_TRUE(p.feed(second.data(), second.size())) << p.error();
    ASSERT_EQ(c.stanzas.size(), 2u);
    EXPECT_EQ(c.stanzas[0].name, "proceed");
    EXPECT_EQ(c.stanzas[1].name, "features");
    EXPECT_EQ(c.headers.size(), 2u);
}

}  // namespace
