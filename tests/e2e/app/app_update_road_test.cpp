// An update end to end: the application's start-up check asks the
// distributor's server (an HTTPS server of the test's own, trusted through a
// test-made authority), the offer is shown, downloaded with progress, and the
// package on the disk image is verified and opened; the application then ends
// for the installer.
#include "app_road.h"
#include "support/https_peer.h"
#include "support/signed_disk_image.h"

namespace app_road {
namespace {

class AppUpdateRoadTest : public AppRoadTest {
protected:
    void serveOffer(const std::string& identity) {
        ASSERT_TRUE(images_.ok());
        const auto served = files_.path() / "product/nuvari/binary/fennimar";
        std::filesystem::create_directories(served);
        ASSERT_TRUE(images_.make(files_ / "Nuvari.dmg", "key.pem"));
        peer_.emplace(files_.path());
        ASSERT_TRUE(peer_->ok());
        std::ofstream(served / "Nuvari_PC_Program_Update_Info_New.xml")
            << "<nuvari_update_info><info OSName=\"macosx\"><osVerOver version=\"10.9\"><version>99.0.0</version>"
               "<location>" << peer_->url("/drip/Nuvari.dmg") << "</location><update_summary><korean><summary>k"
               "</summary></korean></update_summary></osVerOver></info></nuvari_update_info>";
        extraSimConfig_ = "trust_anchors = " + peer_->caFile().string() + "\n";
        // The two settings, in the user defaults the application reads.
        std::filesystem::create_directories(home_ / "config/Zelkora");
        std::ofstream(home_ / "config/Zelkora/com.zelkora.NuvariPCProgram.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>com.zelkora.FennimarContextSetting_distributor_server</key><string>" << peer_->url("")
            << "</string><key>com.zelkora.FennimarContextSetting_installer_signing_identity</key><string>" << identity
            << "</string></dict></plist>\n";
    }

    SignedDiskImages images_;
    TempDir files_;
    std::optional<HttpsPeer> peer_;
};

TEST_F(AppUpdateRoadTest, AnOfferIsDownloadedVerifiedAndHandedToTheInstaller) {
    serveOffer(images_.identityOf("key.pem"));
    startApp("10.13");
    ASSERT_TRUE(app_->waitFor("popup shown type=4 ")) << app_->transcript();
    command("press 4 left");
    EXPECT_THAT(command("update", "update "), ::testing::StartsWith("update downloading=1 "));
    ASSERT_TRUE(app_->waitFor("popup hidden type=4")) << app_->transcript();
    EXPECT_EQ(app_->waitFor("exit status="), "exit status=0") << app_->transcript();
    // The download and the mounted package, as the simulated Mac left them.
    std::ifstream downloaded(home_ / "Nuvari.dmg", std::ios::binary), served(files_ / "Nuvari.dmg", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(downloaded), {}),
              std::string(std::istreambuf_iterator<char>(served), {}));
    EXPECT_TRUE(std::filesystem::exists(home_ / "data/nuvari-sim/root/Volumes/nuvari_pc_program_installer" /
                                        SignedDiskImages::kPackage));
}

TEST_F(AppUpdateRoadTest, APackageOfAnotherSignerIsNotOpened) {
    serveOffer(images_.identityOf("other.pem"));
    startApp("10.13");
    ASSERT_TRUE(app_->waitFor("popup shown type=4 ")) << app_->transcript();
    command("press 4 left");
    ASSERT_TRUE(app_->waitFor("popup hidden type=4")) << app_->transcript();
    EXPECT_THAT(command("update", "update "), ::testing::HasSubstr("Nuvari.dmg"));
    EXPECT_EQ(command("opened", "opened"), "opened");
    EXPECT_FALSE(std::filesystem::exists(home_ / "data/nuvari-sim/root/Volumes/nuvari_pc_program_installer"));
    quitThroughTheMenu();
}

}  // namespace
}  // namespace app_road
