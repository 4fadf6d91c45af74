/*
 * Turns the command line and script files into Options with an ordered list of checked steps, and
 * holds the text helpers this needs. parseCommandLine first walks all arguments, storing options
 * and collecting step texts, and only then hands each text to parseStep. parseStep cuts a text
 * into name, argument, role and expectation, and leaves the argument to parseArgument and the
 * expectation to parseExpectation. Errors travel up as false with a message in error, and the
 * first one ends the parsing; options may then be partly filled. The role names and the UTF-8 and
 * UTF-16 conversions at the end can be used on their own.
 */
#include "script.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

namespace devicesim {

namespace {

// Accepts a decimal number only if it fills the whole text: a leading minus is fine, but a plus
// sign, a space or trailing letters are refused. The range is checked on the 64-bit value before
// the cast, so "70000" for a port is an error and does not wrap to 4464. On failure out keeps its
// old value.
template <class T>
bool number(const std::string& text, T& out, int64_t low, int64_t high) {
    int64_t v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || p != end || v < low || v > high) return false;
    out = static_cast<T>(v);
    return true;
}

// Splits at the first x, so "1280x800" gives 1280 and 800, while "1280x800x2" fails because
// "800x2" is no number. Zero is refused on either side. The width may already be stored when the
// height fails, so callers drop the result on false.
bool size(const std::string& text, uint16_t& w, uint16_t& h) {
    const size_t x = text.find('x');
    return x != std::string::npos && number(text.substr(0, x), w, 1, 65535) && number(text.substr(x + 1), h, 1, 65535);
}

// Keeps empty pieces: "a,,b" gives three parts and an empty text gives one empty part. The result
// therefore has at least one element, and callers may read parts[0] without a check.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Leaves flag alone when the text is neither a word nor a number from 0 to 255. The --sound and
// --extend options want only the two words and test for them before calling this.
bool onOff(const std::string& text, uint8_t& flag) {
    if (text == "on")
        flag = 1;
    else if (text == "off")
        flag = 0;
    else
        return number(text, flag, 0, 255);  // other values test how the Mac answers them
    return true;
}

// Separators are dropped wherever they stand, so "0a:1b", "0a 1b" and "0a1b" all give the bytes 10
// and 27. A 0x prefix is not understood. Bytes before a bad pair have already been appended when
// this returns false.
bool hexBytes(const std::string& text, std::vector<uint8_t>& out) {
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':' && c != '-') digits.push_back(c);
    if (digits.empty() || digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        uint8_t b = 0;
        // Comparing the end pointer catches a half-good pair such as "1g", where from_chars stops
        // after the 1 without reporting an error.
        auto [p, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, b, 16);
        if (ec != std::errc() || p != digits.data() + i + 2) return false;
        out.push_back(b);
    }
    return true;
}

// One unknown name fails the whole list, and so does an empty one, as in "control,". Order and
// repeated names are kept as written.
bool roleList(const std::string& text, std::vector<CLIENT_SOCKET_TYPE>& roles) {
    for (const std::string& name : split(text, ',')) {
        const auto role = roleFromName(name);
        if (!role) return false;
        roles.push_back(*role);
    }
    return true;
}

// Serves both as the default of connect and disconnect and as the list roleFromName searches. A
// role added here becomes valid in every ROLES argument and after '@' as well.
const std::vector<CLIENT_SOCKET_TYPE> kAllRoles = {CLIENT_SOCKET_CONTROL, CLIENT_SOCKET_SCREEN, CLIENT_SOCKET_SOUND,
                                                   CLIENT_SOCKET_AUX, CLIENT_SOCKET_CURSOR};

// Looked up with the text left after argument, role and expectation are cut off; case matters. A
// new step needs an entry here and, if it takes an argument, a case in parseArgument, whose
// default branch refuses arguments.
const std::map<std::string, StepKind> kSteps = {
    {"probe", StepKind::Probe},
    {"connect", StepKind::Connect},
    {"usb", StepKind::Usb},
    {"internet", StepKind::Internet},
    {"presence", StepKind::Presence},
    {"certify", StepKind::Certify},
    {"describe", StepKind::Describe},
    {"confirm", StepKind::Confirm},
    {"confirm-ask", StepKind::ConfirmAsk},
    {"confirm-usb", StepKind::ConfirmUsb},
    {"srv-info", StepKind::SrvInfo},
    {"resolution", StepKind::Resolution},
    {"sound", StepKind::Sound},
    {"extend", StepKind::Extend},
    {"start", StepKind::Start},
    {"stop", StepKind::Stop},
    {"cancel", StepKind::Cancel},
    {"ping", StepKind::Ping},
    {"page", StepKind::Page},
    {"queue", StepKind::Queue},
    {"keepalive", StepKind::Keepalive},
    {"wait", StepKind::Wait},
    {"wait-closed", StepKind::WaitClosed},
    {"disconnect", StepKind::Disconnect},
    {"send", StepKind::Send},
    {"key", StepKind::Key},
    {"abs", StepKind::Absolute},
    {"rel", StepKind::Relative},
    {"wheel", StepKind::Wheel},
    {"keystate", StepKind::KeyState},
    {"frames", StepKind::Frames},
    {"cursors", StepKind::Cursors},
    {"cursor-at", StepKind::CursorAt},
    {"sound-ms", StepKind::SoundMs},
    {"tone", StepKind::Tone},
};

