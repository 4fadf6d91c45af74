// Announces the receiver through the system layer as the simulated Mac does
// with the host's Avahi daemon, for the check against a private daemon:
//   dnssd_probe PORT [MAC]
// prints "registered" (or "refused <error>"), holds the announcement until
// standard input closes, then withdraws it and prints "withdrawn".
#include <cstdio>
#include <iostream>
#include <string>

#include "airplay_announcement.h"
#include "os/sim/sim_machine.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dnssd_probe PORT [MAC]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "dnssd_probe: bad port %s\n", argv[1]);
        return 2;
    }
    auto& sim = os::sim::simMachine();
    sim.configure("dns_sd", "avahi");
    os::DnsServiceAnnouncement service;
    service.name = kAirPlayDisplayName;
    service.type = kAirPlayServiceType;
    service.interfaceIndex = os::kDnsServiceInterfaceIndexLocalOnly;
    service.port = static_cast<uint16_t>(port);
    service.txt = airplay_txt_record(argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt);
    int32_t error = 0;
    auto registration = sim.dnsServiceDiscovery().registerService(service, error);
    if (!registration) {
        std::printf("refused %d\n", error);
        return 1;
    }
    std::printf("registered\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    registration.reset();
    std::printf("withdrawn\n");
    return 0;
}
