// The simulated Mac's services for the desktop application: secrets, login
// items, the network configuration, scripts, administrator runs, permissions,
// system events and the settings that reach them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "os/property_list.h"
#include "os/sim/sim_machine.h"
#include "os/xdg_user_dirs.h"
#include "support/file_text.h"
#include "support/fixed_local_time.h"
#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using os::sim::simMachine;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Two layers of escaping apply. Quoting puts a backslash before a quote, backtick, dollar or
// backslash, then each backslash is doubled for the file. So /a"b becomes \" and then \\", and a
// single backslash ends as four. A percent sign is doubled because it would otherwise start a
// field code.
TEST(DesktopEntryTest, ExecArgumentsAreQuotedAndEscaped) {
    struct Case {
        const char* argument;
        const char* written;  // as it appears in the file
    } cases[] = {
        {"/opt/Nuvari PC Program", R"("/opt/Nuvari PC Program")"},
        {"/a\"b", R"("/a\\"b")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/a$HOME`x`", R"("/a\\$HOME\\`x\\`")"},
        {"/100%", R"("/100%%")"},
    };
    for (const auto& c : cases) EXPECT_EQ(os::desktopExecArgument(c.argument), c.written) << c.argument;
}

TEST(LoginItemsTest, AutostartEntryStartsTheApplicationWithoutItsWindow) {
    TempDir dir;
    // The autostart folder does not exist yet, so add has to create it.
    os::XdgLoginItems items(dir / "autostart", "/opt/Nuvari PC Program/Nuvari PC Program", "nuvari-pc-program",
                            "Nuvari PC Program");
    EXPECT_FALSE(items.contains());
    ASSERT_TRUE(items.add());
    EXPECT_TRUE(items.contains());
    const std::string text = readFileText(items.entryFile());
    EXPECT_THAT(text, HasSubstr("[Desktop Entry]\nType=Application\n"));
    // The path contains blanks and must be quoted as one argument, with the option outside the
    // quotes so that it arrives as a second one.
    EXPECT_THAT(text, HasSubstr("Exec=\"/opt/Nuvari PC Program/Nuvari PC Program\" -runwithoutui\n"));
    EXPECT_TRUE(items.remove());
    EXPECT_FALSE(items.contains());
    EXPECT_TRUE(items.remove()) << "removing what is not there succeeds";

    // An entry the desktop hides does not start anything.
    writeFileText(items.entryFile(), "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
    // The file exists here, so contains has to judge the content and not just the presence of the
    // file.
    EXPECT_FALSE(items.contains());
    // The same keys under another group do not make a login item.
    writeFileText(items.entryFile(), "[Other]\nType=Application\nExec=x\n");
    EXPECT_FALSE(items.contains());
}

// A folder in the entry's place is no login item, and stays where it is.
TEST(LoginItemsTest, AFolderInTheEntrysPlaceIsNoLoginItem) {
    TempDir dir;
    os::XdgLoginItems items(dir / "autostart", "/opt/nuvari", "nuvari-pc-program", "Nuvari PC Program");
    // The nested folder makes the entry's place non-empty, so a removal that deleted recursively
    // would be noticed.
    std::filesystem::create_directories(items.entryFile() / "inside");
    EXPECT_FALSE(items.contains());
    EXPECT_FALSE(items.add());
    EXPECT_FALSE(items.remove());
    EXPECT_TRUE(std::filesystem::is_directory(items.entryFile() / "inside"));
}

// The home has to be set before the items are asked for, since the entry's path is derived from
// it.
TEST(LoginItemsTest, TheMachinesItemsFollowItsHome) {
    TempDir home;
    simMachine().useHome(home.path());
    auto& items = simMachine().loginItems();
    ASSERT_TRUE(items.add());
    EXPECT_TRUE(std::filesystem::exists(home / ".config/autostart/nuvari-pc-program.desktop"));
    EXPECT_TRUE(items.remove());
}

// $HOME is replaced and an absolute path is taken as it stands. A relative path, a missing closing
// quote and a commented line fall back to Desktop in the home.
TEST(XdgUserDirsTest, TheDesktopFolderIsTheOneTheUserDirsFileNames) {
    TempDir home;
    const auto config = home / "config";
    EXPECT_EQ(os::xdgDesktopFolder(home.path(), config), home / "Desktop") << "no file";
    std::filesystem::create_directories(config);
    const struct {
        const char* line;
        std::filesystem::path expected;
    } cases[] = {{"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", home / "Schreibtisch"},
                 {"XDG_DESKTOP_DIR=\"/data/desk\"", "/data/desk"},
                 {"XDG_DESKTOP_DIR=\"$HOME\"", home.path()},
                 {"XDG_DESKTOP_DIR=\"relative/desk\"", home / "Desktop"},
                 {"XDG_DESKTOP_DIR=\"$HOME/unterminated", home / "Desktop"},
                 {"# XDG_DESKTOP_DIR=\"/commented\"", home / "Desktop"}};
    for (const auto& c : cases) {
        // The unrelated first line makes sure the folder is found by its key and not by its
        // position in the file.
        writeFileText(config / "user-dirs.dirs", std::string("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n") + c.line + "\n");
        EXPECT_EQ(os::xdgDesktopFolder(home.path(), config), c.expected) << c.line;
    }
}

// NotFound and Failed are different answers: a caller may treat the first as an empty slot, but
// the second says nothing about whether a value exists. The error pointer may be null.
TEST(SecretStoreTest, MemoryStoreKeepsValuesAndCanRefuse) {
    os::sim::MemorySecretStore store;
    EXPECT_EQ(store.read("code").status, os::SecretStore::Status::NotFound);
    EXPECT_TRUE(store.write("code", bytes("1234"), nullptr));
    auto found = store.read("code");
    EXPECT_EQ(found.status, os::SecretStore::Status::Found);
    EXPECT_EQ(found.value, bytes("1234"));

    // While failing, the store refuses reads, writes and removals alike but keeps what it holds.
    store.setFailing(true);
    std::string error;
    EXPECT_FALSE(store.write("code", bytes("5678"), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(store.read("code").status, os::SecretStore::Status::Failed);
    EXPECT_FALSE(store.remove("code", nullptr));
    store.setFailing(false);
    EXPECT_EQ(store.read("code").value, bytes("1234")) << "a refused write changes nothing";
    EXPECT_TRUE(store.remove("code", nullptr));
    EXPECT_EQ(store.read("code").status, os::SecretStore::Status::NotFound);
}

// The keychain file: what one store wrote, a later one (a restart) reads; only
// its user can read it; a damaged file is not overwritten but moved aside
// whole, private still, with one sentence that names no secret, and the
// keychain starts empty; a folder in its place fails.
TEST(SecretStoreTest, KeychainFileSurvivesARestartAndStaysPrivate) {
    TempDir home;
    // Fixes the clock, so the stamp in the name of a damaged file is known in advance.
    FixedLocalTime time;
    const auto file = home / "sim/login.keychain";
    {
        // The inner scope destroys this store, so the next one can know the values only from the
        // file.
        os::sim::KeychainFileStore store(file);
        EXPECT_EQ(store.read("code").status, os::SecretStore::Status::NotFound) << "no file is an empty keychain";
        std::string error;
        ASSERT_TRUE(store.write("code", bytes("4821"), &error)) << error;
        // Zero bytes and 0xFF show that values are kept as binary data and do not end at the first
        // zero.
        ASSERT_TRUE(store.write("state", {0, 1, 0xFF, 0}, &error)) << error;
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type. The file is for its owner
    // alone, and so is the folder that the store created.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    os::sim::KeychainFileStore restarted(file);
    EXPECT_EQ(restarted.read("code").value, bytes("4821"));
    EXPECT_EQ(restarted.read("state").value, std::vector<uint8_t>({0, 1, 0xFF, 0}));
    EXPECT_TRUE(restarted.remove("state", nullptr));
    EXPECT_TRUE(restarted.remove("state", nullptr)) << "removing what is gone succeeds";
    // Each check opens a new store, so it tests what reached the disk and not what the earlier
    // object remembers.
    EXPECT_EQ(os::sim::KeychainFileStore(file).read("state").status, os::SecretStore::Status::NotFound);
    EXPECT_EQ(os::sim::KeychainFileStore(file).read("code").value, bytes("4821"));

    EXPECT_EQ(restarted.takeProblem(), "") << "nothing to say";
    // Read before the cut, to compare the moved file with the first 100 bytes of the original.
    const std::string kept = readFileText(file);
    ASSERT_EQ(::truncate(file.c_str(), 100), 0);
    const std::string aside = file.string() + ".damaged-" + FixedLocalTime::kStamp;
    // The same object read this file before, so noticing the damage means it looks at the file
    // again. The answer is NotFound and not Failed because the keychain starts empty once the
    // damaged file has been moved.
    EXPECT_EQ(restarted.read("code").status, os::SecretStore::Status::NotFound);
    EXPECT_EQ(readFileText(aside), kept.substr(0, 100));
    ASSERT_EQ(::stat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(restarted.takeProblem(), "the keychain file " + file.string() + " is damaged; moved it aside to " + aside);
    // Taking the message clears it, so one incident is not reported twice.
    EXPECT_EQ(restarted.takeProblem(), "") << "said once";
    std::string error;
    ASSERT_TRUE(restarted.write("code", bytes("1"), &error)) << error;
    EXPECT_EQ(restarted.read("code").value, bytes("1"));
    // Damaged again within the same second, at a write: the earlier copy stays as it was.
    std::ofstream(file, std::ios::trunc) << "not a property list";
    // This time the write finds the damage: it moves the file aside, then stores the value in a
    // new one. With the clock fixed the first name is already taken, so the copy gets the suffix
    // -2.
    ASSERT_TRUE(restarted.write("code", bytes("2"), &error)) << error;
    EXPECT_EQ(readFileText(aside), kept.substr(0, 100));
    EXPECT_EQ(readFileText(aside + "-2"), "not a property list");
    EXPECT_EQ(restarted.takeProblem(), "the keychain file " + file.string() + " is damaged; moved it aside to " + aside + "-2");
    EXPECT_EQ(restarted.read("code").value, bytes("2"));

    std::filesystem::remove(file);
    // Unlike a damaged file, a folder is neither moved nor replaced; reads and writes fail until
    // it is gone.
    std::filesystem::create_directories(file / "inside");
    const auto read = restarted.read("code");
    EXPECT_EQ(read.status, os::SecretStore::Status::Failed);
    EXPECT_THAT(read.error, HasSubstr("folder"));
    EXPECT_FALSE(restarted.write("code", bytes("1"), &error));
    EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
}

// Without a session bus the machine's default store is the keychain file of
// its home, so secrets outlive the process.
TEST(SecretStoreTest, MachineDefaultsToTheKeychainFileWithoutASessionBus) {
    // With a session bus, "auto" may choose the secret service, and the file expected below would
    // not appear.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "a session bus is reachable";
    TempDir home;
    simMachine().useHome(home.path());
    ASSERT_TRUE(simMachine().configure("secret_store", "auto"));
    std::string error;
    ASSERT_TRUE(simMachine().secrets().write("item", bytes("v"), &error)) << error;
    // A separate store opened on the expected path proves where the machine wrote the item.
    EXPECT_EQ(os::sim::KeychainFileStore(home / ".local/share/nuvari-sim/login.keychain").read("item").value,
              bytes("v"));
    // Switching stores neither copies nor erases: the item is absent from the memory store and is
    // there again under "keychain".
    ASSERT_TRUE(simMachine().configure("secret_store", "memory"));
    EXPECT_EQ(simMachine().secrets().read("item").status, os::SecretStore::Status::NotFound);
    ASSERT_TRUE(simMachine().configure("secret_store", "keychain"));
    EXPECT_EQ(simMachine().secrets().read("item").value, bytes("v"));
    // The setting outlives this test, so it goes back to the memory store.
    simMachine().configure("secret_store", "memory");
}

// Runs against a real secret service only under tests/run_with_keyring.sh,
// which starts a private session bus with an unlocked keyring.
TEST(LibsecretStoreTest, RealKeyringRoundTrip) {
    if (!std::getenv("NUVARI_KEYRING_TEST")) GTEST_SKIP() << "needs the private keyring of run_with_keyring.sh";
    // The test uses its own schema name, which keeps its items apart from those of the machine's
    // store.
    auto store = os::makeLibsecretStore("com.zelkora.NuvariPCProgram.Test", "Nuvari test: ");
    std::string error;
    // Clears what an interrupted earlier run may have left. Removing a missing item succeeds, so
    // this also works on a fresh keyring.
    ASSERT_TRUE(store->remove("item", &error)) << error;
    EXPECT_EQ(store->read("item").status, os::SecretStore::Status::NotFound);
    std::vector<uint8_t> binary{0, 1, 2, 0xFF, 0, 'x'};
    ASSERT_TRUE(store->write("item", binary, &error)) << error;
    auto found = store->read("item");
    ASSERT_EQ(found.status, os::SecretStore::Status::Found) << found.error;
    EXPECT_EQ(found.value, binary) << "binary values, NUL bytes included, come back whole";
    ASSERT_TRUE(store->write("item", bytes("second"), &error)) << error;
    EXPECT_EQ(store->read("item").value, bytes("second")) << "a write replaces the item";
    EXPECT_EQ(store->read("other").status, os::SecretStore::Status::NotFound);
    ASSERT_TRUE(store->remove("item", &error)) << error;
    EXPECT_EQ(store->read("item").status, os::SecretStore::Status::NotFound);

    // The machine's store is this one when so configured.
    ASSERT_TRUE(simMachine().configure("secret_store", "libsecret"));
    ASSERT_TRUE(simMachine().secrets().write("machine item", bytes("v"), &error)) << error;
    EXPECT_EQ(simMachine().secrets().read("machine item").value, bytes("v"));
    // Shows that the write did not land in the memory store; an entry left there by an earlier
    // test would fail this check too.
    EXPECT_EQ(simMachine().memorySecrets().size(), 0u);
    simMachine().secrets().remove("machine item", nullptr);

    // The default choice takes the secret service when one answers.
    TempDir home;
    simMachine().useHome(home.path());
    ASSERT_TRUE(simMachine().configure("secret_store", "auto"));
    ASSERT_TRUE(simMachine().secrets().write("auto item", bytes("w"), &error)) << error;
    EXPECT_EQ(store->read("auto item").status, os::SecretStore::Status::NotFound) << "another schema's item";
    // Reading the item under "libsecret" proves that "auto" had picked the secret service, and the
    // missing keychain file confirms it.
    ASSERT_TRUE(simMachine().configure("secret_store", "libsecret"));
    EXPECT_EQ(simMachine().secrets().read("auto item").value, bytes("w"));
    EXPECT_FALSE(std::filesystem::exists(home / ".local/share/nuvari-sim/login.keychain"));
    // The removal must come before the setting changes, because secrets() follows the setting and
    // would otherwise look in the memory store.
    simMachine().secrets().remove("auto item", nullptr);
    simMachine().configure("secret_store", "memory");
}

// Watchers are called before the changing call returns, so the counter can be compared right after
// each change without waiting.
TEST(SimNetworkTest, ChangesReachWatchersUntilTheWatchEnds) {
    os::sim::SimNetwork net;
    int changes = 0;
    std::string error;
    auto watch = net.watch([&] { ++changes; }, &error);
    ASSERT_TRUE(watch);
    EXPECT_EQ(net.primaryInterface("IPv4"), "en0");
    EXPECT_EQ(net.interfaceAddresses("en0", "IPv4"), std::vector<std::string>{"192.168.0.10"});

    // Clearing the primary address also takes away the primary interface and the addresses of en0,
    // yet counts as one change.
    net.setPrimaryIPv4(std::nullopt);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(net.primaryInterface("IPv4"), std::nullopt);
    EXPECT_EQ(net.interfaceAddresses("en0", "IPv4"), std::nullopt);
    net.setInterfaceAddresses("en1", "IPv4", {"10.0.0.2", "10.0.0.3"});
    net.setPrimaryInterface("IPv4", "en1");
    net.setLink("en1", false);
    // One change from before plus one each for the addresses, the primary interface and the link.
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(net.interfaceAddresses("en1", "IPv4"), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));

    // The watch lives as long as the returned object. After the reset the next address change must
    // leave the counter at 4.
    watch.reset();
    EXPECT_EQ(net.watcherCount(), 0);
    net.setPrimaryIPv4("192.168.0.11");
    EXPECT_EQ(changes, 4);

    auto all = net.allAddresses();
    ASSERT_TRUE(all);
    ASSERT_GE(all->size(), 3u);
    EXPECT_EQ((*all)[0].interface, "lo0");
    EXPECT_EQ((*all)[0].family, AF_INET);
    // A failed listing gives no value at all, which a caller can tell from an empty list.
    net.setListingFails(true);
    EXPECT_EQ(net.allAddresses(), std::nullopt);

    // A watch that cannot be set up returns null and explains itself in the error text.
    net.setWatchFailure(os::sim::SimNetwork::WatchFailure::CannotSetKeys);
    EXPECT_FALSE(net.watch([] {}, &error));
    EXPECT_FALSE(error.empty());
}

// An answer that returns nullopt passes the script on to the next older one. Both answers here
// match "hello", so the newer wins until it is removed.
TEST(SimScriptsTest, ScriptsAreAnsweredNewestFirstAndRecorded) {
    auto& sim = simMachine();
    // The machine is shared, so scripts recorded earlier must go before the exact list is checked
    // below.
    sim.scripts().clearScriptsRun();
    auto unknown = sim.processes().run(os::kScriptTool, {"-e", "beep"});
    // A script nobody answers still counts as started; it fails through its exit status and error
    // text, as a faulty script would.
    EXPECT_TRUE(unknown.started);
    EXPECT_NE(unknown.exitStatus, 0);
    EXPECT_THAT(unknown.err, HasSubstr("-2700"));

    const int older = sim.scripts().addAnswer([](const std::string& s) -> std::optional<os::ProcessResult> {
        if (s.find("hello") == std::string::npos) return std::nullopt;
        return os::sim::SimScripts::result(0, "older\n");
    });
    const int newer = sim.scripts().addAnswer([](const std::string& s) -> std::optional<os::ProcessResult> {
        if (s.find("hello") == std::string::npos) return std::nullopt;
        return os::sim::SimScripts::result(0, "newer\n");
    });
    EXPECT_EQ(sim.processes().run(os::kScriptTool, {"-e", "say \"hello\""}).out, "newer\n");
    sim.scripts().removeAnswer(newer);
    EXPECT_EQ(sim.processes().run(os::kScriptTool, {"-e", "say \"hello\""}).out, "older\n");
    sim.scripts().removeAnswer(older);
    // The unanswered "beep" is in the record too, so recording does not depend on an answer.
    EXPECT_THAT(sim.scripts().scriptsRun(), ElementsAre("beep", "say \"hello\"", "say \"hello\""));

    EXPECT_NE(sim.processes().run(os::kScriptTool, {"beep"}).exitStatus, 0) << "only -e with one script";
}

TEST(SimScriptsTest, SystemEventsNeedsTheAccessibilityPermission) {
    auto& sim = simMachine();
    // This answer accepts every script, so the refusal below can come only from the missing
    // permission and not from a missing answer.
    const int token = sim.scripts().addAnswer(
        [](const std::string&) -> std::optional<os::ProcessResult> { return os::sim::SimScripts::result(0, "true\n"); });
    const std::string script = "tell application \"System Events\" to return true";
    EXPECT_EQ(sim.processes().run(os::kScriptTool, {"-e", script}).exitStatus, 0);
    ASSERT_TRUE(sim.configure("accessibility", "denied"));
    auto refused = sim.processes().run(os::kScriptTool, {"-e", script});
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_THAT(refused.err, HasSubstr("assistive access"));
    EXPECT_EQ(sim.processes().run(os::kScriptTool, {"-e", "return 1"}).exitStatus, 0)
        << "scripts that leave other applications alone still run";
    // The permission and the answer are both shared state and would affect later tests if left in
    // place.
    sim.configure("accessibility", "granted");
    sim.scripts().removeAnswer(token);
}

// Status tells whether the program was run, and the exit status tells what it reported. So 100 and
// 101 still count as Ran, while a cancelled prompt and a refused program do not.
TEST(SimPrivilegedRunnerTest, KextApprovalPromptAndArguments) {
    auto& sim = simMachine();
    auto& admin = sim.simPrivileged();
    admin.clearRequests();
    os::ProcessRequest check;
    check.program = "/bin/bash";
    // The apostrophe, quotes, blank and backslash would be changed by careless quoting; the
    // comparison at the end expects them intact.
    check.args = {"/Applications/Nuvari's \"PC\" \\Program/Resources/drvload_policy_check.sh"};
    struct Case {
        const char* setting;
        int status;
    } cases[] = {{"approved", 0}, {"not_approved", 100}, {"load_failed", 101}};
    for (const auto& c : cases) {
        ASSERT_TRUE(sim.configure("kext_approval", c.setting));
        auto r = sim.privileged().run(check);
        EXPECT_EQ(r.status, os::PrivilegedResult::Status::Ran) << c.setting;
        EXPECT_EQ(r.process.exitStatus, c.status) << c.setting;
    }
    ASSERT_TRUE(sim.configure("admin_prompt", "cancel"));
    EXPECT_EQ(sim.privileged().run(check).status, os::PrivilegedResult::Status::Cancelled);
    sim.configure("admin_prompt", "accept");
    sim.configure("kext_approval", "approved");

    os::ProcessRequest other;
    // The simulated runner answers this request with a failure that names the program.
    other.program = "/bin/rm";
    other.args = {"-rf", "/"};
    auto refused = sim.privileged().run(other);
    EXPECT_EQ(refused.status, os::PrivilegedResult::Status::Failed);
    EXPECT_THAT(refused.error, HasSubstr("rm"));

    auto seen = admin.requests();
    // Three approval cases, the cancelled prompt and the refused program: requests are recorded
    // whatever their outcome.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].args, check.args) << "the path arrives unchanged as one argument";
}

TEST(PkexecRunnerTest, WrapsTheArgumentVectorAndReadsPkexecAnswers) {
    os::ProcessRunner processes;
    std::vector<std::string> seen;
    // The handler captures this by reference, so each row sets the exit status of the next run
    // without registering a new handler.
    int answer = 0;
    // The handler stands in for pkexec, so the test needs neither the real program nor a password
    // prompt.
    processes.setHandler("/usr/bin/pkexec", [&](const os::ProcessRequest& r) {
        seen = r.args;
        return os::sim::SimScripts::result(answer, "out", "err");
    });
    os::PkexecRunner runner(processes);
    os::ProcessRequest request;
    request.program = "/bin/bash";
    request.args = {"/a path/with 'quotes'.sh"};
    // pkexec uses 126 for a dismissed prompt and 127 when it could not authorise or run the
    // program. Other values, such as 3, belong to the program itself and leave the status at Ran.
    struct Case {
        int exit;
        os::PrivilegedResult::Status status;
    } cases[] = {{0, os::PrivilegedResult::Status::Ran},
                 {3, os::PrivilegedResult::Status::Ran},
                 {126, os::PrivilegedResult::Status::Cancelled},
                 {127, os::PrivilegedResult::Status::Failed}};
    for (const auto& c : cases) {
        answer = c.exit;
        auto r = runner.run(request);
        EXPECT_EQ(r.status, c.status) << c.exit;
        // The program comes first and its argument follows as a separate element, so blanks and
        // quotes need no escaping.
        EXPECT_THAT(seen, ElementsAre("/bin/bash", "/a path/with 'quotes'.sh"));
    }
}

// Rows run in order and a refused value must leave the earlier one in force: "denied" survives
// "maybe", and "dark" survives "blue".
TEST(SimMachineServicesTest, SettingsReachTheServices) {
    auto& sim = simMachine();
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    } cases[] = {
        {"accessibility", "denied", true},      {"accessibility", "maybe", false},
        {"screen_recording", "denied", true},   {"loopback_audio", "absent", true},
        {"loopback_audio", "gone", false},      {"kext_approval", "yes", false},
        {"admin_prompt", "later", false},       {"appearance", "dark", true},
        {"appearance", "blue", false},          {"primary_ipv4", "none", true},
        {"network_store", "broken", false},     {"secret_store", "file", false},
        {"preferred_languages", " , ", false},  {"preferred_languages", "ko-KR, en", true},
    };
    for (const auto& c : cases) EXPECT_EQ(sim.configure(c.key, c.value), c.ok) << c.key << " = " << c.value;
    EXPECT_FALSE(sim.permissions().accessibility());
    EXPECT_FALSE(sim.permissions().screenRecording());
    auto devices = sim.audioDevices().outputDevices();
    ASSERT_TRUE(devices);
    // With the loopback device absent, one output device remains.
    EXPECT_EQ(devices->size(), 1u);
    EXPECT_EQ(sim.systemEvents().interfaceStyle(), "Dark");
    EXPECT_EQ(sim.network().primaryInterface("IPv4"), std::nullopt);
    // The list is split at commas and trimmed. A list that names no language, such as " , ", is
    // refused.
    EXPECT_THAT(sim.preferredLanguages(), ElementsAre("ko-KR", "en"));
}

// Where its settings name no language, the simulated Mac prefers the one of
// the user's locale.
TEST(SimMachineServicesTest, TheLocaleNamesThePreferredLanguage) {
    // The character set and modifier are dropped and the underscore becomes a hyphen, so
    // en_GB.UTF-8@euro gives en-GB. C, POSIX and malformed names give no language.
    const std::pair<const char*, std::optional<std::string>> names[] = {
        {"ko_KR.UTF-8", "ko-KR"},     {"ja_JP.eucJP", "ja-JP"}, {"en_GB.UTF-8@euro", "en-GB"}, {"de", "de"},
        {"fr_FR", "fr-FR"},           {"C", std::nullopt},      {"C.UTF-8", std::nullopt},     {"POSIX", std::nullopt},
        {"", std::nullopt},           {"_KR", std::nullopt},    {"ko_", std::nullopt},         {"k o_KR", std::nullopt},
        {"ko-KR/../x", std::nullopt},
    };
    for (const auto& [locale, language] : names) EXPECT_EQ(os::sim::languageOfLocale(locale), language) << locale;

    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::optional<std::string> language;
    };
    // LC_ALL goes before LC_MESSAGES, and that before LANG. An empty variable counts as unset, but
    // "C" in LC_ALL decides the matter: it gives no language and LANG is not consulted.
    const Case cases[] = {
        {nullptr, nullptr, "ko_KR.UTF-8", "ko-KR"},
        {nullptr, "ja_JP.UTF-8", "ko_KR.UTF-8", "ja-JP"},
        {"en_US.UTF-8", "ja_JP.UTF-8", "ko_KR.UTF-8", "en-US"},
        {"", "", "ja_JP.UTF-8", "ja-JP"},
        {"C", nullptr, "ko_KR.UTF-8", std::nullopt},
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    // An unset variable is kept as nullopt, so that it is unset again afterwards instead of being
    // set to an empty string.
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        saved[variable] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    const auto set = [](const char* variable, const char* value) {
        // A null value removes the variable; the table and the restore at the end both rely on
        // this.
        value ? setenv(variable, value, 1) : unsetenv(variable);
    };
    for (const Case& c : cases) {
        set("LC_ALL", c.lcAll);
        set("LC_MESSAGES", c.lcMessages);
        set("LANG", c.lang);
        // A non-fatal check, so that a failing row does not return before the environment is
        // restored.
        EXPECT_EQ(os::sim::languageOfEnvironment(), c.language)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
    for (const auto& [variable, value] : saved) set(variable.c_str(), value ? value->c_str() : nullptr);
}

// Observers are called in the order in which they subscribed, before post returns, so the list can
// be compared without waiting.
TEST(SimMachineServicesTest, SystemEventsReachObserversInOrder) {
    auto& events = simMachine().simSystemEvents();
    std::vector<std::string> seen;
    const int a = events.subscribe([&](os::SystemEvent e) { seen.push_back(std::string("a:") + os::systemEventName(e)); });
    const int b = events.subscribe([&](os::SystemEvent e) { seen.push_back(std::string("b:") + os::systemEventName(e)); });
    events.post(os::SystemEvent::WillPowerOff);
    // Gives an event only if the machine was light before, which this test depends on.
    events.setDark(true);
    events.setDark(true);  // no change, no event
    events.unsubscribe(a);
    events.post(os::SystemEvent::DidWake);
    events.unsubscribe(b);
    // Makes the machine light again after both observers have left, so this change must not appear
    // in the list.
    events.setDark(false);
    EXPECT_THAT(seen, ElementsAre("a:WillPowerOff", "b:WillPowerOff", "a:AppearanceChanged", "b:AppearanceChanged",
                                  "b:DidWake"));
}

TEST(SimMachineServicesTest, DisplaysMenuTextsLiveUnderTheSystemRoot) {
    TempDir home;
    // Must come before systemPath, which places absolute system paths under a root folder inside
    // the current home.
    simMachine().useHome(home.path());
    const auto resources =
        simMachine().systemPath("/System/Library/CoreServices/Menu Extras/Displays.menu/Contents/Resources");
    EXPECT_EQ(resources, home / ".local/share/nuvari-sim/root/System/Library/CoreServices/Menu Extras/Displays.menu/Contents/Resources");
    for (const char* folder : {"English.lproj", "ko.lproj", "japanese.lproj"}) {
        // The three folders mix long language names with a short code, and each must hold a
        // readable table with both keys.
        auto table = os::readPropertyList(resources / folder / "Localizable.strings");
        ASSERT_TRUE(table) << folder;
        EXPECT_TRUE(table->count("AX_AIRPLAY_NONE")) << folder;
        EXPECT_TRUE(table->count("USE_AS_DISPLAY")) << folder;
    }
    // English lives in English.lproj alone, so a lookup that tries just the short code finds
    // nothing.
    EXPECT_FALSE(std::filesystem::exists(resources / "en.lproj"));
}

}  // namespace
