// The simulated Mac: a deterministic, scriptable stand-in for the operating
// system. Its settings come from the file named by NUVARI_SIM_CONFIG (lines of
// "key = value", '#' starts a comment) and from configure(); tests and tools
// drive it through this class.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "../machine.h"
#include "../dnssd_avahi.h"
#include "sim_dnssd.h"
#include "sim_display.h"
#include "sim_iokit.h"
#include "sim_keychain_file.h"
#include "sim_airplay_sender.h"
#include "sim_audio.h"
#include "sim_cursor.h"
#include "sim_input.h"
#include "sim_network.h"
#include "sim_permissions.h"
#include "sim_random_source.h"
#include "sim_scripts.h"
#include "sim_secret_store.h"
#include "sim_socket_buffers.h"
#include "sim_usb_sources.h"
#include "sim_system_events.h"
#include "sim_web_views.h"

namespace os::sim {

// Full version text of a system version such as "10.13" or "10.13.6"; nothing
// for versions outside 10.7 to 10.15.
std::optional<std::string> versionTextFor(const std::string& version);
// The preferred language of a POSIX locale name ("ko_KR.UTF-8" gives "ko-KR");
// nothing for the C and POSIX locales and for a name that is no language.
std::optional<std::string> languageOfLocale(const std::string& locale);
// The user's language as the environment names it for messages (LC_ALL,
// else LC_MESSAGES, else LANG); nothing when none of them names one.
std::optional<std::string> languageOfEnvironment();

class SimMachine final : public Machine {
public:
    SimMachine();

    Clock& clock() override;
    SystemLog& systemLog() override { return systemLog_; }
    ProcessRunner& processes() override { return processes_; }
    std::optional<std::vector<RunningProcess>> runningProcesses() override;
    bool askProcessToQuit(int32_t pid) override;
    uint32_t currentUser() override;
    Defaults& defaults() override;
    RandomSource& randomSource() override { return randomSource_; }
    DnsServiceDiscovery& dnsServiceDiscovery() override { return dnsServiceDiscovery_; }
    SimDisplays& displays() override { return displays_; }
    IOKit& ioKit() override { return simIOKit(); }
    SimSocketBuffers& socketBuffers() override { return socketBuffers_; }
    void watchUsbDevices() override;
    Input& input() override { return input_; }
    Cursor& cursor() override { return cursor_; }
    Audio& audio() override { return audio_; }
    std::optional<std::filesystem::path> applicationSupportFolder() override;
    std::filesystem::path applicationFolder() override;
    std::filesystem::path desktopFolder() override;
    std::filesystem::path userHomeFolder() override;
    std::string systemVersionText() override;
    std::string hostName() override;
    SecretStore& secrets() override;
    LoginItems& loginItems() override;
    NetworkConfiguration& network() override { return network_; }
    PrivilegedRunner& privileged() override { return privileged_; }
    Permissions& permissions() override { return permissions_; }
    AudioDevices& audioDevices() override { return audio_; }
    SystemEvents& systemEvents() override { return systemEvents_; }
    Workspace& workspace() override { return workspace_; }
    WebViews& webViews() override { return webViews_; }
    HttpClient& http() override { return *http_; }
    std::vector<std::string> preferredLanguages() override;
    std::filesystem::path systemPath(const std::string& macPath) override;
    std::filesystem::path applicationResources() override;
    std::filesystem::path keychainTool() override;

    // --- control interface ---

    SimInput& simInput() { return input_; }
    SimCursor& simCursor() { return cursor_; }
    SimAudio& simAudio() { return audio_; }
    // The system's AirPlay sender and menu-bar AirPlay item (settings airplay_sender, airplay_menu).
    SimAirPlaySender& airPlaySender() { return airPlaySender_; }

    // Applies one setting; false (and nothing changed) for an unknown key or a bad value.
    // Keys: system_version (10.7 to 10.15, or a full "Version ..." text), host_name,
    // app_support (a folder, or "none" for a system that cannot name it),
    // desktop_folder, home_folder, defaults_file,
    // secret_store (auto: the desktop's secret service when one answers, else
    // the keychain file; libsecret; keychain: the keychain file; memory: for
    // this process only), keychain_file (its path), autostart_folder, preferred_languages
    // (comma-separated), system_root (the folder that holds the Mac's own files),
    // app_resources, accessibility and screen_recording (granted or denied),
    // kext_approval (approved, not_approved or load_failed: the answer of the
    // driver-approval script), admin_prompt (accept or cancel), appearance (light
    // or dark), primary_ipv4 (an address or none),
    // network_store (ok, create_fails or keys_fail),
    // random_source ("device", or "fail" for a source that yields nothing),
    // socket_buffer_limit (the largest socket send buffer granted, in bytes),
    // dns_sd ("memory": the in-memory registrar only; "avahi": the host's Avahi
    // daemon as well; "refuse": a daemon that refuses every registration),
    // mac_address (the hardware address ifconfig shows for en0, or "none" for no en0),
    // adb_on_path ("none", the default: the Mac has no adb tool on its search
    // path; "host": the name "adb" runs the host's tool),
    // trust_anchors (a file of PEM certificates the web requests trust in place of
    // the system's bundle; empty for the system's),
    // and the screens' keys of sim_display.h (screen, screens, screen_zoom);
    // virtual_display_driver and driver_bundle go to the IOKit (SimIOKit::configure),
    // and the audio keys of SimAudio::configure (loopback_audio present or absent, ...),
    // and the AirPlay sender's (airplay_sender, airplay_menu; sim_airplay_sender.h).
    bool configure(const std::string& key, const std::string& value);
    // Reads "key = value" lines and applies each that it can; returns the lines that could
    // not be applied, in order, or why the file cannot be read (one that is no regular file,
    // a pipe or a device, is refused without a read); none when all applied.
    std::vector<std::string> configureFromFile(const std::filesystem::path& file);

