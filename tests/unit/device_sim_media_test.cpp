// The simulated device with the Mac's media: screen frames, sound and cursor
// packets made here with the same encoders the Mac uses, sent by a fake Mac on
// loopback, and what the device makes of them; and the input reports it sends.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "cursor.h"
#include "hid_input.h"
#include "os/sim/sim_display_picture.h"
#include "os/sim/sim_machine.h"
#include "png_io.h"
#include "sound.h"
#include "support/fake_mac.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace {

using namespace devicesim_test;

// Both sides are even, so the chroma planes are exactly half as wide and high, 320x200. Several
// expectations spell the size out as 640x400 instead of using these constants, so a change here
// has to be made there too.
constexpr int kWidth = 640;
constexpr int kHeight = 400;  // large enough for the counter cells to survive coding

// The simulated screen's test picture for frames first.., coded as the Mac
// codes a display (one key frame, then predicted ones).
struct Screen {
    // One packet per picture, in the same order, so frames[i] is the coding of pictures[i] and the
    // tests can compare the two by index.
    std::vector<Bytes> frames;
    std::vector<Bytes> pictures;  // BGRA, as captured
};

// BGRA pictures coded as the Mac codes a display.
Screen encodePictures(std::vector<Bytes> pictures, int width = kWidth, int height = kHeight) {
    Screen out;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    // Without an encoder the result stays empty, as it does when opening it fails below. Nothing
    // is reported from here, so each caller must check the number of frames before it indexes
    // them.
    if (!c) return out;
    c->width = width;
    c->height = height;
    // The pts below counts pictures, so for the rate control each picture lasts a second, and 2
    // 000 000 bit/s leaves about 250 000 bytes for each. That keeps the coding losses small enough
    // for the PSNR and worst= limits the tests set.
    c->time_base = AVRational{1, 1};
    // Key frames come at indices 0, 120 and so on. The test of a device away from its display page
    // codes 122 pictures and counts on index 120 being the second key frame, so a change here
    // moves the indices it sends.
    c->gop_size = 120;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // Without B-frames nothing is reordered or held back for a later picture, which is what keeps
    // packets and pictures in step without flushing the encoder at the end.
    c->max_b_frames = 0;
    c->bit_rate = 2000000;
    c->qmin = 1;
    av_opt_set(c->priv_data, "motion_est", "epzs", 0);
    AVFrame* yuv = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    yuv->format = AV_PIX_FMT_YUV420P;
    yuv->width = width;
    yuv->height = height;
    if (avcodec_open2(c, codec, nullptr) == 0 && av_frame_get_buffer(yuv, 0) == 0) {
        for (size_t i = 0; i < pictures.size(); ++i) {
            Bytes& bgra = pictures[i];
            // The encoder may still hold a reference to the buffer of the previous picture. This
            // gives the frame a buffer of its own in that case, so that the next conversion does
            // not overwrite a picture the encoder still reads.
            av_frame_make_writable(yuv);
            // libyuv names the format by its little-endian word, so its ARGB is B, G, R, A in
            // memory, the order of the captured pictures. The line sizes must come from the frame,
            // since FFmpeg may pad its rows beyond the width.
            libyuv::ARGBToI420(bgra.data(), width * 4, yuv->data[0], yuv->linesize[0], yuv->data[1], yuv->linesize[1],
                               yuv->data[2], yuv->linesize[2], width, height);
            yuv->pts = static_cast<int64_t>(i);
            if (avcodec_send_frame(c, yuv) != 0) break;
            while (avcodec_receive_packet(c, pkt) == 0) {
                out.frames.emplace_back(pkt->data, pkt->data + pkt->size);
                av_packet_unref(pkt);
            }
            // Moved only once the picture has been sent to the encoder. The vector was taken by
            // value, so a caller that passed a copy keeps its own pictures.
            out.pictures.push_back(std::move(bgra));
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&yuv);
    avcodec_free_context(&c);
    return out;
}

// The number of the first picture is what its counter shows: first 40 and count 5 give counters 40
// to 44. Each call opens a new encoder, so the first frame of each result is a key frame.
Screen encodeScreen(uint64_t first, int count, int width = kWidth, int height = kHeight) {
    std::vector<Bytes> pictures;
    for (int i = 0; i < count; ++i)
        pictures.push_back(os::sim::renderTestPicture(width, height, first + static_cast<uint64_t>(i), "MEDIA"));
    return encodePictures(std::move(pictures), width, height);
}

// MP3 frames at 64 000 bit/s of 1 kHz on the left and 440 Hz on the right, as
// the Mac's sound encoder makes them.
std::vector<Bytes> encodeTones(int frames, double left = 1000, double right = 440) {
    std::vector<Bytes> out;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) return out;
    c->bit_rate = 64000;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = 44100;
    av_channel_layout_default(&c->ch_layout, 2);
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    if (avcodec_open2(c, codec, nullptr) == 0) {
        // The encoder sets frame_size when it is opened, so this can't move above avcodec_open2.
        // For MP3 at this rate it is 1152 samples per channel, about 26.1 ms of sound.
        f->nb_samples = c->frame_size;
        f->format = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
        av_frame_get_buffer(f, 0);
        // The sample count runs on from frame to frame, so the sines stay continuous. Starting at
        // 0 in each frame would put a jump every 1152 samples and spoil the frequency the device
        // measures.
        int64_t t = 0;
        auto drain = [&] {
            while (avcodec_receive_packet(c, pkt) == 0) {
                out.emplace_back(pkt->data, pkt->data + pkt->size);
                av_packet_unref(pkt);
            }
        };
        // A few frames more than asked, for what the encoder holds back.
        for (int i = 0; i < frames + 4 && static_cast<int>(out.size()) < frames; ++i) {
            av_frame_make_writable(f);
            auto* l = reinterpret_cast<float*>(f->data[0]);
            auto* r = reinterpret_cast<float*>(f->data[1]);
            for (int s = 0; s < f->nb_samples; ++s, ++t) {
                l[s] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * left * t / 44100.0));
                r[s] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * right * t / 44100.0));
            }
            f->pts = t;
            if (avcodec_send_frame(c, f) != 0) break;
            drain();
        }
        // A null frame tells the encoder that no more sound follows, and the drain after it
        // fetches the packets it was still holding back.
        avcodec_send_frame(c, nullptr);
        drain();
    }
    // The flush can yield more frames than were asked for, and these are cut off. The min keeps
    // resize from filling up with empty frames when there are too few, so a shortage stays visible
    // to the caller's size check.
    out.resize(std::min<size_t>(out.size(), static_cast<size_t>(frames)));
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

