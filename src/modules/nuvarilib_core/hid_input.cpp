/*
 * Turns decoded keyboard and pointer reports into posted input events by comparing each report
 * with the state kept from the one before. The public report calls take one lock, work out which
 * keys or buttons changed, post the matching events and store the new state last. Absolute reports
 * are checked against a display and converted to global points, while relative ones are walked
 * step by step from the present pointer; both then share the press, release and double-click
 * helpers. Mouse events are spaced by short sleeps under the lock, so the next report waits until
 * the current one is finished.
 */
#include "hid_input.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "client.h"
#include "display_list.h"
#include "global.h"
#include "os/machine.h"
#include "packet_sender.h"
#include "trace/trace.h"

namespace {

using os::EventTap;
using os::EventType;
using os::MouseButton;
using namespace std::chrono_literals;

// Mac virtual key codes of the keyboard usages 4 to 103.
constexpr uint8_t kKeyCodes[100] = {
    0,   11,  8,   2,   14,  3,   5,   4,   34,  38,   // 4
    40,  37,  46,  45,  31,  35,  12,  15,  1,   17,   // 14
    32,  9,   13,  7,   16,  6,   18,  19,  20,  21,   // 24
    23,  22,  26,  28,  25,  29,  36,  53,  51,  48,   // 34
    49,  27,  24,  33,  30,  42,  50,  41,  39,  50,   // 44
    43,  47,  44,  200, 122, 120, 99,  118, 96,  97,   // 54
    98,  100, 101, 109, 103, 111, 200, 200, 200, 200,  // 64
    115, 116, 117, 119, 121, 124, 123, 125, 126, 71,   // 74
    75,  67,  78,  69,  76,  83,  84,  85,  86,  87,   // 84
    88,  89,  91,  92,  82,  65,  200, 200, 200, 81,   // 94
};

// The modifier keys themselves, for their key-ups.
constexpr uint16_t kKeyCommand = 55;
constexpr uint16_t kKeyShift = 56;
constexpr uint16_t kKeyOption = 58;
constexpr uint16_t kKeyControl = 59;

// A left release within this time (and 15 points) of the previous one is a double click.
constexpr auto kDoubleClickWindow = 109999us;
// Measured on each axis by itself and inclusive: a second release 15 right and 15 down of the
// first still counts, 16 on either axis does not. Relative reports test the time alone.
constexpr int kDoubleClickDistance = 15;

// The engine serialises the report handlers; this lock also keeps the release
// at the end of a session, which comes from the connection handling, from
// running into a report.
std::mutex g_hidLock;
// Read and written only with g_hidLock held. The helpers below don't take the lock themselves: it
// is not recursive, so a helper that locked again would hang its caller.
HidInputState g_hid;

os::Clock& machineClock() { return os::machine().clock(); }
os::Input& input() { return os::machine().input(); }

bool contains(std::span<const uint8_t> codes, uint8_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A modifier counts as held only when its byte is exactly 1.
uint64_t flagsOf(const __KEYBOARD_INPUT& r) {
    uint64_t flags = 0;
    if (r.ctrl == 1) flags |= os::kEventFlagControl;
    if (r.shift == 1) flags |= os::kEventFlagShift;
    if (r.option == 1) flags |= os::kEventFlagOption;
    if (r.command == 1) flags |= os::kEventFlagCommand;
    return flags;
}

void postKeyUp(uint16_t code) { input().postKey(EventTap::Hid, code, false, 0); }

// Expects r.keys to hold key codes already, since they are compared with PrevKeys. A key is up
// when its code is gone from the whole report, so a key that merely moves to another slot stays
// down.
void NuvariCore_Mac_KeyUp(const __KEYBOARD_INPUT& r) {
    const HidModifiers& prev = g_hid.PrevModifiers;
    if (r.command == 0 && prev.command == 1) postKeyUp(kKeyCommand);
    if (r.shift == 0 && prev.shift == 1) postKeyUp(kKeyShift);
    if (r.ctrl == 0 && prev.ctrl == 1) postKeyUp(kKeyControl);
    if (r.option == 0 && prev.option == 1) postKeyUp(kKeyOption);
    for (uint8_t code : g_hid.PrevKeys)
        if (code != kHidNoKey && !contains(r.keys, code)) postKeyUp(code);
}

// Posts downs only for codes the previous report lacked, so a key held over several reports goes
// down once. Modifiers get no down event of their own: they travel as flags on the keys pressed
// with them.
void NuvariCore_Mac_KeyPress(const __KEYBOARD_INPUT& r) {
    const uint64_t flags = flagsOf(r);
    for (uint8_t code : r.keys)
        if (code != kHidNoKey && !contains(g_hid.PrevKeys, code)) input().postKey(EventTap::Hid, code, true, flags);
}

void keyInputLocked(__KEYBOARD_INPUT& r, HidOwner owner) {
    // Converted before anything else, because both passes below and PrevKeys work in key codes.
    // PrevKeys is overwritten only after both passes have read it.
    for (auto& k : r.keys) k = NuvariCore_HID_KeyCode(k);
    NuvariCore_Mac_KeyUp(r);
    NuvariCore_Mac_KeyPress(r);
    std::copy(std::begin(r.keys), std::end(r.keys), g_hid.PrevKeys.begin());
    g_hid.PrevModifiers = {r.ctrl, r.shift, r.option, r.command};
    g_hid.KeysOwner = owner;
}

void releaseKeysLocked() {
    __KEYBOARD_INPUT nothingHeld;
    // Zero would not do as the empty value here: it is a real key code (usage 4 maps to it), and a
    // held key 0 would then look still pressed and get no key-up.
    std::fill(std::begin(nothingHeld.keys), std::end(nothingHeld.keys), kHidNoKey);
    NuvariCore_Mac_KeyUp(nothingHeld);
    g_hid.PrevKeys.fill(kHidNoKey);
    g_hid.PrevModifiers = {};
    g_hid.KeysOwner = kHidNobody;
}

void releaseButtonLocked() {
    // The button goes up where the last handled report left the pointer, so a drag ends in place.
    // With no button held nothing is posted.
    const os::PointF p{static_cast<double>(g_hid.LastMouseX), static_cast<double>(g_hid.LastMouseY)};
    if (g_hid.LastMouseButton == 1) input().postMouse(EventTap::Session, EventType::LeftMouseUp, p, MouseButton::Left, 0);
    if (g_hid.LastMouseButton == 2)
        input().postMouse(EventTap::Session, EventType::RightMouseUp, p, MouseButton::Right, 0);
    g_hid.LastMouseButton = 0;
    g_hid.ClickPending = 0;
    g_hid.ButtonOwner = kHidNobody;
}

// Relies on LastMouseButton still being the state before this report to tell a real release from a
// stray one; callers therefore store the new state only afterwards. A plain move costs 10 ms, a
// real left release 45 ms.
void Nuvaricore_HID_CreateMouseEvent(EventType type, int x, int y) {
    const os::PointF p{static_cast<double>(x), static_cast<double>(y)};
    switch (type) {
        case EventType::LeftMouseDown:
        case EventType::LeftMouseUp:
        case EventType::LeftMouseDragged:
            input().postMouse(EventTap::Session, type, p, MouseButton::Left, 0);
            // A second release makes sure the system saw the button go up.
            if (type == EventType::LeftMouseUp && g_hid.LastMouseButton == 1) {
                machineClock().sleepFor(40ms);
                input().postMouse(EventTap::Session, type, p, MouseButton::Left, 0);
            }
            break;
        case EventType::RightMouseDown:
        case EventType::RightMouseUp:
        case EventType::RightMouseDragged:
            input().postMouse(EventTap::Session, type, p, MouseButton::Right, 0);
            if (type == EventType::RightMouseUp && g_hid.LastMouseButton == 2) {
                // With the post above, a real right release goes out three times, without the
                // pause the left one has.
                input().postMouse(EventTap::Session, type, p, MouseButton::Right, 0);
                input().postMouse(EventTap::Session, type, p, MouseButton::Right, 0);
            }
            break;
        case EventType::MouseMoved:
            machineClock().sleepFor(5ms);
            input().postMouse(EventTap::Session, type, p, MouseButton::Left, 0);
            break;
        default:
            break;
    }
    machineClock().sleepFor(5ms);
}

// Posts both clicks again as one burst with the click count, through the Hid tap and without
// sleeps. The first click, and the second press, have already been posted as single events by
// then.
void Nuvaricore_HID_DoubleClick(int clickState, int x, int y) {
    const os::PointF p{static_cast<double>(x), static_cast<double>(y)};
    for (EventType type : {EventType::LeftMouseDown, EventType::LeftMouseUp, EventType::LeftMouseDown,
                           EventType::LeftMouseUp, EventType::LeftMouseUp, EventType::LeftMouseUp})
        input().postMouse(EventTap::Hid, type, p, MouseButton::Left, clickState);
}

// Left wins when both are 1. Besides choosing the state, a right press without left cancels a
// pending double click, so this must run before ClickPending is tested.
uint16_t buttonState(uint8_t left, uint8_t right) {
    uint16_t state = 0;
    if (left == 1) {
        state = 1;
    } else if (right == 1) {
        state = 2;
        g_hid.ClickPending = 0;
    }
    if ((left > 1 || right > 1) && state != 1 && state != 2) {
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_TRACE, 0, "정의되지 않은 마우스 상태입니다.");
        state = 0;
    }
    return state;
}

// False until a first left release has been recorded.
bool withinDoubleClickTime(os::Clock::TimePoint now) {
    return g_hid.LastReleaseTime && now - *g_hid.LastReleaseTime <= kDoubleClickWindow;
}

void rightButton(uint8_t right, int x, int y) {
    if (right == 1) {
        Nuvaricore_HID_CreateMouseEvent(EventType::MouseMoved, x, y);
        Nuvaricore_HID_CreateMouseEvent(EventType::RightMouseDown, x, y);
        // Needed when a report goes straight from left to right: firstRelease has just set
        // ClickPending for the left button, and the right press must cancel it.
        g_hid.ClickPending = 0;
    } else if (right == 0 && g_hid.LastMouseButton == 2) {
        Nuvaricore_HID_CreateMouseEvent(EventType::RightMouseUp, x, y);
    }
}

// A left release that is not the second click of a double click.
void firstRelease(os::Clock::TimePoint now, int x, int y) {
    // A report with left up also gets here when only the right button changed; then there is no
    // left release to post or remember.
    if (g_hid.LastMouseButton != 1) return;
    // The time is the one read before the sleeps, so they count against the window: this release
    // sleeps 55 ms and the next press 15 ms, leaving about 40 of the 110 ms for the user.
    g_hid.LastReleaseTime = now;
    Nuvaricore_HID_CreateMouseEvent(EventType::LeftMouseUp, x, y);
    Nuvaricore_HID_CreateMouseEvent(EventType::MouseMoved, x, y);
    g_hid.ClickPending = 1;
}

void leftPress(int x, int y) {
    Nuvaricore_HID_CreateMouseEvent(EventType::MouseMoved, x, y);
    Nuvaricore_HID_CreateMouseEvent(EventType::LeftMouseDown, x, y);
}

}  // namespace

