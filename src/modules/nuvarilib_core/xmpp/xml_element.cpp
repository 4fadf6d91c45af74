/*
 * Builds, searches and writes out the XML element tree. Building calls change an element in place
 * and hand back a reference so that they can be chained, and str walks the tree depth first into
 * one string. Escaping happens only while writing, so the tree holds plain text.
 */
#include "xml_element.h"

namespace xmpp {

namespace {
// attr returns a reference, so the empty answer needs an object that outlives the call.
const std::string kEmpty;

void write(const XmlElement& element, std::string& out) {
    out += '<';
    out += element.name;
    for (const auto& [key, value] : element.attributes) {
        out += ' ';
        out += key;
        out += "=\"";
        out += escapeXml(value);
        out += '"';
    }
    if (element.text.empty() && element.children.empty()) {
        out += "/>";
        return;
    }
    // The element's text is gathered in one string, so it is written before the children even
    // where the two were mixed in the input.
    out += '>';
    out += escapeXml(element.text);
    for (const auto& child : element.children) write(child, out);
    out += "</";
    out += element.name;
    out += '>';
}
}  // namespace

XmlElement::XmlElement(std::string elementName, std::string xmlns) : name(std::move(elementName)) {
    if (!xmlns.empty()) attributes.emplace_back("xmlns", std::move(xmlns));
}

const std::string& XmlElement::attr(std::string_view key) const {
    for (const auto& [k, v] : attributes)
        if (k == key) return v;
    return kEmpty;
}

bool XmlElement::hasAttr(std::string_view key) const {
    for (const auto& kv : attributes)
        if (kv.first == key) return true;
    return false;
}

// A name already present keeps its place and gets the new value, so no attribute is doubled by
// this call.
XmlElement& XmlElement::setAttr(std::string key, std::string value) {
    for (auto& kv : attributes)
        if (kv.first == key) {
            kv.second = std::move(value);
            return *this;
        }
    attributes.emplace_back(std::move(key), std::move(value));
    return *this;
}

const XmlElement* XmlElement::child(std::string_view childName, std::string_view xmlns) const {
    for (const auto& c : children)
        if (c.name == childName && (xmlns.empty() || c.attr("xmlns") == xmlns)) return &c;
    return nullptr;
}

// The reference points into the children vector: the next addChild on the same parent may move the
// elements and leave it dangling.
XmlElement& XmlElement::addChild(XmlElement element) {
    children.push_back(std::move(element));
    return children.back();
}

XmlElement& XmlElement::addText(std::string_view more) {
    text += more;
    return *this;
}

std::string XmlElement::str() const {
    std::string out;
    write(*this, out);
    return out;
}

// Works byte by byte, so UTF-8 sequences pass unchanged; a&b becomes a&amp;b, and a zero byte is
// left out.
std::string escapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // XML 1.0 has no way to carry the other control characters:
                // a peer's server would end the stream for one of them.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
                out += c;
        }
    }
    return out;
}

}  // namespace xmpp
