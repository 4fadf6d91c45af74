// What the simulated device is told to do: its description and the steps of
// its road, read from the command line.
//
// A step is written NAME[=ARG][@ROLE][/EXPECT]: ROLE is the connection a
// request goes out on (control when not given; the reply must come back on
// it), EXPECT what the Mac must answer when it is not plain success.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internet_road.h"
#include "protocol.h"

namespace devicesim {

enum class StepKind {
    Probe,       // probe[=TEXT]          discovery datagram, 38-byte reply
    Connect,     // connect[=ROLES]       the data connections (all five by default)
    Usb,         // usb[=ROLES]           serve the USB control port and ask the Mac for these data ports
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
    Internet,    // internet              sign in (--xmpp-*) and open tunnels 0 and 1 to the Mac
    Presence,    // presence=SHOW         the device's presence: online, away or unavailable
    Send,        // send=HEX              raw bytes on a connection
    // Input reports the device sends, and what the Mac sends back about them.
    Key,       // key[=ITEM+ITEM...]    DATA/KEYBOARD_INPUT: modifiers and keys held now (none without ITEMs)
    Absolute,  // abs=X,Y[,BUTTONS]     DATA/AP_MOUSE_INPUT
    Relative,  // rel=DX,DY[,BUTTONS]   DATA/RP_MOUSE_INPUT
    Wheel,     // wheel=LINES           DATA/RP_MOUSE_INPUT with no movement
    KeyState,  // keystate[=A,B,C]      until the next key-state notice (with these flags)
    // Waits for what the Mac streams, counted since the previous step of the same kind.
    Frames,   // frames=N              screen frames
    Cursors,  // cursors=N             cursor packets
    CursorAt,  // cursor-at=X,Y[,FOUND] until the latest cursor packet puts the picture there (FOUND 1 when not given)
    SoundMs,  // sound-ms=N            milliseconds of decoded sound
    Tone,     // tone=HZ[,HZ]          the dominant tone of each channel of the recent sound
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
    std::string show;  // presence
    std::vector<CLIENT_SOCKET_TYPE> roles;
    std::u16string code;
    bool codeGiven = false;
    std::optional<__RESOLUTION_INFO> resolution;
    uint8_t flag = 0;  // sound and extend on/off byte
    std::optional<uint16_t> width, height;
    int64_t number = 0;  // page, queue, keep-alive count, wait milliseconds (-1 without), data count
    std::vector<uint8_t> bytes;
    __KEYBOARD_INPUT keyboard;
    __AP_MOUSE_INPUT absolute;
    __RP_MOUSE_INPUT relative;
    std::optional<std::array<uint8_t, 3>> keyFlags;
    std::vector<double> tones;  // Hz, per channel
    std::array<int32_t, 3> cursorAt{0, 0, 1};  // x, y, bCursorFound
};

struct Options {
    std::string host = "127.0.0.1";
    uint16_t discoveryPort = kDiscoveryPort;
    // Listening ports of the five connections, control to cursor.
    std::vector<uint16_t> ports = {5112, 5113, 5114, 5115, 5116};
    // On a USB link the device listens: its control port here, the data port
    // it names N (5112 to 5116) at usbPort + N - 5110.
    uint16_t usbPort = 5110;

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
    // A refused connection is tried again for this long, as a device does
    // while the Mac reopens its ports after the previous session.
    int connectRetryMs = 2000;
    int confirmTimeoutMs = 60000;
    int quietMs = 500;
    bool verbose = false;
    bool handleSignals = false;  // SIGINT and SIGTERM end a wait; only the program itself sets this
    int traceLevel = 0;

    // The Internet road (--xmpp-account, --xmpp-token, --xmpp-server,
    // --xmpp-ca, --xmpp-resource, --xmpp-dialect, --xmpp-ice).
    InternetSettings internet;

    // What the device keeps of the Mac's media, written when the run ends.
    std::string framePng;     // the last decoded screen picture
    std::string frameRgb;     // the same as packed R, G, B rows
    std::string frameYuv;     // the same as Y, U and V planes (4:2:0)
    std::string cursorPng;    // the last cursor picture, as it came
    std::string soundWav;     // all decoded sound, 16-bit PCM
    std::string soundRaw;     // all decoded sound, 32-bit float, interleaved
    bool frameLines = false;  // a line per screen frame
    // The label of the simulated screen's test picture (and whether it moves
    // whole): each frame line tells how far the picture is from the test
    // picture of the frame its counter shows. Empty: not checked.
    std::string checkPicture;
    bool fullMotion = false;
    // A queue-count notice after every N screen frames (0: never), with the
    // frames still waiting to be shown when the device shows one per displayMs.
    int queueReport = 1;
    int displayMs = 0;

    std::vector<Step> steps;
};

// Fills options from argv; false with a message for the user on bad input.
bool parseCommandLine(int argc, const char* const* argv, Options& options, std::string& error);

std::string usage();

// The USB control connection's slot among the device's connections.
inline constexpr CLIENT_SOCKET_TYPE kUsbControlRole = static_cast<CLIENT_SOCKET_TYPE>(0);
const char* roleName(CLIENT_SOCKET_TYPE role);
std::optional<CLIENT_SOCKET_TYPE> roleFromName(const std::string& name);

// UTF-8 to UTF-16 units (invalid sequences become U+FFFD) and back.
std::u16string utf16(const std::string& text);
std::string utf8(const uint16_t* units, size_t count);

}  // namespace devicesim
