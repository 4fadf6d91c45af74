/*
 * Holds the user settings, the two secrets and the language tables in memory and writes changes
 * back to their stores. loadDefaultSetting reads the settings, moves secrets found among them to
 * the secret store, fills the members and saves at once; the setters that save go through the same
 * saveDefaultSetting. makeStringDictionary needs the string tables filled and the language number
 * loaded, and from then on texts are looked up by language name. Flags and numbers are atomics,
 * while secretMutex_ guards the secrets and languageMutex_ the names and tables; a thread must not
 * lock either of them twice.
 */
#include "NPPContext.h"

#include "NPPUpdateInfoXMLParser.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "AppDelegate.h"
#include "console_log.h"
#include "os/machine.h"
#include "os_version.h"
#include "os/text_encoding.h"
#include "trace/trace.h"

#define CONTEXT_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

namespace {

// The settings get_user_prefs copies out of the user defaults. A new plain setting belongs here as
// well as in loadDefaultSetting and saveDefaultSetting; left out here, it would be written to the
// defaults but read back as absent.
const char* const kPlainKeys[] = {kKeyUseTilt,        kKeyUseAutoRun,        kKeyUseAutoUpdate,
                                  kKeyLanguage,       kKeyUseGoogleAutoLogin, kKeyUseAutoConnect,
                                  kKeyUseHidpi,       kKeySoundErrorChecked,  kKeySoundErrorCheckedMojave,
                                  kKeyScreenMode};

// A text's boolean value as the system reads one: leading blanks skipped,
// then "Y", "y", "T" or "t", or a number (sign and zeros skipped) that starts
// with a digit 1 to 9.
bool textBool(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i < s.size() && (s[i] == 'Y' || s[i] == 'y' || s[i] == 'T' || s[i] == 't')) return true;
    // "-007" passes the sign and both zeros, stops at 7 and is true; "0.5" stops at the point and
    // is false.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    return i < s.size() && s[i] >= '1' && s[i] <= '9';
}

// A text's 32-bit integer value: leading blanks, a sign and digits; beyond
// the range it stops at the largest or smallest value.
int32_t textInt(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        value = value * 10 + (s[i] - '0');
        // Checked after each digit, so value stays far below the 64-bit limit however long the
        // text is. "-2147483648" also leaves here, with INT32_MIN, which is its exact value.
        if (value > INT32_MAX) return negative ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

// Whatever property-list type holds a flag; a value of no usable type counts
// as absent.
std::optional<bool> flag(const os::PropertyDictionary& prefs, const char* key) {
    auto it = prefs.find(key);
    // Absent stays distinct from false, so that the caller's value_or picks the default: a missing
    // kKeyUseTilt loads as true, a stored 0 as false.
    if (it == prefs.end()) return std::nullopt;
    const auto& v = it->second;
    if (auto* b = std::get_if<bool>(&v)) return *b;
    if (auto* i = std::get_if<int64_t>(&v)) return *i != 0;
    if (auto* d = std::get_if<double>(&v)) return *d != 0;
    if (auto* s = std::get_if<std::string>(&v)) return textBool(*s);
    return std::nullopt;
}

std::optional<int32_t> number32(const os::PropertyDictionary& prefs, const char* key) {
    auto it = prefs.find(key);
    if (it == prefs.end()) return std::nullopt;
    const auto& v = it->second;
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    if (auto* i = std::get_if<int64_t>(&v)) return static_cast<int32_t>(*i);
    // Clamped first, since converting a double outside the 32-bit range is undefined: 3e9 becomes
    // 2147483647.
    if (auto* d = std::get_if<double>(&v)) return static_cast<int32_t>(std::clamp(*d, double(INT32_MIN), double(INT32_MAX)));
    if (auto* s = std::get_if<std::string>(&v)) return textInt(*s);
    return std::nullopt;
}

// What the secret store did by itself (a damaged keychain file moved aside).
void traceSecretStoreProblem(os::SecretStore& secrets) {
    if (const std::string problem = secrets.takeProblem(); !problem.empty())
        CONTEXT_TRACE(DBG_LEVEL_ERR, "%s", problem.c_str());
}

std::vector<uint8_t> bytesOf(const os::PropertyValue& value) {
    if (auto* d = std::get_if<std::vector<uint8_t>>(&value)) return *d;
    if (auto* s = std::get_if<std::string>(&value)) return {s->begin(), s->end()};
    return {};
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Continues behind the inserted text, so a replacement that contains from is not searched
        // again. from must not be empty, or the loop would never end.
        at += to.size();
    }
}

}  // namespace

