// sim-keychain: one item of the simulated Mac's secret store (the one the
// application uses under the same settings and environment) from the shell.
#include <cstdio>
#include <vector>
#include <string>

#include "os/sim/sim_machine.h"

namespace {

// Performs one read, write or removal on the simulated machine's secret store and turns the
// outcome into an exit status. After each operation main first prints any problem the store has
// noted, then handles the result. A failed write or removal falls through to the shared error
// message at the end.
const char* const kUsage = R"(usage: sim-keychain get NAME | set NAME | delete NAME

get     prints the item's value on standard output, nothing for an empty one
        (a code the application cleared); exit 1 when there is no such item
set     stores standard input (up to 64 KiB) as the item's value, without a
        final newline (echo 4321 | sim-keychain set NAME stores 4321)
delete  removes the item; success also when there was none
Failures of the store exit 2 with the reason on standard error; a damaged
keychain file is moved aside, as standard error says, and the keychain starts
empty. A value is never printed anywhere but by get. --help prints this.
)";

// Limits what set holds in memory, since its input may be a pipe of unknown length.
constexpr size_t kMaxValue = 64 * 1024;

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string verb = argv[1];
    const std::string name = argv[2];
    auto& store = os::sim::simMachine().secrets();
    std::string error;
    // Called after each store operation, even a successful one, because a problem can be noted
    // although the operation itself worked.
    const auto sayWhatTheStoreDid = [&store] {
        if (const std::string problem = store.takeProblem(); !problem.empty())
            std::fprintf(stderr, "sim-keychain: %s\n", problem.c_str());
    };
    if (verb == "get") {
        auto found = store.read(name);
        sayWhatTheStoreDid();
        // Silent, with a status of its own, so a script can tell a missing item from a failure.
        if (found.status == os::SecretStore::Status::NotFound) return 1;
        if (found.status == os::SecretStore::Status::Failed) {
            std::fprintf(stderr, "sim-keychain: %s\n", found.error.c_str());
            return 2;
        }
        // Written by length, so zero bytes in the value survive and no newline is added.
        std::fwrite(found.value.data(), 1, found.value.size(), stdout);
        // The flush brings out write errors, such as a full disk, while they can still change the
        // status.
        return std::fflush(stdout) == 0 ? 0 : 2;
    }
    if (verb == "set") {
        std::string value;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
            // Checked before appending and before the store is touched, so input that is too long
            // leaves the old item as it was.
            if (value.size() + n > kMaxValue) {
                std::fputs("sim-keychain: the value is longer than 64 KiB\n", stderr);
                return 2;
            }
            value.append(buffer, n);
        }
        // As tools that take a secret from a pipe: the newline that ends what
        // echo or a terminal gives is not part of it.
        if (!value.empty() && value.back() == '\n') value.pop_back();
        const bool written = store.write(name, std::vector<uint8_t>(value.begin(), value.end()), &error);
        sayWhatTheStoreDid();
        if (written) return 0;
    } else if (verb == "delete") {
        const bool removed = store.remove(name, &error);
        sayWhatTheStoreDid();
        if (removed) return 0;
    } else {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::fprintf(stderr, "sim-keychain: %s\n", error.c_str());
    return 2;
}
