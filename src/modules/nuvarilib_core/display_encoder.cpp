/*
 * Turns BGRA screen pictures into MPEG-4 part 2 packets, with one _DISP_ENCODER holding the codec
 * context, two YUV pictures and the output buffer. NuvariCore_Display_FFmpegInit has to succeed
 * first; priming and encoding refuse an encoder without a context. From there pixels go from
 * tightly packed BGRA rows to a YUV420P picture, by NuvariCore_Display_Transcode on one thread or
 * by PictureConverter on several, and NuvariCore_Display_Thread_Encode codes whatever yuv_frame
 * holds into encode_buff. Set-up and the release of the context share Global.Display.FFmpegLock,
 * while conversion and coding take no lock on the encoder, so the caller must keep them apart from
 * clean-up.
 */
#include "display_encoder.h"

#include <libyuv/convert.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "global.h"
#include "os/machine.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// Network types of the USB links, which get their own quality.
constexpr int32_t kNetworkIosUsb = 1;
constexpr int32_t kNetworkAndroidUsb = 2;

// Given to av_buffer_create so that dropping the last reference to a picture leaves its memory
// alone: yuv_frame_buff and next_yuv_frame_buff own it, and a real free here would release it
// twice.
void noFree(void*, uint8_t*) {}

// Opens still to refuse, for tests of the retries (the codec itself never refuses on demand).
std::atomic<int> refusedOpens{0};

// Each call uses up one pending refusal before the library is reached. A failed exchange reloads
// left, so when several threads open at once no refusal is counted twice and the loop ends when
// none is left. With 2 set, the first two attempts of an init fail and the third opens.
int openEncoder(AVCodecContext* context, const AVCodec* codec) {
    for (int left = refusedOpens.load(); left > 0;)
        if (refusedOpens.compare_exchange_weak(left, left - 1)) return AVERROR(EBUSY);
    return avcodec_open2(context, codec, nullptr);
}

}  // namespace

// Replaces the count rather than adding to it, and the count is shared by every encoder in the
// process. Setting 3 uses up all the attempts of one NuvariCore_Display_FFmpegInit.
void NuvariCore_Display_RefuseEncoderOpens(int count) { refusedOpens = count; }

// Memory from av_malloc has to go back through av_free; delete or free would not match its aligned
// allocation.
void AVMallocDeleter::operator()(uint8_t* p) const { av_free(p); }

// The screen mode picks all three values, then a USB link overrides only the quality. Mode 3 with
// network type 1 gives 60 frames, QMin 1 and 2000000 bits, where the same mode on another link
// keeps QMin 10 and 500000. An unknown mode keeps the starting values, whose frame rate 0 means no
// limit is stated.
SCREEN_MODE_PARAMS NuvariCore_Display_ScreenModeParams(uint8_t screenMode, int32_t networkType) {
    SCREEN_MODE_PARAMS p{0, 5, 500000};
    switch (screenMode) {
        case 1:
            p = {20, 1, 1000000};
            break;
        case 2:
            p = {30, 5, 500000};
            break;
        case 3:
            p = {60, 10, 500000};
            break;
        default:
            break;
    }
    if (networkType == kNetworkIosUsb || networkType == kNetworkAndroidUsb) {
        p.QMin = 1;
        p.BitRate = 2000000;
    }
    return p;
}

int NuvariCore_Display_EncoderThreads(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return 1;
    // Widened before multiplying, so large sizes cannot overflow a 32-bit int.
    const int64_t pixels = int64_t{width} * height;
    if (pixels <= kSingleThreadPixels) return 1;
    // Rounds up: a single pixel beyond a multiple of kPixelsPerEncoderThread asks for one more
    // thread.
    const int64_t wanted = (pixels + kPixelsPerEncoderThread - 1) / kPixelsPerEncoderThread;
    // The library may answer 0 when the number of cores is unknown; that is taken as one core
    // below, so the limit is never under 1.
    const unsigned cores = std::thread::hardware_concurrency();
    const int64_t limit = std::max<int64_t>(1, std::min<int64_t>(kMaxEncoderThreads, cores ? cores : 1));
    return static_cast<int>(std::min(wanted, limit));
}

