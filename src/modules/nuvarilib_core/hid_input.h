// The device's keyboard and pointer reports turned into the Mac's input events.
// One pointer state and one keyboard state serve every device (at most one is
// connected at a time). The reports arrive decoded from their wire records; the
// displays are described by what the pointer rules need of a display entry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "os/clock.h"
#include "os/input.h"

// A full report of what is held down now: 1 for a held modifier, and up to six
// keys as USB HID keyboard usages (page 7); 0 is an empty slot.
struct HidKeyboardReport {
    uint8_t ctrl = 0;
    uint8_t shift = 0;
    uint8_t option = 0;
    uint8_t command = 0;
    std::array<uint8_t, 6> keys{};
};

// A point on the shown display: pixels of that display, or points of the whole
// desktop for a session that shows the whole desktop; y from the top.
struct HidAbsoluteMouseReport {
    uint8_t left = 0;
    uint8_t right = 0;
    uint16_t x_pos = 0;
    uint16_t y_pos = 0;
};

// A movement in points (0 to 150 as they are, 151 to 255 the value less 256)
// and a scroll in lines.
struct HidRelativeMouseReport {
    uint8_t left = 0;
    uint8_t right = 0;
    uint8_t dx = 0;
    uint8_t dy = 0;
    int8_t wheel = 0;
};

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

// The wire records' sizes: DATA/KEYBOARD_INPUT, DATA/AP_MOUSE_INPUT, DATA/RP_MOUSE_INPUT.
constexpr size_t kKeyboardInputSize = 10;
constexpr size_t kApMouseInputSize = 6;
constexpr size_t kRpMouseInputSize = 5;

// The reports from their little-endian wire records; false (nothing read)
// for a payload shorter than its record. Longer payloads are read up to the record.
bool NuvariCore_HID_DecodeKeyboard(std::span<const uint8_t> payload, HidKeyboardReport& report);
bool NuvariCore_HID_DecodeApMouse(std::span<const uint8_t> payload, HidAbsoluteMouseReport& report);
bool NuvariCore_HID_DecodeRpMouse(std::span<const uint8_t> payload, HidRelativeMouseReport& report);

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
};

long NuvariCore_HID_Init();
HidInputState NuvariCore_HID_State();

// The Mac key code of a keyboard usage, kHidNoKey for none.
uint8_t NuvariCore_HID_KeyCode(uint8_t usage);
// A relative report's movement byte as points.
int NuvariCore_HID_RelativeDelta(uint8_t value);

// One keyboard report; its keys are rewritten in place into key codes.
void NuvariCore_HID_Keyboard_Input(HidKeyboardReport& report);
void NuvariCore_Mac_KeyInput(HidKeyboardReport& report);

// One absolute report on the session's display (null when it has none).
void NuvariCore_HID_AP_Mouse(const HidDisplay* display, const HidScreens& screens,
                             const HidAbsoluteMouseReport& report);
// One relative report; it must land strictly inside one of the screens.
void NuvariCore_HID_RP_Mouse(const HidScreens& screens, const HidRelativeMouseReport& report);

// Lets go of every key, modifier and button the devices still hold, so a
// device that goes away mid-press leaves nothing pressed on the Mac.
void NuvariCore_HID_ReleaseAll();

// The 14-byte NOTIFICATION/SRV_KEY_CHANGED packet: each flag 1 when its
// argument is 1, else 0.
constexpr size_t kHidKeyStateNoticeSize = 14;
std::array<uint8_t, kHidKeyStateNoticeSize> NuvariCore_HID_KeyStateNotice(uint32_t a, uint32_t b, uint32_t c);