// USB HID keyboard usages (page 7) by name; any other usage is written 0xNN.
const std::map<std::string, uint8_t> kKeyUsages = [] {
    // Built once at start-up. The usages run in order from each first key: a is 4 and z 29, f1 is
    // 58 and f12 69. The digit 0 is set by hand because it comes after 9 in the HID table, at 39,
    // and not before 1.
    std::map<std::string, uint8_t> m;
    for (char c = 'a'; c <= 'z'; ++c) m[std::string(1, c)] = static_cast<uint8_t>(4 + (c - 'a'));
    for (char c = '1'; c <= '9'; ++c) m[std::string(1, c)] = static_cast<uint8_t>(30 + (c - '1'));
    m["0"] = 39;
    for (int f = 1; f <= 12; ++f) m["f" + std::to_string(f)] = static_cast<uint8_t>(58 + f - 1);
    const std::pair<const char*, uint8_t> named[] = {
        {"return", 40},   {"escape", 41},   {"backspace", 42}, {"tab", 43},    {"space", 44},  {"minus", 45},
        {"equal", 46},    {"capslock", 57}, {"home", 74},      {"pageup", 75}, {"delete", 76}, {"end", 77},
        {"pagedown", 78}, {"right", 79},    {"left", 80},      {"down", 81},   {"up", 82},
    };
    for (const auto& [name, usage] : named) m[name] = usage;
    return m;
}();

// Builds the held state of one keyboard report. For "Ctrl+a+f1" the items are lowered in case,
// ctrl sets its flag, and 4 and 58 go into the first two key slots. Modifiers take no slot, so
// they can accompany a full set of keys. A repeated key takes a slot each time, and k may be
// partly filled when this returns false.
bool keyItems(const std::string& text, __KEYBOARD_INPUT& k) {
    if (text.empty()) return true;  // nothing held
    size_t keys = 0;
    for (std::string item : split(text, '+')) {
        for (char& c : item) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        uint8_t usage = 0;
        if (item == "ctrl" || item == "control")
            k.ctrl = 1;
        else if (item == "shift")
            k.shift = 1;
        else if (item == "option" || item == "alt")
            k.option = 1;
        else if (item == "command" || item == "cmd")
            k.command = 1;
        else if (const auto named = kKeyUsages.find(item); named != kKeyUsages.end() || item.rfind("0x", 0) == 0) {
            // The table is asked first; only an item that is not in it is read as a hexadecimal
            // usage after its 0x.
            if (named != kKeyUsages.end()) {
                usage = named->second;
            } else {
                // Parsing straight into a uint8_t makes "0x100" an out-of-range error instead of
                // usage 0. The size test refuses a bare "0x", which has no digits at all.
                auto [p, ec] = std::from_chars(item.data() + 2, item.data() + item.size(), usage, 16);
                if (item.size() == 2 || ec != std::errc() || p != item.data() + item.size()) return false;
            }
            // Checked before the write, so one key too many fails the step and never lands past
            // the end of k.keys.
            if (keys == kKeyboardInputKeys) return false;
            k.keys[keys++] = usage;
        } else {
            return false;
        }
    }
    return true;
}

// Both flags are written in every case, which is how "none" releases the buttons. An unknown word
// also leaves both at 0, and only the result tells it from "none".
bool buttons(const std::string& text, uint8_t& left, uint8_t& right) {
    left = text == "left" || text == "both";
    right = text == "right" || text == "both";
    return left || right || text == "none";
}

// Packs a signed move into one byte by adding 256 to negative values: -1 becomes 255 and -105
// becomes 151, while 0 to 150 stay as they are. The two ranges meet without overlapping, so each
// byte stands for one move. Widening the limits on one side without narrowing the other would make
// some bytes ambiguous.
bool relativeMove(const std::string& text, uint8_t& out) {
    int v = 0;
    if (!number(text, v, kRelativeMoveMin, kRelativeMoveMax)) return false;
    out = static_cast<uint8_t>(v < 0 ? v + 256 : v);
    return true;
}

// The waits that need either a count or "/none"; parseStep enforces this and parseExpectation lets
// them expect silence. The other waiting steps, such as keystate or tone, follow their own rules.
bool isDataWait(StepKind k) {
    return k == StepKind::Frames || k == StepKind::Cursors || k == StepKind::SoundMs;
}

// Reports about keys and pointer. They can be sent on another connection with '@', but as they are
// not requests, neither "/none" nor "/fail" applies to them.
bool isInput(StepKind k) {
    return k == StepKind::Key || k == StepKind::Absolute || k == StepKind::Relative || k == StepKind::Wheel;
}

// Decides two things for a step: that '@ROLE' may redirect it, and, except for ping, that "/none"
// may follow it. A new request kind left out here would have both refused with "does not apply".
bool isRequest(StepKind k) {
    switch (k) {
        case StepKind::Certify:
        case StepKind::Describe:
        case StepKind::Confirm:
        case StepKind::ConfirmAsk:
        case StepKind::ConfirmUsb:
        case StepKind::SrvInfo:
        case StepKind::Resolution:
        case StepKind::Sound:
        case StepKind::Extend:
        case StepKind::Start:
        case StepKind::Stop:
        case StepKind::Cancel:
        case StepKind::Ping:
            return true;
        default:
            return false;
    }
}

