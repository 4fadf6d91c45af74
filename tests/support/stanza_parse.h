// One stanza read by the XMPP stream parser, for tests of the stanza readers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "xmpp/xml_stream_parser.h"

inline xmpp::XmlElement parseStanza(const std::string& stanza) {
    xmpp::XmlStreamParser p;
    xmpp::XmlElement out;
    p.onStanza = [&](xmpp::XmlElement&& e) { out = std::move(e); };
    const std::string bytes = "<stream:stream xmlns='jabber:client'>" + stanza;
    EXPECT_TRUE(p.feed(bytes.data(), bytes.size())) << p.error();
    return out;
}
