// The machine the system runs on: every service of the operating system that
// the engine and the application use is reached through the one Machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_devices.h"
#include "clock.h"
#include "cursor.h"
#include "defaults.h"
#include "displays.h"
#include "dnssd.h"
#include "http.h"
#include "iokit.h"
#include "input.h"
#include "login_items.h"
#include "network.h"
#include "permissions.h"
#include "process.h"
#include "random_source.h"
#include "running_processes.h"
#include "scripts.h"
#include "secret_store.h"
#include "socket_buffers.h"
#include "system_events.h"
#include "system_log.h"
#include "web_views.h"
#include "workspace.h"

namespace os {

class Machine {
public:
    virtual ~Machine() = default;

    virtual Clock& clock() = 0;
    virtual SystemLog& systemLog() = 0;
    virtual ProcessRunner& processes() = 0;
    // The processes that run now; nothing when the list cannot be read.
    virtual std::optional<std::vector<RunningProcess>> runningProcesses() = 0;
    // Asks a process of the calling user from that list to quit, as the
    // system asks a program to at log-out (SIGTERM); false when it cannot.
    virtual bool askProcessToQuit(int32_t pid) = 0;
    // The user the calling process runs as.
    virtual uint32_t currentUser() = 0;
    virtual Defaults& defaults() = 0;
    // The system's random source ("/dev/urandom").
    virtual RandomSource& randomSource() = 0;
    // DNS service discovery (the system's Bonjour daemon).
    virtual DnsServiceDiscovery& dnsServiceDiscovery() = 0;
    virtual Displays& displays() = 0;
    virtual IOKit& ioKit() = 0;
    // The kernel's limit on the sockets' send buffers.
    virtual SocketBuffers& socketBuffers() = 0;
    // From now on the machine's USB devices reach the IOKit's notifications.
    // The Mac's kernel does so by itself; the simulated Mac takes devices from
    // its plug-in tool (sim-usb) and from this computer's own USB bus. The
    // application calls it once as it starts.
    virtual void watchUsbDevices() = 0;
    virtual Input& input() = 0;
    virtual Cursor& cursor() = 0;
    virtual Audio& audio() = 0;

    // The user's Application Support folder; nothing when the system cannot name
    // it. The folder is not created.
    virtual std::optional<std::filesystem::path> applicationSupportFolder() = 0;
    // The user's home folder.
    virtual std::filesystem::path userHomeFolder() = 0;
    // The user's desktop folder (the XDG desktop folder); not created.
    virtual std::filesystem::path desktopFolder() = 0;
    // The folder that holds the application bundle (the running executable's folder).
    virtual std::filesystem::path applicationFolder() = 0;

    // The human-readable version of the running system, as in
    // "Version 10.12.6 (Build 16G29)".
    virtual std::string systemVersionText() = 0;
    virtual std::string hostName() = 0;

    // The desktop application's services.
    virtual SecretStore& secrets() = 0;
    virtual LoginItems& loginItems() = 0;
    virtual NetworkConfiguration& network() = 0;
    virtual PrivilegedRunner& privileged() = 0;
    virtual Permissions& permissions() = 0;
    virtual AudioDevices& audioDevices() = 0;
    virtual SystemEvents& systemEvents() = 0;
    virtual Workspace& workspace() = 0;
    virtual WebViews& webViews() = 0;
    // Requests to web servers (https only).
    virtual HttpClient& http() = 0;
    // The user's preferred languages, most preferred first ("ko-KR", "en").
    virtual std::vector<std::string> preferredLanguages() = 0;
    // Where a file of the Mac's own file system ("/System/Library/...") is found.
    virtual std::filesystem::path systemPath(const std::string& macPath) = 0;
    // The application's resource folder (images, string table, scripts).
    virtual std::filesystem::path applicationResources() = 0;
    // The program scripts call to edit the user's keychain ("get", "set" or
    // "delete" and an item's name; the Mac's keychain tool in its place).
    virtual std::filesystem::path keychainTool() = 0;
};

// The process's machine, created on first use with the simulated backend.
Machine& machine();

}  // namespace os