// Finds the codec and fills a new context but does not open it, because size, format, threads and
// rate settings must be in place before avcodec_open2. The caller opens it. False leaves the
// reason in the trace.
bool add_CodecContext(_DISP_ENCODER& encoder, const DISP_ENCODER_SETUP& setup, std::atomic<int32_t>& maxFrameRate) {
    encoder.Codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!encoder.Codec) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 0, "avcodec_find_encoder error, ret: %p", (const void*)encoder.Codec);
        return false;
    }
    encoder.CodecContext.reset();
    encoder.CodecContext.reset(avcodec_alloc_context3(encoder.Codec));
    AVCodecContext* c = encoder.CodecContext.get();
    if (!c) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "avcodec_alloc_context3 error");
        return false;
    }
    c->codec_type = AVMEDIA_TYPE_VIDEO;
    c->codec_id = AV_CODEC_ID_MPEG4;
    c->width = setup.Width;
    c->height = setup.Height;
    // One tick per picture, matching NextPts, which rises by 1 each time. As pictures then count
    // as a second apart, the bit rate acts as a budget per picture and not per second of real
    // time.
    c->time_base = AVRational{1, 1};
    c->gop_size = 120;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // Without B-frames no picture waits for a later one, which lets codePicture ask for the packet
    // right after sending its picture.
    c->max_b_frames = 0;
    // Large pictures are cut into slices coded side by side. The stream stays
    // plain MPEG-4 part 2: the slices are its video packets.
    c->thread_type = FF_THREAD_SLICE;
    c->thread_count = setup.Threads > 0 ? setup.Threads : NuvariCore_Display_EncoderThreads(setup.Width, setup.Height);
    // The motion estimation method is an option of the encoder itself in this library.
    if (c->priv_data) av_opt_set(c->priv_data, "motion_est", "epzs", 0);

    // The frame rate depends on the screen mode alone, so network type 0 will do here. A mode
    // without a rate leaves maxFrameRate as it was.
    const SCREEN_MODE_PARAMS mode = NuvariCore_Display_ScreenModeParams(setup.ScreenMode, 0);
    if (mode.MaxFrameRate) maxFrameRate.store(mode.MaxFrameRate);
    // One context serves all bound links, so each turn overwrites the bit rate and qmin of the one
    // before and the last entry's values stand. With no link bound, the library's defaults stay.
    for (int32_t networkType : setup.BoundNetworkTypes) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_TRACE, 1,
                 "NetworkType: %d, MonitorIndex: %d, Width: %d, Height: %d, UserSetting.ScreenMode: %d", networkType,
                 setup.MonitorIndex, setup.Width, setup.Height, setup.ScreenMode);
        const SCREEN_MODE_PARAMS p = NuvariCore_Display_ScreenModeParams(setup.ScreenMode, networkType);
        c->bit_rate = p.BitRate;
        c->qmin = p.QMin;
    }
    return true;
}

