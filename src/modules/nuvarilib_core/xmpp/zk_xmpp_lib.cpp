#include "zk_xmpp_lib.h"

#include <cstring>

#include "client.h"
#include "google_session.h"
#include "lifecycle.h"
#include "notification.h"
#include "trace/trace.h"

namespace {
constexpr int kHandlerLevelPresencePush = 4;

#define XMPP_TRACE(level, ...) NV_TRACE(DBG_AREA_GOOGLE, (level), 1, __VA_ARGS__)

void notify(NUVARI_NOTI_SUBTYPE subType) {
    const auto client = NuvariCore_Google_ClientContext();
    if (!client) return;
    if (NuvariCore_Notification_SendNoti(client->ClientID, NUVARI_NOTI_TYPE_GOOGLE, subType) < 0)
        XMPP_TRACE(DBG_LEVEL_WARN, "NuvariCore_Notification_SendNoti failed.");
}

void copyCut(char (&to)[1024], const std::string& from) {
    const size_t n = std::min(from.size(), sizeof to - 1);
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}
}  // namespace

ZKXmppLib::ZKXmppLib() = default;

// The connection ends before the tasks its handlers call go.
ZKXmppLib::~ZKXmppLib() {
    if (m_pump) m_pump->Disconnect();
}

int ZKXmppLib::initialize(const __ZKXMPP_USER_INFO* info) {
    m_pump = std::make_unique<xmpp::XmppClient>();
    if (!m_pump->Start()) return -1;
    if (info) m_user_info = *info;
    return 0;
}

int ZKXmppLib::oauth2Login(const char* account, const char* token, const XmppServerSetting& server) {
    if (!m_pump) return -1;
    const buzz::Jid jid(account ? account : "");
    if (!jid.IsValid() || jid.node().empty() || !jid.resource().empty()) return -1;
    m_pump->SignalStateChange = [this](buzz::XmppEngine::State state) { OnSignalStateChange(state); };
    xmpp::XmppClientSettings settings;
    settings.user = jid.node();
    settings.domain = jid.domain();
    settings.resource = "nuvari";
    settings.authToken = token ? token : "";
    settings.server = server.host.empty() ? jid.domain() : server.host;
    settings.caFile = server.caFile;
    m_pump->Connect(std::move(settings));
    return 0;
}

void ZKXmppLib::OnSignalStateChange(buzz::XmppEngine::State state) {
    switch (state) {
        case buzz::XmppEngine::STATE_START:
            XMPP_TRACE(DBG_LEVEL_INFO, "current_user_jid: %s, state: %d, STATE_START", m_current_user_jid, state);
            break;
        case buzz::XmppEngine::STATE_OPENING:
            XMPP_TRACE(DBG_LEVEL_INFO, "current_user_jid: %s, state: %d, STATE_OPENING", m_current_user_jid, state);
            if (!NuvariCore_Google_ClientContext()) {
                std::shared_ptr<_CLIENT_CONTEXT> client;
                if (NuvariCore_Google_ClientContext_Create(client) < 0)
                    XMPP_TRACE(DBG_LEVEL_ERR, "NuvariCore_Google_ClientContext_Create failed.");
                else
                    NuvariCore_Google_SetClientContext(client);
            }
            break;
        case buzz::XmppEngine::STATE_OPEN:
            XMPP_TRACE(DBG_LEVEL_TRACE, "XMPP state: STATE_OPEN (%d)", state);
            XMPP_TRACE(DBG_LEVEL_INFO, "current_user_jid: %s, state: %d, STATE_OPEN", m_current_user_jid, state);
            setup_session();
            notify(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS);
            break;
        case buzz::XmppEngine::STATE_CLOSED:
            XMPP_TRACE(DBG_LEVEL_TRACE, "XMPP state: STATE_CLOSED (%d)", state);
            XMPP_TRACE(DBG_LEVEL_INFO, "current_user_jid: %s, state: %d, STATE_CLOSED", m_current_user_jid, state);
            if (m_last_state == buzz::XmppEngine::STATE_START || m_last_state == buzz::XmppEngine::STATE_OPENING)
                notify(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR);
            else if (m_last_state == buzz::XmppEngine::STATE_OPEN)
                notify(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS);
            else
                notify(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR);
            break;
        default:
            XMPP_TRACE(DBG_LEVEL_INFO, "current_user_jid: %s, state: %d, unknown state", m_current_user_jid, state);
    }
    m_last_state = state;
}

void ZKXmppLib::setup_session() {
    copyCut(m_current_user_jid, m_pump->Jid());
    XMPP_TRACE(DBG_LEVEL_INFO, "user_info: %s", m_current_user_jid);
    m_presence_push = std::make_unique<buzz::PresencePushTask>(*m_pump);
    m_presence_push->SignalStatusUpdate = [this](const buzz::Status& status) { OnSignalStatusUpdate(status); };
    m_presence_push->Start(kHandlerLevelPresencePush);
    m_presence_out = std::make_unique<buzz::PresenceOutTask>(*m_pump);
    m_presence_out->Send(ownStatus());
    m_presence_out->Start();
}

buzz::Status ZKXmppLib::ownStatus() const {
    buzz::Status status;
    status.jid = buzz::Jid(m_current_user_jid);
    status.available = true;
    status.priority = 0;
    status.show = buzz::Status::SHOW_ONLINE;
    status.know_capabilities = true;
    status.is_our_client = true;
    status.server_number = m_user_info.version;
    // The six bytes at offsets 4 to 9 one by one, as they lie in the record.
    std::memcpy(status.server_bytes, reinterpret_cast<const uint8_t*>(&m_user_info) + 4, sizeof status.server_bytes);
    status.name.assign(m_user_info.mac_name, strnlen(m_user_info.mac_name, sizeof m_user_info.mac_name));
    return status;
}

void ZKXmppLib::OnSignalStatusUpdate(const buzz::Status& status) {
    const std::string from = status.jid.Str();
    XMPP_TRACE(DBG_LEVEL_INFO, "peer_name: %s, show: %d", from.c_str(), status.show);
}

int ZKXmppLib::logout() {
    if (const auto client = NuvariCore_Google_ClientContext()) {
        notify(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS);
        NuvariCore_Google_ClientContext_Close(client);
        NuvariCore_Google_SetClientContext(nullptr);
    }
    NuvariCore_Sleep(500);
    if (!m_pump) return -1;
    // Ends the connection on the signalling thread and waits for it; the tasks
    // go after it, so no handler meets a freed task.
    m_pump->Disconnect();
    m_pump.reset();
    m_presence_push.reset();
    m_presence_out.reset();
    return 0;
}
