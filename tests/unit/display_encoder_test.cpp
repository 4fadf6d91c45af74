/*
 * Generated pictures are put through the encoder's set-up, conversion and coding, and each packet
 * is decoded again with FFmpeg and compared with its source by signal-to-noise ratio. A picture
 * goes as packed BGRA into the encoder's YUV buffer and comes out as a packet in encode_buff,
 * which must be decoded before the next picture is coded. Set-up has to succeed before pictures
 * are coded, and an encoder is cleaned up before it is set up again. A decoder serves one stream
 * and takes its packets in order. The remaining tests check the quality table, the splitting into
 * bands, row packing and the handling of failures.
 */
#include "display_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>
#include <tuple>

#include "os/sim/sim_display_picture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

// The coded pictures must come back within this distance of what went in.
constexpr double kMinPsnr = 30.0;

// FFmpeg's own decoder, turning packets back into BGRA pictures.
class Mpeg4Decoder {
public:
    // A constructor can't use ASSERT, so the outcome is kept for ok(), which a test must check
    // before it decodes. The open comes last and is skipped if an allocation failed.
    Mpeg4Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
        context_.reset(avcodec_alloc_context3(codec));
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        ok_ = codec && context_ && frame_ && packet_ && avcodec_open2(context_.get(), codec, nullptr) == 0;
    }
    bool ok() const { return ok_; }

    // The decoded picture as packed BGRA, or nothing.
    std::optional<std::vector<uint8_t>> decode(const uint8_t* data, int size, bool* key = nullptr) {
        // The packet borrows the caller's bytes and doesn't own them. FFmpeg copies data that has
        // no reference count, so the caller may reuse the buffer once this returns.
        packet_->data = const_cast<uint8_t*>(data);
        packet_->size = size;
        if (avcodec_send_packet(context_.get(), packet_.get()) != 0) return std::nullopt;
        // One packet must give one picture straight away. That holds because the encoder uses no
        // B-frames, so the decoder has nothing to keep back for reordering.
        if (avcodec_receive_frame(context_.get(), frame_.get()) != 0) return std::nullopt;
        const AVFrame* f = frame_.get();
        if (key) *key = f->key_frame != 0;
        width = f->width;
        height = f->height;
        // Rows are packed without padding, whatever line size the decoder used. What libyuv calls
        // ARGB lies in memory as B, G, R, A, which is the order the pictures have.
        std::vector<uint8_t> bgra(static_cast<size_t>(f->width) * f->height * 4);
        libyuv::I420ToARGB(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                           bgra.data(), f->width * 4, f->width, f->height);
        av_frame_unref(frame_.get());
        return bgra;
    }
    // The size of the last picture decoded. A failed decode leaves the earlier values.
    int width = 0, height = 0;

private:
    AVCodecContextPtr context_;
    AVFramePtr frame_;
    AVPacketPtr packet_;
    bool ok_ = false;
};

// By default one session is bound, over network type 0, with mode 3. The order of links matters,
// since the last one decides the quality, and an empty list leaves the codec's own settings.
DISP_ENCODER_SETUP setupFor(int w, int h, uint8_t mode = 3, std::vector<int32_t> links = {0}) {
    DISP_ENCODER_SETUP s;
    s.Width = w;
    s.Height = h;
    s.MonitorIndex = 1;
    s.ScreenMode = mode;
    s.BoundNetworkTypes = std::move(links);
    return s;
}

// One picture through conversion and coding; the packet length.
long encodePicture(_DISP_ENCODER& e, const std::vector<uint8_t>& bgra, int w, int h) {
    // A failed conversion gives -100, which can be told apart from the -1 of a failed encode.
    // Callers ask for more than 0, so either one fails the test.
    if (NuvariCore_Display_Transcode(e.yuv_frame.get(), e.yuv_frame_buff.get(), AV_PIX_FMT_YUV420P, w, h,
                                     e.rgb_frame.get(), bgra.data(), AV_PIX_FMT_BGRA, w, h) != 0)
        return -100;
    return NuvariCore_Display_Thread_Encode(e, 1);
}

