// The installer's download: an https GET whose bytes are kept in memory up to
// a cap, then written into the user's home folder under the offered file
// name. A temporary file of its own, opened exclusively and without following
// links, is renamed into place, so nothing the download did not write is ever
// replaced or written through. Only a 2xx answer counts as downloaded; a
// request that brings nothing for its time-out (the connection included) has
// failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/http.h"

class UpdateDownload {
public:
    // Installers are far smaller; anything larger is not one.
    static constexpr size_t kMaxInstallerBytes = size_t(512) << 20;
    // The request's time-out: this long without a byte ends it, on the machine's clock.
    static constexpr std::chrono::seconds kIdleLimit{5};
    // However busy the server keeps it, a download ends by then.
    static constexpr std::chrono::minutes kTotalLimit{30};

    enum class Result { Written, Failed, Cancelled };
    struct Callbacks {
        std::function<void(int64_t expectedLength)> response;  // -1 when none announced
        std::function<void(uint64_t received)> progress;
        std::function<void(Result, const std::filesystem::path& file)> finished;  // exactly once
    };

    // Starts at once; the callbacks run on the main thread.
    UpdateDownload(const std::string& location, std::filesystem::path destination, Callbacks callbacks);
    ~UpdateDownload();
    void cancel();

    // Writes bytes as destination: false, and nothing left behind, when the
    // name holds something other than a regular file or the write fails.
    static bool writeInstaller(const std::filesystem::path& destination, const std::vector<uint8_t>& bytes);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};