// No setting or text is loaded here: until loadDefaultSetting and makeStringDictionary run, the
// members hold the initial values from the class and tableText finds nothing.
NPPContext::NPPContext() : versionInfo_(std::make_unique<NPPUpdateInfoXMLParser>(&NPPContext::distributorServer)) {}

std::string NPPContext::installerSigningIdentity() {
    return os::machine().defaults().string(kKeyInstallerSigningIdentity).value_or("");
}

std::string NPPContext::distributorServer() {
    auto server = os::machine().defaults().string(kKeyDistributorServer);
    // rfind from position 0 tests the start only, so a value without the https scheme falls
    // through to the default. Slashes at the end are all removed, but the 8 characters of the
    // scheme itself stay.
    if (server && server->rfind("https://", 0) == 0) {
        while (server->size() > 8 && server->back() == '/') server->pop_back();
        return *server;
    }
    return kDefaultDistributorServer;
}
// Defined here, where NPPUpdateInfoXMLParser is a complete type; the header only declares it, and
// unique_ptr cannot delete an incomplete type.
NPPContext::~NPPContext() = default;

std::optional<std::filesystem::path> NPPContext::configFile() {
    auto support = os::machine().applicationSupportFolder();
    if (!support) return std::nullopt;
    return *support / "Zelkora" / "NuvariCore" / "config.plist";
}

os::PropertyDictionary NPPContext::get_user_prefs() {
    // The user defaults serve on every version (the distributor's server, the
    // trace settings), and they read their file at their first use, which may
    // have been before.
    auto& defaults = os::machine().defaults();
    if (const std::string problem = defaults.takeLoadProblem(); !problem.empty())
        CONTEXT_TRACE(DBG_LEVEL_ERR, "%s", problem.c_str());
    if (NuvariCore_isCatalinaOrGreater()) {
        auto file = configFile();
        if (!file) return {};
        // What cannot be read is kept aside, or left where it is, before
        // anything is written.
        auto loaded = os::loadSettingsFile(*file, os::machine().clock().localNow());
        if (!loaded.problem.empty()) CONTEXT_TRACE(DBG_LEVEL_ERR, "%s", loaded.problem.c_str());
        // Missing, or its damaged bytes moved aside: start again from an empty file.
        if (loaded.vacant) os::writePropertyListAtomically(*file, {});
        return loaded.values;
    }
    // Only the known keys are copied. The two secrets are among them so that loadSecret can find
    // values still kept in the defaults.
    Dictionary view;
    for (const char* key : kPlainKeys)
        if (auto v = defaults.get(key)) view.emplace(key, *v);
    for (const char* key : {kKeyGoogleAuthState, kKeyAutoConnectCode})
        if (auto v = defaults.get(key)) view.emplace(key, *v);
    return view;
}

