#include "nuvarilib.h"

#include "global.h"
#include "lifecycle.h"
#include "notification.h"
#include "status.h"
#include "ui_request.h"

// No exception may cross into the application: each entry point turns one
// into the general failure.
namespace {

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
    (void)account;
    (void)token;
    return guarded(__func__, []() -> long {
        if (Global.Xmpp.m_pXmppLib.load()) {
            NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, 1, "<== m_pXmppLib != NULL");
            return 0L;
        }
        if (Global.NuvariCoreState != 1) {
            NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, 1, "error: Global.NuvariCoreState: %d",
                     Global.NuvariCoreState.load());
            return NUVARI_ERR_GENERAL;
        }
        NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, 1, "<== initialize error: no Internet link");
        return NUVARI_ERR_GENERAL;
    });
}

extern "C" NUVARI_EXPORT long NuvariLibGoogleLogout(void) {
    return guarded(__func__, []() -> long {
        if (!Global.Xmpp.m_pXmppLib.load()) NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, 1, "m_pXmppLib == NULL");
        return 0L;
    });
}
