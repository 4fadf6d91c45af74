/*
 * Runs one sound thread that takes interleaved stereo float samples from a shared ring, encodes
 * them to MP3 and sends the result, four encoded frames to a packet, to the sessions that want
 * sound. The capture side only appends to the ring, so the two sides meet under
 * SoundRingBufferLock and nowhere else on the data path. The thread waits for the application's
 * notification callback, builds capture, encoder and packet, loops, and then tears down on every
 * path. Init and Cleanup start and stop it through two flags and a condition variable. A listener
 * on the default output device moves the output or applies the sound state again when the user
 * changes devices.
 */
#include "sound.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "byte_order.h"
#include "client.h"
#include "global.h"
#include "notification.h"
#include "os/machine.h"
#include "packet_sender.h"
#include "platform/mac/nuvarilib/mac_system_info.h"
#include "trace/trace.h"

namespace {

// The two numbers go into the packet header, at bytes 2 and 4.
constexpr uint16_t kMajorData = 2;
constexpr uint16_t kDataSound = 1;
constexpr AVSampleFormat kPlanarFloat = AV_SAMPLE_FMT_FLTP;
// One left and one right sample of 4 bytes each.
constexpr uint32_t kStereoFrameBytes = 8;
// Notifications about the whole engine rather than one device.
constexpr uint32_t kAllClients = 0xFFFFFFFF;

using namespace std::chrono_literals;

// The sound thread's end and the watch read the state under its lock.
int soundStateLocked() {
    auto& sound = NuvariCore_Sound_Globals();
    // Taking the lock makes a reader wait for a switch in progress. The mutex is not recursive, so
    // this must not be called with sound_state_lock already held.
    std::lock_guard<std::mutex> g(sound.sound_state_lock);
    return sound.sound_state;
}

// A pause of the sound thread on the machine clock; true when the thread was
// told to stop (then it returns at once).
bool soundPause(std::chrono::milliseconds d) {
    auto& sound = NuvariCore_Sound_Globals();
    std::unique_lock<std::mutex> lock(sound.SoundThreadWakeLock);
    // SoundThreadStop is changed only under SoundThreadWakeLock, so a stop cannot fall between the
    // test of the flag and the start of the wait.
    return os::machine().clock().waitFor(lock, sound.SoundThreadWake, d,
                                         [&] { return sound.SoundThreadStop.load(); });
}

// Shared ownership keeps session and connection alive after the client list is unlocked, so
// sending needs no list lock.
struct SoundTarget {
    std::shared_ptr<_CLIENT_CONTEXT> session;
    std::shared_ptr<_CLIENT_TCP_CONNECTION> connection;
};

// Runs with the client-list lock held, which fixes the order: list lock first, then
// ClientInfoLock. Code that needs both must keep that order or it can deadlock. A session that has
// sent no device info counts as not wanting sound.
bool asksForSound(_CLIENT_CONTEXT& session) {
    std::lock_guard<std::mutex> g(session.ClientInfoLock);
    return session.SetDeviceInfo && session.SetDeviceInfo->sound.OnOff == 1;
}

// The sessions a sound packet goes to, decided on one reading of each session
// taken under the client-list lock.
std::vector<SoundTarget> soundTargets() {
    std::vector<SoundTarget> targets;
    std::lock_guard<std::mutex> g(Global.Clients.ClientContextListLock);
    for (const auto& session : Global.Clients.ClientContextList) {
        if (!session || session->ClientState != CLIENT_STATE_CONNECTED) continue;
        // The plain comparisons come first, so ClientInfoLock is taken only for connected sessions
        // on the display page.
        if (session->ClientScreenPage != MIRVEL_SCREEN_DISPLAY_PAGE || !asksForSound(*session)) continue;
        // Sessions of the Google network type get sound over their first connection; the others
        // have a socket for it. The load takes one owned copy, so the null test and the later send
        // see the same connection.
        auto connection = session->ClientNetworkType == CLIENT_NETWORK_GOOGLE
                              ? session->google_connection[0].load()
                              : session->ClientConnectionArray[CLIENT_SOCKET_SOUND].load();
        if (connection) targets.push_back({session, std::move(connection)});
    }
    return targets;
}

// Step by step while the thread runs: sound off is checked twice a second,
// a short ring every 5 ms.
void soundLoop(SoundPacket& packet) {
    auto& sound = NuvariCore_Sound_Globals();
    // Valid only after a setup that ended in Ready. The encoder is released by the same thread
    // after this loop, so the reference holds for the whole run.
    __NUVARI_AUDIO_ENCODE_CONTEXT& encoder = *sound.audio_encode_context;
    const SoundDeliver deliver = [](std::span<const uint8_t> bytes) { NuvariCore_Sound_SendToClients(bytes); };
    while (sound.fSoundCaptureThreadContinue) {
        if (soundStateLocked() == 0) {
            // The result can be ignored: Cleanup clears fSoundCaptureThreadContinue before it
            // raises the stop flag, so a pause cut short by a stop finds the loop condition false.
            soundPause(500ms);
            continue;
        }
        const long turn = NuvariCore_Sound_EncodeTurn(encoder, packet, deliver);
        if (turn < 0) return;  // the encoder failed (traced): sound stays unavailable until the next init
        // After an encoded frame there is no pause, so a backlog is worked off at full speed. A
        // frame of 1152 samples lasts 24 ms at 48 000 Hz, so looking every 5 ms keeps up with the
        // capture.
        if (turn == 0) soundPause(5ms);
    }
    NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "fSoundCaptureThreadContinue == false");
}

}  // namespace

