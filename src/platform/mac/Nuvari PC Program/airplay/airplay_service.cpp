/*
 * Announces an AirPlay receiver on this Mac, listens for its control and data connections, and
 * drives the system's AirPlay menu with AppleScript so that the Mac connects to it. Start, stop
 * and reset are run on the worker thread under m_lock, and a held m_dns_service marks the service
 * as started. The scripts run from the main queue instead. Progress comes back through
 * notifications: a connection ends the retrying, while a disconnect or teardown resets the sockets
 * and may schedule another attempt. A stop undoes the start, and the destructor needs the worker
 * still running for it.
 */
#include "airplay_service.h"

#include <cctype>
#include <chrono>
#include <utility>

#include "airplay_announcement.h"
#include "airplay_trace.h"
#include "displays_menu_strings.h"
#include "mac_address.h"
#include "os/machine.h"
#include "os/ui/main_queue.h"
#include "script_runners.h"

namespace {

// One script line with its nesting depth. The level must not be negative, as it is cast to size_t
// and multiplied by four: level 2 gives eight blanks.
struct Line {
    int level;
    std::string text;
};

std::string script_text(const std::vector<Line>& lines) {
    std::string script;
    for (const auto& line : lines) script += std::string(static_cast<size_t>(line.level) * 4, ' ') + line.text + "\n";
    return script;
}

bool equals_ignoring_case(const std::string& a, const char* b) {
    const std::string other = b;
    if (a.size() != other.size()) return false;
    // The lengths are equal here, so one index serves both strings. The casts below matter because
    // tolower is undefined for negative char values.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(other[i])))
            return false;
    return true;
}

// Runs a script; false, traced with its error text, when it fails.
bool run_script(const std::string& script, std::string* output) {
    // output may be null when the caller needs just success or failure.
    std::string error;
    if (execute_apple_script(script, output, &error)) return true;
    AIRPLAY_TRACE(DBG_LEVEL_ERR, "error: %s", error.c_str());
    return false;
}

// The script prints true, give or take the line feed osascript adds.
bool printed_true(const std::string& output) {
    // Works on a copy and strips line ends from the back, so "true\n" passes while empty output
    // does not.
    std::string text = output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return equals_ignoring_case(text, "true");
}

}  // namespace

// Both sockets take the worker's io(), and members are initialised in the order of their
// declaration, so m_worker_thread has to be declared before them. m_alive holds the address of
// this object for tasks that may outlive it. Nothing listens or is announced until start_service.
ZKAirPlayService::ZKAirPlayService()
    : m_worker_thread(std::make_unique<AirPlayWorkerThread>()),
      m_airplay_socket(std::make_unique<ZKAirPlaySocket>(m_worker_thread->io(), static_cast<AirPlayNotifications&>(*this))),
      m_airplay_data_socket(std::make_unique<ZKTcpSocket>(m_worker_thread->io())),
      m_alive(std::make_shared<ZKAirPlayService*>(this)) {
    m_connect_status = kConnectIdle;
}

ZKAirPlayService::~ZKAirPlayService() {
    // Goes first, so that a connect task still waiting on the main queue finds its weak pointer
    // expired and does nothing.
    m_alive.reset();
    // Must come before the worker is stopped, since the stop itself is run on that thread. On a
    // service that was not started it does nothing but trace.
    stop_service();
    // The ports' sockets go while their run loop no longer runs.
    m_worker_thread->stop();
    m_airplay_socket.reset();
    m_airplay_data_socket.reset();
}

// Start, stop and reset go through the worker thread because the sockets work on its io().
void ZKAirPlayService::start_service() {
    m_worker_thread->run_sync([this] { start_service_func(); });
}

void ZKAirPlayService::stop_service() {
    m_worker_thread->run_sync([this] { stop_service_func(); });
}

void ZKAirPlayService::reset_service() {
    m_worker_thread->run_sync([this] { reset_service_func(); });
}

