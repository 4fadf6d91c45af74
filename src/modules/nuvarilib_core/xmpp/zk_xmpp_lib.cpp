/*
 * Ties one signed-in account to the tunnels its other devices open over it. When the connection
 * opens, presence, the tunnel responder and the jingle info request are set up; accepted tunnels
 * then fill a fixed table of slots, and once slots 0 and 1 are both open the client context is
 * connected to that peer. Reads, writes and closes name a stream by its slot index. g_remove_lock
 * guards the slots and the closing flag, m_ice_lock the ICE settings. initialize has to succeed
 * before oauth2Login, and logout raises the closing flag before it takes anything down.
 */
#include "zk_xmpp_lib.h"

#include <cstring>

#include "os/machine.h"

#include "client.h"
#include "event.h"
#include "google_session.h"
#include "jingle_info.h"
#include "lifecycle.h"
#include "notification.h"
#include "trace/trace.h"

namespace {
// Lower levels are asked first, so the session handler at 2 sees a stanza before the presence push
// at 4.
constexpr int kHandlerLevelPresencePush = 4;
constexpr int kHandlerLevelSession = 2;
// The most bytes offered to a stream at once: a packet of 2500 goes as 1024, 1024 and 452 when
// each piece is taken whole.
constexpr size_t kWriteChunk = 1024;
// How long one packet may wait for a blocked tunnel before the tunnel is given up.
constexpr auto kWriteDeadline = std::chrono::seconds(5);
constexpr const char* kTunnelPrefix = "nuvari_tunnel_";

// The stream-slot lock: closing, reading and the slot changes.
std::mutex g_remove_lock;

#define XMPP_TRACE(level, ...) NV_TRACE(DBG_AREA_GOOGLE, (level), 1, __VA_ARGS__)

// Without a client context there is no ClientID to address, so the notification is dropped; a
// failed send is only traced.
void notify(NUVARI_NOTI_SUBTYPE subType) {
    const auto client = NuvariCore_Google_ClientContext();
    if (!client) return;
    if (NuvariCore_Notification_SendNoti(client->ClientID, NUVARI_NOTI_TYPE_GOOGLE, subType) < 0)
        XMPP_TRACE(DBG_LEVEL_WARN, "NuvariCore_Notification_SendNoti failed.");
}

// Ends the client's pair of tunnels: those of its session, or those a
// stopped device still keeps.
void disconnectHeld(const std::shared_ptr<_CLIENT_CONTEXT>& client) {
    if (client && (client->ClientState >= CLIENT_STATE_READY || NuvariCore_Google_HoldsStoppedPair(client)))
        NuvariCore_Google_ClientContext_Disconnect(client);
}

// Taking the array by reference keeps its size known here. Longer text is cut to 1023 bytes, so
// the terminator always fits.
void copyCut(char (&to)[1024], const std::string& from) {
    const size_t n = std::min(from.size(), sizeof to - 1);
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}
}  // namespace

ZKXmppLib::ZKXmppLib() = default;

// The connection ends before the tasks its handlers call go.
ZKXmppLib::~ZKXmppLib() {
    // Disconnect waits for the signalling thread, so the tunnels are not dropped under a handler
    // that is still running.
    if (m_pump) m_pump->Disconnect();
    endTransport();
}

// After the connection: the tunnels go. A stream that a writer still holds
// keeps its GLib context until that writer lets it go.
void ZKXmppLib::endTransport() {
    {
        std::lock_guard<std::mutex> lock(g_remove_lock);
        // OnIncomingTunnel tests this flag under the same lock before it stores a stream, so no
        // slot is filled again after this block.
        m_closing = true;
        for (auto& slot : m_streams) {
            // The cast yields null for an empty slot as well as for another kind of stream, so
            // only a NiceTunnelStream is detached.
            if (auto* nice = dynamic_cast<xmpp::NiceTunnelStream*>(slot.stream.get())) nice->Detach();
            slot.opened = false;
            slot.stream.reset();
            slot.peer_jid.clear();
        }
    }
    // The responder was built on m_nice, so it goes before this object gives up its own reference
    // to the context.
    m_tunnel_client.reset();
    m_nice.reset();
}

