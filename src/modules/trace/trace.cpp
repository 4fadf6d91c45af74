/*
 * Filters, formats and writes trace lines to the system log and to a pair of size-limited log
 * files. DbgOut tests the atomic settings without a lock, then builds the line in the shared
 * buffers under traceLock and passes it to the system log, to WriteLogToFileMac or to both.
 * DlSetDebugParameter2 opens the system log and replaces the settings that later calls read.
 * RepeatedFailureTrace writes nothing itself: it counts failures under its own mutex and tells its
 * caller when a line is due.
 */
#include "trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "os/machine.h"

// A zero area mask matches no call, so nothing is traced until DlSetDebugParameter2 sets one.
std::atomic<uint64_t> g_DebugArea{0};
std::atomic<uint64_t> g_DebugLevel{0};
std::atomic<uint64_t> g_LogFileDebugLevel{0};
std::atomic<uint64_t> g_LimitSize{0};
char g_ProjectName[kTraceTextSize];
char g_LogDir[kTraceTextSize];
char g_LogName[kTraceTextSize];

namespace {

constexpr size_t kBufferSize = 2048;
constexpr uint64_t kDefaultLimit = 0x1900000;  // 25 MiB

// Formatting and output are serialised by traceLock, so one message buffer and
// one line buffer serve every thread.
std::mutex traceLock;
char g_MessageBuffer[kBufferSize];
char g_LineBuffer[kBufferSize];

// A trace call made by code that runs under traceLock on the same thread (a
// helper that traces) would deadlock; such a line is dropped instead.
thread_local bool t_insideTrace = false;

// Held while the three setting texts are replaced; it is apart from traceLock because DbgOut does
// not read them.
std::mutex namesLock;

// Matches the whole value, not single bits: a call with area 0x3 passes a mask of 0x1 but is
// printed as UNKNOWN.
const char* areaName(uint64_t area) {
    switch (area) {
        case DBG_AREA_GENERAL: return "GENERAL";
        case DBG_AREA_AIR: return "AIR";
        case DBG_AREA_USB: return "USB";
        case DBG_AREA_ITUNES: return "ITUNES";
        case DBG_AREA_ADB: return "ADB";
        case DBG_AREA_CLIENT: return "CLIENT";
        case DBG_AREA_DISP: return "DISP";
        case DBG_AREA_CURSOR: return "CURSOR";
        case DBG_AREA_SOCKET: return "SOCKET";
        case DBG_AREA_HID: return "HID";
        case DBG_AREA_APPLICATION: return "APPLICATION";
        case DBG_AREA_SOUND: return "SOUND";
        case DBG_AREA_GOOGLE: return "GOOGLE";
        case DBG_AREA_SDK: return "SDK";
        case DBG_AREA_UI: return "UI";
        case DBG_AREA_ALL: return "ALL";
        default: return "UNKNOWN";
    }
}

const char* levelName(uint64_t level) {
    static const char* const names[] = {"NONE", "ERR", "WARN", "INFO", "TRACE", "VERB"};
    return level < 6 ? names[level] : "UNKNOWN";
}

// Opened for appending and created when missing, readable by its owner only
// (traces tell who connected from where); -1 on failure.
int openLog(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// A write may take only part of the text, so the loop goes on from the first unwritten byte. An
// interrupted call is repeated; after any other failure the rest of the line is dropped.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::optional<std::filesystem::path> applicationSupportFolder() { return os::machine().applicationSupportFolder(); }

std::filesystem::path NuvariLogFolder() {
    const auto base = applicationSupportFolder().value_or(os::machine().applicationFolder());
    return base / "Zelkora" / "NuvariCore";
}

void DlSetDebugParameter2(const char* project, const char* logDir, const char* logName, uint64_t area,
                          uint64_t consoleLevel, uint64_t fileLevel, uint64_t limit) {
    os::machine().systemLog().open("NUVARI");
    {
        std::lock_guard<std::mutex> g(namesLock);
        // Every call replaces all settings: no text is an empty one.
        std::snprintf(g_ProjectName, kTraceTextSize, "%s", project ? project : "");
        // A text longer than 4095 characters is cut, and the array stays zero-terminated.
        std::snprintf(g_LogDir, kTraceTextSize, "%s", logDir ? logDir : "");
        std::snprintf(g_LogName, kTraceTextSize, "%s", logName ? logName : "");
    }
    g_DebugArea = area;
    g_DebugLevel = consoleLevel;
    g_LogFileDebugLevel = fileLevel;
    g_LimitSize = limit == 0 ? kDefaultLimit : limit;
}

void DlCloseSystemLog() { os::machine().systemLog().close(); }

// Picks the first of the two files whose size is within the limit. The size is tested before the
// line is added, so a file can end up past the limit by one line: with a limit of 100 and sizes
// 100 and 0, this line still goes to file 0 and the next one to file 1.
void WriteLogToFileMac(const char* line, size_t length) {
    namespace fs = std::filesystem;
    // File system errors land in ec and are not thrown; if the folder cannot be made, the opens
    // below fail and the line is dropped.
    std::error_code ec;
    const fs::path folder = NuvariLogFolder();
    fs::create_directories(folder, ec);
    fs::remove(folder / "FENNIMAR.log", ec);

    const fs::path names[2] = {folder / "FENNIMAR-0.log", folder / "FENNIMAR-1.log"};
    // Both are opened before the choice, which also creates a missing one, so that each has a size
    // to compare.
    int fds[2] = {openLog(names[0]), openLog(names[1])};
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[0] >= 0) ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
        return;
    }
    struct stat st[2];
    const bool sized = ::fstat(fds[0], &st[0]) == 0 && ::fstat(fds[1], &st[1]) == 0;
    // Read once, so both files are measured against the same limit even if another thread changes
    // it meanwhile.
    const uint64_t limit = g_LimitSize.load();
    int use = -1;
    if (sized && static_cast<uint64_t>(st[0].st_size) <= limit) {
        use = fds[0];
        ::close(fds[1]);
    } else if (sized && static_cast<uint64_t>(st[1].st_size) <= limit) {
        use = fds[1];
        ::close(fds[0]);
    } else {
        ::close(fds[0]);
        ::close(fds[1]);
        // Both full: start again in the one written to longest ago.
        struct stat now[2];
        if (::stat(names[0].c_str(), &now[0]) != 0 || ::stat(names[1].c_str(), &now[1]) != 0) return;
        const auto mtime = [](const struct stat& s) {
            return static_cast<long double>(s.st_mtim.tv_sec) * 1e9L + s.st_mtim.tv_nsec;
        };
        // With equal times file 0 is taken.
        const int older = mtime(now[1]) < mtime(now[0]) ? 1 : 0;
        // Files are opened for appending and never truncated, so removing the old one first is
        // what makes it start empty.
        fs::remove(names[older], ec);
        use = openLog(names[older]);
        if (use < 0) return;
    }

