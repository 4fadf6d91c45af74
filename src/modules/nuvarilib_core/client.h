// The client registry: one session per device that is connected or being
// connected, the engine-wide list of them, and the operations every other
// module reaches sessions through.
//
// Lock order: PacketLock, DisplayLock, the client-list lock, the
// connection-list lock. Sessions are held through shared pointers; a session
// outlives its removal from the list until its last holder lets go.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event.h"
#include "nuvarilib.h"
#include "protocol.h"
#include "session_watch.h"
#include "request_order.h"
#include "session_input.h"
#include "thread_group.h"

struct _CLIENT_TCP_CONNECTION;
struct _DISP_INFO;

enum CLIENT_STATE : int32_t {
    CLIENT_STATE_INITIALIZING = 0,  // new, idle or disconnected
    CLIENT_STATE_USBC_OPENED = 1,   // a USB device's control port is open
    CLIENT_STATE_READY = 2,         // all protocol ports connected
    CLIENT_STATE_CONNECTED = 3,     // started
};

inline constexpr size_t kClientConnectionSlots = 7;

// A slot other threads may read while the event loop or a disconnect empties it.
using ConnectionSlot = std::atomic<std::shared_ptr<_CLIENT_TCP_CONNECTION>>;

struct _CLIENT_CONTEXT {
    _CLIENT_CONTEXT() = default;
    _CLIENT_CONTEXT(const _CLIENT_CONTEXT&) = delete;
    _CLIENT_CONTEXT& operator=(const _CLIENT_CONTEXT&) = delete;

    uint32_t ClientID = 0;
    std::atomic<int32_t> ClientState{CLIENT_STATE_INITIALIZING};
    // CLIENT_NETWORK_MAX until the link that made the session names itself.
    std::atomic<uint32_t> ClientNetworkType{CLIENT_NETWORK_MAX};
    // Indexed by CLIENT_SOCKET_TYPE; entries 0 and 1 stay empty.
    std::array<ConnectionSlot, kClientConnectionSlots> ClientConnectionArray;
    ConnectionSlot USBCConnection;
    std::array<ConnectionSlot, 2> google_connection;

    // ClientInfoLock guards ClientInfo and SetDeviceInfo after creation.
    std::unique_ptr<_NUVARI_UI_REQUEST_CLIENT_INFO> ClientInfo;
    std::mutex ClientInfoLock;
    std::unique_ptr<SET_DEVICE_INFO> SetDeviceInfo;

    // The USB link that reported the device (CLIENT_NETWORK_ITUNES_USB or
    // CLIENT_NETWORK_ADB_USB); with USBDeviceID the key its link finds the
    // session by. CLIENT_NETWORK_MAX for sessions of no USB link.
    uint32_t USBDeviceType = CLIENT_NETWORK_MAX;
    std::string USBDeviceID;
    std::string ProductID;
    std::string SerialNumber;
    std::string LocationID;

    // The display shown on this client; empty until SET_RESOLUTION binds one.
    std::atomic<std::shared_ptr<_DISP_INFO>> DispInfo;
    std::atomic<uint8_t> CursorShown{0};
    // 1 until the screen connection carried a key frame: a decoder cannot
    // begin with a predicted frame, so none goes out before. Back to 1 when
    // the session is ready anew (a USB device's ports open again, an Internet
    // client's next pair of tunnels).
    std::atomic<uint8_t> AwaitsKeyFrame{1};
    int32_t QCount = 0;
    std::mutex QCountLock;

    std::shared_ptr<TimedJoinThread> USBCMonitoringthread;
    std::atomic<uint8_t> USBCMonitoringthreadWait{0};
    std::atomic<uint8_t> USBCMonitoringthreadRun{0};
    std::mutex USBCMonitoringLock;
    int32_t USBCMonitoringInterval = 3000;  // milliseconds

    std::array<std::shared_ptr<TimedJoinThread>, 2> google_read_thread;
    std::array<std::atomic<uint8_t>, 2> google_read_running{};
    std::array<_EVENT_ITEM*, 2> google_read_event{};

    std::atomic<uint32_t> ClientScreenPage{0};
    // 1 from the moment a CONFIRMATION is taken up until a code fails to match.
    std::atomic<uint8_t> ConfirmationPending{0};
    // 1 once the session passed confirmation.
    std::atomic<uint8_t> ClientConfirmed{0};
    // 1 while the application holds this session's question to the user: its
    // answer counts only then, and only once.
    std::atomic<uint8_t> QuestionPending{0};

    // What bounds a session whose peer holds it without taking part (os::Clock
    // time stamps, kNever when not taken): when it became ready, and the oldest
    // keep-alive no packet of the device has followed yet.
    std::atomic<int64_t> CreatedAt{kNever};
    std::atomic<int64_t> KeepAliveSince{kNever};
    // Wrong auto-connect codes this session sent.
    std::atomic<uint8_t> WrongCodes{0};
    // One end of a session tells the application once and is taken down once,
    // however many of its connections fail; both start over when it is ready again.
    std::atomic<uint8_t> StopNotified{0};
    std::atomic<uint8_t> TornDown{0};
    // 1 once the end steps ran for this end (session_end.h).
    std::atomic<uint8_t> Ended{0};
    // 1 from its device's STOP until it is ready again: what the device still
    // holds open gives way to the next one.
    std::atomic<uint8_t> Stopped{0};
    // 1 once the session was taken off the list: nothing its device still sends
    // is carried out. A session listed again (an Internet client's new tunnels)
    // starts over with 0.
    std::atomic<uint8_t> Removed{0};
    // A code whose check waits until DeferredUntil, with the connection it came on.
    std::mutex DeferredLock;
    std::vector<uint8_t> DeferredCode;
    std::shared_ptr<_CLIENT_TCP_CONNECTION> DeferredConnection;
    int64_t DeferredUntil = kNever;
    // The session's packets kept while one of its virtual-display operations runs.
    SessionRequestOrder RequestOrder;
    // Its device's input on the way into the Mac: the queue of its current
    // start (empty until its first report), never one of an earlier start.
    std::atomic<std::shared_ptr<SessionInputQueue>> Input;
};

