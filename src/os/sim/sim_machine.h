// The simulated Mac: a deterministic, scriptable stand-in for the operating
// system. Its settings come from the file named by NUVARI_SIM_CONFIG (lines of
// "key = value", '#' starts a comment) and from configure(); tests and tools
// drive it through this class.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "../machine.h"

namespace os::sim {

// Full version text of a system version such as "10.13" or "10.13.6"; nothing
// for versions outside 10.7 to 10.15.
std::optional<std::string> versionTextFor(const std::string& version);

class SimMachine final : public Machine {
public:
    SimMachine();

    Clock& clock() override;
    SystemLog& systemLog() override { return systemLog_; }
    ProcessRunner& processes() override { return processes_; }
    Defaults& defaults() override;
    std::optional<std::filesystem::path> applicationSupportFolder() override;
    std::filesystem::path applicationFolder() override;
    std::string systemVersionText() override;
    std::string hostName() override;

    // --- control interface ---

    // Applies one setting; false (and nothing changed) for an unknown key or a bad value.
    // Keys: system_version (10.7 to 10.15, or a full "Version ..." text), host_name,
    // app_support (a folder, or "none" for a system that cannot name it), defaults_file.
    bool configure(const std::string& key, const std::string& value);
    // Reads "key = value" lines; returns the first line that could not be applied, if any.
    std::optional<std::string> configureFromFile(const std::filesystem::path& file);

    // Replaces the clock; the old one stays alive, as threads may still hold it.
    void setClock(std::shared_ptr<Clock> clock);
    // Installs and returns a fresh manual clock.
    std::shared_ptr<ManualClock> useManualClock();
    void useSystemClock();

    // Points the Application Support folder and the user defaults into home,
    // as if home were the user's home folder.
    void useHome(const std::filesystem::path& home);

private:
    std::mutex mutex_;
    std::shared_ptr<Clock> clock_;
    std::vector<std::shared_ptr<Clock>> retiredClocks_;
    SystemLog systemLog_;
    ProcessRunner processes_;
    std::unique_ptr<Defaults> defaults_;
    std::filesystem::path defaultsFile_;
    std::optional<std::filesystem::path> appSupport_;
    std::string versionText_;
    std::string hostName_;
};

SimMachine& simMachine();

}  // namespace os::sim