// Builds frames, buffers, packet and context in that order and then opens the codec. The lock is
// held throughout, including the pauses between attempts, so another display's init or clean-up
// waits. An error returns at once; what was made by then stays with encoder's owning pointers
// until they are reset.
long NuvariCore_Display_FFmpegInit(_DISP_ENCODER& encoder, const DISP_ENCODER_SETUP& setup,
                                   std::atomic<int32_t>& maxFrameRate) {
    std::lock_guard<std::mutex> g(Global.Display.FFmpegLock);
    const int monitor = setup.MonitorIndex;
    if (setup.Width > kMpeg4MaxDimension || setup.Height > kMpeg4MaxDimension) {
        // Checked before anything is allocated or opened: one clear line instead of three failed opens.
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1,
                 "Monitorindex %d: %d x %d is beyond what MPEG-4 part 2 can code (%d x %d); the display is not sent",
                 monitor, setup.Width, setup.Height, kMpeg4MaxDimension, kMpeg4MaxDimension);
        return NUVARI_ERR_GENERAL;
    }
    encoder.rgb_frame.reset(av_frame_alloc());
    if (!encoder.rgb_frame) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "avcodec_alloc_frame error, DispInfo->rgb_frame: %p, Monitorindex %d",
                 (void*)encoder.rgb_frame.get(), monitor);
        return NUVARI_ERR_GENERAL;
    }
    encoder.yuv_frame.reset(av_frame_alloc());
    if (!encoder.yuv_frame) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "avcodec_alloc_frame error, DispInfo->yuv_frame: %p, Monitorindex %d",
                 (void*)encoder.yuv_frame.get(), monitor);
        return NUVARI_ERR_GENERAL;
    }
    // Alignment 1 means rows without padding, the same layout describePictures uses later. 1920 x
    // 1080 gives 1920 * 1080 * 3 / 2 = 3110400 bytes. A width or height of zero or less becomes -1
    // and is refused below.
    const int picture = setup.Width > 0 && setup.Height > 0
                            ? av_image_get_buffer_size(AV_PIX_FMT_YUV420P, setup.Width, setup.Height, 1)
                            : -1;
    // The headroom is added only to a real size, so that an error code stays negative and is still
    // caught by the check. encode_buff takes over this size, headroom included.
    encoder.yuv_frame_buff_size = picture > 0 ? picture + kEncodeHeadroom : picture;
    if (encoder.yuv_frame_buff_size <= 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1,
                 "avpicture_get_size error, DispInfo->yuv_frame_buff_size: %d, width: %d, height: %d, Monitorindex %d",
                 encoder.yuv_frame_buff_size, setup.Width, setup.Height, monitor);
        return NUVARI_ERR_GENERAL;
    }
    encoder.yuv_frame_buff.reset(static_cast<uint8_t*>(av_malloc(encoder.yuv_frame_buff_size)));
    // The second picture gets exactly the same size as the first, because
    // NuvariCore_Display_TakeNextPicture exchanges the two while yuv_frame_buff_size describes
    // both.
    encoder.next_yuv_frame.reset(av_frame_alloc());
    encoder.next_yuv_frame_buff.reset(static_cast<uint8_t*>(av_malloc(encoder.yuv_frame_buff_size)));
    if (!encoder.yuv_frame_buff || !encoder.next_yuv_frame || !encoder.next_yuv_frame_buff) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1,
                 "av_malloc error, DispInfo->yuv_frame_buff: %p, DispInfo->yuv_frame_buff_size: %d, Monitorindex %d",
                 (void*)encoder.yuv_frame_buff.get(), encoder.yuv_frame_buff_size, monitor);
        return NUVARI_ERR_GENERAL;
    }
    encoder.encode_buff_size = encoder.yuv_frame_buff_size;
    encoder.encode_buff.reset(static_cast<uint8_t*>(av_malloc(encoder.encode_buff_size)));
    if (!encoder.encode_buff) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "av_malloc error, retry with half size. Monitorindex %d", monitor);
        // The recorded size must shrink along with the buffer: NuvariCore_Display_Thread_Encode
        // measures each packet against it before copying. A half-size buffer still serves every
        // packet that fits.
        encoder.encode_buff_size /= 2;
        encoder.encode_buff.reset(static_cast<uint8_t*>(av_malloc(encoder.encode_buff_size)));
        if (!encoder.encode_buff) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "av_malloc error, es: %d. Monitorindex %d",
                     encoder.encode_buff_size, monitor);
            return NUVARI_ERR_GENERAL;
        }
    }
    // The encoder takes a reference to the picture it is given; with a buffer of
    // its own (one that frees nothing) it does not copy the picture first.
    encoder.yuv_frame->buf[0] =
        av_buffer_create(encoder.yuv_frame_buff.get(), encoder.yuv_frame_buff_size, noFree, nullptr, 0);
    encoder.next_yuv_frame->buf[0] =
        av_buffer_create(encoder.next_yuv_frame_buff.get(), encoder.yuv_frame_buff_size, noFree, nullptr, 0);
    encoder.Packet.reset(av_packet_alloc());
    if (!encoder.yuv_frame->buf[0] || !encoder.next_yuv_frame->buf[0] || !encoder.Packet) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "av_buffer_create error. Monitorindex %d", monitor);
        return NUVARI_ERR_GENERAL;
    }
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "Monitorindex: %d, bfcs: %d, bfes: %d", monitor,
             encoder.yuv_frame_buff_size, encoder.encode_buff_size);

    if (!add_CodecContext(encoder, setup, maxFrameRate)) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "add_CodecContext error. Monitorindex %d", monitor);
        return NUVARI_ERR_GENERAL;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int ret = openEncoder(encoder.CodecContext.get(), encoder.Codec);
        if (ret == 0) {
            // A fresh encoder starts a fresh stream: timestamps begin at 0 again, and with
            // KeyFrameCount at 0 nothing is handed out for sending until a key frame has been
            // coded.
            encoder.KeyFrameCount = 0;
            encoder.NextPts = 0;
            encoder.NextIsKeyFrame = false;
            return NUVARI_OK;
        }
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "avcodec_open error[%d], ret_codec: %d, Monitorindex %d", attempt,
                 ret, monitor);
        os::machine().clock().sleepFor(std::chrono::milliseconds(100));
    }
    return NUVARI_ERR_GENERAL;
}

