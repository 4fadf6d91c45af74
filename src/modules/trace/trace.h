/* Tracing: the one trace call of the whole system, engine and application alike. */
#ifndef NUVARI_TRACE_H
#define NUVARI_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Areas: a call is traced when its area shares a bit with the area mask. */
enum {
    DBG_AREA_GENERAL = 0x1,
    DBG_AREA_AIR = 0x2,
    DBG_AREA_USB = 0x4,
    DBG_AREA_ITUNES = 0x8,
    DBG_AREA_ADB = 0x10,
    DBG_AREA_CLIENT = 0x20,
    DBG_AREA_DISP = 0x40,
    DBG_AREA_CURSOR = 0x80,
    DBG_AREA_SOCKET = 0x100,
    DBG_AREA_HID = 0x200,
    DBG_AREA_APPLICATION = 0x400,
    DBG_AREA_SOUND = 0x800,
    DBG_AREA_GOOGLE = 0x1000,
    DBG_AREA_SDK = 0x2000,
    DBG_AREA_UI = 0x4000
};
#define DBG_AREA_ALL 0xFFFFFFFFu

enum {
    DBG_LEVEL_NONE = 0,
    DBG_LEVEL_ERR = 1,
    DBG_LEVEL_WARN = 2,
    DBG_LEVEL_INFO = 3,
    DBG_LEVEL_TRACE = 4,
    DBG_LEVEL_VERB = 5
};

/* File level that sends only the lines whose toFile flag is set to the log file. */
#define DBG_FILE_LEVEL_FLAGGED_ONLY 0x10000u

__attribute__((visibility("default"))) void DbgOut(uint64_t area, uint64_t level, const char* function, uint64_t line, int toFile, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

/* The trace settings; each is read on every call, so each is its own atomic word. */
#define NUVARI_TRACE_EXPORT __attribute__((visibility("default")))
extern NUVARI_TRACE_EXPORT std::atomic<uint64_t> g_DebugArea;
extern NUVARI_TRACE_EXPORT std::atomic<uint64_t> g_DebugLevel;
extern NUVARI_TRACE_EXPORT std::atomic<uint64_t> g_LogFileDebugLevel;
extern NUVARI_TRACE_EXPORT std::atomic<uint64_t> g_LimitSize;
/* The texts DlSetDebugParameter2 was given, cut to fit; they change no output.
   Plain character arrays, so that they export under their own names. */
inline constexpr size_t kTraceTextSize = 4096;
extern NUVARI_TRACE_EXPORT char g_ProjectName[kTraceTextSize];
extern NUVARI_TRACE_EXPORT char g_LogDir[kTraceTextSize];
extern NUVARI_TRACE_EXPORT char g_LogName[kTraceTextSize];

void DlSetDebugParameter2(const char* project, const char* logDir, const char* logName, uint64_t area,
                          uint64_t consoleLevel, uint64_t fileLevel, uint64_t limit);
void WriteLogToFileMac(const char* line, size_t length);
std::optional<std::filesystem::path> applicationSupportFolder();
/* "<Application Support>/Zelkora/NuvariCore", or the same below the application's folder. */
std::filesystem::path NuvariLogFolder();
/* Closes the system-log connection (engine clean-up). */
void DlCloseSystemLog();

/* The trace lines of a retry that may go on failing the same way for hours:
   a failure is traced the first time, then at most once an interval with the
   number of failures since its last line, and at once when it fails another
   way or after the retry got through. Only the lines thin out; the retry keeps
   its own pace. The interval runs on the machine's clock. */
class RepeatedFailureTrace {
public:
    explicit RepeatedFailureTrace(std::chrono::steady_clock::duration interval = std::chrono::minutes(1));
    /* One failure; kind tells the ways of failing apart (an error code, a
       reason). The number of failures the line due now stands for, this one
       included (1 for the first of its kind), or 0 when no line is due. */
    uint64_t failed(std::string_view kind);
    /* The retry got through: the failures since the last line that no line
       told of. The next failure is traced as a first one. */
    uint64_t succeeded();

    /* For the end of a failure's line: ", N times since the last such line"
       for a line that stands for more than one failure, else nothing. */
    static std::string repeatsText(uint64_t failures);
    /* For the end of a success's line: ", after N failures not traced" when
       there were any, else nothing. */
    static std::string untoldText(uint64_t failures);

private:
    std::mutex mutex_;
    const std::chrono::steady_clock::duration interval_;
    bool failing_ = false;
    std::string kind_;
    std::chrono::steady_clock::time_point lastLine_{};
    uint64_t untold_ = 0;
};

/* Shorthand for the engine's own calls. */
#define NV_TRACE(area, level, toFile, ...) DbgOut((area), (level), __FUNCTION__, __LINE__, (toFile), __VA_ARGS__)
#endif

#endif
