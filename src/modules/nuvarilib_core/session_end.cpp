#include "session_end.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "client.h"
#include "connection.h"
#include "global.h"
#include "module_seams.h"
#include "receive_path.h"
#include "request_order.h"
#include "session_watch.h"
#include "sound.h"
#include "trace/trace.h"

namespace {

using Session = std::shared_ptr<_CLIENT_CONTEXT>;

// One per end; joined by sign-out, sleep and the engine's clean-up, so none
// outlives what it uses (the driver's connection, the acceptors).
ThreadGroup g_endThreads;

struct StoppedSession {
    std::weak_ptr<_CLIENT_CONTEXT> session;
    // An Internet client's pair of tunnels at its STOP: a later pair is
    // another device's, and not this STOP's to close.
    std::weak_ptr<_CLIENT_TCP_CONNECTION> tunnel;
    int64_t stoppedAt = kNever;
};
std::mutex g_stoppedLock;
std::vector<StoppedSession> g_stopped;

// An end waits for the display operations' turn to look whether the display
// is to go. One waiting looks for every end that comes meanwhile (it sees the
// sessions as they are once it has the turn), so ends that come fast, while an
// operation takes seconds, leave no thread each behind it.
std::atomic<bool> g_displayLookWaits{false};

// Whether the stopped device still keeps what it had at its STOP.
bool stillKept(const StoppedSession& s, const Session& session) {
    if (session->ClientNetworkType == CLIENT_NETWORK_GOOGLE) {
        const auto tunnel = s.tunnel.lock();
        if (!tunnel) return false;
        for (const auto& current : session->google_connection)
            if (current.load() == tunnel) return true;
        return false;
    }
    // The first of its connections that the device closes takes the others down.
    return session->TornDown == 0;
}

void closeKept(const StoppedSession& s, const Session& session) {
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "ClientID : %d, connections kept %lld s after STOP; closed",
             session->ClientID, static_cast<long long>(kStoppedConnectionsTimeLimit.count()));
    if (session->ClientNetworkType == CLIENT_NETWORK_GOOGLE) {
        NuvariCore_Google_ClientContext_DisconnectPair(session, s.tunnel.lock());
        return;
    }
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    NuvariCore_Socket_DisconnectConnection(session);
}

// The steps that wait: the ports for the event loop, the display for the
// system and for any display operation under way (never two at once). The
// ports first: the next device need not wait for the display.
void cleanUp() {
    // An engine that stops or sleeps takes the display and the ports down itself.
    if (Global.NuvariCoreState != 1) return;
    if (const auto r = NuvariCore_Socket_ReopenPortsWhenRoom(); r && *r < 0)
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Air_OpenAcceptor fail. Error Code : %ld", *r);
    if (g_displayLookWaits.exchange(true)) return;
    std::lock_guard<std::mutex> turn(Global.Confirmation.VirtualDisplayOperationLock);
    g_displayLookWaits = false;
    if (const auto r = NuvariCore_Socket_DisableDisplayWhenNobodyIsLeft(); r && *r < 0)
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "NuvariCore_Display_DisableVirtualDisplay fail. Error Code : %ld",
                 *r);
}

}  // namespace

void NuvariCore_Session_RunEndSteps(const Session& session) {
    if (!session || session->Ended.exchange(1) != 0) return;
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_INFO, 1, "ClientID : %d, session ended", session->ClientID);
    // The requests still waiting go with it; the input it sent before its end
    // is still carried out, for a while, and what it held is let go after it.
    NuvariCore_Socket_DropDeferred(*session);
    NuvariCore_Socket_EndInput(*session);
    NuvariCore_Socket_NotifySessionStop(session);
    session->DispInfo.store(nullptr);
    NuvariCore_Sound_ChangeSoundState(0);
    if (!g_endThreads.create_thread(cleanUp)) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 1, "session clean-up thread allocation failed; run in place");
        cleanUp();
    }
}

void NuvariCore_Session_JoinEndThreads() {
    g_endThreads.join_all();
}

void NuvariCore_Session_WatchStopped(const Session& session) {
    StoppedSession s;
    s.session = session;
    s.tunnel = session->google_connection[0].load();
    s.stoppedAt = NuvariCore_Watch_Now();
    std::lock_guard<std::mutex> g(g_stoppedLock);
    g_stopped.push_back(std::move(s));
}

void NuvariCore_Session_CloseWhatStoppedDevicesKeep(int64_t now) {
    std::vector<std::pair<StoppedSession, Session>> due;
    {
        std::lock_guard<std::mutex> g(g_stoppedLock);
        for (auto it = g_stopped.begin(); it != g_stopped.end();) {
            const Session session = it->session.lock();
            if (!session || !stillKept(*it, session)) {
                it = g_stopped.erase(it);
            } else if (now - it->stoppedAt >= NuvariCore_Watch_Ticks(kStoppedConnectionsTimeLimit)) {
                due.emplace_back(std::move(*it), session);
                it = g_stopped.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the watch's lock: closing takes the list and link locks.
    for (const auto& [s, session] : due) closeKept(s, session);
}

bool NuvariCore_Session_CloseOldestStopped(const std::string& peer) {
    Session oldest;
    std::string address;
    {
        std::lock_guard<std::mutex> g(g_stoppedLock);
        // In the order of their STOPs.
        for (auto it = g_stopped.begin(); it != g_stopped.end();) {
            const Session session = it->session.lock();
            if (!session || !stillKept(*it, session)) {
                it = g_stopped.erase(it);
                continue;
            }
            if (session->ClientNetworkType != CLIENT_NETWORK_WIFI) {
                ++it;
                continue;
            }
            const auto kept = NuvariCore_Socket_BoundConnections(session);
            if (kept.empty()) {
                it = g_stopped.erase(it);
                continue;
            }
            address = NuvariCore_Socket_PeerAddress(*kept.front());
            if (!peer.empty() && address != peer) {
                ++it;
                continue;
            }
            oldest = session;
            g_stopped.erase(it);
            break;
        }
    }
    if (!oldest) return false;
    NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1,
             "ClientID : %d, connections kept after STOP closed to make room, addr: %s", oldest->ClientID,
             address.c_str());
    // Its reads end as if the device had closed them, and take the session down.
    NuvariCore_Socket_CloseBoundConnections(oldest);
    return true;
}

void NuvariCore_Session_ForgetStopped() {
    std::lock_guard<std::mutex> g(g_stoppedLock);
    g_stopped.clear();
}
