#include "diagnostic_archive.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os/machine.h"
#include "trace/trace.h"

#define ARCHIVE_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

namespace {

constexpr int kMaxNameTries = 100;

bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// The entry's date: the file's modification time in local time, as zip keeps
// it; an entry without a readable file is dated when the archive is made,
// not at the zero of zip's dates.
zip_fileinfo infoFor(int fd) {
    zip_fileinfo info{};
    struct stat st {};
    std::time_t when = std::chrono::system_clock::to_time_t(os::machine().clock().wallNow());
    if (fd >= 0 && ::fstat(fd, &st) == 0) when = st.st_mtime;
    struct tm local {};
    if (localtime_r(&when, &local)) {
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    }
    return info;
}

bool addEntry(zipFile zip, const DiagnosticArchiveEntry& entry) {
    const int fd = ::open(entry.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ARCHIVE_TRACE(DBG_LEVEL_INFO, "%s not readable, empty entry", entry.name.c_str());
    const zip_fileinfo info = infoFor(fd);
    bool ok = zipOpenNewFileInZip64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 1) == ZIP_OK;
    std::vector<char> buffer(64 * 1024);
    while (ok && fd >= 0) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // What was read stays; the rest of an unreadable file is lost, not the archive.
            ARCHIVE_TRACE(DBG_LEVEL_WARN, "reading %s failed", entry.name.c_str());
            break;
        }
        if (n == 0) break;
        ok = zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(n)) == ZIP_OK;
    }
    if (fd >= 0) ::close(fd);
    if (zipCloseFileInZip(zip) != ZIP_OK) ok = false;
    return ok;
}

std::string numberedName(const std::string& name, int n) {
    if (n == 1) return name;
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    return stem + "_" + std::to_string(n) + ext;
}

// Renames from to to unless something is there already (errno EEXIST then).
// Where the file system cannot rename that way, a hard link does the same.
bool placeWithoutReplacing(const std::string& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    return ::link(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::string diagnosticArchiveName(std::time_t when) {
    struct tm local {};
    char date[32] = "00000000_000000";
    if (localtime_r(&when, &local)) std::strftime(date, sizeof date, "%Y%m%d_%H%M%S", &local);
    return std::string("Nuvari_PC_Program_") + date + ".zip";
}

std::optional<std::filesystem::path> writeDiagnosticArchive(const std::filesystem::path& folder,
                                                            const std::string& name,
                                                            const std::vector<DiagnosticArchiveEntry>& entries) {
    if (!plainName(name)) return std::nullopt;
    for (const auto& entry : entries) {
        if (!plainName(entry.name)) {
            ARCHIVE_TRACE(DBG_LEVEL_ERR, "entry name is not a plain file name");
            return std::nullopt;
        }
    }
    std::string temp = (folder / ".Nuvari_PC_Program.zip.XXXXXX").string();
    const int tempFd = ::mkstemp(temp.data());
    if (tempFd < 0) {
        ARCHIVE_TRACE(DBG_LEVEL_ERR, "cannot create a file in %s: %s", folder.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    ::close(tempFd);
    // minizip opens the file again by its name, in the user's own folder.
    zipFile zip = zipOpen64(temp.c_str(), APPEND_STATUS_CREATE);
    bool ok = zip != nullptr;
    for (size_t i = 0; ok && i < entries.size(); ++i) ok = addEntry(zip, entries[i]);
    if (zip && zipClose(zip, nullptr) != ZIP_OK) ok = false;
    // Why the archive did not get its place, for the trace.
    std::string why = ok ? "every name up to _" + std::to_string(kMaxNameTries) + " is taken" : "writing it failed";
    std::optional<std::filesystem::path> placed;
    for (int n = 1; ok && n <= kMaxNameTries && !placed; ++n) {
        const auto target = folder / numberedName(name, n);
        if (placeWithoutReplacing(temp, target)) {
            placed = target;
        } else if (errno != EEXIST) {
            why = std::strerror(errno);
            break;
        }
    }
    ::unlink(temp.c_str());  // gone already when it was renamed
    if (!placed) ARCHIVE_TRACE(DBG_LEVEL_ERR, "diagnostic archive not written in %s: %s", folder.c_str(), why.c_str());
    return placed;
}
