/*
 * Answers what the application asks of its operating system from settings kept in one process-wide
 * object. The constructor fills in defaults from the environment, hooks up canned answers for the
 * tools and scripts the application runs, and last applies the file named by NUVARI_SIM_CONFIG. A
 * setting travels as text from configureFromFile to configure, which offers it to the simulated
 * devices, then to configureServices, then to its own keys. Plain fields are read and changed
 * under mutex_, which is not recursive: callbacks that come back to the machine must run with it
 * released. Objects such as the defaults, the login items and the IOKit are made when first asked
 * for.
 */
#include "sim_machine.h"

#include "sim_disk_images.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "../property_list.h"
#include "../stored_files.h"
#include "../xdg_user_dirs.h"

namespace os::sim {
namespace {

// One row of the version table. The text must contain " (", because versionTextFor cuts the build
// part from there for a version with its own patch level.
struct KnownVersion {
    const char* version;
    const char* text;
};

// The last release of each system version, as the system names itself.
constexpr KnownVersion kVersions[] = {
    {"10.7", "Version 10.7.5 (Build 11G63)"},   {"10.8", "Version 10.8.5 (Build 12F45)"},
    {"10.9", "Version 10.9.5 (Build 13F34)"},   {"10.10", "Version 10.10.5 (Build 14F27)"},
    {"10.11", "Version 10.11.6 (Build 15G31)"}, {"10.12", "Version 10.12.6 (Build 16G29)"},
    {"10.13", "Version 10.13.6 (Build 17G65)"}, {"10.14", "Version 10.14.6 (Build 18G84)"},
    {"10.15", "Version 10.15.7 (Build 19H2)"},
};

// The HOME of the environment, where an empty value counts as unset. It knows nothing of the
// home_folder setting; userHomeFolder puts that first.
std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    return "/tmp";
}

// A base folder from its XDG variable, or the fallback under the home folder. A relative value is
// ignored, as the XDG convention demands: with XDG_CONFIG_HOME=conf and HOME=/home/u the result is
// /home/u/.config.
std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    if (const char* v = std::getenv(variable); v && *v && v[0] == '/') return v;
    return homeFolder() / fallback;
}

// Cuts blanks, tabs and line ends from both sides, so a settings file with CR LF lines works too.
// Text of blanks alone gives an empty string; the early return keeps npos out of the length sum
// below.
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Whether a system of that version text ("Version 10.15.7 (Build 19H2)") asks
// for the screen-recording permission: 10.15 and later.
bool asksForScreenRecording(const std::string& versionText) {
    // The parts are compared as numbers, not as text: "Version 10.9.5" gives minor 9, which is
    // below 15, though "9" sorts after "15". A text that does not begin with two numbers in this
    // form counts as a system that does not ask.
    unsigned major = 0, minor = 0;
    if (std::sscanf(versionText.c_str(), "Version %u.%u", &major, &minor) != 2) return false;
    return major > 10 || (major == 10 && minor >= 15);
}

}  // namespace

std::optional<std::string> versionTextFor(const std::string& version) {
    for (const auto& known : kVersions) {
        const std::string v = known.version;
        if (version == v) return std::string(known.text);
        // "10.12.6" picks 10.12 with its own patch level and a plausible build.
        if (version.rfind(v + ".", 0) == 0 && version.size() > v.size() + 1 &&
            version.find_first_not_of("0123456789", v.size() + 1) == std::string::npos)
            return "Version " + version + std::string(known.text).substr(std::string(known.text).find(" ("));
    }
    return std::nullopt;
}

// Turns the locale name into a language tag by dropping codeset and modifier and joining the rest
// with a hyphen: "sr_RS@latin" gives "sr-RS", and "de" stays "de". "C.UTF-8" is cut to "C" first,
// so it is refused like plain "C".
std::optional<std::string> languageOfLocale(const std::string& locale) {
    // language[_territory][.codeset][@modifier]
    const std::string name = locale.substr(0, locale.find_first_of(".@"));
    // A usable part has one to eight ASCII letters or digits, so a stray path or sentence in the
    // variable does not become a language.
    const auto letters = [](const std::string& part) {
        return !part.empty() && part.size() <= 8 &&
               part.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
                   std::string::npos;
    };
    // Whether an underscore was there is remembered apart from the territory's text, as "en" and
    // "en_" both leave the territory empty: the first is accepted, the second refused.
    const auto underscore = name.find('_');
    const std::string language = name.substr(0, underscore);
    const std::string territory = underscore == std::string::npos ? std::string() : name.substr(underscore + 1);
    if (!letters(language) || language == "C" || language == "POSIX") return std::nullopt;
    if (underscore != std::string::npos && !letters(territory)) return std::nullopt;
    return territory.empty() ? language : language + "-" + territory;
}