// The mode sets the frame rate and, for network types 0 and 4, the quality as well. Types 1 and 2
// override the quality with a QMin of 1 and 2000000 bits, whatever the mode. An unknown mode gives
// a frame rate of 0 and the quality figures of mode 2.
TEST(DisplayEncoderTest, ScreenModeTable) {
    struct Case {
        uint8_t mode;
        int32_t network;
        SCREEN_MODE_PARAMS expected;
    } cases[] = {
        {1, 0, {20, 1, 1000000}}, {2, 0, {30, 5, 500000}},  {3, 0, {60, 10, 500000}}, {3, 4, {60, 10, 500000}},
        {3, 1, {60, 1, 2000000}}, {1, 2, {20, 1, 2000000}}, {0, 0, {0, 5, 500000}},   {4, 0, {0, 5, 500000}},
        {4, 2, {0, 1, 2000000}},
    };
    for (const auto& c : cases) {
        const auto p = NuvariCore_Display_ScreenModeParams(c.mode, c.network);
        EXPECT_EQ(p.MaxFrameRate, c.expected.MaxFrameRate) << int(c.mode) << "/" << c.network;
        EXPECT_EQ(p.QMin, c.expected.QMin) << int(c.mode) << "/" << c.network;
        EXPECT_EQ(p.BitRate, c.expected.BitRate) << int(c.mode) << "/" << c.network;
    }
}