// Forgets what was held without posting any key-up or button-up, so held input has to be released
// beforehand. The old release time stays, but has no effect while ClickPending is 0.
long NuvariCore_HID_Init() {
    std::lock_guard<std::mutex> g(g_hidLock);
    g_hid.LastMouseX = 0;
    g_hid.LastMouseY = 0;
    g_hid.LastMouseButton = 0;
    g_hid.ClickPending = 0;
    g_hid.PrevKeys.fill(kHidNoKey);
    g_hid.PrevModifiers = {};
    NV_TRACE(DBG_AREA_HID, DBG_LEVEL_TRACE, 1, "hid init");
    return 0;
}

HidInputState NuvariCore_HID_State() {
    std::lock_guard<std::mutex> g(g_hidLock);
    return g_hid;
}

uint8_t NuvariCore_HID_KeyCode(uint8_t usage) {
    // The subtraction wraps in eight bits, so one upper check covers both ends: usage 0 becomes
    // 252 and usage 104 becomes 100, both beyond the table.
    const uint8_t index = static_cast<uint8_t>(usage - 4);
    return index > 99 ? kHidNoKey : kKeyCodes[index];
}

// The split is at 150, not at the usual 127 of a signed byte: 150 stays 150, 151 becomes -105 and
// 255 becomes -1.
int NuvariCore_HID_RelativeDelta(uint8_t value) { return value <= 150 ? value : value - 256; }