// The plain form carries the coded frame alone and ignores width and height. The other puts a
// record with the size and the frame's length in front, and the device checks both against what
// follows, so a stream of another size must pass its own width and height.
Bytes screenPacket(const Bytes& frame, bool ex, uint32_t width = kWidth, uint32_t height = kHeight) {
    if (!ex) return packet(MIRVEL_MAJOR_DATA, MIRVEL_DATA_SCREEN, frame);
    ScreenExInfo info;
    info.width = width;
    info.height = height;
    info.frameLength = static_cast<uint32_t>(frame.size());
    return packet(MIRVEL_MAJOR_DATA, MIRVEL_DATA_SCREEN_EX, encodeRecord(info) + frame);
}

// Joins the frames with nothing between them. It stops at the end of the list, so a count reaching
// past it gives a shorter packet instead of an error; a well-formed packet needs four frames.
Bytes soundPacket(const std::vector<Bytes>& frames, size_t from, size_t count) {
    Bytes payload;
    for (size_t i = from; i < from + count && i < frames.size(); ++i) payload = payload + frames[i];
    return packet(MIRVEL_MAJOR_DATA, MIRVEL_DATA_SOUND, payload);
}

// The record is followed by the picture and then a single 0 byte, which is there even without a
// picture: an empty png gives length 0 and still the trailing 0. The length counts the picture
// only, not that last byte.
Bytes cursorPacket(uint8_t found, int32_t x, int32_t y, const Bytes& png) {
    __CURSOR_INPUT_EX c;
    c.bCursorFound = found;
    c.x = x;
    c.y = y;
    c.cursorType = 1;
    c.imageLength = static_cast<uint32_t>(png.size());
    return packet(MIRVEL_MAJOR_DATA, MIRVEL_DATA_CURSOR_INPUT_EX, encodeRecord(c) + png + Bytes{0});
}

// A 16x20 RGBA triangle: row y is opaque from x = 0 to x = y, with a black pixel at x == y and
// white ones to its left, and the rest is transparent. From row 16 on the whole row is white, as
// the diagonal has left the picture.
Bytes arrowPng() {
    Bytes rgba(16 * 20 * 4, 0);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x <= y && x < 16; ++x) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * 16 + x) * 4];
            p[0] = p[1] = p[2] = x == y ? 0 : 255;
            p[3] = 255;
        }
    Bytes png;
    devicesim::encodePng(rgba.data(), 16, 20, 4, png);
    return png;
}

// On START the fake Mac answers, then writes these packets on their connections.
void streamOnStart(FakeMac& mac, std::vector<std::pair<CLIENT_SOCKET_TYPE, Bytes>> packets) {
    // The packets are captured by value because the handler runs long after this function has
    // returned, while the fake Mac is captured by reference and must outlive it. The tests install
    // the handler before they call start().
    mac.answer = [&mac, packets](CLIENT_SOCKET_TYPE role, const Received& r) -> std::optional<Bytes> {
        if (r.header.MajorType == MIRVEL_MAJOR_REQUEST && r.header.MinorType == MIRVEL_MINOR_START) {
            // The answer to START has to be on its way before the media, so it is sent by hand
            // here, and the handler then returns nothing so that no second answer follows. All
            // other messages get the fake's usual answers.
            mac.send(role, result(MIRVEL_MINOR_START, 1, 0));
            for (const auto& [to, bytes] : packets) mac.send(to, bytes);
            return std::nullopt;
        }
        return mac.protocolAnswer(role, r);
    };
}

// The pings make sure the fake has accepted every connection it writes to before START.
const std::vector<std::string> kStart = {"connect", "ping@screen", "ping@sound", "ping@cursor", "describe", "start"};

// The space after the word is part of the match, so "frame" finds the lines of single frames but
// not a line that starts with a longer word such as "frames".
std::vector<std::string> linesStarting(const std::string& out, const std::string& word) {
    std::vector<std::string> found;
    for (const std::string& l : splitLines(out))
        if (l.rfind(word + " ", 0) == 0) found.push_back(l);
    return found;
}

