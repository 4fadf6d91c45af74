#include "start_report.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>

#include "nuvarilib_core/protocol.h"
#include "nuvarilib_core/status.h"

namespace {

constexpr const char* kVariable = "NUVARI_START_REPORT_FD";
int g_descriptor = -1;

std::string lastError() { return std::error_code(errno, std::generic_category()).message(); }

// Why a port cannot be bound as the engine binds it, or nothing when it can.
std::optional<std::string> bindFailure(int type, uint16_t port) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return lastError();
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (type == SOCK_DGRAM) ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    std::optional<std::string> why;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) why = lastError();
    ::close(s);
    return why;
}

}  // namespace

void takeStartReport() {
    const char* text = std::getenv(kVariable);
    if (!text) return;
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(text, &end, 10);
    // Standard input, output and error are the user's, never the report's.
    const bool usable = errno == 0 && end != text && *end == '\0' && fd > 2 && fd < 1024 &&
                        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0;
    ::unsetenv(kVariable);
    if (usable) g_descriptor = static_cast<int>(fd);
}

void sendStartReport(const std::string& line) {
    if (g_descriptor < 0) return;
    const std::string text = line + "\n";
    // A reader that has gone must not end the application: SIGPIPE stays
    // pending on this thread while it writes, and is then discarded.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(g_descriptor, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(g_descriptor);
    g_descriptor = -1;
}

std::string engineStartFailure(long result) {
    // The engine tells only that a bind failed, and its trace has no port
    // either. Its ports are fixed, and it has let them go again: the first, in
    // the order it takes them, that cannot be bound now is the one it could
    // not open.
    if (result == NUVARI_ERR_SOCKET_BIND) {
        for (uint16_t port = kFirstWifiDataPort; port <= kLastWifiDataPort; ++port)
            if (auto why = bindFailure(SOCK_STREAM, port))
                return "TCP port " + std::to_string(port) + " cannot be opened (" + *why + ")";
        if (auto why = bindFailure(SOCK_DGRAM, kDiscoveryPort))
            return "UDP port " + std::to_string(kDiscoveryPort) + " cannot be opened (" + *why + ")";
    }
    return "its engine failed with error " + std::to_string(result);
}
