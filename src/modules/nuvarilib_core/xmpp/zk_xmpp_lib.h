// The Internet link's session: signs in to the XMPP service with an OAuth 2.0
// access token, announces the Mac's presence and follows the device's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "presence_tasks.h"
#include "xmpp_client.h"

#pragma pack(push, 1)
struct __ZKXMPP_USER_INFO {
    int32_t version;      // always 1
    uint16_t protocol;    // always 258
    uint8_t os_kind;
    uint8_t os_major;
    uint8_t os_minor;
    uint8_t os_extra;
    char mac_name[128];   // UTF-8, zero-padded, not terminated when full
    uint8_t reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(__ZKXMPP_USER_INFO) == 140, "the user information record is 140 bytes");

// Where the XMPP service is reached; empty values take the account's domain
// and the system's trusted certificates.
struct XmppServerSetting {
    std::string host;
    std::string caFile;
};

class ZKXmppLib {
public:
    ZKXmppLib();
    ~ZKXmppLib();
    ZKXmppLib(const ZKXmppLib&) = delete;
    ZKXmppLib& operator=(const ZKXmppLib&) = delete;

    // 0, or -1 when the signalling thread does not start.
    int initialize(const __ZKXMPP_USER_INFO* info);
    // 0 when the log-in started, -1 when account is not a valid bare JID.
    int oauth2Login(const char* account, const char* token, const XmppServerSetting& server);
    // Ends the Internet client and the XMPP connection; -1 when none was made.
    int logout();

    void OnSignalStateChange(buzz::XmppEngine::State state);
    void OnSignalStatusUpdate(const buzz::Status& status);

    // For tests: the bound JID and the last engine state seen.
    std::string currentUserJid() const { return m_current_user_jid; }
    int32_t lastState() const { return m_last_state; }

private:
    void setup_session();
    buzz::Status ownStatus() const;

    char m_current_user_jid[1024] = {};
    int32_t m_last_state = 0;
    __ZKXMPP_USER_INFO m_user_info{};
    std::unique_ptr<xmpp::XmppClient> m_pump;
    std::unique_ptr<buzz::PresencePushTask> m_presence_push;
    std::unique_ptr<buzz::PresenceOutTask> m_presence_out;
};
