// The Android Debug Bridge tool as the engine uses it: where the tool is, its
// commands (run with an argument vector and a time limit, never a shell), a
// free local port for a forwarding, and the readers of what the tool prints.
// The tool's output is bytes: a serial number is whatever the device calls
// itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trace/trace.h"

// The tool's path, looked up anew for every command: a running "adb" of the
// same user whose executable is an absolute path to a regular executable file;
// else the bundle's resource folder's "adb" when that is one; else "adb",
// found on the search path.
std::string NuvariCore_Mac_Adb_GetPath();

// "devices": 0 with the standard output, or -1.
long NuvariCore_Mac_Adb_GetDeviceList(std::string& output);
bool NuvariCore_Mac_Adb_Forward(const std::string& serial, int32_t localPort, int32_t remotePort);
bool NuvariCore_Mac_Adb_Forward_Remove(const std::string& serial, int32_t localPort);
long NuvariCore_Mac_Adb_StartServer();
long NuvariCore_Mac_Adb_KillServer();
// Traces the tool's version; 0, or -1.
long NuvariCore_Log_Mac_Adb_Version();

// A TCP port that was free a moment ago, or -1.
int32_t NuvariCore_Mac_Adb_GetUnusedTcpLocalPort();

// While one lives on a thread, the failures of the commands that thread
// repeats (the listing, the server's stop and start) are traced as a retry's:
// now and then while they fail alike (RepeatedFailureTrace). Elsewhere each
// failure is traced.
class AdbCommandRetries {
public:
    AdbCommandRetries();
    ~AdbCommandRetries();
    AdbCommandRetries(const AdbCommandRetries&) = delete;
    AdbCommandRetries& operator=(const AdbCommandRetries&) = delete;

    RepeatedFailureTrace listing, killServer, startServer;

private:
    AdbCommandRetries* outer_;
};

// ---- readers of the tool's output ----

struct AdbDeviceLine {
    std::string serial;
    std::string state;
};
// "devices": every line after the first that splits at tabs into exactly two
// fields, in order; other lines are left out.
std::vector<AdbDeviceLine> NuvariCore_Adb_ReadDeviceList(std::string_view output);

struct AdbForwardLine {
    std::string serial;
    std::string local;
    std::string remote;
};
// "forward --list": every line of exactly three blank-separated fields.
std::vector<AdbForwardLine> NuvariCore_Adb_ReadForwardList(std::string_view output);

// "version": the version number of the first line "Android Debug Bridge
// version N", empty when the output has no such line.
std::string NuvariCore_Adb_ReadVersion(std::string_view output);