NuvariSoundGlobals& NuvariCore_Sound_Globals() {
    // Never destroyed also means that process exit does not run the destructor of a std::thread
    // that is still joinable, which would terminate the process.
    static NuvariSoundGlobals* globals = new NuvariSoundGlobals();  // used by threads until the process ends
    return *globals;
}

// The three free functions accept null, so a context whose init stopped halfway can be destroyed
// too. The frame only points into planar_buffer and does not own it; that memory goes with the
// ByteBuffer member after this body. The codec belongs to libavcodec and is not freed.
__NUVARI_AUDIO_ENCODE_CONTEXT::~__NUVARI_AUDIO_ENCODE_CONTEXT() {
    avcodec_free_context(&codec_context);
    av_frame_free(&audio_frame);
    av_packet_free(&packet);
}

// Returns 0, -10 when the context itself cannot be allocated, or -1 for other failures. A failed
// init leaves the partly built context in place for the caller to release; a context already held
// is replaced.
long NuvariCore_Sound_Encode_Init(std::unique_ptr<__NUVARI_AUDIO_ENCODE_CONTEXT>* context, int bitRate, int sampleRate,
                                  int channels) {
    if (!context) return -1;
    context->reset(new (std::nothrow) __NUVARI_AUDIO_ENCODE_CONTEXT());
    if (!*context) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "*ppAudioEncodeContext == NULL");
        return -10;
    }
    auto& c = **context;
    c.codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
    if (!c.codec) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "avcodec_find_encoder error");
        return -1;
    }
    c.codec_context = avcodec_alloc_context3(c.codec);
    if (!c.codec_context) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "avcodec_alloc_context3 error");
        return -1;
    }
    AVCodecContext* cc = c.codec_context;
    cc->bit_rate = bitRate;
    cc->sample_fmt = kPlanarFloat;
    cc->sample_rate = sampleRate;
    // The encoder is always given front left and front right.
    if (channels != 2) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "channels: %d not supported", channels);
        return -1;
    }
    av_channel_layout_default(&cc->ch_layout, channels);
    bool planarFloat = false;
    // The list ends with AV_SAMPLE_FMT_NONE. An encoder without a list is refused, since
    // planarFloat then stays false.
    for (const AVSampleFormat* f = c.codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f)
        planarFloat = planarFloat || *f == kPlanarFloat;
    if (!planarFloat) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "sample_fmt: %d not supported", kPlanarFloat);
        return -1;
    }
    // Rate, format and layout must be set before this call; frame_size, which all buffer sizes
    // below depend on, is known only after it.
    if (avcodec_open2(cc, c.codec, nullptr) < 0) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "avcodec_open2 error");
        return -1;
    }
    c.audio_frame = av_frame_alloc();
    c.packet = av_packet_alloc();
    if (!c.audio_frame || !c.packet) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "av_frame_alloc error");
        return -1;
    }
    // With alignment 0 the library rounds the sample count up to a multiple of 32. For 1152
    // samples nothing is added and the size is 1152 * 2 * 4 = 9216 bytes; a padded size fails the
    // equality test below, because the ring holds no padding.
    const int size = av_samples_get_buffer_size(nullptr, channels, cc->frame_size, kPlanarFloat, 0);
    c.audio_frame_size = size > 0 ? size : 0;
    // The ring is read in whole frames of interleaved samples of the same size.
    if (c.audio_frame_size == 0 || c.audio_frame_size != cc->frame_size * channels * 4) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "error, audio_frame_size == 0");
        // A size of 0 makes EncodeTurn refuse this context.
        c.audio_frame_size = 0;
        return -1;
    }
    NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1,
             "\nbit_rate: %d\nsample_fmt: %d\nsample_rate: %d\nchannels: %d\nchannel_layout: %d\nframe_size: %d\n"
             "audio_frame_size: %d",
             static_cast<int>(cc->bit_rate), cc->sample_fmt, cc->sample_rate, cc->ch_layout.nb_channels,
             static_cast<int>(cc->ch_layout.u.mask), cc->frame_size, c.audio_frame_size);
    // The fill call below reads the sample count from the frame, so it has to be set first.
    c.audio_frame->nb_samples = cc->frame_size;
    c.audio_frame->format = kPlanarFloat;
    av_channel_layout_copy(&c.audio_frame->ch_layout, &cc->ch_layout);
    c.interleaved_buffer = BufferPool::malloc(c.audio_frame_size);
    c.planar_buffer = BufferPool::malloc(c.audio_frame_size);
    // Nothing is copied here: the frame's plane pointers are set into planar_buffer, left at 0 and
    // right at 4608 for 1152 samples. SplitStereo writes to the same offsets, so each split
    // directly becomes the frame's content.
    const int filled = c.planar_buffer ? avcodec_fill_audio_frame(c.audio_frame, channels, kPlanarFloat,
                                                                  c.planar_buffer.get(), c.audio_frame_size, 0)
                                       : AVERROR(ENOMEM);
    if (!c.interleaved_buffer || filled < 0) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "avcodec_fill_audio_frame error, ret: %d", filled);
        return -1;
    }
    return 0;
}

