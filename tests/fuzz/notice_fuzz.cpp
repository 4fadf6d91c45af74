// The notice reader on any document: it must end, every notice it keeps sits
// on a board of "ko", "en" or "ja", and the available notices are three lists
// of one length.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "NPPNoticeXMLParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NoticeDocument document;
    NPPNoticeXMLParser::parse(std::string(reinterpret_cast<const char*>(data), size), document);
    if (document.boards.size() != 3) __builtin_trap();
    for (int language = 0; language < 3; ++language) {
        auto available = NPPNoticeXMLParser::getAvailableNotice(
            document, language, "KR", std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 55)), "2.0.41");
        if (available && (available->contents.empty() || available->links.size() != available->contents.size() ||
                          available->types.size() != available->contents.size()))
            __builtin_trap();
    }
    return 0;
}
