// The settings-and-strings object: both stores, the secrets, the legacy
// move, the language model and the record handed to the engine.
#include <gmock/gmock.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "NPPContext.h"
#include "app_fixture.h"
#include "os_version.h"
#include "os/property_list.h"
#include "support/file_text.h"
#include "support/fixed_local_time.h"
#include "support/settings_files.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The helpers ask the simulated system version on each call, so one test can check both stores:
// configure "system_version" first, then seed, load and read back. They read the store itself, not
// the context under test, which shows what was really saved.
class ContextTest : public AppFixture {
protected:
    std::filesystem::path configFile() { return home_ / ".local/share/Zelkora/NuvariCore/config.plist"; }
    // A missing or unreadable file gives an empty dictionary, so a lookup finds nothing instead of
    // failing. A test that cares whether the file is there has to check that separately.
    os::PropertyDictionary configValues() { return os::readPropertyList(configFile()).value_or(os::PropertyDictionary{}); }
    os::Defaults& defaults() { return os::machine().defaults(); }
    os::sim::MemorySecretStore& secrets() { return os::sim::simMachine().memorySecrets(); }

    // The store a system version uses, with some values already in it.
    void seedStore(const os::PropertyDictionary& values) {
        // The version must be configured before this call, or the values land in the store the
        // context will not read. A failed ASSERT here ends only this helper, not the test that
        // called it.
        if (NuvariCore_isCatalinaOrGreater()) {
            ASSERT_TRUE(os::writePropertyListAtomically(configFile(), values));
        } else {
            for (const auto& [key, value] : values) defaults().set(key, value);
        }
    }
    // Gives nullopt for an absent key, which the tests keep apart from a stored false or empty
    // value. config.plist is read from disk again on each call, so a result reflects the last
    // save.
    std::optional<os::PropertyValue> stored(const char* key) {
        if (NuvariCore_isCatalinaOrGreater()) {
            auto values = configValues();
            auto it = values.find(key);
            return it == values.end() ? std::nullopt : std::optional<os::PropertyValue>(it->second);
        }
        return defaults().get(key);
    }
};


TEST_F(ContextTest, FirstStartFrom1014WritesTheTenPlainKeysToConfigPlist) {
    // Only the first language decides, and Japanese has the number 2, which is the value expected
    // under kKeyLanguage below.
    os::sim::simMachine().configure("preferred_languages", "ja-JP, en");
    // Added beforehand so that its absence after the load proves a removal. No auto-run key is
    // stored at this point, and that is the case in which the load takes the login item away.
    ASSERT_TRUE(os::machine().loginItems().add());
    NPPContext context;
    context.loadDefaultSetting();
    ASSERT_TRUE(std::filesystem::exists(configFile()));
    const auto values = configValues();
    // The dictionaries are compared whole, so an extra key fails the test just as a missing one
    // does. Language and screen mode are expected as 64-bit integers, the other eight values as
    // booleans.
    const os::PropertyDictionary expected = {
        {kKeyUseTilt, true},          {kKeyUseAutoRun, false},         {kKeyUseAutoUpdate, true},
        {kKeyLanguage, int64_t{2}},   {kKeyUseGoogleAutoLogin, false}, {kKeyUseAutoConnect, false},
        {kKeyUseHidpi, false},        {kKeySoundErrorChecked, false},  {kKeySoundErrorCheckedMojave, false},
        {kKeyScreenMode, int64_t{2}},
    };
    EXPECT_EQ(values, expected) << "the ten plain keys and nothing else, no secret among them";
    EXPECT_FALSE(os::machine().loginItems().contains()) << "no stored auto-run: the login item is removed";
    EXPECT_FALSE(defaults().get(kKeyUseTilt)) << "the user defaults stay untouched";
    // The bitrate has no key among the ten saved ones; -1 is what the context reports after a load
    // from an empty store.
    EXPECT_EQ(context.ScreenBitrate(), -1);
}