long NuvariCore_Sound_Encode_Cleanup(std::unique_ptr<__NUVARI_AUDIO_ENCODE_CONTEXT>* context) {
    if (!context || !*context) return -1;
    context->reset();
    return 0;
}

bool NuvariCore_Sound_IsEncodableFormat(const os::AudioStreamFormat& f) {
    const bool layout = f.formatId == os::kAudioFormatLinearPCM && (f.formatFlags & os::kAudioFormatFlagIsFloat) &&
                        !(f.formatFlags & os::kAudioFormatFlagIsNonInterleaved) &&
                        !(f.formatFlags & os::kAudioFormatFlagIsBigEndian) && f.bitsPerChannel == 32 &&
                        f.channelsPerFrame == 2 && f.bytesPerFrame == kStereoFrameBytes;
    // The range is tested before the cast below, since converting a double that does not fit an
    // int is undefined.
    if (!layout || f.sampleRate < 1 || f.sampleRate > 1e6) return false;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
    if (!codec) return false;
    // CaptureSetup casts in the same way, so the rate tested here is the one the encoder is opened
    // with.
    const int rate = static_cast<int>(f.sampleRate);
    // An encoder that publishes no list of rates is accepted here; opening it then decides. A list
    // that exists ends with 0.
    if (!codec->supported_samplerates) return true;
    for (const int* r = codec->supported_samplerates; *r; ++r)
        if (*r == rate) return true;
    return false;
}

