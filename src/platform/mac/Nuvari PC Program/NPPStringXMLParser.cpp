/*
 * Turns an XML string table into per-language maps from id to text. stringTableParser loads the
 * file and hands its bytes to parseDocument, which runs expat over them. Expat calls the free
 * functions below, and they forward to the start, text and end methods of the object given as user
 * data. Those methods gather one record at a time in the cur fields, and the end of the record
 * copies it into the tables.
 */
#include "NPPStringXMLParser.h"

#include <expat.h>

#include <fstream>
#include <iterator>

#include "console_log.h"
#include "os/machine.h"
#include "trace/trace.h"

namespace {

// Far above what the application ships; a file beyond it is not ours.
constexpr std::streamoff kMaxTableBytes = 16 << 20;

// Expat takes plain C function pointers, so the parser object travels as user data; the cast holds
// because parseDocument registers this.
void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<NPPStringXMLParser*>(self)->didStartElement(name);
}

void XMLCALL onEnd(void* self, const XML_Char* name) { static_cast<NPPStringXMLParser*>(self)->didEndElement(name); }

// Expat's text is not null-terminated, so the string is built from the given length.
void XMLCALL onCharacters(void* self, const XML_Char* chunk, int length) {
    if (length > 0) static_cast<NPPStringXMLParser*>(self)->foundCharacters(std::string(chunk, static_cast<size_t>(length)));
}

// A text that is absent leaves the table's earlier entry for that id alone, while a repeated id
// overwrites it. An empty element delivers no characters and so counts as absent.
void store(StringTable& table, const std::string& id, const std::optional<std::string>& text) {
    if (text) table[id] = NPPStringXMLParser::changeNewlineCharacter(*text);
}

}  // namespace

NPPStringXMLParser::NPPStringXMLParser(StringTables& tables) : context(tables) {}

// Copies the text, taking a backslash and a following n as one step: the four characters a\nb
// become three, with a real line break in the middle. A backslash at the very end, or before
// another character, is copied as it is.
std::string NPPStringXMLParser::changeNewlineCharacter(const std::string& text) {
    std::string copy;
    copy.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            copy += '\n';
            ++i;
        } else {
            copy += text[i];
        }
    }
    return copy;
}

void NPPStringXMLParser::didStartElement(const std::string& name) {
    curElementString = name;
    // A record starts afresh: an id or text seen outside any record is not its.
    if (name == "record") {
        curIDString.reset();
        curKorString.reset();
        curEngString.reset();
        curJapString.reset();
    }
}

// Expat may split one text over several calls, for instance around an entity or a line break, so
// the language texts are appended to rather than assigned.
void NPPStringXMLParser::foundCharacters(const std::string& chunk) {
    if (!curElementString) return;
    const std::string& element = *curElementString;
    if (element == "ID") {
        curIDString = chunk;  // a later chunk of an id replaces the earlier one
        return;
    }
    std::optional<std::string>* text = element == "korean"    ? &curKorString
                                       : element == "english"  ? &curEngString
                                       : element == "japanese" ? &curJapString
                                                               : nullptr;
    if (!text) return;
    if (*text)
        **text += chunk;
    else
        *text = chunk;
}

void NPPStringXMLParser::didEndElement(const std::string& name) {
    // With no current element, the white space between two closing and opening tags is dropped
    // instead of joining the previous text.
    curElementString.reset();
    if (name != "record") return;
    // A record without an id has nowhere to go.
    if (curIDString) {
        store(context.koreanStrings, *curIDString, curKorString);
        store(context.englishStrings, *curIDString, curEngString);
        store(context.japaneseStrings, *curIDString, curJapString);
    }
    curIDString.reset();
    curKorString.reset();
    curEngString.reset();
    curJapString.reset();
}

bool NPPStringXMLParser::parseDocument(const std::string& xml) {
    curElementString.reset();
    curIDString.reset();
    curKorString.reset();
    curEngString.reset();
    curJapString.reset();
    // Naming the encoding here overrides whatever the document declares.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return false;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onCharacters);
    bool ok = true;
    // Fed in pieces: a document larger than an int can describe is still read.
    constexpr size_t kPiece = 1 << 20;
    for (size_t at = 0; ok && at <= xml.size(); at += kPiece) {
        const size_t n = std::min(kPiece, xml.size() - at);
        // A document of 2.5 MiB goes in as 1, 1 and 0.5 MiB, with the third marked last. An empty
        // one still gets a single final call of zero bytes, which expat reports as an error.
        const bool last = at + n >= xml.size();
        ok = XML_Parse(parser, xml.data() + at, static_cast<int>(n), last) == XML_STATUS_OK;
        if (last) break;
    }
    if (!ok) {
        // The error code and line belong to the parser, so they are read before it is freed.
        consoleLog("NPPStringXMLParser ERROR - %s (line %lu)", XML_ErrorString(XML_GetErrorCode(parser)),
                   static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
    }
    XML_ParserFree(parser);
    return ok;
}

bool NPPStringXMLParser::stringTableParser() {
    const auto file = os::machine().applicationResources() / "string_table.xml";
    bool ok = false;
    // Opening at the end makes tellg give the file's size; the read then has to seek back to the
    // start.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (in) {
        const std::streamoff size = in.tellg();
        // Rejects an empty file as well as the -1 that tellg returns on failure, before the size
        // is used for an allocation.
        if (size > 0 && size <= kMaxTableBytes) {
            in.seekg(0);
            std::string xml(static_cast<size_t>(size), '\0');
            if (in.read(xml.data(), size)) ok = parseDocument(xml);
        }
    }
    if (ok)
        DbgOut(DBG_AREA_UI, DBG_LEVEL_TRACE, __FUNCTION__, __LINE__, 1, "parsing success !!");
    else
        DbgOut(DBG_AREA_UI, DBG_LEVEL_WARN, __FUNCTION__, __LINE__, 1, "parsing failed !!");
    return ok;
}
