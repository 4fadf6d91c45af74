/*
 * Runs a program either through a registered in-process handler or as a real child process.
 * ProcessRunner looks the program up by its exact name and falls back to runRealProcess. That
 * function wires three pipes to the child, spawns it, then feeds input and collects output in one
 * poll loop until the pipes close. It then reaps the child under the same deadline, so both phases
 * share a single time limit.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace os {

ProcessResult ProcessRunner::run(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeLimit) {
    ProcessRequest request;
    request.program = program;
    request.args = args;
    request.timeLimit = timeLimit;
    return run(request);
}

ProcessResult ProcessRunner::run(const ProcessRequest& request) {
    Handler handler;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = handlers_.find(request.program);
        // The handler is copied under the lock and called after its release, so it may itself call
        // run or setHandler without deadlock, and a slow one does not hold up other threads.
        if (it != handlers_.end()) handler = it->second;
    }
    if (handler) return handler(request);
    return runRealProcess(request);
}

void ProcessRunner::setHandler(const std::string& program, Handler handler) {
    std::lock_guard<std::mutex> g(mutex_);
    if (handler)
        handlers_[program] = std::move(handler);
    else
        handlers_.erase(program);
}

namespace {

// Owns both ends; -1 marks an end as closed, so closeEnd can be repeated and the destructor closes
// just what is left.
struct Pipe {
    int fd[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of programs that other threads start meanwhile; a
    // stray copy of a write end would delay end of file.
    bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
};

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writing to a pipe whose reader has gone raises SIGPIPE; keep it pending on
// this thread only and discard it, so the process-wide disposition is untouched.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeBlock() {
        const timespec zero{0, 0};
        // Pending signals must be consumed before the old mask returns, or unblocking would
        // deliver them.
        while (sigtimedwait(&set_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t set_, old_;
};

}  // namespace

ProcessResult runRealProcess(const ProcessRequest& request) {
    ProcessResult result;
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copies 0 to 2 open across exec. The close from 3 upwards has to come last,
    // since it also closes the pipes' original descriptors.
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so a time-out kills whatever the program started too.
    posix_spawnattr_setpgroup(&attr, 0);
    // An ignored signal and a blocked mask both survive exec, so the child gets SIGPIPE's default
    // action and an empty mask whatever this process has set.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t noMask;
    sigemptyset(&noMask);
    posix_spawnattr_setsigmask(&attr, &noMask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The pointers borrow the request's strings, which must outlive the spawn call; the vector
    // ends with the null that exec requires.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const bool searchPath = request.program.find('/') == std::string::npos;
    const int rc = searchPath ? posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ)
                              : posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself and does not report it through errno.
    if (rc != 0) {
        result.error = request.program + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;
    // The parent must give up the child's ends: while it held a write end, reading the output
    // would never reach end of file.
    in.closeEnd(0);
    out.closeEnd(1);
    err.closeEnd(1);
    setNonBlocking(out.fd[0]);
    setNonBlocking(err.fd[0]);
    if (request.input.empty()) {
        // With no input the child sees end of file at once instead of waiting on standard input.
        in.closeEnd(1);
    } else {
        // A full input pipe must not block the write, or output would go undrained while the child
        // waits for room.
        setNonBlocking(in.fd[1]);
    }

    SigpipeBlock sigpipe;
    const auto deadline = std::chrono::steady_clock::now() + request.timeLimit;
    size_t written = 0;
    char buffer[65536];
    auto drain = [&](int& fd, std::string& into) {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                // With a limit of 10 and 8 bytes kept, a read of 5 adds 2 and drops 3. Reading
                // goes on past the limit so the child never stalls on a full pipe.
                const size_t room = request.outputLimit > into.size() ? request.outputLimit - into.size() : 0;
                into.append(buffer, std::min(room, static_cast<size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            ::close(fd);  // end of file or a read error: this pipe is done
            fd = -1;
            return;
        }
    };

    while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd fds[3];
        nfds_t count = 0;
        if (out.fd[0] >= 0) fds[count++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0) fds[count++] = {err.fd[0], POLLIN, 0};
        if (in.fd[1] >= 0) fds[count++] = {in.fd[1], POLLOUT, 0};
        // The wait is capped at a second and at the time left. Which descriptors are ready is not
        // looked at: all are non-blocking, so a needless attempt just returns EAGAIN.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (out.fd[0] >= 0) drain(out.fd[0], result.out);
        if (err.fd[0] >= 0) drain(err.fd[0], result.err);
        if (in.fd[1] >= 0) {
            const ssize_t n = ::write(in.fd[1], request.input.data() + written, request.input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // The pipe closes once all input is written, which is the child's end of file, or when
            // writing fails, as with EPIPE after the child closed its input.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == request.input.size()) in.closeEnd(1);
        }
    }

    int status = 0;
    for (;;) {
        // The negative pid reaches the whole group, and the blocking wait then reaps the child so
        // no zombie remains.
        if (result.timedOut) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        // A program can close its outputs and keep running, so its exit is polled for separately.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            status = 0;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            // The next pass takes the kill branch above.
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // An exit with code 3 gives 3; death by SIGKILL, signal 9, gives 137.
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitStatus = 128 + WTERMSIG(status);
    return result;
}

}  // namespace os
