#include "google_session.h"

#include <cstring>
#include <mutex>

#include "client.h"
#include "display_list.h"
#include "global.h"
#include "platform/mac/nuvarilib/mac_system_info.h"
#include "status.h"
#include "trace/trace.h"

namespace {
std::mutex g_context_lock;  // guards g_pClientContext and the server setting
std::shared_ptr<_CLIENT_CONTEXT> g_pClientContext;
XmppServerSetting g_server;

__ZKXMPP_USER_INFO userInfo() {
    __ZKXMPP_USER_INFO info;
    std::memset(&info, 0, sizeof info);
    info.version = 1;
    const uint8_t protocol[2] = {0x02, 0x01};
    std::memcpy(&info.protocol, protocol, sizeof protocol);
    info.os_kind = SystemInfo.platform;
    info.os_major = SystemInfo.major;
    info.os_minor = SystemInfo.minor;
    info.os_extra = SystemInfo.os_extra;
    NuvariCore_Get_MacNameA(reinterpret_cast<uint8_t*>(info.mac_name), sizeof info.mac_name);
    // The limit may have cut a character: its first bytes go too, as the
    // server ends a stream that is not UTF-8.
    const size_t whole = NuvariCore_Google_WholeCharacters(info.mac_name, strnlen(info.mac_name, sizeof info.mac_name));
    std::memset(info.mac_name + whole, 0, sizeof info.mac_name - whole);
    return info;
}
}  // namespace

size_t NuvariCore_Google_WholeCharacters(const char* text, size_t length) {
    // Back over continuation bytes to the last lead byte: the character it
    // begins stays only when all of its bytes are there.
    size_t lead = length;
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return length;
    const unsigned char first = static_cast<unsigned char>(text[lead - 1]);
    const size_t size = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return length - (lead - 1) >= size ? length : lead - 1;
}

std::shared_ptr<_CLIENT_CONTEXT> NuvariCore_Google_ClientContext() {
    std::lock_guard<std::mutex> lock(g_context_lock);
    return g_pClientContext;
}

void NuvariCore_Google_SetClientContext(std::shared_ptr<_CLIENT_CONTEXT> client) {
    std::lock_guard<std::mutex> lock(g_context_lock);
    g_pClientContext = std::move(client);
}

long NuvariCore_GoogleSetServer(const char* host, const char* caFile) {
    std::lock_guard<std::mutex> lock(g_context_lock);
    g_server.host = host ? host : "";
    g_server.caFile = caFile ? caFile : "";
    return NUVARI_OK;
}

void NuvariCore_GoogleSetIceAddresses(std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> lock(g_context_lock);
    g_server.iceAddresses = std::move(addresses);
}

long NuvariCore_GoogleOAuth2Login(const char* account, const char* token) {
    if (ZKXmppLib* existing = Global.Xmpp.m_pXmppLib.load()) {
        if (!existing->linkClosed()) {
            NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, 1, "<== m_pXmppLib != NULL");
            return NUVARI_OK;
        }
        // A link that the service ended (or refused) is never reopened: the
        // new sign-in replaces it instead of waiting for a sign-out.
        NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_WARN, 1, "the last link ended; signing in afresh");
        NuvariCore_GoogleLogout();
    }
    if (Global.NuvariCoreState != 1) {
        NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, 1, "error: Global.NuvariCoreState: %d", Global.NuvariCoreState.load());
        return NUVARI_ERR_GENERAL;
    }
    auto session = std::make_unique<ZKXmppLib>();
    const __ZKXMPP_USER_INFO info = userInfo();
    XmppServerSetting server;
    {
        std::lock_guard<std::mutex> lock(g_context_lock);
        server = g_server;
    }
    // A sign-in that fails here leaves nothing behind, so the next one tries
    // again instead of finding a dead session in place.
    int ret = session->initialize(&info);
    if (ret < 0) {
        NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, 1, "<== initialize error, ret: %d", ret);
        return NUVARI_ERR_GENERAL;
    }
    ZKXmppLib* expected = nullptr;
    if (!Global.Xmpp.m_pXmppLib.compare_exchange_strong(expected, session.get())) return NUVARI_OK;
    ret = session->oauth2Login(account, token, server);
    if (ret < 0) {
        NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, 1, "<== login error, ret: %d", ret);
        Global.Xmpp.m_pXmppLib.store(nullptr);
        return NUVARI_ERR_GENERAL;
    }
    session.release();
    return NUVARI_OK;
}

long NuvariCore_GoogleLogout() {
    ZKXmppLib* session = Global.Xmpp.m_pXmppLib.load();
    if (!session) {
        NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, 1, "m_pXmppLib == NULL");
        return NUVARI_OK;
    }
    session->logout();
    NuvariCore_Google_ClearSession();
    delete session;
    return NUVARI_OK;
}

long NuvariCore_Google_ClientContext_Create(std::shared_ptr<_CLIENT_CONTEXT>& out) {
    const long ret = NuvariCore_Client_New(out);
    if (ret < 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Client_New failed. ErrorCode : %d", static_cast<int>(ret));
        return NUVARI_ERR_ALLOC;
    }
    out->ClientNetworkType = CLIENT_NETWORK_GOOGLE;
    for (int i = 0; i < 2; ++i) {
        out->google_read_event[i] = nullptr;
        out->google_read_thread[i].reset();
        out->google_read_running[i] = 0;
    }
    NuvariCore_Client_Add(out);
    return ret;
}

void NuvariCore_Google_ClientContext_Close(const std::shared_ptr<_CLIENT_CONTEXT>& client) { NuvariCore_Client_Remove(client); }