void ZKAirPlayService::start_service_func() {
    // Held for the whole start, so a stop or reset sees either no service or a complete one.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_dns_service) {
        AIRPLAY_TRACE(DBG_LEVEL_WARN, "service already started");
        return;
    }
    // The port is announced only once the listener holds it; a start that
    // cannot finish takes back what it set up, so the next start begins clean.
    if (m_airplay_socket->start_listen(0) != 0) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "control listener cannot start, service not started");
        return;
    }
    // Listening was requested with port 0, so the actual number has to be read back before it can
    // be announced.
    m_dns_service_port = m_airplay_socket->get_listen_port();
    // On failure the listener is closed and the port cleared. m_dns_service is still empty then,
    // so a later start is not taken for a second one.
    if (!register_service()) {
        m_airplay_socket->stop_listen();
        m_dns_service_port = 0;
        return;
    }
    // Observers are in place before the connect is scheduled, so notifications from the resulting
    // connection find their handlers.
    add_observers();
    // The count returns to zero on a start and not on a successful connect, so the retry limit
    // covers the whole time until the next start.
    m_connect_retry_count = 0;
    m_connect_status = kConnectStarted;
    schedule_connect();
    AIRPLAY_TRACE(DBG_LEVEL_INFO, "airplay service started");
}

// Needs m_dns_service_port filled in by the caller. m_dns_service and m_started are set together,
// and just on success, so a failure leaves both untouched.
bool ZKAirPlayService::register_service() {
    os::DnsServiceAnnouncement service;
    service.name = kAirPlayDisplayName;
    service.type = kAirPlayServiceType;
    // Keeps the announcement on this machine; other hosts on the network do not see it.
    service.interfaceIndex = os::kDnsServiceInterfaceIndexLocalOnly;
    service.port = static_cast<uint16_t>(m_dns_service_port.load());
    service.txt = airplay_txt_record(getMacAddress());
    int32_t error = os::kDnsServiceErrNone;
    auto registration = os::machine().dnsServiceDiscovery().registerService(service, error);
    if (!registration) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "DNSServiceRegister, error: %d, service not started", static_cast<int>(error));
        return false;
    }
    m_dns_service = std::move(registration);
    m_started = true;
    return true;
}

void ZKAirPlayService::stop_service_func() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_dns_service) {
        AIRPLAY_TRACE(DBG_LEVEL_WARN, "service already stopped");
        return;
    }
    // Open connections are closed before the listeners, and the announcement goes last.
    m_airplay_socket->close();
    m_airplay_data_socket->close();
    m_airplay_socket->stop_listen();
    // The data port is closed too: a stopped receiver keeps no port open.
    m_airplay_data_socket->stop_listen();
    // Dropping the registration also marks the service as stopped, so a second stop returns early
    // above.
    m_dns_service.reset();
    // The disconnect and teardown handlers test this flag, so a notification arriving after this
    // point starts no reset.
    m_started = false;
    remove_observers();
    AIRPLAY_TRACE(DBG_LEVEL_INFO, "airplay service stopped");
}

// Drops the connections but, unlike a stop, keeps the listeners and the announcement, so the
// sender can come back on the same control port.
void ZKAirPlayService::reset_service_func() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_dns_service) {
        AIRPLAY_TRACE(DBG_LEVEL_WARN, "service already stopped");
        return;
    }
    m_airplay_socket->close();
    m_airplay_data_socket->close();
    AIRPLAY_TRACE(DBG_LEVEL_INFO, "service reset with start listen: %d", static_cast<int>(m_dns_service_port));
    // Retries apply while no kAirPlayConnected has arrived since the start; after that a reset
    // just closes the sockets. The first connect is not counted, so one start schedules at most
    // kMaxConnectRetries + 1 connects.
    if (m_connect_status == kConnectStarted && m_connect_retry_count < kMaxConnectRetries) {
        ++m_connect_retry_count;
        AIRPLAY_TRACE(DBG_LEVEL_INFO, "m_connect_retry_count: %d", static_cast<int>(m_connect_retry_count));
        schedule_connect();
    }
}

// The task captures a weak pointer and not this, because the service may be gone by the time it
// runs. Posting it also keeps the sleeps and scripts of the connect off the worker thread and
// outside m_lock.
void ZKAirPlayService::schedule_connect() {
    std::weak_ptr<ZKAirPlayService*> alive = m_alive;
    os::ui::postToMain([alive] {
        if (auto self = alive.lock()) (*self)->connect_nuvari_display();
    });
}