void NuvariCore_Sound_AppendCaptured(const os::AudioBufferList& buffers) {
    auto& sound = NuvariCore_Sound_Globals();
    // Relaxed order is enough because no other data is published through this flag; a cycle that
    // coincides with a switch may be kept or dropped.
    if (sound.sound_state.load(std::memory_order_relaxed) != 1) return;  // sound off: the samples are dropped
    for (const auto& b : buffers.buffers) {
        // The smaller of the stated and the actual size, so a stated size that is too large cannot
        // read past the data.
        const size_t n = std::min<size_t>(b.byteSize, b.data.size());
        std::lock_guard<std::mutex> g(sound.SoundRingBufferLock);
        // Inserting at the end of a full ring overwrites the oldest bytes. The capacity of 1 048
        // 576 is a multiple of 8, so as long as whole stereo frames arrive, whole frames are lost
        // and left and right do not change places. Before setup the capacity is 0 and nothing is
        // stored.
        sound.SoundRingBuffer.insert(sound.SoundRingBuffer.end(), b.data.begin(),
                                     b.data.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

void NuvariCore_Sound_SplitStereo(const uint8_t* interleaved, uint8_t* planar, size_t bytes) {
    // Bytes beyond the last whole frame are ignored. For 16 bytes, L0 R0 L1 R1, there are 2
    // frames, right starts at offset 8 and the output is L0 L1 R0 R1. The two buffers must not
    // overlap.
    const size_t frames = bytes / kStereoFrameBytes;
    uint8_t* left = planar;
    uint8_t* right = planar + frames * 4;
    for (size_t i = 0; i < frames; ++i) {
        std::memcpy(left + i * 4, interleaved + i * kStereoFrameBytes, 4);
        std::memcpy(right + i * 4, interleaved + i * kStereoFrameBytes + 4, 4);
    }
}

// Writes the parts of the 10-byte header that stay the same for every packet; bytes 6 to 9 hold
// the payload length and are kept current by append and reset. Returns -10 without memory.
long SoundPacket::allocate() {
    buffer_ = BufferPool::malloc(kBufferSize);
    if (!buffer_) return -10;
    std::memset(buffer_.get(), 0, kBufferSize);
    le::ByteWriter w(buffer_.get(), 10);
    w.u8(0, 0x01);
    w.u8(1, 0x02);
    w.u16(2, kMajorData);
    w.u16(4, kDataSound);
    reset();
    return 0;
}

bool SoundPacket::append(std::span<const uint8_t> encoded) {
    // length_ never exceeds kMaxPayload, so the subtraction cannot wrap. With 16 000 bytes held,
    // 385 are left and a frame of 400 is refused with the packet unchanged.
    if (!buffer_ || encoded.size() > kMaxPayload - length_) return false;
    std::memcpy(buffer_.get() + 10 + length_, encoded.data(), encoded.size());
    length_ += static_cast<uint32_t>(encoded.size());
    ++count_;
    // Updating the length with each frame keeps header and payload in agreement, so bytes() is a
    // complete packet at any moment.
    le::put32(buffer_.get() + 6, length_);
    return true;
}

// The view points into the packet's own buffer: use it before the next append or release.
std::span<const uint8_t> SoundPacket::bytes() const {
    if (!buffer_) return {};
    return {buffer_.get(), 10 + length_};
}

// Keeps the buffer and its fixed header, so the next packet needs no allocation.
void SoundPacket::reset() {
    length_ = 0;
    count_ = 0;
    if (buffer_) le::put32(buffer_.get() + 6, 0);
}

void SoundPacket::release() {
    buffer_.reset();
    length_ = 0;
    count_ = 0;
}

long NuvariCore_Sound_EncodeTurn(__NUVARI_AUDIO_ENCODE_CONTEXT& c, SoundPacket& packet, const SoundDeliver& deliver) {
    if (!c.codec_context || !c.audio_frame || !c.packet || c.audio_frame_size <= 0) return -1;
    auto& sound = NuvariCore_Sound_Globals();
    const auto frameBytes = static_cast<size_t>(c.audio_frame_size);
    {
        std::lock_guard<std::mutex> g(sound.SoundRingBufferLock);
        auto& ring = sound.SoundRingBuffer;
        // Too few samples stay in the ring untouched and count towards the next turn.
        if (ring.size() < frameBytes) return 0;
        // One frame is copied out under the lock and encoded after it, so the capture waits at
        // most for a short copy and never for the encoder.
        std::copy(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(frameBytes), c.interleaved_buffer.get());
        ring.erase_begin(frameBytes);
    }
    NuvariCore_Sound_SplitStereo(c.interleaved_buffer.get(), c.planar_buffer.get(), frameBytes);
    // Time stamps count samples per channel: 0, 1152, 2304 and so on for frames of 1152.
    c.audio_frame->pts = c.next_pts;
    c.next_pts += c.audio_frame->nb_samples;
    // The frame's memory is not reference-counted, so the library copies what it keeps and
    // planar_buffer can be overwritten in the next turn.
    int ret = avcodec_send_frame(c.codec_context, c.audio_frame);
    if (ret < 0) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "avcodec_encode_audio2 error, ret: %d", ret);
        return -1;
    }
    // One frame in can give no packet or several, so the encoder is drained until it asks for
    // more. Output left inside could make a later send fail with EAGAIN, which the code above
    // treats as an encoder failure.
    while (true) {
        ret = avcodec_receive_packet(c.codec_context, c.packet);
        if (ret == AVERROR(EAGAIN)) break;  // the encoder wants more samples first
        if (ret < 0) {
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "avcodec_encode_audio2 error, ret: %d", ret);
            return -1;
        }
        if (!packet.append({c.packet->data, static_cast<size_t>(c.packet->size)}))
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_WARN, 1, "encoded frame of %d bytes does not fit, dropped",
                     c.packet->size);
        av_packet_unref(c.packet);
        // Four frames of 1152 samples are 96 ms at 48 000 Hz, or about 768 bytes at 64 000 bit/s,
        // far below the payload limit. A packet with fewer frames is kept for the following turns,
        // also while sound is off.
        if (packet.count() >= SoundPacket::kPacketsPerSend) {
            if (deliver) deliver(packet.bytes());
            packet.reset();  // whether or not anybody took it
        }
    }
    return 1;
}

