// The simulated Mac's script tool and administrator prompt. Scripts run
// through the process runner's "/usr/bin/osascript" are answered here by the
// answers registered for them (the newest first); programs run with
// administrator rights are answered by the answer registered for their script
// or program name, after the prompt the user accepts or declines.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "../permissions.h"
#include "../scripts.h"

namespace os::sim {

class SimScripts {
public:
    // Answers a script, or nothing when the script is not this answer's.
    using Answer = std::function<std::optional<ProcessResult>(const std::string& script)>;

    SimScripts(ProcessRunner& processes, Permissions& permissions);

    int addAnswer(Answer answer);
    void removeAnswer(int token);
    // Every script text run so far, in order.
    std::vector<std::string> scriptsRun();
    void clearScriptsRun();

    // What a script run prints, as the tool would for the given exit status.
    static ProcessResult result(int exitStatus, const std::string& out, const std::string& err = {});

private:
    ProcessResult run(const ProcessRequest& request);

    Permissions& permissions_;
    std::mutex mutex_;
    std::map<int, Answer> answers_;  // by token; newer tokens answer first
    int next_ = 1;
    std::vector<std::string> ran_;
};

class SimPrivilegedRunner final : public PrivilegedRunner {
public:
    using Answer = std::function<ProcessResult(const ProcessRequest&)>;

    PrivilegedResult run(const ProcessRequest& request) override;
    // The simulated Mac's administrator is its user, who installed its files;
    // tests name another account.
    unsigned administratorUid() override;
    void setAdministratorUid(unsigned uid);

    // name: the file name of the script a shell runs ("drvload_policy_check.sh"),
    // or of the program itself.
    void setAnswer(const std::string& name, Answer answer);
    void setPromptAccepted(bool accepted);
    // Every request that reached the prompt, as it arrived.
    std::vector<ProcessRequest> requests();
    void clearRequests();

    // The name a request is answered by.
    static std::string answerName(const ProcessRequest& request);

private:
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    bool promptAccepted_ = true;
    std::optional<unsigned> administratorUid_;
    std::vector<ProcessRequest> requests_;
};

}  // namespace os::sim
