/*
 * Runs the adb command-line tool as a child process and turns its exit and text output into return
 * codes and records. Each command looks up the tool's path afresh and runs under one time limit.
 * Failed listings, server starts and server stops pass through the thread's current
 * AdbCommandRetries object, if there is one, which decides whether a failure gets a line; failed
 * forwardings are logged every time. The text readers at the end run nothing and work on output
 * they are given.
 */
#include "adb_tool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "global.h"
#include "os/machine.h"
#include "trace/trace.h"

namespace {

// A command that hangs (a server that does not answer) must not hold the
// thread that runs it for ever.
constexpr std::chrono::seconds kCommandTimeLimit{20};

// Compares without regard to case and over the full length, so ADB matches and adbd does not. The
// casts matter because tolower is undefined for negative char values.
bool isAdbName(const std::string& name) {
    if (name.size() != 3) return false;
    return std::tolower(static_cast<unsigned char>(name[0])) == 'a' &&
           std::tolower(static_cast<unsigned char>(name[1])) == 'd' &&
           std::tolower(static_cast<unsigned char>(name[2])) == 'b';
}

// Another user's program is not ours to run, and a relative path or anything
// but an executable file cannot be trusted to be the tool.
bool isUsableTool(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    std::error_code ec;
    // The error-code overload makes a missing or unreadable path count as unusable, where the
    // other one would throw.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

// Returns the first suitable program among this user's processes. A candidate that fails a test is
// passed over and the search goes on; an empty result, also given when the process list cannot be
// had, sends the caller to the bundled tool.
std::string runningToolPath() {
    const auto processes = os::machine().runningProcesses();
    if (!processes) return {};
    const uint32_t user = os::machine().currentUser();
    for (const auto& p : *processes) {
        if (p.uid != user || !isAdbName(p.name)) continue;
        if (p.executable.size() > 1024) continue;
        if (isUsableTool(p.executable)) return p.executable;
    }
    return {};
}

os::ProcessResult runTool(const std::vector<std::string>& args) {
    return os::machine().processes().run(NuvariCore_Mac_Adb_GetPath(), args, kCommandTimeLimit);
}

// The order matters: a tool that did not start has only the start error to offer, and a timeout is
// named before its error output is considered.
std::string failureText(const os::ProcessResult& r) {
    if (!r.started) return r.error;
    if (r.timedOut) return "no answer within the time limit";
    return r.err;
}

void logFailedOutput(const os::ProcessResult& r) {
    os::machine().systemLog().notice("runProcess fail. output:\n" + r.out + r.err);
}

// The innermost AdbCommandRetries object of this thread, not owned, or null when there is none.
// Being per thread, it needs no lock.
thread_local AdbCommandRetries* t_retries = nullptr;

// How many failures a failure's line is to stand for now: 0 for none, 1 for
// a line of its own.
uint64_t failureDue(RepeatedFailureTrace AdbCommandRetries::*command, std::string_view kind) {
    // The member pointer picks the command's own counter, so failures of one command do not mix
    // with those of another. Without an object each failure gets its line.
    return t_retries ? (t_retries->*command).failed(kind) : 1;
}

void commandSucceeded(RepeatedFailureTrace AdbCommandRetries::*command) {
    if (t_retries) (t_retries->*command).succeeded();
}

std::string tcp(int32_t port) { return "tcp:" + std::to_string(port); }

// Splits text at sep; every piece, empty ones included.
std::vector<std::string_view> split(std::string_view text, char sep) {
    // The pieces are views and must not outlive the text. A line followed by a newline gives two
    // pieces, the second empty, and empty text gives one empty piece.
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(sep, from);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(from));
            return parts;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

}  // namespace

std::string NuvariCore_Mac_Adb_GetPath() {
    // adb restarts a server whose version differs from the client's, so using the copy that is
    // already running leaves that server undisturbed.
    if (Global.Adb.AdbFindRunningFirst) {
        if (std::string path = runningToolPath(); !path.empty()) return path;
    }
    const std::string bundled = (os::machine().applicationResources() / "adb").string();
    if (isUsableTool(bundled)) return bundled;
    // The bare name is returned unchecked; if it cannot be run, that shows as a failed command.
    return "adb";
}

// The previous object is saved before this one takes its place, and the destructor puts it back.
// Nested objects must therefore end in reverse order and on the thread that made them, as local
// variables do.
AdbCommandRetries::AdbCommandRetries() : outer_(t_retries) {
    t_retries = this;
}

AdbCommandRetries::~AdbCommandRetries() {
    t_retries = outer_;
}

long NuvariCore_Mac_Adb_GetDeviceList(std::string& output) {
    const os::ProcessResult r = runTool({"devices"});
    if (!r.succeeded()) {
        const std::string why = failureText(r);
        if (const uint64_t n = failureDue(&AdbCommandRetries::listing, why))
            os::machine().systemLog().notice("runProcess fail. errorDescription:\n" + why +
                                             RepeatedFailureTrace::repeatsText(n));
        return -1;
    }
    commandSucceeded(&AdbCommandRetries::listing);
    // Written only on success, so after -1 the caller's text is unchanged.
    output = r.out;
    return 0;
}

bool NuvariCore_Mac_Adb_Forward(const std::string& serial, int32_t localPort, int32_t remotePort) {
    // The serial number picks the device when several are attached. Local port 50000 and remote
    // port 5110 give the arguments forward tcp:50000 tcp:5110.
    const os::ProcessResult r = runTool({"-s", serial, "forward", tcp(localPort), tcp(remotePort)});
    if (!r.succeeded()) logFailedOutput(r);
    return r.succeeded();
}

bool NuvariCore_Mac_Adb_Forward_Remove(const std::string& serial, int32_t localPort) {
    const os::ProcessResult r = runTool({"-s", serial, "forward", "--remove", tcp(localPort)});
    if (!r.succeeded()) logFailedOutput(r);
    return r.succeeded();
}

long NuvariCore_Mac_Adb_StartServer() {
    const os::ProcessResult r = runTool({"start-server"});
    if (r.succeeded()) {
        commandSucceeded(&AdbCommandRetries::startServer);
        return 0;
    }
    const std::string why = failureText(r);
    // The output and the reason together identify the failure, and a count of 0 means that no line
    // is due now.
    if (const uint64_t n = failureDue(&AdbCommandRetries::startServer, r.out + why))
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "runProcess fail, output: %s, errorDescription: %s%s", r.out.c_str(),
                 why.c_str(), RepeatedFailureTrace::repeatsText(n).c_str());
    return -1;
}