// Also false when there is no connection object, as before initialize and after logout.
bool ZKXmppLib::linkClosed() const { return m_pump && m_pump->State() == buzz::XmppEngine::STATE_CLOSED; }

void ZKXmppLib::closeStreamsAndClient() {
    stream_close_all();
    disconnectHeld(NuvariCore_Google_ClientContext());
}

int ZKXmppLib::initialize(const __ZKXMPP_USER_INFO* info) {
    m_pump = std::make_unique<xmpp::XmppClient>();
    if (!m_pump->Start()) return -1;
    // A null info is accepted; ownStatus then sends whatever the record already held.
    if (info) m_user_info = *info;
    return 0;
}

int ZKXmppLib::oauth2Login(const char* account, const char* token, const XmppServerSetting& server) {
    if (!m_pump) return -1;
    const buzz::Jid jid(account ? account : "");
    // Only a bare JID with a node passes: "user@domain" is taken, while "domain" (no node) and
    // "user@domain/home" (a resource) give -1. A null account is parsed as empty text and fails
    // too.
    if (!jid.IsValid() || jid.node().empty() || !jid.resource().empty()) return -1;
    // Has to be set before Connect, because the state changes are then raised on the signalling
    // thread.
    m_pump->SignalStateChange = [this](buzz::XmppEngine::State state) { OnSignalStateChange(state); };
    xmpp::XmppClientSettings settings;
    settings.user = jid.node();
    settings.domain = jid.domain();
    settings.resource = "nuvari";
    settings.authToken = token ? token : "";
    // Only the host to connect to can differ from the account; settings.domain stays the account's
    // domain, and that is the name the certificate must carry.
    settings.server = server.host.empty() ? jid.domain() : server.host;
    settings.caFile = server.caFile;
    {
        std::lock_guard<std::mutex> lock(m_ice_lock);
        m_ice.localAddresses = server.iceAddresses;
    }
    // The 0 returned after this means that the log-in has begun. Its outcome comes through
    // OnSignalStateChange.
    m_pump->Connect(std::move(settings));
    return 0;
}

