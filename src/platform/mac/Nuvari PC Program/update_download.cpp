/*
 * Fetches a file into memory and, once the transfer has succeeded, writes it to disk through a
 * temporary file. The transfer's callbacks note the time, collect bytes under the mutex and post
 * to the main thread, where the result is decided and the caller's callbacks run. The state sits
 * in Shared, which callbacks and timer hold weakly, so destroying the UpdateDownload silences
 * them. The result comes from whichever is first: the finished transfer, the idle timer or cancel.
 */
#include "update_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "os/machine.h"
#include "os/random_source.h"
#include "os/ui/main_queue.h"
#include "os/ui/timer.h"
#include "trace/trace.h"

#define UPDATE_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

struct UpdateDownload::Shared {
    Callbacks callbacks;
    std::filesystem::path destination;
    // Guards downloadData, which the transfer's callbacks fill and the main thread takes away.
    std::mutex mutex;
    std::vector<uint8_t> downloadData;
    // When the transfer last brought something, in the machine clock's ticks.
    std::atomic<os::Clock::Duration::rep> lastActivity{0};
    std::shared_ptr<os::HttpClient::Transfer> transfer;
    std::shared_ptr<os::ui::Timer> idleTimer;
    // Set on the main thread once the result went out; later events are dropped.
    bool ended = false;
    bool cancelled = false;

    void noteActivity() { lastActivity = os::machine().clock().now().time_since_epoch().count(); }

    // Every result goes out through here. The flag is set before the callback runs, so a second
    // call, even from inside that callback, does nothing.
    void end(Result result, const std::filesystem::path& file) {
        if (ended) return;
        ended = true;
        if (idleTimer) idleTimer->invalidate();
        if (callbacks.finished) callbacks.finished(result, file);
    }

    // On the main thread: fails the download once it has been idle for the
    // limit, else looks again when the limit would be reached.
    static void watchIdle(const std::weak_ptr<Shared>& weak, os::Clock::Duration after) {
        auto shared = weak.lock();
        if (!shared || shared->ended) return;
        // A one-shot timer that re-arms itself instead of being restarted for each piece of data.
        // With a limit of 5 s and the last data at 3 s, it fires at 5 s, finds 2 s of idleness and
        // looks again 3 s later, at 8 s.
        shared->idleTimer = os::ui::Timer::scheduled(after, false, [weak](os::ui::Timer&) {
            auto s = weak.lock();
            if (!s || s->ended) return;
            const auto idle = os::machine().clock().now().time_since_epoch() - os::Clock::Duration(s->lastActivity);
            if (idle < kIdleLimit) return watchIdle(weak, kIdleLimit - idle);
            UPDATE_TRACE(DBG_LEVEL_ERR, "download failed: nothing came for %d s",
                         static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kIdleLimit).count()));
            if (s->transfer) s->transfer->cancel();
            s->end(Result::Failed, {});
        });
    }
};