// Takes FFmpegLock itself, and a std::mutex cannot be locked twice by one thread, so this must not
// be called with that lock held. The context goes first, since the encoder may still hold
// references to the pictures' memory.
void NuvariCore_Display_FFmpegCleanUp(AVCodecContextPtr& context, AVFramePtr& rgbFrame, AVFramePtr& yuvFrame,
                                      AVBytesPtr& encodeBuff, AVBytesPtr& yuvFrameBuff) {
    std::lock_guard<std::mutex> g(Global.Display.FFmpegLock);
    context.reset();
    rgbFrame.reset();
    yuvFrame.reset();  // before its buffer: the frame refers to it
    encodeBuff.reset();
    yuvFrameBuff.reset();
}

// Releases the context through the other overload before touching the second picture; after
// earlier swaps the encoder may have referred to that buffer as well. The sizes go to zero to
// match the empty buffers.
void NuvariCore_Display_FFmpegCleanUp(_DISP_ENCODER& encoder) {
    NuvariCore_Display_FFmpegCleanUp(encoder.CodecContext, encoder.rgb_frame, encoder.yuv_frame, encoder.encode_buff,
                                     encoder.yuv_frame_buff);
    encoder.next_yuv_frame.reset();  // before its buffer, as above
    encoder.next_yuv_frame_buff.reset();
    encoder.Packet.reset();
    encoder.yuv_frame_buff_size = 0;
    encoder.encode_buff_size = 0;
}

// Exchanges pointers only, no pixels. Frame and buffer have to move together, because each frame's
// buf[0] and planes point into its own buffer. Afterwards yuv_frame is the former next picture,
// ready to be coded.
void NuvariCore_Display_TakeNextPicture(_DISP_ENCODER& encoder) {
    std::swap(encoder.yuv_frame, encoder.next_yuv_frame);
    std::swap(encoder.yuv_frame_buff, encoder.next_yuv_frame_buff);
}

namespace {

// Puts the two pictures' planes over their buffers; false (traced) when either cannot be.
bool describePictures(AVFrame* yuvFrame, uint8_t* yuvFrameBuff, AVPixelFormat yuvFormat, int yuvWidth, int yuvHeight,
                      AVFrame* rgbFrame, const uint8_t* rgbBuff, AVPixelFormat rgbFormat, int rgbWidth, int rgbHeight) {
    // Only sets plane pointers and row lengths; nothing is copied, so both buffers must outlive
    // the conversion. Rows are taken as unpadded: at width 1920 a BGRA row is 7680 bytes. For 1920
    // x 1080 in YUV420P, luma starts at 0, U at 2073600 and V at 2592000.
    if (!rgbFrame || !rgbBuff ||
        av_image_fill_arrays(rgbFrame->data, rgbFrame->linesize, rgbBuff, rgbFormat, rgbWidth, rgbHeight, 1) < 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "avpicture_fill(IN) error.");
        return false;
    }
    if (!yuvFrame || !yuvFrameBuff ||
        av_image_fill_arrays(yuvFrame->data, yuvFrame->linesize, yuvFrameBuff, yuvFormat, yuvWidth, yuvHeight, 1) <
            0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "avpicture_fill(OUT) error.");
        return false;
    }
    // The conversion does not scale: one width and one row count are used for both pictures.
    if (rgbWidth != yuvWidth || rgbHeight != yuvHeight) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "picture sizes differ, in: %d x %d, out: %d x %d", rgbWidth,
                 rgbHeight, yuvWidth, yuvHeight);
        return false;
    }
    return true;
}