void NuvariCore_HID_Keyboard_Input(__KEYBOARD_INPUT& report, HidOwner owner) {
    NuvariCore_Mac_KeyInput(report, owner);
}

void NuvariCore_Mac_KeyInput(__KEYBOARD_INPUT& report, HidOwner owner) {
    std::lock_guard<std::mutex> g(g_hidLock);
    keyInputLocked(report, owner);
}

// Compares in the report's own units, before any scaling, and accepts the far edge itself.
bool NuvariCore_HID_IsOnDisplay(const HidDisplay& display, const __AP_MOUSE_INPUT& report) {
    return report.x_pos <= display.Width && report.y_pos <= display.Height;
}

void NuvariCore_HID_AP_Mouse(const HidDisplay* display, const HidScreens& screens, const __AP_MOUSE_INPUT& report,
                             HidOwner owner) {
    std::lock_guard<std::mutex> g(g_hidLock);
    // A report refused here or by the checks below changes nothing: the stored position, the held
    // button and its owner stay as they were.
    if (!display) {
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_WARN, 1, "dispInfo is null.");
        return;
    }
    if (display->MonitorIndex == kHidWholeDesktopIndex) {
        if (report.x_pos > screens.TotalWidth || report.y_pos > screens.TotalHeight) {
            NV_TRACE(DBG_AREA_HID, DBG_LEVEL_WARN, 1,
                     "Unmatched position. Global.SystemInfo.TotalWidth : %d, Global.SystemInfo.TotalHeight : %d, "
                     "InputData->x_pos : %d, InputData->y_pos : %d",
                     screens.TotalWidth, screens.TotalHeight, report.x_pos, report.y_pos);
            return;
        }
    } else if (report.x_pos > display->Width || report.y_pos > display->Height) {
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_WARN, 1,
                 "Unmatched position. DispInfo->Width : %d, DispInfo->Height : %d, InputData->x_pos : %d, "
                 "InputData->y_pos : %d",
                 display->Width, display->Height, report.x_pos, report.y_pos);
        return;
    }
    int x = report.x_pos;
    int y = report.y_pos;
    // The bounds above were in pixels, so the division has to follow them: with scale 2, pixel
    // 2879 becomes point 1439.
    if (display->BackingScale >= 2) {  // pixels become points
        x /= display->BackingScale;
        y /= display->BackingScale;
    }
    if (x > 60000)
        x = 0;
    else if (x > display->Width)
        x = display->Width;
    if (y > 60000)
        y = 0;
    else if (y > display->Height)
        y = display->Height;
    // The origin is added last, as the limits above are relative to the display.
    x += display->PositionX;
    y += display->PositionY;

    const uint16_t state = buttonState(report.left, report.right);
    if (state == g_hid.LastMouseButton) {
        if (x == g_hid.LastMouseX && y == g_hid.LastMouseY) {
            // A repeated report posts nothing but ends a pending double click. A left drag leaves
            // it pending, so a slightly shaky second click still counts.
            g_hid.ClickPending = 0;
        } else if (report.left == 1) {
            Nuvaricore_HID_CreateMouseEvent(EventType::LeftMouseDragged, x, y);
        } else if (report.right == 1) {
            Nuvaricore_HID_CreateMouseEvent(EventType::RightMouseDragged, x, y);
        } else {
            Nuvaricore_HID_CreateMouseEvent(EventType::MouseMoved, x, y);
            g_hid.ClickPending = 0;
        }
    } else {
        if (report.left == 0) {
            const auto now = machineClock().now();
            if (g_hid.ClickPending == 1 && withinDoubleClickTime(now) &&
                std::abs(x - g_hid.LastReleaseX) <= kDoubleClickDistance &&
                std::abs(y - g_hid.LastReleaseY) <= kDoubleClickDistance) {
                NV_TRACE(DBG_AREA_HID, DBG_LEVEL_INFO, 0, "더블클릭. cx = %d, bx = %d", x, g_hid.LastReleaseX);
                Nuvaricore_HID_DoubleClick(2, x, y);
                g_hid.ClickPending = 0;
            } else {
                firstRelease(now, x, y);
            }
            // Stored after the comparison above, which needs the previous release point.
            g_hid.LastReleaseX = x;
            g_hid.LastReleaseY = y;
        } else if (report.left == 1) {
            leftPress(x, y);
        }
        rightButton(report.right, x, y);
    }
    // Stored last, since the helpers above compare with the old button state.
    g_hid.LastMouseX = x;
    g_hid.LastMouseY = y;
    g_hid.LastMouseButton = state;
    g_hid.ButtonOwner = owner;
}