std::optional<std::vector<uint8_t>> NPPContext::loadSecret(const Dictionary& prefs, const char* key) {
    auto& secrets = os::machine().secrets();
    const auto stored = secrets.read(key);
    traceSecretStoreProblem(secrets);
    if (stored.status == os::SecretStore::Status::Failed)
        CONTEXT_TRACE(DBG_LEVEL_ERR, "secret store read failed, key: %s, error: %s", key, stored.error.c_str());

    auto legacy = prefs.find(key);
    if (legacy == prefs.end()) {
        if (stored.status == os::SecretStore::Status::Found) return stored.value;
        return std::nullopt;
    }
    // An earlier version kept this secret in the settings store: move it to
    // the secret store, and drop it from the settings only once the secret
    // store holds a value.
    const std::vector<uint8_t> legacyValue = bytesOf(legacy->second);
    if (stored.status == os::SecretStore::Status::Found) {
        removeFromStore(key);
        return stored.value;
    }
    std::string error;
    // Writing is tried only after a clear NotFound. After a failed read the store may hold a value
    // that this older copy would overwrite, so the copy is used for now and remembered as pending.
    if (stored.status == os::SecretStore::Status::NotFound && secrets.write(key, legacyValue, &error)) {
        removeFromStore(key);
    } else {
        if (stored.status == os::SecretStore::Status::NotFound)
            CONTEXT_TRACE(DBG_LEVEL_ERR, "secret store write failed, key: %s, error: %s", key, error.c_str());
        // writeStore adds this entry back when it rewrites the settings file, so the copy there
        // survives until the secret store has taken it.
        pendingLegacy_[key] = legacy->second;
    }
    return legacyValue;
}

void NPPContext::removeFromStore(const char* key) {
    // The pending entry goes too; if it stayed, the next writeStore would put the key back in the
    // file.
    pendingLegacy_.erase(key);
    if (NuvariCore_isCatalinaOrGreater()) {
        auto file = configFile();
        if (!file) return;
        auto values = os::readPropertyList(*file).value_or(Dictionary{});
        if (values.erase(key)) os::writePropertyListAtomically(*file, values);
        return;
    }
    os::machine().defaults().remove(key);
}

void NPPContext::loadDefaultSetting() {
    const Dictionary prefs = get_user_prefs();
    // Cleared before the loadSecret calls below, which fill it again with what could not be moved
    // this time.
    pendingLegacy_.clear();

    useTilt_ = flag(prefs, kKeyUseTilt).value_or(true);
    auto& loginItems = os::machine().loginItems();
    // The key's presence alone decides, not its value. On a first start it is missing, so the
    // login item is removed; the save at the end stores the key, and later starts ask the login
    // items.
    if (prefs.count(kKeyUseAutoRun)) {
        // What counts is whether the application is a login item now.
        useAutoRun_ = loginItems.contains();
    } else {
        useAutoRun_ = false;
        loginItems.remove();
    }
    useAutoUpdate_ = flag(prefs, kKeyUseAutoUpdate).value_or(true);
    if (auto number = number32(prefs, kKeyLanguage))
        currentLanguageNum_ = *number;
    else
        currentLanguageNum_ = getCurrentSystemLanguageNumber();
    useGoogleAutoLogin_ = flag(prefs, kKeyUseGoogleAutoLogin).value_or(false);

    auto state = loadSecret(prefs, kKeyGoogleAuthState);
    auto code = loadSecret(prefs, kKeyAutoConnectCode);
    {
        std::lock_guard<std::mutex> g(secretMutex_);
        googleAuthState_ = state && !state->empty() ? state : std::nullopt;
        autoConnectCode_ = code ? std::string(code->begin(), code->end()) : std::string();
    }

    useAutoConnect_ = flag(prefs, kKeyUseAutoConnect).value_or(false);
    useHidpi_ = flag(prefs, kKeyUseHidpi).value_or(false);
    soundErrorChecked_ = flag(prefs, kKeySoundErrorChecked).value_or(false);
    soundErrorCheckedMojave_ = flag(prefs, kKeySoundErrorCheckedMojave).value_or(false);
    screenMode_ = number32(prefs, kKeyScreenMode).value_or(2);
    screenBitrate_ = -1;
    // Automatic connection needs a code, so the flag falls back to off without one.
    // autoConnectCode() locks secretMutex_, which is why this stands outside the block above.
    if (autoConnectCode().empty()) useAutoConnect_ = false;

    if (AppDelegate* app = AppDelegate::shared()) app->setTestGAURL(readStringFromFile());
    // Stores the values chosen above, so a language taken from the system on the first start is
    // kept from then on, and tries again to move pending secrets.
    saveDefaultSetting();
}

