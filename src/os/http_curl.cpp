/*
 * Runs https requests through libcurl, with a new easy handle for each. perform does the work on
 * the thread that calls it: it sets the options, lets curl call onHeader, onBody and onProgress
 * with the shared TransferState, and turns curl's result into the response. fetch calls it
 * directly, while start calls it on a detached thread that ends with the finished callback.
 * Cancelling only sets a flag in the state, which the body and progress callbacks read to make
 * curl stop.
 */
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <strings.h>

#include <atomic>
#include <string_view>
#include <mutex>
#include <thread>

#include "http.h"

namespace os {
namespace {

// The first request runs curl's global set-up, and concurrent ones wait here until it is done.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one request shares with its curl callbacks. cancelRequested is atomic because the handle
// may set it from another thread; the other fields belong to the thread that runs perform once it
// has started.
struct TransferState {
    HttpClient::TransferCallbacks callbacks;
    std::size_t maxBody = 0;
    std::atomic<bool> cancelRequested{false};
    HttpResponse response;
    bool tooLarge = false;
    bool responseSeen = false;
    bool redirecting = false;  // the current header block carries a Location
    uint64_t received = 0;
    CURL* curl = nullptr;
};

// Called once the headers of a response are in; redirects are skipped because
// curl answers them itself.
void noteResponse(TransferState& state) {
    // The end of a header block, body bytes and the end of perform all lead here; the first final
    // response wins.
    if (state.responseSeen) return;
    long status = 0;
    curl_easy_getinfo(state.curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim 1xx answers precede the real one and are not reported.
    if (status < 200 && status != 0) return;
    // A 3xx without a Location, such as 304, is a final answer and is reported.
    if (status >= 300 && status < 400 && state.redirecting) return;
    state.responseSeen = true;
    state.response.status = status;
    curl_off_t length = -1;
    curl_easy_getinfo(state.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (state.callbacks.response) state.callbacks.response(status, length < 0 ? -1 : int64_t(length));
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<TransferState*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    // A status line starts a new response, so a Location from the previous one must not carry
    // over.
    if (line.rfind("HTTP/", 0) == 0) state.redirecting = false;
    if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) state.redirecting = true;
    // The blank line that ends a header block.
    if (line == "\r\n" || line == "\n") noteResponse(state);
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<TransferState*>(user);
    size_t n = size * count;
    noteResponse(state);
    // Taking fewer bytes than offered makes curl end the transfer with a write error; perform
    // tells the cause from the flags.
    if (state.cancelRequested) return 0;
    // Testing n first keeps maxBody - n from wrapping. With maxBody 100 and 60 received, 40 more
    // bytes pass (60 > 60 is false) and 41 fail (60 > 59).
    if (n > state.maxBody || state.received > state.maxBody - n) {
        state.tooLarge = true;
        return 0;
    }
    state.received += n;
    if (state.callbacks.data)
        state.callbacks.data(reinterpret_cast<const uint8_t*>(data), n, state.received);
    else
        state.response.body.insert(state.response.body.end(), data, data + n);
    return n;
}

// A nonzero result makes curl abort, so a cancel takes effect even while no body bytes arrive.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<TransferState*>(user)->cancelRequested ? 1 : 0;
}

void perform(const HttpRequest& request, const std::string& trustAnchors, TransferState& state) {
    initCurlOnce();
    state.maxBody = request.maxBodyBytes;
    CURL* curl = curl_easy_init();
    if (!curl) {
        state.response.error = "no transfer handle";
        return;
    }
    state.curl = curl;
    // curl may write here until the handle is cleaned up, so the buffer must live that long.
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trustAnchors.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, trustAnchors.c_str());
    // Signals cannot carry a time limit on a thread other than the main one.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // This limit covers the whole request, redirects and body included, so a long download needs a
    // matching timeout.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(request.timeout.count()));
    // Nothing is cached or remembered between requests.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    // Without this curl would not call onProgress.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    if (!request.formBody.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(request.formBody.size()));
        // curl keeps the pointer, not a copy, so request must live until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.formBody.c_str());
    }
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        // A line break would split one header into several, so such a header is left out and the
        // request goes on.
        if (line.find_first_of("\r\n") != std::string::npos) continue;
        headers = curl_slist_append(headers, line.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode result = curl_easy_perform(curl);
    // A transfer that curl completed counts as complete even if a cancel came late; on failure a
    // cancel takes precedence over the size limit.
    if (result == CURLE_OK) {
        noteResponse(state);
    } else if (state.cancelRequested) {
        state.response.cancelled = true;
        state.response.error = "cancelled";
    } else if (state.tooLarge) {
        state.response.error = "response body too large";
    } else {
        state.response.error = errorText[0] ? errorText : curl_easy_strerror(result);
    }
    // A partial body is dropped, while a status already noted stays.
    if (!state.response.completed()) state.response.body.clear();
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    state.curl = nullptr;
}

class CurlTransfer final : public HttpClient::Transfer {
public:
    explicit CurlTransfer(std::shared_ptr<TransferState> state) : state_(std::move(state)) {}
    void cancel() override { state_->cancelRequested = true; }

private:
    std::shared_ptr<TransferState> state_;
};

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(std::function<std::string()> trustAnchors) : trustAnchors_(std::move(trustAnchors)) {}

    HttpResponse fetch(const HttpRequest& request) override {
        // No callbacks are set here, so onBody collects the body in the response.
        TransferState state;
        perform(request, anchors(), state);
        return std::move(state.response);
    }

    std::shared_ptr<Transfer> start(const HttpRequest& request, TransferCallbacks callbacks) override {
        // Shared by the thread and the returned handle, so cancel still has a flag to set after
        // the transfer has ended.
        auto state = std::make_shared<TransferState>();
        state->callbacks = std::move(callbacks);
        // The thread owns everything it touches, so it may outlive the client
        // and the caller's handle.
        std::thread([state, request, anchors = anchors()] {
            perform(request, anchors, *state);
            // Left to end by itself, the thread would free its OpenSSL state
            // on its way out, after the finished call: a program that ends
            // as soon as that came would free it again in OpenSSL's own
            // clean-up at the same moment.
            OPENSSL_thread_stop();
            if (state->callbacks.finished) state->callbacks.finished(std::move(state->response));
        }).detach();
        return std::make_shared<CurlTransfer>(state);
    }

private:
    // start runs this on the caller's thread, before the transfer's thread exists.
    std::string anchors() const { return trustAnchors_ ? trustAnchors_() : std::string(); }

    std::function<std::string()> trustAnchors_;
};

}  // namespace

std::unique_ptr<HttpClient> makeCurlHttpClient(std::function<std::string()> trustAnchors) {
    return std::make_unique<CurlHttpClient>(std::move(trustAnchors));
}

}  // namespace os
