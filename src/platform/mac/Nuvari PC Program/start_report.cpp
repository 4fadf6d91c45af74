#include "start_report.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

constexpr const char* kVariable = "NUVARI_START_REPORT_FD";
int g_descriptor = -1;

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