void NPPContext::writeStore(const Dictionary& plain) {
    if (NuvariCore_isCatalinaOrGreater()) {
        auto file = configFile();
        if (!file) return;
        Dictionary values = plain;
        // The file is written whole from these values, so secrets not yet moved must be added or
        // they would be lost. emplace leaves a key already in plain as it is.
        for (const auto& [key, value] : pendingLegacy_) values.emplace(key, value);
        if (!os::writePropertyListAtomically(*file, values))
            CONTEXT_TRACE(DBG_LEVEL_ERR, "cannot write %s", file->c_str());
        return;
    }
    auto& defaults = os::machine().defaults();
    bool written = true;
    // set comes first in the expression, so the remaining keys are still written after one has
    // failed. Keys outside plain are not touched here, so pending secrets need no special care in
    // the defaults.
    for (const auto& [key, value] : plain) written = defaults.set(key, value) && written;
    if (!written) CONTEXT_TRACE(DBG_LEVEL_ERR, "cannot write %s", defaults.file().c_str());
}

void NPPContext::saveDefaultSetting() {
    const Dictionary plain = {
        {kKeyUseTilt, bool(useTilt_)},
        {kKeyUseAutoRun, bool(useAutoRun_)},
        {kKeyUseAutoUpdate, bool(useAutoUpdate_)},
        {kKeyLanguage, int64_t(currentLanguageNum_)},
        {kKeyUseGoogleAutoLogin, bool(useGoogleAutoLogin_)},
        {kKeyUseAutoConnect, bool(useAutoConnect_)},
        {kKeyUseHidpi, bool(useHidpi_)},
        {kKeySoundErrorChecked, bool(soundErrorChecked_)},
        {kKeySoundErrorCheckedMojave, bool(soundErrorCheckedMojave_)},
        {kKeyScreenMode, int64_t(screenMode_)},
    };
    // The order matters: pending secrets go out with the plain settings first and are removed only
    // after the secret store has accepted them, so a failure in between leaves a copy.
    writeStore(plain);

    std::string code;
    std::optional<std::vector<uint8_t>> state;
    {
        std::lock_guard<std::mutex> g(secretMutex_);
        code = autoConnectCode_;
        state = googleAuthState_;
    }
    auto& secrets = os::machine().secrets();
    std::string error;
    if (secrets.write(kKeyAutoConnectCode, std::vector<uint8_t>(code.begin(), code.end()), &error)) {
        if (pendingLegacy_.count(kKeyAutoConnectCode)) removeFromStore(kKeyAutoConnectCode);
    } else {
        CONTEXT_TRACE(DBG_LEVEL_ERR, "secret store write failed, key: %s, error: %s", kKeyAutoConnectCode, error.c_str());
    }
    // Without a state the stored entry is removed, so a save after signing out clears it. The code
    // above differs: an empty one is written as an empty value.
    const bool stateKept = state ? secrets.write(kKeyGoogleAuthState, *state, &error)
                                 : secrets.remove(kKeyGoogleAuthState, &error);
    if (stateKept) {
        if (pendingLegacy_.count(kKeyGoogleAuthState)) removeFromStore(kKeyGoogleAuthState);
    } else {
        CONTEXT_TRACE(DBG_LEVEL_ERR, "secret store update failed, key: %s, error: %s", kKeyGoogleAuthState, error.c_str());
    }
    traceSecretStoreProblem(secrets);
}

std::string NPPContext::autoConnectCode() const {
    std::lock_guard<std::mutex> g(secretMutex_);
    return autoConnectCode_;
}

std::optional<std::vector<uint8_t>> NPPContext::google_auth_state() const {
    std::lock_guard<std::mutex> g(secretMutex_);
    return googleAuthState_;
}

void NPPContext::setUseTilt(bool value) {
    useTilt_ = value;
    saveDefaultSetting();
}

// Changes the flag only and no login item; the next loadDefaultSetting asks the login items again
// and does not use the value saved here.
void NPPContext::setUseAutoRun(bool value) {
    useAutoRun_ = value;
    saveDefaultSetting();
}

void NPPContext::setUseAutoUpdate(bool value) {
    useAutoUpdate_ = value;
    saveDefaultSetting();
}

