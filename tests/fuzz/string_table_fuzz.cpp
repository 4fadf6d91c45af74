// The string-table reader on any document: it must end, whatever it is
// given, and every text it stores has its backslash-n pairs turned into line
// feeds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "NPPStringXMLParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StringTables tables;
    NPPStringXMLParser parser(tables);
    parser.parseDocument(std::string(reinterpret_cast<const char*>(data), size));
    for (const StringTable* table : {&tables.koreanStrings, &tables.englishStrings, &tables.japaneseStrings}) {
        for (const auto& entry : *table) {
            if (entry.second.find("\\n") != std::string::npos) __builtin_trap();
        }
    }
    return 0;
}
