// The engine's one global record. Every module reaches its state directly
// through Global; each module's members form one group of their own so that a
// module can grow its group without touching the others. Start values are the
// ones the engine has when the library is loaded; NuvariCore_GlobalsInit resets
// the ones that start over with every start-up.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/circular_buffer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "event.h"
#include "loop_socket.h"
#include "nuvarilib.h"
#include "session_watch.h"
#include "thread_group.h"

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;
struct _NOTI_ITEM;
class ZKXmppLib;

using IoWorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// Listening ports by socket type; types 0 and 1 have none.
inline constexpr int kClientPortCount = 7;
inline constexpr std::array<int32_t, kClientPortCount> kClientPorts = {0, 0, 5112, 5113, 5114, 5115, 5116};

// The two event loops and the threads that run them. The completion dispatcher
// runs IoService; the USB dispatcher, started by the USB links, runs UsbIoService.
struct EventLoopGroup {
    ThreadGroup DispatcherThreads;
    // Dispatcher threads started and not yet returned from their loop.
    std::atomic<int32_t> DispatcherThreadCount{0};
    boost::asio::io_context IoService;
    // Keeps IoService running while nothing is pending: from start-up (or wake)
    // to clean-up (or sleep).
    std::unique_ptr<IoWorkGuard> IoServiceWork;
    boost::asio::io_context UsbIoService;
    std::unique_ptr<IoWorkGuard> UsbIoServiceWork;
    // 1 while a dispatcher thread serves the loop: from its start to the join
    // that follows its stop. Work for the loop's sockets is posted to it then.
    std::atomic<bool> IoServiceServed{false};
    std::atomic<bool> UsbIoServiceServed{false};
};

// The notification queue towards the application and the thread that drains it.
struct NotificationGroup {
    // Written and copied only under NotiQueueLock.
    NUVARI_NOTI_CALLBACK NotiCallback = nullptr;
    _EVENT_ITEM NotiEvent;
    // Pending notifications, oldest first; each item owns its data block.
    std::deque<_NOTI_ITEM*> NotiQueue;
    std::mutex NotiQueueLock;
    std::thread NotiThread;
    // The thread loops while 1; changed only under NotiQueueLock, so that nothing
    // is queued once the thread has been told to stop.
    std::atomic<uint8_t> NotiThreadRun{0};
    std::atomic<uint8_t> NotiRegistered{0};
};

// The device sessions. Lock order: the client-list lock before the
// connection-list lock.
struct ClientGroup {
    std::vector<std::shared_ptr<_CLIENT_CONTEXT>> ClientContextList;
    std::mutex ClientContextListLock;
    uint32_t NextClientID = 0;
    std::mutex NextClientIDLock;
    uint32_t MaxClientNum = 0;
    std::mutex MaxClientNumLock;
};

// The data connections of the Wi-Fi, Android and iOS links.
struct ConnectionGroup {
    std::vector<std::shared_ptr<_CLIENT_TCP_CONNECTION>> ClientConnectionList;
    std::mutex ClientConnectionListLock;
};

// The Wi-Fi link: listening ports and the discovery socket.
struct AirGroup {
    std::array<int32_t, kClientPortCount> ClientPortArray{};
    // Used on IoService's thread only (loop_socket.h).
    std::array<std::shared_ptr<TcpAcceptor>, kClientPortCount> ClientAcceptorArray;
    std::shared_ptr<UdpSocket> BroadcastSocket;
    std::mutex BroadcastSocketLock;
    boost::asio::ip::udp::endpoint BroadcastRemoteEndpoint{boost::asio::ip::address_v4::any(), 0};
};

// The iOS link's connection to the USB multiplexing service. Start-up, wake,
// clean-up and sleep change the link on the application's thread, a rebuild on
// the USB event loop's thread.
struct MuxdGroup {
    std::atomic<std::shared_ptr<_CLIENT_TCP_CONNECTION>> iTunesMuxdConnection;
    boost::circular_buffer<uint8_t> MuxdReadBuffer;  // the USB event loop's thread only
    // Guards the connect thread's handle and the stopped mark: once clean-up
    // or sleep stopped the link, a rebuild starts nothing until the next
    // start-up or wake.
    std::mutex MuxdLinkLock;
    std::shared_ptr<TimedJoinThread> MuxdConnectThread;
    bool MuxdLinkStopped = true;
    std::atomic<uint8_t> MuxdConnectThreadRun{0};
    // When the listen connection last connected (session_watch.h time), kNever
    // before: a connection the service dropped at once is not rebuilt at once.
    std::atomic<int64_t> MuxdConnectedAt{kNever};
    // A Detached left no iOS session open: the listen connection is built
    // again once this time has come, each later Detached moving it on, so that
    // devices going together are all handled first. kNever when none is due.
    std::atomic<int64_t> MuxdRebuildDue{kNever};
    // The iOS link's sessions that outlived the last rebuild and have not been
    // reported attached since, under MuxdLinkLock; the rebuilt connection's
    // report ends those it leaves out. When its last Attached came, kNever
    // before the first.
    std::vector<std::weak_ptr<_CLIENT_CONTEXT>> MuxdUnreported;
    std::atomic<int64_t> MuxdReportLastAt{kNever};
};

