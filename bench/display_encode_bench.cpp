// Conversion and coding alone: the frames a display thread would produce,
// through ARGBToI420 and the MPEG-4 part 2 encoder with the screen mode's
// settings, and nothing else. The pipeline benchmark measures the engine
// against these figures.
//
// Arguments: width, height, screen mode (1 to 3, Wi-Fi quality), moving (1) or
// static (0) picture. Per frame: time (real and CPU) and "bytes" coded;
// "fps" is frames per second of real time.
#include <benchmark/benchmark.h>

#include <atomic>

#include "display_encoder.h"
#include "os/sim/sim_display_picture.h"

namespace {

constexpr int kDistinctPictures = 16;

void BM_ConvertAndEncode(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto mode = static_cast<uint8_t>(state.range(2));
    const bool moving = state.range(3) != 0;

    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < (moving ? kDistinctPictures : 1); ++i)
        pictures.push_back(os::sim::renderTestPicture(w, h, static_cast<uint64_t>(i), "BENCH"));

    DISP_ENCODER_SETUP setup;
    setup.Width = w;
    setup.Height = h;
    setup.ScreenMode = mode;
    setup.BoundNetworkTypes = {0};
    std::atomic<int32_t> maxFrameRate{30};
    _DISP_ENCODER encoder;
    if (NuvariCore_Display_FFmpegInit(encoder, setup, maxFrameRate) != 0) {
        state.SkipWithError("encoder set-up failed");
        return;
    }
    size_t frame = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const auto& picture = pictures[frame++ % pictures.size()];
        if (NuvariCore_Display_Transcode(encoder.yuv_frame.get(), encoder.yuv_frame_buff.get(), AV_PIX_FMT_YUV420P, w,
                                         h, encoder.rgb_frame.get(), picture.data(), AV_PIX_FMT_BGRA, w, h) != 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        const long n = NuvariCore_Display_Thread_Encode(encoder, 0);
        if (n < 0) {
            state.SkipWithError("coding failed");
            break;
        }
        bytes += n;
        benchmark::DoNotOptimize(encoder.encode_buff.get());
    }
    NuvariCore_Display_FFmpegCleanUp(encoder);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (auto [w, h] : {std::pair{1280, 800}, {1920, 1080}, {2880, 1800}})
        for (int mode : {1, 2, 3})
            for (int moving : {1, 0}) b->Args({w, h, mode, moving});
}

BENCHMARK(BM_ConvertAndEncode)->Apply(Sizes)->ArgNames({"w", "h", "mode", "moving"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