// The requests for which "/fail" makes sense. The four left out are requests too, but a script
// cannot ask for an error result from them.
bool answersWithResult(StepKind k) {
    return isRequest(k) && k != StepKind::Certify && k != StepKind::SrvInfo && k != StepKind::Cancel &&
           k != StepKind::Ping;
}

// Reads the part after '/', for example "fail=-3" as the word fail and the value -3. The kind is
// stored before the check that it suits the step, so step is only usable when this returns true.
// An unknown word leaves fits false and gets the same message as a misplaced one.
bool parseExpectation(const std::string& text, Step& step, std::string& error) {
    const size_t eq = text.find('=');
    const std::string word = text.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
    // Called last in each condition, so the value is parsed only once the step kind has been found
    // to suit. An empty value, as in "fail=", is refused.
    auto needValue = [&](int64_t low, int64_t high) {
        int64_t v = 0;
        if (!number(value, v, low, high)) return false;
        step.expect.value = v;
        return true;
    };
    const StepKind k = step.kind;
    bool fits = false;
    if (word == "ok") {
        step.expect.kind = ExpectKind::Success;
        // "ok" suits every step, but takes no value.
        fits = eq == std::string::npos;
    } else if (word == "fail") {
        step.expect.kind = ExpectKind::Fail;
        // Plain "fail" stores no value, while "fail=N" stores one that may be anything in the
        // signed 32-bit range.
        fits = answersWithResult(k) &&
               (eq == std::string::npos || needValue(std::numeric_limits<int32_t>::min(), INT32_MAX));
    } else if (word == "none") {
        step.expect.kind = ExpectKind::None;
        // A ping is what proves the silence, so it cannot be the silent one itself. What the Mac
        // streams or notices on its own has no ping to follow; its silence is a quiet window.
        fits = eq == std::string::npos && ((isRequest(k) && k != StepKind::Ping) || k == StepKind::Probe ||
                                           isDataWait(k) || k == StepKind::KeyState);
    } else if (word == "refused") {
        step.expect.kind = ExpectKind::Refused;
        fits =
            eq == std::string::npos && (k == StepKind::Connect || k == StepKind::Confirm || k == StepKind::ConfirmAsk);
    } else if (word == "auto") {
        step.expect.kind = ExpectKind::Auto;
        // The value is required here: "certify/auto" without "=N" leaves value empty, and number()
        // refuses that. The same holds for displays.
        fits = k == StepKind::Certify && needValue(0, UINT32_MAX);
    } else if (word == "displays") {
        step.expect.kind = ExpectKind::Displays;
        fits = k == StepKind::SrvInfo && needValue(0, 65535);
    }
    if (!fits) error = "step " + step.text + ": expectation '" + text + "' does not apply";
    return fits;
}

