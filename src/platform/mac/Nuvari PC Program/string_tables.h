// The three string tables of the application, text id -> text.
#pragma once

#include <map>
#include <string>

using StringTable = std::map<std::string, std::string>;

struct StringTables {
    StringTable koreanStrings, englishStrings, japaneseStrings;
};
