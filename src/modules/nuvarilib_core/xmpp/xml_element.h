// A small XML element tree: what the stream parser hands over and what the
// stanza builders fill. Namespaces are kept as plain "xmlns" attributes, as
// XMPP stanzas carry them on the element that needs them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xmpp {

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;  // in document order
    std::string text;                                             // the element's own character data
    std::vector<XmlElement> children;

    XmlElement() = default;
    explicit XmlElement(std::string elementName, std::string xmlns = {});

    // The value of an attribute, or empty when it is absent.
    const std::string& attr(std::string_view key) const;
    bool hasAttr(std::string_view key) const;
    XmlElement& setAttr(std::string key, std::string value);

    // The first child with this name (and this xmlns when one is given), or null.
    const XmlElement* child(std::string_view childName, std::string_view xmlns = {}) const;
    XmlElement& addChild(XmlElement element);
    XmlElement& addText(std::string_view more);

    // The element written out, every text and attribute value escaped.
    std::string str() const;
};

// Text made safe for character data and for attribute values in double quotes.
std::string escapeXml(std::string_view text);

}  // namespace xmpp
