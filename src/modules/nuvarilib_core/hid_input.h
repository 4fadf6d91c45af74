// The device's keyboard and pointer reports turned into the Mac's input events,
// and the key-state notice to the devices. One pointer state and one keyboard
// state serve every device (at most one is connected at a time). The reports
// arrive decoded from their wire records (protocol.h); the displays are
// described by what the pointer rules need of a display entry.
//
// What is held down belongs to whoever pressed it: the keys to the owner of
// the last keyboard report, the button to the owner of the last pointer report
// (each report of one owner takes over, or lets go of, what was held before
// it). A session's end lets go only of what its own reports hold, never of
// what the next session pressed since.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "os/clock.h"
#include "os/input.h"
#include "protocol.h"

// What the pointer rules need of a display-list entry: origin in global points,
// size in pixels (points for the whole-desktop entry, index 100).
struct HidDisplay {
    uint16_t MonitorIndex = 0;
    int32_t PositionX = 0;
    int32_t PositionY = 0;
    uint16_t Width = 0;
    uint16_t Height = 0;
    int32_t BackingScale = 1;
};

// The display list with the whole desktop's size in points.
struct HidScreens {
    uint16_t TotalWidth = 0;
    uint16_t TotalHeight = 0;
    std::vector<HidDisplay> DisplayList;
};

struct _DISP_INFO;

// What the pointer rules read of a display-list entry (its geometry is fixed
// once it is listed), and of the engine's display list as it stands.
HidDisplay NuvariCore_HID_Display(const _DISP_INFO& entry);
HidScreens NuvariCore_HID_Screens();

constexpr uint8_t kHidNoKey = 200;
constexpr uint16_t kHidWholeDesktopIndex = 100;

// Each modifier by its name, so a comparison with the previous report can never
// mix up two of them.
struct HidModifiers {
    uint8_t ctrl = 0;
    uint8_t shift = 0;
    uint8_t option = 0;
    uint8_t command = 0;
    bool operator==(const HidModifiers&) const = default;
};

// Who a report comes from: each session's input has an owner of its own.
using HidOwner = uint64_t;
constexpr HidOwner kHidNobody = 0;

struct HidInputState {
    int32_t LastMouseX = 0;  // global points of the last pointer report handled
    int32_t LastMouseY = 0;
    uint16_t LastMouseButton = 0;  // 0 none, 1 left, 2 right
    uint16_t ClickPending = 0;     // 1 after a left release that may begin a double click
    int32_t LastReleaseX = 0;
    int32_t LastReleaseY = 0;
    std::optional<os::Clock::TimePoint> LastReleaseTime;
    std::array<uint8_t, 6> PrevKeys{kHidNoKey, kHidNoKey, kHidNoKey, kHidNoKey, kHidNoKey, kHidNoKey};  // key codes
    HidModifiers PrevModifiers;
    // Whose reports hold the keys and the button.
    HidOwner KeysOwner = kHidNobody;
    HidOwner ButtonOwner = kHidNobody;
};

long NuvariCore_HID_Init();
HidInputState NuvariCore_HID_State();

// The Mac key code of a keyboard usage, kHidNoKey for none.
uint8_t NuvariCore_HID_KeyCode(uint8_t usage);
// A relative report's movement byte as points.
int NuvariCore_HID_RelativeDelta(uint8_t value);

// One keyboard report; its keys are rewritten in place into key codes.
void NuvariCore_HID_Keyboard_Input(__KEYBOARD_INPUT& report, HidOwner owner = kHidNobody);
void NuvariCore_Mac_KeyInput(__KEYBOARD_INPUT& report, HidOwner owner = kHidNobody);

// One absolute report on the session's display (null when it has none).
void NuvariCore_HID_AP_Mouse(const HidDisplay* display, const HidScreens& screens, const __AP_MOUSE_INPUT& report,
                             HidOwner owner = kHidNobody);
// Whether the report's point lies on the display, as the absolute rule takes
// it (the whole-desktop entry's size is the desktop's); one that does not is
// ignored.
bool NuvariCore_HID_IsOnDisplay(const HidDisplay& display, const __AP_MOUSE_INPUT& report);

// One step of a relative movement, in points.
struct HidStep {
    int32_t dx = 0;
    int32_t dy = 0;
};
// A relative report with its movement in points: one report's, or the moves
// that waited together for their turn. Those keep their steps, so that the
// pointer ends where they, one by one, would have taken it: each step must
// land strictly inside one of the screens, or it is not taken.
struct HidRelativeMove {
    uint8_t left = 0;
    uint8_t right = 0;
    int32_t dx = 0;  // the first step
    int32_t dy = 0;
    int8_t wheel = 0;
    // The steps of the moves merged into it, in the order they came.
    std::vector<HidStep> later;
};
HidRelativeMove NuvariCore_HID_RelativeMove(const __RP_MOUSE_INPUT& report);

// One relative report; it must land strictly inside one of the screens.
void NuvariCore_HID_RP_Mouse(const HidScreens& screens, const __RP_MOUSE_INPUT& report);
void NuvariCore_HID_RP_Mouse(const HidScreens& screens, const HidRelativeMove& report, HidOwner owner = kHidNobody);

// The same on the engine's display list: the session's display (empty when it
// has none) and the list as it stands; the relative report does not use the
// display.
void NuvariCore_HID_AP_Mouse(const std::shared_ptr<_DISP_INFO>& display, const __AP_MOUSE_INPUT& report);
void NuvariCore_HID_RP_Mouse(const std::shared_ptr<_DISP_INFO>& display, const __RP_MOUSE_INPUT& report);

// Lets go of every key, modifier and button the devices still hold, so a
// device that goes away mid-press leaves nothing pressed on the Mac.
void NuvariCore_HID_ReleaseAll();
// Lets go of what the owner's reports hold, and of nothing another owner's
// reports took over since.
void NuvariCore_HID_ReleaseHeldBy(HidOwner owner);

// The key-state notice (NOTIFICATION/SRV_KEY_CHANGED, each flag 1 when its
// argument is 1, else 0) queued on the control connection of every started
// session, without waiting for its write; a send that cannot be queued is
// traced and the next session still gets it.
void NuvariCore_HID_SendNotification(uint32_t a, uint32_t b, uint32_t c);