bool NuvariCore_Sound_FeatureDisabled() { return NuvariCore_isMojaveOrGreater(); }

// Each step needs the one before it: the encoder takes its rate and channels from the capture
// context. A failure returns at once and leaves what was already made to CaptureTeardown.
SoundSetup NuvariCore_Sound_CaptureSetup(SoundPacket& packet) {
    auto& sound = NuvariCore_Sound_Globals();
    {
        std::lock_guard<std::mutex> g(sound.SoundRingBufferLock);
        // The memory is reserved here so that the capture's inserts need no allocation.
        sound.SoundRingBuffer.set_capacity(kSoundRingCapacity);
    }
    if (NuvariCore_Sound_FeatureDisabled()) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "sound feature is disabled in 10.14 until soundflower is fixed");
        return SoundSetup::Mojave;
    }
    os::AudioStreamFormat format;
    {
        // Held from creation until the format is copied, so no switch meets a half-made capture
        // context; the steps below work on the copy without the lock.
        std::lock_guard<std::mutex> g(sound.sound_state_lock);
        if (auto ret = ZKAudioHelperInit(&sound.audio_input_context)) {
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ZKAudioHelperInit error, ret: %d", ret);
            return SoundSetup::NoLoopback;
        }
        sound.audio_input_context->pass_through = 1;
        format = sound.audio_input_context->asbd;
    }
    // Samples the encoder cannot take would be noise or a crash: refuse them openly.
    if (!NuvariCore_Sound_IsEncodableFormat(format)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1,
                 "input stream format not supported, format flags: %d, bits: %d, channels: %d, sample rate: %d",
                 format.formatFlags, format.bitsPerChannel, format.channelsPerFrame, static_cast<int>(format.sampleRate));
        return SoundSetup::UnsupportedFormat;
    }
    if (auto ret = NuvariCore_Sound_Encode_Init(&sound.audio_encode_context, kSoundBitRate,
                                                static_cast<int>(format.sampleRate),
                                                static_cast<int>(format.channelsPerFrame))) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "NuvariCore_Sound_Encode_Init error, error: %ld", ret);
        return SoundSetup::EncoderFailed;
    }
    if (packet.allocate() < 0) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "sound packet allocation failed");
        return SoundSetup::NoPacketBuffer;
    }
    return SoundSetup::Ready;
}