    SimIOKit& simIOKit();

    // Replaces the clock; the old one stays alive, as threads may still hold it.
    void setClock(std::shared_ptr<Clock> clock);
    // Installs and returns a fresh manual clock.
    std::shared_ptr<ManualClock> useManualClock();
    void useSystemClock();

    // Points the Application Support folder, the user defaults, the autostart
    // folder, the desktop folder, the keychain file and the Mac's own files
    // into home, as if home were the user's home folder.
    void useHome(const std::filesystem::path& home);

    // The simulated Mac's process table (empty unless set); nothing for a
    // table that cannot be read.
    void setRunningProcesses(std::optional<std::vector<RunningProcess>> processes);

    SimNetwork& simNetwork() { return network_; }
    SimScripts& scripts() { return scripts_; }
    SimPrivilegedRunner& simPrivileged() { return privileged_; }
    SimPermissions& simPermissions() { return permissions_; }
    SimSystemEvents& simSystemEvents() { return systemEvents_; }
    SimWorkspace& simWorkspace() { return workspace_; }
    SimWebViews& simWebViews() { return webViews_; }
    MemorySecretStore& memorySecrets() { return memorySecrets_; }

    // The driver-approval script's answers: 0 approved and loaded, 100 not
    // approved, 101 approved but not loaded.
    enum class KextApproval { Approved = 0, NotApproved = 100, LoadFailed = 101 };
    void setKextApproval(KextApproval approval);

    // The simulated daemon's announcements.
    InMemoryDnsRegistrar& dnsRegistrar() { return dnsRegistrar_; }
    SimRandomSource& simRandomSource() { return randomSource_; }

private:
    bool configureServices(const std::string& key, const std::string& value);
    void writeDisplaysMenuStrings(const std::filesystem::path& root);
    ProcessResult ifconfig();

    std::mutex mutex_;
    std::shared_ptr<Clock> clock_;
    std::vector<std::shared_ptr<Clock>> retiredClocks_;
    SystemLog systemLog_;
    ProcessRunner processes_;
    std::unique_ptr<Defaults> defaults_;
    std::filesystem::path defaultsFile_;
    std::optional<std::filesystem::path> appSupport_;
    std::optional<std::filesystem::path> desktop_;  // set by desktop_folder or useHome
    std::string versionText_;
    std::string hostName_;

    SimPermissions permissions_;
    SimScripts scripts_{processes_, permissions_};
    SimPrivilegedRunner privileged_;
    SimNetwork network_;
    SimSystemEvents systemEvents_;
    SimWorkspace workspace_;
    SimWebViews webViews_;
    std::string trustAnchors_;
    std::filesystem::path home_;
    std::unique_ptr<HttpClient> http_;
    MemorySecretStore memorySecrets_;
    std::unique_ptr<SecretStore> libsecret_;
    KeychainFileStore keychain_;
    enum class SecretBackend { Auto, Libsecret, Keychain, Memory };
    SecretBackend secretBackend_ = SecretBackend::Auto;
    std::optional<bool> libsecretUsable_;  // what the auto choice found, once asked
    std::unique_ptr<LoginItems> loginItems_;
    std::vector<std::unique_ptr<LoginItems>> retiredLoginItems_;  // callers may still hold them
    std::filesystem::path autostartFolder_;
    std::vector<std::string> preferredLanguages_{"en-US"};
    std::filesystem::path systemRoot_;
    bool systemRootWritten_ = false;
    std::optional<std::filesystem::path> appResources_;
    std::atomic<int> kextApproval_{0};
    std::string macAddress_;
    std::optional<std::vector<RunningProcess>> runningProcesses_{std::vector<RunningProcess>{}};
    SimRandomSource randomSource_;
    SimSocketBuffers socketBuffers_;
    std::once_flag usbSourcesOnce_;
    std::unique_ptr<SimUsbSources> usbSources_;  // runs to the process's end, as the machine does
    InMemoryDnsRegistrar dnsRegistrar_;
    AvahiDnsServiceDiscovery avahi_;
    SimDnsServiceDiscovery dnsServiceDiscovery_{dnsRegistrar_};
    SimDisplays displays_;
    std::once_flag ioKitOnce_;
    std::unique_ptr<SimIOKit> ioKit_;
    SimInput input_;
    SimCursor cursor_;
    SimAudio audio_;
    SimAirPlaySender airPlaySender_{scripts_, dnsRegistrar_, displays_, audio_,
                                    [this](const std::string& macPath) { return systemPath(macPath); }};
};

SimMachine& simMachine();

}  // namespace os::sim
