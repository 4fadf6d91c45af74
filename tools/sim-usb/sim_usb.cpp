// sim-usb: plugs a USB device into the simulated Mac of the application that
// runs under the same settings and environment, pulls one out, or lists them.
#include <cstdio>
#include <string>
#include <vector>

#include "os/sim/sim_machine.h"
#include "os/sim/sim_usb_sources.h"

namespace {

const char* const kUsage = R"(usage: sim-usb attach NAME [INTERFACE...] | detach ID | list

attach  plugs in a device of that name with these interfaces (one named after
        the device when none is given) and prints "attached id=ID"
detach  pulls out a device plugged in with attach
list    prints the devices plugged in with attach
An Android device's adb interface is named "ADB Interface". Exit status 0
when the application did it, 1 when it refused, 2 when no application of
this user runs on the simulated Mac. --help prints this.
)";

}  // namespace

// Checks only the shape of the command line, then hands the words to the running application and
// turns its reply into output and an exit status.
int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Extra words are accepted only after attach, where they are interface names: "attach Pixel"
    // passes with two words, while "detach" without an ID or "list x" gets the usage on stderr and
    // status 2.
    const bool known = !words.empty() && ((words[0] == "attach" && words.size() >= 2) ||
                                          (words[0] == "detach" && words.size() == 2) ||
                                          (words[0] == "list" && words.size() == 1));
    if (!known) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string error;
    const auto answer =
        os::sim::usbPlugRequest(os::sim::simMachine().systemPath(os::sim::kUsbPlugSocket), words, &error);
    // An empty result means there is no reply to print, so the reason comes from error and stdout
    // stays empty for scripts that read it.
    if (!answer) {
        std::fprintf(stderr, "sim-usb: %s\n", error.c_str());
        return 2;
    }
    std::fputs(answer->c_str(), stdout);
    // rfind with position 0 can match only at the very start, so "error" further into a reply, say
    // in a listed device name, still gives 0. A refusal has already gone to stdout like any other
    // reply; only the status sets it apart.
    return answer->rfind("error", 0) == 0 ? 1 : 0;
}