TEST(DisplayEncoderTest, SetUpSizesBuffersAndTakesTheLastBoundSessionsQuality) {
    std::atomic<int32_t> maxFrameRate{30};
    _DISP_ENCODER e;
    // Two sessions are bound. The first would give 500000 bits and a QMin of 10, the second
    // 2000000 and 1, so the values checked below show which of them was used.
    ASSERT_EQ(NuvariCore_Display_FFmpegInit(e, setupFor(1920, 1080, 3, {0, 2}), maxFrameRate), 0);
    // The picture takes 1920 x 1080 x 3 / 2 = 3110400 bytes in YUV 4:2:0, and 1048576 more are
    // added, which makes 4158976.
    EXPECT_EQ(e.yuv_frame_buff_size, 4158976);
    EXPECT_EQ(e.encode_buff_size, 4158976);
    EXPECT_EQ(maxFrameRate.load(), 60);
    AVCodecContext* c = e.CodecContext.get();
    EXPECT_EQ(c->codec_id, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(c->gop_size, 120);
    EXPECT_EQ(c->max_b_frames, 0);
    EXPECT_EQ(c->time_base.num, 1);
    EXPECT_EQ(c->time_base.den, 1);
    EXPECT_EQ(c->bit_rate, 2000000) << "the USB session came last";
    EXPECT_EQ(c->qmin, 1);
    // Starts at a value that matches no expected setting, so an option that was never read can't
    // pass for the right one.
    int64_t me = -1;
    ASSERT_EQ(av_opt_get_int(c->priv_data, "motion_est", 0, &me), 0);
    EXPECT_EQ(me, 1) << "EPZS";
    NuvariCore_Display_FFmpegCleanUp(e);
    EXPECT_FALSE(e.CodecContext);
    EXPECT_FALSE(e.yuv_frame_buff);
    EXPECT_FALSE(e.encode_buff);

    // An unknown mode leaves the cap; nobody bound leaves the library's quality.
    AVCodecContextPtr defaults(avcodec_alloc_context3(avcodec_find_encoder(AV_CODEC_ID_MPEG4)));
    // The frame rate cap is still 60 from the set-up before. Mode 4 yields 0, which must not be
    // stored, and the quality is compared with a context fresh from the library so that the test
    // doesn't depend on its version.
    ASSERT_EQ(NuvariCore_Display_FFmpegInit(e, setupFor(64, 48, 4, {}), maxFrameRate), 0);
    EXPECT_EQ(maxFrameRate.load(), 60);
    EXPECT_EQ(e.CodecContext->bit_rate, defaults->bit_rate);
    EXPECT_EQ(e.CodecContext->qmin, defaults->qmin);
    NuvariCore_Display_FFmpegCleanUp(e);
}

// Pictures of the kinds a display gives: an ordinary one, an odd-sized
// whole-desktop picture and a padded capture packed row by row.
TEST(DisplayEncoderTest, DecodedVideoMatchesThePictures) {
    // The odd size makes the chroma planes round up, 166 x 94 for 331 x 187. The last case has
    // rows of 1366 x 4 + 40 = 5504 bytes, of which 5464 are picture.
    struct Case {
        int w, h;
        size_t padding;
        uint8_t mode;
    } cases[] = {{320, 240, 0, 3}, {331, 187, 0, 1}, {1366, 96, 40, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::atomic<int32_t> maxFrameRate{30};
        _DISP_ENCODER e;
        ASSERT_EQ(NuvariCore_Display_FFmpegInit(e, setupFor(c.w, c.h, c.mode), maxFrameRate), 0);
        Mpeg4Decoder decoder;
        ASSERT_TRUE(decoder.ok());
        os::sim::TestPicture picture(c.w, c.h, "ENC");
        const size_t stride = static_cast<size_t>(c.w) * 4 + c.padding;
        // The capture is filled with 0xCD, so padding that slipped into the packed picture would
        // show up as wrong pixels.
        std::vector<uint8_t> capture(stride * c.h, 0xCD), packed(static_cast<size_t>(c.w) * c.h * 4);
        for (uint64_t frame = 0; frame < 6; ++frame) {
            // Steps of seven make neighbouring pictures differ more than consecutive ones would,
            // which gives the coder real changes to carry.
            picture.drawAll(frame * 7, capture.data(), static_cast<int32_t>(stride));
            ASSERT_TRUE(NuvariCore_Display_PackRows(packed.data(), packed.size(), capture.data(), capture.size(),
                                                    stride, c.w, c.h));
            const long n = encodePicture(e, packed, c.w, c.h);
            ASSERT_GT(n, 0) << "frame " << frame;
            bool key = false;
            auto decoded = decoder.decode(e.encode_buff.get(), static_cast<int>(n), &key);
            ASSERT_TRUE(decoded) << "frame " << frame;
            // Six pictures are far fewer than the 120 between key frames, so just the first may be
            // one.
            EXPECT_EQ(key, frame == 0);
            ASSERT_EQ(decoder.width, c.w);
            // The picture is drawn anew and not taken from the packed buffer, so a mistake in
            // packing the rows is caught along with one in coding.
            const auto expected = os::sim::renderTestPicture(c.w, c.h, frame * 7, "ENC");
            EXPECT_GT(os::sim::pictureSnr(decoded->data(), c.w * 4, expected.data(), c.w * 4, c.w, c.h), kMinPsnr)
                << "frame " << frame;
        }
        EXPECT_EQ(e.KeyFrameCount, 1);
        NuvariCore_Display_FFmpegCleanUp(e);
    }
}

TEST(DisplayEncoderTest, AKeyFrameEveryHundredAndTwentyPicturesAndAFreshStartAfterSetUp) {
    std::atomic<int32_t> maxFrameRate{30};
    _DISP_ENCODER e;
    ASSERT_EQ(NuvariCore_Display_FFmpegInit(e, setupFor(64, 48), maxFrameRate), 0);
    const auto still = os::sim::renderTestPicture(64, 48, 0, "");
    // With 120 pictures from one key frame to the next, they fall at index 0 and 120, so 121
    // pictures are the fewest that show two. The picture never changes, so the second key frame
    // can't be due to a change of scene.
    for (int i = 0; i < 121; ++i) ASSERT_GT(encodePicture(e, still, 64, 48), 0) << i;
    EXPECT_EQ(e.KeyFrameCount, 2);
    NuvariCore_Display_FFmpegCleanUp(e);
    ASSERT_EQ(NuvariCore_Display_FFmpegInit(e, setupFor(64, 48), maxFrameRate), 0);
    // The count must start again with the new set-up. If it carried on from 2, the next picture
    // would make it 3.
    EXPECT_EQ(e.KeyFrameCount, 0);
    ASSERT_GT(encodePicture(e, still, 64, 48), 0);
    EXPECT_EQ(e.KeyFrameCount, 1);
    NuvariCore_Display_FFmpegCleanUp(e);
}

// In 4:2:0 two rows share one row of chroma, so a band may not begin on an odd row. Each band but
// the last gets the even part of height / bands, and the last takes what is left: 10 rows in 4
// bands give 2, 2, 2 and 4. With fewer than two rows a band, the last gets them all.
TEST(DisplayEncoderTest, PictureBandsShareOutWholePairsOfRows) {
    struct Case {
        int32_t height;
        int bands;
        std::vector<std::pair<int32_t, int32_t>> expected;
    } cases[] = {
        {1800, 4, {{0, 450}, {450, 450}, {900, 450}, {1350, 450}}},
        {1080, 1, {{0, 1080}}},
        {7, 3, {{0, 2}, {2, 2}, {4, 3}}},
        {10, 4, {{0, 2}, {2, 2}, {4, 2}, {6, 4}}},
        {1, 3, {{0, 0}, {0, 0}, {0, 1}}},
        {0, 2, {{0, 0}, {0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " rows in " + std::to_string(c.bands));
        std::vector<std::pair<int32_t, int32_t>> got;
        for (int i = 0; i < c.bands; ++i) {
            const PICTURE_BAND b = NuvariCore_Display_PictureBand(c.height, c.bands, i);
            got.emplace_back(b.First, b.Count);
        }
        EXPECT_EQ(got, c.expected);
    }
    // No bands, an index equal to the count, a negative index and a negative height all give an
    // empty band, so a caller looping over Count rows does nothing.
    for (const auto& [height, bands, index] :
         std::vector<std::tuple<int32_t, int, int>>{{100, 0, 0}, {100, 2, 2}, {100, 2, -1}, {-4, 2, 0}}) {
        const PICTURE_BAND b = NuvariCore_Display_PictureBand(height, bands, index);
        EXPECT_EQ(b.Count, 0) << height << " " << bands << " " << index;
    }
}

// Bands converted side by side make the very picture one conversion makes,
// round after round with as many bands as asked each time.
TEST(DisplayEncoderTest, ConversionInBandsMatchesOneConversion) {
    // One converter serves all the cases, so the number of bands rises and falls between calls and
    // state left from an earlier picture would show. With 3 rows in 4 bands, the first three bands
    // are empty.
    PictureConverter converter;
    struct Case {
        int w, h, bands;
    } cases[] = {{331, 187, 4}, {64, 48, 2}, {320, 240, 3}, {331, 187, 1}, {20, 3, 4}, {331, 187, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.bands));
        const auto picture = os::sim::renderTestPicture(c.w, c.h, 5, "BANDS", true);
        const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, c.w, c.h, 1);
        // The two buffers start with different fillings, so a byte that either conversion failed
        // to write shows up as a difference.
        std::vector<uint8_t> whole(static_cast<size_t>(size), 0), banded(static_cast<size_t>(size), 0xEE);
        AVFramePtr rgb(av_frame_alloc()), yuvWhole(av_frame_alloc()), yuvBanded(av_frame_alloc());
        ASSERT_EQ(NuvariCore_Display_Transcode(yuvWhole.get(), whole.data(), AV_PIX_FMT_YUV420P, c.w, c.h, rgb.get(),
                                               picture.data(), AV_PIX_FMT_BGRA, c.w, c.h),
                  0);
        ASSERT_EQ(converter.convert(yuvBanded.get(), banded.data(), rgb.get(), picture.data(), c.w, c.h, c.bands), 0);
        EXPECT_TRUE(whole == banded);
    }
    AVFramePtr rgb(av_frame_alloc()), yuv(av_frame_alloc());
    // 64 bytes are more than the 24 a 4 x 4 picture needs, so the missing source is the reason for
    // the refusal.
    std::vector<uint8_t> out(64);
    EXPECT_EQ(converter.convert(yuv.get(), out.data(), rgb.get(), nullptr, 4, 4, 2), -1);
}

// A primed encoder has coded a throwaway picture: what a device receives must
// still begin with a key frame that a fresh decoder takes, and cost what an
// unprimed encoder's stream does.
TEST(DisplayEncoderTest, APrimedEncoderStartsWithAKeyFrameAndCodesAsAFreshOne) {
    // Four streams are coded: plain and primed, with one thread and with three. Index 0 of bytes
    // and keys is the plain stream, index 1 the primed one, and the two are compared within each
    // thread count.
    constexpr int w = 640, h = 360, frames = 8;
    for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        int64_t bytes[2] = {0, 0};
        std::vector<bool> keys[2];
        for (bool primed : {false, true}) {
            std::atomic<int32_t> maxFrameRate{30};
            _DISP_ENCODER e;
            DISP_ENCODER_SETUP setup = setupFor(w, h, 3);
            setup.Threads = threads;
            ASSERT_EQ(NuvariCore_Display_FFmpegInit(e, setup, maxFrameRate), 0);
            if (primed) {
                // Priming comes after set-up and before the first real picture. The count must
                // still be 0 afterwards, as it stands for key frames in the stream that is sent.
                ASSERT_EQ(NuvariCore_Display_PrimeEncoder(e, 1), 0);
                EXPECT_EQ(e.KeyFrameCount, 0) << "the throwaway picture is not counted";
            }
            // The decoder is new and never sees the throwaway picture, just as a device wouldn't.
            // Any dependence on that picture would spoil what it decodes.
            Mpeg4Decoder decoder;
            ASSERT_TRUE(decoder.ok());
            for (uint64_t frame = 0; frame < frames; ++frame) {
                // A black first picture, the throwaway one's: coded as a
                // change from it, it would not be a key frame.
                const auto picture = frame == 0 ? std::vector<uint8_t>(size_t{w} * h * 4, 0)
                                                : os::sim::renderTestPicture(w, h, frame, "PRIME");
                const long n = encodePicture(e, picture, w, h);
                ASSERT_GT(n, 0) << "frame " << frame;
                bytes[primed ? 1 : 0] += n;
                bool key = false;
                auto decoded = decoder.decode(e.encode_buff.get(), static_cast<int>(n), &key);
                ASSERT_TRUE(decoded) << "frame " << frame;
                keys[primed ? 1 : 0].push_back(key);
                EXPECT_GT(os::sim::pictureSnr(decoded->data(), w * 4, picture.data(), w * 4, w, h), kMinPsnr)
                    << "frame " << frame;
            }
            NuvariCore_Display_FFmpegCleanUp(e);
        }
        // Guards the index below, and stops the test before an empty list is read.
        ASSERT_FALSE(keys[1].empty());
        EXPECT_TRUE(keys[1][0]) << "the first picture after the throwaway one";
        EXPECT_EQ(keys[1], keys[0]);
        // Sizes may differ by 5 percent: if the plain stream took 100000 bytes, the primed one may
        // take 95000 to 105000.
        EXPECT_NEAR(static_cast<double>(bytes[1]), static_cast<double>(bytes[0]), 0.05 * static_cast<double>(bytes[0]));
    }
    // An encoder that was never set up has nothing to prime and must say so with -1.
    _DISP_ENCODER none;
    EXPECT_EQ(NuvariCore_Display_PrimeEncoder(none, 1), -1);
}

TEST(DisplayEncoderTest, DisplaysBeyondTheCodecsLimitFailOnceWithAClearLine) {
    TraceCapture trace;
    std::atomic<int32_t> maxFrameRate{30};
    _DISP_ENCODER e;
    // One pixel too many is tried in each direction, with the other side small, so each limit is
    // tested by itself.
    EXPECT_EQ(NuvariCore_Display_FFmpegInit(e, setupFor(kMpeg4MaxDimension + 1, 16), maxFrameRate), -1);
    EXPECT_EQ(NuvariCore_Display_FFmpegInit(e, setupFor(16, kMpeg4MaxDimension + 1), maxFrameRate), -1);
    // Two calls give two lines, one each: a size that can never work is not tried again, unlike an
    // open that fails.
    EXPECT_EQ(trace.count("beyond what MPEG-4 part 2 can code"), 2u);
    EXPECT_EQ(trace.count("avcodec_open error"), 0u) << "no open is tried";
    EXPECT_FALSE(e.yuv_frame_buff) << "nothing allocated for it";
    NuvariCore_Display_FFmpegCleanUp(e);

    // At the limit itself the encoder opens.
    ASSERT_EQ(NuvariCore_Display_FFmpegInit(e, setupFor(kMpeg4MaxDimension, 16), maxFrameRate), 0);
    NuvariCore_Display_FFmpegCleanUp(e);
    // A width of 0 is under the limit and gets past that check, but is then stopped when the
    // buffer size is worked out, with a different message.
    EXPECT_EQ(NuvariCore_Display_FFmpegInit(e, setupFor(0, 16), maxFrameRate), -1);
    EXPECT_EQ(trace.count("avpicture_get_size error"), 1u);
    NuvariCore_Display_FFmpegCleanUp(e);
}

// Two refusals leave the third attempt to succeed, while three use up all the attempts and set-up
// gives -1. Each refusal writes one line, so the count of lines shows how many attempts failed.
TEST(DisplayEncoderTest, AnEncoderThatWillNotOpenIsTriedThreeTimes) {
    struct Case {
        int refused;
        long result;
    };
    for (const Case c : {Case{2, 0}, Case{3, -1}}) {
        SCOPED_TRACE(c.refused);
        TraceCapture trace;
        std::atomic<int32_t> maxFrameRate{30};
        _DISP_ENCODER e;
        NuvariCore_Display_RefuseEncoderOpens(c.refused);
        EXPECT_EQ(NuvariCore_Display_FFmpegInit(e, setupFor(64, 48), maxFrameRate), c.result);
        EXPECT_EQ(trace.count("avcodec_open error"), static_cast<size_t>(c.refused));
        // The number of refusals is held outside the encoder, so it is put back to 0 to keep later
        // tests unaffected.
        NuvariCore_Display_RefuseEncoderOpens(0);
        // Clean-up is also called after a set-up that failed, and must cope with one that is half
        // done.
        NuvariCore_Display_FFmpegCleanUp(e);
    }
}

TEST(DisplayEncoderTest, ConversionAndCodingRefuseWhatIsNotSetUp) {
    TraceCapture trace;
    _DISP_ENCODER e;
    // Without set-up there is no codec context, and coding must return -1.
    EXPECT_EQ(NuvariCore_Display_Thread_Encode(e, 3), -1);
    std::atomic<int32_t> maxFrameRate{30};
    ASSERT_EQ(NuvariCore_Display_FFmpegInit(e, setupFor(64, 48), maxFrameRate), 0);
    std::vector<uint8_t> picture(64 * 48 * 4, 0x80);
    EXPECT_EQ(NuvariCore_Display_Transcode(e.yuv_frame.get(), e.yuv_frame_buff.get(), AV_PIX_FMT_YUV420P, 64, 48,
                                           e.rgb_frame.get(), nullptr, AV_PIX_FMT_BGRA, 64, 48),
              -1);
    EXPECT_EQ(NuvariCore_Display_Transcode(e.yuv_frame.get(), nullptr, AV_PIX_FMT_YUV420P, 64, 48, e.rgb_frame.get(),
                                           picture.data(), AV_PIX_FMT_BGRA, 64, 48),
              -1);
    EXPECT_EQ(NuvariCore_Display_Transcode(e.yuv_frame.get(), e.yuv_frame_buff.get(), AV_PIX_FMT_YUV420P, 64, 48,
                                           e.rgb_frame.get(), picture.data(), AV_PIX_FMT_BGRA, 32, 48),
              -1);
    // Three conversions failed but each message appears once: the missing source gives the IN line
    // and the missing destination the OUT line. The third, with a source width of 32 against 64,
    // is refused without adding to either.
    EXPECT_EQ(trace.count("avpicture_fill(IN) error."), 1u);
    EXPECT_EQ(trace.count("avpicture_fill(OUT) error."), 1u);
    NuvariCore_Display_FFmpegCleanUp(e);
}

TEST(DisplayEncoderTest, PackRowsChecksBothBuffers) {
    // Three rows of two pixels with rows of 12 bytes; the last row needs no padding after it.
    std::vector<uint8_t> src(12 * 2 + 8);
    // Each byte holds its own offset, so the expected values can be read as positions in the
    // source: 0 to 7, 12 to 19 and 24 to 31, with the padding at 8 to 11 and 20 to 23 left out.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> dst(24, 0);
    ASSERT_TRUE(NuvariCore_Display_PackRows(dst.data(), dst.size(), src.data(), src.size(), 12, 2, 3));
    const uint8_t expected[24] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19,
                                  24, 25, 26, 27, 28, 29, 30, 31};
    EXPECT_EQ(std::memcmp(dst.data(), expected, 24), 0);
    // Each row breaks one rule and keeps the other values good. The limits are 32 bytes of source,
    // 24 of destination and 8 for the stride, which is two pixels of four bytes. The lengths are
    // just what the function is told, and the buffers keep their real size.
    struct Case {
        const char* what;
        size_t dstLength, srcLength, stride;
        int w, h;
    } bad[] = {
        {"source one byte short", 24, 31, 12, 2, 3},
        {"destination one row short", 16, 32, 12, 2, 3},
        {"stride shorter than a row", 24, 32, 4, 2, 3},
        {"no rows", 24, 32, 12, 2, 0},
        {"no width", 24, 32, 12, 0, 3},
    };
    for (const auto& c : bad)
        EXPECT_FALSE(NuvariCore_Display_PackRows(dst.data(), c.dstLength, src.data(), c.srcLength, c.stride, c.w, c.h))
            << c.what;
}