// The session has ended: taken off the list, torn down after a connection
// failed (a USB session waits so until its ports are open again), or ended by
// its link (an Internet client until its next pair of tunnels).
inline bool NuvariCore_Client_IsEnded(const _CLIENT_CONTEXT& session) {
    return session.Removed != 0 || session.TornDown != 0 || session.Ended != 0;
}

// The connection in a session's slot (empty for an index outside 0 to 6).
std::shared_ptr<_CLIENT_TCP_CONNECTION> NuvariCore_Client_Connection(const _CLIENT_CONTEXT& session, uint32_t type);

// 0, or -10 when the allocation fails. The session is not added to the list.
long NuvariCore_Client_New(std::shared_ptr<_CLIENT_CONTEXT>& out);
void NuvariCore_Client_Add(const std::shared_ptr<_CLIENT_CONTEXT>& session);
// The session of the device that link reported as usbDeviceId (letter case
// aside): the two links number their devices independently.
std::shared_ptr<_CLIENT_CONTEXT> NuvariCore_Client_Find(CLIENT_NETWORK_TYPE link, const std::string& usbDeviceId);
std::shared_ptr<_CLIENT_CONTEXT> NuvariCore_Client_Find(uint32_t clientId);
// The session whose slots hold that very connection (not its USB control or
// tunnel connections).
std::shared_ptr<_CLIENT_CONTEXT> NuvariCore_Client_Find(const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection);

// Removal stops the session's monitoring thread, never while the client-list
// lock is held: Remove and RemoveAll stop it after releasing the lock.
void NuvariCore_Client_Remove(const std::shared_ptr<_CLIENT_CONTEXT>& session);
// For a caller that holds the client-list lock: erases the entry only. The
// caller stops the monitoring thread once it has released the lock.
// true when the session was in the list.
bool NuvariCore_Client_Remove_WithoutLock(const std::shared_ptr<_CLIENT_CONTEXT>& session);
void NuvariCore_Client_RemoveAll();
void NuvariCore_Client_RemoveAll(CLIENT_NETWORK_TYPE networkType);

long NuvariCore_Client_UpdateStatus(const std::shared_ptr<_CLIENT_CONTEXT>& session, CLIENT_STATE state);
long NuvariCore_Client_UpdateStatus(const std::shared_ptr<_CLIENT_CONTEXT>& session, CLIENT_NETWORK_TYPE networkType);
long NuvariCore_Client_UpdateStatus(const std::shared_ptr<_CLIENT_CONTEXT>& session, __SCREEN_NUMBER page);

// 0 when every protocol port of the session is connected, else -30, -31 or -32.
long NuvariCore_Client_IsConnectedAllMirvelPort(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                                CLIENT_NETWORK_TYPE networkType);

// Polls the session's state: 4 when it equals wanted, -120 when told to stop
// once the engine is not running, -121 when tries ran out (0 gives -121 at
// once; 0xFFFFFFFF waits without end). Anything but 4 means "not in that state".
long CheckClientStateEqual(const std::shared_ptr<_CLIENT_CONTEXT>& session, CLIENT_STATE wanted,
                           bool stopWhenNotRunning, uint32_t tries);
inline constexpr long kClientStateEqual = 4;

long NuvariCore_Client_InitUIRequestInfo(CLIENT_NETWORK_TYPE networkType, uint32_t nameLength,
                                         const uint16_t* deviceName, uint64_t bytesSent,
                                         const std::shared_ptr<_CLIENT_CONTEXT>& session);

bool NuvariCore_Client_IsExistConnectedDevice();
int32_t NuvariCore_Client_GetCountConnectedDevice();

// Whether the desktop point is on a display that a started session shows
// (the whole desktop counts as every point).
bool NuvariCore_Client_IsCursorShowInDisplays(int32_t x, int32_t y);

// Stops the session's monitoring thread and waits for it a bounded time; one
// that does not end in time is left to end by itself. Must not be called with
// the client-list lock held.
void NuvariCore_Client_USBC_MonitoringThreadStop(const std::shared_ptr<_CLIENT_CONTEXT>& session);
void NuvariCore_Client_USBC_MonitoringThreadStopAll();

// The session's device description, copied under ClientInfoLock.
SET_DEVICE_INFO NuvariCore_Client_CopySetDeviceInfo(const std::shared_ptr<_CLIENT_CONTEXT>& session);

// A session's shared-pointer deleter: closes its connections, then frees it.
void NuvariCore_Client_ClientContextDeleter(_CLIENT_CONTEXT* session);
