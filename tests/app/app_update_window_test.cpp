// The update window's download against an HTTPS server of the test's own
// network, and the installation of what it wrote: a disk image that the
// simulated Mac mounts, holding a package whose signature is checked with a
// key made by the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "NPPChangeableLabel.h"
#include "NPPInfoView.h"
#include "NPPUpdateInfoXMLParser.h"
#include "NPPMainWindow.h"
#include "NPPUpdateWindow.h"
#include "app_fixture.h"
#include "notification_names.h"
#include "os/ui/notification_center.h"
#include "os/ui/application.h"
#include "support/child_process.h"
#include "support/https_peer.h"
#include "support/private_network.h"
#include "support/signed_disk_image.h"
#include "update_installer.h"

namespace {

// Reads the bytes unchanged, white space included. A file that can't be opened gives an empty
// string and no error, so a comparison with known contents also fails when the file is missing.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Joins three parties: a peer that serves files_ over HTTPS, the window that downloads into the
// simulated user's home folder, and an observer that gathers each POPUP_RESULT in results_. The
// tests click the window's buttons, run the main queue until a result has come, then look at the
// home folder and at the window's state.
class UpdateWindowTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // An empty string means success. The peer is made only after this, so that its server
        // starts inside the private network.
        ASSERT_EQ(enterPrivateNetwork(), "");
        installer_.assign(300000, '\0');
        // The pattern repeats every 251 bytes: byte 1 is 7, byte 35 is 245 and byte 36 is 252 %
        // 251 = 1. Since 251 is prime, a block of a common buffer size that is lost, repeated or
        // out of place changes the contents and shows in the comparison.
        for (size_t i = 0; i < installer_.size(); ++i) installer_[i] = char(i * 7 % 251);
        // The temporary stream is closed at the end of this statement, so the whole file is on
        // disk before the peer starts.
        std::ofstream(files_ / "installer.dmg", std::ios::binary) << installer_;
        peer_.emplace(files_.path());
        ASSERT_TRUE(peer_->ok());
        // Makes the peer's own certificate authority the trusted one. The simulated machine is
        // reached through a global function, so TearDown has to clear the setting again.
        os::sim::simMachine().configure("trust_anchors", peer_->caFile().string());
        // The callback holds this fixture's address, so the token must be given back before the
        // fixture goes.
        token_ = os::ui::NotificationCenter::defaultCenter().addObserver(kPOPUP_RESULT, [this](const os::ui::Notification& n) {
            // A missing number is kept as -1. A malformed notification then fails the comparison
            // with the expected pair instead of reading an empty optional.
            results_.push_back({arrayNumber(n.object, 0).value_or(-1), arrayNumber(n.object, 1).value_or(-1)});
        });
        window_ = std::make_unique<NPPUpdateWindow>();
    }
    void TearDown() override {
        // The window goes first, while the observer and the simulated machine's settings that it
        // was made with are still in place.
        window_.reset();
        os::ui::NotificationCenter::defaultCenter().removeObserver(token_);
        os::sim::simMachine().configure("trust_anchors", "");
        AppFixture::TearDown();
    }

    // Needs the running peer for its URL. The file name is given apart from the path because the
    // window names its file in the home folder by it: "/installer.dmg" with "linked.dmg" is
    // written as linked.dmg.
    UpdateOffer offerAt(const std::string& path, const std::string& filename = "installer.dmg") {
        UpdateOffer offer;
        offer.version = "99.0.0";
        offer.location = peer_->url(path);
        offer.filename = filename;
        offer.korean = std::vector<std::string>{"k"};
        return offer;
    }
    // Accepts the offer and runs the main queue until the window answers.
    void acceptAndWait(const UpdateOffer& offer) {
        window_->setUpdateInfoWithDictionary(offer);
        window_->leftBtnClicked();
        // Expects results_ to be empty on entry; a result left from an earlier download would end
        // the wait at once. A failed ASSERT leaves this helper only, and the calling test goes on
        // to its own checks.
        ASSERT_TRUE(runMainUntil([this] { return !results_.empty(); }));
        // Runs on after the first result, so that a second one sent by mistake would be in
        // results_ when the test compares the whole list.
        runMainRounds(20);
    }
    std::filesystem::path homeFile(const std::string& name) { return os::machine().userHomeFolder() / name; }

    using Result = std::pair<int32_t, int32_t>;
    TempDir files_;
    std::string installer_;
    // Optional because it can be made only in SetUp, after the private network is entered and the
    // file to serve is written. Declared after files_, so it is destroyed before the folder it
    // serves.
    std::optional<HttpsPeer> peer_;
    // Pairs of popup type and answer, in order of arrival. The update window's type is 4; its
    // answers in these tests are 0 for a failed download, 1 for cancelled, 3 for downloaded and 4
    // for declined.
    std::vector<Result> results_;
    int token_ = 0;
    std::unique_ptr<NPPUpdateWindow> window_;
};

