// The Internet client session: two stream connections fed from tunnel slots 0
// and 1 by a read thread each, and written through the session's stream_write.
#include <algorithm>
#include <array>
#include <shared_mutex>

#include "client.h"
#include "connection.h"
#include "event.h"
#include "global.h"
#include "google_session.h"
#include "lifecycle.h"
#include "notification.h"
#include "receive_path.h"
#include "request_order.h"
#include "session_end.h"
#include "trace/trace.h"

namespace {
constexpr int32_t kReadBufferSize = 65536;
constexpr auto kThreadJoinLimit = std::chrono::seconds(10);

// One Internet client exists at a time; its read events live with the process.
std::array<_EVENT_ITEM, 2> g_read_events;

// Senders hold it shared while they use the session; sign-out holds it alone
// to take the session away, so none is inside stream_write when it goes.
std::shared_mutex g_session_use;

// A tunnel's close, a presence change, a stalled write and a disconnect of all
// clients may end the client at the same time; one of them does.
std::mutex g_disconnect_lock;

void readThread(const std::shared_ptr<_CLIENT_CONTEXT>& client, int index) {
    ByteBuffer buffer = BufferPool::malloc(kReadBufferSize);
    if (!buffer) return;
    const auto connection = client->google_connection[index].load();
    while (client->google_read_running[index]) {
        // Everything the tunnel holds, also what came before this thread ran:
        // a wake-up only says that more arrived.
        for (;;) {
            // No more than the ring has room for: a read it cannot take would
            // cut the stream at a random point.
            const size_t room = connection->ConnectionDataQueue.room();
            const int want = static_cast<int>(std::min<size_t>(room, kReadBufferSize));
            ZKXmppLib* session = Global.Xmpp.m_pXmppLib.load();
            const int n =
                session && want > 0 ? session->stream_read(index, reinterpret_cast<char*>(buffer.get()), want) : 0;
            if (n <= 0 || !client->google_read_running[index]) break;
            if (NuvariCore_Socket_MirvelPacketParser(client, connection, buffer.get(), static_cast<size_t>(n)) < 0) {
                // The stream cannot be followed any further: the device has to connect again.
                NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, 1, "stream cannot be framed, index: %d; client disconnected",
                         index);
                NuvariCore_Google_ClientContext_Disconnect(client);
                return;
            }
        }
        if (!client->google_read_running[index]) break;
        NuvariCore_Event_WaitSignal2(client->google_read_event[index]);
        NuvariCore_Sleep(1);
    }
}

void joinThread(std::shared_ptr<TimedJoinThread>& thread) {
    if (thread && thread->joinable() && !thread->timed_join(std::chrono::steady_clock::now() + kThreadJoinLimit))
        NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, 1, "thread still running");
    thread.reset();
}
}  // namespace

void NuvariCore_Google_StreamWrite(int index, const uint8_t* data, int length) {
    if (index < 0) {
        NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_WARN, 1, "packet of an ended tunnel pair dropped, length: %d", length);
        return;
    }
    std::shared_lock<std::shared_mutex> use(g_session_use);
    if (ZKXmppLib* session = Global.Xmpp.m_pXmppLib.load())
        session->stream_write(index, reinterpret_cast<const char*>(data), length);
}

void NuvariCore_Google_ClearSession() {
    std::unique_lock<std::shared_mutex> use(g_session_use);
    Global.Xmpp.m_pXmppLib.store(nullptr);
}

void NuvariCore_Google_ClientContext_Connect(const std::shared_ptr<_CLIENT_CONTEXT>& client,
                                             const std::string& peerJid) {
    std::array<std::shared_ptr<_CLIENT_TCP_CONNECTION>, 2> connections;
    for (auto& c : connections) {
        if (NuvariCore_Socket_ConnectionNew(c) < 0 || !c->ConnectionDataQueue.setCapacity(kReceiveBufferSize)) {
            NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_ERR, 1, "NuvariCore_Socket_ConnectionNew failed.");
            return;
        }
        c->ConnectionType = CONNECTION_TYPE_GOOGLE;
        // Whom the pair's auto-connect codes count against.
        c->PeerJid = peerJid;
    }
    // The context serves every later pair of tunnels, maybe another device's:
    // each pair starts unconfirmed, with nothing asked and no code guessed or
    // waiting for its check.
    client->ClientConfirmed = 0;
    client->ConfirmationPending = 0;
    client->QuestionPending = 0;
    client->WrongCodes = 0;
    {
        std::lock_guard<std::mutex> lock(client->DeferredLock);
        client->DeferredCode.clear();
        client->DeferredConnection.reset();
        client->DeferredUntil = kNever;
    }
    for (int i = 0; i < 2; ++i) client->google_connection[i].store(connections[i]);
    // A stop request takes the client out of the list; the device's new
    // tunnels bring it back, or nothing would ever reach it again.
    if (!NuvariCore_Client_Find(client->ClientID)) NuvariCore_Client_Add(client);
    NuvariCore_Client_UpdateStatus(client, CLIENT_STATE_READY);
    NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_INFO, 1, "CLIENT_STATE_READY");
    NuvariCore_Google_ReadThread_Start(client);
}

