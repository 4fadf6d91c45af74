#include "stored_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace os {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The system's words for errno, safe on any thread.
std::string lastError() { return std::error_code(errno, std::generic_category()).message(); }

FileContents unreadable(std::string reason) {
    FileContents result;
    result.status = FileContents::Status::Unreadable;
    result.reason = std::move(reason);
    return result;
}

// Renames without replacing anything: false with errno EEXIST when to is taken.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without that kind of rename: a second name, then the old one goes.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

}  // namespace

FileContents readWholeFile(const std::filesystem::path& file, size_t limit) {
    Fd in;
    // Not blocking: a pipe in the file's place has no writer to wait for.
    in.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in.fd < 0) {
        const int failure = errno;
        struct stat there{};
        if (failure == ENOENT) {
            // A symbolic link to nothing is something at the path all the same.
            if (::lstat(file.c_str(), &there) == 0) return unreadable("it is a symbolic link to nothing");
            return FileContents{};
        }
        // A socket cannot be opened, and the system's words for that name no socket.
        if (failure == ENXIO && ::stat(file.c_str(), &there) == 0 && S_ISSOCK(there.st_mode))
            return unreadable("it is a socket");
        return unreadable(std::error_code(failure, std::generic_category()).message());
    }
    struct stat st{};
    if (::fstat(in.fd, &st) != 0) return unreadable(lastError());
    if (S_ISDIR(st.st_mode)) return unreadable("it is a folder");
    if (!S_ISREG(st.st_mode)) return unreadable("it is not a regular file");

    FileContents result;
    result.status = FileContents::Status::Read;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable(lastError());
        if (n == 0) break;
        if (static_cast<size_t>(n) > limit - result.bytes.size()) {
            result.status = FileContents::Status::TooLarge;
            result.bytes.clear();
            result.reason = "it holds more than " + std::to_string(limit) + " bytes";
            return result;
        }
        result.bytes.append(buffer, static_cast<size_t>(n));
    }
    return result;
}

std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file, const std::string& what,
                                               const LocalTime& when, std::string* error) {
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", when.year, when.month, when.day, when.hour,
                  when.minute, when.second);
    const std::string base = file.string() + "." + what + "-" + stamp;
    for (int n = 1; n <= 100; ++n) {
        const std::filesystem::path aside = n == 1 ? base : base + "-" + std::to_string(n);
        if (renameNoReplace(file, aside)) return aside;
        if (errno != EEXIST) {
            if (error) *error = lastError();
            return std::nullopt;
        }
    }
    if (error) *error = "every name beside it is taken";
    return std::nullopt;
}

}  // namespace os
