// The application's one settings-and-strings object: the stored user
// settings (user defaults before 10.14, "config.plist" from 10.14 on, the two
// secrets in the secret store), the three string tables and the current
// language, the settings record handed to the engine, and the run-time values
// several windows share.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nuvarilib_core/nuvarilib.h"
#include "os/property_list.h"
#include "string_tables.h"

class NPPUpdateInfoXMLParser;

inline constexpr const char* kSettingPrefix = "com.zelkora.FennimarContextSetting_";
inline constexpr const char* kKeyUseTilt = "com.zelkora.FennimarContextSetting_use_tilt";
inline constexpr const char* kKeyUseAutoRun = "com.zelkora.FennimarContextSetting_use_autorun";
inline constexpr const char* kKeyUseAutoUpdate = "com.zelkora.FennimarContextSetting_use_autoupdate";
inline constexpr const char* kKeyLanguage = "com.zelkora.FennimarContextSetting_language";
inline constexpr const char* kKeyUseGoogleAutoLogin = "com.zelkora.FennimarContextSetting_use_google_autologin";
inline constexpr const char* kKeyGoogleAuthState = "com.zelkora.FennimarContextSetting_use_google_auth_state";
inline constexpr const char* kKeyAutoConnectCode = "com.zelkora.FennimarContextSetting_autoconnect_code";
inline constexpr const char* kKeyUseAutoConnect = "com.zelkora.FennimarContextSetting_use_autoconnect";
inline constexpr const char* kKeyUseHidpi = "com.zelkora.FennimarContextSetting_use_hidpi";
inline constexpr const char* kKeySoundErrorChecked = "com.zelkora.FennimarContextSetting_sound_error_checked";
inline constexpr const char* kKeySoundErrorCheckedMojave =
    "com.zelkora.FennimarContextSetting_sound_error_checked_mojave";
inline constexpr const char* kKeyScreenMode = "com.zelkora.FennimarContextSetting_screen_mode";

// The distributor's web server: an https address in the user defaults under
// this key, else the default.
inline constexpr const char* kKeyDistributorServer = "com.zelkora.FennimarContextSetting_distributor_server";
inline constexpr const char* kKeyInstallerSigningIdentity = "com.zelkora.FennimarContextSetting_installer_signing_identity";
inline constexpr const char* kDefaultDistributorServer = "https://www.zelkora.com";

inline constexpr uint32_t kNoConfirmDevice = 0xFFFFFFFFu;

class NPPContext {
public:
    NPPContext();
    ~NPPContext();
    NPPContext(const NPPContext&) = delete;
    NPPContext& operator=(const NPPContext&) = delete;

    // --- stored settings ---
    void loadDefaultSetting();
    void saveDefaultSetting();
    void saveGoogleOAuthState() { saveDefaultSetting(); }
    // The current store as a dictionary (from 10.14 the file, created empty when missing).
    os::PropertyDictionary get_user_prefs();
    // The settings file of 10.14 and later; nothing when Application Support cannot be named.
    static std::optional<std::filesystem::path> configFile();

    bool useTilt() const { return useTilt_; }
    bool useAutoRun() const { return useAutoRun_; }
    bool useAutoUpdate() const { return useAutoUpdate_; }
    bool useAutoConnect() const { return useAutoConnect_; }
    bool useHidpi() const { return useHidpi_; }
    bool soundErrorChecked() const { return soundErrorChecked_; }
    bool soundErrorCheckedMojave() const { return soundErrorCheckedMojave_; }
    bool useGoogleAutoLogin() const { return useGoogleAutoLogin_; }
    int64_t ScreenMode() const { return screenMode_; }
    int32_t ScreenBitrate() const { return screenBitrate_; }
    std::string autoConnectCode() const;
    // The sign-in's authorization state, archived; nothing when signed out.
    std::optional<std::vector<uint8_t>> google_auth_state() const;

    // Store and save at once.
    void setUseTilt(bool value);
    void setUseAutoRun(bool value);
    void setUseAutoUpdate(bool value);
    void setUseAutoConnect(bool value);
    void setAutoConnectCode(const std::string& code);
    void setUseGoogleAutoLogin(bool value);
    // Store only; callers save when they want the value kept.
    void setUseHidpi(bool value) { useHidpi_ = value; }
    void setScreenMode(int64_t mode) { screenMode_ = mode; }
    void setSoundErrorChecked(bool value) { soundErrorChecked_ = value; }
    void setSoundErrorCheckedMojave(bool value) { soundErrorCheckedMojave_ = value; }
    void setGoogle_auth_state(std::optional<std::vector<uint8_t>> state);
    void setScreenBitrate(int32_t rate) { screenBitrate_ = rate; }

