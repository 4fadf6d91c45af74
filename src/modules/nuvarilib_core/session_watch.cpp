#include "session_watch.h"

#include <mutex>
#include <vector>

#include "client.h"
#include "connection.h"
#include "global.h"
#include "module_seams.h"
#include "nuvari_usb/usbmux_link.h"
#include "os/machine.h"
#include "platform/mac/nuvarilib/mac_system_info.h"
#include "receive_path.h"
#include "request_processor.h"
#include "session_end.h"
#include "trace/trace.h"

namespace {

using Session = std::shared_ptr<_CLIENT_CONTEXT>;

bool passed(int64_t since, int64_t now, std::chrono::nanoseconds limit) {
    return since != kNever && now - since > NuvariCore_Watch_Ticks(limit);
}

// Accepted connections that no session took within the limit are closed and
// taken off the list here, so that their slots are free at once.
void closeStalledConnections(int64_t now) {
    std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> stalled;
    {
        std::lock_guard<std::mutex> g(Global.Connections.ClientConnectionListLock);
        for (const auto& c : Global.Connections.ClientConnectionList)
            if (!c->Bound && passed(c->AcceptedAt, now, kHandshakeTimeLimit)) stalled.push_back(c);
    }
    for (const auto& c : stalled) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "no session formed within %lld s, addr: %s, ClientSocketType: %d",
                 static_cast<long long>(kHandshakeTimeLimit.count()), NuvariCore_Socket_PeerAddress(*c).c_str(),
                 static_cast<int>(c->ClientSocketType.load()));
        NuvariCore_Socket_ConnectionDelete(c);
        NuvariCore_Socket_ConnectionRemove(c);
    }
}

// Why a Wi-Fi or Internet session is to end now, or null.
const char* overdue(_CLIENT_CONTEXT& s, int64_t now, std::chrono::seconds confirmationLimit) {
    if (s.ClientState < CLIENT_STATE_READY) return nullptr;
    // From the session's start, whatever it waits for (a code whose check is
    // put off, the user's answer): the place is not held longer.
    if (s.ClientConfirmed == 0 && passed(s.CreatedAt, now, confirmationLimit)) return "not confirmed in time";
    if (passed(s.KeepAliveSince, now, kKeepAliveTimeLimit)) return "keep-alive unanswered";
    return nullptr;
}

}  // namespace

int64_t NuvariCore_Watch_Now() {
    return os::machine().clock().now().time_since_epoch().count();
}

int64_t NuvariCore_Watch_Ticks(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<os::Clock::Duration>(duration).count();
}

void NuvariCore_Socket_WatchPass() {
    // The keep-alive thread and a test may both run it.
    static std::mutex running;
    std::lock_guard<std::mutex> one(running);
    const int64_t now = NuvariCore_Watch_Now();
    closeStalledConnections(now);

    const std::chrono::seconds confirmationLimit = NuvariCore_GetConfirmationTimeLimitMac();
    std::vector<Session> due;
    {
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        for (const auto& s : Global.Clients.ClientContextList) {
            const uint32_t network = s->ClientNetworkType;
            if (network != CLIENT_NETWORK_WIFI && network != CLIENT_NETWORK_GOOGLE) continue;
            if (const char* why = overdue(*s, now, confirmationLimit)) {
                NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_WARN, 1, "ClientID : %d, %s; session closed", s->ClientID, why);
                NuvariCore_Socket_EndSession(s);
            } else if (s->ClientState >= CLIENT_STATE_READY && NuvariCore_Socket_HasDeferredConfirmation(*s)) {
                due.push_back(s);
            }
        }
    }
    for (const auto& s : due) NuvariCore_Socket_RunDeferredConfirmation(s, now);
    NuvariCore_Session_CloseWhatStoppedDevicesKeep(now);
    NuvariCore_iTunes_WatchPass();
}
