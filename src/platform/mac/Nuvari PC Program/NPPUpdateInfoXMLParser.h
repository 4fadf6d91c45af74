// The update checker: fetches the distributor's update-information document,
// picks the offer for the running system and keeps it; says whether the
// offered program version is newer than the running one. One check runs at a
// time; readers get a copy of the last result.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update_offer.h"

inline constexpr const char* kUpdateErrorDomain = "com.zelkora.NU.update.xml.parser";
inline constexpr const char* kUpdateFetchFailed = "get update xml failed.";
inline constexpr const char* kUpdateInfoPath = "/product/nuvari/binary/fennimar/Nuvari_PC_Program_Update_Info_New.xml";

struct UpdateCheckError {
    std::string domain = kUpdateErrorDomain;
    long code = 200;
    std::string reason;  // "Error reason"
};

class NPPUpdateInfoXMLParser {
public:
    // server: the distributor's web server, as "https://host[:port]".
    explicit NPPUpdateInfoXMLParser(std::function<std::string()> server);

    // One check on the calling thread; nothing on success.
    std::optional<UpdateCheckError> getUpdateInfo();
    bool hasNewVersion() const;
    UpdateOffer updateInfo() const;
    void resetUpdateInfo();
    // Told on the main thread after every successful check.
    void setDelegate(std::function<void()> updateInfoUpdated);

    // The running application's version.
    static std::string bundleVersion();

private:
    std::optional<UpdateCheckError> check();

    std::function<std::string()> server_;
    std::mutex checkMutex_;  // one check at a time, on whichever thread
    mutable std::mutex mutex_;
    UpdateOffer offer_;
    std::function<void()> delegate_;
};
