// Where the simulated Mac's USB bus gets its devices in a running
// application: its plug-in point, a local socket on which the sim-usb tool
// plugs devices in and pulls them out (as sim-keychain edits the keychain),
// and this computer's own USB bus, whose devices udev's monitor reports.
// Tests and engine-host plug devices in through SimUsbBus directly.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_usb.h"

namespace os::sim {

// The plug-in point, under the simulated Mac's system root.
inline constexpr const char* kUsbPlugSocket = "/var/run/sim-usb";

// One change on this computer's USB bus, as udev tells of it.
struct HostUsbEvent {
    std::string action;   // "add" and "remove" count; any other action changes nothing
    std::string devtype;  // "usb_device" or "usb_interface"
    std::string syspath;  // where sysfs has the device: what its removal names it by
    std::string name;     // an interface's own name, else its device's product
};

// Where the host's USB events come from: udev's monitor, or a test's stand-in.
class HostUsbEvents {
public:
    virtual ~HostUsbEvents() = default;
    // The interfaces there already, as arrivals.
    virtual std::vector<HostUsbEvent> present() = 0;
    // A descriptor that is readable while events wait.
    virtual int fd() = 0;
    // The events that wait now.
    virtual std::vector<HostUsbEvent> take() = 0;
};

// udev's monitor of this computer's USB bus, with sysfs at sysfs; null, with
// the reason, where the computer has no USB bus or udev cannot be used.
std::unique_ptr<HostUsbEvents> openHostUsbEvents(std::string* why, const std::filesystem::path& sysfs = "/sys");

// Makes the host's USB interfaces devices of the simulated bus: each interface
// one device with that one interface (the engine watches interfaces), gone
// with its own removal or its device's.
class HostUsbTranslator {
public:
    // Host interfaces followed at most; more are not plugged in.
    static constexpr size_t kMaxPlugged = 512;

    explicit HostUsbTranslator(SimUsbBus& bus) : bus_(bus) {}
    void apply(const HostUsbEvent& event);
    size_t plugged() const { return plugged_.size(); }

private:
    SimUsbBus& bus_;
    std::map<std::string, uint32_t> plugged_;  // the bus's device, by the interface's syspath
};

// Asks the plug-in point at socket: the request's words (see SimUsbSources),
// and its answer, or nothing with error set when the point cannot be reached.
std::optional<std::string> usbPlugRequest(const std::filesystem::path& socket, const std::vector<std::string>& words,
                                          std::string* error);

// Feeds a bus from a plug-in point and from the host's events, on a thread of
// its own. One request a connection, a line of tab-separated words:
//   attach DEVICE [INTERFACE...]   answered "attached id=ID"
//   detach ID                      answered "detached id=ID"
//   list                           answered "device id=ID name=NAME" lines, then "ok"
// Anything else, or a request that does not fit (an attach while kMaxDevices
// are plugged in here among them), is answered "error ...".
class SimUsbSources {
public:
    // Devices plugged in here at once (as many as a USB bus addresses),
    // interfaces a device may have, bytes of a name (the engine keeps 127),
    // and bytes of a request line.
    static constexpr size_t kMaxDevices = 127;
    static constexpr size_t kMaxInterfaces = 32;
    static constexpr size_t kMaxName = 127;
    static constexpr size_t kMaxRequest = 4096;

    explicit SimUsbSources(SimUsbBus& bus);
    ~SimUsbSources();
    SimUsbSources(const SimUsbSources&) = delete;
    SimUsbSources& operator=(const SimUsbSources&) = delete;

    // Listens at plugSocket (mode 0600) and follows host, which may be null;
    // false, with the reason, when the point cannot listen.
    bool start(const std::filesystem::path& plugSocket, std::unique_ptr<HostUsbEvents> host, std::string* why);
    void stop();

private:
    void run();
    void serve(int client);
    std::string answer(const std::string& request);

    SimUsbBus& bus_;
    HostUsbTranslator host_;
    std::unique_ptr<HostUsbEvents> events_;
    std::filesystem::path socketPath_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::map<uint32_t, std::string> plugged_;  // the devices plugged in here, by id
    std::thread thread_;
};

}  // namespace os::sim
