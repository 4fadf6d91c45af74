// A real XMPP server for tests: Debian's prosody on 127.0.0.1:5222 in the
// test's own network namespace, with a CA and a server certificate made by
// openssl for the occasion, TLS required, and the test module that offers
// "X-OAUTH2" with one fixed token. Everything lives in a temporary folder;
// the server is stopped by its own process id.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

// Something accepts TCP connections on 127.0.0.1 at this port.
inline bool loopbackPortListens(uint16_t port) {
    // Close-on-exec keeps this descriptor out of programs that other threads of the test start
    // meanwhile.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Success shows only that a listener took the TCP connection: no XMPP or TLS is spoken before
    // the probe closes it.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The port is fixed, so only one instance can serve in a network namespace at a time. The folder
// belongs to the object rather than to a run, so the log and certificates can still be read after
// stop().
class ProsodyServer {
public:
    // The virtual host, the certificate's common name and its subjectAltName all come from this
    // name, so they agree.
    static constexpr const char* kDomain = "nuvari.test";
    static constexpr const char* kToken = "ya29.test-token-6f1c9d";

    // Empty on success, else why the server could not start.
    std::string start() {
        if (dir_.path().empty()) return "no temporary folder";
        // Runs on every start, before the server needs the files. A restart therefore replaces the
        // CA too, and a client must load caFile() again.
        if (auto why = makeCertificates(); !why.empty()) return why;
        writeConfig();
        // "-F" keeps prosody in the foreground, so the child's process id is the server's own and
        // stop() signals the right process.
        server_ = std::make_unique<ChildProcess>("/usr/bin/prosody",
                                                 std::vector<std::string>{"--config", (dir_ / "prosody.cfg.lua").string(), "-F"},
                                                 std::vector<std::string>{"HOME=" + dir_.path().string()});
        if (!server_->started()) return "prosody did not start";
        for (int i = 0; i < 200; ++i) {
            if (listening()) return {};
            // The wait doubles as the pause between probes: 200 rounds of 50 ms give the server
            // about ten seconds, while an early exit is reported without using up the rest.
            if (server_->wait(std::chrono::milliseconds(50))) return "prosody ended: " + log();
        }
        return "prosody does not listen: " + log();
    }

    ~ProsodyServer() { stop(); }

    // The server goes, and every connection with it; start() brings it back.
    void stop() {
        // SIGTERM gets five seconds before SIGKILL follows. Dropping the object afterwards makes a
        // second stop(), such as the destructor's, do nothing.
        if (server_ && server_->started()) {
            server_->signal(SIGTERM);
            if (!server_->wait(std::chrono::seconds(5))) server_->signal(SIGKILL);
            server_->wait(std::chrono::seconds(5));
        }
        server_.reset();
    }

    // Set before start: the server answers jingle-info queries with a STUN
    // server and a relay on this host (STUN on kStunPort), with kRelayToken.
    std::string jingleInfoHost;
    static constexpr int kStunPort = 3478;
    static constexpr const char* kRelayToken = "relay-token-5d2e";

    std::string caFile() const { return (dir_ / "ca.crt").string(); }
    std::string log() const { return readFileText(dir_ / "prosody.log"); }
    const TempDir& dir() const { return dir_; }

private:
    static bool run(const std::vector<std::string>& args) {
        ChildProcess p("/usr/bin/openssl", args, {});
        p.closeInput();
        const auto status = p.wait(std::chrono::seconds(30));
        // An empty status, when openssl has not ended within the 30 seconds, counts as failure
        // just like a nonzero exit code.
        return status && *status == 0;
    }

    std::string makeCertificates() {
        const std::string d = dir_.path().string();
        {
            // The inner block closes the stream, so the text is on disk before openssl reads it.
            std::ofstream ext(d + "/server.ext");
            ext << "subjectAltName=DNS:" << kDomain << "\nbasicConstraints=CA:FALSE\n";
        }
        // "-nodes" leaves the keys unencrypted; otherwise openssl would ask for a passphrase, and
        // its input is closed.
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto with = [&](std::vector<std::string> a, const std::vector<std::string>& more) {
            a.insert(a.end(), more.begin(), more.end());
            return a;
        };
        if (!run(with(with({"req", "-x509"}, ec), {"-keyout", d + "/ca.key", "-out", d + "/ca.crt", "-days", "2",
                                                   "-subj", "/CN=Nuvari Test CA", "-addext",
                                                   "basicConstraints=critical,CA:TRUE", "-addext",
                                                   "keyUsage=critical,keyCertSign,cRLSign"})))
            return "cannot make the test CA";
        if (!run(with(with({"req"}, ec), {"-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
                                          std::string("/CN=") + kDomain})))
            return "cannot make the server key";
        // Signing does not take extensions from the request by default, so the subjectAltName that
        // clients match has to come from the extension file.
        if (!run({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
                  "-CAcreateserial", "-out", d + "/server.crt", "-days", "2", "-extfile", d + "/server.ext"}))
            return "cannot sign the server certificate";
        return {};
    }

    void writeConfig() {
        const std::string d = dir_.path().string();
        std::filesystem::create_directories(dir_ / "data");
        // Opening truncates the old file, so a restart picks up the current jingleInfoHost.
        std::ofstream cfg(d + "/prosody.cfg.lua");
        // Prosody refuses to run as root without this, and a test in its own user namespace
        // appears as user 0. Options above VirtualHost are global; any added after it would apply
        // to that host alone.
        cfg << "run_as_root = true\n"
            << "daemonize = false\n"
            << "pidfile = \"" << d << "/prosody.pid\"\n"
            << "data_path = \"" << d << "/data\"\n"
            << "plugin_paths = { \"" << NUVARI_TESTS_DIR << "/peers/prosody\" }\n"
            << "log = { { levels = { min = \"info\" }, to = \"file\", filename = \"" << d << "/prosody.log\" } }\n"
            << "interfaces = { \"127.0.0.1\" }\n"
            << "c2s_ports = { 5222 }\n"
            << "modules_enabled = { \"roster\", \"saslauth\", \"tls\", \"ping\""
            << (jingleInfoHost.empty() ? "" : ", \"test_jingleinfo\"") << " }\n"
            << "test_jingleinfo_host = \"" << jingleInfoHost << "\"\n"
            << "test_jingleinfo_stun_port = \"" << kStunPort << "\"\n"
            << "test_jingleinfo_token = \"" << kRelayToken << "\"\n"
            << "modules_disabled = { \"s2s\", \"offline\" }\n"
            << "c2s_require_encryption = true\n"
            << "certificates = \"" << d << "\"\n"
            << "ssl = { key = \"" << d << "/server.key\", certificate = \"" << d << "/server.crt\" }\n"
            << "authentication = \"test_oauth2\"\n"
            << "test_oauth2_token = \"" << kToken << "\"\n"
            << "storage = \"memory\"\n"
            << "VirtualHost \"" << kDomain << "\"\n";
    }

    static bool listening() { return loopbackPortListens(5222); }

    // Declared before server_, so it is destroyed after it and the folder outlasts the process
    // using it.
    TempDir dir_;
    std::unique_ptr<ChildProcess> server_;
};