    // --- the engine's settings record ---
    void getUserSetting(_NUVARI_UI_REQUEST_USER_SETTING* setting) const;
    void saveUserSettingToCore() const;

    // --- languages and texts ---
    StringTables& tables() { return tables_; }
    void makeStringDictionary();
    // The current language's text with "[PC PROGRAM]" and "[PRODUCT_NAME]"
    // replaced; nothing when there is no current language or no such text.
    std::optional<std::string> GetStrings(const std::string& id) const;
    // The current language's text as the table holds it.
    std::optional<std::string> tableText(const std::string& id) const;
    std::optional<std::string> tableText(const std::string& language, const std::string& id) const;
    // The table of a language (stringDic[name]); nothing for an unknown name.
    std::shared_ptr<const StringTable> stringTable(const std::string& language) const;
    std::string currentLanguage() const;
    int32_t currentLanguageNum() const { return currentLanguageNum_; }
    std::string korean() const;
    std::string english() const;
    std::string japanese() const;
    std::vector<std::string> supportedLanguage() const;
    void setCurrentLanguage(const std::string& name);
    std::string getLanguageNameWithNumber(int64_t number) const;
    int32_t getLanguageNumberWithName(const std::string& name) const;
    static int32_t getCurrentSystemLanguageNumber();
    bool isCurrnetLanguageUsingKern() const;
    // The usage-report address override, "/users/NuvariGAURL.txt" as UTF-8.
    static std::optional<std::string> readStringFromFile();

    // --- run-time values ---
    _NUVARI_UI_REQUEST_CLIENT_INFO* connectedDeviceInfo() const { return connectedDeviceInfo_; }
    void setConnectedDeviceInfo(_NUVARI_UI_REQUEST_CLIENT_INFO* info) { connectedDeviceInfo_ = info; }
    uint32_t confirmDeviceID() const { return confirmDeviceID_; }
    void setConfirmDeviceID(uint32_t id) { confirmDeviceID_ = id; }
    int32_t google_login_status() const { return google_login_status_; }
    void setGoogle_login_status(int32_t status) { google_login_status_ = status; }
    // The update checker, shared by the start-up check and the info page.
    NPPUpdateInfoXMLParser& versionInfo() { return *versionInfo_; }
    static std::string distributorServer();
    // The signing identity an installer package must carry (the hexadecimal
    // Ed25519 public key); none by default, and then no package is opened.
    static std::string installerSigningIdentity();
    uint32_t dispDriverHandler() const { return dispDriverHandler_; }
    void setDispDriverHandler(uint32_t handle) { dispDriverHandler_ = handle; }

private:
    using Dictionary = os::PropertyDictionary;

    std::optional<std::vector<uint8_t>> loadSecret(const Dictionary& prefs, const char* key);
    void writeStore(const Dictionary& plain);
    void removeFromStore(const char* key);

    StringTables tables_;
    mutable std::mutex languageMutex_;
    std::map<std::string, std::shared_ptr<const StringTable>> stringDic_;
    std::string korean_, english_, japanese_;
    std::vector<std::string> supportedLanguage_;
    std::string currentLanguage_;
    std::atomic<int32_t> currentLanguageNum_{1};

    std::atomic<bool> useTilt_{true}, useAutoRun_{false}, useAutoUpdate_{true}, useAutoConnect_{false},
        useHidpi_{false}, soundErrorChecked_{false}, soundErrorCheckedMojave_{false}, useGoogleAutoLogin_{false};
    std::atomic<int64_t> screenMode_{2};
    std::atomic<int32_t> screenBitrate_{-1};
    mutable std::mutex secretMutex_;
    std::string autoConnectCode_;
    std::optional<std::vector<uint8_t>> googleAuthState_;
    // Values of an earlier version still in the settings store because the
    // secret store has not taken them yet; kept there until it has.
    Dictionary pendingLegacy_;

    std::atomic<_NUVARI_UI_REQUEST_CLIENT_INFO*> connectedDeviceInfo_{nullptr};
    std::atomic<uint32_t> confirmDeviceID_{kNoConfirmDevice};
    std::atomic<int32_t> google_login_status_{NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS};
    std::atomic<uint32_t> dispDriverHandler_{0};
    std::unique_ptr<NPPUpdateInfoXMLParser> versionInfo_;
};