// Checks the argument and stores it in the fields that belong to this kind of step. arg tells a
// missing argument from an empty one: "confirm" takes the code from the options, "confirm=" sends
// an empty code. step may be half filled after a failure, which is harmless only because
// parseCommandLine gives up then. Limits on counts against the expectation are left to parseStep,
// since the expectation is not read yet.
bool parseArgument(const std::string& name, const std::optional<std::string>& arg, Step& step, const Options& options,
                   std::string& error) {
    // Returns false so that it can end an || chain: the message is built only when the checks
    // before it have failed.
    auto bad = [&](const char* what) {
        error = "step " + step.text + ": " + what;
        return false;
    };
    // A missing argument reads as empty text from here on. Cases where the two differ look at arg
    // itself.
    const std::string a = arg.value_or("");
    switch (step.kind) {
        case StepKind::Probe:
            // Built with an explicit length, so the probe goes out with exactly
            // kDiscoveryProbeSize bytes.
            step.probeText = arg ? a : std::string(kDiscoveryProbe, kDiscoveryProbeSize);
            return true;
        case StepKind::Usb:
            if (!arg) {
                // What an Android device asks for: every port the Mac writes to.
                step.roles = {CLIENT_SOCKET_CONTROL, CLIENT_SOCKET_SCREEN, CLIENT_SOCKET_SOUND, CLIENT_SOCKET_CURSOR};
                return true;
            }
            return roleList(a, step.roles) || bad("roles are control, screen, sound, aux, cursor");
        case StepKind::Presence:
            // Without an argument this stays empty and fails the comparison, so presence has no
            // default.
            step.show = a;
            return a == "online" || a == "away" || a == "unavailable" || bad("presence is online, away or unavailable");
        case StepKind::Connect:
        case StepKind::Disconnect:
            if (!arg) {
                step.roles = kAllRoles;
                return true;
            }
            return roleList(a, step.roles) || bad("roles are control, screen, sound, aux, cursor");
        case StepKind::Confirm:
            step.code = arg ? utf16(a) : options.code;
            // Remembers whether the script named the code itself, because after the line above a
            // typed code and the one from --code look the same.
            step.codeGiven = arg.has_value();
            return true;
        case StepKind::Resolution: {
            if (!arg) return true;
            // Starts from the options, so parts left out keep their values:
            // "resolution=1920x1080:3" changes size and quality and keeps the monitor of
            // --monitor. Working on a copy means step.resolution is set only when all parts were
            // good; with no argument it is not set here at all.
            __RESOLUTION_INFO r = options.resolution;
            const auto parts = split(a, ':');
            if (parts.size() > 3 || !size(parts[0], r.width, r.height) ||
                (parts.size() > 1 && !number(parts[1], r.imgQuality, 0, 255)) ||
                (parts.size() > 2 && !number(parts[2], r.monitorIndex, 0, 65535)))
                return bad("expected WxH[:QUALITY[:MONITOR]]");
            step.resolution = r;
            return true;
        }
        case StepKind::Sound:
            return (arg && onOff(a, step.flag)) || bad("expected on, off or a number");
        case StepKind::Extend: {
            const auto parts = split(a, ':');
            uint16_t w = 0, h = 0;
            // The !arg test comes first so that a bare "extend" gets the usage message. A size is
            // accepted after any flag value, and not only after "on".
            if (!arg || parts.size() > 2 || !onOff(parts[0], step.flag) || (parts.size() == 2 && !size(parts[1], w, h)))
                return bad("expected on[:WxH], off or a number");
            if (parts.size() == 2) step.width = w, step.height = h;
            return true;
        }
        case StepKind::Page:
            return (arg && number(a, step.number, 0, UINT32_MAX)) || bad("expected a page number");
        case StepKind::Queue:
            // Negative counts are let through, unlike for page, whose range starts at 0.
            return (arg && number(a, step.number, INT32_MIN, INT32_MAX)) || bad("expected a queue count");
        case StepKind::Keepalive:
            return (arg && number(a, step.number, 1, 3600)) || bad("expected a count from 1 to 3600");
        case StepKind::Wait:
        case StepKind::WaitClosed:
            // -1 stands for "no time given" and is kept apart from 0, since "wait=0" is a valid
            // wait. The longest wait, 86400000 ms, is one day.
            step.number = -1;
            return !arg || number(a, step.number, 0, 86400000) || bad("expected milliseconds");
        case StepKind::Send:
            return (arg && hexBytes(a, step.bytes)) || bad("expected hexadecimal bytes");
        case StepKind::Key:
            // A missing argument is no error here: the empty text gives a report with nothing
            // held, which is how a script releases its keys.
            return keyItems(a, step.keyboard) ||
                   bad("expected ctrl, shift, option, command and up to six keys (a, 1, f1, return, 0x39...) "
                       "joined by +");
        case StepKind::Absolute: {
            const auto parts = split(a, ',');
            // The part count is tested before parts[1] and parts[2] are read; the order of these
            // conditions matters. Without a third part the button fields are left untouched.
            // "abs=100,200,left" stores 100 and 200 and presses the left button.
            if (!arg || parts.size() < 2 || parts.size() > 3 || !number(parts[0], step.absolute.x_pos, 0, 65535) ||
                !number(parts[1], step.absolute.y_pos, 0, 65535) ||
                (parts.size() == 3 && !buttons(parts[2], step.absolute.left, step.absolute.right)))
                return bad("expected X,Y[,none|left|right|both]");
            return true;
        }
        case StepKind::Relative: {
            const auto parts = split(a, ',');
            // Same shape as the absolute report, but each move goes through relativeMove and is
            // stored as its packed byte: "rel=-1,5" stores 255 and 5.
            if (!arg || parts.size() < 2 || parts.size() > 3 || !relativeMove(parts[0], step.relative.dx) ||
                !relativeMove(parts[1], step.relative.dy) ||
                (parts.size() == 3 && !buttons(parts[2], step.relative.left, step.relative.right)))
                return bad("expected DX,DY[,none|left|right|both], each move from -105 to 150");
            return true;
        }
        case StepKind::Wheel:
            // Scrolling shares the relative report's structure; only its wheel field is set by
            // this step.
            return (arg && number(a, step.relative.wheel, -128, 127)) || bad("expected lines from -128 to 127");
        case StepKind::KeyState: {
            if (!arg) return true;
            const auto parts = split(a, ',');
            // Collected apart and stored together, so keyFlags is either complete or not set.
            // Without an argument it stays unset, meaning the script names no flags to compare.
            std::array<uint8_t, 3> flags{};
            if (parts.size() != 3) return bad("expected three flags A,B,C, each 0 or 1");
            for (size_t i = 0; i < 3; ++i)
                if (!number(parts[i], flags[i], 0, 1)) return bad("expected three flags A,B,C, each 0 or 1");
            step.keyFlags = flags;
            return true;
        }
        case StepKind::Frames:
        case StepKind::Cursors:
        case StepKind::SoundMs:
            // Without a count only "/none" makes sense; that is checked with the expectation.
            return !arg || number(a, step.number, 1, 100000000) || bad("expected a count from 1");
        case StepKind::CursorAt: {
            const auto parts = split(a, ',');
            // The corner may be negative, as when part of the cursor picture lies past the left or
            // top edge. If the third part is missing, cursorAt[2] keeps the value it started with.
            if (!arg || parts.size() < 2 || parts.size() > 3 ||
                !number(parts[0], step.cursorAt[0], INT32_MIN, INT32_MAX) ||
                !number(parts[1], step.cursorAt[1], INT32_MIN, INT32_MAX) ||
                (parts.size() == 3 && !number(parts[2], step.cursorAt[2], 0, 1)))
                return bad("expected X,Y[,FOUND]: the picture's corner and 0 or 1");
            return true;
        }
        case StepKind::Tone: {
            const auto parts = split(a, ',');
            // One or two tones: the number of entries in step.tones shows how many channels the
            // script spoke of.
            if (!arg || parts.size() > 2) return bad("expected HZ[,HZ]: a tone for each channel");
            for (const auto& p : parts) {
                int hz = 0;
                if (!number(p, hz, 20, 16000)) return bad("expected tones from 20 to 16000 Hz");
                step.tones.push_back(hz);
            }
            return true;
        }
        default:
            // Reached by the kinds without a case of their own, such as ping or certify, so
            // "ping=1" is an error. The temporary string outlives the call to bad, which copies it
            // into error.
            return !arg || bad(("takes no argument (" + name + ")").c_str());
    }
}

