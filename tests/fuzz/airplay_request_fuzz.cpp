// The control connection's requests come from whatever connects to the port:
// the framer cuts the bytes (split at a point the input chooses), every framed
// request is parsed, traced and, for property-list bodies, decoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "airplay_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t split = data[0] % (size);  // where the first read ends
    AirPlayRequestFramer framer;
    std::vector<uint8_t> request;
    std::string why;
    const size_t parts[][2] = {{1, split}, {1 + split, size - 1 - split}};
    for (const auto& part : parts) {
        if (part[1] == 0) continue;
        framer.append(data + part[0], part[1]);
        for (int guard = 0; guard < 10000; ++guard) {
            const auto result = framer.next(request, why);
            if (result != AirPlayRequestFramer::Result::Request) break;
            if (auto parsed = create_dict_from_packet(request.data(), request.size())) {
                (void)parsed->describe();
                (void)parsed->cseq();
            }
        }
    }
    // The parser alone, on bytes no framer vetted.
    if (auto parsed = create_dict_from_packet(data + 1, size - 1)) (void)parsed->describe();
    return 0;
}
