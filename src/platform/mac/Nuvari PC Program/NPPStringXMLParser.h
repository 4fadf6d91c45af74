// Reads the string-table resource "string_table.xml" into the Korean, English
// and Japanese tables: records of an id and up to three texts, in which a
// backslash followed by n stands for a line break.
#pragma once

#include <optional>
#include <string>

#include "string_tables.h"

class NPPStringXMLParser {
public:
    // Bound to the tables it fills (those of the application's settings object).
    explicit NPPStringXMLParser(StringTables& tables);

    // Loads and parses the resource; true when the whole document parsed.
    bool stringTableParser();
    // Parses one document; records completed before an error stay in the tables.
    bool parseDocument(const std::string& xml);

    static std::string changeNewlineCharacter(const std::string& text);

    // The parser's events.
    void didStartElement(const std::string& name);
    void foundCharacters(const std::string& chunk);
    void didEndElement(const std::string& name);

private:
    StringTables& context;
    std::optional<std::string> curElementString;
    std::optional<std::string> curIDString;
    std::optional<std::string> curKorString, curEngString, curJapString;
};