// Peak signal-to-noise ratio in decibels. Buffers of different size, or empty ones, give 0 and so
// fail any lower limit; equal ones give 99, as the formula would divide by zero. The limit of 30
// dB used below means a mean squared error under 65.025 (255 * 255 / 65.025 = 1000), about 8
// levels out of 255.
double psnr(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double squared = 0;
    for (size_t i = 0; i < a.size(); ++i) squared += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    const double mse = squared / static_cast<double>(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

Bytes bgraToRgb(const Bytes& bgra) {
    Bytes rgb;
    // Alpha is dropped and the colour order turned round, so the bytes 10, 20, 30, 255 become 30,
    // 20, 10. The bound leaves out an incomplete pixel at the end.
    for (size_t i = 0; i + 3 < bgra.size(); i += 4) rgb.insert(rgb.end(), {bgra[i + 2], bgra[i + 1], bgra[i]});
    return rgb;
}

Bytes decodePngRgb(const Bytes& png, uint32_t& width, uint32_t& height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // libpng's simplified reader works in two steps: this one reads the header and fills in the
    // size, and only then can the output format be set and the buffer size worked out from it. On
    // failure the result is empty and the caller's width and height keep their old values.
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
    image.format = PNG_FORMAT_RGB;
    Bytes pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    width = image.width;
    height = image.height;
    return pixels;
}

// The frequency of a "tone channel=NAME freq=HZ share=S" line; -1 for another channel.
double toneIn(const std::string& line, const std::string& channel) {
    const std::string head = "tone channel=" + channel + " freq=";
    // stod stops at the blank before share=, so only the frequency is read. The -1 for another
    // channel lies far from any expected tone, so a missing or misplaced line fails the comparison
    // that uses it.
    return line.rfind(head, 0) == 0 ? std::stod(line.substr(head.size())) : -1;
}

Bytes fileBytes(const std::filesystem::path& p) {
    const std::string text = readFileText(p);
    return Bytes(text.begin(), text.end());
}

// Returns the counts in the order the fake Mac recorded them. A notification whose payload does
// not decode is left out, which shows up as a shorter list in the comparison with the expected
// one.
std::vector<int32_t> queueCountsReceived(FakeMac& mac) {
    std::vector<int32_t> counts;
    for (const Received& r : mac.received()) {
        QueueCountInfo q;
        if (r.header.MajorType == MIRVEL_MAJOR_NOTIFICATION &&
            r.header.MinorType == MIRVEL_NOTIFICATION_CLIENT_QUEUE_CNT &&
            decodeRecord(std::span<const uint8_t>(r.payload), q))
            counts.push_back(q.QCount);
    }
    return counts;
}

// --- screen ---------------------------------------------------------------------------

TEST(DeviceSimMediaTest, ScreenFramesAreDecodedCountedAndTheLastWrittenOut) {
    const Screen screen = encodeScreen(40, 5);
    ASSERT_EQ(screen.frames.size(), 5u);
    // The device is told through --client-extra which packet form to expect, 0 for the plain one
    // and 4 for the one with a size header. The flag and the packets must agree, since the wrong
    // form is a protocol error.
    for (const bool ex : {false, true}) {
        SCOPED_TRACE(ex ? "SCREEN_EX" : "SCREEN");
        TempDir dir;
        FakeMac mac;
        std::vector<std::pair<CLIENT_SOCKET_TYPE, Bytes>> packets;
        for (const Bytes& f : screen.frames) packets.emplace_back(CLIENT_SOCKET_SCREEN, screenPacket(f, ex));
        streamOnStart(mac, packets);
        mac.start();
        const SimRun run = runSim(mac.args() +
                                  std::vector<std::string>{
                                      ex ? "--client-extra=4" : "--client-extra=0",
                                      "--frame-lines",
                                      "--frame-png=" + (dir / "last.png").string(),
                                      "--frame-rgb=" + (dir / "last.rgb").string(),
                                      "--frame-yuv=" + (dir / "last.yuv").string(),
                                  } +
                                  kStart + std::vector<std::string>{"frames=5", "ping"});
        ASSERT_EQ(run.code, 0) << run.out << run.err;

        // A line per frame with what the picture's counter shows, and one at the end.
        const auto frames = linesStarting(run.out, "frame");
        ASSERT_EQ(frames.size(), 5u) << run.out;
        uint64_t bytes = 0;
        // The fifth picture is still far from the 120th, so only the first frame is a key frame.
        // The comparison covers the start of the line only, up to " at=", because the time after
        // it differs from run to run.
        for (size_t i = 0; i < 5; ++i) {
            bytes += screen.frames[i].size();
            const std::string want =
                "frame n=" + std::to_string(i + 1) + " bytes=" + std::to_string(screen.frames[i].size()) +
                " key=" + (i == 0 ? "1" : "0") + " size=640x400 counter=" + std::to_string(40 + i) + " queue=0 at=";
            EXPECT_EQ(frames[i].rfind(want, 0), 0u) << frames[i];
        }
        const auto video = linesStarting(run.out, "video");
        ASSERT_EQ(video.size(), 1u);
        EXPECT_NE(video[0].find("video frames=5 pictures=5 keyframes=1 bytes=" + std::to_string(bytes) +
                                " first-bytes=" + std::to_string(screen.frames[0].size()) +
                                " last-bytes=" + std::to_string(screen.frames[4].size()) + " size=640x400"),
                  std::string::npos)
            << video[0];
        EXPECT_NE(video[0].find(" counter=44"), std::string::npos) << video[0];

        // The last picture is the Mac's last one, as far as lossy coding allows, in every form.
        const Bytes rgb = fileBytes(dir / "last.rgb");
        // 640 * 400 * 3 = 768 000 bytes, with no header or row padding.
        ASSERT_EQ(rgb.size(), size_t{kWidth} * kHeight * 3);
        EXPECT_GT(psnr(rgb, bgraToRgb(screen.pictures[4])), 30.0);
        uint32_t w = 0, h = 0;
        // PNG loses nothing, so its pixels must equal the raw RGB file byte for byte, whereas the
        // comparison with the Mac's picture can only ask for closeness.
        EXPECT_EQ(decodePngRgb(fileBytes(dir / "last.png"), w, h), rgb);
        EXPECT_EQ(w, 640u);
        EXPECT_EQ(h, 400u);
        const Bytes yuv = fileBytes(dir / "last.yuv");
        // I420 holds 256 000 bytes of luma followed by two chroma planes of 64 000 each, 384 000
        // in all.
        ASSERT_EQ(yuv.size(), size_t{kWidth} * kHeight * 3 / 2);
        Bytes wantY(size_t{kWidth} * kHeight), wantU(wantY.size() / 4), wantV(wantY.size() / 4);
        libyuv::ARGBToI420(screen.pictures[4].data(), kWidth * 4, wantY.data(), kWidth, wantU.data(), kWidth / 2,
                           wantV.data(), kWidth / 2, kWidth, kHeight);
        // Only the luma plane, which comes first in the file, is compared. The chroma buffers are
        // there because the conversion writes all three planes.
        EXPECT_GT(psnr(Bytes(yuv.begin(), yuv.begin() + static_cast<long>(wantY.size())), wantY), 30.0);
        EXPECT_NE(run.out.find("wrote frame-png "), std::string::npos);

        // Every frame was followed by the device's queue count: nothing waits when frames are shown at once.
        EXPECT_EQ(queueCountsReceived(mac), std::vector<int32_t>(5, 0));
    }
}

// A new resolution restarts the Mac's encoder: a new key frame of another size follows the old stream.
// A picture taken while the screen was half redrawn (its upper part, counter
// included, of one frame, the rest of an earlier one) is told from whole ones
// by how far it is from the test picture of the frame its counter shows,
// whether only the box moves or the whole picture.
TEST(DeviceSimMediaTest, APictureHalfOfOneFrameOverAnotherIsToldFromWholeOnes) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "the whole picture moves" : "the box moves");
        // Six whole pictures, counters 40 to 45, come first, and the torn one is added as the
        // seventh. The whole ones show that coding losses alone stay under the limit.
        std::vector<Bytes> pictures;
        for (uint64_t frame = 40; frame < 46; ++frame)
            pictures.push_back(os::sim::renderTestPicture(kWidth, kHeight, frame, "MEDIA", full));
        // Frame 47 down to the middle of its box (in full motion, well below
        // it), frame 43 below.
        Bytes torn = os::sim::renderTestPicture(kWidth, kHeight, 47, "MEDIA", full);
        const Bytes earlier = os::sim::renderTestPicture(kWidth, kHeight, 43, "MEDIA", full);
        const os::PixelRect box = os::sim::TestPicture(kWidth, kHeight, "MEDIA").boxAt(47);
        // The box must end above row 300, where the picture is cut in full motion, or that cut
        // would run through the box instead of below it.
        ASSERT_LT(box.y + box.height, kHeight * 3 / 4);
        // A byte offset at the start of a row, 640 * 4 = 2560 bytes each, so no row is mixed. In
        // full motion the cut is at row 300, byte 768 000; otherwise it is at the row halfway down
        // the box.
        const size_t split = static_cast<size_t>(full ? kHeight * 3 / 4 : box.y + box.height / 2) * kWidth * 4;
        std::copy(earlier.begin() + static_cast<long>(split), earlier.end(), torn.begin() + static_cast<long>(split));
        pictures.push_back(torn);
        const Screen screen = encodePictures(pictures);
        ASSERT_EQ(screen.frames.size(), 7u);

        FakeMac mac;
        std::vector<std::pair<CLIENT_SOCKET_TYPE, Bytes>> packets;
        for (const Bytes& f : screen.frames) packets.emplace_back(CLIENT_SOCKET_SCREEN, screenPacket(f, false));
        streamOnStart(mac, packets);
        mac.start();
        // The device draws its own reference for the counter it reads, so the label must be the
        // one the pictures were drawn with, and --full-motion has to be given when they were drawn
        // that way. Otherwise whole pictures would differ as well.
        std::vector<std::string> args = mac.args() + std::vector<std::string>{"--frame-lines", "--check-picture=MEDIA"};
        if (full) args.push_back("--full-motion");
        const SimRun run = runSim(args + kStart + std::vector<std::string>{"frames=7", "ping"});
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        const auto frames = linesStarting(run.out, "frame");
        ASSERT_EQ(frames.size(), 7u) << run.out;
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(frames[i]);
            const size_t at = frames[i].find(" worst=");
            ASSERT_NE(at, std::string::npos);
            // The marker " worst=" is 7 characters long, so the number starts at at + 7, and stoi
            // stops at the first character that is not a digit.
            const int worst = std::stoi(frames[i].substr(at + 7));
            if (i < 6)
                EXPECT_LT(worst, 16) << "a whole picture differs only by the losses of its coding";
            else
                EXPECT_GT(worst, 32) << "the half-redrawn picture";
        }
        // The counter lies above the cut, so it still shows the newer frame. That is why the
        // counter alone can't reveal the tear and the picture has to be compared. The closing
        // space keeps a longer number such as 470 from matching.
        EXPECT_NE(frames[6].find(" counter=47 "), std::string::npos);
    }
}

