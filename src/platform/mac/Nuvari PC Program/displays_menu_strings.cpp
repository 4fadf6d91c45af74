#include "displays_menu_strings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "console_log.h"
#include "os/machine.h"
#include "os/property_list.h"

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string englishLanguageName(const std::string& code) {
    static const std::pair<const char*, const char*> names[] = {
        {"en", "English"}, {"ko", "Korean"},     {"ja", "Japanese"}, {"zh", "Chinese"}, {"fr", "French"},
        {"de", "German"},  {"es", "Spanish"},    {"it", "Italian"},  {"nl", "Dutch"},   {"pt", "Portuguese"},
        {"ru", "Russian"}, {"sv", "Swedish"},    {"da", "Danish"},   {"fi", "Finnish"}, {"nb", "Norwegian Bokmål"},
        {"pl", "Polish"},  {"tr", "Turkish"},    {"ar", "Arabic"},   {"th", "Thai"},    {"cs", "Czech"},
        {"hu", "Hungarian"}, {"el", "Greek"},    {"he", "Hebrew"},   {"id", "Indonesian"}, {"vi", "Vietnamese"},
    };
    for (const auto& [c, name] : names)
        if (code == c) return name;
    return code;
}

std::optional<std::string> displaysMenuLocalizedString(const std::string& key) {
    const auto languages = os::machine().preferredLanguages();
    const std::string code = languages.empty() ? std::string() : languages.front().substr(0, 2);
    const auto resources = os::machine().systemPath(kDisplaysMenuResources);
    const std::filesystem::path candidates[] = {
        resources / (lower(code) + ".lproj") / "Localizable.strings",
        resources / (lower(englishLanguageName(code)) + ".lproj") / "Localizable.strings",
        resources / "English.lproj" / "Localizable.strings",
    };
    std::error_code ec;
    for (const auto& file : candidates) {
        if (!std::filesystem::exists(file, ec)) continue;
        const auto table = os::readPropertyList(file);
        if (!table) {
            consoleLog("bplist resource not found");
            return std::nullopt;
        }
        auto it = table->find(key);
        const auto* text = it == table->end() ? nullptr : std::get_if<std::string>(&it->second);
        if (!text) {
            consoleLog("%s object not found", key.c_str());
            return std::nullopt;
        }
        return *text;
    }
    consoleLog("displays string resource not found");
    return std::nullopt;
}
