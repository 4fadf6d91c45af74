// Disk images of the simulated Mac for the installer tests: a tar archive
// holding the installer package and its signature ("<package>.sig", Ed25519
// over the package's SHA-256 digest), signed with keys made here by openssl.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

class SignedDiskImages {
public:
    static constexpr const char* kPackage = "Nuvari PC Program Installer.pkg";

    // Makes the keys "key.pem" and "other.pem"; ok() tells whether it could.
    SignedDiskImages() { ok_ = openssl({"genpkey", "-algorithm", "ed25519", "-out", p("key.pem")}) &&
                               openssl({"genpkey", "-algorithm", "ed25519", "-out", p("other.pem")}); }
    bool ok() const { return ok_; }

    // The signing identity of a key: the hexadecimal text of its public key.
    std::string identityOf(const std::string& key) {
        if (!openssl({"pkey", "-in", p(key), "-pubout", "-outform", "DER", "-out", p(key + ".der")})) return {};
        std::ifstream in(work_ / (key + ".der"), std::ios::binary);
        const std::string der(std::istreambuf_iterator<char>(in), {});
        if (der.size() < 32) return {};
        std::string hex;
        for (unsigned char c : der.substr(der.size() - 32)) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        return hex;
    }
    // Writes image: the package signed by key, changed after signing when tamper is set.
    bool make(const std::filesystem::path& image, const std::string& key, bool tamper = false) {
        const auto volume = work_ / "volume";
        std::filesystem::remove_all(volume);
        std::filesystem::create_directories(volume);
        const std::string package = (volume / kPackage).string();
        std::ofstream(package, std::ios::binary) << "installer package contents";
        if (!openssl({"dgst", "-sha256", "-binary", "-out", p("digest"), package}) ||
            !openssl({"pkeyutl", "-sign", "-inkey", p(key), "-rawin", "-in", p("digest"), "-out", package + ".sig"}))
            return false;
        if (tamper) std::ofstream(package, std::ios::app) << "!";
        ChildProcess tar("/usr/bin/tar",
                         {"-cf", image.string(), "-C", volume.string(), kPackage, std::string(kPackage) + ".sig"});
        tar.closeInput();
        return tar.wait() == 0;
    }

private:
    std::string p(const std::string& name) { return (work_ / name).string(); }
    bool openssl(const std::vector<std::string>& args) {
        ChildProcess run("/usr/bin/openssl", args);
        run.closeInput();
        auto status = run.wait();
        return status && *status == 0;
    }

    TempDir workDir_;
    std::filesystem::path work_ = workDir_.path();
    bool ok_ = false;
};