// An empty variable is passed over, but one that is set ends the search even when it names no
// language: LC_ALL=C with LANG=ko_KR.UTF-8 gives nothing, not "ko-KR".
std::optional<std::string> languageOfEnvironment() {
    // The first of them that is set decides, as it does for the messages of every program.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(variable); value && *value) return languageOfLocale(value);
    }
    return std::nullopt;
}

// The order in the body matters: defaults and handlers come first and the settings file last, so
// that a line of the file can override what was set here. The callbacks given out capture this
// machine, which simMachine never destroys.
SimMachine::SimMachine()
    : clock_(std::make_shared<SystemClock>()),
      defaultsFile_(xdgFolder("XDG_CONFIG_HOME", ".config") / "Zelkora" / "com.zelkora.NuvariPCProgram.plist"),
      appSupport_(xdgFolder("XDG_DATA_HOME", ".local/share")),
      versionText_(*versionTextFor("10.12")),
      hostName_("Nuvari's Mac"),
      keychain_(xdgFolder("XDG_DATA_HOME", ".local/share") / "nuvari-sim" / "login.keychain"),
      autostartFolder_(xdgFolder("XDG_CONFIG_HOME", ".config") / "autostart"),
      systemRoot_(xdgFolder("XDG_DATA_HOME", ".local/share") / "nuvari-sim" / "root"),
      macAddress_("8c:85:90:1a:2b:3c"),
      displays_([this]() -> Clock& { return clock(); }) {
    // The callback fetches the trust anchors under the lock each time it is called, so the client
    // need not be made again after a trust_anchors setting.
    http_ = makeCurlHttpClient([this] {
        std::lock_guard<std::mutex> g(mutex_);
        return trustAnchors_;
    });
    processes_.setHandler("/usr/sbin/system_profiler", displays_.systemProfilerHandler());
    // From 10.15 the system makes display streams only with the screen-recording permission.
    displays_.setStreamPermission([this] { return !asksForScreenRecording(systemVersionText()) || permissions_.screenRecording(); });
    // Whether the menu bar shows the AirPlay item: the system's answer to the
    // probe that needs the accessibility permission.
    scripts_.addAnswer([](const std::string& script) -> std::optional<ProcessResult> {
        // All three fragments must be present for the script to count as the probe; for another
        // script nothing is returned, so this answer does not claim it.
        if (script.find("tell process \"SystemUIServer\"") == std::string::npos ||
            script.find("menu bar item 1 of menu bar 1 whose description contains") == std::string::npos ||
            script.find("if exists") == std::string::npos)
            return std::nullopt;
        return SimScripts::result(0, "true\n");
    });
    // The handler reads the atomic approval value at each run, without the machine's lock, so a
    // later setKextApproval changes the next answer. The value itself is the exit status, and it
    // also picks the text: 0 writes to the output, 100 and 101 to the error output.
    privileged_.setAnswer("drvload_policy_check.sh", [this](const ProcessRequest&) {
        const int status = kextApproval_.load();
        return SimScripts::result(status, status == 0 ? "approved and loaded\n" : "",
                                  status == 100 ? "no approval for the driver\n"
                                  : status == 101 ? "the driver did not load\n"
                                                  : "");
    });
    // The uninstaller's administrator script runs for real, as the simulated
    // Mac's user, who owns the simulated Mac's files.
    privileged_.setAnswer("drvuninst.sh", [](const ProcessRequest& request) { return runRealProcess(request); });
    // One byte less than the buffer is offered, so the zeroed last byte ends the name even where
    // gethostname cuts a long one without a terminator. On failure or an empty name the default
    // from the initializer list stays.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0]) hostName_ = name;
    processes_.setHandler("/sbin/ifconfig", [this](const ProcessRequest&) { return ifconfig(); });
    // Makes "adb" a command that is not found until a setting says otherwise. It has to precede
    // the settings file, or it would undo an "adb_on_path = host" there.
    configureServices("adb_on_path", "none");
    // The user's own language, unless the settings below name another.
    if (auto language = languageOfEnvironment()) preferredLanguages_ = {*language};
    // The disk-image tools get systemPath as a callback rather than a fixed folder, so they follow
    // a later system_root setting.
    installDiskImageTools(processes_, workspace_, [this](const std::string& macPath) { return systemPath(macPath); });
    if (const char* config = std::getenv("NUVARI_SIM_CONFIG"); config && *config) {
        // The main job's sim-keychain steps say nothing of the file's faults:
        // the application the job starts next names them.
        const char* quiet = std::getenv("NUVARI_SIM_CONFIG_QUIET");
        // Only the value "1" silences the messages. The settings are applied either way, and the
        // bad lines are skipped in both cases.
        const bool say = !quiet || std::string(quiet) != "1";
        for (const auto& bad : configureFromFile(config))
            if (say) std::fprintf(stderr, "simulated Mac: ignoring setting: %s\n", bad.c_str());
    }
}