TEST_F(ContextTest, Before1014TheUserDefaultsHoldTheSettings) {
    os::sim::simMachine().configure("system_version", "10.13");
    NPPContext context;
    context.loadDefaultSetting();
    EXPECT_FALSE(std::filesystem::exists(configFile()));
    // Only the presence of the keys is checked in this loop; a stored false counts as present,
    // because get() returns an optional and not the value itself.
    for (const char* key : {kKeyUseTilt, kKeyUseAutoRun, kKeyUseAutoUpdate, kKeyLanguage, kKeyUseGoogleAutoLogin,
                            kKeyUseAutoConnect, kKeyUseHidpi, kKeySoundErrorChecked, kKeySoundErrorCheckedMojave,
                            kKeyScreenMode})
        EXPECT_TRUE(defaults().get(key)) << key;
    EXPECT_EQ(defaults().integer(kKeyLanguage), 1);
    EXPECT_FALSE(defaults().get(kKeyAutoConnectCode));
}

TEST_F(ContextTest, SecretsOfAnEarlierVersionMoveToTheSecretStore) {
    // One version for each store: 10.13 keeps its settings in the user defaults, 10.15 in
    // config.plist. The move has to work from both.
    for (const char* version : {"10.13", "10.15"}) {
        SCOPED_TRACE(version);
        os::sim::simMachine().configure("system_version", version);
        // Without this the second round could pass on the items that the first round left in the
        // secret store.
        secrets().clear();
        // The zero in the middle shows that the archive is carried as bytes with a length; code
        // that treated it as a C string would lose the last two bytes.
        const std::vector<uint8_t> archive{1, 2, 3, 0, 4};
        // Auto-connect is seeded together with its code, because a load that finds no code
        // switches auto-connect off and the check of useAutoConnect() below would fail.
        seedStore({{kKeyGoogleAuthState, archive},
                   {kKeyAutoConnectCode, std::string("4711")},
                   {kKeyUseAutoConnect, true}});
        NPPContext context;
        context.loadDefaultSetting();
        EXPECT_EQ(context.autoConnectCode(), "4711");
        EXPECT_TRUE(context.useAutoConnect());
        EXPECT_EQ(context.google_auth_state(), archive);
        EXPECT_EQ(secrets().read(kKeyAutoConnectCode).value, bytes("4711"));
        EXPECT_EQ(secrets().read(kKeyGoogleAuthState).value, archive);
        EXPECT_FALSE(stored(kKeyAutoConnectCode)) << "gone from the settings store";
        EXPECT_FALSE(stored(kKeyGoogleAuthState));
    }
}

TEST_F(ContextTest, ALegacySecretStaysUntilTheSecretStoreTookIt) {
    seedStore({{kKeyAutoConnectCode, std::string("4711")}, {kKeyUseAutoConnect, true}});
    // Set before the context exists, so that the very first attempt to move the code, made during
    // the load, already fails.
    secrets().setFailing(true);
    {
        NPPContext context;
        context.loadDefaultSetting();
        EXPECT_EQ(context.autoConnectCode(), "4711") << "the old value serves this run";
        EXPECT_EQ(stored(kKeyAutoConnectCode), os::PropertyValue(std::string("4711")))
            << "kept: the secret store has not confirmed a write";
        // The setter saves at once. That save writes the settings while the secret store still
        // fails, so it must carry the old entry along; dropping it here would lose the only stored
        // copy of the code.
        context.setUseTilt(false);  // a full save in between keeps it too
        EXPECT_TRUE(stored(kKeyAutoConnectCode));
        EXPECT_TRUE(FakeEngine::get().traced("secret store write failed"));
        // The failure has to be traced, but no trace line of the whole run may quote the code
        // itself.
        for (const auto& line : FakeEngine::get().traces()) EXPECT_THAT(line, Not(HasSubstr("4711")));
        // From here the secret store accepts writes, and the next save by the same context
        // finishes the move. No restart is needed, and the old entry goes only after that write
        // has succeeded.
        secrets().setFailing(false);
        context.saveDefaultSetting();
    }
    EXPECT_FALSE(stored(kKeyAutoConnectCode)) << "moved once the secret store took it";
    EXPECT_EQ(secrets().read(kKeyAutoConnectCode).value, bytes("4711"));
}

