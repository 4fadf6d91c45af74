// Talking to the virtual display driver from a test: connections through the
// simulated Mac's IOKit, method calls with their results and outputs, and the
// driver's kernel objects.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "os/kernel/kernel.h"
#include "os/sim/sim_machine.h"
#include "platform/mac/zkvdisp/zkvdisp_protocol.h"

// The bytes a driver call gave back with its status. number() reads them as a host-order u32 only
// when there are exactly 4, and gives 0 for any other size, so check status before trusting the
// value.
struct MethodResult {
    os::IOKitReturn status;
    std::vector<uint8_t> output;
    uint32_t number() const {
        uint32_t v = 0;
        if (output.size() == 4) std::memcpy(&v, output.data(), 4);
        return v;
    }
};

// Gives 0 both when no service matches and when the open leaves connection as it was. The service
// handle is needed only for the open, so it is released here on either outcome of that call.
inline os::IOObjectHandle openDriver(uint32_t task = os::machine().ioKit().currentTask()) {
    auto& io = os::machine().ioKit();
    const os::IOObjectHandle service = io.matchingService(ZKVDISP_SERVICE_CLASS);
    if (!service) return 0;
    os::IOObjectHandle connection = 0;
    io.open(service, task, 0, &connection);
    io.release(service);
    return connection;
}

inline MethodResult callDriver(os::IOObjectHandle connection, uint32_t selector, std::vector<uint64_t> scalars = {},
                               size_t outputSize = 0) {
    MethodResult r;
    // The 0xAB fill makes bytes the driver never wrote stand out from real zeros.
    r.output.assign(outputSize, 0xAB);
    size_t size = outputSize;
    r.status =
        os::machine().ioKit().callMethod(connection, selector, scalars.data(), static_cast<uint32_t>(scalars.size()),
                                         nullptr, 0, nullptr, nullptr, outputSize ? r.output.data() : nullptr, &size);
    // After a failure the buffer keeps its full length: an untouched 4-byte output then reads as
    // 0xABABABAB.
    if (r.status == os::kIOKitSuccess) r.output.resize(size);
    return r;
}

// Asks for 4 output bytes because number() accepts no other length.
inline uint32_t displayState(os::IOObjectHandle connection) {
    return callDriver(connection, kZKVDispCheckFramebufferState, {}, 4).number();
}

// The driver's framebuffer, retained; null when there is none.
inline IOFramebuffer* copyFramebuffer() {
    return OSDynamicCast(IOFramebuffer, IOService::copyMatchingService("zkvdispfb"));
}

inline bool kernelLogHas(const std::string& text) {
    for (const auto& line : os::kernel::kernelLog().recent())
        if (line.find(text) != std::string::npos) return true;
    return false;
}