TEST_F(UpdateWindowTest, AcceptedOfferDownloadsWithProgressAndWritesTheFile) {
    window_->setUpdateInfoWithDictionary(offerAt("/drip/installer.dmg"));
    window_->leftBtnClicked();
    EXPECT_TRUE(window_->downloading());
    // The same button serves twice: its tag turns from accept to cancel while the download runs,
    // and a second click then means something else.
    EXPECT_EQ(window_->leftBtn()->property("tag").toLongLong(), NPPPopupButtonTypeCancel);
    EXPECT_TRUE(window_->rightBtn()->isHidden());
    EXPECT_TRUE(window_->msgField()->isHidden());
    EXPECT_FALSE(window_->progressBar()->isHidden());
    std::vector<int> values;
    ASSERT_TRUE(runMainUntil([&] {
        // The wait's condition also samples the bar, once for each time it is asked. The check for
        // a value between empty and full rests on these samples.
        values.push_back(window_->progressBar()->value());
        return !results_.empty();
    }));
    runMainRounds(20);
    // Comparing the whole list proves that there was exactly one result as well as which one it
    // was.
    EXPECT_EQ(results_, (std::vector<Result>{{4, 3}}));
    EXPECT_EQ(readFile(homeFile("installer.dmg")), installer_);
    EXPECT_EQ(window_->downloadedFile(), homeFile("installer.dmg"));
    // The bar moved through values between empty and full.
    EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](int v) { return v > 0 && v < 1000; }));
    // Hidden, and the offering layout back for the next showing.
    EXPECT_FALSE(window_->isVisible());
    EXPECT_FALSE(window_->downloading());
    EXPECT_EQ(window_->leftBtn()->property("tag").toLongLong(), NPPPopupButtonTypeAccept);
    EXPECT_FALSE(window_->rightBtn()->isHidden());
    EXPECT_TRUE(window_->progressBar()->isHidden());
    // No temporary file stays behind.
    int entries = 0;
    // rfind with position 0 can match only at the start, so this counts names that begin with
    // ".installer.dmg". The finished "installer.dmg" has no leading dot and is not counted.
    for (const auto& e : std::filesystem::directory_iterator(os::machine().userHomeFolder()))
        if (e.path().filename().string().rfind(".installer.dmg", 0) == 0) ++entries;
    EXPECT_EQ(entries, 0);
}

TEST_F(UpdateWindowTest, AnExistingRegularFileIsReplaced) {
    // Puts a shorter file of the same name in the way first. The later comparison of the whole
    // contents shows that nothing of it is left.
    std::ofstream(homeFile("installer.dmg")) << "an older download";
    acceptAndWait(offerAt("/installer.dmg"));
    EXPECT_EQ(results_, (std::vector<Result>{{4, 3}}));
    EXPECT_EQ(readFile(homeFile("installer.dmg")), installer_);
}