UpdateDownload::UpdateDownload(const std::string& location, std::filesystem::path destination, Callbacks callbacks)
    : shared_(std::make_shared<Shared>()) {
    shared_->callbacks = std::move(callbacks);
    shared_->destination = std::move(destination);
    os::HttpRequest request;
    request.url = location;
    request.timeout = kTotalLimit;
    request.maxBodyBytes = kMaxInstallerBytes;
    // Shared owns the transfer; a strong reference in the transfer's callbacks could make the two
    // keep each other alive.
    std::weak_ptr<Shared> weak = shared_;
    os::HttpClient::TransferCallbacks transfer;
    transfer.response = [weak](long, int64_t length) {
        if (auto shared = weak.lock()) {
            shared->noteActivity();
            {
                std::lock_guard<std::mutex> g(shared->mutex);
                // Bytes collected before this response do not belong to its body.
                shared->downloadData.clear();
            }
            os::ui::postToMain([weak, length] {
                auto s = weak.lock();
                if (s && !s->ended && s->callbacks.response) s->callbacks.response(length);
            });
        }
    };
    transfer.data = [weak](const uint8_t* data, size_t size, uint64_t received) {
        auto shared = weak.lock();
        if (!shared) return;
        shared->noteActivity();
        {
            std::lock_guard<std::mutex> g(shared->mutex);
            shared->downloadData.insert(shared->downloadData.end(), data, data + size);
        }
        os::ui::postToMain([weak, received] {
            auto s = weak.lock();
            if (s && !s->ended && s->callbacks.progress) s->callbacks.progress(received);
        });
    };
    transfer.finished = [weak](os::HttpResponse response) {
        os::ui::postToMain([weak, response = std::move(response)] {
            // This strong reference keeps Shared, and the callback running out of it, alive even
            // if the finished callback destroys the UpdateDownload.
            auto s = weak.lock();
            if (!s || s->ended) return;
            if (s->cancelled || response.cancelled) return s->end(Result::Cancelled, {});
            if (!response.succeeded()) {
                // The answer's body is not traced, only the status.
                UPDATE_TRACE(DBG_LEVEL_ERR, "download failed, status: %ld, error: %s", response.status,
                             response.error.c_str());
                return s->end(Result::Failed, {});
            }
            std::vector<uint8_t> bytes;
            {
                std::lock_guard<std::mutex> g(s->mutex);
                // Swapping takes the bytes without copying them and frees the mutex before the
                // slow file write.
                bytes.swap(s->downloadData);
            }
            const bool written = writeInstaller(s->destination, bytes);
            s->end(written ? Result::Written : Result::Failed, written ? s->destination : std::filesystem::path());
        });
    };
    // The idle time counts from here, so a connection that never answers also runs into the limit.
    shared_->noteActivity();
    shared_->transfer = os::machine().http().start(request, std::move(transfer));
    Shared::watchIdle(weak, kIdleLimit);
}

// No result is given on destruction. Blocks already posted to the main thread find the weak
// reference expired and do nothing.
UpdateDownload::~UpdateDownload() {
    if (shared_->idleTimer) shared_->idleTimer->invalidate();
    if (shared_->transfer) shared_->transfer->cancel();
}

void UpdateDownload::cancel() {
    // On the main thread: the result is given now, and what the transfer
    // still reports is dropped.
    shared_->cancelled = true;
    if (shared_->transfer) shared_->transfer->cancel();
    shared_->end(Result::Cancelled, {});
}

bool UpdateDownload::writeInstaller(const std::filesystem::path& destination, const std::vector<uint8_t>& bytes) {
    struct stat existing {};
    // lstat looks at the name itself, so a symbolic link counts as not regular whatever it points
    // to. A missing destination makes lstat fail, and the write goes ahead.
    if (lstat(destination.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        UPDATE_TRACE(DBG_LEVEL_ERR, "not a regular file, left alone: %s", destination.c_str());
        return false;
    }
    uint8_t random[8] = {};
    os::machine().randomSource().fill(random, sizeof random);
    // The suffix needs 18 bytes: a dot, 16 hex digits and the terminating NUL.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                  random[4], random[5], random[6], random[7]);
    // In the destination's own folder, so the rename stays within one volume and swaps the file in
    // one step. A name like setup.dmg becomes .setup.dmg. followed by 16 hex digits.
    std::filesystem::path temporary = destination.parent_path() / ("." + destination.filename().string() + suffix);
    // O_EXCL makes the open fail when the name is already taken, so the unlink further down
    // removes only a file created here.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        UPDATE_TRACE(DBG_LEVEL_ERR, "cannot create %s: %s", temporary.c_str(), strerror(errno));
        return false;
    }
    size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from done. An interrupted call is
    // repeated; a result of 0 ends the loop rather than spinning.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // Flushed before the rename, so the final name is not given to contents that failed to reach
    // the disk.
    const bool complete = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    // Looked at again just before the rename: a folder or link that appeared
    // meanwhile is not replaced either.
    if (complete && !(lstat(destination.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) &&
        std::rename(temporary.c_str(), destination.c_str()) == 0)
        return true;
    UPDATE_TRACE(DBG_LEVEL_ERR, "cannot write %s", destination.c_str());
    ::unlink(temporary.c_str());
    return false;
}
