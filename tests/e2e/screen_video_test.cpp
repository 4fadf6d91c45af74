// A display's video end to end: engine-host shows one simulated screen, and
// device-sim decodes the frames it receives and writes the last picture out.
// The picture must be the screen's own test picture of the frame its counter
// names, within the losses of the coding; a skewed row length or a wrong size
// brings its PSNR far below the threshold. Both run as programs in a network of
// the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "os/sim/sim_display_picture.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace {

// MPEG-4 part 2 at the default screen mode keeps the test picture near 40 dB
// and above; a picture whose rows drift by a few bytes each falls to about 20.
constexpr double kMinPsnrDb = 30.0;

struct ScreenCase {
    const char* what;
    const char* screen;  // the simulated Mac's screen setting
    const char* label;
    int width, height;  // pixels
    bool moving = true;
};

const ScreenCase kScreens[] = {
    // Still images round rows of 5464 bytes up to 5504; the stream's surface
    // has rows of 5528: every copy must keep each buffer's own row length.
    {"padded rows", "1366x768 padding=64 label=PADDED", "PADDED", 1366, 768},
    {"backing scale 2", "2560x1600 scale=2 label=HIDPI", "HIDPI", 2560, 1600},
    // A still screen's stream brings no frames: a later session must still get
    // the picture, not the empty buffer its capture starts with.
    {"static picture", "1280x800 picture=static label=STILL", "STILL", 1280, 800, false},
};

struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> bgra;
    std::optional<uint64_t> counter;
};

class ScreenVideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = enterPrivateNetwork();
        ASSERT_TRUE(why.empty()) << why;
    }
    void TearDown() override { stopHost(); }

    std::vector<std::string> env() const {
        return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                "XDG_CONFIG_HOME=" + (home / "config").string()};
    }
    void startHost(const std::string& screen) {
        host_ = std::make_unique<ChildProcess>(ENGINE_HOST_PATH,
                                               std::vector<std::string>{"--auto-connect", "1234", "--sim",
                                                                        "screen=" + std::string(screen)},
                                               env());
        ASSERT_EQ(host_->readLine(), "startup result=0");
        ASSERT_EQ(host_->readLine(), "settings result=0");
        ASSERT_EQ(host_->readLine(), "ready");
    }
    void stopHost() {
        if (!host_) return;
        host_->send("quit");
        host_->readUntil("cleanup result=");
        host_->wait();
        host_.reset();
    }

    // A device that starts, takes frames screen frames and writes the last
    // picture; what it decoded, or nothing (with the device's lines reported).
    std::optional<Decoded> watch(int frames, bool screenEx) {
        const auto rgbPath = (home / "frame.rgb").string();
        std::filesystem::remove(rgbPath);
        ChildProcess device(DEVICE_SIM_PATH,
                            {"--code=1234", "--client-extra=" + std::string(screenEx ? "4" : "0"),
                             "--frame-rgb=" + rgbPath, "connect", "describe", "confirm", "resolution", "start",
                             "frames=" + std::to_string(frames), "stop", "disconnect"},
                            env());
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i) {
            auto line = device.readLine(std::chrono::seconds(30));
            if (!line) break;
            lines.push_back(*line);
        }
        const auto status = device.wait();
        std::string all;
        for (const auto& l : lines) all += "\n  " + l;
        if (status != 0) {
            ADD_FAILURE() << "device-sim said:" << all;
            return std::nullopt;
        }
        // The layout the device asked for is the one that came.
        const std::string summary = screenEx ? " screen=0 " : " screen-ex=0 ";
        EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(summary))) << all;

        Decoded d;
        static const std::regex size(R"(^video frames=\d+ .* size=(\d+)x(\d+) )");
        for (const auto& l : lines) {
            std::smatch m;
            if (std::regex_search(l, m, size)) d.width = std::stoi(m[1]), d.height = std::stoi(m[2]);
        }
        const std::string rgb = readFileText(rgbPath);
        if (d.width <= 0 || rgb.size() != static_cast<size_t>(d.width) * d.height * 3) {
            ADD_FAILURE() << "no decoded picture of the size the device printed:" << all;
            return std::nullopt;
        }
        d.bgra.resize(static_cast<size_t>(d.width) * d.height * 4);
        for (size_t p = 0; p < static_cast<size_t>(d.width) * d.height; ++p) {
            d.bgra[p * 4 + 0] = static_cast<uint8_t>(rgb[p * 3 + 2]);
            d.bgra[p * 4 + 1] = static_cast<uint8_t>(rgb[p * 3 + 1]);
            d.bgra[p * 4 + 2] = static_cast<uint8_t>(rgb[p * 3 + 0]);
            d.bgra[p * 4 + 3] = 255;
        }
        d.counter = os::sim::readFrameCounter(d.bgra.data(), d.width * 4, d.width, d.height);
        return d;
    }

    // The decoded picture against the screen's picture of the frame it shows.
    static void expectScreensPicture(const Decoded& d, const ScreenCase& screen) {
        ASSERT_EQ(d.width, screen.width);
        ASSERT_EQ(d.height, screen.height);
        ASSERT_TRUE(d.counter) << "the frame counter cannot be read";
        const auto expected = os::sim::renderTestPicture(d.width, d.height, *d.counter, screen.label);
        const double psnr = os::sim::pictureSnr(d.bgra.data(), d.width * 4, expected.data(), d.width * 4, d.width,
                                                d.height);
        EXPECT_GT(psnr, kMinPsnrDb) << "frame " << *d.counter;
    }

    TempDir home;
    std::unique_ptr<ChildProcess> host_;
};

// The first ten pictures after a stream starts are still images of the
// display; later ones are the stream's frames kept up to date from its changed
// rectangles, and a session that comes later starts from those. Each session's
// last picture is compared, in both screen packet layouts.
TEST_F(ScreenVideoTest, TheDecodedPictureIsTheScreensOwnInBothLayouts) {
    for (const ScreenCase& screen : kScreens) {
        for (const bool screenEx : {false, true}) {
            SCOPED_TRACE(std::string(screen.what) + (screenEx ? ", SCREEN_EX" : ", SCREEN"));
            startHost(screen.screen);
            if (HasFatalFailure()) return;
            std::optional<uint64_t> previous;
            for (const int frames : {5, 40, 5}) {
                SCOPED_TRACE("a session of " + std::to_string(frames) + " frames");
                const auto seen = watch(frames, screenEx);
                if (!seen) continue;
                expectScreensPicture(*seen, screen);
                // The picture moves: every session saw later frames than the one before.
                if (screen.moving && previous && seen->counter) {
                    EXPECT_GT(*seen->counter, *previous);
                }
                previous = seen->counter;
            }
            stopHost();
        }
    }
}

}  // namespace