void NuvariCore_Google_ReadThread_Start(const std::shared_ptr<_CLIENT_CONTEXT>& client) {
    // Each stream connection has one reader: the threads of an earlier connect end first.
    NuvariCore_Google_ReadThread_Stop(client);
    for (auto& thread : client->google_read_thread) joinThread(thread);
    for (int i = 0; i < 2; ++i) {
        client->google_read_event[i] = &g_read_events[i];
        NuvariCore_Event_InitEvent(client->google_read_event[i]);
        client->google_read_running[i] = 1;
        client->google_read_thread[i] = TimedJoinThread::start([client, i] { readThread(client, i); });
        if (!client->google_read_thread[i]) {
            client->google_read_running[i] = 0;
            NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "NuvariCore_Google_ReadThread thread allocation failed.");
        }
    }
}

void NuvariCore_Google_ReadThread_Stop(const std::shared_ptr<_CLIENT_CONTEXT>& client) {
    for (int i = 0; i < 2; ++i) {
        if (!client->google_read_running[i]) continue;
        client->google_read_running[i] = 0;
        if (client->google_read_event[i]) NuvariCore_Event_WakeupSignal(client->google_read_event[i]);
    }
}

void NuvariCore_Google_WaitThreads(const std::shared_ptr<_CLIENT_CONTEXT>& client) {
    for (auto& thread : client->google_read_thread) joinThread(thread);
    // Nothing more comes in: what the device's requests and input started ends.
    NuvariCore_Socket_WaitForSessionWork(client);
    NuvariCore_Session_JoinEndThreads();
}

bool NuvariCore_Google_StartOnPair(const std::shared_ptr<_CLIENT_CONTEXT>& client,
                                   const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection) {
    // Under the disconnect's lock: the pair cannot end between the look and
    // the change, which would leave the client connected with no tunnels.
    std::lock_guard<std::mutex> lock(g_disconnect_lock);
    for (const auto& current : client->google_connection) {
        if (!connection || current.load() != connection) continue;
        NuvariCore_Client_UpdateStatus(client, CLIENT_STATE_CONNECTED);
        return true;
    }
    return false;
}

namespace {

// Ends the client's pair of tunnels; the disconnect's lock is held.
void endPair(const std::shared_ptr<_CLIENT_CONTEXT>& client) {
    // After a STOP the session has ended already; its tunnels go now.
    const bool stopped = client->ClientState == CLIENT_STATE_INITIALIZING;
    const bool pairHeld = client->google_connection[0].load() || client->google_connection[1].load();
    if (stopped && !pairHeld) {
        NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_WARN, 1, "already disconnected");
        return;
    }
    NuvariCore_Client_UpdateStatus(client, CLIENT_STATE_INITIALIZING);
    NV_TRACE(DBG_AREA_GOOGLE, DBG_LEVEL_INFO, 1, "CLIENT_STATE_INITIALIZING");
    if (ZKXmppLib* session = Global.Xmpp.m_pXmppLib.load()) session->stream_close_all();
    NuvariCore_Google_ReadThread_Stop(client);
    // What is still under way for this device goes nowhere, not to the next
    // pair of tunnels (the read threads keep their own connection); the
    // user's answer to its question, should it come, is for nobody.
    for (auto& connection : client->google_connection) connection.store(nullptr);
    client->QuestionPending = 0;
    NuvariCore_Session_RunEndSteps(client);
}

}  // namespace

void NuvariCore_Google_ClientContext_Disconnect(const std::shared_ptr<_CLIENT_CONTEXT>& client) {
    if (!client) return;
    std::lock_guard<std::mutex> lock(g_disconnect_lock);
    endPair(client);
}

void NuvariCore_Google_ClientContext_DisconnectPair(const std::shared_ptr<_CLIENT_CONTEXT>& client,
                                                    const std::shared_ptr<_CLIENT_TCP_CONNECTION>& tunnel) {
    if (!client || !tunnel) return;
    std::lock_guard<std::mutex> lock(g_disconnect_lock);
    for (const auto& current : client->google_connection)
        if (current.load() == tunnel) return endPair(client);
}

bool NuvariCore_Google_HoldsStoppedPair(const std::shared_ptr<_CLIENT_CONTEXT>& client) {
    if (!client) return false;
    std::lock_guard<std::mutex> lock(g_disconnect_lock);
    return client->Stopped != 0 && (client->google_connection[0].load() || client->google_connection[1].load());
}