// --- notifications ---

void ZKAirPlayService::post(const std::string& name, std::optional<int> number) {
    std::any object;
    // The cast fixes the stored type: the handler's any_cast matches int32_t exactly and would
    // find nothing under another type. Without a number the object stays empty.
    if (number) object = static_cast<int32_t>(*number);
    os::ui::NotificationCenter::defaultCenter().post(name, std::move(object));
}

// The handlers capture this, so the tokens are kept and must be removed before the object goes;
// stop_service_func does that.
void ZKAirPlayService::add_observers() {
    auto& center = os::ui::NotificationCenter::defaultCenter();
    m_observers.push_back(
        center.addObserver(kAirPlayConnected, [this](const os::ui::Notification& n) { handleAirPlayConnected(n); }));
    m_observers.push_back(center.addObserver(
        kAirPlayDisconnected, [this](const os::ui::Notification& n) { handleAirPlayDisconnected(n); }));
    m_observers.push_back(center.addObserver(
        kAirPlayStartListenDataPort, [this](const os::ui::Notification& n) { handleAirPlayStartListenDataPort(n); }));
    m_observers.push_back(center.addObserver(
        kAirPlayTeardownReceived, [this](const os::ui::Notification& n) { handleAirPlayTeardownReceived(n); }));
}

void ZKAirPlayService::remove_observers() {
    auto& center = os::ui::NotificationCenter::defaultCenter();
    for (auto token : m_observers) center.removeObserver(token);
    // Without this the next stop would pass old tokens to the center again.
    m_observers.clear();
}

void ZKAirPlayService::handleAirPlayConnected(const os::ui::Notification&) {
    AIRPLAY_TRACE(DBG_LEVEL_INFO, "AirPlayConnected");
    // Leaving kConnectStarted is what ends the retries in reset_service_func.
    m_connect_status = kConnectDataReceived;
}

void ZKAirPlayService::handleAirPlayDisconnected(const os::ui::Notification&) {
    AIRPLAY_TRACE(DBG_LEVEL_INFO, "AirPlayDisconnected");
    // A reset closes the connections and, if none had been reported as connected, schedules
    // another attempt.
    if (m_started) reset_service();
}

void ZKAirPlayService::handleAirPlayTeardownReceived(const os::ui::Notification&) {
    AIRPLAY_TRACE(DBG_LEVEL_INFO, "TeardownReceived");
    if (m_started) reset_service();
}

void ZKAirPlayService::handleAirPlayStartListenDataPort(const os::ui::Notification& notification) {
    // The pointer form gives null instead of throwing when the object is empty or of another type;
    // the trace then shows -1.
    const auto* port = std::any_cast<int32_t>(&notification.object);
    AIRPLAY_TRACE(DBG_LEVEL_INFO, "StartListenDataPort, dataPort: %d", port ? static_cast<int>(*port) : -1);
    // Tested before the port, so a repeated request leaves a running data connection alone.
    if (m_airplay_data_socket->is_connected()) {
        AIRPLAY_TRACE(DBG_LEVEL_INFO, "already connected");
        return;
    }
    // No free port was found for the reply (-1): there is nothing to listen on.
    if (!port || *port <= 0 || *port > 65535) {
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "no data port to listen on");
        return;
    }
    m_airplay_data_socket->start_listen(*port);
}

// --- scripts ---

std::optional<std::string> ZKAirPlayService::getDisplaysLocalizedString(const std::string& key) {
    return displaysMenuLocalizedString(key);
}

std::string ZKAirPlayService::close_popup_script() {
    return script_text({{0, "tell application \"System Events\""},
                        {1, "do shell script \"killall AirPlayUIAgent\""},
                        {0, "end tell"}});
}

// The script returns true or false as its result, which printed_true reads from the output. The
// item is found by part of its localized description, as its position in the menu bar is not
// fixed.
std::string ZKAirPlayService::tray_exists_script(const std::string& description) {
    return script_text({{0, "tell application \"System Events\""},
                        {1, "tell process \"SystemUIServer\""},
                        {2, "if (menu bar item 1 of menu bar 1 whose description contains " +
                                appleScriptStringLiteral(description) + ") exists then"},
                        {3, "return true"},
                        {2, "else"},
                        {3, "return false"},
                        {2, "end if"},
                        {1, "end tell"},
                        {0, "end tell"}});
}

