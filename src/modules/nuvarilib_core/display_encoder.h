// Video encoding of a display: BGRA pictures converted to YUV 4:2:0 and coded
// as MPEG-4 part 2, one packet per picture, with the settings that follow from
// the user's screen mode and the link of the sessions that watch the display.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

// MPEG-4 part 2 codes width and height in 13 bits.
inline constexpr int32_t kMpeg4MaxDimension = 8191;
// Slice threads of the encoder. One thread codes up to about 3 megapixels at
// the highest frame rate; above that, one thread per started 1.5 megapixels, at
// most four. Slices are not free: the library then sizes its packet buffer for
// the worst case of every macroblock (about 13 bytes a pixel) instead of
// growing it, so smaller pictures keep one thread.
inline constexpr int64_t kSingleThreadPixels = 3000000;
inline constexpr int64_t kPixelsPerEncoderThread = 1500000;
inline constexpr int kMaxEncoderThreads = 4;
// Room beyond the YUV picture size, so that one coded packet always fits.
inline constexpr int32_t kEncodeHeadroom = 1048576;

struct AVCodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct AVFrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AVPacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct AVMallocDeleter {
    void operator()(uint8_t* p) const;
};
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;
using AVBytesPtr = std::unique_ptr<uint8_t, AVMallocDeleter>;

// The encoder state of one display entry.
struct _DISP_ENCODER {
    const AVCodec* Codec = nullptr;
    AVCodecContextPtr CodecContext;
    AVFramePtr rgb_frame;  // describes the BGRA input picture
    AVFramePtr yuv_frame;  // the YUV 4:2:0 picture over yuv_frame_buff: the one coded
    AVBytesPtr yuv_frame_buff;
    int32_t yuv_frame_buff_size = 0;  // of next_yuv_frame_buff too
    // A second picture of the same kind: the display thread converts the next
    // capture into it while yuv_frame is coded, and the two change places when
    // it is handed over.
    AVFramePtr next_yuv_frame;
    AVBytesPtr next_yuv_frame_buff;
    AVBytesPtr encode_buff;  // one coded packet
    int32_t encode_buff_size = 0;
    // Key frames coded since the last set-up; read by the display thread's
    // change detection while its coding thread counts them.
    std::atomic<int32_t> KeyFrameCount{0};
    AVPacketPtr Packet;  // reused for every picture
    int64_t NextPts = 0;
    // The next picture is coded as a key frame whatever its place in the group:
    // the first after a primed encoder, whose throwaway picture was one, and
    // the one after a frame that a session awaiting a key frame did not get.
    bool NextIsKeyFrame = false;
    // The packet in encode_buff is a key frame.
    bool CodedKeyFrame = false;
};

// What a set-up needs to know about its display and who watches it.
struct DISP_ENCODER_SETUP {
    int32_t Width = 0, Height = 0;  // pixels (the whole desktop: points)
    uint16_t MonitorIndex = 0;      // for the traces
    uint8_t ScreenMode = 2;         // the user setting, read once for this set-up
    // Network types of the sessions bound to the display, in client-list order.
    std::vector<int32_t> BoundNetworkTypes;
    // Slice threads of the encoder; 0: as many as the picture's size asks for.
    int32_t Threads = 0;
};

// The encoder settings of a screen mode over a link.
struct SCREEN_MODE_PARAMS {
    int32_t MaxFrameRate;  // 0: the mode leaves the frame-rate cap as it is
    int32_t QMin;
    int64_t BitRate;
};
SCREEN_MODE_PARAMS NuvariCore_Display_ScreenModeParams(uint8_t screenMode, int32_t networkType);
// The encoder's slice threads for a picture of width x height (no more than the cores).
int NuvariCore_Display_EncoderThreads(int32_t width, int32_t height);

// Sets up picture descriptions, buffers and the opened encoder; 0 or -1. The
// frame-rate cap of the screen mode goes into maxFrameRate (Global's MaxFrameRate).
// Set-up and release hold Global's FFmpegLock: the encoder library's open and
// close are not used by two display threads at once.
long NuvariCore_Display_FFmpegInit(_DISP_ENCODER& encoder, const DISP_ENCODER_SETUP& setup,
                                   std::atomic<int32_t>& maxFrameRate);