long NuvariCore_Mac_Adb_KillServer() {
    const os::ProcessResult r = runTool({"kill-server"});
    if (r.succeeded()) {
        commandSucceeded(&AdbCommandRetries::killServer);
        return 0;
    }
    // Without the tool there is no output: the reason it did not start tells the failures apart.
    if (const uint64_t n = failureDue(&AdbCommandRetries::killServer, r.out + r.err + failureText(r)))
        os::machine().systemLog().notice("runProcess fail. output:\n" + r.out + r.err +
                                         RepeatedFailureTrace::repeatsText(n));
    return -1;
}

long NuvariCore_Log_Mac_Adb_Version() {
    // Looked up once and run directly, not through runTool, so that the path in the trace is the
    // one that was run.
    const std::string path = NuvariCore_Mac_Adb_GetPath();
    const os::ProcessResult r = os::machine().processes().run(path, {"version"}, kCommandTimeLimit);
    if (!r.succeeded()) {
        NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_ERR, 1, "runProcess fail, output: %s, errorDescription: %s", r.out.c_str(),
                 failureText(r).c_str());
        return -1;
    }
    const std::string command = path + " version";
    NV_TRACE(DBG_AREA_ADB, DBG_LEVEL_INFO, 1, "scriptCmd: %s, version: %s", command.c_str(),
             NuvariCore_Adb_ReadVersion(r.out).c_str());
    return 0;
}

int32_t NuvariCore_Mac_Adb_GetUnusedTcpLocalPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        os::machine().systemLog().notice("Error Createing socket.");
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 asks the system to choose a free port at the bind; getsockname then tells which one.
    // If either call fails the result stays -1 and the caller falls back to a random port. The
    // socket is closed before returning so that adb can bind the port itself.
    address.sin_port = 0;
    int32_t port = -1;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

std::vector<AdbDeviceLine> NuvariCore_Adb_ReadDeviceList(std::string_view output) {
    std::vector<AdbDeviceLine> devices;
    const auto lines = split(output, '\n');
    // Starts at 1 to skip the heading. Blank lines and server messages without a tab do not give
    // two fields and are dropped, while a serial number, a tab and the word device give one
    // record.
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto fields = split(lines[i], '\t');
        if (fields.size() != 2) continue;
        devices.push_back({std::string(fields[0]), std::string(fields[1])});
    }
    return devices;
}

std::vector<AdbForwardLine> NuvariCore_Adb_ReadForwardList(std::string_view output) {
    std::vector<AdbForwardLine> forwards;
    for (const auto line : split(output, '\n')) {
        std::vector<std::string_view> fields;
        // Dropping empty pieces lets several spaces in a row count as one separator. Only lines
        // with exactly three fields, such as a serial number, tcp:50000 and tcp:5110, become
        // records.
        for (const auto field : split(line, ' '))
            if (!field.empty()) fields.push_back(field);
        if (fields.size() != 3) continue;
        forwards.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
    }
    return forwards;
}

std::string NuvariCore_Adb_ReadVersion(std::string_view output) {
    constexpr std::string_view kPrefix = "Android Debug Bridge version ";
    // Without a newline find returns npos, and substr then takes the whole text. A first line
    // ending in version 1.0.41 gives 1.0.41, also when a carriage return follows; one with another
    // beginning gives an empty string.
    const std::string_view first = output.substr(0, output.find('\n'));
    if (first.substr(0, kPrefix.size()) != kPrefix) return {};
    std::string_view version = first.substr(kPrefix.size());
    if (!version.empty() && version.back() == '\r') version.remove_suffix(1);
    return std::string(version);
}