HidRelativeMove NuvariCore_HID_RelativeMove(const __RP_MOUSE_INPUT& report) {
    return {report.left, report.right, NuvariCore_HID_RelativeDelta(report.dx),
            NuvariCore_HID_RelativeDelta(report.dy), report.wheel, {}};
}

void NuvariCore_HID_RP_Mouse(const HidScreens& screens, const __RP_MOUSE_INPUT& report) {
    NuvariCore_HID_RP_Mouse(screens, NuvariCore_HID_RelativeMove(report));
}

void NuvariCore_HID_RP_Mouse(const HidScreens& screens, const HidRelativeMove& report, HidOwner owner) {
    std::lock_guard<std::mutex> g(g_hidLock);
    const auto onAScreen = [&](float fx, float fy) {
        return std::any_of(screens.DisplayList.begin(), screens.DisplayList.end(), [&](const HidDisplay& d) {
            if (d.MonitorIndex == kHidWholeDesktopIndex) return false;
            // Keeps a scale of 0 from dividing by zero. A display at origin 0, 2880 pixels wide
            // with scale 2, takes x above 0 and below 1440.
            const int scale = std::max(1, d.BackingScale);
            const float right = static_cast<float>(d.PositionX + d.Width / scale);
            const float bottom = static_cast<float>(d.PositionY + d.Height / scale);
            return fx > static_cast<float>(d.PositionX) && fx < right && fy > static_cast<float>(d.PositionY) &&
                   fy < bottom;
        });
    };
    // Each step from where the one before left the pointer (a posted point is
    // a whole one), as the moves would have gone one by one.
    const os::PointF here = input().pointerLocation();
    float fx = static_cast<float>(here.x);
    float fy = static_cast<float>(here.y);
    bool moved = false;
    const auto take = [&](const HidStep& step) {
        // Truncation goes toward zero, which shows when a step crosses the origin: from 0.6, steps
        // -1 and +2 give -0.4, then 0 + 2 = 2, where untruncated sums would end at 1.
        const float nx = (moved ? std::trunc(fx) : fx) + static_cast<float>(step.dx);
        const float ny = (moved ? std::trunc(fy) : fy) + static_cast<float>(step.dy);
        // A refused step is skipped whole, both axes, and the next starts from the last accepted
        // point: at x = 5 with the edge at 0, -10 is dropped and a following -3 gives 2.
        if (!onAScreen(nx, ny)) return;
        fx = nx;
        fy = ny;
        moved = true;
    };
    take({report.dx, report.dy});
    for (const HidStep& step : report.later) take(step);
    // Without an accepted step the whole report is dropped, its buttons and wheel included.
    if (!moved) {
        NV_TRACE(DBG_AREA_HID, DBG_LEVEL_TRACE, 0, "Wrong mouse point.");
        return;
    }
    const int x = static_cast<int>(fx);
    const int y = static_cast<int>(fy);

    const uint16_t state = buttonState(report.left, report.right);
    if (state == g_hid.LastMouseButton) {
        if ((x == g_hid.LastMouseX && y == g_hid.LastMouseY) || (report.left != 1 && report.right != 1)) {
            Nuvaricore_HID_CreateMouseEvent(EventType::MouseMoved, x, y);
            machineClock().sleepFor(2ms);
        } else if (report.left == 1) {
            Nuvaricore_HID_CreateMouseEvent(EventType::LeftMouseDragged, x, y);
        } else {
            Nuvaricore_HID_CreateMouseEvent(EventType::RightMouseDragged, x, y);
        }
        // Unlike the absolute rule, a drag also ends the pending double click here.
        g_hid.ClickPending = 0;
    } else {
        if (report.left == 0) {
            const auto now = machineClock().now();
            if (g_hid.ClickPending == 1 && withinDoubleClickTime(now)) {
                Nuvaricore_HID_DoubleClick(2, x, y);
                g_hid.ClickPending = 0;
            } else {
                firstRelease(now, x, y);
            }
        } else if (report.left == 1) {
            leftPress(x, y);
        }
        rightButton(report.right, x, y);
    }
    if (report.wheel != 0) input().postScroll(EventTap::Hid, report.wheel, 0);
    g_hid.LastMouseX = x;
    g_hid.LastMouseY = y;
    g_hid.LastMouseButton = state;
    g_hid.ButtonOwner = owner;
}

