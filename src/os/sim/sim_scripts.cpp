/*
 * Answers script runs and administrator programs from registered functions instead of starting
 * anything. SimScripts installs itself as the process runner's handler for the script tool and
 * asks its answers in turn; SimPrivilegedRunner looks up one answer by name. Each class has its
 * own mutex, records what it was asked, and calls answers after releasing the lock, so an answer
 * may register or remove answers itself.
 */
#include "sim_scripts.h"

#include <unistd.h>

#include <filesystem>

namespace os::sim {

ProcessResult SimScripts::result(int exitStatus, const std::string& out, const std::string& err) {
    ProcessResult r;
    r.started = true;
    r.exitStatus = exitStatus;
    r.out = out;
    r.err = err;
    return r;
}

// The handler captures this, so the object must stay alive and in place for as long as the runner
// can call it.
SimScripts::SimScripts(ProcessRunner& processes, Permissions& permissions) : permissions_(permissions) {
    processes.setHandler(kScriptTool, [this](const ProcessRequest& request) { return run(request); });
}

int SimScripts::addAnswer(Answer answer) {
    std::lock_guard<std::mutex> g(mutex_);
    const int token = next_++;
    answers_.emplace(token, std::move(answer));
    return token;
}

void SimScripts::removeAnswer(int token) {
    std::lock_guard<std::mutex> g(mutex_);
    answers_.erase(token);
}

std::vector<std::string> SimScripts::scriptsRun() {
    std::lock_guard<std::mutex> g(mutex_);
    return ran_;
}

void SimScripts::clearScriptsRun() {
    std::lock_guard<std::mutex> g(mutex_);
    ran_.clear();
}

ProcessResult SimScripts::run(const ProcessRequest& request) {
    if (request.args.size() != 2 || request.args[0] != "-e")
        return result(1, {}, "osascript: the simulated Mac runs only \"-e\" with one script\n");
    const std::string& script = request.args[1];
    std::vector<Answer> answers;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Recorded before the permission check, so a refused script counts as run, while a call
        // with other arguments does not.
        ran_.push_back(script);
        // Tokens grow, so walking the map backwards gives the newest first: with tokens 1, 2 and
        // 3, answer 3 is asked first and 1 only if both others return nothing.
        for (auto it = answers_.rbegin(); it != answers_.rend(); ++it) answers.push_back(it->second);
    }
    // The system refuses every script that drives another application's user
    // interface until the user allowed it.
    if (script.find("application \"System Events\"") != std::string::npos && !permissions_.accessibility())
        return result(1, {},
                      "execution error: System Events got an error: osascript is not allowed assistive access. "
                      "(-1719)\n");
    for (const auto& answer : answers) {
        if (auto r = answer(script)) return *r;
    }
    return result(1, {}, "execution error: the simulated Mac has no answer for this script. (-2700)\n");
}

// A shell is named by its script, so /bin/bash with the argument /x/check.sh gives check.sh. If
// the first argument starts with a dash, as in sh -c, or there is none, the name is the shell's
// own, sh.
std::string SimPrivilegedRunner::answerName(const ProcessRequest& request) {
    const auto program = std::filesystem::path(request.program).filename().string();
    const bool shell = program == "bash" || program == "sh" || program == "zsh";
    if (shell && !request.args.empty() && request.args[0].rfind("-", 0) != 0)
        return std::filesystem::path(request.args[0]).filename().string();
    return program;
}

PrivilegedResult SimPrivilegedRunner::run(const ProcessRequest& request) {
    Answer answer;
    bool accepted = true;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Recorded before the prompt's outcome is looked at, so declined requests are kept too.
        requests_.push_back(request);
        accepted = promptAccepted_;
        auto it = answers_.find(answerName(request));
        if (it != answers_.end()) answer = it->second;
    }
    PrivilegedResult result;
    if (!accepted) {
        result.status = PrivilegedResult::Status::Cancelled;
        return result;
    }
    // Nothing runs with administrator rights on the simulated Mac unless it
    // was given an answer: no real program is ever started as root.
    if (!answer) {
        result.error = "the simulated Mac has no administrator program " + answerName(request);
        return result;
    }
    result.process = answer(request);
    result.status = PrivilegedResult::Status::Ran;
    return result;
}

unsigned SimPrivilegedRunner::administratorUid() {
    std::lock_guard<std::mutex> g(mutex_);
    return administratorUid_.value_or(::geteuid());
}

void SimPrivilegedRunner::setAdministratorUid(unsigned uid) {
    std::lock_guard<std::mutex> g(mutex_);
    administratorUid_ = uid;
}

// An empty function removes the name's answer; later accepted requests for it then end with an
// error.
void SimPrivilegedRunner::setAnswer(const std::string& name, Answer answer) {
    std::lock_guard<std::mutex> g(mutex_);
    if (answer)
        answers_[name] = std::move(answer);
    else
        answers_.erase(name);
}

void SimPrivilegedRunner::setPromptAccepted(bool accepted) {
    std::lock_guard<std::mutex> g(mutex_);
    promptAccepted_ = accepted;
}

std::vector<ProcessRequest> SimPrivilegedRunner::requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

void SimPrivilegedRunner::clearRequests() {
    std::lock_guard<std::mutex> g(mutex_);
    requests_.clear();
}

}  // namespace os::sim