// The Mac codes on, and sends nothing, while the device shows another page: a
// device that left its display page before its first frame came takes the
// stream up at the next key frame, where one that stayed must get a key frame first.
TEST(DeviceSimMediaTest, ADeviceAwayFromItsDisplayPageBeforeItsFirstFrameWaitsForAKeyFrame) {
    const Screen screen = encodeScreen(40, 122);
    // Four pictures matter here: 118 and 119 are predicted, 120 is the second key frame, and 121
    // is predicted from it.
    ASSERT_EQ(screen.frames.size(), 122u);
    FakeMac mac;
    // Back on its display page, the device gets two predicted frames, the next key frame and one more.
    mac.answer = [&](CLIENT_SOCKET_TYPE role, const Received& r) -> std::optional<Bytes> {
        // Frames go out only when the device reports its display page again, so page=0 sends none
        // and page=1 brings the four frames. START gets the usual answer without any media, which
        // is how the device leaves the page before its first frame.
        if (r.header.MajorType == MIRVEL_MAJOR_NOTIFICATION && r.header.MinorType == MIRVEL_NOTIFICATION_VIEW_CHANGED &&
            r.payload.size() == 4 && r.payload[0] == MIRVEL_SCREEN_DISPLAY_PAGE) {
            for (const size_t i : {118, 119, 120, 121})
                mac.send(CLIENT_SOCKET_SCREEN, screenPacket(screen.frames[i], false));
            return std::nullopt;
        }
        return mac.protocolAnswer(role, r);
    };
    mac.start();
    const SimRun run = runSim(mac.args() + std::vector<std::string>{"--frame-lines"} + kStart +
                              std::vector<std::string>{"page=0", "page=1", "frames=2", "ping"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const auto frames = linesStarting(run.out, "frame");
    // Of the four frames sent, the two before the key frame are neither counted nor an error:
    // frame 1 is index 120 and frame 2 is index 121. On a device that never left the page, a
    // predicted first frame fails the run instead.
    ASSERT_EQ(frames.size(), 2u) << run.out;
    EXPECT_EQ(frames[0].rfind("frame n=1 bytes=" + std::to_string(screen.frames[120].size()) + " key=1 ", 0), 0u)
        << frames[0];
}

// The second stream comes from an encoder of its own, so the fourth frame is a key frame although
// the counter simply runs on from 2 to 3. Each packet names the size of its own stream, since a
// header that differs from the decoded picture is a protocol error.
TEST(DeviceSimMediaTest, AStreamThatRestartsAtAnotherSizeDecodesOn) {
    const Screen before = encodeScreen(0, 3, 64, 48);
    const Screen after = encodeScreen(3, 2, 96, 64);
    ASSERT_EQ(before.frames.size() + after.frames.size(), 5u);
    FakeMac mac;
    std::vector<std::pair<CLIENT_SOCKET_TYPE, Bytes>> packets;
    for (const Bytes& f : before.frames) packets.emplace_back(CLIENT_SOCKET_SCREEN, screenPacket(f, true, 64, 48));
    for (const Bytes& f : after.frames) packets.emplace_back(CLIENT_SOCKET_SCREEN, screenPacket(f, true, 96, 64));
    streamOnStart(mac, packets);
    mac.start();
    const SimRun run = runSim(mac.args() + std::vector<std::string>{"--client-extra=4", "--frame-lines"} + kStart +
                              std::vector<std::string>{"frames=5"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const auto frames = linesStarting(run.out, "frame");
    ASSERT_EQ(frames.size(), 5u);
    // Index 2 is the last frame of the old stream and index 3 the first of the new one, so the two
    // lines show the change happening exactly between them.
    EXPECT_NE(frames[2].find(" key=0 size=64x48 "), std::string::npos) << frames[2];
    EXPECT_NE(frames[3].find(" key=1 size=96x64 "), std::string::npos) << frames[3];
    EXPECT_NE(run.out.find("video frames=5 pictures=5 keyframes=2 "), std::string::npos) << run.out;
}

TEST(DeviceSimMediaTest, QueueCountsGrowWhileFramesComeFasterThanTheyAreShown) {
    const Screen screen = encodeScreen(0, 5, 64, 48);
    ASSERT_EQ(screen.frames.size(), 5u);
    // With five frames and only the first one shown, the count after frame n is n - 1. Reporting
    // after every frame gives 0 to 4; after every second one, only frames 2 and 4 report, giving 1
    // and 3; and 0 turns the reports off.
    const struct {
        const char* every;
        std::vector<int32_t> counts;
    } cases[] = {
        // One frame a minute: the first is shown at once, every later one waits.
        {"--queue-report=1", {0, 1, 2, 3, 4}},
        {"--queue-report=2", {1, 3}},
        {"--queue-report=0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.every);
        FakeMac mac;
        std::vector<std::pair<CLIENT_SOCKET_TYPE, Bytes>> packets;
        for (const Bytes& f : screen.frames) packets.emplace_back(CLIENT_SOCKET_SCREEN, screenPacket(f, false));
        streamOnStart(mac, packets);
        mac.start();
        const SimRun run = runSim(mac.args() + std::vector<std::string>{c.every, "--display-ms=60000"} + kStart +
                                  std::vector<std::string>{"frames=5", "ping"});
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(queueCountsReceived(mac), c.counts);
    }
}

TEST(DeviceSimMediaTest, ScreenPacketsThatBreakTheProtocolFail) {
    const Screen screen = encodeScreen(0, 2, 64, 48);
    ASSERT_EQ(screen.frames.size(), 2u);
    const Bytes& key = screen.frames[0];
    // A header whose size is right but whose frame length is one byte less than the frame that
    // follows it.
    ScreenExInfo shortLength;
    shortLength.width = 64;
    shortLength.height = 48;
    shortLength.frameLength = static_cast<uint32_t>(key.size() - 1);
    // Copied from the header above, so its length has to be put right again. Otherwise the wrong
    // length would be a second error, and the packet would no longer test the reserved bytes
    // alone.
    ScreenExInfo reserved = shortLength;
    reserved.frameLength = static_cast<uint32_t>(key.size());
    reserved.reserved[15] = 1;
    // Each packet breaks one rule, and the extra option picks the packet form under which the
    // device gets as far as checking that rule. The text in why must appear in the output, so a
    // run that fails for another reason does not pass.
    const struct {
        const char* label;
        const char* extra;
        Bytes packet;
        const char* why;
    } cases[] = {
        {"SCREEN_EX to a device that did not ask", "--client-extra=0", screenPacket(key, true, 64, 48),
         "to a device whose client_extra is 0"},
        {"SCREEN to a device that asked for SCREEN_EX", "--client-extra=4", screenPacket(key, false),
         "to a device whose client_extra is 4"},
        {"frame length disagrees", "--client-extra=4",
         packet(MIRVEL_MAJOR_DATA, MIRVEL_DATA_SCREEN_EX, encodeRecord(shortLength) + key), "says its frame has "},
        {"reserved bytes set", "--client-extra=4",
         packet(MIRVEL_MAJOR_DATA, MIRVEL_DATA_SCREEN_EX, encodeRecord(reserved) + key),
         "reserved bytes that are not zero"},
        {"size in the header differs from the picture", "--client-extra=4", screenPacket(key, true, 1280, 800),
         "is 1280x800 by its header but decodes to 64x48"},
        {"header shorter than 28 bytes", "--client-extra=4",
         packet(MIRVEL_MAJOR_DATA, MIRVEL_DATA_SCREEN_EX, Bytes(27, 0)), "shorter than its 28-byte header"},
        {"empty frame", "--client-extra=0", screenPacket({}, false), "screen frame 1 is empty"},
        {"no picture in it", "--client-extra=0", screenPacket(Bytes(64, 0x55), false), "holds no picture"},
        {"first frame predicted", "--client-extra=0", screenPacket(screen.frames[1], false),
         "the first screen frame is not a key frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeMac mac;
        streamOnStart(mac, {{CLIENT_SOCKET_SCREEN, c.packet}});
        mac.start();
        const SimRun run =
            runSim(mac.args() + std::vector<std::string>{c.extra} + kStart + std::vector<std::string>{"frames=1"});
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("FAIL protocol: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.why), std::string::npos) << run.out;
    }
}

// --- sound ----------------------------------------------------------------------------

TEST(DeviceSimMediaTest, SoundIsDecodedWrittenAndItsTonesTold) {
    const std::vector<Bytes> mp3 = encodeTones(48);
    ASSERT_EQ(mp3.size(), 48u);
    std::vector<std::pair<CLIENT_SOCKET_TYPE, Bytes>> packets;
    // Forty-eight frames make twelve packets of four, the number of frames the device requires in
    // each sound packet.
    for (size_t i = 0; i < mp3.size(); i += 4) packets.emplace_back(CLIENT_SOCKET_SOUND, soundPacket(mp3, i, 4));

    TempDir dir;
    FakeMac mac;
    streamOnStart(mac, packets);
    mac.start();
    // A packet lasts 4 * 1152 / 44100 s, about 104.5 ms. Eleven make 1149 ms and twelve 1254 ms,
    // so sound-ms=1250 is met only by the last one. Another number of frames needs another limit
    // here.
    const SimRun run = runSim(
        mac.args() +
        std::vector<std::string>{"--sound-wav=" + (dir / "s.wav").string(), "--sound-raw=" + (dir / "s.raw").string()} +
        // 1250 ms is all twelve packets, so the totals below do not race the device's end.
        kStart + std::vector<std::string>{"sound-ms=1250", "tone=1000,440"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const auto tones = linesStarting(run.out, "tone");
    ASSERT_EQ(tones.size(), 4u) << run.out;  // the step's and the end's
    // The two channels carry different tones, so a decoder that swapped or mixed left and right
    // would be noticed.
    EXPECT_NEAR(toneIn(tones[0], "left"), 1000, 1) << tones[0];
    EXPECT_NEAR(toneIn(tones[1], "right"), 440, 1) << tones[1];
    EXPECT_NE(run.out.find("audio packets=12 frames=48 bytes="), std::string::npos) << run.out;
    // 48 * 1152 = 55 296 samples per channel, and at 44 100 a second that is 1253.9 ms, printed as
    // 1254.
    EXPECT_NE(run.out.find(" ms=1254 rate=44100 channels=2"), std::string::npos) << run.out;

    // What was decoded, in both files: 16-bit PCM behind a WAV header, and the same as float.
    const Bytes wav = fileBytes(dir / "s.wav");
    // The checks below read fixed positions in the 44-byte header, so a shorter file must end the
    // test here.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF length leaves out the first 8 bytes, the tag and the length itself; the data length
    // at byte 40 leaves out the whole header of 44.
    EXPECT_EQ(le::get32(&wav[4]), wav.size() - 8);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le::get16(&wav[20]), 1);  // PCM
    EXPECT_EQ(le::get16(&wav[22]), 2);  // channels
    EXPECT_EQ(le::get32(&wav[24]), 44100u);
    EXPECT_EQ(le::get16(&wav[34]), 16);  // bits
    const uint32_t data = le::get32(&wav[40]);
    EXPECT_EQ(data, wav.size() - 44);
    // Every MP3 frame gives 1152 samples per channel.
    EXPECT_EQ(data, 48u * 1152 * 2 * 2);
    const Bytes raw = fileBytes(dir / "s.raw");
    // The raw file holds the same values as 4-byte floats instead of 2-byte integers, so it is
    // twice as long: 442 368 bytes against 221 184.
    ASSERT_EQ(raw.size(), size_t{data} * 2);
    // Positions count interleaved values, left on even numbers and right on odd ones, so both
    // channels are sampled. All three lie below the 110 592 values in the file.
    for (size_t i : {size_t{30000}, size_t{60001}, size_t{100002}}) {
        float f;
        const uint32_t bits = le::get32(&raw[4 * i]);
        // The bits are copied into the float instead of being read through a cast pointer, which
        // would break the language's aliasing rules.
        std::memcpy(&f, &bits, 4);
        const auto pcm = static_cast<int16_t>(le::get16(&wav[44 + 2 * i]));
        EXPECT_NEAR(f * 32767, pcm, 1.0) << i;
    }

    // The tones must be where the step says.
    FakeMac swapped;
    streamOnStart(swapped, packets);
    swapped.start();
    const SimRun wrong = runSim(swapped.args() + kStart + std::vector<std::string>{"tone=440,1000"});
    EXPECT_EQ(wrong.code, 1) << wrong.out;
    const size_t failed = wrong.out.find("FAIL tone=440,1000: channel left carries ");
    ASSERT_NE(failed, std::string::npos) << wrong.out;
    // The text searched for is 41 characters long, so the measured frequency starts right behind
    // it. Left really carries 1000 Hz, and the message must say so along with the 440 Hz the step
    // asked for.
    EXPECT_NEAR(std::stod(wrong.out.substr(failed + 41)), 1000, 1) << wrong.out;
    EXPECT_NE(wrong.out.find("expected 440 Hz", failed), std::string::npos) << wrong.out;
}

TEST(DeviceSimMediaTest, SoundPacketsThatBreakTheProtocolFail) {
    const std::vector<Bytes> mp3 = encodeTones(8);
    ASSERT_EQ(mp3.size(), 8u);
    // The last byte is removed and the length at byte 6 of the 10-byte packet header is set to
    // match. The packet as a whole is then complete, and only the MP3 frame inside it is too
    // short; with the old length the device would be left waiting for one more byte.
    Bytes truncated = soundPacket(mp3, 0, 4);
    truncated.pop_back();
    le::put32(&truncated[6], static_cast<uint32_t>(truncated.size() - 10));
    // The payload is padded with zeros to 16 386 bytes, one more than the limit of 16 385, and the
    // length in the header is raised with it.
    Bytes oversized = soundPacket(mp3, 0, 4);
    oversized.resize(10 + 16386, 0);
    le::put32(&oversized[6], 16386);
    // All four frames are there, so the count is not what fails: after the first frame the device
    // finds the extra 0 where the next frame header should start.
    const Bytes between = packet(MIRVEL_MAJOR_DATA, MIRVEL_DATA_SOUND, mp3[0] + Bytes{0} + mp3[1] + mp3[2] + mp3[3]);
    const struct {
        const char* label;
        Bytes packet;
        const char* why;
    } cases[] = {
        {"three frames", soundPacket(mp3, 0, 3), "sound packet 1 holds 3 MP3 frames, not 4"},
        {"five frames", soundPacket(mp3, 0, 5), "holds 5 MP3 frames, not 4"},
        {"a byte between frames", between, "no MP3 frame header at byte"},
        {"last frame cut short", truncated, "are there"},
        {"more than the packet buffer holds", oversized, "more than 16385"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeMac mac;
        streamOnStart(mac, {{CLIENT_SOCKET_SOUND, c.packet}});
        mac.start();
        const SimRun run = runSim(mac.args() + kStart + std::vector<std::string>{"wait=5000"});
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("FAIL protocol: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.why), std::string::npos) << run.out;
    }
}

// --- cursor ---------------------------------------------------------------------------

TEST(DeviceSimMediaTest, CursorPacketsArePrintedAndTheLastPictureKept) {
    const Bytes png = arrowPng();
    ASSERT_FALSE(png.empty());
    TempDir dir;
    FakeMac mac;
    // The second packet has no picture, a hidden cursor and a negative x. It shows that the sign
    // survives, and that a packet without a picture is accepted.
    streamOnStart(mac, {{CLIENT_SOCKET_CURSOR, cursorPacket(1, 192, 192, png)},
                        {CLIENT_SOCKET_CURSOR, cursorPacket(0, -5, 7, {})}});
    mac.start();
    const SimRun run = runSim(mac.args() + std::vector<std::string>{"--cursor-png=" + (dir / "c.png").string()} +
                              kStart + std::vector<std::string>{"cursors=2", "cursor-at=-5,7,0", "cursors/none"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const auto lines = linesStarting(run.out, "cursor");
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0], "cursor n=1 found=1 x=192 y=192 type=1 png=" + std::to_string(png.size()) + " picture=16x20");
    EXPECT_EQ(lines[1], "cursor n=2 found=0 x=-5 y=7 type=1 png=0");
    // The file holds the first packet's PNG byte for byte, so the later packet without a picture
    // has not replaced it.
    EXPECT_EQ(fileBytes(dir / "c.png"), png);

    // A cursor that does not get there fails the step, which tells where it is.
    FakeMac elsewhere;
    streamOnStart(elsewhere, {{CLIENT_SOCKET_CURSOR, cursorPacket(1, 192, 192, png)}});
    elsewhere.start();
    // The position asked for is the right one and only the third value, the found flag, differs,
    // so the step fails on the flag alone. The short timeout keeps the test from waiting long for
    // a packet that never comes.
    const SimRun away = runSim(elsewhere.args() + std::vector<std::string>{"--timeout-ms=300"} + kStart +
                               std::vector<std::string>{"cursor-at=192,192,0"});
    EXPECT_EQ(away.code, 1) << away.out << away.err;
    EXPECT_NE(away.out.find("the latest cursor packet has x=192 y=192 found=1"), std::string::npos) << away.out;

    Bytes broken = png;
    // cursorPacket writes the length of the halved picture, so the packet itself is consistent and
    // only the PNG inside it ends too early.
    broken.resize(broken.size() / 2);
    Bytes noTrailer = cursorPacket(1, 0, 0, png);
    noTrailer.back() = 7;
    Bytes longer = cursorPacket(1, 0, 0, png);
    // The picture length follows 13 bytes of the record, 1 for the found flag and 4 each for x, y
    // and type, behind the 10-byte packet header. The record is 17 bytes long, and with the
    // trailing 0 the shortest packet has 18, which is why 17 bytes are too few in the last case
    // below.
    le::put32(&longer[10 + 13], static_cast<uint32_t>(png.size() + 1));
    const struct {
        const char* label;
        Bytes packet;
        const char* why;
    } cases[] = {
        {"picture length disagrees", longer, "says its picture has"},
        {"no trailing 0", noTrailer, "does not end in a 0 byte"},
        {"visibility 2", cursorPacket(2, 0, 0, {}), "has bCursorFound 2"},
        {"not a PNG", cursorPacket(1, 0, 0, Bytes(40, 0x11)), "not a PNG"},
        {"PNG cut short", cursorPacket(1, 0, 0, broken), "PNG"},
        {"shorter than its fields", packet(MIRVEL_MAJOR_DATA, MIRVEL_DATA_CURSOR_INPUT_EX, Bytes(17, 0)),
         "fewer than 18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeMac bad;
        streamOnStart(bad, {{CLIENT_SOCKET_CURSOR, c.packet}});
        bad.start();
        const SimRun r = runSim(bad.args() + kStart + std::vector<std::string>{"cursors=1"});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("FAIL protocol: cursor packet 1"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
    }
}

// --- input ----------------------------------------------------------------------------

TEST(DeviceSimMediaTest, InputReportsGoOutAsTheirBytesAndKeyStatesComeBack) {
    TempDir dir;
    // The script has a comment, an empty line and a step with blanks around it, all of which must
    // add nothing to the reports sent. A bare "key" sends a report with no keys and no modifiers,
    // ten zero bytes.
    writeFileText(dir / "input.steps",
                  "# typing, then the pointer\n"
                  "key=ctrl+a\n"
                  "  key=shift+a+b  \n"
                  "\n"
                  "key\n"
                  "abs=100,200,left\n"
                  "abs=65535,0\n"
                  "rel=-1,150,right\n"
                  "rel=-105,0,both\n"
                  "wheel=-3\n");
    FakeMac mac;
    KeyStateNoticeInfo set{{1, 0, 1}, 0};
    // The two notices arrive in this order, and each keystate step takes the next one: first all
    // flags clear, then 1,0,1. The step keystate/none then checks that no third notice came.
    streamOnStart(mac, {{CLIENT_SOCKET_CONTROL, packet(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_SRV_KEY_CHANGED,
                                                       encodeRecord(KeyStateNoticeInfo{}))},
                        {CLIENT_SOCKET_CONTROL,
                         packet(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_SRV_KEY_CHANGED, encodeRecord(set))}});
    mac.start();
    // The last key goes out on the screen connection instead of the control one. Each connection
    // is pinged after its last report, so when the run ends the fake Mac has already read them all
    // and the list below is complete.
    const SimRun run = runSim(mac.args() + kStart +
                              std::vector<std::string>{"keystate=0,0,0", "keystate=1,0,1", "keystate/none",
                                                       "--script=" + (dir / "input.steps").string(),
                                                       "key=command+0x39+f12@screen", "ping@screen", "ping"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("send control DATA/KEYBOARD_INPUT size=10 ctrl=0 shift=1 option=0 command=0 keys=0x04,0x05"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("send control DATA/RP_MOUSE_INPUT size=5 left=0 right=1 dx=-1 dy=150 wheel=0"),
              std::string::npos);
    EXPECT_NE(run.out.find("recv control NOTIFICATION/SRV_KEY_CHANGED size=4 flags=1,0,1"), std::string::npos);

    struct Want {
        CLIENT_SOCKET_TYPE role;
        uint16_t minor;
        Bytes payload;
    };
    // A keyboard report is ctrl, shift, option, command and six key codes, with letters as USB HID
    // usages (a is 0x04). An absolute one has two buttons and two little-endian 16-bit positions.
    // In a relative one dx and dy take one byte each over the range -105 to 150: 150 stays 150, -1
    // is 255, and -105 is 256 - 105 = 151. The wheel is an ordinary signed byte, so -3 is 0xFD.
    const std::vector<Want> want = {
        {CLIENT_SOCKET_CONTROL, MIRVEL_DATA_KEYBOARD_INPUT, {1, 0, 0, 0, 0x04, 0, 0, 0, 0, 0}},
        {CLIENT_SOCKET_CONTROL, MIRVEL_DATA_KEYBOARD_INPUT, {0, 1, 0, 0, 0x04, 0x05, 0, 0, 0, 0}},
        {CLIENT_SOCKET_CONTROL, MIRVEL_DATA_KEYBOARD_INPUT, Bytes(10, 0)},
        {CLIENT_SOCKET_CONTROL, MIRVEL_DATA_AP_MOUSE_INPUT, {1, 0, 100, 0, 200, 0}},
        {CLIENT_SOCKET_CONTROL, MIRVEL_DATA_AP_MOUSE_INPUT, {0, 0, 0xFF, 0xFF, 0, 0}},
        {CLIENT_SOCKET_CONTROL, MIRVEL_DATA_RP_MOUSE_INPUT, {0, 1, 0xFF, 150, 0}},
        {CLIENT_SOCKET_CONTROL, MIRVEL_DATA_RP_MOUSE_INPUT, {1, 1, 151, 0, 0}},
        {CLIENT_SOCKET_CONTROL, MIRVEL_DATA_RP_MOUSE_INPUT, {0, 0, 0, 0, 0xFD}},
        {CLIENT_SOCKET_SCREEN, MIRVEL_DATA_KEYBOARD_INPUT, {0, 0, 0, 1, 0x39, 0x45, 0, 0, 0, 0}},
    };
    // Only input reports are kept; requests, pings and notifications have other major types. The
    // sort below groups them by connection and must be a stable one, or the order within a
    // connection, which is what the test checks, could be lost.
    std::vector<Want> got;
    for (const Received& r : mac.received())
        if (r.header.MajorType == MIRVEL_MAJOR_DATA) got.push_back({r.role, r.header.MinorType, r.payload});
    // Each connection keeps its order; how two connections interleave is the network's business.
    std::stable_sort(got.begin(), got.end(), [](const Want& a, const Want& b) { return a.role < b.role; });
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].role, want[i].role);
        EXPECT_EQ(got[i].minor, want[i].minor);
        EXPECT_EQ(got[i].payload, want[i].payload);
    }

    // Notices that are not what the protocol allows, and one that differs from the step.
    const struct {
        Bytes payload;
        const char* why;
    } bad[] = {
        {{0, 2, 0, 0}, "FAIL protocol: a key-state flag of 2"},
        {{0, 0, 0, 1}, "FAIL protocol: the key-state notice's fourth byte is 1"},
        {{0, 1, 0, 0}, "FAIL keystate=0,0,0: flags 0,1,0"},
    };
    // The first two notices break the protocol whatever the step expects. The third is a valid
    // notice that only differs from the step, so its message names the step and not the protocol.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.why);
        FakeMac m;
        streamOnStart(m, {{CLIENT_SOCKET_CONTROL,
                           packet(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_SRV_KEY_CHANGED, b.payload)}});
        m.start();
        const SimRun r = runSim(m.args() + kStart + std::vector<std::string>{"keystate=0,0,0"});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find(b.why), std::string::npos) << r.out;
    }
}

// Both ends of each record meet: what the Mac's cursor and sound senders build
// is what the device reads, and the device's input reports are what the Mac's
// input decoders take.
TEST(DeviceSimMediaTest, TheMacsPacketsAndTheDevicesReportsAgreeOnEveryField) {
    os::sim::SimMachine& sim = os::sim::simMachine();
    // The simulated machine is shared by the whole process, so its cursor is put back to its
    // starting state before the picture is taken from it.
    sim.simCursor().reset();
    CursorPacket cursor;
    ASSERT_EQ(cursor.allocate(), 0);
    // The picture is written straight into the packet's own buffer, so allocate() has to come
    // first. The flag and position are filled in next, and finish() comes before the bytes are
    // read.
    ASSERT_EQ(NuvariCore_Get_MacoscursorImage(cursor.payload(), kCursorImageCapacity), 0);
    cursor.setFound(1);
    cursor.setPosition(192, -3);
    cursor.finish();
    const auto cursorBytes = cursor.bytes();
    const uint32_t pictureLength = cursor.imageLength();

    const std::vector<Bytes> mp3 = encodeTones(8);
    ASSERT_EQ(mp3.size(), 8u);
    std::vector<std::pair<CLIENT_SOCKET_TYPE, Bytes>> packets = {
        {CLIENT_SOCKET_CURSOR, Bytes(cursorBytes.begin(), cursorBytes.end())}};
    SoundPacket sound;
    ASSERT_EQ(sound.allocate(), 0);
    for (const Bytes& frame : mp3) {
        ASSERT_TRUE(sound.append(frame));
        // Frames are gathered until the packet is full, and its bytes are copied out before
        // reset() lets the buffer be used again. Eight frames make two packets, and a remainder
        // too small to fill one would not be sent.
        if (sound.count() < SoundPacket::kPacketsPerSend) continue;
        packets.emplace_back(CLIENT_SOCKET_SOUND, Bytes(sound.bytes().begin(), sound.bytes().end()));
        sound.reset();
    }

    FakeMac mac;
    streamOnStart(mac, packets);
    mac.start();
    // Two sound packets last about 209 ms and one only 104.5 ms, so sound-ms=200 waits for both.
    // The final ping makes sure the reports have arrived before they are looked at.
    const SimRun run = runSim(mac.args() + kStart +
                              std::vector<std::string>{"cursors=1", "sound-ms=200", "key=option+shift+z+0x39",
                                                       "abs=1280,800,right", "rel=-105,150,left", "wheel=127", "ping"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("cursor n=1 found=1 x=192 y=-3 type=1 png=" + std::to_string(pictureLength) + " picture="),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("audio packets=2 frames=8 "), std::string::npos) << run.out;

    std::vector<Received> reports;
    for (const Received& r : mac.received())
        if (r.header.MajorType == MIRVEL_MAJOR_DATA) reports.push_back(r);
    ASSERT_EQ(reports.size(), 4u);
    __KEYBOARD_INPUT k;
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(reports[0].payload), k));
    EXPECT_EQ(k.ctrl, 0);
    EXPECT_EQ(k.shift, 1);
    EXPECT_EQ(k.option, 1);
    EXPECT_EQ(k.command, 0);
    // Modifiers go to their own flags wherever they stand in the step, and the other keys fill the
    // slots in the order given: z is usage 29, then 0x39, then zeros.
    EXPECT_EQ(Bytes(k.keys, k.keys + 6), (Bytes{29, 0x39, 0, 0, 0, 0}));
    __AP_MOUSE_INPUT a;
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(reports[1].payload), a));
    EXPECT_EQ(a.left, 0);
    EXPECT_EQ(a.right, 1);
    EXPECT_EQ(a.x_pos, 1280);
    EXPECT_EQ(a.y_pos, 800);
    __RP_MOUSE_INPUT m, w;
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(reports[2].payload), m));
    EXPECT_EQ(m.left, 1);
    // This is the Mac's own decoding of the movement byte, taken at both ends of its range, where
    // neighbouring bytes part: 151 means -105 and 150 means 150. Read as an ordinary signed byte,
    // 150 would come out as -106.
    EXPECT_EQ(NuvariCore_HID_RelativeDelta(m.dx), -105);
    EXPECT_EQ(NuvariCore_HID_RelativeDelta(m.dy), 150);
    EXPECT_EQ(m.wheel, 0);
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(reports[3].payload), w));
    EXPECT_EQ(NuvariCore_HID_RelativeDelta(w.dx), 0);
    EXPECT_EQ(w.wheel, 127);
}

// Steps and options are checked before anything runs, so no fake Mac is needed, nothing is printed
// to standard output, and the status is 2 instead of the 1 of a failed step. Many cases lie just
// past a limit: seven keys for six slots, 0x100 for a one-byte code, 65536 for a 16-bit position,
// and 151 and -106 for a relative movement.
TEST(DeviceSimMediaTest, MediaStepsAndOptionsThatCannotBeRunAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"key=ctrl+hyper"},
        {"key=a+b+c+d+e+f+g"},
        {"key=0x"},
        {"key=0x100"},
        {"abs=1"},
        {"abs=1,2,middle"},
        {"abs=65536,0"},
        {"rel=151,0"},
        {"rel=-106,0"},
        {"wheel=200"},
        {"wheel"},
        {"keystate=1,0"},
        {"keystate=2,0,0"},
        {"frames"},
        {"frames=3/none"},
        {"cursors=0"},
        {"cursor-at=1"},
        {"cursor-at=1,2,3"},
        {"tone=5"},
        {"tone=1000,440,220"},
        {"frames=1@screen"},
        {"--queue-report=x", "start"},
        {"--display-ms=-1", "start"},
        {"--frame-png=", "start"},
        {"--script=/nonexistent/steps", "start"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        const SimRun run = runSim(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_FALSE(run.err.empty());
        EXPECT_TRUE(run.out.empty());
    }
}

TEST(DeviceSimMediaTest, AnOutputThatCannotBeWrittenEndsTheRunWithItsOwnStatus) {
    // One fake Mac serves both runs, one after the other. Neither run starts a stream, as connect
    // is its only step.
    FakeMac mac;
    mac.start();
    // Nothing was decoded, so there is no picture to write; and a sound file in a folder that is not there.
    const SimRun noPicture = runSim(mac.args() + std::vector<std::string>{"--frame-png=/tmp/unused.png", "connect"});
    EXPECT_EQ(noPicture.code, 4) << noPicture.out;
    EXPECT_NE(noPicture.out.find("FAIL frame-png /tmp/unused.png: no screen picture was decoded"), std::string::npos);
    const SimRun noFolder = runSim(mac.args() + std::vector<std::string>{"--sound-wav=/nonexistent/s.wav", "connect"});
    EXPECT_EQ(noFolder.code, 4) << noFolder.out;
    EXPECT_NE(noFolder.out.find("FAIL sound output /nonexistent/s.wav"), std::string::npos) << noFolder.out;
    // The sound file is opened before the first step, so a bad path ends the run before anything
    // is done. The missing picture in the run above can only be known at the end.
    EXPECT_EQ(noFolder.out.find("step 1"), std::string::npos) << noFolder.out;
}

}  // namespace