std::optional<std::vector<RunningProcess>> SimMachine::runningProcesses() {
    std::lock_guard<std::mutex> g(mutex_);
    return runningProcesses_;
}

// An empty list and no list differ: the first is a table without processes, the second a table
// that cannot be read, for which askProcessToQuit finds nothing to signal.
void SimMachine::setRunningProcesses(std::optional<std::vector<RunningProcess>> processes) {
    std::lock_guard<std::mutex> g(mutex_);
    runningProcesses_ = std::move(processes);
}

bool SimMachine::askProcessToQuit(int32_t pid) {
    // Only a process of the simulated Mac's own table, and of its user: the
    // table is what the tests gave, not every process of this machine.
    bool listed = false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (runningProcesses_)
            for (const auto& p : *runningProcesses_)
                if (p.pid == pid && p.uid == static_cast<uint32_t>(getuid())) listed = true;
    }
    // The pid must be positive because kill takes 0 and negative numbers as process groups, which
    // would signal far more than one process. True means that SIGTERM was sent, not that the
    // process has ended.
    return listed && pid > 0 && ::kill(pid, SIGTERM) == 0;
}

uint32_t SimMachine::currentUser() { return static_cast<uint32_t>(getuid()); }

Clock& SimMachine::clock() {
    std::lock_guard<std::mutex> g(mutex_);
    return *clock_;
}

// Opens the defaults on first use, so a defaults_file setting applied before then costs nothing.
// That setting also drops an object already made, and the next call here opens the new path.
Defaults& SimMachine::defaults() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!defaults_) defaults_ = std::make_unique<Defaults>(defaultsFile_);
    return *defaults_;
}

// Made on first use, outside the machine's lock: loading the driver reads the
// machine's clock and system version.
SimIOKit& SimMachine::simIOKit() {
    std::call_once(ioKitOnce_, [this] { ioKit_ = std::make_unique<SimIOKit>(); });
    return *ioKit_;
}

std::optional<std::filesystem::path> SimMachine::applicationSupportFolder() {
    std::lock_guard<std::mutex> g(mutex_);
    return appSupport_;
}

// The folder of the running executable, as Linux names it in /proc. When the link cannot be read,
// the current folder stands in.
std::filesystem::path SimMachine::applicationFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

// A folder from the desktop_folder setting wins. Otherwise the answer is worked out at each call
// from the environment's folders, after the lock is released.
std::filesystem::path SimMachine::desktopFolder() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (desktop_) return *desktop_;
    }
    return xdgDesktopFolder(homeFolder(), xdgFolder("XDG_CONFIG_HOME", ".config"));
}

std::string SimMachine::systemVersionText() {
    std::lock_guard<std::mutex> g(mutex_);
    return versionText_;
}

std::string SimMachine::hostName() {
    std::lock_guard<std::mutex> g(mutex_);
    return hostName_;
}