TEST_F(UpdateWindowTest, FailedDownloadsWriteNothing) {
    // A redirect from HTTPS to plain HTTP. It has to fail like an error status, although the file
    // it names exists on the server.
    const std::string plainRedirect =
        "/redirect?to=http://127.0.0.1:" + std::to_string(peer_->port()) + "/installer.dmg";
    // The elements are all spelled as std::string because the loop's braced list needs a single
    // type.
    for (const std::string& path : {std::string("/status/404"), std::string("/status/500"),
                                    std::string("/truncated/installer.dmg"), plainRedirect}) {
        // The same window serves all the cases. Without this, acceptAndWait would take the
        // previous case's result for its own and return before the new download has ended.
        results_.clear();
        acceptAndWait(offerAt(path));
        EXPECT_EQ(results_, (std::vector<Result>{{4, 0}})) << path;
        EXPECT_FALSE(std::filesystem::exists(homeFile("installer.dmg"))) << path;
        // The window must forget the path too; a path kept here would pass for a finished
        // download.
        EXPECT_FALSE(window_->downloadedFile()) << path;
    }
}

TEST_F(UpdateWindowTest, AFolderOrALinkOfThatNameIsLeftAlone) {
    // The folder is not empty, so removing it to make room would lose something, and the check of
    // "inside" would show it.
    std::filesystem::create_directories(homeFile("installer.dmg") / "inside");
    acceptAndWait(offerAt("/installer.dmg"));
    EXPECT_EQ(results_, (std::vector<Result>{{4, 0}}));
    EXPECT_TRUE(std::filesystem::is_directory(homeFile("installer.dmg") / "inside"));

    results_.clear();
    std::ofstream(files_ / "target") << "not to be written through";
    // The link leads to a file outside the home folder. The two checks at the end tell the
    // possible mistakes apart: replacing the link would make it a regular file, and writing
    // through it would change the target.
    std::filesystem::create_symlink(files_ / "target", homeFile("linked.dmg"));
    acceptAndWait(offerAt("/installer.dmg", "linked.dmg"));
    EXPECT_EQ(results_, (std::vector<Result>{{4, 0}}));
    EXPECT_TRUE(std::filesystem::is_symlink(homeFile("linked.dmg")));
    EXPECT_EQ(readFile(files_ / "target"), "not to be written through");
}