HidDisplay NuvariCore_HID_Display(const _DISP_INFO& entry) {
    return {entry.MonitorIndex, entry.PositionX, entry.PositionY, entry.Width, entry.Height, entry.BackingScale};
}

HidScreens NuvariCore_HID_Screens() {
    HidScreens screens;
    screens.TotalWidth = SystemInfo.TotalWidth;
    screens.TotalHeight = SystemInfo.TotalHeight;
    // Null entries are skipped, and the rest copied by value, so the pointer rules work on a
    // snapshot.
    for (const auto& entry : NuvariCore_Display_CopyList())
        if (entry) screens.DisplayList.push_back(NuvariCore_HID_Display(*entry));
    return screens;
}

void NuvariCore_HID_AP_Mouse(const std::shared_ptr<_DISP_INFO>& display, const __AP_MOUSE_INPUT& report) {
    const HidDisplay shown = display ? NuvariCore_HID_Display(*display) : HidDisplay{};
    // A missing display is passed on as null, for the call to trace and ignore.
    NuvariCore_HID_AP_Mouse(display ? &shown : nullptr, NuvariCore_HID_Screens(), report);
}

void NuvariCore_HID_RP_Mouse(const std::shared_ptr<_DISP_INFO>&, const __RP_MOUSE_INPUT& report) {
    NuvariCore_HID_RP_Mouse(NuvariCore_HID_Screens(), report);
}

