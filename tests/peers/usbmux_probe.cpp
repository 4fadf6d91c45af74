// Speaks to a multiplexing service through the engine's own client, for the
// check against the real daemon:
//   usbmux_probe ROOT
// with the simulated Mac's files under ROOT (whose var/run leads to the
// daemon's folder). Prints "listen N" (the result of a Listen), then
// "connect N" (the engine's result of a Connect to device 5, which no daemon
// without devices has). Exits 0 when both exchanges took place.
#include <cstdio>
#include <memory>

#include <unistd.h>

#include "connection.h"
#include "nuvari_usb/usbmux_link.h"
#include "os/sim/sim_machine.h"

namespace {

std::shared_ptr<_CLIENT_TCP_CONNECTION> connected() {
    std::shared_ptr<_CLIENT_TCP_CONNECTION> connection;
    if (NuvariCore_iTunes_MuxdConnectionNew(connection, false) < 0) return nullptr;
    boost::system::error_code ec;
    if (!NuvariCore_iTunes_MuxdConnect(connection, ec)) {
        std::fprintf(stderr, "usbmux_probe: connect: %s\n", ec.message().c_str());
        return nullptr;
    }
    return connection;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: usbmux_probe ROOT\n");
        return 2;
    }
    os::sim::simMachine().configure("system_root", argv[1]);
    const auto listen = connected();
    if (!listen) return 1;
    const auto message = MuxdMessage(MuxdListenBody());
    const int fd = listen->stream.pClientSocket->socket.native_handle();
    if (::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) return 1;
    // The answer to a Listen is a Result too; read as the Connect's answer is.
    const long listened = MuxdReadConnectAnswer([fd](uint8_t* into, size_t most) -> long { return ::read(fd, into, most); });
    std::printf("listen %ld\n", listened);

    const auto forward = connected();
    if (!forward) return 1;
    std::printf("connect %ld\n", NuvariCore_iTunes_SetForwarding(nullptr, forward, "5", 5110));
    return 0;
}