TEST_F(UpdateWindowTest, CancelGivesOneResultAndNoFile) {
    window_->setUpdateInfoWithDictionary(offerAt("/slow/1500/installer.dmg"));
    window_->leftBtnClicked();
    // Waits until the server has the request, so that the cancel meets a download under way and
    // not one that has yet to start.
    ASSERT_TRUE(peer_->waitForRequest("/slow/"));
    window_->leftBtnClicked();  // now the cancel button
    // The outcome of this wait is not checked here; if no result comes, the comparison of the list
    // below fails.
    runMainUntil([this] { return !results_.empty(); });
    // Long enough for the server's answer to have come, had it not been stopped.
    for (int i = 0; i < 20; ++i) {
        runMainRounds(10);
        // Twenty sleeps of 100 ms make at least two seconds, more than the 1500 ms delay in the
        // request's path.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(results_, (std::vector<Result>{{4, 1}}));
    EXPECT_FALSE(std::filesystem::exists(homeFile("installer.dmg")));
}

// A download that brings nothing for the request's five seconds has failed,
// whether the server stops after its first bytes or never answers the
// connection; the user is offered to try again.
TEST_F(UpdateWindowTest, ADownloadThatBringsNothingForFiveSecondsFails) {
    // A listener whose connections wait in its queue, never answered.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so bind takes a free one from the system, and getsockname reads
    // back which one it was for the third case's URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing in the test calls accept. The system still completes the TCP connection from the
    // queue, so the client connects and then waits for a TLS answer that never comes.
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Each case has its own way to fall silent. In the second, the bytes come 4 s after the
    // request and the test then waits 4.9 s more: 8.9 s from the request, but still under five
    // from the last bytes, so the download must be alive.
    const struct {
        const char* what;
        std::string location;
        // How long after the request the server sends its bytes.
        std::chrono::milliseconds late;
    } cases[] = {{"the server stops after 1 KiB", peer_->url("/stall/1024/installer.dmg"), {}},
                 {"bytes that come late count from their coming", peer_->url("/stall/1024/installer.dmg?after=go"),
                  std::chrono::seconds(4)},
                 {"the server never answers",
                  "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/installer.dmg", {}}};
    // Time moves only when the test advances it, so the five seconds can be checked to a tenth
    // without being waited for. The clock is set before the application is launched.
    auto clock = os::sim::simMachine().useManualClock();
    AppDelegate& app = launchApp();
    // This is the application's own window, not window_ of the fixture, because the retry popup
    // comes from the running application. The fixture's observer hears its results all the same.
    NPPUpdateWindow& window = *app.mPopupUpdate();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops what the round before left, any answer to its retry popup included.
        results_.clear();
        UpdateOffer offer = offerAt("/installer.dmg");
        // Replaces the whole URL, since the third case goes to the silent listener and not to the
        // peer.
        offer.location = c.location;
        window.setUpdateInfoWithDictionary(offer);
        window.leftBtnClicked();
        ASSERT_TRUE(window.downloading());
        // The request has gone as far as the server lets it.
        if (c.location.find("/stall/") != std::string::npos) {
            ASSERT_TRUE(peer_->waitForRequest("/stall/"));
            if (c.late.count()) {
                // Four seconds without a byte are still within the limit, so no result may have
                // come yet.
                ASSERT_TRUE(advanceAndSettle(*clock, c.late));
                EXPECT_TRUE(results_.empty());
                // The request's "after=go" names this file, and its appearance in the served
                // folder lets the server send.
                std::ofstream(files_ / "go") << "";
            }
            // A bar above zero proves that the first bytes have arrived. The clock stands still
            // during this wait, so the silence is measured from here.
            ASSERT_TRUE(runMainUntil([&] { return window.progressBar()->value() > 0; }));
        } else {
            pollfd waiting{silent, POLLIN, 0};
            // A listening socket becomes readable when a connection waits in its queue. The limit
            // of ten seconds is real time and does not follow the manual clock.
            ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << "no connection came";
        }
        // 4900 ms and then 100 ms make exactly 5000, so the two steps check both sides of the
        // limit: still downloading before it, failed on it.
        ASSERT_TRUE(advanceAndSettle(*clock, std::chrono::milliseconds(4900)));
        EXPECT_TRUE(results_.empty());
        EXPECT_TRUE(window.downloading());
        ASSERT_TRUE(advanceAndSettle(*clock, std::chrono::milliseconds(100)));
        ASSERT_TRUE(runMainUntil([&] { return app.mPopupUpdateRetry()->isVisible(); }));
        EXPECT_EQ(results_, (std::vector<Result>{{4, 0}}));
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(std::filesystem::exists(homeFile("installer.dmg")));
        // Answers the retry popup so that the next round does not find it still visible, which
        // would end that round's wait too early.
        app.mPopupUpdateRetry()->rigntBtnClicked();
    }
    ::close(silent);
}

TEST_F(UpdateWindowTest, DeclineAndTheSummaryOfEachLanguage) {
    window_->setUpdateInfoWithDictionary(offerAt("/installer.dmg"));
    window_->rightBtnClicked();
    EXPECT_EQ(results_, (std::vector<Result>{{4, 4}}));

    UpdateOffer offer;
    offer.korean = std::vector<std::string>{"k1", "k2", "k3"};
    offer.japanese = std::vector<std::string>{"j"};
    // The lines of a summary are joined with a line feed, without one at the end.
    EXPECT_EQ(NPPUpdateWindow::summaryText(offer, 0), "k1\nk2\nk3");
    EXPECT_EQ(NPPUpdateWindow::summaryText(offer, 2), "j");
    // A language without a summary gives an empty text; it does not borrow the Korean or Japanese
    // one that the offer has.
    EXPECT_EQ(NPPUpdateWindow::summaryText(offer, 1), "");
    offer.english = std::vector<std::string>{"e"};
    // A language number that is not known takes the English summary.
    EXPECT_EQ(NPPUpdateWindow::summaryText(offer, 7), "e");
}