// Test hook: the next count opens of an encoder fail as a busy codec's would.
void NuvariCore_Display_RefuseEncoderOpens(int count);
// Finds the encoder and fills its context (not yet opened).
bool add_CodecContext(_DISP_ENCODER& encoder, const DISP_ENCODER_SETUP& setup, std::atomic<int32_t>& maxFrameRate);
// Releases the context, both picture descriptions and both buffers, each set to none.
void NuvariCore_Display_FFmpegCleanUp(AVCodecContextPtr& context, AVFramePtr& rgbFrame, AVFramePtr& yuvFrame,
                                      AVBytesPtr& encodeBuff, AVBytesPtr& yuvFrameBuff);
// All of the encoder state, the second picture included.
void NuvariCore_Display_FFmpegCleanUp(_DISP_ENCODER& encoder);
// Makes the converted next picture the one to code (the coded one is the next
// to convert into).
void NuvariCore_Display_TakeNextPicture(_DISP_ENCODER& encoder);

// BGRA (rows of width * 4 bytes) to YUV 4:2:0 planar straight into the encoder's
// planes; 0 or -1.
long NuvariCore_Display_Transcode(AVFrame* yuvFrame, uint8_t* yuvFrameBuff, AVPixelFormat yuvFormat, int yuvWidth,
                                  int yuvHeight, AVFrame* rgbFrame, const uint8_t* rgbBuff, AVPixelFormat rgbFormat,
                                  int rgbWidth, int rgbHeight);

// The rows of one of bands bands of a picture of height rows, converted on
// their own: each band but the last has an even number of rows, so that the
// chroma rows of 4:2:0 never straddle two bands. Rows from first, count rows
// (0 for a band beyond the picture).
struct PICTURE_BAND {
    int32_t First = 0, Count = 0;
};
PICTURE_BAND NuvariCore_Display_PictureBand(int32_t height, int bands, int index);

// Converts as NuvariCore_Display_Transcode does (BGRA to YUV 4:2:0, pictures of
// the same size), in bands of rows side by side: one on the caller's thread,
// the others on helper threads of its own, started when first needed. A large
// picture's conversion then costs a fraction of its time in the frame's path.
// With one band, or no helper to be had, it converts on the caller's thread.
class PictureConverter {
public:
    PictureConverter() = default;
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // 0 or -1.
    long convert(AVFrame* yuvFrame, uint8_t* yuvFrameBuff, AVFrame* rgbFrame, const uint8_t* rgbBuff, int width,
                 int height, int bands);

private:
    struct Job {
        const AVFrame* yuv = nullptr;
        const AVFrame* rgb = nullptr;
        int width = 0, height = 0, bands = 0;
    };
    void help(int index);

    std::mutex mutex_;
    std::condition_variable changed_;
    Job job_;
    uint64_t round_ = 0;  // of the job handed out last
    int pending_ = 0;     // helpers' bands of this round still converting
    bool failed_ = false, stopping_ = false;
    std::vector<std::thread> helpers_;
};

// Codes a blank throwaway picture from yuv_frame and drops its packet, so that
// the library's first-use costs are paid before the first picture rather than
// by it: coding with slices, it zero-fills a packet buffer sized for the worst
// case of every macroblock (tens of megabytes past 3 megapixels) on its first
// picture, and fills its picture pool. The next picture is coded as a key
// frame, as the first one of a fresh encoder is. 0 or -1.
long NuvariCore_Display_PrimeEncoder(_DISP_ENCODER& encoder, uint16_t monitorIndex);

// Codes the current YUV picture into encode_buff: the packet's length, 0 when
// there is nothing to send yet (no packet, or none since the first key frame), -1
// on failure.
long NuvariCore_Display_Thread_Encode(_DISP_ENCODER& encoder, uint16_t monitorIndex);

// Copies height rows of width pixels from a picture with rows of srcStride bytes
// into packed rows; false (nothing copied) when either buffer is too small.
bool NuvariCore_Display_PackRows(uint8_t* dst, size_t dstLength, const uint8_t* src, size_t srcLength,
                                 size_t srcStride, int32_t width, int32_t height);