// Cuts the text from the back. "certify@aux/auto=1" first loses "auto=1", then "aux", and leaves
// "certify". The '/' must go first, or the '=' of the expectation would be taken for the start of
// an argument. What remains is looked up in kSteps, and the pieces are then checked in the order
// argument, role, expectation, because the later checks depend on the kind.
bool parseStep(const std::string& text, const Options& options, Step& step, std::string& error) {
    step.text = text;
    std::string rest = text;
    std::optional<std::string> expect, via, arg;
    if (size_t at = rest.rfind('/'); at != std::string::npos) {
        expect = rest.substr(at + 1);
        rest.resize(at);
    }
    // The last '@' counts. An argument that itself holds one keeps it when a role follows:
    // "confirm=a@b@control" has the code "a@b".
    if (size_t at = rest.rfind('@'); at != std::string::npos) {
        via = rest.substr(at + 1);
        rest.resize(at);
    }
    // The first '=' counts here, so the argument may contain more of them: "probe=a=b" sends
    // "a=b".
    if (size_t at = rest.find('='); at != std::string::npos) {
        arg = rest.substr(at + 1);
        rest.resize(at);
    }
    const auto kind = kSteps.find(rest);
    if (kind == kSteps.end()) {
        error = "unknown step '" + text + "'";
        return false;
    }
    step.kind = kind->second;
    if (!parseArgument(rest, arg, step, options, error)) return false;
    if (via) {
        const auto role = roleFromName(*via);
        // A role is taken only where the step sends something on one data connection. Steps that
        // name their connections in the argument, such as connect, and steps that only wait are
        // refused.
        if (!role || !(isRequest(step.kind) || step.kind == StepKind::Page || step.kind == StepKind::Queue ||
                       step.kind == StepKind::Send || isInput(step.kind))) {
            error = "step " + text + ": '@" + *via + "' does not apply";
            return false;
        }
        step.via = role;
    }
    // Set before the expectation is read, so one written in the script still replaces it.
    if (step.kind == StepKind::Cancel) step.expect.kind = ExpectKind::None;  // the Mac never answers it
    if (expect && !parseExpectation(*expect, step, error)) return false;
    // Relies on number being 0 when no count was given; parseArgument accepts counts from 1 only.
    // "frames=5" and "frames/none" pass. "frames" alone has nothing to wait for, and
    // "frames=5/none" contradicts itself, so both are refused.
    if (isDataWait(step.kind) && (step.number == 0) != (step.expect.kind == ExpectKind::None)) {
        error = "step " + text + ": give a count, or /none without one";
        return false;
    }
    return true;
}

// The steps of a script file, one a line; blank lines and lines starting with # are skipped.
bool readScript(const std::string& path, std::vector<std::string>& steps, std::string& error) {
    // One byte more than the limit is asked for below. Getting it proves the file too large
    // without asking for its size, which also works for pipes; a script of exactly 1048576 bytes
    // is accepted.
    constexpr std::streamsize kMaxScript = 1 << 20;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read script " + path;
        return false;
    }
    std::string text(static_cast<size_t>(kMaxScript) + 1, '\0');
    in.read(text.data(), kMaxScript + 1);
    // A file shorter than the buffer sets the end and fail flags, which is the normal case here.
    // Only bad() means a real read error, and gcount() tells how much arrived.
    if (in.bad()) {
        error = "cannot read script " + path;
        return false;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > static_cast<size_t>(kMaxScript)) {
        error = "script " + path + " is larger than 1 MiB";
        return false;
    }
    // Both ends of a line are trimmed, which also removes the carriage return of files with CRLF
    // endings. The cast to unsigned char is needed because isspace is undefined for negative
    // values, which bytes of UTF-8 text can be where char is signed.
    for (std::string lineText : split(text, '\n')) {
        while (!lineText.empty() && std::isspace(static_cast<unsigned char>(lineText.back()))) lineText.pop_back();
        size_t start = 0;
        while (start < lineText.size() && std::isspace(static_cast<unsigned char>(lineText[start]))) ++start;
        lineText.erase(0, start);
        // '#' starts a comment only as the first character after trimming. Later in a line it
        // belongs to the step.
        if (lineText.empty() || lineText[0] == '#') continue;
        steps.push_back(lineText);
    }
    return true;
}

}  // namespace

