/*
 * Runs an update check and keeps its result for readers on other threads. getUpdateInfo empties
 * the stored offer, lets check fetch and read the document, and on success posts the delegate to
 * the main thread. checkMutex_ is held for the whole check, while mutex_ guards the offer and the
 * delegate for short moments, so readers do not wait for the network.
 */
#include "NPPUpdateInfoXMLParser.h"

#include "UpdateXMLParser.h"
#include "update_offer.h"
#include "os/machine.h"
#include "os/ui/main_queue.h"
#include "os_version.h"
#include "trace/trace.h"

// A macro, so that the function name and line in the trace are those of the caller.
#define UPDATE_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

#ifndef NUVARI_APP_VERSION
#define NUVARI_APP_VERSION "1.0.0"
#endif


NPPUpdateInfoXMLParser::NPPUpdateInfoXMLParser(std::function<std::string()> server) : server_(std::move(server)) {
    offer_.korean.emplace();
    offer_.english.emplace();
    offer_.japanese.emplace();
}

void NPPUpdateInfoXMLParser::setDelegate(std::function<void()> updateInfoUpdated) {
    std::lock_guard<std::mutex> g(mutex_);
    delegate_ = std::move(updateInfoUpdated);
}

UpdateOffer NPPUpdateInfoXMLParser::updateInfo() const {
    std::lock_guard<std::mutex> g(mutex_);
    return offer_;
}

void NPPUpdateInfoXMLParser::resetUpdateInfo() {
    std::lock_guard<std::mutex> g(mutex_);
    offer_ = UpdateOffer{};
}

std::string NPPUpdateInfoXMLParser::bundleVersion() { return NUVARI_APP_VERSION; }

bool NPPUpdateInfoXMLParser::hasNewVersion() const {
    // Works on one copy, so a check running meanwhile cannot change the version between the test
    // and the comparison.
    auto offered = updateInfo().version;
    if (!offered) return false;
    std::string current = bundleVersion();
    UPDATE_TRACE(DBG_LEVEL_INFO, "currentVer: %s, newVer: %s", current.c_str(), offered->c_str());
    return isNewerVersion(*offered, current);
}

std::optional<UpdateCheckError> NPPUpdateInfoXMLParser::getUpdateInfo() {
    std::lock_guard<std::mutex> one(checkMutex_);
    // A failed check therefore leaves an empty offer, not the previous one.
    resetUpdateInfo();
    auto error = check();
    if (!error) {
        std::function<void()> delegate;
        {
            // The delegate is copied under the lock and posted after its release, because mutex_
            // is not recursive and the delegate may well read the offer.
            std::lock_guard<std::mutex> g(mutex_);
            delegate = delegate_;
        }
        if (delegate) os::ui::postToMain(delegate);
    }
    return error;
}

std::optional<UpdateCheckError> NPPUpdateInfoXMLParser::check() {
    auto fail = [](const char* reason) { return UpdateCheckError{kUpdateErrorDomain, 200, reason}; };
    os::HttpRequest request;
    // The server is asked for at each check, so a changed address takes effect at the next one.
    request.url = server_() + kUpdateInfoPath;
    request.timeout = std::chrono::milliseconds(3000);
    request.maxBodyBytes = UpdateXMLParser::kMaxDocumentBytes;
    os::HttpResponse response = os::machine().http().fetch(request);
    if (!response.completed() || response.body.empty()) {
        UPDATE_TRACE(DBG_LEVEL_ERR, "update information not fetched: %s", response.error.c_str());
        return fail(kUpdateFetchFailed);
    }
    int64_t major = 0, minor = 0;
    getOSVersionInfo(&major, &minor);
    auto result = readUpdateOffer(std::string(response.body.begin(), response.body.end()), major, minor);
    // A string in the result is the reason for refusal; it is copied into the error before the
    // result goes away.
    if (auto* reason = std::get_if<std::string>(&result)) return fail(reason->c_str());
    UpdateOffer offer = std::get<UpdateOffer>(std::move(result));
    // The lock is taken once the offer is complete, so readers see either the empty offer or the
    // whole new one.
    std::lock_guard<std::mutex> g(mutex_);
    offer_ = std::move(offer);
    return std::nullopt;
}