    std::string text;
    // The additions take 27 bytes: two brackets, a 23-character time, a space and the line end.
    text.reserve(length + 32);
    text += '[';
    text += os::formatLocalTime(os::machine().clock().localNow());
    text += "] ";
    text.append(line, length);
    text += '\n';
    writeAll(use, text);
    ::close(use);
}

RepeatedFailureTrace::RepeatedFailureTrace(std::chrono::steady_clock::duration interval) : interval_(interval) {}

// With an interval of one minute, failures of one kind at 0, 10, 20 and 60 seconds return 1, 0, 0
// and 3: the last line stands for the two untold ones and itself. Another kind returns 1 at once,
// and the untold count of the former kind is dropped.
uint64_t RepeatedFailureTrace::failed(std::string_view kind) {
    const auto now = os::machine().clock().now();
    std::lock_guard<std::mutex> g(mutex_);
    // A clock that went back (one replaced by another) owes no wait.
    if (!failing_ || kind != kind_ || now - lastLine_ >= interval_ || now < lastLine_) {
        const uint64_t stands = failing_ && kind == kind_ ? untold_ + 1 : 1;
        failing_ = true;
        kind_ = kind;
        lastLine_ = now;
        untold_ = 0;
        return stands;
    }
    ++untold_;
    return 0;
}

// After failures at 0, 10 and 20 seconds this returns 2, as the first had its own line. It returns
// 0 when nothing was held back.
uint64_t RepeatedFailureTrace::succeeded() {
    std::lock_guard<std::mutex> g(mutex_);
    const uint64_t untold = untold_;
    failing_ = false;
    kind_.clear();
    untold_ = 0;
    return untold;
}

std::string RepeatedFailureTrace::repeatsText(uint64_t failures) {
    return failures > 1 ? ", " + std::to_string(failures) + " times since the last such line" : std::string();
}

std::string RepeatedFailureTrace::untoldText(uint64_t failures) {
    return failures > 0 ? ", after " + std::to_string(failures) + " failures not traced" : std::string();
}

extern "C" void DbgOut(uint64_t area, uint64_t level, const char* function, uint64_t line, int toFile,
                       const char* format, ...) {
    const uint64_t consoleLevel = g_DebugLevel.load(std::memory_order_relaxed);
    const uint64_t fileLevel = g_LogFileDebugLevel.load(std::memory_order_relaxed);
    if ((area & g_DebugArea.load(std::memory_order_relaxed)) == 0) return;
    // Leaves only when neither output wants the line. DBG_FILE_LEVEL_FLAGGED_ONLY is above every
    // defined level, so in that mode such lines pass here and toFile decides further down.
    if (level > consoleLevel && level > fileLevel) return;
    if (t_insideTrace) return;

    std::lock_guard<std::mutex> g(traceLock);
    t_insideTrace = true;
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_MessageBuffer, kBufferSize, format ? format : "", args);
    va_end(args);
    const int n = std::snprintf(g_LineBuffer, kBufferSize, "[%s:%s][%s:%llu] %s", areaName(area), levelName(level),
                                function ? function : "", static_cast<unsigned long long>(line), g_MessageBuffer);
    // snprintf returns the length the full line would have had, not what fitted. A line of 3000
    // characters is stored as 2047, and the clamp keeps the file writer from reading past the
    // buffer.
    const size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), kBufferSize - 1);
    if (level <= consoleLevel) os::machine().systemLog().notice(g_LineBuffer);
    const bool toLogFile = fileLevel == DBG_FILE_LEVEL_FLAGGED_ONLY ? toFile != 0 : level <= fileLevel;
    if (toLogFile) WriteLogToFileMac(g_LineBuffer, length);
    t_insideTrace = false;
}