TEST_F(ContextTest, SettingsSurviveARestartInBothStores) {
    for (const char* version : {"10.12", "10.14"}) {
        SCOPED_TRACE(version);
        os::sim::simMachine().configure("system_version", version);
        {
            // The inner scope is the first run of the application. The context is destroyed at its
            // end, so the second one can know only what the stores kept.
            NPPContext context;
            // The values set below differ from the defaults: tilt and update checks are on by
            // default, HiDPI is off and the screen mode is 2. A setting that was not saved would
            // therefore come back as its default and fail the checks.
            context.loadDefaultSetting();
            context.setUseTilt(false);
            context.setUseAutoUpdate(false);
            context.setAutoConnectCode("0815");
            context.setUseAutoConnect(true);
            context.setUseHidpi(true);
            context.setScreenMode(3);
            context.setGoogle_auth_state(bytes("state"));
            context.saveDefaultSetting();
        }
        // Makes the user defaults read their file again, so that in the 10.12 round the second
        // context is served from disk and not from values still in memory.
        defaults().reload();
        NPPContext again;
        again.loadDefaultSetting();
        EXPECT_FALSE(again.useTilt());
        EXPECT_FALSE(again.useAutoUpdate());
        EXPECT_TRUE(again.useAutoConnect());
        EXPECT_EQ(again.autoConnectCode(), "0815");
        EXPECT_TRUE(again.useHidpi());
        EXPECT_EQ(again.ScreenMode(), 3);
        EXPECT_EQ(again.google_auth_state(), bytes("state"));
        // The texts of both stores' files are joined, so a secret written to the wrong store is
        // caught as well. The key's name is searched for too, since even an empty entry under it
        // would be wrong.
        const std::string files = readFileText(configFile()) + readFileText(defaults().file());
        EXPECT_THAT(files, Not(HasSubstr("0815"))) << "no secret in a settings file";
        EXPECT_THAT(files, Not(HasSubstr(kKeyAutoConnectCode)));
        // Setting nullopt and saving must delete the item. NotFound is checked rather than an
        // empty value, because an empty item would still be an item.
        again.setGoogle_auth_state(std::nullopt);
        again.saveDefaultSetting();
        EXPECT_EQ(secrets().read(kKeyGoogleAuthState).status, os::SecretStore::Status::NotFound)
            << "no state: no item";
    }
}

TEST_F(ContextTest, StoredValuesAreReadWhateverTheirType) {
    // Each usable value differs from its default, so the checks prove it was read: "NO" and 0 turn
    // off two settings that default to on, "  +001" and "yes" turn on two that default to off, "2"
    // replaces language 1 and 3.0 replaces screen mode 2. The byte array is not converted,
    // although its byte is not zero, and leaves the default false.
    seedStore({{kKeyUseTilt, std::string("NO")},
               {kKeyUseAutoUpdate, int64_t{0}},
               {kKeyUseHidpi, std::string("  +001")},
               {kKeySoundErrorChecked, std::string("yes")},
               {kKeySoundErrorCheckedMojave, std::vector<uint8_t>{1}},
               {kKeyLanguage, std::string("2")},
               {kKeyScreenMode, 3.0},
               {kKeyUseAutoConnect, true}});
    NPPContext context;
    context.loadDefaultSetting();
    EXPECT_FALSE(context.useTilt());
    EXPECT_FALSE(context.useAutoUpdate());
    EXPECT_TRUE(context.useHidpi());
    EXPECT_TRUE(context.soundErrorChecked());
    EXPECT_FALSE(context.soundErrorCheckedMojave()) << "a value of no usable type counts as absent";
    EXPECT_EQ(context.currentLanguageNum(), 2);
    EXPECT_EQ(context.ScreenMode(), 3);
    // The store says true, but no code is stored in either place. The load corrects the setting
    // and writes the correction back, so the stored value changes without any setter being called.
    EXPECT_FALSE(context.useAutoConnect()) << "no code: auto-connect is off";
    EXPECT_EQ(stored(kKeyUseAutoConnect), os::PropertyValue(false)) << "and saved so";
}

TEST_F(ContextTest, AutoRunFollowsTheLoginItemWhenItsKeyIsStored) {
    // The value false is stored on purpose. The key's presence makes the load look at the login
    // item, and the item's state then wins over the stored value, so useAutoRun() is true. With no
    // key at all the item would be removed, as in the first test.
    seedStore({{kKeyUseAutoRun, false}});
    ASSERT_TRUE(os::machine().loginItems().add());
    NPPContext context;
    context.loadDefaultSetting();
    EXPECT_TRUE(context.useAutoRun());
    EXPECT_TRUE(os::machine().loginItems().contains());
}

