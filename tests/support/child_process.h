// A program run by a test with its standard input and output on pipes: lines
// are read with a time limit, signals can be sent, and the program is killed
// when the test lets go of it. Every wait here is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

class ChildProcess {
public:
    // Starts program with args; env entries ("KEY=VALUE") are added to the
    // test's environment. Standard error goes where the test's goes. As a
    // job, the program leads a process group of its own with every signal at
    // its default and none blocked, as a terminal's shell starts a command,
    // whatever the test was started with; signalGroup then reaches the group
    // as the terminal's Ctrl-C does. In a terminal, the program is a job that
    // leads the session of a pseudo-terminal of its own, in the foreground,
    // as a terminal window runs its shell: its standard input, output and
    // error are the terminal, and hangUp closes the terminal as a window
    // that is closed, which the system tells the program with SIGHUP.
    enum class Start { Child, Job, Terminal };
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}, Start start = Start::Child)
        : job_(start != Start::Child), terminal_(start == Start::Terminal) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (terminal_) {
            const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            char name[128];
            if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0 ||
                ::ptsname_r(terminal, name, sizeof name) != 0) {
                if (terminal >= 0) ::close(terminal);
                posix_spawn_file_actions_destroy(&actions);
                return;
            }
            // Opened by the leader of a new session, the terminal becomes its controlling one.
            posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
            posix_spawn_file_actions_adddup2(&actions, 0, 1);
            posix_spawn_file_actions_adddup2(&actions, 0, 2);
            in[1] = ::fcntl(terminal, F_DUPFD_CLOEXEC, 0);
            out[0] = terminal;
        } else {
            if (pipe2(in, O_CLOEXEC) != 0) {
                posix_spawn_file_actions_destroy(&actions);
                return;
            }
            if (pipe2(out, O_CLOEXEC) != 0) {
                ::close(in[0]);
                ::close(in[1]);
                posix_spawn_file_actions_destroy(&actions);
                return;
            }
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        }
        std::vector<std::string> argStore{program};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
        envStore.insert(envStore.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (job_) {
            sigset_t all, none;
            sigfillset(&all);
            sigemptyset(&none);
            posix_spawnattr_setflags(&attributes, (terminal_ ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
            posix_spawnattr_setpgroup(&attributes, 0);
            posix_spawnattr_setsigdefault(&attributes, &all);
            posix_spawnattr_setsigmask(&attributes, &none);
        }
        if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (in[0] >= 0) ::close(in[0]);
        if (out[1] >= 0) ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exitStatus_) {
            ::kill(job_ ? -pid_ : pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
        // A job's programs that outlived it go too.
        if (groupRuns()) ::kill(-pid_, SIGKILL);
        hangUp();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (stdin_ >= 0) [[maybe_unused]]
            auto n = ::write(stdin_, text.data(), text.size());
    }
    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // Closes the program's input and output: for a program in a terminal,
    // the terminal, which hangs it up.
    void hangUp() {
        closeInput();
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
    }
    void signal(int sig) {
        if (pid_ > 0 && !exitStatus_) ::kill(pid_, sig);
    }
    // Every program of a job's process group, the ended leader's too.
    void signalGroup(int sig) {
        if (job_ && pid_ > 0) ::kill(-pid_, sig);
    }
    // Whether a program of a job's process group still runs; one that has
    // ended and waits to be reaped does not.
    bool groupRuns() const {
        if (!job_ || pid_ <= 0) return false;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            std::ifstream in(entry.path() / "stat");
            std::string stat;
            // The program's name, in parentheses, may hold anything but its last ')'.
            if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
            std::istringstream fields(stat.substr(stat.rfind(')') + 1));
            char state = 0;
            long parent = 0, group = 0;
            if (fields >> state >> parent >> group && group == pid_ && state != 'Z' && state != 'X') return true;
        }
        return false;
    }
    // Waits until no program of a job's process group runs; false when one still does after limit.
    bool waitForGroup(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (groupRuns()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ::usleep(5000);
        }
        return true;
    }

    // The next line of output; nothing when the output ends or the time runs out.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                // A terminal ends its lines with a carriage return too.
                if (terminal_ && !line.empty() && line.back() == '\r') line.pop_back();
                lines_.push_back(line);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Reads until a line that starts with prefix; nothing when none comes in time.
    std::optional<std::string> readUntil(const std::string& prefix,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = readLine(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!line) return std::nullopt;
            if (line->rfind(prefix, 0) == 0) return line;
        }
        return std::nullopt;
    }
    // Every line read so far.
    const std::vector<std::string>& lines() const { return lines_; }

    // Waits for the program to end: its exit status, or 128 + signal; nothing
    // when it is still running after limit.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (exitStatus_) return exitStatus_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exitStatus_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            ::usleep(5000);
        }
        return std::nullopt;
    }

private:
    bool job_ = false;
    bool terminal_ = false;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::optional<int> exitStatus_;
};
