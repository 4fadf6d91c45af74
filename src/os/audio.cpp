/*
 * Builds interleaved PCM format descriptions, whose byte counts follow from the channel count, and
 * zeroed buffer lists sized from a device's stream layout.
 */
#include "audio.h"

namespace os {

AudioStreamFormat floatPcmFormat(double sampleRate, uint32_t channels) {
    AudioStreamFormat f;
    f.sampleRate = sampleRate;
    f.formatId = kAudioFormatLinearPCM;
    f.formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    // A frame holds one sample for each channel, so stereo float takes 4 * 2 = 8 bytes; a packet
    // is a single frame and has the same size.
    f.bytesPerFrame = 4 * channels;
    f.bytesPerPacket = f.bytesPerFrame;
    f.framesPerPacket = 1;
    f.channelsPerFrame = channels;
    f.bitsPerChannel = 32;
    return f;
}

AudioStreamFormat int16PcmFormat(double sampleRate, uint32_t channels) {
    AudioStreamFormat f;
    f.sampleRate = sampleRate;
    f.formatId = kAudioFormatLinearPCM;
    f.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.bytesPerFrame = 2 * channels;
    f.bytesPerPacket = f.bytesPerFrame;
    f.framesPerPacket = 1;
    f.channelsPerFrame = channels;
    f.bitsPerChannel = 16;
    return f;
}

AudioBufferList AudioBufferList::forLayout(const std::vector<AudioBufferLayout>& layout) {
    AudioBufferList list;
    list.buffers.reserve(layout.size());
    for (const auto& l : layout) {
        Buffer b;
        b.channels = l.channels;
        b.byteSize = l.byteSize;
        // The room is allocated here, ahead of rendering, and starts as silence.
        b.data.assign(l.byteSize, 0);
        list.buffers.push_back(std::move(b));
    }
    return list;
}

}  // namespace os