// A store's file damaged on disk, met by the application's own start.
class DamagedStoreTest : public ContextTest {
protected:
    // Follows the version configured at the moment of the call, so a test has to set the version
    // before it prepares, launches or checks.
    std::filesystem::path storeFile() { return NuvariCore_isCatalinaOrGreater() ? configFile() : defaults().file(); }
    // What the store's file holds: these bytes, a folder, a pipe, a socket or
    // a symbolic link to nothing (no bytes) or, with nothing, no file at all;
    // nothing else of its name lies beside it.
    enum class Left { Bytes, Folder, Pipe, Socket, LinkToNothing, Nothing };
    // Prepares one state and leaves the launch to the test. The order matters: clear the place,
    // put the new object there, make the user defaults forget what they read, and only then drop
    // the traces.
    void leaveInTheStore(Left left, const std::string& bytes = "") {
        const auto file = storeFile();
        // mkfifo, bind and symlink all fail when the name already exists, so whatever the previous
        // round left must go first. Copies go too, so that a later count covers one round only.
        removeWithItsCopies(file);
        if (left == Left::Bytes) writeFileText(file, bytes);
        // The folder gets an entry of its own, so it cannot be removed as an empty directory.
        if (left == Left::Folder) std::filesystem::create_directories(file / "inside");
        if (left == Left::Pipe) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        }
        if (left == Left::Socket) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // sun_path is a short array of fixed size. Strictly less leaves room for the
            // terminating zero that strcpy writes.
            ASSERT_LT(file.string().size(), sizeof address.sun_path);
            std::strcpy(address.sun_path, file.c_str());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            // Binding creates the socket's entry in the file system, and closing the descriptor
            // does not remove it, so a socket nobody listens on remains. This is an EXPECT so that
            // a failure still reaches the close.
            EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
        }
        if (left == Left::LinkToNothing) {
            // The target is relative, so it is looked up beside the link, where no file of that
            // name is created.
            ASSERT_EQ(::symlink("nothing here", file.c_str()), 0);
        }
        defaults().reload();
        // The user defaults also point the update check at the loopback; the
        // store reads its file here, as the fixture's setting does before every start.
        if (!NuvariCore_isCatalinaOrGreater()) defaults().set(kKeyDistributorServer, std::string("https://127.0.0.1:9"));
        // The trace counts start at the launch. Below 10.14 the damaged file has already been read
        // by the set() above, yet the tests still expect the damage line after this reset, so it
        // has to be traced during the start itself.
        FakeEngine::get().reset();
    }
    // Also creates the parent folder, because directory_iterator throws when the folder is
    // missing. rfind with position 0 matches only at the start of a name, so "config.plist" also
    // takes "config.plist.damaged-..." but leaves other files alone.
    static void removeWithItsCopies(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
            if (entry.path().filename().string().rfind(file.filename().string(), 0) == 0)
                std::filesystem::remove_all(entry.path());
    }
    std::vector<std::filesystem::path> damagedCopies() { return damagedCopiesOf(storeFile()); }
    // Counts the lines that contain both texts, in either order. An empty text is found in any
    // line, so passing "" for b counts the lines that contain a.
    size_t tracesNaming(const std::string& a, const std::string& b) {
        size_t n = 0;
        for (const auto& line : FakeEngine::get().traces())
            if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
        return n;
    }
    // Each of these five values is the opposite of, or differs from, what kChosenSettingsPlist
    // sets, for example screen mode 2 here against 3 there. A start that salvaged part of a
    // damaged file would be noticed.
    void expectTheDefaults() {
        EXPECT_TRUE(context().useTilt());
        EXPECT_TRUE(context().useAutoUpdate());
        EXPECT_EQ(context().currentLanguageNum(), 1) << "the system's language";
        EXPECT_FALSE(context().useHidpi());
        EXPECT_EQ(context().ScreenMode(), 2);
    }
};

