/*
 * Runs a program through pkexec by making it pkexec's first argument, then sorts the exit status
 * into cancelled, failed or ran.
 */
#include "scripts.h"

namespace os {

PrivilegedResult PkexecRunner::run(const ProcessRequest& request) {
    // Copied so that whatever else the request carries goes along unchanged.
    ProcessRequest wrapped = request;
    wrapped.program = "/usr/bin/pkexec";
    wrapped.args.clear();
    wrapped.args.push_back(request.program);
    wrapped.args.insert(wrapped.args.end(), request.args.begin(), request.args.end());

    PrivilegedResult result;
    result.process = processes_.run(wrapped);
    if (!result.process.started) {
        // The status is still Failed, its default, so only the error needs setting here.
        result.error = result.process.error;
        return result;
    }
    // pkexec's own answers: 126 the user dismissed the prompt, 127 no
    // authorization could be had.
    if (result.process.exitStatus == 126) {
        result.status = PrivilegedResult::Status::Cancelled;
        return result;
    }
    if (result.process.exitStatus == 127) {
        result.error = "not authorized: " + result.process.err;
        return result;
    }
    result.status = PrivilegedResult::Status::Ran;
    return result;
}

}  // namespace os
