// The bytes a USB-linked device writes on its control port, cut into
// connection requests in pieces of any size, as the receives deliver them.
#include <cstddef>
#include <cstdint>

#include "nuvari_usb/usb_control_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MirvelPacketReader ring;
    if (!ring.setCapacity(4096)) return 0;
    size_t at = 0;
    while (at < size) {
        // The first byte of each piece says how long the piece is.
        const size_t piece = std::min<size_t>(size - at, 1 + data[at] % 64);
        if (!ring.push(data + at, piece)) ring.clear();
        at += piece;
        UsbConnectionRequest request;
        for (;;) {
            const size_t before = ring.size();
            const ControlCut cut = NuvariCore_USBC_CutRequest(ring, request);
            if (cut == ControlCut::NeedMore) break;
            if (cut == ControlCut::Fatal) {
                if (ring.size() != before) __builtin_trap();
                ring.clear();
                break;
            }
            if (ring.size() >= before) __builtin_trap();
            (void)NuvariCore_USBC_IsAcceptableRequest(request);
        }
    }
    return 0;
}