// An explicit choice is obeyed without a probe, even if the secret service then fails. Only the
// automatic choice probes, and it keeps its finding in libsecretUsable_: switching secret_store
// away and back to auto does not ask again.
SecretStore& SimMachine::secrets() {
    std::lock_guard<std::mutex> g(mutex_);
    if (secretBackend_ == SecretBackend::Memory) return memorySecrets_;
    if (secretBackend_ == SecretBackend::Keychain) return keychain_;
    if (!libsecret_) libsecret_ = makeLibsecretStore("com.zelkora.NuvariPCProgram.Secret", "Nuvari PC Program: ");
    if (secretBackend_ == SecretBackend::Libsecret) return *libsecret_;
    // A desktop session's bus with a secret service on it answers a look-up,
    // found or not; without either the look-up fails, and it stays the
    // keychain file for the rest of the process. So does it where the service
    // cannot keep what is stored (a keyring daemon with no login keyring, or
    // a locked one): every program of the user comes to the same choice, so
    // that what one stores the others find.
    if (!libsecretUsable_) {
        // Without a bus address the look-up is not tried at all. The item need not exist: NotFound
        // still proves that a service answered, and Failed alone counts as unreachable.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const bool reachable =
            bus && *bus && libsecret_->read("reachability probe").status != SecretStore::Status::Failed;
        // An empty text means that the service can keep secrets; other text is the reason why not,
        // which the keychain file repeats at its first successful write. An unreachable service
        // gives no reason, so the keychain then takes over without a message.
        const std::string cannotKeep = reachable ? secretServiceCannotKeep() : std::string();
        if (!cannotKeep.empty()) keychain_.standInForSecretService(cannotKeep);
        libsecretUsable_ = reachable && cannotKeep.empty();
    }
    return *libsecretUsable_ ? *libsecret_ : static_cast<SecretStore&>(keychain_);
}

// Made on first use from the current autostart folder and the path of the running executable.
// After an autostart_folder setting the pointer is empty again, and the next call makes one for
// the new folder.
LoginItems& SimMachine::loginItems() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!loginItems_) {
        std::error_code ec;
        auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
        loginItems_ = std::make_unique<XdgLoginItems>(autostartFolder_, program, "nuvari-pc-program",
                                                      "Nuvari PC Program");
    }
    return *loginItems_;
}

std::vector<std::string> SimMachine::preferredLanguages() {
    std::lock_guard<std::mutex> g(mutex_);
    return preferredLanguages_;
}

// Maps a path of the Mac into the root folder: "/System/Library/x" becomes root/System/Library/x.
// The leading slash has to go, because joining an absolute path would discard the root. The flag
// is claimed under the lock so that one caller writes the menu texts for a root, while the file
// work itself runs outside it.
std::filesystem::path SimMachine::systemPath(const std::string& macPath) {
    std::filesystem::path root;
    bool write = false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        root = systemRoot_;
        write = !systemRootWritten_;
        systemRootWritten_ = true;
    }
    if (write) writeDisplaysMenuStrings(root);
    return root / std::filesystem::path(macPath).relative_path();
}

// Starts the USB sources once per process; later calls do nothing. Neither failure is fatal:
// without the host's events the plug-in socket is still opened, and without the socket the reason
// is only logged.
void SimMachine::watchUsbDevices() {
    std::call_once(usbSourcesOnce_, [this] {
        std::string why;
        auto host = openHostUsbEvents(&why);
        if (!host) systemLog_.notice("USB bus: " + why + "; devices come from sim-usb alone");
        usbSources_ = std::make_unique<SimUsbSources>(simIOKit().usb());
        if (!usbSources_->start(systemPath(kUsbPlugSocket), std::move(host), &why))
            systemLog_.notice("USB bus: no plug-in point for sim-usb: " + why);
    });
}

// The app_resources setting replaces the folder as a whole; otherwise it lies beside the
// executable.
std::filesystem::path SimMachine::applicationResources() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (appResources_) return *appResources_;
    }
    return applicationFolder() / "Resources";
}

std::filesystem::path SimMachine::keychainTool() { return NUVARI_KEYCHAIN_TOOL; }

// The enum's numbers are the approval script's exit statuses, so NotApproved is stored as 100 and
// handed out unchanged. A new enumerator needs its number matched in the handler set by the
// constructor.
void SimMachine::setKextApproval(KextApproval approval) { kextApproval_ = static_cast<int>(approval); }

