// XMPP addresses: node@domain/resource.
#pragma once

#include <string>

namespace buzz {

class Jid {
public:
    Jid() = default;
    explicit Jid(const std::string& text);

    // A domain is present, no part is over 1023 bytes and no part is empty
    // where its separator stands.
    bool IsValid() const { return valid_; }
    const std::string& node() const { return node_; }
    const std::string& domain() const { return domain_; }
    const std::string& resource() const { return resource_; }
    std::string Str() const;
    std::string BareStr() const;

private:
    std::string node_, domain_, resource_;
    bool valid_ = false;
};

}  // namespace buzz
