// A web server of the test's own: a certificate authority made for the test
// with openssl, a server certificate for 127.0.0.1 signed by it, and
// tests/peers/https_server.py serving a folder over HTTPS with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

class HttpsPeer {
public:
    // Serves the files of root; ok() tells whether it runs. Another server
    // of tests/peers that takes the same arguments may stand in its place.
    explicit HttpsPeer(const std::filesystem::path& root, const std::string& script = "https_server.py") {
        if (!makeCertificates()) return;
        server_.emplace("/usr/bin/python3", std::vector<std::string>{std::string(NUVARI_TESTS_DIR) + "/peers/" + script,
                                                                  (dir_ / "server.pem").string(),
                                                                  (dir_ / "server.key").string(), root.string()});
        auto line = server_->readUntil("port ");
        if (line) port_ = std::stoi(line->substr(5));
    }

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    // The certificate a client must trust to reach this server.
    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    // Waits for the server's line of a request of that path.
    std::optional<std::string> waitForRequest(const std::string& path) { return server_->readUntil("GET " + path); }
    // Waits for a line of the server's that starts with prefix.
    std::optional<std::string> waitForLine(const std::string& prefix) { return server_->readUntil(prefix); }

private:
    bool run(const std::vector<std::string>& args) {
        ChildProcess openssl("/usr/bin/openssl", args);
        openssl.closeInput();
        auto status = openssl.wait();
        return status && *status == 0;
    }
    bool makeCertificates() {
        auto p = [&](const char* name) { return (dir_ / name).string(); };
        std::FILE* ext = std::fopen(p("ext.cnf").c_str(), "w");
        if (!ext) return false;
        std::fputs("subjectAltName=IP:127.0.0.1\n", ext);
        std::fclose(ext);
        return run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Nuvari Test CA"}) &&
               run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"}) &&
               run({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                    "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")});
    }

    TempDir dirHolder_;
    std::filesystem::path dir_ = dirHolder_.path();
    std::optional<ChildProcess> server_;
    int port_ = 0;
};
