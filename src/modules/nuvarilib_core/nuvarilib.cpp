/*
 * Exports the engine to the application as plain C functions. Each one wraps its arguments in a
 * lambda and runs it through guarded, which passes on the engine's result or turns an exception
 * into one fixed code. The wrappers keep no state of their own; apart from splitting the ICE
 * address list, they leave checking of arguments to the functions they call.
 */
#include "nuvarilib.h"

#include <algorithm>
#include <string>
#include <vector>

#include "global.h"
#include "lifecycle.h"
#include "notification.h"
#include "status.h"
#include "ui_request.h"
#include "xmpp/google_session.h"

// No exception may cross into the application: each entry point turns one
// into the general failure.
namespace {

// Both handlers fall through to the single return at the end, so a caller sees the same code
// whatever was thrown; the trace, under the entry point's name, tells the cases apart.
template <typename F>
long guarded(const char* name, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_ERR, name, __LINE__, 1, "exception: %s", e.what());
    } catch (...) {
        DbgOut(DBG_AREA_GENERAL, DBG_LEVEL_ERR, name, __LINE__, 1, "exception");
    }
    return NUVARI_ERR_GENERAL;
}

}  // namespace

extern "C" NUVARI_EXPORT void NuvariLibDebugParameter2(const char* project, const char* logDir, const char* logName,
                                                       uint64_t area, uint64_t consoleLevel, uint64_t fileLevel,
                                                       uint64_t limit) {
    // The result is dropped because this entry point returns nothing; an exception shows up in the
    // trace alone.
    guarded(__func__, [&] {
        DlSetDebugParameter2(project, logDir, logName, area, consoleLevel, fileLevel, limit);
        return 0L;
    });
}

extern "C" NUVARI_EXPORT long NuvariLibStartup(void) {
    return guarded(__func__, [] { return NuvariCore_Startup(); });
}

extern "C" NUVARI_EXPORT long NuvariLibCleanup(void) {
    return guarded(__func__, []() -> long {
        NuvariCore_Cleanup();
        return 0L;
    });
}

extern "C" NUVARI_EXPORT long NuvariLibRegisterNotification(NUVARI_NOTI_CALLBACK callback) {
    return guarded(__func__, [callback] { return NuvariCore_RegisterNotification(callback); });
}

extern "C" NUVARI_EXPORT long NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE type, void* param) {
    return guarded(__func__, [type, param] { return NuvariCore_UIRequest(type, param); });
}

extern "C" NUVARI_EXPORT long NuvariLibGoogleOAuth2Login(const char* account, const char* token) {
    return guarded(__func__, [account, token] { return NuvariCore_GoogleOAuth2Login(account, token); });
}

extern "C" NUVARI_EXPORT long NuvariLibGoogleLogout(void) {
    return guarded(__func__, [] { return NuvariCore_GoogleLogout(); });
}

extern "C" NUVARI_EXPORT long NuvariLibGoogleSetServer(const char* host, const char* caFile) {
    return guarded(__func__, [host, caFile] { return NuvariCore_GoogleSetServer(host, caFile); });
}

extern "C" NUVARI_EXPORT long NuvariLibGoogleSetIceAddresses(const char* addresses) {
    return guarded(__func__, [addresses] {
        std::vector<std::string> list;
        std::string all = addresses ? addresses : "";
        for (size_t at = 0; at < all.size();) {
            // find gives npos after the last comma, and min turns that into the text's end. For
            // "a,,b" the pieces are a at 0, an empty one at 2 that is skipped, and b at 3; at then
            // becomes 5, past the size of 4, and the loop ends.
            const size_t comma = std::min(all.find(',', at), all.size());
            if (comma > at) list.push_back(all.substr(at, comma - at));
            at = comma + 1;
        }
        NuvariCore_GoogleSetIceAddresses(std::move(list));
        return static_cast<long>(NUVARI_OK);
    });
}