void NuvariCore_Sound_CaptureTeardown(SoundPacket& packet) {
    auto& sound = NuvariCore_Sound_Globals();
    // Comes first so that new samples are dropped before the context goes away, and outside the
    // lock below because the switch takes sound_state_lock itself.
    ZKAudioHelperSetSoundState(0);
    {
        std::lock_guard<std::mutex> g(sound.sound_state_lock);
        ZKAudioHelperSetPassThrough(false);
        if (sound.audio_input_context) ZKAudioHelperCleanup(&sound.audio_input_context);
    }
    if (sound.audio_encode_context) {
        if (auto ret = NuvariCore_Sound_Encode_Cleanup(&sound.audio_encode_context); ret < 0)
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_WARN, 1, "NuvariCore_Sound_Encode_Cleanup failed. errorCode: %ld", ret);
    }
    {
        std::lock_guard<std::mutex> g(sound.SoundRingBufferLock);
        // The next start must not play samples from this run; clearing keeps the capacity.
        sound.SoundRingBuffer.clear();
    }
    packet.release();
}

bool NuvariCore_Sound_ReportSetup(SoundSetup outcome) {
    switch (outcome) {
        case SoundSetup::Ready: return true;
        case SoundSetup::Mojave:
            NuvariCore_Notification_SendNoti(kAllClients, NUVARI_NOTI_TYPE_INITIALIZE,
                                             NUVARI_NOTI_SUBTYPE_ERROR_SOUND_MOJAVE);
            return false;
        case SoundSetup::NoLoopback:
        case SoundSetup::UnsupportedFormat:
        case SoundSetup::EncoderFailed:
            NuvariCore_Notification_SendNoti(kAllClients, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_ERROR_SOUND);
            return false;
        // Told only in the trace that CaptureSetup wrote; the application gets no notification.
        case SoundSetup::NoPacketBuffer: return false;
    }
    return false;
}

bool NuvariCore_Notification_Registered() {
    // Registration is tested before the count, so there are 51 tests with 50 pauses of 100 ms
    // between them.
    for (int retryCount = 0;; ++retryCount) {
        if (Global.Noti.NotiRegistered) {
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "ui notification is registered");
            return true;
        }
        if (retryCount == 50) return false;
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_TRACE, 1, "ui notification is not registered, wait... retryCount: %d",
                 retryCount);
        if (soundPause(100ms)) return false;
    }
}

long NuvariCore_Sound_SendToClients(std::span<const uint8_t> packet) {
    // Anything shorter than the 10-byte header is no packet.
    if (packet.size() < 10) return 0;
    long sent = 0;
    // The targets are collected first and the list is unlocked again, so a slow send does not hold
    // up other users of the client list.
    for (const SoundTarget& target : soundTargets()) {
        // No size is passed along, so the packet's length has to come from its header.
        const long r = NuvariCore_Socket_SendPacket_Sync(target.session, target.connection, packet.data());
        if (r < 0) {
            // The connection handling takes care of the broken connection.
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "error: NuvariCore_Socket_SendPacket, error: %ld", r);
            // Sessions later in the list miss this packet; the next one starts with a freshly read
            // list.
            return r;
        }
        ++sent;
    }
    return sent;
}

void NuvariCore_Sound_Thread() {
    auto& sound = NuvariCore_Sound_Globals();
    SoundPacket packet;
    if (!NuvariCore_Notification_Registered()) {
        if (!sound.SoundThreadStop)
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "Global Notification not registered, sound will be disabled");
    } else if (NuvariCore_Sound_ReportSetup(NuvariCore_Sound_CaptureSetup(packet))) {
        soundLoop(packet);
    }
    // Runs also when the wait or the setup failed, so partly made parts are released on this
    // thread.
    NuvariCore_Sound_CaptureTeardown(packet);
}

long NuvariCore_Sound_Init() {
    auto& sound = NuvariCore_Sound_Globals();
    if (sound.SoundThread.joinable()) NuvariCore_Sound_Cleanup();  // never two sound threads
    // Both flags are set before the thread exists; a stop left from an earlier run would end the
    // new thread at its first pause.
    sound.fSoundCaptureThreadContinue = true;
    {
        std::lock_guard<std::mutex> g(sound.SoundThreadWakeLock);
        sound.SoundThreadStop = false;
    }
    {
        std::lock_guard<std::mutex> g(sound.sound_state_lock);
        sound.sound_state = 0;
    }
    try {
        sound.SoundThread = std::thread(NuvariCore_Sound_Thread);
    } catch (const std::system_error& e) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "sound thread start fail: %s", e.what());
        sound.fSoundCaptureThreadContinue = false;
        return -1;
    }
    // Registered last, so a thread that failed to start leaves no listener behind.
    ListenAudioObjectPropertyDefaulutOutputDeviceNotification(true);
    return 0;
}

