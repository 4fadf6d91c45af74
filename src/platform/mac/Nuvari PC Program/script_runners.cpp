/*
 * Turns script and administrator requests into process runs and reduces their outcomes to a result
 * plus one text. Both runners block until the process ends or its time limit passes. Arguments
 * travel as separate list entries, so quoting matters only inside AppleScript source, where
 * appleScriptStringLiteral provides it.
 */
#include "script_runners.h"

#include "os/machine.h"
#include "os/text_encoding.h"

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

bool execute_apple_script(const std::string& script, std::string* output, std::string* error) {
    os::ProcessRequest request;
    request.program = os::kScriptTool;
    request.args = {"-e", script};
    // Scripts that drive the system's menus wait for them; give them time.
    request.timeLimit = std::chrono::seconds(120);
    const os::ProcessResult result = os::machine().processes().run(request);
    const bool ok = result.succeeded();
    // Both out texts are overwritten on every call, so nothing from an earlier call survives:
    // output is empty after a failure and error is empty after a success.
    if (output) *output = ok ? os::utf8OrEmpty(result.out) : std::string();
    if (error) {
        if (ok)
            error->clear();
        else if (!result.started)
            *error = result.error;
        else if (result.timedOut)
            *error = "the script did not finish in time";
        else
            *error = os::utf8OrEmpty(result.err);
    }
    return ok;
}

// Null arguments mean none, and output may be null too. On failure output receives the message
// instead of the program's output, so check the returned number first.
int run_process_with_admin(const std::string& program, const std::vector<std::string>* arguments,
                           std::string* output) {
    os::ProcessRequest request;
    request.program = program;
    if (arguments) request.args = *arguments;
    // The user answers a password prompt first.
    request.timeLimit = std::chrono::minutes(5);
    const os::PrivilegedResult result = os::machine().privileged().run(request);
    std::string text;
    int status = 0;
    switch (result.status) {
        case os::PrivilegedResult::Status::Cancelled:
            status = kUserCanceledErr;
            text = "User canceled.";
            break;
        case os::PrivilegedResult::Status::Failed:
            status = kAdminRunFailedErr;
            text = result.error;
            break;
        case os::PrivilegedResult::Status::Ran:
            if (result.process.succeeded()) {
                text = os::utf8OrEmpty(result.process.out);
                // Removes one line feed only: "a\n\n" becomes "a\n".
                if (!text.empty() && text.back() == '\n') text.pop_back();
            } else {
                // An exit status of 3 is returned as 3. A failed run without a positive status
                // gets kAdminRunFailedErr, so a failure never returns 0.
                status = result.process.exitStatus > 0 ? result.process.exitStatus : kAdminRunFailedErr;
                text = trimmed(os::utf8OrEmpty(result.process.err));
            }
            break;
    }
    if (output) *output = text;
    return status;
}

std::string appleScriptStringLiteral(const std::string& text) {
    std::string literal = "\"";
    for (char c : text) {
        // The text a"b becomes "a\"b" and a single backslash becomes "\\", outer quotes included.
        if (c == '\\' || c == '"') literal += '\\';
        literal += c;
    }
    literal += '"';
    return literal;
}
