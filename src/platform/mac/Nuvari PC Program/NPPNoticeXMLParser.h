// The distributor's notice document and its rules: notices per language,
// each limited by a date rule and a version rule, the whole document by a
// list of countries. The reader keeps what it read before a parse error.
// Reading and filtering work on values, so a load on its own thread and the
// main thread never share a reader.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kNoticePath = "/product/nuvari/notice/pc_program/notice_msg.xml";

struct NoticeDocument {
    using Notice = std::map<std::string, std::string>;  // attributes, NoticeLink, NoticeContent
    std::optional<std::string> noticeVersion;
    std::string locale;  // upper-cased; empty when absent
    std::map<std::string, std::vector<Notice>> boards{{"ko", {}}, {"en", {}}, {"ja", {}}};
};

// The notices that pass every rule, in document order: position i of each
// list belongs to the same notice.
struct AvailableNotices {
    std::vector<std::string> links, contents, types;
};

class NPPNoticeXMLParser {
public:
    // Far above any notice document.
    static constexpr size_t kMaxDocumentBytes = 256 * 1024;

    // Reads a document; false on a parse error (what was read before it stays).
    static bool parse(const std::string& text, NoticeDocument& document);
    // Fetches from server (3-second limit) and parses; false on any failure.
    static bool getNotice(const std::string& server, NoticeDocument& document);

    static bool checkLocale(const std::string& locale, const std::string& countryCode);
    // The country of a language tag ("zh-Hant-TW", "en_US.UTF-8"): its region
    // subtag upper-cased, after the language and a script; empty without one.
    static std::string countryOfLanguageTag(const std::string& tag);
    static bool checkDate(const std::string& expiryDate, std::chrono::system_clock::time_point now);
    static bool checkVersion(const std::string& rule, const std::string& programVersion);
    // "ko" for language number 0, "ja" for 2, "en" for any other.
    static const char* languageKey(int32_t languageNumber);
    static std::optional<AvailableNotices> getAvailableNotice(const NoticeDocument& document, int32_t languageNumber,
                                                              const std::string& countryCode,
                                                              std::chrono::system_clock::time_point now,
                                                              const std::string& programVersion);
};