// The Displays menu extra's texts in three of its languages, laid out so that
// each step of a lookup by language code, by English language name and the
// English fallback is met once.
void SimMachine::writeDisplaysMenuStrings(const std::filesystem::path& root) {
    const auto resources = root / "System/Library/CoreServices/Menu Extras/Displays.menu/Contents/Resources";
    struct Table {
        const char* folder;
        const char* none;
        const char* separate;
    } tables[] = {
        {"English.lproj", "AirPlay Display: Off", "Use As Separate Display"},
        {"ko.lproj", "AirPlay 디스플레이: 끔", "별도의 디스플레이로 사용"},
        {"japanese.lproj", "AirPlayディスプレイ: オフ", "別のディスプレイとして使用"},
    };
    // A file that already exists is left as it is, so texts placed in the root beforehand survive,
    // and a second process with the same root does not rewrite them.
    for (const auto& t : tables) {
        const auto file = resources / t.folder / "Localizable.strings";
        if (std::filesystem::exists(file)) continue;
        writePropertyListAtomically(file, {{"AX_AIRPLAY_NONE", std::string(t.none)},
                                           {"USE_AS_DISPLAY", std::string(t.separate)}});
    }
}

// Must be called without the lock, as the first groups of keys go to objects that may call back
// into the machine. The first group that knows the key decides.
bool SimMachine::configure(const std::string& key, const std::string& value) {
    // Outside the machine's lock: screen changes run reconfiguration callbacks, which may ask the machine.
    if (key == "screen" || key == "screens" || key == "screen_zoom") return displays_.configure(key, value);
    if (SimIOKit::handlesSetting(key)) return simIOKit().configure(key, value);
    // Here an empty optional means that the key belongs to someone else, and false that the key is
    // known but its value is bad; the latter ends the search.
    if (auto applied = audio_.configure(key, value)) return *applied;
    if (auto applied = airPlaySender_.configure(key, value)) return *applied;
    // False covers both a foreign key and a bad value of its own. Going on is harmless, as the
    // keys below are different ones: a bad value passes them all and ends at the final false.
    if (configureServices(key, value)) return true;
    std::lock_guard<std::mutex> g(mutex_);
    if (key == "system_version") {
        // A full text is taken as it stands, with no check against the table, while a short form
        // such as "10.14" must be found there. A refused value leaves the old version in place.
        if (value.rfind("Version ", 0) == 0) {
            versionText_ = value;
            return true;
        }
        auto text = versionTextFor(value);
        if (!text) return false;
        versionText_ = *text;
        return true;
    }
    if (key == "host_name") {
        if (value.empty()) return false;
        hostName_ = value;
        return true;
    }
    if (key == "app_support") {
        if (value == "none")
            appSupport_.reset();
        else
            appSupport_ = std::filesystem::path(value);
        return true;
    }
    if (key == "desktop_folder") {
        if (value.empty()) return false;
        desktop_ = std::filesystem::path(value);
        return true;
    }
    if (key == "random_source") {
        if (value != "device" && value != "fail") return false;
        randomSource_.setFailing(value == "fail");
        return true;
    }
    if (key == "socket_buffer_limit") {
        char* end = nullptr;
        // The whole value must be a number: "65536" passes, while "64k" stops at the k and is
        // refused. The upper bound is tested before the cast, so a larger number is refused
        // instead of being cut to an int.
        const long bytes = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || bytes <= 0 || bytes > INT32_MAX) return false;
        socketBuffers_.setLimit(static_cast<int>(bytes));
        return true;
    }
    if (key == "dns_sd") {
        // Both parts are set for each accepted value, so the modes do not mix: going from "avahi"
        // to "memory" detaches the host's daemon, and leaving "refuse" clears the error code.
        if (value != "memory" && value != "avahi" && value != "refuse") return false;
        dnsServiceDiscovery_.setHostDaemon(value == "avahi" ? &avahi_ : nullptr);
        dnsRegistrar_.setRefusing(value == "refuse" ? kDnsServiceErrServiceNotRunning : kDnsServiceErrNone);
        return true;
    }
    if (key == "mac_address") {
        macAddress_ = value;
        return true;
    }
    if (key == "home_folder") {
        if (value.empty()) return false;
        home_ = value;
        return true;
    }
    if (key == "trust_anchors") {
        trustAnchors_ = value;
        return true;
    }
    if (key == "defaults_file") {
        // The new path alone would change nothing once the defaults are open; dropping the object
        // makes defaults() open the new file.
        defaultsFile_ = value;
        defaults_.reset();
        return true;
    }
    return false;
}