// The Android link's enumeration thread. Its device lists live with the link.
struct AdbGroup {
    ThreadGroup AdbEnumThreads;
    std::atomic<uint8_t> AdbEnumThreadRun{0};
    std::mutex AdbDeviceListLock;
    // The adb tool lookup searches the running processes first.
    uint8_t AdbFindRunningFirst = 1;
};

// The user settings last handed over by the application. Read by many threads:
// always copied whole under UserSettingLock (see user_setting.h).
struct SettingsGroup {
    _NUVARI_UI_REQUEST_USER_SETTING UserSetting{};
    std::mutex UserSettingLock;
};

// Received packets and the server-information reply.
struct RequestGroup {
    // Held for the whole processing of one received packet; taken before DisplayLock.
    std::mutex PacketLock;
    std::mutex SrvInfoLock;
};

// The displays. The display list itself, with its own lock, is the display
// module's; DisplayLock serialises the work on displays across modules.
struct DisplayGroup {
    std::mutex DisplayLock;
    uint8_t DisplayResetBusy = 0;
    std::mutex DisplayResetBusyLock;
    std::atomic<int32_t> MaxFrameRate{0};
    std::atomic<int32_t> screen_capture_mode{0};
    std::atomic<uint32_t> VirtualDisplayID{0};
    std::mutex FFmpegLock;
    std::atomic<uint8_t> ScreenZoomed{0};
    // 1 between the application's screens-asleep and screens-awake requests.
    std::atomic<uint8_t> ScreensSleeping{0};
    // Display reconfigurations are ignored while 1.
    std::atomic<uint8_t> AirPlayModeSwitching{0};
};

// The virtual display driver's connection; 0 (or 0xFFFFFFFF) means none.
struct DriverGroup {
    std::atomic<uint32_t> DeviceHandle{0};
};

struct CursorGroup {
    ThreadGroup CursorThreads;
    std::atomic<uint32_t> CursorThreadRun{0};
    std::atomic<int32_t> CursorInterval{0};
};

// The check-connection (keep-alive) thread.
struct KeepAliveGroup {
    std::shared_ptr<std::thread> SendCheckConnectionThread;
    // The thread loops while 1; written under SendCheckConnectionThreadLock.
    std::atomic<uint8_t> SendCheckConnectionThreadRun{0};
    std::mutex SendCheckConnectionThreadLock;
    // Wakes the thread from its pause between passes when it is told to stop.
    std::condition_variable SendCheckConnectionThreadWake;
};

// The Internet link's one session, null while signed out.
struct XmppGroup {
    std::atomic<ZKXmppLib*> m_pXmppLib{nullptr};
};

// Short-lived threads that do a session's work off the network loop (switch
// the extended display on and then answer a device's confirmation, inject its
// input) and then the packets that waited behind it; clean-up and sleep wait
// for them.
struct ConfirmationGroup {
    ThreadGroup ConfirmationThreads;
    // Held for the whole of one virtual-display operation: two never overlap.
    std::mutex VirtualDisplayOperationLock;
};

class NUVARI_GLOBAL {
public:
    NUVARI_GLOBAL() = default;
    NUVARI_GLOBAL(const NUVARI_GLOBAL&) = delete;
    NUVARI_GLOBAL& operator=(const NUVARI_GLOBAL&) = delete;
    // Releases what an application that never called NuvariLibCleanup left
    // running, so that unloading never meets a joinable thread.
    virtual ~NUVARI_GLOBAL();

    // 0 not running, 1 running. Read without a lock by many threads.
    std::atomic<int32_t> NuvariCoreState{0};
    // 1 from a sleep of the running engine until the wake (or the clean-up)
    // that follows it.
    std::atomic<uint8_t> SystemSleeping{0};

    EventLoopGroup Loops;
    NotificationGroup Noti;
    ClientGroup Clients;
    ConnectionGroup Connections;
    AirGroup Air;
    MuxdGroup Muxd;
    AdbGroup Adb;
    SettingsGroup Settings;
    RequestGroup Requests;
    DisplayGroup Display;
    DriverGroup Driver;
    CursorGroup Cursor;
    KeepAliveGroup KeepAlive;
    XmppGroup Xmpp;
    ConfirmationGroup Confirmation;

    // Signalled whenever a session's connections are closed; waited on by the
    // Android enumeration. Replaced at every start-up.
    std::unique_ptr<_EVENT_ITEM> DeviceChangeEvent;
};

// Exported: other modules of the system reach the engine's state directly.
extern __attribute__((visibility("default"))) NUVARI_GLOBAL Global;