// Converts rows [first, first + count) of the described pictures; first is even.
bool convertRows(const AVFrame* yuv, const AVFrame* rgb, int width, int first, int count) {
    // An empty band counts as success. It occurs when there are more bands than pairs of rows:
    // height 2 in 4 bands leaves bands 0 to 2 empty and gives both rows to band 3.
    if (count <= 0) return true;
    // Finds the start of a row in a plane, multiplying in ptrdiff_t so the offset cannot overflow
    // an int. Chroma has one row for two picture rows, so picture row 540 goes with chroma row
    // 270; an odd first would split a pair between two bands.
    const auto at = [](const AVFrame* f, int plane, int row) {
        return f->data[plane] + ptrdiff_t{f->linesize[plane]} * row;
    };
    // libyuv names formats by their order in a 32-bit word: its ARGB is B, G, R, A in memory.
    return libyuv::ARGBToI420(at(rgb, 0, first), rgb->linesize[0], at(yuv, 0, first), yuv->linesize[0],
                              at(yuv, 1, first / 2), yuv->linesize[1], at(yuv, 2, first / 2), yuv->linesize[2], width,
                              count) == 0;
}

// Sends yuv_frame to the set-up encoder as its next picture (as a key frame
// when asked) and takes the packet into Packet: the library's result.
int codePicture(_DISP_ENCODER& encoder, bool keyFrame) {
    AVCodecContext* c = encoder.CodecContext.get();
    AVFrame* frame = encoder.yuv_frame.get();
    frame->format = c->pix_fmt;
    frame->width = c->width;
    frame->height = c->height;
    // The encoder expects rising timestamps, so the number is used up even if the send below
    // fails.
    frame->pts = encoder.NextPts++;
    frame->pict_type = keyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int ret = avcodec_send_frame(c, frame);
    return ret == 0 ? avcodec_receive_packet(c, encoder.Packet.get()) : ret;
}

}  // namespace

// Converts the whole picture on the calling thread. The formats only shape the planes, while the
// conversion itself reads BGRA and writes I420, so the caller has to pass formats with those
// layouts.
long NuvariCore_Display_Transcode(AVFrame* yuvFrame, uint8_t* yuvFrameBuff, AVPixelFormat yuvFormat, int yuvWidth,
                                  int yuvHeight, AVFrame* rgbFrame, const uint8_t* rgbBuff, AVPixelFormat rgbFormat,
                                  int rgbWidth, int rgbHeight) {
    if (!describePictures(yuvFrame, yuvFrameBuff, yuvFormat, yuvWidth, yuvHeight, rgbFrame, rgbBuff, rgbFormat,
                          rgbWidth, rgbHeight))
        return NUVARI_ERR_GENERAL;
    if (!convertRows(yuvFrame, rgbFrame, yuvWidth, 0, yuvHeight)) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "ARGBToI420 error, width: %d, height: %d", yuvWidth, yuvHeight);
        return NUVARI_ERR_GENERAL;
    }
    return NUVARI_OK;
}

// Neighbouring bands share their border formula, so together they cover each row once. Height 1080
// in 4 bands gives 270 rows each, starting at 0, 270, 540 and 810. Height 5 in 2 bands has 3
// pairs: band 0 gets rows 0 and 1, band 1 gets rows 2 to 4.
PICTURE_BAND NuvariCore_Display_PictureBand(int32_t height, int bands, int index) {
    if (height <= 0 || bands <= 0 || index < 0 || index >= bands) return {};
    // Whole pairs of rows shared out; the last band takes an odd last row.
    const int64_t pairs = (int64_t{height} + 1) / 2;
    // Divides before doubling, which keeps every start even as convertRows requires. An odd height
    // can push the end one row too far, hence the cut to height on the next line.
    const int64_t from = pairs * index / bands * 2, to = pairs * (index + 1) / bands * 2;
    const int64_t first = std::min<int64_t>(from, height), last = std::min<int64_t>(to, height);
    return {static_cast<int32_t>(first), static_cast<int32_t>(last - first)};
}

PictureConverter::~PictureConverter() {
    {
        // Set under the mutex so that a helper between testing its condition and falling asleep
        // cannot miss the change. All helpers must be joined before the members they use are
        // destroyed.
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : helpers_) t.join();
}