void NPPContext::setUseAutoConnect(bool value) {
    useAutoConnect_ = value;
    saveDefaultSetting();
}

void NPPContext::setAutoConnectCode(const std::string& code) {
    {
        // The block releases the lock before saving, because saveDefaultSetting locks secretMutex_
        // too and one thread must not lock a std::mutex twice.
        std::lock_guard<std::mutex> g(secretMutex_);
        autoConnectCode_ = code;
    }
    saveDefaultSetting();
}

void NPPContext::setUseGoogleAutoLogin(bool value) {
    useGoogleAutoLogin_ = value;
    saveDefaultSetting();
}

void NPPContext::setGoogle_auth_state(std::optional<std::vector<uint8_t>> state) {
    std::lock_guard<std::mutex> g(secretMutex_);
    googleAuthState_ = std::move(state);
}

void NPPContext::getUserSetting(_NUVARI_UI_REQUEST_USER_SETTING* setting) const {
    if (!setting) return;
    setting->AutoConnect = useAutoConnect_ ? 1 : 0;
    const std::u16string code = os::utf16FromUtf8(autoConnectCode());
    // A longer code is cut to the limit. No terminator is written, so a reader must go by
    // AutoConnectCodeLength, which counts UTF-16 units and not characters.
    const size_t units = std::min<size_t>(code.size(), NUVARI_AUTO_CONNECT_CODE_MAX);
    for (size_t i = 0; i < units; ++i) setting->AutoConnectCode[i] = static_cast<uint16_t>(code[i]);
    setting->AutoConnectCodeLength = static_cast<uint32_t>(units);
    setting->AutoTilt = useTilt_ ? 1 : 0;
    setting->NuvariVirtualExtend = 0;
    setting->CursorOption = 0;
    setting->Hidpi = useHidpi_ ? 1 : 0;
    setting->ScreenMode = static_cast<uint8_t>(screenMode_ & 0xFF);
    setting->ScreenBitrate = screenBitrate_;
}

void NPPContext::saveUserSettingToCore() const {
    _NUVARI_UI_REQUEST_USER_SETTING setting;
    // getUserSetting leaves the array behind the last code unit as it was; zeroing first gives
    // that rest, and any field it does not set, a defined value.
    std::memset(&setting, 0, sizeof setting);
    getUserSetting(&setting);
    NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING, &setting);
}

void NPPContext::makeStringDictionary() {
    std::lock_guard<std::mutex> g(languageMutex_);
    // The names of all three languages come from the Korean table and serve as the keys of
    // stringDic_. A missing id gives an empty name.
    const auto name = [&](const char* id) {
        auto it = tables_.koreanStrings.find(id);
        return it == tables_.koreanStrings.end() ? std::string() : it->second;
    };
    korean_ = name("T00031");
    english_ = name("T00032");
    japanese_ = name("T00037");
    const int32_t number = currentLanguageNum_;
    // 0 is Korean, 2 Japanese and any other number English, as in getLanguageNameWithNumber, which
    // cannot be called here because it locks languageMutex_ itself.
    currentLanguage_ = number == 0 ? korean_ : number == 2 ? japanese_ : english_;
    // A name missing from the table is not offered.
    for (const std::string* language : {&korean_, &english_, &japanese_})
        if (!language->empty()) supportedLanguage_.push_back(*language);
    const std::pair<const std::string*, const StringTable*> sources[] = {
        {&korean_, &tables_.koreanStrings}, {&english_, &tables_.englishStrings}, {&japanese_, &tables_.japaneseStrings}};
    for (const auto& [language, table] : sources) {
        if (std::find(supportedLanguage_.begin(), supportedLanguage_.end(), *language) != supportedLanguage_.end())
            stringDic_[*language] = std::make_shared<const StringTable>(*table);
    }
}

std::shared_ptr<const StringTable> NPPContext::stringTable(const std::string& language) const {
    std::lock_guard<std::mutex> g(languageMutex_);
    auto it = stringDic_.find(language);
    return it == stringDic_.end() ? nullptr : it->second;
}

