// The local AirPlay display receiver: announces "NuvariDisplay" on this Mac
// only, serves the system's AirPlay sender on the control and data ports, and
// scripts the system's AirPlay menu until the system connects to it and uses
// it as a display, which the engine then captures.
//
// Start, stop and reset run on the receiver's worker thread (a caller on any
// other thread waits for them), as does everything of the ports and every
// receiver notification with its observer. The connect sequence runs on the
// main thread, which it blocks for its pauses and scripts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "airplay_notifications.h"
#include "airplay_socket.h"
#include "os/dnssd.h"
#include "os/ui/notification_center.h"
#include "tcp_socket.h"
#include "worker_thread.h"

class ZKAirPlayService final : private AirPlayNotifications {
public:
    // m_connect_status values.
    enum : int32_t { kConnectIdle = 0, kConnectStarted = 1, kConnectDataReceived = 2 };
    // Times a reset schedules the connect sequence again after a start.
    static constexpr int32_t kMaxConnectRetries = 5;
    // Attempts of the connect script in one connect sequence.
    static constexpr int kConnectAttempts = 6;

    ZKAirPlayService();  // the worker thread runs; nothing is announced yet
    ~ZKAirPlayService();
    ZKAirPlayService(const ZKAirPlayService&) = delete;
    ZKAirPlayService& operator=(const ZKAirPlayService&) = delete;

    void start_service();
    void stop_service();
    void reset_service();

    // The control connection's input and output are both open.
    bool airplay_socket_connected() const { return m_airplay_socket->is_connected(); }
    bool applescript_airplay_use_as_separate_display();
    // The Displays menu extra's text for key in the user's language.
    std::optional<std::string> getDisplaysLocalizedString(const std::string& key);

    // --- the connect sequence and its scripts ---
    bool connect_nuvari_display();
    bool applescript_airplay_close_popup();
    bool applescript_airplay_tray_exists();
    bool applescript_airplay_enable_tray_menu();
    bool applescript_airplay_connect();

    // The script texts: lines joined with line feeds, four blanks per level,
    // the menu texts as AppleScript string literals.
    static std::string close_popup_script();
    static std::string tray_exists_script(const std::string& airplay_item_description);
    static std::string enable_tray_menu_script();
    static std::string choose_menu_item_script(const std::string& airplay_item_description,
                                               const std::string& menu_item_title);

    // --- state, as the other threads may read it ---
    bool is_started() const { return m_started; }
    int32_t dns_service_port() const { return m_dns_service_port; }
    int32_t connect_status() const { return m_connect_status; }
    int32_t connect_retry_count() const { return m_connect_retry_count; }
    int data_listen_port() const { return m_airplay_data_socket->get_listen_port(); }

private:
    void start_service_func();
    void stop_service_func();
    void reset_service_func();
    bool register_service();
    void add_observers();
    void remove_observers();
    void schedule_connect();

    // From the control connection, on the worker thread: onto the application's notification bus.
    void post(const std::string& name, std::optional<int> number) override;
    void handleAirPlayConnected(const os::ui::Notification& notification);
    void handleAirPlayDisconnected(const os::ui::Notification& notification);
    void handleAirPlayStartListenDataPort(const os::ui::Notification& notification);
    void handleAirPlayTeardownReceived(const os::ui::Notification& notification);

    // The worker thread outlives the ports, whose sockets belong to its run loop.
    std::unique_ptr<AirPlayWorkerThread> m_worker_thread;
    std::unique_ptr<ZKAirPlaySocket> m_airplay_socket;
    std::unique_ptr<ZKTcpSocket> m_airplay_data_socket;
    // The object's lock, held by start, stop and reset for their whole run.
    std::recursive_mutex m_lock;
    std::unique_ptr<os::DnsServiceRegistration> m_dns_service;
    std::atomic<bool> m_started{false};  // m_dns_service is set
    std::atomic<int32_t> m_dns_service_port{0};
    std::atomic<int32_t> m_connect_retry_count{0};
    std::atomic<int32_t> m_connect_status{kConnectIdle};
    std::vector<os::ui::NotificationCenter::Token> m_observers;
    // Connect sequences still queued for the main thread hold this weakly.
    std::shared_ptr<ZKAirPlayService*> m_alive;
};
