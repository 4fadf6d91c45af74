// The multiplexing service's stream: headers, garbage and property-list bodies
// arrive in receives of any size; every message found is read as the engine
// reads it, and the same bytes are read once more as a Connect answer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nuvari_usb/usbmux_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boost::circular_buffer<uint8_t> ring(4096);
    const auto read = [](const _USBMUXD_HEADER& header, std::vector<uint8_t>&& body) {
        uint32_t status = 0;
        _USB_INFO info;
        GetDeviceListFromxml(reinterpret_cast<const char*>(body.data()), static_cast<uint32_t>(body.size()), status, info);
        MuxdConnectResult(header, body.data(), body.size());
        MuxdConnectBody(info.USBDeviceID, 5110);
    };
    // The first byte picks the receive size, so splits land everywhere.
    const size_t step = size ? 1 + data[0] % 64 : 1;
    for (size_t offset = size ? 1 : 0; offset < size; offset += step)
        MuxdTakeMessages(ring, data + offset, std::min(step, size - offset), read);

    size_t offset = 0;
    MuxdReadConnectAnswer([&](uint8_t* into, size_t most) -> long {
        const size_t n = std::min(most, size - offset);
        if (n == 0) return -1;
        std::copy_n(data + offset, n, into);
        offset += n;
        return static_cast<long>(n);
    });
    return 0;
}
