/*
 * Turns the distributor's notice document into the messages that suit one user. getNotice fetches
 * the XML and parse feeds it to expat, whose callbacks share one Reader and write straight into
 * the caller's NoticeDocument, so what was read before an error stays there. getAvailableNotice
 * then filters: the document's locale first, then the board of the language, then the date and
 * version rule of each notice, both taken apart by splitRule. Filtering leaves the document
 * unchanged, so one fetch can serve several languages.
 */
#include "NPPNoticeXMLParser.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "console_log.h"
#include "os/machine.h"
#include "trace/trace.h"
#include "UpdateXMLParser.h"
#include "update_offer.h"

#define NOTICE_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

namespace {

// The state of one parse. tmpDic is the notice being built, tmp the text gathered for the open
// element, and currentLanguage has a value only inside a board that names its language.
struct Reader {
    XML_Parser parser = nullptr;
    NoticeDocument* document = nullptr;
    std::string currentElement;
    std::optional<std::string> currentLanguage;
    std::optional<NoticeDocument::Notice> tmpDic;
    std::optional<std::string> tmp;
    bool inCdata = false;

    // Expat passes attributes as a flat list, name then value, closed by a null pointer; hence the
    // steps of two.
    static const char* attribute(const XML_Char** attrs, const char* name) {
        for (size_t i = 0; attrs[i] && attrs[i + 1]; i += 2)
            if (std::string(attrs[i]) == name) return attrs[i + 1];
        return nullptr;
    }
    static void XMLCALL start(void* user, const XML_Char* name, const XML_Char** attrs) {
        auto& self = *static_cast<Reader*>(user);
        self.currentElement = name;
        if (self.currentElement == "MirvelNotice") {
            if (const char* version = attribute(attrs, "NoticeVersion")) self.document->noticeVersion = version;
            std::string locale = attribute(attrs, "Locale") ? attribute(attrs, "Locale") : "";
            // checkLocale compares exactly and countryOfLanguageTag gives capitals, so "kr" in the
            // document has to become "KR" here. A missing attribute leaves the locale empty, which
            // matches no country.
            for (char& c : locale) c = char(std::toupper(static_cast<unsigned char>(c)));
            self.document->locale = locale;
        } else if (self.currentElement == "NoticeBoard") {
            const char* language = attribute(attrs, "Language");
            self.currentLanguage = language ? std::optional<std::string>(language) : std::nullopt;
        } else if (self.currentElement == "Notice") {
            self.tmpDic.emplace();
            // The attributes become entries beside the later NoticeLink and NoticeContent; this is
            // where ExpiryDate, Ver and Type come from when getAvailableNotice looks them up.
            for (size_t i = 0; attrs[i] && attrs[i + 1]; i += 2) (*self.tmpDic)[attrs[i]] = attrs[i + 1];
        }
    }
    static void XMLCALL characters(void* user, const XML_Char* chunk, int length) {
        auto& self = *static_cast<Reader*>(user);
        if (length <= 0 || self.inCdata || (self.currentElement != "NoticeLink" && self.currentElement != "NoticeContent")) return;
        // Expat may deliver one run of text in several calls, and the chunks are not
        // null-terminated, so each is appended by its length.
        if (!self.tmp) self.tmp.emplace();
        self.tmp->append(chunk, size_t(length));
    }
    static void XMLCALL end(void* user, const XML_Char* name) {
        auto& self = *static_cast<Reader*>(user);
        const std::string element = name;
        // With no current element, the white space between a closing tag and the next opening one
        // is not taken for text.
        self.currentElement.clear();
        if ((element == "NoticeLink" || element == "NoticeContent") && self.tmpDic) {
            (*self.tmpDic)[element] = self.tmp.value_or("");
        } else if (element == "NoticeBoard") {
            self.currentLanguage.reset();
        } else if (element == "Notice") {
            if (self.tmpDic && self.currentLanguage) {
                // A notice is kept only when the document already has a board for its language;
                // nothing is added here for other languages. Two boards of the same language in
                // the XML fill the same list.
                auto board = self.document->boards.find(*self.currentLanguage);
                if (board != self.document->boards.end()) board->second.push_back(std::move(*self.tmpDic));
            }
            self.tmpDic.reset();
        }
        self.tmp.reset();
    }
    // Character data given as CDATA is not taken.
    static void XMLCALL cdataStart(void* user) { static_cast<Reader*>(user)->inCdata = true; }
    static void XMLCALL cdataEnd(void* user) { static_cast<Reader*>(user)->inCdata = false; }
    static void XMLCALL entityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                          const XML_Char*, const XML_Char*, const XML_Char*) {
        // Stopping without the option to resume makes XML_Parse report an error, so a document
        // that declares an entity counts as failed and its entities are not expanded.
        XML_StopParser(static_cast<Reader*>(user)->parser, XML_FALSE);
    }
};