// Fills options from the arguments, skipping the program name. Anything that does not start with
// "--" is a step. An option given twice takes its last value, while steps from the command line
// and from scripts add up in the order met. False also comes back for --help, so a false result
// does not always mean a mistake.
bool parseCommandLine(int argc, const char* const* argv, Options& options, std::string& error) {
    std::vector<std::string> steps;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            steps.push_back(arg);
            continue;
        }
        std::string key = arg.substr(2), value;
        bool hasValue = false;
        // Only the first '=' separates, so a value may contain further ones.
        if (size_t eq = key.find('='); eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.resize(eq);
            hasValue = true;
        }
        // The switches are handled before a value is looked for. Otherwise "--verbose connect"
        // would swallow the step as its value.
        if (key == "verbose" || key == "frame-lines" || key == "full-motion") {
            (key == "verbose" ? options.verbose : key == "frame-lines" ? options.frameLines : options.fullMotion) = true;
            continue;
        }
        if (key == "help") {
            error = usage();
            return false;
        }
        // In the form "--key value" the next argument is taken as it stands, even if it starts
        // with "--", and i moves past it so that it is not read as a step.
        if (!hasValue) {
            if (i + 1 >= argc) {
                error = "option --" + key + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        // Options that take free text leave this true. The others set it, and a single message
        // after the chain covers them all.
        bool ok = true;
        uint16_t w = 0, h = 0;
        if (key == "host")
            options.host = value;
        else if (key == "discovery-port")
            ok = number(value, options.discoveryPort, 1, 65535);
        else if (key == "port-base") {
            uint16_t base = 0;
            // 65531 is the highest base whose fifth port, base + 4, still fits into 65535. A base
            // of 6000 gives 6000 to 6004.
            ok = number(value, base, 1, 65531);
            options.ports = {base, uint16_t(base + 1), uint16_t(base + 2), uint16_t(base + 3), uint16_t(base + 4)};
        } else if (key == "ports") {
            const auto parts = split(value, ',');
            ok = parts.size() == 5;
            // The loop runs only if there are exactly five parts and stops at the first bad one,
            // so parts[p] stays in range.
            for (size_t p = 0; ok && p < 5; ++p) ok = number(parts[p], options.ports[p], 1, 65535);
        } else if (key == "name")
            options.name = value;
        else if (key == "type")
            options.type = value;
        else if (key == "os-info")
            options.osInfo = value;
        else if (key == "client-extra")
            ok = number(value, options.clientExtra, 0, 255);
        else if (key == "size")
            ok = size(value, options.resolution.width, options.resolution.height);
        else if (key == "quality")
            ok = number(value, options.resolution.imgQuality, 0, 255);
        else if (key == "monitor")
            ok = number(value, options.resolution.monitorIndex, 0, 65535);
        else if (key == "native") {
            ok = size(value, w, h);
            options.native = std::make_pair(w, h);
        } else if (key == "sound" || key == "extend") {
            uint8_t flag = 0;
            // onOff alone would also take numbers; for the description's flags only the two words
            // are valid, and the && keeps the rest out.
            ok = (value == "on" || value == "off") && onOff(value, flag);
            (key == "sound" ? options.sound : options.extend) = flag != 0;
        } else if (key == "code")
            options.code = utf16(value);
        else if (key == "timeout-ms")
            ok = number(value, options.timeoutMs, 1, 3600000);
        else if (key == "confirm-timeout-ms")
            ok = number(value, options.confirmTimeoutMs, 1, 3600000);
        else if (key == "usb-port") {
            int port = 0;
            // Leaves room above the port: adding CLIENT_SOCKET_CURSOR to it still stays within 16
            // bits. It is read into an int and narrowed afterwards, once the range is known.
            ok = number(value, port, 1, 65535 - CLIENT_SOCKET_CURSOR);
            options.usbPort = static_cast<uint16_t>(port);
        } else if (key == "connect-retry-ms")
            ok = number(value, options.connectRetryMs, 0, 600000);
        else if (key == "quiet-ms")
            ok = number(value, options.quietMs, 1, 600000);
        else if (key == "trace")
            ok = number(value, options.traceLevel, 0, 5);
        else if (key == "xmpp-account")
            options.internet.account = value;
        else if (key == "xmpp-token")
            options.internet.token = value;
        else if (key == "xmpp-server")
            options.internet.server = value;
        else if (key == "xmpp-ca")
            options.internet.caFile = value;
        else if (key == "xmpp-resource")
            ok = !(options.internet.resource = value).empty();
        else if (key == "xmpp-dialect") {
            // An unknown dialect still sets Jingle on the next line, but ok is false and the
            // parsing ends with an error.
            ok = value == "jingle" || value == "google";
            options.internet.dialect =
                value == "google" ? JingleInitiator::Dialect::Google : JingleInitiator::Dialect::Jingle;
        } else if (key == "xmpp-ice") {
            // Cleared first, so a repeated option replaces the list instead of adding to it. Empty
            // pieces are skipped, and an empty value leaves an empty list.
            options.internet.iceAddresses.clear();
            for (const std::string& address : split(value, ','))
                if (!address.empty()) options.internet.iceAddresses.push_back(address);
        }
        else if (std::string* path = key == "frame-png"    ? &options.framePng
                                     : key == "frame-rgb"  ? &options.frameRgb
                                     : key == "frame-yuv"  ? &options.frameYuv
                                     : key == "cursor-png" ? &options.cursorPng
                                     : key == "sound-wav"  ? &options.soundWav
                                     : key == "sound-raw"  ? &options.soundRaw
                                                           : nullptr) {
            *path = value;
            // Shared by all the output file options: the key has picked which string to fill. An
            // empty path is refused, since an empty string in these fields looks like an option
            // not given.
            ok = !value.empty();
        } else if (key == "check-picture") {
            options.checkPicture = value;
            ok = !value.empty();
        } else if (key == "queue-report")
            ok = number(value, options.queueReport, 0, 1000000);
        else if (key == "display-ms")
            ok = number(value, options.displayMs, 0, 60000);
        else if (key == "script") {
            // Appends to the same list as the plain arguments. "connect --script=f wait" therefore
            // runs connect, the steps of f, then wait. readScript has already set the error when
            // it fails.
            if (!readScript(value, steps, error)) return false;
        } else {
            error = "unknown option --" + key;
            return false;
        }
        if (!ok) {
            error = "bad value for --" + key + ": '" + value + "'";
            return false;
        }
    }
    if (steps.empty()) {
        error = "no steps given\n" + usage();
        return false;
    }
    // Steps are read after every option, so confirm without a code takes --code wherever it stands.
    for (const std::string& text : steps) {
        Step step;
        if (!parseStep(text, options, step, error)) return false;
        // Checked here and not in parseStep's rules, after all options are known, so
        // --xmpp-account may also stand behind the internet step.
        if (step.kind == StepKind::Internet && options.internet.account.empty()) {
            error = "step " + text + " needs --xmpp-account";
            return false;
        }
        options.steps.push_back(std::move(step));
    }
    return true;
}