// Installation from disk images made with keys of the test's own.
class InstallTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(images_.ok());
        identity_ = images_.identityOf("key.pem");
        ASSERT_EQ(identity_.size(), 64u);
    }
    std::string identityOf(const std::string& key) { return images_.identityOf(key); }
    // Numbers the images, Nuvari1.dmg, Nuvari2.dmg and so on, so that a test can make several
    // before it installs the first. It uses EXPECT because ASSERT can't be used in a function that
    // returns a value.
    std::filesystem::path makeImage(const std::string& key, bool tamper = false) {
        const auto image = os::machine().userHomeFolder() / ("Nuvari" + std::to_string(++count_) + ".dmg");
        EXPECT_TRUE(images_.make(image, key, tamper));
        return image;
    }
    // The mount point is a path on the simulated Mac; systemPath turns it into the place where the
    // test can look for it.
    bool volumeMounted() { return std::filesystem::exists(os::machine().systemPath(kInstallerMountPoint)); }

    SignedDiskImages images_;
    std::string identity_;
    int count_ = 0;
};

TEST_F(InstallTest, AVerifiedPackageIsOpened) {
    auto image = makeImage("key.pem");
    EXPECT_TRUE(installDownloadedUpdate(image, identity_));
    // The list must hold exactly this one path, so the package is opened once and nothing else
    // with it.
    EXPECT_EQ(os::sim::simMachine().simWorkspace().opened(),
              std::vector<std::string>{std::string(kInstallerMountPoint) + "/" + kInstallerPackageName});
}

TEST_F(InstallTest, NothingUnverifiedIsOpenedAndTheVolumeGoes) {
    struct Case {
        const char* what;
        std::filesystem::path image;
        std::string identity;
    };
    std::vector<Case> cases;
    cases.push_back({"changed after signing", makeImage("key.pem", true), identity_});
    // The package is intact and properly signed, only not by the key whose identity is asked for.
    cases.push_back({"signed by another key", makeImage("other.pem"), identity_});
    // An empty identity must refuse a well signed package; it does not mean that the check is
    // skipped.
    cases.push_back({"no identity set", makeImage("key.pem"), ""});
    // Drops two characters and adds two, 62 + 2 = 64, so the length is still right and only the
    // contents can give it away.
    cases.push_back({"a malformed identity", makeImage("key.pem"), identity_.substr(2) + "zz"});
    for (const auto& c : cases) {
        // Starts each case with an empty list, so that an opened package is reported under the
        // case that opened it.
        os::sim::simMachine().simWorkspace().clear();
        EXPECT_FALSE(installDownloadedUpdate(c.image, c.identity)) << c.what;
        EXPECT_TRUE(os::sim::simMachine().simWorkspace().opened().empty()) << c.what;
        EXPECT_FALSE(volumeMounted()) << c.what;
    }
    // Not a disk image at all.
    const auto notImage = os::machine().userHomeFolder() / "junk.dmg";
    std::ofstream(notImage) << "<html>error page</html>";
    EXPECT_FALSE(installDownloadedUpdate(notImage, identity_));
    EXPECT_FALSE(volumeMounted());
    EXPECT_TRUE(os::sim::simMachine().simWorkspace().opened().empty());
}