// A file cut in the middle, or that is no settings dictionary, is moved aside
// whole, with one trace line naming both files, and the application starts
// with the defaults; a good file keeps its settings and a missing one is the
// first start: no copy, no word.
TEST_F(DamagedStoreTest, ADamagedStoreIsKeptBesideAndTheApplicationStartsWithTheDefaults) {
    const std::string& good = kChosenSettingsPlist;
    // The cuts go from a single byte to a file that lacks only its closing tags. That last one
    // still has all its values, but counts as damaged too: nothing is taken from an incomplete
    // file. The final case is well formed but has an array at its root.
    const std::pair<const char*, std::string> damages[] = {
        {"cut after its first byte", good.substr(0, 1)},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"cut inside its last value", good.substr(0, good.rfind("</dict>") - 3)},
        {"cut before the end of its dictionary", good.substr(0, good.rfind("</dict>"))},
        {"not a property list", "tilt = off\nlanguage = ja\n"},
        {"no dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><false/></array></plist>"},
    };
    for (const char* version : {"10.12", "10.15"}) {
        SCOPED_TRACE(version);
        os::sim::simMachine().configure("system_version", version);
        for (const auto& [what, bytes] : damages) {
            SCOPED_TRACE(what);
            leaveInTheStore(Left::Bytes, bytes);
            launchApp();
            ASSERT_FALSE(os::ui::terminating());
            expectTheDefaults();
            const auto copies = damagedCopies();
            // An ASSERT, because copies[0] is used next. The place was cleared before the launch,
            // so the one copy belongs to this round.
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(readFileText(copies[0]), bytes) << "kept whole";
            EXPECT_EQ(tracesNaming(storeFile().string() + " is damaged", copies[0].string()), 1u);
            // The damaged file was moved and not repaired, so a value found here comes from a new
            // file that the start wrote in its place.
            EXPECT_EQ(stored(kKeyUseTilt), os::PropertyValue(true)) << "the store holds the defaults again";
        }

        // The counterpart to the damaged rounds: the same text, uncut, must be read in full,
        // without a copy and without any trace line that mentions the file.
        leaveInTheStore(Left::Bytes, good);
        launchApp();
        EXPECT_FALSE(context().useTilt());
        EXPECT_FALSE(context().useAutoUpdate());
        EXPECT_EQ(context().currentLanguageNum(), 2);
        EXPECT_TRUE(context().useHidpi());
        EXPECT_EQ(context().ScreenMode(), 3);
        EXPECT_TRUE(damagedCopies().empty());
        EXPECT_EQ(tracesNaming(storeFile().string(), ""), 0u);

        leaveInTheStore(Left::Nothing);
        launchApp();
        expectTheDefaults();
        EXPECT_TRUE(damagedCopies().empty()) << "nothing was there: no copy";
        EXPECT_TRUE(std::filesystem::is_regular_file(storeFile()));
        EXPECT_EQ(tracesNaming(storeFile().string(), ""), 0u);
    }
}

// What is no regular file in the store file's place stays where it is, on
// every system version: the application starts with the defaults and says
// which file it could not read, why, and that nothing is saved in its place;
// a save that cannot replace it fails with its own line while the
// application goes on.
TEST_F(DamagedStoreTest, WhatIsNoFileInTheStoresPlaceStaysAndSavesFailWithAWord) {
    // A pipe is the hardest of these for a reader: opening one for reading normally blocks until
    // somebody writes, so a start that simply opened the file could hang. The object's kind
    // therefore has to be known before it is read.
    const std::pair<Left, const char*> kinds[] = {{Left::Folder, "(it is a folder)"},
                                                  {Left::Pipe, "(it is not a regular file)"},
                                                  {Left::Socket, "(it is a socket)"},
                                                  {Left::LinkToNothing, "(it is a symbolic link to nothing)"}};
    for (const char* version : {"10.12", "10.15"}) {
        SCOPED_TRACE(version);
        os::sim::simMachine().configure("system_version", version);
        for (const auto& [left, why] : kinds) {
            SCOPED_TRACE(why);
            leaveInTheStore(left);
            struct stat before {};
            // lstat describes the link itself; stat would follow it and fail for the link that
            // points to nothing. The same call is used after the save, so the two results can be
            // compared.
            ASSERT_EQ(::lstat(storeFile().c_str(), &before), 0);
            launchApp();
            ASSERT_FALSE(os::ui::terminating());
            expectTheDefaults();
            EXPECT_EQ(tracesNaming("cannot read settings file " + storeFile().string() + " " + why,
                                   "; it stays where it is, the defaults serve, and nothing is saved in its place"),
                      1u);
            // Drops the traces of the start, so that the count below belongs to the single save
            // that setUseTilt() makes.
            FakeEngine::get().reset();
            // The setter changes the value in memory and saves at once. Only the save fails: it
            // adds one trace line, and the new value stays in force until the application ends.
            context().setUseTilt(false);
            EXPECT_EQ(tracesNaming("cannot write " + storeFile().string(), ""), 1u);
            EXPECT_FALSE(context().useTilt()) << "the choice holds for this run";
            struct stat after {};
            ASSERT_EQ(::lstat(storeFile().c_str(), &after), 0);
            // The inode number and the file type are compared together: equal numbers alone could
            // come from a new file that was given the freed inode.
            EXPECT_EQ(after.st_ino, before.st_ino) << "it stays in its place";
            EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
            EXPECT_TRUE(damagedCopies().empty());
            EXPECT_FALSE(os::ui::terminating());
        }
    }
}