// Returned for --help and added to the error when no steps are given. The steps, limits and
// defaults are written out by hand, so a change to the parser's tables or ranges needs the same
// change here.
std::string usage() {
    return R"(usage: device-sim [OPTIONS] STEP...

Plays a companion device against the Mac: each step is run in order, printed
with what was sent and received, and checked against the protocol.
Exit status: 0 every step as expected, 1 a reply differed from the protocol
(or was missing), 2 bad command line, 3 a network failure not asked for,
4 an output file could not be written.

Steps, written NAME[=ARG][@ROLE][/EXPECT]:
  probe[=TEXT]            discovery datagram ("MIRVEL"); expects the 38-byte reply
  connect[=ROLES]         connect the data ports (control,screen,sound,aux,cursor)
  internet                over the Internet: sign in to --xmpp-account with --xmpp-token as
                          --xmpp-resource, send the presence, wait for the Mac's and open the
                          tunnels "nuvari_tunnel_0_0" (control, also sound and cursor) and
                          "nuvari_tunnel_0_1" (screen) in --xmpp-dialect
  presence=SHOW           the device's presence: online, away or unavailable
  usb[=ROLES]             as an Android device over adb: serve the control port (--usb-port),
                          wait (--confirm-timeout-ms) for the Mac, then ask it for each data port
                          (control,screen,sound,cursor) and take its connection
  certify                 expects the 4-byte certification reply
  describe                SET_DEVICE with the 411-byte description from the options
  confirm[=CODE]          confirmation with the auto-connect code (--code)
  confirm-ask             confirmation asking the user; waits --confirm-timeout-ms
  confirm-usb             confirmation of the USB type
  srv-info                GET_SRV_INFO; expects the 3719-byte server information
  resolution[=WxH[:Q[:M]]]  SET_RESOLUTION (defaults from --size, --quality, --monitor)
  sound=on|off|N          SOUND
  extend=on[:WxH]|off|N   DISP_EXTEND
  start, stop, ping       START, STOP, CHKCONNECTION
  cancel                  CANCEL (never answered)
  page=N, queue=N         VIEW_CHANGED and CLIENT_QUEUE_CNT notifications
  keepalive=N             wait until N keep-alives of the Mac were answered since the last keepalive step
  wait[=MS]               serve the connections for MS, or until a signal or the Mac closes them
  wait-closed[=MS]        expect the Mac to close every connection
  disconnect[=ROLES]      close connections (all by default)
  send=HEX                raw bytes (on control, or @ROLE)
  key[=ITEM+ITEM...]      keyboard report: ctrl, shift, option, command and up to six keys held
                          (a..z, 0..9, f1..f12, return, escape, backspace, tab, space, minus, equal,
                          capslock, home, end, pageup, pagedown, delete, left, right, up, down, 0xNN);
                          without ITEMs nothing is held
  abs=X,Y[,BUTTONS]       absolute pointer report; BUTTONS none (default), left, right, both
  rel=DX,DY[,BUTTONS]     relative pointer report, each move from -105 to 150
  wheel=LINES             scroll report, -128 to 127
  keystate[=A,B,C]        wait for the Mac's next key-state notice (with these flags)
  frames=N, cursors=N     wait for N more screen frames or cursor packets
  cursor-at=X,Y[,FOUND]   wait until the latest cursor packet has the picture at X,Y (and bCursorFound
                          FOUND, 1 by default)
  sound-ms=N              wait for N more milliseconds of decoded sound
  tone=HZ[,HZ]            the recent sound's dominant tone of each channel is within 1 % (or 2 Hz)
ROLE sends a request, a notice or a report on that connection instead of control.
EXPECT: ok, fail[=ERROR], none (no answer; for frames, cursors, sound-ms and keystate: nothing
within --quiet-ms), refused, auto=N (certify), displays=N (srv-info).
A step that waits for the Mac's data fails when none comes for --timeout-ms.

Options (--key=value or --key value):
  --host=ADDR               the Mac (127.0.0.1)
  --discovery-port=N        5111
  --port-base=N | --ports=A,B,C,D,E   the five data ports (5112 to 5116)
  --name, --type, --os-info   the description's texts
  --client-extra=N          option bits (4: frames as SCREEN_EX)
  --size=WxH --quality=Q --monitor=N   the resolution asked for (1280x800, 2, 0)
  --native=WxH              the native size in the description (--size)
  --sound=on|off --extend=on|off       what the description asks for
  --code=TEXT               the auto-connect code (0000)
  --timeout-ms=N            reply timeout (5000); --confirm-timeout-ms (60000); --quiet-ms (500)
  --usb-port=N              the USB control port the device serves (5110); data port P at N + P - 5110
  --connect-retry-ms=N      how long a refused connection is tried again (2000; not with connect/refused)
  --verbose                 print every data packet
  --trace=LEVEL             console trace of the protocol code (0 to 5)
  --xmpp-account=JID        the Mac's account (a bare JID), for the internet step
  --xmpp-token=TOKEN        its OAuth 2.0 access token
  --xmpp-server=HOST        the XMPP service's host (the account's domain)
  --xmpp-ca=FILE            certificates to trust instead of the system's
  --xmpp-resource=NAME      the device's resource (device)
  --xmpp-dialect=D          jingle (urn:xmpp:jingle:1, default) or google (the older session protocol)
  --xmpp-ice=ADDRS          the only local addresses the tunnels offer, comma-separated (all)
  --script=FILE             steps from FILE, one a line (# comments), in place among the others
  --frame-lines             a line for every screen frame
  --check-picture=LABEL     frame lines tell (worst=N) the largest block difference from the simulated
                            screen's test picture of that LABEL for the frame its counter shows;
                            --full-motion: a picture that moves whole
  --frame-png=PATH          at the end, the last screen picture as PNG;
  --frame-rgb=PATH          as packed R,G,B rows;  --frame-yuv=PATH  as Y, U, V planes (4:2:0)
  --cursor-png=PATH         at the end, the last cursor picture as it came
  --sound-wav=PATH          all decoded sound as 16-bit WAV;  --sound-raw=PATH  as 32-bit float
  --queue-report=N          a queue-count notice after every N screen frames (1; 0 never)
  --display-ms=MS           show one frame per MS, so frames wait in the queue (0: at once)
)";
}

