// What the simulated device is told to do: its description and the steps of
// its road, read from the command line.
//
// A step is written NAME[=ARG][@ROLE][/EXPECT]: ROLE is the connection a
// request goes out on (control when not given; the reply must come back on
// it), EXPECT what the Mac must answer when it is not plain success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol.h"

namespace devicesim {

enum class StepKind {
    Probe,       // probe[=TEXT]          discovery datagram, 38-byte reply
    Connect,     // connect[=ROLES]       the data connections (all five by default)
    Certify,     // certify               REQUEST/CERTIFICATION
    Describe,    // describe              REQUEST/SET_DEVICE with the device's description
    Confirm,     // confirm[=CODE]        REQUEST/CONFIRMATION with the auto-connect code
    ConfirmAsk,  // confirm-ask           REQUEST/CONFIRMATION asking the user; the answer may come much later
    ConfirmUsb,  // confirm-usb           REQUEST/CONFIRMATION of the USB type
    SrvInfo,     // srv-info              REQUEST/GET_SRV_INFO
    Resolution,  // resolution[=WxH[:Q[:MONITOR]]]
    Sound,       // sound=on|off|N
    Extend,      // extend=on[:WxH]|off|N
    Start,
    Stop,
    Cancel,      // no answer expected
    Ping,        // REQUEST/CHKCONNECTION from the device
    Page,        // page=N                NOTIFICATION/VIEW_CHANGED
    Queue,       // queue=N               NOTIFICATION/CLIENT_QUEUE_CNT
    Keepalive,   // keepalive=N           until N keep-alives were answered since the last such step
    Wait,        // wait[=MS]             serve the connections; without MS until a signal or the Mac closes them
    WaitClosed,  // wait-closed           until the Mac has closed every connection
    Disconnect,  // disconnect[=ROLES]    close connections (all by default)
    Send,        // send=HEX              raw bytes on a connection
};

enum class ExpectKind {
    Success,   // the step's normal outcome: result 1 error 0, a reply, a connection
    Fail,      // result 0, with the error code when one is given
    None,      // no reply at all; proved by a ping answered first on the same connection
    Refused,   // connect: refused; confirm: wrong code (0, 2); confirm-ask: the user said no (0, 0)
    Auto,      // certify: the auto-connect flag has this value
    Displays,  // srv-info: this display count
};

struct Expectation {
    ExpectKind kind = ExpectKind::Success;
    std::optional<int64_t> value;  // error code, flag or count
};

struct Step {
    std::string text;  // as written, for the report
    StepKind kind = StepKind::Ping;
    std::optional<CLIENT_SOCKET_TYPE> via;
    Expectation expect;

    // Arguments, by kind.
    std::string probeText;
    std::vector<CLIENT_SOCKET_TYPE> roles;
    std::u16string code;
    bool codeGiven = false;
    std::optional<__RESOLUTION_INFO> resolution;
    uint8_t flag = 0;  // sound and extend on/off byte
    std::optional<uint16_t> width, height;
    int64_t number = 0;  // page, queue, keep-alive count, wait milliseconds (-1 without)
    std::vector<uint8_t> bytes;
};

struct Options {
    std::string host = "127.0.0.1";
    uint16_t discoveryPort = kDiscoveryPort;
    // Listening ports of the five connections, control to cursor.
    std::vector<uint16_t> ports = {5112, 5113, 5114, 5115, 5116};

    std::string name = "device-sim";
    std::string type = "tablet";
    std::string osInfo = "Android 13";
    uint8_t clientExtra = 0;
    __RESOLUTION_INFO resolution{1280, 800, 2, 0};
    std::optional<std::pair<uint16_t, uint16_t>> native;  // the size dispExtend carries; resolution when absent
    bool sound = false;
    bool extend = false;
    std::u16string code = u"0000";

    int timeoutMs = 5000;
    int confirmTimeoutMs = 60000;
    int quietMs = 500;
    bool verbose = false;
    bool handleSignals = false;  // SIGINT and SIGTERM end a wait; only the program itself sets this
    int traceLevel = 0;

    std::vector<Step> steps;
};

// Fills options from argv; false with a message for the user on bad input.
bool parseCommandLine(int argc, const char* const* argv, Options& options, std::string& error);

std::string usage();

const char* roleName(CLIENT_SOCKET_TYPE role);
std::optional<CLIENT_SOCKET_TYPE> roleFromName(const std::string& name);

// UTF-8 to UTF-16 units (invalid sequences become U+FFFD) and back.
std::u16string utf16(const std::string& text);
std::string utf8(const uint16_t* units, size_t count);

}  // namespace devicesim