std::optional<std::string> NPPContext::tableText(const std::string& language, const std::string& id) const {
    auto table = stringTable(language);
    if (!table) return std::nullopt;
    auto it = table->find(id);
    if (it == table->end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> NPPContext::tableText(const std::string& id) const { return tableText(currentLanguage(), id); }

std::optional<std::string> NPPContext::GetStrings(const std::string& id) const {
    auto text = tableText(id);
    if (!text) return std::nullopt;
    replaceAll(*text, "[PC PROGRAM]", "Nuvari PC Program");
    replaceAll(*text, "[PRODUCT_NAME]", "Nuvari");
    return text;
}

std::string NPPContext::currentLanguage() const {
    std::lock_guard<std::mutex> g(languageMutex_);
    return currentLanguage_;
}

std::string NPPContext::korean() const {
    std::lock_guard<std::mutex> g(languageMutex_);
    return korean_;
}

std::string NPPContext::english() const {
    std::lock_guard<std::mutex> g(languageMutex_);
    return english_;
}

std::string NPPContext::japanese() const {
    std::lock_guard<std::mutex> g(languageMutex_);
    return japanese_;
}

std::vector<std::string> NPPContext::supportedLanguage() const {
    std::lock_guard<std::mutex> g(languageMutex_);
    return supportedLanguage_;
}

void NPPContext::setCurrentLanguage(const std::string& name) {
    // Found before the lock is taken, because getLanguageNumberWithName takes languageMutex_
    // itself. Only the number is saved; makeStringDictionary derives the name from it at the next
    // start.
    currentLanguageNum_ = getLanguageNumberWithName(name);
    {
        std::lock_guard<std::mutex> g(languageMutex_);
        currentLanguage_ = name;
    }
    saveDefaultSetting();
}

std::string NPPContext::getLanguageNameWithNumber(int64_t number) const {
    std::lock_guard<std::mutex> g(languageMutex_);
    if (number == 0) return korean_;
    if (number == 2) return japanese_;
    return english_;
}

int32_t NPPContext::getLanguageNumberWithName(const std::string& name) const {
    std::lock_guard<std::mutex> g(languageMutex_);
    // Must come first: before makeStringDictionary the three names are empty, and an empty name
    // would match korean_ and give 0.
    if (name.empty()) return 1;
    if (name == korean_) return 0;
    if (name == english_) return 1;
    if (name == japanese_) return 2;
    return 1;
}

int32_t NPPContext::getCurrentSystemLanguageNumber() {
    const auto languages = os::machine().preferredLanguages();
    if (languages.empty()) return 1;
    // Only the first preference counts: "ja-JP" contains "ja-" and gives 2, while French first and
    // Japanese second gives 1, English.
    const std::string& first = languages.front();
    const auto is = [&](const char* code) {
        return first == code || first.find(std::string(code) + "-") != std::string::npos;
    };
    if (is("ko")) return 0;
    if (is("en")) return 1;
    if (is("ja")) return 2;
    return 1;
}

bool NPPContext::isCurrnetLanguageUsingKern() const {
    std::lock_guard<std::mutex> g(languageMutex_);
    // A name missing from the table is empty too and would otherwise equal an empty current
    // language.
    if (currentLanguage_.empty()) return false;
    return currentLanguage_ == korean_ || currentLanguage_ == english_;
}

std::optional<std::string> NPPContext::readStringFromFile() {
    constexpr std::streamoff kMaxBytes = 64 << 10;
    // Opened at the end so that tellg() gives the size, and the limit of 65536 bytes is checked
    // before memory is taken.
    std::ifstream in(os::machine().systemPath("/users/NuvariGAURL.txt"), std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxBytes) return std::nullopt;
    // Back to the start, since a read from the end would fail. An empty file gives an empty text,
    // not nothing.
    in.seekg(0);
    std::string text(static_cast<size_t>(size), '\0');
    if (size > 0 && !in.read(text.data(), size)) return std::nullopt;
    if (!os::isValidUtf8(text)) return std::nullopt;
    return text;
}