// Returns string literals, so the pointer stays valid for good and is never null. The USB control
// role is compared in the default branch and has a name for output only: it is not in kAllRoles,
// so roleFromName does not accept "usb-control".
const char* roleName(CLIENT_SOCKET_TYPE role) {
    switch (role) {
        case CLIENT_SOCKET_CONTROL:
            return "control";
        case CLIENT_SOCKET_SCREEN:
            return "screen";
        case CLIENT_SOCKET_SOUND:
            return "sound";
        case CLIENT_SOCKET_AUX:
            return "aux";
        case CLIENT_SOCKET_CURSOR:
            return "cursor";
        default:
            return role == kUsbControlRole ? "usb-control" : "unknown";
    }
}

// Searches by comparing with roleName, so both directions share one set of names. Case matters,
// and an empty or unknown name gives nothing.
std::optional<CLIENT_SOCKET_TYPE> roleFromName(const std::string& name) {
    for (CLIENT_SOCKET_TYPE r : kAllRoles)
        if (name == roleName(r)) return r;
    return std::nullopt;
}

// Converts UTF-8 without ever failing: what cannot be decoded becomes U+FFFD and the reading goes
// on one byte later. "E2 82" at the end of the text, a sequence cut short, gives two U+FFFD, one
// for the lead byte and one for the stray byte after it. Empty text gives an empty result.
std::u16string utf16(const std::string& text) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        // The replacement character is the starting value, so a byte that cannot start a sequence
        // needs no further handling.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        const unsigned char c = s[i];
        if (c < 0x80)
            cp = c;
        else if ((c >> 5) == 0x6)
            len = 2, cp = c & 0x1F;
        else if ((c >> 4) == 0xE)
            len = 3, cp = c & 0x0F;
        else if ((c >> 3) == 0x1E)
            len = 4, cp = c & 0x07;
        else
            len = 0;
        // The length is compared with n before any following byte is read. Each of those must look
        // like 10xxxxxx and adds six bits to cp. Surrogate values and anything above 0x10FFFF are
        // refused as well, and len goes back to 1 so that the bytes after the lead are examined
        // afresh.
        if (len > 1) {
            bool good = i + len <= n;
            for (size_t k = 1; good && k < len; ++k) {
                good = (s[i + k] & 0xC0) == 0x80;
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
            if (!good || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD, len = 1;
        }
        // A byte that starts nothing has length 0 and must still be stepped over, or the loop
        // would never end.
        if (len == 0) len = 1;
        if (cp >= 0x10000) {
            // Values above 0xFFFF need a surrogate pair. For 0x1F600 the rest is 0xF600: its upper
            // ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

// The way back from utf16. Exactly count units are read and a zero unit is no end mark: it becomes
// a zero byte in the result. Half a surrogate pair turns into U+FFFD, so no surrogate is ever
// encoded.
std::string utf8(const uint16_t* units, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        uint32_t cp = units[i];
        // The next unit is looked at only if there is one. A full pair is joined and ++i consumes
        // its second half: 0xD83D and 0xDE00 give 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        else if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        // The length follows from the size of the value: one byte below 0x80, two below 0x800,
        // three below 0x10000, otherwise four. The first byte carries the length in its top bits,
        // and each later one carries six bits.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // 0xE9 becomes C3 A9: the upper bits, 3, go into the first byte and the lower six,
            // 0x29, into the second.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // 0x20AC becomes E2 82 AC; U+FFFD also takes this branch and becomes EF BF BD.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            // 0x1F600 becomes F0 9F 98 80. Only joined pairs get here, and they reach 0x10FFFF at
            // most, so the first byte is never above F4.
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace devicesim
