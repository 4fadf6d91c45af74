/*
 * Splits an address into node, domain and resource and joins them again; text that breaks a rule
 * leaves all three parts empty.
 */
#include "jid.h"

namespace buzz {

Jid::Jid(const std::string& text) {
    std::string rest = text;
    // The resource is cut off first because it may hold more separators: "a@b/c/d@e" gives node
    // "a", domain "b" and resource "c/d@e".
    const size_t slash = rest.find('/');
    bool ok = true;
    if (slash != std::string::npos) {
        resource_ = rest.substr(slash + 1);
        rest.resize(slash);
        ok = !resource_.empty();
    }
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        node_ = rest.substr(0, at);
        rest.erase(0, at + 1);
        ok = ok && !node_.empty();
    }
    domain_ = rest;
    ok = ok && !domain_.empty() && domain_.find('@') == std::string::npos;
    ok = ok && node_.size() <= 1023 && domain_.size() <= 1023 && resource_.size() <= 1023;
    valid_ = ok;
    if (!valid_) node_.clear(), domain_.clear(), resource_.clear();
}

std::string Jid::BareStr() const {
    if (!valid_) return {};
    return node_.empty() ? domain_ : node_ + "@" + domain_;
}

std::string Jid::Str() const {
    std::string bare = BareStr();
    return resource_.empty() || bare.empty() ? bare : bare + "/" + resource_;
}

}  // namespace buzz
