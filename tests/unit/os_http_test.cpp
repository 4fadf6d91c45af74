// The web-request layer against a real HTTPS server on the loopback of the
// test's own network, trusted through a certificate authority made for the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "os/http.h"
#include "support/https_peer.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace {

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = enterPrivateNetwork();
        ASSERT_EQ(why, "");
        std::ofstream(files_ / "doc.txt") << "hello over https";
        std::string big(200000, 'x');
        for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
        bigBody_ = big;
        std::ofstream(files_ / "big.bin", std::ios::binary) << big;
        peer_.emplace(files_.path());
        ASSERT_TRUE(peer_->ok());
        client_ = os::makeCurlHttpClient([this] { return peer_->caFile().string(); });
    }

    os::HttpResponse get(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        os::HttpRequest request;
        request.url = url;
        request.timeout = timeout;
        return client_->fetch(request);
    }

    TempDir files_;
    std::string bigBody_;
    std::optional<HttpsPeer> peer_;
    std::unique_ptr<os::HttpClient> client_;
};

std::string text(const std::vector<uint8_t>& body) { return std::string(body.begin(), body.end()); }

TEST_F(HttpTest, FetchesOverHttpsAndReportsTheStatus) {
    auto ok = get(peer_->url("/doc.txt"));
    EXPECT_TRUE(ok.succeeded()) << ok.error;
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(text(ok.body), "hello over https");

    auto missing = get(peer_->url("/status/404"));
    EXPECT_TRUE(missing.completed());
    EXPECT_FALSE(missing.succeeded());
    EXPECT_EQ(missing.status, 404);
}

TEST_F(HttpTest, RefusesWhatIsNotHttpsOrNotTrusted) {
    // Plain http, to the address and to a redirect.
    auto plain = get("http://127.0.0.1:" + std::to_string(peer_->port()) + "/doc.txt");
    EXPECT_FALSE(plain.completed());
    auto toHttp = get(peer_->url("/redirect?to=http://127.0.0.1:" + std::to_string(peer_->port()) + "/doc.txt"));
    EXPECT_FALSE(toHttp.completed());
    EXPECT_TRUE(toHttp.body.empty());
    // A redirect to https is followed.
    auto toHttps = get(peer_->url("/redirect?to=" + peer_->url("/doc.txt")));
    EXPECT_TRUE(toHttps.succeeded()) << toHttps.error;
    EXPECT_EQ(text(toHttps.body), "hello over https");

    // Without the test's authority the server is not trusted.
    auto untrusting = os::makeCurlHttpClient([] { return std::string(); });
    os::HttpRequest request;
    request.url = peer_->url("/doc.txt");
    EXPECT_FALSE(untrusting->fetch(request).completed());
}

TEST_F(HttpTest, TimeLimitAndBodyCapEndTheRequest) {
    auto slow = get(peer_->url("/slow/3000/doc.txt"), std::chrono::milliseconds(400));
    EXPECT_FALSE(slow.completed());
    EXPECT_TRUE(slow.body.empty());

    os::HttpRequest request;
    request.url = peer_->url("/big.bin");
    request.maxBodyBytes = bigBody_.size() - 1;
    EXPECT_FALSE(client_->fetch(request).completed());
    request.maxBodyBytes = bigBody_.size();
    EXPECT_EQ(text(client_->fetch(request).body), bigBody_);

    auto truncated = get(peer_->url("/truncated/big.bin"));
    EXPECT_FALSE(truncated.completed());
}

struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    int finishedCalls = 0;
    std::optional<os::HttpResponse> result;
    std::vector<int64_t> expected;
    std::vector<uint64_t> progress;
    std::string bytes;

    os::HttpClient::TransferCallbacks callbacks() {
        return {[this](long, int64_t length) {
                    std::lock_guard<std::mutex> g(mutex);
                    expected.push_back(length);
                },
                [this](const uint8_t* data, size_t size, uint64_t received) {
                    std::lock_guard<std::mutex> g(mutex);
                    bytes.append(reinterpret_cast<const char*>(data), size);
                    progress.push_back(received);
                },
                [this](os::HttpResponse response) {
                    std::lock_guard<std::mutex> g(mutex);
                    ++finishedCalls;
                    result = std::move(response);
                    cv.notify_all();
                }};
    }
    bool waitFinished() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return finishedCalls > 0; });
    }
};

TEST_F(HttpTest, TransferReportsProgressAndFinishesOnce) {
    Recorder recorder;
    os::HttpRequest request;
    request.url = peer_->url("/redirect?to=" + peer_->url("/drip/big.bin"));
    request.maxBodyBytes = bigBody_.size();
    auto transfer = client_->start(request, recorder.callbacks());
    transfer.reset();  // the handle may go; the transfer goes on
    ASSERT_TRUE(recorder.waitFinished());
    std::lock_guard<std::mutex> g(recorder.mutex);
    EXPECT_TRUE(recorder.result->succeeded()) << recorder.result->error;
    // One response reported: the redirect's own is not.
    EXPECT_EQ(recorder.expected, std::vector<int64_t>{int64_t(bigBody_.size())});
    EXPECT_EQ(recorder.bytes, bigBody_);
    EXPECT_GT(recorder.progress.size(), 1u);
    EXPECT_EQ(recorder.progress.back(), bigBody_.size());
    EXPECT_EQ(recorder.finishedCalls, 1);
}

TEST_F(HttpTest, CancelledTransferFinishesOnceAsCancelled) {
    Recorder recorder;
    os::HttpRequest request;
    request.url = peer_->url("/slow/5000/doc.txt");
    request.timeout = std::chrono::seconds(8);
    auto transfer = client_->start(request, recorder.callbacks());
    ASSERT_TRUE(peer_->waitForRequest("/slow/"));
    transfer->cancel();
    ASSERT_TRUE(recorder.waitFinished());
    std::lock_guard<std::mutex> g(recorder.mutex);
    EXPECT_TRUE(recorder.result->cancelled);
    EXPECT_FALSE(recorder.result->completed());
    EXPECT_TRUE(recorder.bytes.empty());
    EXPECT_EQ(recorder.finishedCalls, 1);
}

// A program may end as soon as a transfer's finished call came (one that
// quits once its download is in). The transfer's thread still ends after
// that call: by then it must hold nothing of the TLS library's, or the
// library's own clean-up at the program's end frees that again while the
// thread frees it on its way out, which the sanitizer build reports (it needs
// a few programs to meet such a moment).
TEST_F(HttpTest, AProgramMayEndAsSoonAsATransferFinished) {
    constexpr int kPrograms = 16;
    for (int i = 0; i < kPrograms; ++i) {
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Recorder recorder;
            os::HttpRequest request;
            request.url = peer_->url("/doc.txt");
            client_->start(request, recorder.callbacks());
            std::exit(recorder.waitFinished() ? 0 : 3);
        }
        int status = 0;
        pid_t ended = 0;
        for (int wait = 0; wait < 3000 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "program " << i << ", status " << status;
    }
}

}  // namespace