// The whole road in the running application: the start-up check finds a
// newer version, the window offers it, the download runs, and the package
// that verifies is opened and the application quits for the installer.
class UpdateRoadTest : public InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        ASSERT_EQ(enterPrivateNetwork(), "");
        // The path below the distributor server where the application looks for its update
        // document.
        const auto served = files_.path() / "product/nuvari/binary/fennimar";
        std::filesystem::create_directories(served);
        // makeImage writes to the home folder under a numbered name. The served copy is called
        // Nuvari.dmg, so a file of that name in the home folder can come only from the download.
        std::filesystem::copy_file(makeImage("key.pem"), files_ / "Nuvari.dmg");
        std::ofstream(served / "Nuvari_PC_Program_Update_Info_New.xml")
            << "<nuvari_update_info><info OSName=\"macosx\"><osVerOver version=\"10.9\"><version>99.0.0</version>"
               "<location>https://127.0.0.1/Nuvari.dmg</location><update_summary><korean><summary>k</summary></korean>"
               "<english><summary>new things</summary></english></update_summary></osVerOver></info></nuvari_update_info>";
        peer_.emplace(files_.path());
        ASSERT_TRUE(peer_->ok());
        // The offer names the server's own address.
        std::string doc = readFile(served / "Nuvari_PC_Program_Update_Info_New.xml");
        doc.replace(doc.find("https://127.0.0.1/"), 18, peer_->url("/"));
        std::ofstream(served / "Nuvari_PC_Program_Update_Info_New.xml") << doc;
        auto& sim = os::sim::simMachine();
        sim.configure("trust_anchors", peer_->caFile().string());
        // These settings have to be in place before launchApp, because the update check runs at
        // start.
        sim.defaults().set(kKeyDistributorServer, peer_->url(""));
        sim.defaults().set(kKeyInstallerSigningIdentity, identity_);
        sim.simWorkspace().clear();
    }
    void TearDown() override {
        os::sim::simMachine().configure("trust_anchors", "");
        InstallTest::TearDown();
    }

    TempDir files_;
    std::optional<HttpsPeer> peer_;
};

// A program that stands in for a running process: it says "term" for each
// SIGTERM and ends with "bye" on SIGUSR1 (or after a minute).
std::unique_ptr<ChildProcess> standIn() {
    // The shell runs a trap only when its current command ends, so the short sleeps keep the
    // answer to a signal within about 0.1 s; 600 of them make the minute.
    auto child = std::make_unique<ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "trap 'echo term' TERM; trap 'echo bye; exit 0' USR1; echo ready; "
                                                  "i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done"});
    // "ready" is printed after both traps are set. A SIGTERM sent earlier would end the child
    // instead of being reported.
    EXPECT_TRUE(child->readUntil("ready"));
    return child;
}

// The installer replaces the application: a package that verifies is opened,
// and every running copy of the user's is asked to quit, this one included;
// other programs and another user's copy are left alone.
TEST_F(UpdateRoadTest, AnOfferAtStartIsDownloadedVerifiedAndOpened) {
    const std::string copyPath = "/Applications/Nuvari PC Program.app/Contents/MacOS/Nuvari PC Program";
    auto copy = standIn(), otherProgram = standIn(), otherUsersCopy = standIn();
    const uint32_t user = os::machine().currentUser();
    // The third entry differs from the first only in its user, so it proves that the user counts.
    // This process has another short name but the same path, so it is listed as a copy as well.
    os::sim::simMachine().setRunningProcesses(std::vector<os::RunningProcess>{
        {copy->pid(), user, "Nuvari PC Progr", copyPath},
        {otherProgram->pid(), user, "Editor", "/Applications/Editor.app/Contents/MacOS/Editor"},
        {otherUsersCopy->pid(), user + 1, "Nuvari PC Progr", copyPath},
        {::getpid(), user, "app_tests", copyPath}});
    AppDelegate& app = launchApp();
    // The pointer is tested first because the window may not exist yet while the check is under
    // way.
    ASSERT_TRUE(runMainUntil([&] { return app.mPopupUpdate() && app.mPopupUpdate()->isVisible(); }));
    NPPUpdateWindow* window = app.mPopupUpdate();
    EXPECT_EQ(window->summary()->toPlainText().toStdString(), "new things");
    window->leftBtnClicked();
    EXPECT_FALSE(window->progressBar()->isHidden());
    ASSERT_TRUE(runMainUntil([] { return !os::sim::simMachine().simWorkspace().opened().empty(); }));
    EXPECT_EQ(os::sim::simMachine().simWorkspace().opened(),
              std::vector<std::string>{std::string(kInstallerMountPoint) + "/" + kInstallerPackageName});
    EXPECT_EQ(readFile(os::machine().userHomeFolder() / "Nuvari.dmg"), readFile(files_ / "Nuvari.dmg"));
    EXPECT_TRUE(app.shouldTerminate());
    EXPECT_TRUE(os::ui::terminating());
    EXPECT_TRUE(copy->readUntil("term")) << "the other copy was not asked to quit";
    // Empties the list before the children end, so that the simulated machine no longer names
    // processes that are gone.
    os::sim::simMachine().setRunningProcesses(std::vector<os::RunningProcess>{});
    for (auto* child : {copy.get(), otherProgram.get(), otherUsersCopy.get()}) {
        child->signal(SIGUSR1);
        EXPECT_TRUE(child->readUntil("bye"));
        EXPECT_EQ(child->wait(), 0);
    }
    // Each child has been read up to "bye" by now, so the lists are complete: the copy was asked
    // exactly once, the others not at all.
    EXPECT_EQ(copy->lines(), (std::vector<std::string>{"ready", "term", "bye"}));
    EXPECT_EQ(otherProgram->lines(), (std::vector<std::string>{"ready", "bye"}));
    EXPECT_EQ(otherUsersCopy->lines(), (std::vector<std::string>{"ready", "bye"}));
}

