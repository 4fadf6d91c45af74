// The device's keyboard and pointer reports, any bytes, through the decoders
// and the handlers, on two screens and the whole desktop. The handlers' waits
// run on a stepping clock, so no input takes real time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "hid_input.h"
#include "os/sim/sim_machine.h"
#include "support/stepping_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        os::sim::simMachine().setClock(std::make_shared<SteppingClock>());
        os::sim::simMachine().simInput().setScreenBounds(
            [] { return std::vector<os::sim::RectF>{{0, 0, 1920, 1080}, {-1440, 360, 1440, 900}}; });
        return true;
    }();
    (void)once;
    static const HidDisplay main{0, 0, 0, 1920, 1080, 1};
    static const HidDisplay retina{1, -1440, 360, 2880, 1800, 2};
    static const HidDisplay desktop{100, -1440, 0, 3360, 1260, 1};
    static const HidScreens screens{3360, 1260, {main, retina, desktop}};
    os::sim::simMachine().simInput().clearEvents();
    // Each record: a kind byte, then the payload up to the next record.
    std::span<const uint8_t> rest(data, size);
    while (!rest.empty()) {
        const uint8_t kind = rest[0] % 4;
        const size_t take = std::min<size_t>(rest.size() - 1, kind == 0 ? 10 : kind == 3 ? 5 : 6);
        const auto payload = rest.subspan(1, take);
        rest = rest.subspan(1 + take);
        if (kind == 0) {
            __KEYBOARD_INPUT k;
            if (decodeRecord(payload, k)) NuvariCore_HID_Keyboard_Input(k);
        } else if (kind == 3) {
            __RP_MOUSE_INPUT r;
            if (decodeRecord(payload, r)) NuvariCore_HID_RP_Mouse(screens, r);
        } else {
            __AP_MOUSE_INPUT a;
            const HidDisplay* display = kind == 1 ? &retina : &desktop;
            if (decodeRecord(payload, a)) NuvariCore_HID_AP_Mouse(display, screens, a);
        }
    }
    NuvariCore_HID_ReleaseAll();
    return 0;
}