// Runs on the signalling thread. m_last_state keeps the previous state until the switch is done,
// which is how STATE_CLOSED tells a failed log-in from an ended session.
void ZKXmppLib::OnSignalStateChange(buzz::XmppEngine::State state) {
    switch (state) {
        case buzz::XmppEngine::STATE_START:
            XMPP_TRACE(DBG_LEVEL_INFO, "current_user_jid: %s, state: %d, STATE_START", m_current_user_jid, state);
            break;
        case buzz::XmppEngine::STATE_OPENING:
            XMPP_TRACE(DBG_LEVEL_INFO, "current_user_jid: %s, state: %d, STATE_OPENING", m_current_user_jid, state);
            // The context is made before the outcome is known, since notify has nobody to tell
            // without one. One that already exists is kept.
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
            // Comes before the notification, so that tunnels can already be answered when the
            // application hears of the log-in.
            setup_session();
            notify(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS);
            break;
        case buzz::XmppEngine::STATE_CLOSED:
            XMPP_TRACE(DBG_LEVEL_TRACE, "XMPP state: STATE_CLOSED (%d)", state);
            XMPP_TRACE(DBG_LEVEL_INFO, "current_user_jid: %s, state: %d, STATE_CLOSED", m_current_user_jid, state);
            // Without its server the link carries nothing: the device's
            // session ends before the application hears that the link did.
            if (m_pump && m_pump->State() == buzz::XmppEngine::STATE_CLOSED) closeStreamsAndClient();
            // The state before the close picks the message: OPENING then CLOSED is a log-in error,
            // OPEN then CLOSED a successful logout, and a CLOSED that follows another CLOSED a
            // logout error.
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
    // Must come first: ownStatus, the query below and the account check in OnIncomingTunnel all
    // read this copy of the bound JID.
    copyCut(m_current_user_jid, m_pump->Jid());
    XMPP_TRACE(DBG_LEVEL_INFO, "user_info: %s", m_current_user_jid);
    m_presence_push = std::make_unique<buzz::PresencePushTask>(*m_pump);
    m_presence_push->SignalStatusUpdate = [this](const buzz::Status& status) { OnSignalStatusUpdate(status); };
    m_presence_push->Start(kHandlerLevelPresencePush);
    m_presence_out = std::make_unique<buzz::PresenceOutTask>(*m_pump);
    m_presence_out->Send(ownStatus());
    m_presence_out->Start();

    m_nice = std::make_shared<xmpp::NiceContext>();
    // The responder gets a function instead of a copy of the settings, so it can pick up the
    // servers that the jingle info reply brings later.
    m_tunnel_client = std::make_unique<xmpp::JingleResponder>(*m_pump, m_nice, [this] { return iceSettings(); });
    m_tunnel_client->SignalIncomingTunnel = [this](const buzz::Jid& peer, const std::string& description,
                                                   IncomingTunnel& tunnel) { OnIncomingTunnel(peer, description, tunnel); };
    m_tunnel_client->Start(kHandlerLevelSession);

    xmpp::XmlElement query("iq");
    query.setAttr("type", "get");
    // Addressed to the account itself: "user@domain/nuvari" becomes "user@domain".
    query.setAttr("to", buzz::Jid(m_current_user_jid).BareStr());
    query.addChild(xmpp::XmlElement("query", xmpp::kNsJingleInfo));
    // The reply runs on the signalling thread. If it cannot be read, or none comes within the 30 s
    // that SendIq allows, the ICE settings stay as they were.
    m_pump->SendIq(std::move(query), [this](const xmpp::XmlElement& reply) {
        xmpp::JingleInfo info;
        if (xmpp::readJingleInfo(reply, info)) OnJingleInfo(info.relayToken, info.relayHosts, info.stunAddresses);
    });
}

// Returns a copy made under the lock, so the caller can use it while OnJingleInfo changes the
// original.
xmpp::IceSettings ZKXmppLib::iceSettings() const {
    std::lock_guard<std::mutex> lock(m_ice_lock);
    return m_ice;
}

void ZKXmppLib::OnJingleInfo(const std::string& relayToken, const std::vector<std::string>& relayHosts,
                             const std::vector<std::pair<std::string, int>>& stunAddresses) {
    std::lock_guard<std::mutex> lock(m_ice_lock);
    // Only the first entry of each list is used, and an empty list leaves the earlier host and
    // port in place.
    if (!stunAddresses.empty()) {
        m_ice.servers.stunHost = stunAddresses.front().first;
        m_ice.servers.stunPort = stunAddresses.front().second;
    }
    if (!relayHosts.empty()) {
        m_ice.servers.relayHost = relayHosts.front();
        m_ice.servers.relayPort = xmpp::kRelayPort;
    }
    // Unlike the hosts, the token is replaced each time, even by an empty one.
    m_ice.servers.relayToken = relayToken;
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
    // strnlen stops at the end of the field, so a name that fills it without a terminator is taken
    // whole and nothing beyond it is read.
    status.name.assign(m_user_info.mac_name, strnlen(m_user_info.mac_name, sizeof m_user_info.mac_name));
    return status;
}

void ZKXmppLib::OnSignalStatusUpdate(const buzz::Status& status) {
    const std::string from = status.jid.Str();
    XMPP_TRACE(DBG_LEVEL_INFO, "peer_name: %s, show: %d", from.c_str(), status.show);
    // Acts only for a peer that holds a slot, compared by full JID. Any show value other than
    // SHOW_ONLINE then ends the session.
    if (from.empty() || !is_current_user(from) || status.show == buzz::Status::SHOW_ONLINE) return;
    XMPP_TRACE(DBG_LEVEL_INFO, "status: %d, we need to close streams if status is not online", status.show);
    stream_close_all();
    if (const auto client = NuvariCore_Google_ClientContext()) NuvariCore_Google_ClientContext_Disconnect(client);
}

// True when the JID is the peer of an occupied slot; the signed-in account's own JID is not what
// is compared. It takes g_remove_lock, which is not recursive, so the caller must not hold it.
bool ZKXmppLib::is_current_user(const std::string& fullJid) const {
    std::lock_guard<std::mutex> lock(g_remove_lock);
    for (const auto& slot : m_streams)
        if (slot.stream && fullJid == slot.peer_jid) return true;
    return false;
}

// Not the opposite of is_current_user: with all slots empty both are false, which lets the first
// tunnel in. Full JIDs are compared, so two devices of one account count as different peers. The
// caller must not hold g_remove_lock.
bool ZKXmppLib::is_different_peer(const std::string& fullJid) const {
    std::lock_guard<std::mutex> lock(g_remove_lock);
    for (const auto& slot : m_streams)
        if (slot.stream && fullJid != slot.peer_jid) return true;
    return false;
}

bool ZKXmppLib::get_session_stream_info(const std::string& description, int* number, int* index) {
    // "nuvari_tunnel_" N "_" S: one digit N, then the slot S, 0 to 8, and nothing after.
    const size_t prefix = std::strlen(kTunnelPrefix);
    // The prefix has 14 characters, so only a length of 17 passes: "nuvari_tunnel_2_1" gives
    // number 2 and index 1. On failure neither output is written, and either pointer may be null.
    if (description.size() != prefix + 3 || description.compare(0, prefix, kTunnelPrefix) != 0) return false;
    const char n = description[prefix], sep = description[prefix + 1], slot = description[prefix + 2];
    if (n < '0' || n > '9' || sep != '_' || slot < '0' || slot >= '0' + kStreamSlots) return false;
    if (number) *number = n - '0';
    if (index) *index = slot - '0';
    return true;
}

void ZKXmppLib::OnIncomingTunnel(const buzz::Jid& peer, const std::string& description, IncomingTunnel& tunnel) {
    const std::string peerJid = peer.Str();
    XMPP_TRACE(DBG_LEVEL_INFO, "peer_jid: %s, desc: %.1023s", peerJid.c_str(), description.c_str());
    // Only the account's own devices; anything else is left unanswered.
    if (!peer.IsValid() || peer.BareStr() != buzz::Jid(m_current_user_jid).BareStr()) return;
    {
        std::lock_guard<std::mutex> lock(g_remove_lock);
        // The lock is let go after this check, so the flag is tested again before the accepted
        // stream is stored.
        if (m_closing) {
            XMPP_TRACE(DBG_LEVEL_WARN, "signing out, decline it: %.1023s", description.c_str());
            tunnel.DeclineTunnel();
            return;
        }
    }
    int number = 0, index = 0;
    if (!get_session_stream_info(description, &number, &index)) {
        XMPP_TRACE(DBG_LEVEL_ERR, "not a tunnel of ours, decline it: %.1023s", description.c_str());
        tunnel.DeclineTunnel();
        return;
    }
    // A device that sent STOP holds its tunnels only until a pair asks for
    // the place: its session has ended, and the tunnels carry nothing.
    if (const auto client = NuvariCore_Google_ClientContext(); NuvariCore_Google_HoldsStoppedPair(client)) {
        XMPP_TRACE(DBG_LEVEL_WARN, "the stopped device's tunnels give way to %s", peerJid.c_str());
        NuvariCore_Google_ClientContext_Disconnect(client);
    }
    // One device at a time: a second one is declined and the streams in use are left alone.
    if (is_different_peer(peerJid)) {
        XMPP_TRACE(DBG_LEVEL_ERR, "ignore different peer_jid: %s", peerJid.c_str());
        tunnel.DeclineTunnel();
        return;
    }
    bool busy;
    {
        std::lock_guard<std::mutex> lock(g_remove_lock);
        // The answer is copied out of the locked block because closeStreamsAndClient takes
        // g_remove_lock itself and would deadlock inside it.
        busy = m_streams[index].stream != nullptr;
    }
    // Past the peer check, a taken slot belongs to the same full JID. The new tunnel is declined
    // and all the streams in the table are closed with it.
    if (busy) {
        XMPP_TRACE(DBG_LEVEL_ERR, "already opened stream. close stream. streamIndex: %d", index);
        tunnel.DeclineTunnel();
        // A client left without its tunnels would hold the device limit with
        // nothing to carry.
        closeStreamsAndClient();
        return;
    }
    std::shared_ptr<talk_base::StreamInterface> stream = tunnel.AcceptTunnel();
    if (!stream) return;
    // The handler finds the slot by comparing stream pointers, so no index is bound here and a
    // stream that has left the table is recognised as such.
    stream->SignalEvent = [this](talk_base::StreamInterface* s, int events, int error) {
        OnSignalStreamEvent(s, events, error);
    };
    {
        std::lock_guard<std::mutex> lock(g_remove_lock);
        if (m_closing) {
            // Sign-out began meanwhile: the slots stay empty for good.
            stream->Close();
            return;
        }
        StreamSlot& slot = m_streams[index];
        slot.peer_jid = peerJid;
        slot.stream = stream;
        // Stays false until SE_OPEN arrives; until then stream_write returns 0 without sending.
        slot.opened = false;
    }
    XMPP_TRACE(DBG_LEVEL_TRACE, "state: %d", stream->GetState());
}

// The slot is looked up and the facts are copied under the lock, and the work is done after its
// release, because stream_close and stream_close_all take the same lock.
void ZKXmppLib::OnSignalStreamEvent(talk_base::StreamInterface* stream, int events, int) {
    int index = -1;
    std::string peer;
    bool bothOpen = false;
    {
        std::lock_guard<std::mutex> lock(g_remove_lock);
        for (int i = 0; i < kStreamSlots && index < 0; ++i)
            if (m_streams[i].stream.get() == stream) index = i;
        if (index >= 0) {
            peer = m_streams[index].peer_jid;
            if (events & talk_base::SE_OPEN) {
                m_streams[index].opened = true;
                // If slot 0 opens first this is false, and slot 1 opening next makes it true; the
                // reverse order works alike. An open in slots 2 to 8 never sets it.
                bothOpen = index <= 1 && m_streams[0].opened && m_streams[1].opened;
            }
        }
    }
    if (index < 0) {
        XMPP_TRACE(DBG_LEVEL_INFO, "%s, not our stream, ignore it", "");
        return;
    }
    const auto client = NuvariCore_Google_ClientContext();
    if (events & talk_base::SE_OPEN) {
        XMPP_TRACE(DBG_LEVEL_TRACE, "talk_base::SE_OPEN, index: %d", index);
        XMPP_TRACE(DBG_LEVEL_INFO, "talk_base::SE_OPEN, szPeerJid: %s, index: %d", peer.c_str(), index);
        if (bothOpen) {
            XMPP_TRACE(DBG_LEVEL_INFO, "is_all_stream_opened == true");
            if (client) {
                const int32_t current = NuvariCore_Client_GetCountConnectedDevice();
                const uint32_t max = NuvariCore_GetMaxClient();
                // The sign is tested before the cast, since -1 would turn into a huge unsigned
                // count. With a limit of 3, a count of 2 connects, while 3 or a negative count
                // closes the streams.
                if (current >= 0 && static_cast<uint32_t>(current) < max) {
                    NuvariCore_Google_ClientContext_Connect(client, peer);
                } else {
                    XMPP_TRACE(DBG_LEVEL_INFO, "current_client_num: %d, max_client_num: %d, close streams", current,
                               static_cast<int>(max));
                    stream_close_all();
                }
            }
        }
    }
    if (events & talk_base::SE_CLOSE) {
        XMPP_TRACE(DBG_LEVEL_TRACE, "talk_base::SE_CLOSE, index: %d", index);
        XMPP_TRACE(DBG_LEVEL_INFO, "talk_base::SE_CLOSE, szPeerJid: %s, index: %d", peer.c_str(), index);
        // A close in any slot, not just 0 or 1, clears that slot and then disconnects the whole
        // client. SE_READ in the same event is not acted on.
        stream_close(index);
        if (client) NuvariCore_Google_ClientContext_Disconnect(client);
    } else if ((events & talk_base::SE_READ) && index <= 1 && client && client->ClientState >= CLIENT_STATE_READY) {
        // Nothing is read here: the data stays in the stream and only the waiter for this index is
        // woken. The index test above comes before the array is used.
        if (_EVENT_ITEM* wake = client->google_read_event[index]) NuvariCore_Event_WakeupSignal2(wake);
    }
}

// The caller holds g_remove_lock and has checked that the slot has a stream, which is used here
// without a test.
void ZKXmppLib::clearSlot(StreamSlot& slot) {
    // Its event handler stays: the signalling thread may be inside it, and an
    // event of a stream no slot holds is ignored.
    slot.opened = false;
    // Closed before the reference goes: a writer may still hold the stream, and the close makes
    // its next write fail.
    slot.stream->Close();
    slot.stream.reset();
    slot.peer_jid.clear();
}

int ZKXmppLib::stream_close(int index) {
    XMPP_TRACE(DBG_LEVEL_INFO, "==> streamIndex: %d", index);
    // The check and the clearing share one lock, so when two threads close the same slot one gets
    // 0 and the other -1.
    std::lock_guard<std::mutex> lock(g_remove_lock);
    if (index < 0 || index >= kStreamSlots || !m_streams[index].stream) {
        XMPP_TRACE(DBG_LEVEL_INFO, "streamIndex: %d, not opened", index);
        XMPP_TRACE(DBG_LEVEL_INFO, "<==");
        return -1;
    }
    clearSlot(m_streams[index]);
    XMPP_TRACE(DBG_LEVEL_INFO, "<==");
    return 0;
}

int ZKXmppLib::stream_close_all() {
    std::lock_guard<std::mutex> lock(g_remove_lock);
    for (auto& slot : m_streams)
        if (slot.stream) clearSlot(slot);
    return 0;
}

int ZKXmppLib::stream_read(int index, char* buffer, int length) {
    // Held for the whole read, so a close on another thread waits for it. -1 means a bad index or
    // an empty slot, 0 that no bytes were read.
    std::lock_guard<std::mutex> lock(g_remove_lock);
    if (index < 0 || index >= kStreamSlots || !m_streams[index].stream) return -1;
    if (!buffer || length <= 0) return 0;
    size_t read = 0;
    m_streams[index].stream->ReadAll(buffer, static_cast<size_t>(length), &read);
    return static_cast<int>(read);
}

int ZKXmppLib::stream_write(int index, const char* data, int length) {
    if (index < 0 || index >= kStreamSlots) return -1;
    // Keeps the packets of two threads on one tunnel from mixing. It is separate from
    // g_remove_lock so that a blocked write does not hold up reads and closes, and it is taken
    // first of the two.
    std::lock_guard<std::mutex> packet(m_write_lock[index]);
    // The stream is held by this call; a close meanwhile makes its writes fail
    // instead of freeing it under them.
    auto current = [&](bool& opened) {
        std::lock_guard<std::mutex> lock(g_remove_lock);
        opened = m_streams[index].opened;
        return m_streams[index].stream;
    };
    bool opened = false;
    const std::shared_ptr<talk_base::StreamInterface> stream = current(opened);
    if (!stream) {
        XMPP_TRACE(DBG_LEVEL_INFO, "stream == NULL");
        return -1;
    }
    // 0 tells the caller that the tunnel exists but is not open yet, whereas -1 means that it is
    // gone or has failed.
    if (!opened) {
        XMPP_TRACE(DBG_LEVEL_INFO, "stream invalid");
        return 0;
    }
    if (!data || length <= 0) return 0;
    os::Clock& clock = os::machine().clock();
    // One deadline for the whole packet; it does not start anew with each chunk.
    const auto deadline = clock.now() + kWriteDeadline;
    size_t offset = 0;
    int blocked = 0;
    while (offset < static_cast<size_t>(length)) {
        size_t written = 0;
        const size_t chunk = std::min(static_cast<size_t>(length) - offset, kWriteChunk);
        const talk_base::StreamResult r = stream->WriteAll(data + offset, chunk, &written);
        // Counted whatever the result, as a blocked write may have taken part of the chunk: 300 of
        // 1024 taken moves the next try to offset 300, so no byte is sent twice.
        offset += written;
        // Tested before the result, so a packet that went out whole counts as sent whatever the
        // last call returned.
        if (offset == static_cast<size_t>(length)) return length;
        if (r == talk_base::SR_ERROR || r == talk_base::SR_EOS) {
            XMPP_TRACE(DBG_LEVEL_ERR, "write failed, index: %d, length: %d, offset: %zu", index, length, offset);
            return -1;
        }
        if (r == talk_base::SR_BLOCK) {
            ++blocked;
            // Looked at only when the stream blocks, so a slow tunnel that keeps taking bytes is
            // not cut off by the clock.
            if (clock.now() >= deadline) {
                // Part of a packet went out: the framing of this tunnel is lost.
                DbgOut(DBG_AREA_GOOGLE, DBG_LEVEL_INFO, __FUNCTION__, __LINE__, 0,
                       "result: %d, index: %d, block_cnt: %d, fetch_size: %d, length: %6d, offset: %6zu, written: %6zu",
                       2, index, blocked, static_cast<int>(kWriteChunk), length, offset, written);
                // Takes g_remove_lock, which is free at this point; only this index's write lock
                // is held.
                stream_close(index);
                if (const auto client = NuvariCore_Google_ClientContext()) NuvariCore_Google_ClientContext_Disconnect(client);
                return -1;
            }
            NuvariCore_Sleep(10);
        } else {
            NuvariCore_Sleep(1);
        }
        bool stillOpen = false;
        // During the pause the slot may have been closed and even given to a new tunnel. Comparing
        // the pointers keeps the rest of this packet out of that new stream, and as the old one is
        // still held here its address cannot be reused.
        if (current(stillOpen) != stream || !stillOpen) {
            XMPP_TRACE(DBG_LEVEL_INFO, "stream invalid");
            return -1;
        }
    }
    return length;
}

int ZKXmppLib::logout() {
    {
        std::lock_guard<std::mutex> lock(g_remove_lock);
        // Raised first, so that a peer cannot fill a slot again while the steps below empty them.
        m_closing = true;
    }
    if (const auto client = NuvariCore_Google_ClientContext()) {
        disconnectHeld(client);
        // Sent while the context is still set, since notify takes the ClientID from it.
        notify(NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS);
        NuvariCore_Google_ReadThread_Stop(client);
        // The threads must have ended before the context they work with is closed on the next
        // line.
        NuvariCore_Google_WaitThreads(client);
        NuvariCore_Google_ClientContext_Close(client);
        // From here notify finds no client, so a STATE_CLOSED raised by the Disconnect below does
        // not send a second logout message.
        NuvariCore_Google_SetClientContext(nullptr);
    }
    stream_close_all();
    NuvariCore_Sleep(500);
    // Reached without a connection when initialize was never called or logout has already run; the
    // client and the slots have been dealt with by then.
    if (!m_pump) return -1;
    // Ends the connection on the signalling thread and waits for it; the tasks
    // go after it, so no handler meets a freed task.
    m_pump->Disconnect();
    endTransport();
    m_pump.reset();
    m_presence_push.reset();
    m_presence_out.reset();
    return 0;
}