void NuvariCore_Sound_Cleanup() {
    auto& sound = NuvariCore_Sound_Globals();
    // The watch ends first, so that device changes no longer switch sound while the thread shuts
    // down.
    ListenAudioObjectPropertyDefaulutOutputDeviceNotification(false);
    sound.fSoundCaptureThreadContinue = false;
    {
        std::lock_guard<std::mutex> g(sound.SoundThreadWakeLock);
        sound.SoundThreadStop = true;
    }
    sound.SoundThreadWake.notify_all();
    if (sound.SoundThread.joinable()) {
        // A thread that joins itself gets an exception from std::thread. Here it is detached
        // instead and the stop flag stays set, so it still runs to its end.
        if (sound.SoundThread.get_id() == std::this_thread::get_id()) {
            sound.SoundThread.detach();
            return;
        }
        sound.SoundThread.join();
    }
    std::lock_guard<std::mutex> g(sound.SoundThreadWakeLock);
    // Lowered only after the join; earlier, the thread could miss the stop and sit out its pause.
    sound.SoundThreadStop = false;
}

long NuvariCore_Sound_ChangeSoundState(int state) {
    // Returns 0, as a successful switch does, although nothing is switched.
    if (NuvariCore_Sound_FeatureDisabled()) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "sound feature is disabled in 10.14 until soundflower is fixed");
        return 0;
    }
    const os::AudioStatus ret = ZKAudioHelperSetSoundState(state);
    if (ret != 0) {
        NuvariCore_Notification_SendNoti(kAllClients, NUVARI_NOTI_TYPE_INITIALIZE, NUVARI_NOTI_SUBTYPE_ERROR_SOUND);
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ZKAudioHelperSetSoundState error, sound_state: %d, ret: %d", state,
                 ret);
    }
    return ret;
}

void AudioHardwareDevicesChanged(void*) {
    const os::AudioDeviceId current = ZKAudioHelperGetDefaultOutputDeviceID();
    const os::AudioDeviceId builtIn = ZKAudioHelperGetDeviceID(kBuiltInOutputName, false);
    const os::AudioDeviceId sf = ZKAudioHelperGetDeviceID(kLoopbackDeviceName, false);
    const os::AudioDeviceId airPlay = ZKAudioHelperGetDeviceID(kAirPlayAudioDeviceName, false);
    NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "current: %d, built_in: %d, sf: %d, nuvari_display: %d", current,
             builtIn, sf, airPlay);
    // The lock is released again before the switch below, which takes it itself.
    const int state = soundStateLocked();
    // A missing device and an unreadable default both read 0: they never match.
    if (current != 0 && current == airPlay) {
        // With sound on, the output moves to the loopback device, where it can be captured; with
        // sound off, to the built-in one. If the wanted device is missing, the output stays as it
        // is.
        if (state == 1) {
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "change output to sf");
            if (sf) ZKAudioHelperSetDefaultOutputDevice(sf);
        } else {
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "change output to built_in");
            if (builtIn) ZKAudioHelperSetDefaultOutputDevice(builtIn);
        }
    } else if (current != 0 && current == sf) {
        // The state does not change here: it is applied again because the loopback device has just
        // become the output.
        NuvariCore_Sound_ChangeSoundState(state);
    }
}

void ListenAudioObjectPropertyDefaulutOutputDeviceNotification(bool add) {
    auto& audio = os::machine().audio();
    if (add) {
        // Adding and removing must name the same function and context, or the removal finds
        // nothing. A nonzero status is only traced; sound then runs without the watch.
        if (audio.addDefaultOutputListener(AudioHardwareDevicesChanged, nullptr))
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "error: AudioObjectAddPropertyListener(output change) failure");
    } else if (audio.removeDefaultOutputListener(AudioHardwareDevicesChanged, nullptr)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_WARN, 1, "warn: AudioObjectRemovePropertyListener(output change) failure");
    }
}
