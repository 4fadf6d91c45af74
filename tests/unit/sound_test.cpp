/*
 * Checks the path of sound from a simulated loopback device to MP3 packets. Capture appends
 * interleaved float stereo to a ring buffer, the encoder takes whole frames out of it, and a
 * packet collects the encoded frames behind a 10-byte header. The helpers generate two known
 * tones, drain the ring and measure the tones after decoding, so lost or swapped channels show up.
 * The remaining tests cover device lookup, switching sound on and off, the pass-through to the
 * built-in output, and the notices and lifetime of the sound thread. Sound state, simulated
 * machine, clock and notification flag are shared by the whole process, so the fixtures and tests
 * have to put them back, and the ring is read under its own lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <span>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "audio_helper.h"
#include "byte_order.h"
#include "global.h"
#include "notification.h"
#include "os/sim/sim_machine.h"
#include "sound.h"
#include "support/engine_fixture.h"
#include "support/eventually.h"
#include "support/mp3_decode.h"
#include "support/stepping_clock.h"
#include "support/tone_detector.h"
#include "trace/trace.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using os::sim::SimAudio;
using os::sim::SimAudioCall;

os::sim::SimMachine& sim() { return os::sim::simMachine(); }
SimAudio& simAudio() { return sim().simAudio(); }
NuvariSoundGlobals& sound() { return NuvariCore_Sound_Globals(); }

// Interleaved float stereo: 1 kHz left, 440 Hz right.
std::vector<uint8_t> twoTones(size_t frames, double rate = 44100) {
    // A frame is 8 bytes: a 4-byte float for the left channel, then one for the right.
    std::vector<uint8_t> bytes(frames * 8);
    for (size_t i = 0; i < frames; ++i) {
        // The product starts with doubles, so i is converted before the division by rate and
        // nothing is truncated. An amplitude of 0.5 stays well inside the float range of -1 to 1.
        const float l = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * i / rate));
        const float r = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * i / rate));
        std::memcpy(&bytes[i * 8], &l, 4);
        std::memcpy(&bytes[i * 8 + 4], &r, 4);
    }
    return bytes;
}

// Takes SoundRingBufferLock itself. The mutex is not recursive, so a caller that already holds it
// must read the size directly.
size_t ringSize() {
    std::lock_guard<std::mutex> g(sound().SoundRingBufferLock);
    return sound().SoundRingBuffer.size();
}

// Every encoded payload packet, the MP3 frames of all of them, decoded.
struct Encoded {
    // Packets keep their 10-byte header, while stream holds only the payloads joined together,
    // ready for the decoder.
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> stream;
};

// Drains the ring by calling the encoder turn until it returns 0, meaning no more output for now,
// or a negative error, which is recorded as a failure. The limit of 10000 turns keeps a turn that
// never reports 0 from hanging the test.
Encoded encodeRing(__NUVARI_AUDIO_ENCODE_CONTEXT& encoder) {
    Encoded out;
    SoundPacket packet;
    EXPECT_EQ(packet.allocate(), 0);
    for (int turns = 0; turns < 10000; ++turns) {
        const long r = NuvariCore_Sound_EncodeTurn(encoder, packet, [&](std::span<const uint8_t> bytes) {
            out.packets.emplace_back(bytes.begin(), bytes.end());
            // The first 10 bytes are the packet header. Left in, they would sit between the MP3
            // frames and disturb the decoder.
            out.stream.insert(out.stream.end(), bytes.begin() + 10, bytes.end());
        });
        EXPECT_GE(r, 0);
        if (r <= 0) break;
    }
    return out;
}

// The encoder delays its output by about a frame and a half; well past that,
// each channel must carry its own tone and not the other's.
void expectTwoTones(const DecodedSound& decoded) {
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ(decoded.channels, 2);
    // Skips 4096 stereo frames, about three and a half MP3 frames of 1152, and then looks at 16384
    // values, which is 8192 per channel or roughly 186 ms at 44.1 kHz.
    const size_t skip = 4096 * 2;
    ASSERT_GT(decoded.samples.size(), skip + 16384);
    const std::span<const float> settled(decoded.samples.data() + skip, 16384);
    const auto left = channel(settled, 2, 0);
    const auto right = channel(settled, 2, 1);
    // Both limits are needed: swapped channels fail all four checks, and channels mixed together
    // fail because the foreign tone rises far above 0.05.
    EXPECT_GT(toneShare(left, 1000, decoded.sampleRate), 0.8);
    EXPECT_LT(toneShare(left, 440, decoded.sampleRate), 0.05);
    EXPECT_GT(toneShare(right, 440, decoded.sampleRate), 0.8);
    EXPECT_LT(toneShare(right, 1000, decoded.sampleRate), 0.05);
}

// Gives each test an empty ring, fresh simulated audio devices and a 10.12 system, because the
// code under test keeps its state in process-wide globals that would otherwise carry over.
class SoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_DebugArea = DBG_AREA_ALL;
        g_DebugLevel = DBG_LEVEL_VERB;
        g_LogFileDebugLevel = DBG_LEVEL_NONE;
        sim().configure("system_version", "10.12");
        simAudio().reset();
        sim().systemLog().clearRecent();
        std::lock_guard<std::mutex> g(sound().SoundRingBufferLock);
        // Tests that fill the ring without NuvariCore_Sound_CaptureSetup rely on this capacity.
        // The lock is held until SetUp returns.
        sound().SoundRingBuffer.set_capacity(kSoundRingCapacity);
        sound().SoundRingBuffer.clear();
    }
    void TearDown() override {
        // Injected failures go first, or they would also hit the calls that stop and dispose of
        // the audio units below.
        simAudio().clearFailures();
        SoundPacket packet;
        // Runs after every test of this fixture, also where no context was made or the test has
        // already torn down, so it has to accept null contexts and a packet that was never
        // allocated.
        NuvariCore_Sound_CaptureTeardown(packet);
        ListenAudioObjectPropertyDefaulutOutputDeviceNotification(false);
        // A manual or stepping clock left in place would stall or distort the waits of later
        // tests.
        sim().useSystemClock();
    }
    // Matches part of a line in the recent log. Lines pile up until clearRecent(), so a text
    // logged by an earlier step of the same test also counts.
    static bool logged(const std::string& text) {
        for (const auto& line : sim().systemLog().recent())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // The capture context as the sound thread makes it, pass-through wanted.
    static void makeContext() {
        std::lock_guard<std::mutex> g(sound().sound_state_lock);
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on
        // without the context.
        ASSERT_EQ(ZKAudioHelperInit(&sound().audio_input_context), 0);
        sound().audio_input_context->pass_through = 1;
    }
};

TEST_F(SoundTest, EncoderSettings) {
    std::unique_ptr<__NUVARI_AUDIO_ENCODE_CONTEXT> encoder;
    ASSERT_EQ(NuvariCore_Sound_Encode_Init(&encoder, 64000, 44100, 2), 0);
    EXPECT_STREQ(encoder->codec->name, "libmp3lame");
    EXPECT_EQ(encoder->codec_context->bit_rate, 64000);
    EXPECT_EQ(encoder->codec_context->sample_fmt, AV_SAMPLE_FMT_FLTP);
    // 1152 samples of 4 bytes for 2 channels make 9216 bytes. The encoder wants planar floats, so
    // the left plane fills the first 4608 bytes and the right plane the rest.
    EXPECT_EQ(encoder->audio_frame_size, 1152 * 4 * 2);
    EXPECT_EQ(encoder->audio_frame->data[1] - encoder->audio_frame->data[0], 1152 * 4) << "right plane at half the buffer";
    EXPECT_EQ(NuvariCore_Sound_Encode_Cleanup(&encoder), 0);
    EXPECT_EQ(encoder, nullptr);
    // Cleanup has set the pointer to null, so a second call finds nothing to free and reports -1,
    // as it does for a null argument.
    EXPECT_EQ(NuvariCore_Sound_Encode_Cleanup(&encoder), -1);
    EXPECT_EQ(NuvariCore_Sound_Encode_Cleanup(nullptr), -1);

    ASSERT_EQ(NuvariCore_Sound_Encode_Init(&encoder, 64000, 22050, 2), 0);
    EXPECT_EQ(encoder->audio_frame_size, 576 * 4 * 2) << "half-rate frames are half as long";
    // MP3 has no 96 kHz rate, so the codec refuses to open and the failure surfaces at
    // avcodec_open2.
    EXPECT_EQ(NuvariCore_Sound_Encode_Init(&encoder, 64000, 96000, 2), -1);
    EXPECT_TRUE(logged("avcodec_open2 error"));
    // The rest of the path assumes two channels, so mono is refused even though MP3 itself allows
    // it.
    EXPECT_EQ(NuvariCore_Sound_Encode_Init(&encoder, 64000, 44100, 1), -1);
}

TEST(SoundFormatTest, WhatTheEncoderTakes) {
    auto nonInterleaved = os::floatPcmFormat(44100, 2);
    // Differs from the accepted 44.1 kHz stereo format only in this flag, so a refusal can come
    // from nothing but the layout.
    nonInterleaved.formatFlags |= os::kAudioFormatFlagIsNonInterleaved;
    struct Case {
        const char* name;
        os::AudioStreamFormat format;
        bool encodable;
    } cases[] = {
        {"float stereo 44.1 kHz", os::floatPcmFormat(44100, 2), true},
        {"float stereo 48 kHz", os::floatPcmFormat(48000, 2), true},
        {"float stereo 22.05 kHz", os::floatPcmFormat(22050, 2), true},
        {"float stereo 96 kHz", os::floatPcmFormat(96000, 2), false},
        {"16-bit stereo", os::int16PcmFormat(44100, 2), false},
        {"float mono", os::floatPcmFormat(44100, 1), false},
        {"float six channels", os::floatPcmFormat(44100, 6), false},
        {"planar float", nonInterleaved, false},
        {"nothing", os::AudioStreamFormat{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(NuvariCore_Sound_IsEncodableFormat(c.format), c.encodable) << c.name;
}

TEST(SoundPacketTest, SplitAndPacketLimits) {
    const float in[6] = {1, -1, 2, -2, 3, -3};
    float out[6] = {};
    // The length is in bytes, here 24 for three stereo frames. Left samples go to the first half
    // of the output and right samples to the second, which is the plane layout the encoder frame
    // uses.
    NuvariCore_Sound_SplitStereo(reinterpret_cast<const uint8_t*>(in), reinterpret_cast<uint8_t*>(out), sizeof in);
    EXPECT_THAT(out, ElementsAre(1, 2, 3, -1, -2, -3));

    SoundPacket packet;
    ASSERT_EQ(packet.allocate(), 0);
    // A new packet is only its header: six fixed bytes, then the payload length as a 32-bit
    // little-endian number, still 0.
    EXPECT_THAT(std::vector<uint8_t>(packet.bytes().begin(), packet.bytes().end()),
                ElementsAre(1, 2, 2, 0, 1, 0, 0, 0, 0, 0));
    // The payload may grow to 16385 bytes, which 16000 and 385 fill exactly. With the header that
    // makes a buffer of 16395 bytes.
    EXPECT_TRUE(packet.append(std::vector<uint8_t>(16000, 7)));
    EXPECT_TRUE(packet.append(std::vector<uint8_t>(385, 8)));
    EXPECT_FALSE(packet.append(std::vector<uint8_t>(1, 9))) << "one byte past 16 385 is dropped";
    // The refused append changed nothing: the count stays at 2 and the length field at 16385.
    EXPECT_EQ(packet.count(), 2);
    EXPECT_EQ(packet.bytes().size(), size_t(SoundPacket::kBufferSize));
    EXPECT_EQ(le::get32(packet.bytes().data() + 6), 16385u);
    // Reset drops the payload and zeroes its length but keeps the header, so the same packet can
    // be filled again.
    packet.reset();
    EXPECT_EQ(packet.bytes().size(), 10u);
    EXPECT_EQ(le::get32(packet.bytes().data() + 6), 0u);
}

TEST_F(SoundTest, FourEncodedFramesPerPacketCarryBothTones) {
    std::unique_ptr<__NUVARI_AUDIO_ENCODE_CONTEXT> encoder;
    ASSERT_EQ(NuvariCore_Sound_Encode_Init(&encoder, kSoundBitRate, 44100, 2), 0);
    // Two seconds are 88200 stereo frames. That is 76 MP3 frames of 1152 with 648 left over, so at
    // most 19 packets of four; the check below asks for 15 and leaves room for the encoder's
    // delay.
    const auto tones = twoTones(44100 * 2);
    {
        std::lock_guard<std::mutex> g(sound().SoundRingBufferLock);
        sound().SoundRingBuffer.insert(sound().SoundRingBuffer.end(), tones.begin(), tones.end());
    }
    const Encoded encoded = encodeRing(*encoder);
    // A remainder shorter than one encoder frame stays in the ring until more sound arrives. It is
    // not padded out.
    EXPECT_LT(ringSize(), size_t(encoder->audio_frame_size)) << "the ring was used up in whole frames";
    ASSERT_GE(encoded.packets.size(), 15u);
    for (const auto& p : encoded.packets) {
        ASSERT_GT(p.size(), 10u);
        EXPECT_THAT(std::vector<uint8_t>(p.begin(), p.begin() + 6), ElementsAre(1, 2, 2, 0, 1, 0));
        // The length field counts the payload alone, without the 10 header bytes.
        EXPECT_EQ(le::get32(p.data() + 6), p.size() - 10);
        // 64 kbit/s at 44.1 kHz: 208 or 209 bytes a frame.
        EXPECT_GE(p.size() - 10, 4u * 208);
        // An MP3 frame here takes 144 * 64000 / 44100 = 208.98 bytes, so lengths of 208 and 209
        // are mixed and four frames come to between 832 and 836.
        EXPECT_LE(p.size() - 10, 4u * 209);
        // Finding four frames in a packet decoded by itself shows that no frame is split across
        // two packets.
        EXPECT_EQ(decodeMp3(std::span<const uint8_t>(p).subspan(10)).frames, 4);
    }
    expectTwoTones(decodeMp3(encoded.stream));
}

TEST_F(SoundTest, CaptureAppendsOnlyWhileSoundIsOnAndOverwritesTheOldest) {
    os::AudioBufferList list = os::AudioBufferList::forLayout({{2, 4096}});
    // The bytes count 0 to 255 over and over, so a value read back from the ring tells its
    // position modulo 256.
    for (size_t i = 0; i < 4096; ++i) list.buffers[0].data[i] = static_cast<uint8_t>(i);
    sound().sound_state = 0;
    NuvariCore_Sound_AppendCaptured(list);
    EXPECT_EQ(ringSize(), 0u) << "sound off: samples are dropped";
    sound().sound_state = 1;
    // Fills the ring to the last byte. This relies on the capacity being a multiple of 4096;
    // otherwise the ring would not be full and the next append would push nothing out.
    for (size_t i = 0; i < kSoundRingCapacity / 4096; ++i) NuvariCore_Sound_AppendCaptured(list);
    // Only byteSize shrinks while the data stays 4096 bytes long, so the append has to go by
    // byteSize.
    list.buffers[0].byteSize = 16;
    NuvariCore_Sound_AppendCaptured(list);
    sound().sound_state = 0;
    std::lock_guard<std::mutex> g(sound().SoundRingBufferLock);
    ASSERT_EQ(sound().SoundRingBuffer.size(), kSoundRingCapacity);
    // Bytes 0 to 15 of the first block were overwritten, which leaves 16 at the front. The last
    // byte added is number 15 of the short block.
    EXPECT_EQ(sound().SoundRingBuffer.front(), 16) << "the 16 oldest bytes made room";
    EXPECT_EQ(sound().SoundRingBuffer.back(), 15);
}

TEST_F(SoundTest, DeviceLookupIsExact) {
    const os::AudioDeviceId sf = simAudio().deviceId(SimAudio::kLoopbackName);
    const os::AudioDeviceId builtIn = simAudio().deviceId(SimAudio::kBuiltInOutputName);
    // The flag picks the direction: true searches devices with an input, false those with an
    // output. The loopback has both and answers to either.
    EXPECT_EQ(ZKAudioHelperGetDeviceID("Soundflower (2ch)", true), sf);
    EXPECT_EQ(ZKAudioHelperGetDeviceID("Soundflower (2ch)", false), sf) << "one device, both directions";
    EXPECT_EQ(ZKAudioHelperGetDeviceID("Built-in Output", false), builtIn);
    // A difference in case or a mere prefix is no match, and 0 stands for not found.
    EXPECT_EQ(ZKAudioHelperGetDeviceID("soundflower (2ch)", true), 0u);
    EXPECT_EQ(ZKAudioHelperGetDeviceID("Soundflower", true), 0u);
    EXPECT_EQ(ZKAudioHelperGetDeviceID("NuvariDisplay", false), 0u);
    const os::AudioDeviceId airPlay = simAudio().addDevice(SimAudio::kAirPlayDeviceName, false, true);
    EXPECT_EQ(ZKAudioHelperGetDeviceID("NuvariDisplay", false), airPlay);
    // The lookup goes by the literal name, so a renamed built-in output is no longer found
    // although the device is still there.
    ASSERT_TRUE(sim().configure("builtin_output_name", "MacBook Pro Speakers"));
    EXPECT_EQ(ZKAudioHelperGetDeviceID("Built-in Output", false), 0u);

    simAudio().failCall(SimAudioCall::DeviceName, os::kAudioHardwareUnspecifiedError);
    EXPECT_EQ(ZKAudioHelperGetDeviceID("Soundflower (2ch)", true), 0u) << "a device whose name cannot be read is skipped";
    // Cleared between the two failures so that the next lookup fails because of the device list
    // and not because of the names.
    simAudio().clearFailures();
    simAudio().failCall(SimAudioCall::DeviceList, os::kAudioHardwareUnspecifiedError);
    EXPECT_EQ(ZKAudioHelperGetDeviceID("Soundflower (2ch)", true), 0u);
    EXPECT_TRUE(logged("AudioHardwareGetProperty error"));
    simAudio().clearFailures();

    EXPECT_EQ(ZKAudioHelperGetDefaultOutputDeviceID(), builtIn);
    EXPECT_EQ(ZKAudioHelperSetDefaultOutputDevice(sf), 0);
    EXPECT_EQ(simAudio().defaultOutputName(), "Soundflower (2ch)");
    // An unknown device id comes back as the audio system's own error code, not as a general -1.
    EXPECT_EQ(ZKAudioHelperSetDefaultOutputDevice(12345), os::kAudioHardwareBadDeviceError);
}

TEST_F(SoundTest, SoundOnAndOffWithPassThrough) {
    makeContext();
    ASSERT_EQ(ZKAudioHelperSetSoundState(1), 0);
    EXPECT_EQ(sound().sound_state, 1);
    EXPECT_EQ(simAudio().defaultOutputName(), "Soundflower (2ch)");
    EXPECT_TRUE(ZKAudioHelperPassThroughRunning());
    EXPECT_EQ(simAudio().runningInputUnits(), 2) << "the capture and the pass-through's input";
    EXPECT_EQ(simAudio().runningOutputUnits(), 1);
    ASSERT_TRUE(eventually([] { return ringSize() >= 64 * 1024; })) << "the capture fills the ring";
    // Waits for three times the stretch examined below, so that a piece without gaps can be found
    // even if some of the output was silence.
    ASSERT_TRUE(eventually([] { return simAudio().played(SimAudio::kBuiltInOutputName).size() >= 3 * 8192; }));

    ASSERT_EQ(ZKAudioHelperSetSoundState(0), 0);
    EXPECT_EQ(sound().sound_state, 0);
    EXPECT_EQ(simAudio().defaultOutputName(), "Built-in Output");
    EXPECT_FALSE(ZKAudioHelperPassThroughRunning());
    EXPECT_EQ(simAudio().runningInputUnits(), 0);
    EXPECT_EQ(simAudio().runningOutputUnits(), 0);
    // Live units count as well as running ones: switching off must dispose of the unit, not merely
    // stop it.
    EXPECT_EQ(simAudio().liveOutputUnits(), 0);
    const size_t stopped = ringSize();
    EXPECT_EQ(ringSize(), stopped);

    // The Mac stayed audible: what the built-in output played is the loopback's
    // signal. Looked at in the last stretch without a gap: where the capture fell
    // behind the output on a busy machine, the output played silence.
    const auto played = simAudio().played(SimAudio::kBuiltInOutputName);
    // The stretch is 8192 interleaved values, 4096 per channel or about 93 ms. Sixteen zeros in a
    // row count as a gap, while fewer can occur within a signal.
    constexpr size_t kStretch = 8192, kGap = 16;
    // The span points into played, so played has to outlive it.
    std::optional<std::span<const float>> last;
    // Walks backwards from the newest sample and stops at the first stretch that is long enough.
    // The decrement inside the condition lets the body see index 0 without the unsigned counter
    // wrapping round.
    for (size_t i = played.size(), zeros = 0, clean = 0; i-- > 0 && !last;) {
        zeros = played[i] == 0.0f ? zeros + 1 : 0;
        // Counts the samples since the last gap and starts again from 0 once a run of zeros
        // reaches 16.
        clean = zeros >= kGap ? 0 : clean + 1;
        // The start must be even, because even positions hold the left channel. If 8192 samples
        // are reached at an odd index, the next step down gives 8193 and an even start, and the
        // span still takes 8192.
        if (clean >= kStretch && i % 2 == 0) last = std::span<const float>(played.data() + i, kStretch);
    }
    ASSERT_TRUE(last) << "no stretch of signal in what was played";
    const auto left = channel(*last, 2, 0), right = channel(*last, 2, 1);
    // The two tones are compared with each other, so energy elsewhere in the spectrum, such as
    // that from short drop-outs, does not decide the result.
    EXPECT_GT(toneShare(left, 1000, 44100), 10 * toneShare(left, 440, 44100));
    EXPECT_GT(toneShare(right, 440, 44100), 10 * toneShare(right, 1000, 44100));
}

TEST_F(SoundTest, RestartDisposesOfThePreviousCapture) {
    makeContext();
    ASSERT_EQ(ZKAudioHelperSetSoundState(1), 0);
    // Switching on while already on takes the restart path, which must stop and dispose of the old
    // capture unit before making a new one.
    ASSERT_EQ(ZKAudioHelperSetSoundState(1), 0);
    EXPECT_TRUE(logged("record already started, stop before restart"));
    EXPECT_EQ(simAudio().liveInputUnits(), 2) << "one capture unit and the pass-through's, never more";
    // A third start shows that the count stays at two and does not grow with each restart.
    ASSERT_EQ(ZKAudioHelperSetSoundState(1), 0);
    EXPECT_EQ(simAudio().liveInputUnits(), 2);
    EXPECT_EQ(simAudio().runningInputUnits(), 2);
    EXPECT_EQ(simAudio().liveOutputUnits(), 1);
    EXPECT_EQ(simAudio().defaultOutputName(), "Soundflower (2ch)");
}

TEST_F(SoundTest, SwitchFailuresLeaveTheStateAlone) {
    makeContext();
    // Off while nothing was started is a quiet success.
    EXPECT_EQ(ZKAudioHelperSetSoundState(0), 0);
    EXPECT_TRUE(logged("record not started, no change required"));

    // Each case breaks one step of switching on and names the status that must come back and the
    // log text that identifies the step. The missing component yields a plain -1, while the other
    // injected errors are passed through unchanged.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        os::AudioStatus expected;
        const char* trace;
    } cases[] = {
        {"no loopback", [] { simAudio().removeDevice(SimAudio::kLoopbackName); }, kZKAudioBadDevice,
         "input_id_sf not found"},
        {"built-in output renamed", [] { sim().configure("builtin_output_name", "Speakers"); }, kZKAudioBadDevice,
         "output_id_built_in not found"},
        {"default output refused",
         [] { simAudio().failCall(SimAudioCall::SetDefaultOutput, os::kAudioHardwareUnspecifiedError); },
         os::kAudioHardwareUnspecifiedError, "ZKAudioHelperSetDefaultOutputDevice error"},
        {"capture cannot start", [] { simAudio().failCall(SimAudioCall::UnitStart, os::kAudioHardwareNotRunningError); },
         os::kAudioHardwareNotRunningError, "ZKAudioHelperStartRecord error"},
        {"no HAL output unit", [] { simAudio().failCall(SimAudioCall::FindComponent, os::kAudioHardwareUnspecifiedError); },
         -1, "AudioComponentFindNext error, not found"},
        {"capture unit not made", [] { simAudio().failCall(SimAudioCall::NewInputUnit, os::kAudioHardwareUnspecifiedError); },
         os::kAudioHardwareUnspecifiedError, "AudioComponentInstanceNew error, status: "},
        {"capture unit not initialised",
         [] { simAudio().failCall(SimAudioCall::UnitInitialize, os::kAudioHardwareNotRunningError); },
         os::kAudioHardwareNotRunningError, "AudioUnitInitialize error, status: "},
        {"input not enabled", [] { simAudio().failCall(SimAudioCall::UnitEnableInput, os::kAudioParameterError); },
         os::kAudioParameterError, "AudioUnitSetProperty error, kAudioUnitScope_Input, status: "},
        {"output not disabled", [] { simAudio().failCall(SimAudioCall::UnitEnableOutput, os::kAudioParameterError); },
         os::kAudioParameterError, "AudioUnitSetProperty error, kAudioUnitScope_Output, status: "},
        {"capture format refused",
         [] { simAudio().failCall(SimAudioCall::UnitSetFormat, os::kAudioDeviceUnsupportedFormatError); },
         os::kAudioDeviceUnsupportedFormatError, "kAudioUnitProperty_StreamFormat"},
        {"input configuration unreadable",
         [] { simAudio().failCall(SimAudioCall::StreamConfiguration, os::kAudioHardwareUnknownPropertyError); },
         os::kAudioHardwareUnknownPropertyError, "kAudioDevicePropertyStreamConfiguration"},
    };
    for (const auto& c : cases) {
        // Has to bring back the device that the previous case removed or renamed, or the later
        // cases would end early with kZKAudioBadDevice.
        simAudio().reset();
        sim().systemLog().clearRecent();
        c.arrange();
        EXPECT_EQ(ZKAudioHelperSetSoundState(1), c.expected) << c.name;
        EXPECT_EQ(sound().sound_state, 0) << c.name;
        EXPECT_TRUE(logged(c.trace)) << c.name;
        // The context must not claim a running capture after a failed start, or the next switch
        // would try to stop one that does not exist.
        EXPECT_EQ(sound().audio_input_context->started, 0) << c.name;
        // Failures are cleared before switching off, so that the clean-up for the next case is not
        // hit by them.
        simAudio().clearFailures();
        ZKAudioHelperSetSoundState(0);
    }
    simAudio().reset();
    // Without a capture context there is nothing to start: a failure, never a crash.
    {
        std::lock_guard<std::mutex> g(sound().sound_state_lock);
        ZKAudioHelperCleanup(&sound().audio_input_context);
    }
    // All devices are present again, so the missing context alone causes this -1.
    EXPECT_EQ(ZKAudioHelperSetSoundState(1), -1);
    EXPECT_EQ(sound().sound_state, 0);
    EXPECT_EQ(ZKAudioHelperStartRecord(1, nullptr), -1);
    EXPECT_EQ(ZKAudioHelperCleanup(&sound().audio_input_context), -1);
    EXPECT_EQ(ZKAudioHelperCleanup(nullptr), -1);
}

TEST_F(SoundTest, PassThroughProblemsDoNotStopCapture) {
    makeContext();
    // Only the pass-through needs an output unit, so this failure leaves the capture itself
    // untouched.
    simAudio().failCall(SimAudioCall::NewOutputUnit, os::kAudioHardwareUnspecifiedError);
    EXPECT_EQ(ZKAudioHelperSetSoundState(1), 0) << "the pass-through's result is not the switch's";
    EXPECT_FALSE(ZKAudioHelperPassThroughRunning());
    EXPECT_TRUE(logged("CreatePlayThrough exception. errMsg : output unit failed"));
    EXPECT_EQ(sound().audio_input_context->started, 1);
    {
        // The pass-through helpers are called directly here with sound_state_lock held. The block
        // releases it before the next full switch.
        std::lock_guard<std::mutex> g(sound().sound_state_lock);
        EXPECT_EQ(ZKAudioHelperStartPassThrough(simAudio().deviceId(SimAudio::kLoopbackName),
                                                simAudio().deviceId(SimAudio::kBuiltInOutputName)),
                  kZKAudioUnspecified);
        EXPECT_EQ(ZKAudioHelperStopPassThrough(), 0);
        EXPECT_EQ(ZKAudioHelperStopPassThrough(), 0) << "twice is harmless";
        // With pass_through at 0 the request succeeds without starting anything, although the
        // injected failure is still active.
        sound().audio_input_context->pass_through = 0;
        EXPECT_EQ(ZKAudioHelperSetPassThrough(true), 0) << "not wanted: nothing happens";
        EXPECT_FALSE(ZKAudioHelperPassThroughRunning());
    }
    simAudio().clearFailures();
    // A loopback already the default output stays so, and sound still comes on.
    ASSERT_EQ(ZKAudioHelperSetSoundState(0), 0);
    sound().audio_input_context->pass_through = 1;
    simAudio().setDefaultOutputByName(SimAudio::kLoopbackName);
    // Any attempt to set the default output would now fail. The success below therefore shows that
    // the switch leaves out that call when the loopback is already the default.
    simAudio().failCall(SimAudioCall::SetDefaultOutput, os::kAudioHardwareUnspecifiedError);
    EXPECT_EQ(ZKAudioHelperSetSoundState(1), 0);
    EXPECT_TRUE(ZKAudioHelperPassThroughRunning());
    EXPECT_EQ(simAudio().runningInputUnits(), 2);
}

TEST_F(SoundTest, DefaultOutputWatch) {
    ListenAudioObjectPropertyDefaulutOutputDeviceNotification(true);
    // Registering twice must leave one listener, or each change of output would be handled twice.
    ListenAudioObjectPropertyDefaulutOutputDeviceNotification(true);
    EXPECT_EQ(simAudio().listenerCount(), 1u);
    simAudio().addDevice(SimAudio::kAirPlayDeviceName, false, true);
    // Settled: the output is the one expected and the notice of that change has
    // been handled too, so no reaction to it is still under way.
    auto settlesOn = [](const char* name) {
        // The name is checked on both sides of the wait: it may be right at first and still be
        // changed by a notice that was pending. A failed round is simply tried again.
        return eventually([&] {
            return simAudio().defaultOutputName() == name && simAudio().waitForNotifications() &&
                   simAudio().defaultOutputName() == name;
        });
    };

    // The AirPlay display brings its own output; with sound off the Mac goes back to the built-in one.
    simAudio().setDefaultOutputByName(SimAudio::kAirPlayDeviceName);
    EXPECT_TRUE(settlesOn(SimAudio::kBuiltInOutputName));
    // Picking the loopback while sound is off is undone as well.
    simAudio().setDefaultOutputByName(SimAudio::kLoopbackName);
    EXPECT_TRUE(settlesOn(SimAudio::kBuiltInOutputName));

    makeContext();
    ASSERT_EQ(ZKAudioHelperSetSoundState(1), 0);
    simAudio().setDefaultOutputByName(SimAudio::kAirPlayDeviceName);
    EXPECT_TRUE(settlesOn(SimAudio::kLoopbackName)) << "with sound on the loopback takes over again";
    EXPECT_EQ(sound().sound_state, 1);
    EXPECT_TRUE(ZKAudioHelperPassThroughRunning());
    simAudio().setDefaultOutputByName(SimAudio::kBuiltInOutputName);
    // Nothing is expected to change here, so polling for a result would prove nothing. The test
    // lets the notice be handled first and then looks at the output.
    simAudio().waitForNotifications();
    EXPECT_EQ(simAudio().defaultOutputName(), "Built-in Output") << "another device is left alone";

    ListenAudioObjectPropertyDefaulutOutputDeviceNotification(false);
    EXPECT_EQ(simAudio().listenerCount(), 0u);
    // Removing a listener that is not registered only logs a warning.
    ListenAudioObjectPropertyDefaulutOutputDeviceNotification(false);
    EXPECT_TRUE(logged("warn: AudioObjectRemovePropertyListener(output change) failure"));
}

TEST_F(SoundTest, CaptureSetupOutcomes) {
    struct Case {
        const char* name;
        // Machine settings applied on top of a 10.12 system with the standard loopback; an empty
        // list tests that plain setup.
        std::vector<std::pair<std::string, std::string>> settings;
        SoundSetup expected;
    } cases[] = {
        {"the loopback as it comes", {}, SoundSetup::Ready},
        {"half rate", {{"loopback_audio_format", "float32 2 22050"}}, SoundSetup::Ready},
        {"macOS 10.14", {{"system_version", "10.14"}}, SoundSetup::Mojave},
        {"macOS 10.15", {{"system_version", "10.15"}}, SoundSetup::Mojave},
        {"no loopback", {{"loopback_audio", "absent"}}, SoundSetup::NoLoopback},
        {"16-bit samples", {{"loopback_audio_format", "int16 2 44100"}}, SoundSetup::UnsupportedFormat},
        {"mono", {{"loopback_audio_format", "float32 1 44100"}}, SoundSetup::UnsupportedFormat},
        {"a rate MP3 lacks", {{"loopback_audio_format", "float32 2 96000"}}, SoundSetup::UnsupportedFormat},
    };
    for (const auto& c : cases) {
        simAudio().reset();
        sim().configure("system_version", "10.12");
        for (const auto& [key, value] : c.settings) ASSERT_TRUE(sim().configure(key, value)) << key;
        SoundPacket packet;
        EXPECT_EQ(NuvariCore_Sound_CaptureSetup(packet), c.expected) << c.name;
        EXPECT_EQ(sound().SoundRingBuffer.capacity(), kSoundRingCapacity) << c.name;
        if (c.expected == SoundSetup::Ready) {
            EXPECT_TRUE(packet.allocated());
            ASSERT_NE(sound().audio_input_context, nullptr);
            EXPECT_EQ(sound().audio_input_context->pass_through, 1);
            ASSERT_NE(sound().audio_encode_context, nullptr);
            // Sound is switched on so that the teardown below has a running capture and
            // pass-through to stop.
            EXPECT_EQ(NuvariCore_Sound_ChangeSoundState(1), 0) << c.name;
        }
        // Called for failed setups too: whatever part was made before the failure must be gone
        // afterwards, with the built-in output as the default again.
        NuvariCore_Sound_CaptureTeardown(packet);
        EXPECT_EQ(sound().audio_input_context, nullptr) << c.name;
        EXPECT_EQ(sound().audio_encode_context, nullptr) << c.name;
        EXPECT_FALSE(packet.allocated());
        EXPECT_EQ(ringSize(), 0u);
        EXPECT_EQ(sound().sound_state, 0);
        EXPECT_FALSE(ZKAudioHelperPassThroughRunning());
        EXPECT_EQ(simAudio().runningInputUnits(), 0) << c.name;
        EXPECT_EQ(simAudio().liveInputUnits(), 0) << c.name;
        EXPECT_EQ(simAudio().defaultOutputName(), "Built-in Output") << c.name;
    }
    // The version is read at each switch, so the change takes effect without a new setup. The call
    // reports success and touches no device.
    sim().configure("system_version", "10.14");
    EXPECT_EQ(NuvariCore_Sound_ChangeSoundState(1), 0) << "from 10.14 switching does nothing";
    EXPECT_EQ(simAudio().defaultOutputName(), "Built-in Output");
    EXPECT_EQ(simAudio().runningInputUnits(), 0);
}

// From the loopback's input through the capture, the ring and the encoder to
// the packets a device receives, on a manual clock so a second of sound takes
// no second.
TEST_F(SoundTest, CapturedSoundBecomesMp3WithBothTones) {
    // Installed before the setup, so that the audio unit threads started later already run on this
    // clock.
    auto clock = sim().useManualClock();
    SoundPacket packet;
    ASSERT_EQ(NuvariCore_Sound_CaptureSetup(packet), SoundSetup::Ready);
    ASSERT_EQ(NuvariCore_Sound_ChangeSoundState(1), 0);
    // 44100 frames of 8 bytes are 352800 bytes.
    const size_t wanted = 44100 * 8;  // one second
    // Time moves in small steps, so a unit thread that starts late still
    // sees its cycles come due.
    for (int step = 0; step < 200 && ringSize() < wanted; ++step) {
        clock->advance(20ms);
        // The result is ignored on purpose: the call only gives the capture thread up to 5 ms of
        // real time, and the loop condition checks the size again.
        eventually([&] { return ringSize() >= wanted; }, 5ms);
    }
    ASSERT_GE(ringSize(), wanted);
    // Capture stops before the ring is drained, so encodeRing works on an amount that no longer
    // grows. The encoder context outlives the switch.
    ASSERT_EQ(NuvariCore_Sound_ChangeSoundState(0), 0);
    const Encoded encoded = encodeRing(*sound().audio_encode_context);
    // One second holds 38 whole frames of 1152, which makes nine full packets; eight allows for
    // the encoder's delay.
    EXPECT_GE(encoded.packets.size(), 8u);
    expectTwoTones(decodeMp3(encoded.stream));
    NuvariCore_Sound_CaptureTeardown(packet);
}

// What the application hears of sound trouble.
class SoundNoticeTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        simAudio().reset();
        sim().configure("system_version", "10.12");
        ASSERT_EQ(NuvariCore_Startup(), 0);
        // The test plays the sound thread's part itself.
        NuvariCore_Sound_Cleanup();
        // Registered only after the sound thread has been stopped, so that its own notices cannot
        // mix with those the tests provoke.
        NuvariCore_RegisterNotification(&NotificationRecorder::callback);
    }
    void TearDown() override {
        SoundPacket packet;
        NuvariCore_Sound_CaptureTeardown(packet);
        EngineFixture::TearDown();
        // Tests here raise the version to 10.14, which would turn the sound feature off for
        // whatever runs next.
        sim().configure("system_version", "10.12");
    }
    // Waits until n notices have arrived and then returns everything received, so a surplus notice
    // that is already there makes the comparison fail. It uses EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    static std::vector<int32_t> subtypes(size_t n) {
        EXPECT_TRUE(NotificationRecorder::instance().waitFor(n));
        std::vector<int32_t> out;
        for (const auto& r : NotificationRecorder::instance().received()) {
            EXPECT_EQ(r.clientId, 0xFFFFFFFFu);
            EXPECT_EQ(r.type, NUVARI_NOTI_TYPE_INITIALIZE);
            EXPECT_FALSE(r.hadData);
            out.push_back(r.subType);
        }
        return out;
    }
};

TEST_F(SoundNoticeTest, SetupOutcomesAndFailedSwitches) {
    // Ready returns true and sends nothing, which is why five reports give four notices.
    EXPECT_TRUE(NuvariCore_Sound_ReportSetup(SoundSetup::Ready));
    EXPECT_FALSE(NuvariCore_Sound_ReportSetup(SoundSetup::Mojave));
    EXPECT_FALSE(NuvariCore_Sound_ReportSetup(SoundSetup::NoLoopback));
    EXPECT_FALSE(NuvariCore_Sound_ReportSetup(SoundSetup::UnsupportedFormat));
    EXPECT_FALSE(NuvariCore_Sound_ReportSetup(SoundSetup::EncoderFailed));
    EXPECT_THAT(subtypes(4), ElementsAre(NUVARI_NOTI_SUBTYPE_ERROR_SOUND_MOJAVE, NUVARI_NOTI_SUBTYPE_ERROR_SOUND,
                                         NUVARI_NOTI_SUBTYPE_ERROR_SOUND, NUVARI_NOTI_SUBTYPE_ERROR_SOUND));

    // Every failed switch is reported; switching while the feature is off is not a failure.
    NotificationRecorder::instance().reset();
    simAudio().removeDevice(SimAudio::kLoopbackName);
    EXPECT_EQ(NuvariCore_Sound_ChangeSoundState(1), kZKAudioBadDevice);
    // Switching off needs the devices as well, so it fails in the same way without the loopback
    // and is reported too.
    EXPECT_EQ(NuvariCore_Sound_ChangeSoundState(0), kZKAudioBadDevice);
    sim().configure("system_version", "10.14");
    EXPECT_EQ(NuvariCore_Sound_ChangeSoundState(1), 0);
    EXPECT_TRUE(traced("sound feature is disabled in 10.14 until soundflower is fixed"));
    sim().configure("system_version", "10.12");
    simAudio().reset();
    EXPECT_EQ(NuvariCore_Sound_ChangeSoundState(0), 0) << "off with everything present";
    // Of the four switches only the first two failed, so exactly two notices are expected.
    EXPECT_THAT(subtypes(2), ElementsAre(NUVARI_NOTI_SUBTYPE_ERROR_SOUND, NUVARI_NOTI_SUBTYPE_ERROR_SOUND));
}

// Runs the thread's function on the test's own thread. The callback is already registered, so the
// function does not wait for it and goes straight to the version check.
TEST_F(SoundNoticeTest, FromMojaveTheThreadTellsTheApplicationOnceAndSwitchesNothing) {
    sim().configure("system_version", "10.14");
    ASSERT_TRUE(simAudio().setDefaultOutputByName(SimAudio::kLoopbackName));
    NuvariCore_Sound_Thread();  // returns once it has told the application
    EXPECT_THAT(subtypes(1), ElementsAre(NUVARI_NOTI_SUBTYPE_ERROR_SOUND_MOJAVE));
    EXPECT_EQ(sound().audio_input_context, nullptr);
    EXPECT_EQ(NuvariCore_Sound_ChangeSoundState(1), 0);
    EXPECT_EQ(simAudio().runningInputUnits(), 0);
    EXPECT_EQ(sound().sound_state, 0);
}

// Without the application's callback the thread gives up after about five
// seconds and leaves the Mac's sound on its own output.
TEST_F(SoundTest, WithoutTheApplicationTheThreadEndsAndPutsTheBuiltInOutputBack) {
    auto clock = std::make_shared<SteppingClock>();
    sim().setClock(clock);
    Global.Noti.NotiRegistered = 0;
    // Starts with the loopback as default output, the state in which the Mac would stay silent if
    // the thread ended without switching back.
    ASSERT_TRUE(simAudio().setDefaultOutputByName(SimAudio::kLoopbackName));
    const auto start = clock->now();
    NuvariCore_Sound_Thread();
    // The wait is measured on the stepping clock, where fifty pauses of 100 ms add up to exactly
    // five seconds.
    EXPECT_EQ(clock->now() - start, 5s);
    EXPECT_TRUE(logged("Global Notification not registered, sound will be disabled"));
    EXPECT_EQ(simAudio().defaultOutputName(), "Built-in Output");
    EXPECT_EQ(sound().audio_input_context, nullptr);
    EXPECT_EQ(sound().audio_encode_context, nullptr);
}

// The thread's clean-up does not sit out its pauses: a stop during the wait
// for the application, or while sound is off, ends it at once.
TEST_F(SoundTest, CleanupEndsTheThreadWhereverItWaits) {
    // Nothing advances this clock, so a thread that slept out its pause would never end. The
    // clean-up has to wake it.
    auto clock = sim().useManualClock();
    for (const uint8_t registered : {0, 1}) {
        Global.Noti.NotiRegistered = registered;
        ASSERT_EQ(NuvariCore_Sound_Init(), 0);
        // Either waiting for the application, or with capture and encoder made,
        // checking twice a second whether sound is on.
        ASSERT_TRUE(clock->awaitSleepers(1)) << "the thread waits on the machine clock";
        // 9216 is the frame size in bytes, 1152 * 4 * 2, and is logged once the encoder exists. It
        // must be absent while the thread still waits for the application.
        EXPECT_EQ(logged("audio_frame_size: 9216"), registered == 1);
        NuvariCore_Sound_Cleanup();
        // The thread has been joined, so the contexts and the listener count can be read without
        // racing it.
        EXPECT_FALSE(sound().SoundThread.joinable());
        EXPECT_EQ(sound().audio_input_context, nullptr);
        EXPECT_EQ(simAudio().listenerCount(), 0u);
        sim().systemLog().clearRecent();
    }
    // The flag is global and would make later tests believe that an application is listening.
    Global.Noti.NotiRegistered = 0;
}

TEST(SoundWaitTest, WaitsAboutFiveSecondsForTheApplication) {
    auto clock = std::make_shared<SteppingClock>();
    // This test has no fixture, so it has to restore the clock and the flag itself at the end.
    sim().setClock(clock);
    Global.Noti.NotiRegistered = 0;
    const auto start = clock->now();
    EXPECT_FALSE(NuvariCore_Notification_Registered());
    EXPECT_EQ(clock->now() - start, 5s) << "fifty waits of 100 ms";
    // Once the flag is set the function returns at once, so the elapsed time stays at the five
    // seconds of the first call.
    Global.Noti.NotiRegistered = 1;
    EXPECT_TRUE(NuvariCore_Notification_Registered());
    EXPECT_EQ(clock->now() - start, 5s) << "no wait once registered";
    Global.Noti.NotiRegistered = 0;
    sim().useSystemClock();
}

}  // namespace
