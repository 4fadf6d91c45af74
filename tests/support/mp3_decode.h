// Decodes an MP3 stream with FFmpeg's own decoder: the bytes are split into
// frames by FFmpeg's parser (so a stream that is not well formed shows), and
// the result is interleaved float samples.
#pragma once

#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct DecodedSound {
    std::vector<float> samples;  // interleaved
    int channels = 0;
    int sampleRate = 0;
    int frames = 0;  // MP3 frames the parser found
    bool ok = false;
};

inline DecodedSound decodeMp3(std::span<const uint8_t> stream) {
    DecodedSound out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MP3);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = parser && ctx && pkt && frame && avcodec_open2(ctx, codec, nullptr) == 0;
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            out.channels = frame->ch_layout.nb_channels;
            out.sampleRate = frame->sample_rate;
            for (int i = 0; i < frame->nb_samples; ++i)
                for (int c = 0; c < out.channels; ++c) {
                    const auto* plane = reinterpret_cast<const float*>(
                        frame->format == AV_SAMPLE_FMT_FLTP ? frame->extended_data[c] : frame->extended_data[0]);
                    out.samples.push_back(frame->format == AV_SAMPLE_FMT_FLTP ? plane[i] : plane[i * out.channels + c]);
                }
        }
    };
    const uint8_t* data = stream.data();
    size_t left = stream.size();
    // The parser keeps the last frame until it sees where the next begins: a
    // final call with no data hands it over.
    bool flushed = false;
    while (ok && !flushed) {
        flushed = left == 0;
        const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, static_cast<int>(left),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) ok = false;
        data += used;
        left -= static_cast<size_t>(used);
        if (ok && pkt->size > 0) {
            ++out.frames;
            ok = avcodec_send_packet(ctx, pkt) == 0;
            drain();
        }
    }
    if (ok) {
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
    out.ok = ok;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    if (parser) av_parser_close(parser);
    return out;
}