// Shares one picture among the caller, who takes band 0, and the helpers, who take the rest, and
// returns when all are done. Job, round and pending count exist once per converter, so only one
// call may run at a time.
long PictureConverter::convert(AVFrame* yuvFrame, uint8_t* yuvFrameBuff, AVFrame* rgbFrame, const uint8_t* rgbBuff,
                               int width, int height, int bands) {
    if (!describePictures(yuvFrame, yuvFrameBuff, AV_PIX_FMT_YUV420P, width, height, rgbFrame, rgbBuff, AV_PIX_FMT_BGRA,
                          width, height))
        return NUVARI_ERR_GENERAL;
    // Helpers stay for later calls and are only ever added. Their indexes start at 1, so 4 bands
    // need 3 helpers.
    while (static_cast<int>(helpers_.size()) + 1 < bands) {
        try {
            helpers_.emplace_back([this, index = static_cast<int>(helpers_.size()) + 1] { help(index); });
        } catch (const std::system_error&) {
            // Too few threads only slow the work down. If 4 bands were asked for and 2 helpers
            // exist, the clamp below makes it 3 bands, so no band is left without a thread.
            break;
        }
    }
    bands = std::max(1, std::min(bands, static_cast<int>(helpers_.size()) + 1));
    if (bands > 1) {
        {
            // The job, its round number and the pending count change together under the mutex, so
            // a woken helper sees a complete job. Only helpers with a band in this round are
            // counted; counting idle ones would make the wait below endless.
            std::lock_guard<std::mutex> g(mutex_);
            job_ = {yuvFrame, rgbFrame, width, height, bands};
            ++round_;
            pending_ = bands - 1;
            failed_ = false;
        }
        changed_.notify_all();
    }
    const PICTURE_BAND own = NuvariCore_Display_PictureBand(height, bands, 0);
    bool ok = convertRows(yuvFrame, rgbFrame, width, own.First, own.Count);
    if (bands > 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waited for even when the caller's own band failed, because the helpers are still using
        // the frames and buffers that the caller may release after returning.
        changed_.wait(lock, [&] { return pending_ == 0; });
        ok = ok && !failed_;
    }
    if (!ok) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "ARGBToI420 error, width: %d, height: %d", width, height);
        return NUVARI_ERR_GENERAL;
    }
    return NUVARI_OK;
}

void PictureConverter::help(int index) {
    // A helper started after earlier rounds wakes at once on the old job. Its index is at least
    // that job's number of bands, so it skips the job and waits for the next round.
    uint64_t done = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Comparing round numbers gives each helper a round at most once and ignores stray
        // wake-ups, including those meant for the waiting caller, who shares this condition
        // variable.
        changed_.wait(lock, [&] { return stopping_ || round_ != done; });
        if (stopping_) return;
        done = round_;
        const Job job = job_;
        if (index >= job.bands) continue;  // a round with fewer bands than helpers
        // The lock is dropped while converting so that the bands really run side by side; they
        // write separate rows. The job was copied beforehand, so nothing shared is read without
        // the lock.
        lock.unlock();
        const PICTURE_BAND band = NuvariCore_Display_PictureBand(job.height, job.bands, index);
        const bool ok = convertRows(job.yuv, job.rgb, job.width, band.First, band.Count);
        lock.lock();
        failed_ = failed_ || !ok;
        // Only the last helper to finish wakes the caller.
        if (--pending_ == 0) changed_.notify_all();
    }
}