// Applies the lines in order, so a later line for the same key wins. A file that cannot be read
// gives a single entry with the reason, and no setting changes.
std::vector<std::string> SimMachine::configureFromFile(const std::filesystem::path& file) {
    // The file is the user's to name: a pipe there must not hold every
    // program of the simulated Mac at its start, nor a device feed it without end.
    const auto contents = readWholeFile(file);
    if (!contents.read()) return {"cannot read " + file.string() + (contents.reason.empty() ? "" : ": " + contents.reason)};
    // A typo costs its own line only: the settings around it still apply.
    std::vector<std::string> bad;
    std::istringstream in(contents.bytes);
    std::string line;
    while (std::getline(in, line)) {
        // A '#' starts a comment anywhere in the line, so a value cannot contain one. The line
        // splits at its first '=', so a value may hold more of them: "host_name = a=b # desk" sets
        // the name "a=b".
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (line.empty()) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos || !configure(trim(line.substr(0, eq)), trim(line.substr(eq + 1))))
            bad.push_back(line);
    }
    return bad;
}

// clock() gives out a plain reference without a share in ownership, so the replaced clock is kept
// in the retired list for as long as the machine lives.
void SimMachine::setClock(std::shared_ptr<Clock> clock) {
    std::lock_guard<std::mutex> g(mutex_);
    retiredClocks_.push_back(clock_);
    clock_ = std::move(clock);
}

std::shared_ptr<ManualClock> SimMachine::useManualClock() {
    auto manual = std::make_shared<ManualClock>();
    setClock(manual);
    return manual;
}

void SimMachine::useSystemClock() { setClock(std::make_shared<SystemClock>()); }

// An empty home_ means that home_folder was never set, since the setting refuses an empty value.
std::filesystem::path SimMachine::userHomeFolder() {
    std::lock_guard<std::mutex> g(mutex_);
    return home_.empty() ? homeFolder() : home_;
}

// Goes through configure so that each setting keeps its side effects, such as reopening the
// defaults and retiring the login items. Give it an absolute path: keychain_file refuses one
// without a leading slash, and the results are not looked at here. The keys are not applied as one
// step, so another thread may see some of them changed before the rest.
void SimMachine::useHome(const std::filesystem::path& home) {
    configure("home_folder", home.string());
    configure("app_support", (home / ".local/share").string());
    configure("defaults_file", (home / ".config/Zelkora/com.zelkora.NuvariPCProgram.plist").string());
    configure("autostart_folder", (home / ".config/autostart").string());
    configure("desktop_folder", xdgDesktopFolder(home, home / ".config").string());
    configure("system_root", (home / ".local/share/nuvari-sim/root").string());
    configure("keychain_file", (home / ".local/share/nuvari-sim/login.keychain").string());
}

namespace {

// Three outcomes: yes, no, or nothing for a word that is neither, which lets the caller refuse a
// typo instead of taking it as no.
std::optional<bool> choice(const std::string& value, const char* yes, const char* no) {
    if (value == yes) return true;
    if (value == no) return false;
    return std::nullopt;
}

}  // namespace