// Local midnight at the start of a "yyyy-MM-dd" day, in whole seconds.
std::optional<std::chrono::sys_seconds> localMidnight(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    // With digits alone in these places, the std::stoi calls below cannot throw.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    std::tm day{};
    day.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    day.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    day.tm_mday = std::stoi(text.substr(8, 2));
    // A negative value lets mktime work out whether daylight saving time applies on that day.
    day.tm_isdst = -1;
    if (day.tm_mon < 0 || day.tm_mon > 11 || day.tm_mday < 1 || day.tm_mday > 31) return std::nullopt;
    const int month = day.tm_mon, mday = day.tm_mday;
    // mktime normalises its argument: 2030-02-30 goes in as month 1, day 30 and comes back as
    // month 2, day 2, which the comparison with the saved values catches.
    std::time_t t = std::mktime(&day);
    // A day that does not exist (30 February) is not read as another one.
    if (t == std::time_t(-1) || day.tm_mon != month || day.tm_mday != mday) return std::nullopt;
    // The clock counts nanoseconds, from 1677 to 2262: a day outside that
    // range is not read, as no time of the clock falls on it.
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    using std::chrono::system_clock;
    if (t > duration_cast<seconds>(system_clock::time_point::max().time_since_epoch()).count() ||
        t < duration_cast<seconds>(system_clock::time_point::min().time_since_epoch()).count())
        return std::nullopt;
    return std::chrono::sys_seconds(seconds(t));
}

// The pieces of a "~" rule: kind 0 D, 1 ~D, 2 D~, 3 D1~D2.
struct Rule {
    int kind = 0;
    std::string first, second;
};
// "A~B" gives kind 3 with A and B, "~B" kind 1 and "A~" kind 2. Only the whole rule is trimmed, so
// a space beside the tilde stays in its piece. A second tilde ends the second piece, and what
// follows it is ignored. A lone "~" is kind 1 with an empty piece, which is no date.
Rule splitRule(const std::string& raw) {
    const std::string text = trimmedText(raw);
    const size_t tilde = text.find('~');
    if (tilde == std::string::npos) return {0, text, {}};
    if (tilde == 0) return {1, text.substr(1), {}};
    if (tilde == text.size() - 1) return {2, text.substr(0, tilde), {}};
    const size_t next = text.find('~', tilde + 1);
    return {3, text.substr(0, tilde), text.substr(tilde + 1, next == std::string::npos ? std::string::npos : next - tilde - 1)};
}

}  // namespace