// Codes one black picture and discards its packet. Since no receiver gets that picture, later ones
// must not build on it, so the next picture is requested as a key frame. KeyFrameCount is left
// alone, as nothing was handed out.
long NuvariCore_Display_PrimeEncoder(_DISP_ENCODER& encoder, uint16_t monitorIndex) {
    AVCodecContext* c = encoder.CodecContext.get();
    AVFrame* frame = encoder.yuv_frame.get();
    AVPacket* packet = encoder.Packet.get();
    const int picture = c ? av_image_get_buffer_size(c->pix_fmt, c->width, c->height, 1) : -1;
    if (!c || !frame || !packet || !encoder.yuv_frame_buff || picture <= 0 || picture > encoder.yuv_frame_buff_size ||
        av_image_fill_arrays(frame->data, frame->linesize, encoder.yuv_frame_buff.get(), c->pix_fmt, c->width,
                             c->height, 1) < 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "Monitorindex %d, encoder not set up", monitorIndex);
        return NUVARI_ERR_GENERAL;
    }
    // Black: luma 16, chroma 128.
    const size_t luma = static_cast<size_t>(frame->linesize[0]) * static_cast<size_t>(c->height);
    // With unpadded rows luma comes first and both chroma planes follow directly. For 1920 x 1080
    // that is 2073600 bytes of 16, then 1036800 bytes of 128. The headroom behind the picture is
    // not touched.
    std::memset(encoder.yuv_frame_buff.get(), 16, luma);
    std::memset(encoder.yuv_frame_buff.get() + luma, 128, static_cast<size_t>(picture) - luma);
    const int ret = codePicture(encoder, false);
    av_packet_unref(packet);
    if (ret < 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "Monitorindex %d, the throwaway picture: %d", monitorIndex, ret);
        return NUVARI_ERR_GENERAL;
    }
    encoder.NextIsKeyFrame = true;
    return NUVARI_OK;
}

// Codes the picture now in yuv_frame and returns the number of bytes placed in encode_buff, 0 when
// there is nothing to send, or NUVARI_ERR_GENERAL. The bytes hold until the next call overwrites
// them.
long NuvariCore_Display_Thread_Encode(_DISP_ENCODER& encoder, uint16_t monitorIndex) {
    AVCodecContext* c = encoder.CodecContext.get();
    AVFrame* frame = encoder.yuv_frame.get();
    AVPacket* packet = encoder.Packet.get();
    if (!c || !frame || !packet || !encoder.encode_buff) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "Monitorindex %d, encoder not set up", monitorIndex);
        return NUVARI_ERR_GENERAL;
    }
    const int ret = codePicture(encoder, encoder.NextIsKeyFrame);
    encoder.NextIsKeyFrame = false;
    if (ret == AVERROR(EAGAIN)) return 0;  // the encoder holds the picture back; nothing to send yet
    if (ret < 0 || packet->size <= 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "Monitorindex %d, ret: %d, packet.size: %d, got_packet: %d",
                 monitorIndex, ret, packet->size, ret == 0 ? 1 : 0);
        av_packet_unref(packet);
        return NUVARI_ERR_GENERAL;
    }
    const int size = packet->size;
    // Must come before the copy, as encode_buff may have only half the planned size.
    if (size > encoder.encode_buff_size) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "Monitorindex %d, packet.size: %d beyond encode_buff_size: %d",
                 monitorIndex, size, encoder.encode_buff_size);
        av_packet_unref(packet);
        return NUVARI_ERR_GENERAL;
    }
    std::memcpy(encoder.encode_buff.get(), packet->data, static_cast<size_t>(size));
    // Read from the packet and not from the request, because the encoder also makes key frames
    // unasked.
    encoder.CodedKeyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (encoder.CodedKeyFrame) encoder.KeyFrameCount += 1;
    av_packet_unref(packet);
    // A decoder can only start at a key frame, so packets before the first one are reported as 0.
    // That first key frame was counted just above and is itself returned.
    return encoder.KeyFrameCount >= 1 ? size : 0;
}

// Copies 4-byte pixels row by row and drops the padding at the row ends, giving the unpadded
// layout that the conversions expect. Nothing is written unless both buffers are large enough.
bool NuvariCore_Display_PackRows(uint8_t* dst, size_t dstLength, const uint8_t* src, size_t srcLength,
                                 size_t srcStride, int32_t width, int32_t height) {
    if (!dst || !src || width <= 0 || height <= 0) return false;
    const size_t row = static_cast<size_t>(width) * 4;
    const size_t rows = static_cast<size_t>(height);
    // Compares by division so that huge sizes cannot overflow a product. With width 100, stride
    // 448 and 3 rows, the source needs 2 * 448 + 400 = 1296 bytes: 896 / 448 is 2 and passes,
    // while 1295 bytes give 1 and are refused.
    if (srcStride < row || dstLength / row < rows) return false;
    // The last row needs only its pixels, not a whole stride.
    if (srcLength < row || (srcLength - row) / srcStride < rows - 1) return false;
    for (size_t r = 0; r < rows; ++r) std::memcpy(dst + r * row, src + r * srcStride, row);
    return true;
}
