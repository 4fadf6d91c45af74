// The Internet link's session: signs in to the XMPP service with an OAuth 2.0
// access token, announces the Mac's presence and follows the device's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "jingle_responder.h"
#include "presence_tasks.h"
#include "tunnel_stream.h"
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
    // The addresses tunnels offer; empty: every address of the machine.
    std::vector<std::string> iceAddresses;
};

// One tunnel stream slot; a free slot has no stream, an empty peer and is not opened.
struct StreamSlot {
    std::shared_ptr<talk_base::StreamInterface> stream;
    // The device's full JID, whole: it is compared with the JIDs of the
    // device's later stanzas.
    std::string peer_jid;
    std::atomic<bool> opened{false};
};

inline constexpr int kStreamSlots = 9;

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
    // A device's tunnel request (signalling thread).
    void OnIncomingTunnel(const buzz::Jid& peer, const std::string& description, IncomingTunnel& tunnel);
    void OnSignalStreamEvent(talk_base::StreamInterface* stream, int events, int error);
    // The service's relay and STUN servers, for the tunnels that follow.
    void OnJingleInfo(const std::string& relayToken, const std::vector<std::string>& relayHosts,
                      const std::vector<std::pair<std::string, int>>& stunAddresses);
    xmpp::IceSettings iceSettings() const;

    int stream_close_all();
    // 0, or -1 when the slot has no stream.
    int stream_close(int index);
    // The bytes read (0 when none are there), or -1 when the slot has no stream.
    int stream_read(int index, char* buffer, int length);
    // length when all of it went out, 0 when the tunnel is not open yet, -1
    // when the slot has no stream or the packet could not go out whole (the
    // tunnel is then closed).
    int stream_write(int index, const char* data, int length);

    // The slot index of a tunnel description "nuvari_tunnel_N_S" (S from 0 to
    // 8); false for anything else.
    static bool get_session_stream_info(const std::string& description, int* number, int* index);

    // The connection to the service ended by itself (lost or refused): the
    // session can only be signed out.
    bool linkClosed() const;

    // For tests: the bound JID, the last engine state seen and the requests
    // sent to the service or a device that wait for their reply.
    std::string currentUserJid() const { return m_current_user_jid; }
    int32_t lastState() const { return m_last_state; }
    size_t requestsWaiting() const { return m_pump ? m_pump->RequestsWaiting() : 0; }

private:
    void setup_session();
    // A slot holds this full JID.
    bool is_current_user(const std::string& fullJid) const;
    // A slot holds a full JID other than this one.
    bool is_different_peer(const std::string& fullJid) const;
    void clearSlot(StreamSlot& slot);
    // Every slot freed; when the client had its tunnels, it is disconnected.
    void closeStreamsAndClient();
    void endTransport();
    buzz::Status ownStatus() const;

    char m_current_user_jid[1024] = {};
    int32_t m_last_state = 0;
    __ZKXMPP_USER_INFO m_user_info{};
    std::unique_ptr<xmpp::XmppClient> m_pump;
    std::unique_ptr<buzz::PresencePushTask> m_presence_push;
    std::unique_ptr<buzz::PresenceOutTask> m_presence_out;
    std::shared_ptr<xmpp::NiceContext> m_nice;
    std::unique_ptr<xmpp::JingleResponder> m_tunnel_client;
    mutable std::mutex m_ice_lock;  // guards m_ice
    xmpp::IceSettings m_ice;
    StreamSlot m_streams[kStreamSlots];
    // Set under the stream-slot lock when sign-out begins: no tunnel is taken from then on.
    bool m_closing = false;
    // One packet at a time on each slot, so packets of different senders never interleave.
    std::mutex m_write_lock[kStreamSlots];
};