// The Displays pane is opened first because the checkbox is addressed by position, as the first
// one in the window. It is clicked just when its value is 0, so a box already ticked stays ticked.
std::string ZKAirPlayService::enable_tray_menu_script() {
    return script_text({{0, "tell application \"System Preferences\""},
                        {1, "set current pane to pane \"com.apple.preference.displays\""},
                        {1, "activate"},
                        {0, "end tell"},
                        {0, "tell application \"System Events\""},
                        {1, "tell process \"System Preferences\""},
                        {2, "tell checkbox 1 of window 1 to if value is 0 then click"},
                        {1, "end tell"},
                        {0, "end tell"},
                        {0, "tell application \"System Preferences\""},
                        {1, "quit"},
                        {0, "end tell"}});
}

// The first click opens the menu, and "result" in the second refers to the item just clicked. The
// two lines must therefore stay next to each other.
std::string ZKAirPlayService::choose_menu_item_script(const std::string& description, const std::string& item) {
    return script_text({{0, "tell application \"System Events\""},
                        {1, "tell process \"SystemUIServer\""},
                        {2, "click (menu bar item 1 of menu bar 1 whose description contains " +
                                appleScriptStringLiteral(description) + ")"},
                        {2, "click menu item " + appleScriptStringLiteral(item) + " of menu 1 of result"},
                        {1, "end tell"},
                        {0, "end tell"}});
}

bool ZKAirPlayService::applescript_airplay_close_popup() {
    // The menu text is not part of this script, but without it the menu cannot be driven anyway.
    if (!getDisplaysLocalizedString("AX_AIRPLAY_NONE")) return false;
    std::string output;
    return run_script(close_popup_script(), &output) && printed_true(output);
}

// False can also mean that the menu text was not found or the script failed, not just that the
// item is absent.
bool ZKAirPlayService::applescript_airplay_tray_exists() {
    const auto description = getDisplaysLocalizedString("AX_AIRPLAY_NONE");
    if (!description) return false;
    std::string output;
    return run_script(tray_exists_script(*description), &output) && printed_true(output);
}

bool ZKAirPlayService::applescript_airplay_enable_tray_menu() {
    return run_script(enable_tray_menu_script(), nullptr);
}

bool ZKAirPlayService::applescript_airplay_connect() {
    const auto description = getDisplaysLocalizedString("AX_AIRPLAY_NONE");
    if (!description) return false;
    // Picks the entry by the same name under which register_service announces the receiver, so the
    // two must stay equal.
    return run_script(choose_menu_item_script(*description, kAirPlayDisplayName), nullptr);
}

// Needs both texts in the system's language: one to find the menu, one to pick the entry in it.
bool ZKAirPlayService::applescript_airplay_use_as_separate_display() {
    const auto description = getDisplaysLocalizedString("AX_AIRPLAY_NONE");
    const auto separate = getDisplaysLocalizedString("USE_AS_DISPLAY");
    if (!description || !separate) return false;
    return run_script(choose_menu_item_script(*description, *separate), nullptr);
}

// Prepares the menu bar and then picks the receiver from the menu until a script succeeds. True
// means that the click went through; whether a connection follows is learned from
// kAirPlayConnected.
bool ZKAirPlayService::connect_nuvari_display() {
    auto& clock = os::machine().clock();
    clock.sleepFor(std::chrono::seconds(1));
    // The result is ignored, so a popup that could not be closed does not keep the connect from
    // being tried.
    applescript_airplay_close_popup();
    if (!applescript_airplay_tray_exists()) applescript_airplay_enable_tray_menu();
    // failures counts failed attempts, so success at the first try is traced with 0. Each failure
    // is followed by half a second of waiting, the last one included.
    for (int failures = 0; failures < kConnectAttempts; ++failures) {
        if (applescript_airplay_connect()) {
            AIRPLAY_TRACE(DBG_LEVEL_INFO, "connect success, retry_count: %d", failures);
            return true;
        }
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "connect error, retry_count: %d", failures);
        clock.sleepFor(std::chrono::milliseconds(500));
    }
    return false;
}
