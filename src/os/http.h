// Requests to web servers: https only, redirects followed only to https
// addresses, the server's certificate checked against the system's trust
// anchors. A synchronous fetch may run on any thread and is bounded by its
// time limit; a started transfer runs on a thread of its own, reports its
// progress and ends with exactly one finished call, also when cancelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace os {

struct HttpRequest {
    std::string url;
    // A non-empty form body makes the request a POST
    // ("application/x-www-form-urlencoded").
    std::string formBody;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{3000};
    // A response body longer than this ends the request as failed.
    std::size_t maxBodyBytes = std::size_t(1) << 20;
};

struct HttpResponse {
    // Empty when the whole response arrived; otherwise why it did not (never
    // holds a header or a body).
    std::string error;
    long status = 0;  // 0 when no response came
    std::vector<uint8_t> body;
    bool cancelled = false;

    bool completed() const { return error.empty(); }
    bool succeeded() const { return completed() && status >= 200 && status < 300; }
};

class HttpClient {
public:
    class Transfer {
    public:
        virtual ~Transfer() = default;
        // Stops the transfer soon; its finished call still comes, with cancelled set.
        virtual void cancel() = 0;
    };
    struct TransferCallbacks {
        // The status and the announced length (-1 when none), once per response
        // (redirects not counted).
        std::function<void(long status, int64_t expectedLength)> response;
        // Body bytes as they come; the total so far follows.
        std::function<void(const uint8_t* data, std::size_t size, uint64_t received)> data;
        // Exactly once; the body is left empty when data took it.
        std::function<void(HttpResponse)> finished;
    };

    virtual ~HttpClient() = default;

    virtual HttpResponse fetch(const HttpRequest& request) = 0;
    // The callbacks run on the transfer's own thread. The client outlives the
    // transfers it started only if the caller keeps it; the returned handle
    // may be dropped without stopping the transfer.
    virtual std::shared_ptr<Transfer> start(const HttpRequest& request, TransferCallbacks callbacks) = 0;
};

// libcurl's client; trustAnchors names a file of PEM certificates trusted in
// place of the system's bundle (empty: the system's), asked at each request.
std::unique_ptr<HttpClient> makeCurlHttpClient(std::function<std::string()> trustAnchors);

}  // namespace os