// Returns false for an empty, oversized or malformed text. In the last case the document may
// already hold notices, which the caller can still use.
bool NPPNoticeXMLParser::parse(const std::string& text, NoticeDocument& document) {
    if (text.empty() || text.size() > kMaxDocumentBytes) {
        NOTICE_TRACE(DBG_LEVEL_ERR, "notice document not read: %zu bytes", text.size());
        return false;
    }
    Reader reader;
    reader.document = &document;
    // The encoding given here overrides the one the document declares.
    reader.parser = XML_ParserCreate("UTF-8");
    if (!reader.parser) return false;
    XML_SetUserData(reader.parser, &reader);
    XML_SetElementHandler(reader.parser, Reader::start, Reader::end);
    XML_SetCharacterDataHandler(reader.parser, Reader::characters);
    XML_SetCdataSectionHandler(reader.parser, Reader::cdataStart, Reader::cdataEnd);
    XML_SetEntityDeclHandler(reader.parser, Reader::entityDeclaration);
    XML_SetParamEntityParsing(reader.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // The text is passed as the final piece, so a document that breaks off before its closing tag
    // is an error too.
    const bool ok = XML_Parse(reader.parser, text.data(), int(text.size()), XML_TRUE) == XML_STATUS_OK;
    if (!ok) consoleLog("notice document: %s", XML_ErrorString(XML_GetErrorCode(reader.parser)));
    XML_ParserFree(reader.parser);
    return ok;
}

// Blocks until the fetch ends, so it belongs on a thread other than the main one. The body limit
// is the same as the one parse applies.
bool NPPNoticeXMLParser::getNotice(const std::string& server, NoticeDocument& document) {
    os::HttpRequest request;
    request.url = server + kNoticePath;
    request.timeout = std::chrono::milliseconds(3000);
    request.maxBodyBytes = kMaxDocumentBytes;
    os::HttpResponse response = os::machine().http().fetch(request);
    if (!response.completed()) {
        NOTICE_TRACE(DBG_LEVEL_ERR, "notice document not fetched: %s", response.error.c_str());
        return false;
    }
    return parse(std::string(response.body.begin(), response.body.end()), document);
}

// The list is split at commas and each piece compared as it stands: "KR,US" is tried as "KR" and
// then, from position 3, as "US", while "KR, US" yields " US", which does not match. The test for
// an empty country keeps an empty piece, as in "KR,", from matching a user whose country is
// unknown.
bool NPPNoticeXMLParser::checkLocale(const std::string& locale, const std::string& countryCode) {
    const std::string text = trimmedText(locale);
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (piece == "ALL" || (!countryCode.empty() && piece == countryCode)) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

// Returns the region in capitals, or an empty string when there is none. "zh-Hant-TW" skips the
// four letters of "Hant" and gives "TW"; "en_US.UTF-8" is first cut to "en_US" and gives "US";
// "es-419" gives the three-digit region "419".
std::string NPPNoticeXMLParser::countryOfLanguageTag(const std::string& tag) {
    // A POSIX locale name carries its character set and modifier after these.
    const std::string name = tag.substr(0, tag.find_first_of(".@"));
    const auto all = [](const std::string& s, int (*test)(int)) {
        return std::all_of(s.begin(), s.end(), [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
    };
    size_t start = name.find_first_of("-_");
    while (start != std::string::npos) {
        const size_t end = name.find_first_of("-_", start + 1);
        std::string subtag = name.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        start = end;
        // A script ("Hant") stands between the language and the region.
        if (subtag.size() == 4 && all(subtag, std::isalpha)) continue;
        if ((subtag.size() == 2 && all(subtag, std::isalpha)) || (subtag.size() == 3 && all(subtag, std::isdigit))) {
            for (char& c : subtag) c = char(std::toupper(static_cast<unsigned char>(c)));
            return subtag;
        }
        // A variant or an extension: no region came before it.
        break;
    }
    return {};
}

bool NPPNoticeXMLParser::checkDate(const std::string& expiryDate, std::chrono::system_clock::time_point now) {
    using std::chrono::seconds;
    // Compared in whole seconds: in the clock's nanoseconds, now's distance
    // to a day near either end of the range, or such a day plus a day, does
    // not fit in 64 bits. now is at or after a midnight when its second is,
    // and at or before a whole second when its next whole second is.
    const auto from = std::chrono::floor<seconds>(now), until = std::chrono::ceil<seconds>(now);
    const Rule rule = splitRule(expiryDate);
    auto first = localMidnight(rule.first);
    // A missing or unreadable date fails the check, so a notice without an ExpiryDate is not
    // shown.
    if (!first) return false;
    switch (rule.kind) {
        // A single day runs from its midnight to the next one, both included: at half a second
        // before the end, until is rounded up to 86400 and still passes.
        case 0: return from >= *first && until <= *first + seconds(86400);
        // An end date lasts through 23:59:59 of its day, which is 86399 seconds after midnight.
        // Half a second later until is 86400 and the check fails.
        case 1: return until <= *first + seconds(86399);
        case 2: return from >= *first;
        default: {
            auto second = localMidnight(rule.second);
            return second && from >= *first && until <= *second + seconds(86399);
        }
    }
}

// Uses the same forms as the dates, with both ends included, but a rule without a tilde demands
// exactly that version. The comparison is made on the parts from programVersionParts, not on the
// text.
bool NPPNoticeXMLParser::checkVersion(const std::string& ruleText, const std::string& programVersion) {
    const Rule rule = splitRule(ruleText);
    const auto own = programVersionParts(programVersion);
    const auto first = programVersionParts(rule.first);
    switch (rule.kind) {
        case 0: return own == first;
        case 1: return own <= first;
        case 2: return own >= first;
        default: return first <= own && own <= programVersionParts(rule.second);
    }
}

// Numbers other than 0 and 2 fall back to English, so every number has a key.
const char* NPPNoticeXMLParser::languageKey(int32_t languageNumber) {
    return languageNumber == 0 ? "ko" : languageNumber == 2 ? "ja" : "en";
}

// The three lists of the result run in parallel: index i in each belongs to the same notice, in
// the order of the document.
std::optional<AvailableNotices> NPPNoticeXMLParser::getAvailableNotice(const NoticeDocument& document,
                                                                      int32_t languageNumber,
                                                                      const std::string& countryCode,
                                                                      std::chrono::system_clock::time_point now,
                                                                      const std::string& programVersion) {
    if (!checkLocale(document.locale, countryCode)) return std::nullopt;
    auto board = document.boards.find(languageKey(languageNumber));
    if (board == document.boards.end()) return std::nullopt;
    AvailableNotices available;
    auto value = [](const NoticeDocument::Notice& notice, const char* key) {
        auto it = notice.find(key);
        // A missing entry reads as empty text; a notice without a Type therefore still appears,
        // with the general icon.
        return it == notice.end() ? std::string() : it->second;
    };
    for (const auto& notice : board->second) {
        if (!checkDate(value(notice, "ExpiryDate"), now) || !checkVersion(value(notice, "Ver"), programVersion)) continue;
        available.links.push_back(value(notice, "NoticeLink"));
        available.contents.push_back(value(notice, "NoticeContent"));
        available.types.push_back(value(notice, "Type"));
    }
    // Having no notice left is reported like a wrong locale, with no value, so a result always has
    // at least one message and the strip can fall back to its standing cell.
    if (available.contents.empty()) return std::nullopt;
    return available;
}
