/*
 * Runs a program to its end and turns the outcome into a bool plus a text for the user, either
 * with the user's own rights or through the machine's privileged runner. Both ways build the same
 * request and word a failed run through the same helper. A separate check examines a script and
 * its folder on disk; neither runner calls it, so a caller that wants that guarantee has to ask
 * first. No state is kept between calls.
 */
#include "command_runners.h"

#include <sys/stat.h>

#include "os/machine.h"
#include "os/text_encoding.h"

namespace {

// Why a finished run counts as failed: its own error output, or its status.
std::string failureText(const os::ProcessResult& result) {
    if (!result.started) return result.error;
    if (result.timedOut) return "the command did not finish in time";
    std::string err = os::utf8OrEmpty(result.err);
    // When nothing but blanks was written, the search returns npos, and npos + 1 wraps to 0, so
    // the whole text is erased and the exit status is reported instead. "denied\r\n" becomes
    // "denied".
    err.erase(err.find_last_not_of(" \t\r\n") + 1);
    return err.empty() ? "the command ended with status " + std::to_string(result.exitStatus) : err;
}

os::ProcessRequest request(const std::string& program, const std::vector<std::string>& arguments) {
    os::ProcessRequest r;
    r.program = program;
    r.args = arguments;
    // The administrator prompt waits for the user.
    r.timeLimit = std::chrono::minutes(5);
    return r;
}

// Stops at the first rule that fails and writes it to why, which must not be null here. lstat
// examines a symbolic link itself, so a link fails the type test even when its target would pass.
bool checkOwner(const std::filesystem::path& path, bool folder, unsigned uid, std::string* why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        *why = path.string() + " cannot be examined";
        return false;
    }
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        *why = path.string() + (folder ? " is not a folder" : " is not a regular file");
        return false;
    }
    if (st.st_uid != uid) {
        *why = path.string() + " is not owned by the administrator";
        return false;
    }
    // Mode 0755 passes; 0775 fails, because the group's write bit remains after the mask.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *why = path.string() + " is writable by others than the administrator";
        return false;
    }
    return true;
}

}  // namespace

bool runProcess(const std::string& program, const std::vector<std::string>& arguments, std::string* output,
                std::string* error) {
    const os::ProcessResult result = os::machine().processes().run(request(program, arguments));
    if (!result.succeeded()) {
        if (error) *error = failureText(result);
        return false;
    }
    if (output) *output = os::utf8OrEmpty(result.out);
    return true;
}

bool runProcessAsAdministrator(const std::string& program, const std::vector<std::string>& arguments,
                               std::string* output, std::string* errorDescription) {
    const os::PrivilegedResult result = os::machine().privileged().run(request(program, arguments));
    std::string why;
    switch (result.status) {
        case os::PrivilegedResult::Status::Cancelled:
            why = kAdministratorPasswordRequired;
            break;
        case os::PrivilegedResult::Status::Failed:
            why = result.error;
            break;
        case os::PrivilegedResult::Status::Ran:
            if (result.process.succeeded()) {
                if (output) *output = os::utf8OrEmpty(result.process.out);
                return true;
            }
            why = failureText(result.process);
            break;
    }
    if (errorDescription) *errorDescription = why;
    return false;
}

bool isAdministratorOwned(const std::filesystem::path& script, std::string* why) {
    const unsigned uid = os::machine().privileged().administratorUid();
    std::string reason;
    // The folder comes first, and a failure there skips the script. A bare file name has an empty
    // parent path, which cannot be examined, so the answer is false.
    const bool owned = checkOwner(script.parent_path(), true, uid, &reason) && checkOwner(script, false, uid, &reason);
    if (why) *why = reason;
    return owned;
}