// The user defaults serve on every system version, beside "config.plist"
// from 10.14: a damaged user-defaults file is kept beside with one trace
// line naming both files whichever store holds the settings.
TEST_F(DamagedStoreTest, ADamagedUserDefaultsFileIsSaidOnEveryVersion) {
    // Taken from the user defaults and not from storeFile(), which names config.plist on the newer
    // versions. For the same reason the copies are looked up with damagedCopiesOf(file) below.
    const auto file = defaults().file();
    for (const char* version : {"10.12", "10.14", "10.15"}) {
        SCOPED_TRACE(version);
        os::sim::simMachine().configure("system_version", version);
        removeWithItsCopies(file);
        // The first 100 bytes of a good file are a dictionary without its end. The copy must later
        // hold exactly these bytes.
        writeFileText(file, kChosenSettingsPlist.substr(0, 100));
        defaults().reload();
        // Read here, before the start, as the fixture's setting is.
        defaults().set(kKeyDistributorServer, std::string("https://127.0.0.1:9"));
        FakeEngine::get().reset();
        launchApp();
        const auto copies = damagedCopiesOf(file);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(readFileText(copies[0]), kChosenSettingsPlist.substr(0, 100));
        EXPECT_EQ(tracesNaming(file.string() + " is damaged", copies[0].string()), 1u);
    }
}

// The copy's name carries the Mac's local time.
TEST_F(DamagedStoreTest, TheCopysNameSaysWhenInLocalTime) {
    // Has to exist before the load, because the copy gets its name when the damaged file is met.
    // With the time fixed, the test can state the whole name instead of searching for it.
    FixedLocalTime time;
    std::filesystem::create_directories(configFile().parent_path());
    writeFileText(configFile(), "<plist><dict>");
    NPPContext context;
    // No launch is needed: loading the settings is enough to move the file aside.
    context.loadDefaultSetting();
    EXPECT_EQ(readFileText(configFile().string() + ".damaged-" + FixedLocalTime::kStamp), "<plist><dict>");
}