// Large pictures are coded by slice threads: the stream must still be plain
// MPEG-4 part 2 that a decoder takes whole, and cost about what one thread's does.
TEST(DisplayEncoderTest, SliceThreadsKeepTheStreamDecodableAndItsSize) {
    EXPECT_EQ(NuvariCore_Display_EncoderThreads(1280, 800), 1);
    EXPECT_EQ(NuvariCore_Display_EncoderThreads(1920, 1080), 1);
    EXPECT_EQ(NuvariCore_Display_EncoderThreads(0, 800), 1);
    // hardware_concurrency may return 0 when the number is unknown, and that counts as one thread.
    // A machine with few processors gets fewer threads than the maximum, so the expected value is
    // worked out here and not written as a number.
    const int expectedLarge = std::min(kMaxEncoderThreads, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    EXPECT_EQ(NuvariCore_Display_EncoderThreads(2880, 1800), expectedLarge);
    EXPECT_LE(NuvariCore_Display_EncoderThreads(8191, 8191), kMaxEncoderThreads);

    constexpr int w = 1920, h = 1080, frames = 12;
    int64_t bytes[2] = {0, 0};
    TempDir dir;
    const std::string stream = (dir.path() / "slices.m4v").string();
    for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::atomic<int32_t> maxFrameRate{30};
        _DISP_ENCODER e;
        DISP_ENCODER_SETUP setup = setupFor(w, h, 3);
        // The number is set by hand, since EncoderThreads gives 1 for this size and slices would
        // not be tested otherwise.
        setup.Threads = threads;
        ASSERT_EQ(NuvariCore_Display_FFmpegInit(e, setup, maxFrameRate), 0);
        EXPECT_EQ(e.CodecContext->thread_count, threads);
        Mpeg4Decoder decoder;
        ASSERT_TRUE(decoder.ok());
        for (uint64_t frame = 0; frame < frames; ++frame) {
            const auto picture = os::sim::renderTestPicture(w, h, frame, "SLICE");
            const long n = encodePicture(e, picture, w, h);
            ASSERT_GT(n, 0) << "frame " << frame;
            bytes[threads == 1 ? 0 : 1] += n;
            if (threads > 1) {
                // The packets of the three-thread run are appended one after another, which makes
                // a raw video stream without a container. The file is closed after each picture,
                // so nothing is left in a buffer when ffprobe opens it.
                std::ofstream out(stream, std::ios::binary | std::ios::app);
                out.write(reinterpret_cast<const char*>(e.encode_buff.get()), n);
            }
            auto decoded = decoder.decode(e.encode_buff.get(), static_cast<int>(n));
            ASSERT_TRUE(decoded) << "frame " << frame;
            EXPECT_GT(os::sim::pictureSnr(decoded->data(), w * 4, picture.data(), w * 4, w, h), kMinPsnr)
                << "frame " << frame;
        }
        NuvariCore_Display_FFmpegCleanUp(e);
    }
    // The stream as a file of its own, as a plain tool reads it: every frame, no complaint.
    ChildProcess probe("/usr/bin/ffprobe",
                       {"-v", "error", "-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                        "-of", "csv=p=0", stream},
                       {});
    ASSERT_TRUE(probe.started());
    std::vector<std::string> said;
    // Reads on past the first line on purpose: an additional line would land in the list and break
    // the match, which wants exactly mpeg4,1920,1080,12. The limit of ten keeps a talkative tool
    // from holding the test up.
    for (int i = 0; i < 10; ++i) {
        auto line = probe.readLine(std::chrono::seconds(20));
        if (!line) break;
        said.push_back(*line);
    }
    EXPECT_THAT(said, ::testing::ElementsAre("mpeg4,1920,1080," + std::to_string(frames)));
    // Slices can't predict across their borders, which costs some bytes, so the sizes are held
    // within 5 percent of each other and not expected to be equal.
    EXPECT_NEAR(static_cast<double>(bytes[1]), static_cast<double>(bytes[0]), 0.05 * static_cast<double>(bytes[0]));
}

}  // namespace