// Handles the keys of the simulated services first, which need no machine lock, and takes the lock
// only for the fields below. The constructor calls it directly, and configure calls it before
// locking; a caller that held mutex_ would block itself.
bool SimMachine::configureServices(const std::string& key, const std::string& value) {
    if (key == "accessibility" || key == "screen_recording") {
        auto granted = choice(value, "granted", "denied");
        if (!granted) return false;
        key == "accessibility" ? permissions_.setAccessibility(*granted) : permissions_.setScreenRecording(*granted);
        return true;
    }
    if (key == "kext_approval") {
        if (value == "approved") setKextApproval(KextApproval::Approved);
        else if (value == "not_approved") setKextApproval(KextApproval::NotApproved);
        else if (value == "load_failed") setKextApproval(KextApproval::LoadFailed);
        else return false;
        return true;
    }
    if (key == "admin_prompt") {
        auto accept = choice(value, "accept", "cancel");
        if (accept) privileged_.setPromptAccepted(*accept);
        return accept.has_value();
    }
    if (key == "appearance") {
        auto dark = choice(value, "dark", "light");
        if (dark) systemEvents_.setDark(*dark);
        return dark.has_value();
    }
    if (key == "adb_on_path") {
        auto host = choice(value, "host", "none");
        if (!host) return false;
        if (*host) {
            // An empty handler replaces the one that answers "command not found", so the name runs
            // the host's own tool.
            processes_.setHandler("adb", {});
        } else {
            // As a shell finds nothing: the program cannot be started.
            processes_.setHandler("adb", [](const ProcessRequest&) {
                ProcessResult r;
                r.error = "adb: command not found";
                return r;
            });
        }
        return true;
    }
    if (key == "primary_ipv4") {
        if (value.empty()) return false;
        // The word "none" stands for a Mac without a primary address and is passed on as an empty
        // optional; other text is passed on as the address without a check here.
        network_.setPrimaryIPv4(value == "none" ? std::nullopt : std::optional<std::string>(value));
        return true;
    }
    if (key == "network_store") {
        if (value == "ok") network_.setWatchFailure(SimNetwork::WatchFailure::None);
        else if (value == "create_fails") network_.setWatchFailure(SimNetwork::WatchFailure::CannotCreate);
        else if (value == "keys_fail") network_.setWatchFailure(SimNetwork::WatchFailure::CannotSetKeys);
        else return false;
        return true;
    }
    std::lock_guard<std::mutex> g(mutex_);
    if (key == "secret_store") {
        const std::pair<const char*, SecretBackend> backends[] = {{"auto", SecretBackend::Auto},
                                                                  {"libsecret", SecretBackend::Libsecret},
                                                                  {"keychain", SecretBackend::Keychain},
                                                                  {"memory", SecretBackend::Memory}};
        for (const auto& [name, backend] : backends)
            if (value == name) {
                // Takes effect at the next call of secrets(); a store that a caller already holds
                // is not changed.
                secretBackend_ = backend;
                return true;
            }
        return false;
    }
    if (key == "keychain_file") {
        // A relative path is refused because it would depend on each program's current folder, and
        // programs started in different places would use different keychains.
        if (value.empty() || value[0] != '/') return false;
        keychain_.setFile(value);
        return true;
    }
    if (key == "autostart_folder") {
        if (value.empty()) return false;
        autostartFolder_ = value;
        // Moving the object out empties loginItems_, so the next loginItems() uses the new folder,
        // while references given out before remain valid.
        if (loginItems_) retiredLoginItems_.push_back(std::move(loginItems_));
        return true;
    }
    if (key == "preferred_languages") {
        std::vector<std::string> languages;
        std::stringstream list(value);
        std::string item;
        // Blank entries are skipped: "ko-KR, ,en" gives "ko-KR" and "en". The list is built apart
        // and stored only when it holds something, so a value of commas alone leaves the earlier
        // languages in place.
        while (std::getline(list, item, ',')) {
            item = trim(item);
            if (!item.empty()) languages.push_back(item);
        }
        if (languages.empty()) return false;
        preferredLanguages_ = languages;
        return true;
    }
    if (key == "system_root") {
        if (value.empty()) return false;
        systemRoot_ = value;
        // The new root needs its own menu texts, so the next systemPath call writes them there.
        systemRootWritten_ = false;
        return true;
    }
    if (key == "app_resources") {
        if (value.empty()) return false;
        appResources_ = std::filesystem::path(value);
        return true;
    }
    return false;
}

// The system's ifconfig: the loopback interface and en0 with its hardware
// address, laid out as the Mac prints them.
ProcessResult SimMachine::ifconfig() {
    // The address is copied under the lock and the text built outside it. The loopback part is
    // printed in each case; "none" leaves out en0 altogether, as on a Mac without that interface.
    std::string mac;
    {
        std::lock_guard<std::mutex> g(mutex_);
        mac = macAddress_;
    }
    ProcessResult result;
    result.started = true;
    result.exitStatus = 0;
    result.out =
        "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
        "\toptions=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>\n"
        "\tinet 127.0.0.1 netmask 0xff000000 \n"
        "\tinet6 ::1 prefixlen 128 \n";
    if (mac != "none") {
        result.out += "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n";
        result.out += "\tether " + mac + " \n";
        result.out +=
            "\tinet 192.168.10.20 netmask 0xffffff00 broadcast 192.168.10.255\n"
            "\tmedia: autoselect\n"
            "\tstatus: active\n";
    }
    return result;
}

// The first call builds the machine and so applies the settings file; later calls return the same
// object. The language makes this initialization happen once even when threads race to it.
SimMachine& simMachine() {
    static SimMachine* machine = new SimMachine();  // never destroyed: threads may use it during exit
    return *machine;
}

}  // namespace os::sim