// A keychain file cut short never stops a start: the application's first
// reading moves it aside whole and private, says so in one trace line that
// names both files and no secret, and starts without the secrets, as at a
// first start.
TEST_F(ContextTest, ADamagedKeychainFileIsKeptBesideAndTheStartGoesOn) {
    FixedLocalTime time;
    auto& sim = os::sim::simMachine();
    // Switches from secrets in memory to the keychain file. From here the test uses sim.secrets(),
    // since the secrets() helper of the fixture addresses the memory store.
    ASSERT_TRUE(sim.configure("secret_store", "keychain"));
    const auto keychain = home_ / ".local/share/nuvari-sim/login.keychain";
    std::string error;
    ASSERT_TRUE(sim.secrets().write(kKeyAutoConnectCode, bytes("code-7315"), &error)) << error;
    ASSERT_TRUE(sim.secrets().write(kKeyGoogleAuthState, bytes("token-8264"), &error)) << error;
    // Stored as on, so that finding it off after the start shows the effect of the lost code and
    // not merely the default.
    seedStore({{kKeyUseAutoConnect, true}});
    const std::string whole = readFileText(keychain);
    // truncate would lengthen a shorter file with zeros instead of cutting it, so the file must be
    // longer than 100 bytes for the damage to be real.
    ASSERT_GT(whole.size(), 100u);
    ASSERT_EQ(::truncate(keychain.c_str(), 100), 0);

    launchApp();
    ASSERT_FALSE(os::ui::terminating());
    const std::string aside = keychain.string() + ".damaged-" + FixedLocalTime::kStamp;
    EXPECT_EQ(readFileText(aside), whole.substr(0, 100));
    struct stat st {};
    ASSERT_EQ(::stat(aside.c_str(), &st), 0);
    // The mask keeps only the permission bits. The copy still holds secrets, so it must be
    // readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t said = 0;
    for (const auto& line : FakeEngine::get().traces()) {
        // Each matching line adds 1, so the sum also reveals a message that was repeated. Every
        // line is searched for secrets as well, not only the one about the damage.
        said += line.find("the keychain file " + keychain.string() + " is damaged; moved it aside to " + aside) !=
                std::string::npos;
        for (const std::string secret : {"code-7315", "token-8264", "Y29kZS03MzE1", "dG9rZW4tODI2NA"})
            EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
    EXPECT_EQ(said, 1u);
    EXPECT_EQ(context().autoConnectCode(), "");
    EXPECT_FALSE(context().useAutoConnect()) << "no code, no auto-connect";
    EXPECT_EQ(context().google_auth_state(), std::nullopt);
    EXPECT_EQ(sim.secrets().read(kKeyAutoConnectCode).status, os::SecretStore::Status::Found)
        << "the keychain serves again";
    // Back to the memory store, the one the secrets() helper reads.
    sim.configure("secret_store", "memory");
}

TEST_F(ContextTest, SystemLanguageNumbers) {
    struct Case {
        // The region does not matter, and neither do the later entries: "zh-Hans, ko" gives 1, not
        // 0, because its first language is unknown and the Korean after it is not considered. Any
        // first language here other than Korean or Japanese gives 1.
        const char* languages;
        int32_t number;
    } cases[] = {{"ko-KR", 0}, {"en-GB", 1}, {"ja-JP", 2}, {"fr-FR", 1}, {"ko", 0}, {"ja", 2}, {"zh-Hans, ko", 1}};
    for (const auto& c : cases) {
        os::sim::simMachine().configure("preferred_languages", c.languages);
        EXPECT_EQ(NPPContext::getCurrentSystemLanguageNumber(), c.number) << c.languages;
    }
}

class LanguageTest : public ContextTest {
protected:
    // Fills the tables by hand and must be followed by makeStringDictionary(). T00031, T00032 and
    // T00037 are the names of the three languages; they stand in the Korean table alone and are
    // still found while English is current.
    void fill(NPPContext& context) {
        auto& t = context.tables();
        t.koreanStrings = {{"T00031", "한국어"}, {"T00032", "English"}, {"T00037", "日本語"}, {"T1", "가"}};
        // [PC PROGRAM] appears twice, so a replacement that stopped after the first match would
        // fail the lookup test.
        t.englishStrings = {{"T1", "[PC PROGRAM] and [PC PROGRAM] by [PRODUCT_NAME]"}, {"T2", "two"}};
        t.japaneseStrings = {{"T1", "一"}};
    }
};

TEST_F(LanguageTest, LookupsFollowTheCurrentLanguage) {
    NPPContext context;
    EXPECT_EQ(context.GetStrings("T1"), std::nullopt) << "no language model yet";
    context.loadDefaultSetting();
    fill(context);
    context.makeStringDictionary();
    EXPECT_EQ(context.currentLanguage(), "English");
    EXPECT_EQ(context.supportedLanguage(), (std::vector<std::string>{"한국어", "English", "日本語"}));
    // GetStrings() fills in the placeholders, while tableText() returns the same entry as it
    // stands in the table.
    EXPECT_EQ(context.GetStrings("T1"), "Nuvari PC Program and Nuvari PC Program by Nuvari");
    EXPECT_EQ(context.tableText("T1"), "[PC PROGRAM] and [PC PROGRAM] by [PRODUCT_NAME]");
    EXPECT_EQ(context.GetStrings("T404"), std::nullopt);
    EXPECT_TRUE(context.isCurrnetLanguageUsingKern());

    // Takes the language's displayed name, not its number. The name is turned into 2, saved
    // immediately, and used by the next lookup without building the dictionary again.
    context.setCurrentLanguage("日本語");
    EXPECT_EQ(context.currentLanguageNum(), 2);
    EXPECT_EQ(stored(kKeyLanguage), os::PropertyValue(int64_t{2})) << "saved at once";
    EXPECT_EQ(context.GetStrings("T1"), "一");
    EXPECT_FALSE(context.isCurrnetLanguageUsingKern());
    context.setCurrentLanguage("English");
    EXPECT_EQ(context.currentLanguageNum(), 1);

    struct Name {
        const char* name;
        int32_t number;
    } names[] = {{"한국어", 0}, {"English", 1}, {"日本語", 2}, {"Français", 1}, {"", 1}};
    // An unknown name and an empty one both give 1, and an unknown number such as 9 gives
    // "English", so neither direction can fail.
    for (const auto& n : names) EXPECT_EQ(context.getLanguageNumberWithName(n.name), n.number) << n.name;
    EXPECT_EQ(context.getLanguageNameWithNumber(0), "한국어");
    EXPECT_EQ(context.getLanguageNameWithNumber(9), "English");
}

TEST_F(LanguageTest, AStoredLanguageOutOfRangeShowsEnglishAndIsKept) {
    // 7 is no known language number. English is used for display only; the number itself is
    // neither corrected on load nor replaced by the later save.
    seedStore({{kKeyLanguage, int64_t{7}}});
    NPPContext context;
    context.loadDefaultSetting();
    fill(context);
    context.makeStringDictionary();
    EXPECT_EQ(context.currentLanguage(), "English");
    EXPECT_EQ(context.currentLanguageNum(), 7);
    context.saveDefaultSetting();
    EXPECT_EQ(stored(kKeyLanguage), os::PropertyValue(int64_t{7}));
}

TEST_F(ContextTest, TheEngineRecordCarriesTheSettings) {
    struct Case {
        const char* code;
        uint32_t length;
    } cases[] = {{"", 0}, {"123456789012345", 15}, {"1234567890123456", 15}, {"코드", 2}};
    NPPContext context;
    context.loadDefaultSetting();
    for (const auto& c : cases) {
        context.setAutoConnectCode(c.code);
        context.setUseAutoConnect(true);
        context.setScreenMode(3);
        _NUVARI_UI_REQUEST_USER_SETTING record;
        // Cleared first, so that a field the call does not write reads as 0 and not as whatever
        // was on the stack.
        std::memset(&record, 0, sizeof record);
        context.getUserSetting(&record);
        EXPECT_EQ(record.AutoConnect, 1);
        EXPECT_EQ(record.AutoConnectCodeLength, c.length) << c.code;
        const std::string code = c.code;
        if (code == "코드") {
            EXPECT_EQ(record.AutoConnectCode[0], 0xCF54);
            EXPECT_EQ(record.AutoConnectCode[1], 0xB4DC);
            EXPECT_EQ(record.AutoConnectCode[2], 0);
        } else {
            // These codes are plain ASCII, so each byte equals its 16-bit unit. For the
            // sixteen-digit code only the first fifteen are compared, since the last one is cut
            // off.
            for (uint32_t i = 0; i < c.length; ++i) EXPECT_EQ(record.AutoConnectCode[i], code[i]);
        }
        EXPECT_EQ(record.AutoTilt, 1);
        EXPECT_EQ(record.NuvariVirtualExtend, 0);
        EXPECT_EQ(record.CursorOption, 0);
        EXPECT_EQ(record.Hidpi, 0);
        EXPECT_EQ(record.ScreenMode, 3);
        EXPECT_EQ(record.ScreenBitrate, -1);
    }
    context.saveUserSettingToCore();
    auto requests = FakeEngine::get().requests();
    // Exactly one request also shows that the setters called in the loop sent nothing to the
    // engine; only saveUserSettingToCore() does.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING);
    // The engine receives the record as raw bytes, so its size and the offset of each field are
    // part of the agreement. A field added or moved in the structure would shift byte 42 and fail
    // here.
    ASSERT_EQ(requests[0].param.size(), 48u);
    EXPECT_EQ(requests[0].param[42], 3) << "the screen mode at its offset";
}

TEST_F(ContextTest, TheUsageAddressOverrideFile) {
    const auto file = home_ / ".local/share/nuvari-sim/root/users/NuvariGAURL.txt";
    // Three outcomes are kept apart: no file and text that is not UTF-8 both give nullopt, while
    // an empty file gives an empty string. The byte 0xff cannot occur in UTF-8, which makes the
    // second case certain.
    EXPECT_EQ(NPPContext::readStringFromFile(), std::nullopt);
    std::filesystem::create_directories(file.parent_path());
    writeFileText(file, "http://127.0.0.1:9/report?category=");
    EXPECT_EQ(NPPContext::readStringFromFile(), "http://127.0.0.1:9/report?category=");
    writeFileText(file, "\xff\xfe");
    EXPECT_EQ(NPPContext::readStringFromFile(), std::nullopt) << "not UTF-8";
    writeFileText(file, "");
    EXPECT_EQ(NPPContext::readStringFromFile(), "");
}

}  // namespace