// The offer declined and the next check failed: the Info page still offers
// the update, and its window, now without an offer, gives the failed
// download and the retry popup. The labels name the offered version.
TEST_F(UpdateRoadTest, UpdatingOnAStaleOfferFailsTheDownloadAndOffersARetry) {
    AppDelegate& app = launchApp();
    ASSERT_TRUE(runMainUntil([&] { return app.mPopupUpdate() && app.mPopupUpdate()->isVisible(); }));
    EXPECT_EQ(NPPChangeableLabel().replaceSubstring("[VERSION] is out"), "Ver 99.0.0 is out");
    NPPUpdateWindow& window = *app.mPopupUpdate();
    window.rightBtnClicked();
    // No server of the test listens on port 9, so the next check can't reach one.
    os::sim::simMachine().defaults().set(kKeyDistributorServer, std::string("https://127.0.0.1:9"));
    NPPMainWindow& main = *app.windowController()->window();
    main.selectPageWithPageNum(NPPPageNumberInfo);
    // Opening the Info page starts another check. Its failure clears the stored version, and the
    // test goes on only once that has happened.
    ASSERT_TRUE(runMainUntil([&] { return !app.nppContext()->versionInfo().updateInfo().version; }));
    NPPPushButton& update = *main.infoView()->updateBtn();
    // The button stays enabled although the stored offer is gone; this is the state that the rest
    // of the test needs.
    ASSERT_TRUE(update.isEnabled());
    update.click();
    os::ui::drainMainQueue();
    ASSERT_TRUE(window.isVisible());
    EXPECT_EQ(window.summary()->toPlainText().toStdString(), "");
    window.leftBtnClicked();
    ASSERT_TRUE(runMainUntil([&] { return app.mPopupUpdateRetry()->isVisible(); }));
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(os::sim::simMachine().simWorkspace().opened().empty());
}

TEST_F(UpdateRoadTest, AnUnsignedDownloadIsNotOpenedAndTheApplicationStays) {
    // The served package is signed, but with key.pem, while the setting now names the other key.
    os::sim::simMachine().defaults().set(kKeyInstallerSigningIdentity, identityOf("other.pem"));
    AppDelegate& app = launchApp();
    ASSERT_TRUE(runMainUntil([&] { return app.mPopupUpdate() && app.mPopupUpdate()->isVisible(); }));
    app.mPopupUpdate()->leftBtnClicked();
    // The download itself succeeds here; the refusal comes afterwards, at the installation.
    ASSERT_TRUE(runMainUntil([&] { return app.mPopupUpdate()->downloadedFile().has_value(); }));
    // Nothing announces that a package was not opened, so the main queue gets fifty more rounds in
    // which a wrong opening could happen.
    runMainRounds(50);
    EXPECT_TRUE(os::sim::simMachine().simWorkspace().opened().empty());
    EXPECT_FALSE(app.shouldTerminate());
    EXPECT_FALSE(volumeMounted());
}

}  // namespace
