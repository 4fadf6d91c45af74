// The update-information reader on any document and any running system: it
// must end, and an offer it gives always names a usable installer file taken
// from an https address and carries Korean lines.
#include <cstddef>
#include <cstdint>
#include <strings.h>

#include <cstring>
#include <string>

#include "update_offer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the running system.
    const int64_t major = data[0] % 16, minor = data[1] % 20;
    auto result = readUpdateOffer(std::string(reinterpret_cast<const char*>(data + 2), size - 2), major, minor);
    if (auto* offer = std::get_if<UpdateOffer>(&result)) {
        if (!offer->version || !offer->location || !offer->filename || !offer->korean || offer->korean->empty())
            __builtin_trap();
        if (offer->location->size() < 8 || strncasecmp(offer->location->c_str(), "https://", 8) != 0) __builtin_trap();
        const std::string& name = *offer->filename;
        if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos || name.find(':') != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
