/*
 * Finds one text of the system's Displays menu in the string tables on disk. The first preferred
 * language yields a two-letter code, from which three candidate files are built, and the first
 * that exists is read as a property list and searched for the key. Each failure is logged and ends
 * in nothing.
 */
#include "displays_menu_strings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include <QLocale>
#include <QString>

#include "console_log.h"
#include "os/machine.h"
#include "os/property_list.h"

namespace {

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string englishLanguageName(const std::string& code) {
    // The locale service's own English name of the language; a code it does
    // not know stands for itself.
    const QLocale::Language language = QLocale(QString::fromStdString(code)).language();
    // QLocale turns a name it cannot resolve into the C locale, so C here means unknown.
    if (code.empty() || language == QLocale::C || language == QLocale::AnyLanguage) return code;
    return QLocale::languageToString(language).toStdString();
}

std::optional<std::string> displaysMenuLocalizedString(const std::string& key) {
    const auto languages = os::machine().preferredLanguages();
    // "fr-CA" gives "fr", hence fr.lproj, french.lproj, then English.lproj; without languages the
    // code is empty.
    const std::string code = languages.empty() ? std::string() : languages.front().substr(0, 2);
    const auto resources = os::machine().systemPath(kDisplaysMenuResources);
    const std::filesystem::path candidates[] = {
        resources / (lower(code) + ".lproj") / "Localizable.strings",
        resources / (lower(englishLanguageName(code)) + ".lproj") / "Localizable.strings",
        resources / "English.lproj" / "Localizable.strings",
    };
    std::error_code ec;
    for (const auto& file : candidates) {
        // The first existing file decides: if it is unreadable or lacks the key, no later
        // candidate is tried.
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
