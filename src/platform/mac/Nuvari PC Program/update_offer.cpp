/*
 * Turns an update document into an offer, or into the text of the first failure. readUpdateOffer
 * looks the values up in the parsed document and derives the file name from the location, while
 * the version functions compare versions as numbers, not as text.
 */
#include "update_offer.h"

#include <strings.h>

#include <array>
#include <string_view>

#include "UpdateXMLParser.h"

std::array<int64_t, 3> programVersionParts(const std::string& text) {
    std::array<int64_t, 3> parts{0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3 && start <= text.size(); ++i) {
        size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        int64_t value = 0;
        // Digits stop counting before value * 10 + 9 could overflow. The text 12.3b.7 gives 12, 3
        // and 7, and 1.2 gives 1, 2 and 0.
        for (size_t k = start; k < end && text[k] >= '0' && text[k] <= '9' && value < INT64_MAX / 10 - 9; ++k)
            value = value * 10 + (text[k] - '0');
        parts[size_t(i)] = value;
        if (end == text.size()) break;
        start = end + 1;
    }
    return parts;
}

std::optional<std::string> installerFileName(const std::string& location) {
    constexpr std::string_view scheme = "https://";
    // The scheme is compared without regard to case; an address that is nothing but the scheme is
    // refused.
    if (location.size() <= scheme.size() || strncasecmp(location.c_str(), scheme.data(), scheme.size()) != 0)
        return std::nullopt;
    size_t pathStart = location.find('/', scheme.size());
    if (pathStart == std::string::npos || pathStart == scheme.size()) return std::nullopt;
    // Query and fragment are cut off first, so a slash inside them cannot be taken for the last
    // one: /a/setup.dmg?x=/b gives setup.dmg. Without either, the huge count is clipped to the end
    // of the text.
    std::string path = location.substr(pathStart, location.find_first_of("?#", pathStart) - pathStart);
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." || name[0] == '.' ||
        name.find_first_of(std::string(":\0", 2)) != std::string::npos)
        return std::nullopt;
    return name;
}

bool isNewerVersion(const std::string& offered, const std::string& current) {
    // Arrays compare from the first part on, so 1.10.0 is above 1.9.9.
    return programVersionParts(offered) > programVersionParts(current);
}

std::variant<UpdateOffer, std::string> readUpdateOffer(const std::string& document, int64_t major, int64_t minor) {
    UpdateXMLParser parser;
    if (!parser.loadXml(document).isValid()) return std::string("Initialize failed.");

    // Each value is looked up from the root again, so no lookup depends on where the previous one
    // ended.
    auto entry = [&]() -> UpdateXMLParser& {
        return parser.NuvariUpdateInfo().Info("OSName", "macosx").OsVerOver(major, minor);
    };
    UpdateOffer offer;
    offer.version = entry().Version();
    if (!offer.version) return std::string("get Version failed.");
    offer.location = entry().Location();
    if (offer.location) offer.filename = installerFileName(*offer.location);
    // A missing location and one without a usable file name end in the same message.
    if (!offer.filename) return std::string("get Binarypath failed.");
    offer.korean = entry().UpdateSummary("korean").Summaries();
    if (!offer.korean) return std::string("get korean Summary failed.");
    // English and Japanese summaries may be absent; only the Korean one is required.
    offer.english = entry().UpdateSummary("english").Summaries();
    offer.japanese = entry().UpdateSummary("japanese").Summaries();

    return offer;
}