void NuvariCore_HID_ReleaseAll() {
    // One hold of the lock covers keys and button, so no report can press something between the
    // two.
    std::lock_guard<std::mutex> g(g_hidLock);
    releaseKeysLocked();
    releaseButtonLocked();
}

void NuvariCore_HID_ReleaseHeldBy(HidOwner owner) {
    std::lock_guard<std::mutex> g(g_hidLock);
    // Keys and button are judged separately, as different sessions may have taken over each.
    if (g_hid.KeysOwner == owner) releaseKeysLocked();
    if (g_hid.ButtonOwner == owner) releaseButtonLocked();
}

void NuvariCore_HID_SendNotification(uint32_t a, uint32_t b, uint32_t c) {
    KeyStateNoticeInfo notice;
    notice.flags[0] = a == 1;
    notice.flags[1] = b == 1;
    notice.flags[2] = c == 1;
    std::vector<std::shared_ptr<_CLIENT_CONTEXT>> sessions;
    {
        // Only the copying happens under the list lock; the shared pointers keep the sessions
        // alive while the notices are queued.
        std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
        sessions = Global.Clients.ClientContextList;
    }
    for (const auto& session : sessions) {
        if (!session || session->ClientState != CLIENT_STATE_CONNECTED) continue;  // tested once, no waiting
        // Built anew for each session, because the send takes the packet over.
        ByteBuffer packet = makeRecordPacket(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_SRV_KEY_CHANGED, notice);
        if (!packet) {
            NV_TRACE(DBG_AREA_HID, DBG_LEVEL_ERR, 1, "noti header allocation failed.");
            return;
        }
        // Queued behind the START's answer, not waited for: a START handled on
        // a thread of its own holds the packet lock, and the loop that writes
        // the notice may be waiting for that lock with the device's next request.
        if (NuvariCore_Socket_SendPacket_Async(session, NuvariCore_Socket_ControlConnection(*session), std::move(packet)) !=
            0)
            NV_TRACE(DBG_AREA_HID, DBG_LEVEL_WARN, 1, "NuvariCore_Socket_SendPacket_Sync failed.");
    }
}
