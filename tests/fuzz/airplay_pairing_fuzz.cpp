// Pairing bodies come from the sender: a script of pair-setup and pair-verify
// bodies, each led by a byte that picks the request and one that gives its length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "airplay_pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AirPlayPairing pairing;
    size_t at = 0;
    for (int step = 0; step < 16 && at + 2 <= size; ++step) {
        const uint8_t kind = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        const std::vector<uint8_t> body(data + at, data + at + length);
        at += length;
        if (kind & 1)
            pairing.pair_verify(kind & 2 ? nullptr : &body);
        else
            pairing.pair_setup(kind & 2 ? nullptr : &body);
    }
    return 0;
}
