// The display pipeline as a device sees it: engine-host shows one simulated
// screen, device-sim takes its video over loopback (in a network of its own),
// and beside every run the same pictures go through ARGBToI420 and the encoder
// with the same settings alone. Run by hand:
//
//   build/bench/display_pipeline_bench [--quick] [--seconds S] [--threads]
//       [--size WxH] [--mode N] [--picture moving|static]
//
// --quick (about a minute) takes mode 3 at every size, modes 1 and 2 at
// 1920x1080 and a static 1920x1080 screen, with shorter runs; --size, --mode
// and --picture choose the cases instead; --seconds sets the measuring time.
//
// Per run: frames per second, the engine's CPU time per frame (the process
// without the simulated Mac's own screen thread, which stands in for the
// system's compositor), bytes per frame, and for a moving picture the median
// and 99th percentile from capture (the display stream handing the frame to
// the engine) to the frame's arrival at the device, and the screen frames sent
// twice or left out; the time from the device's discovery probe to its first
// decoded frame; the engine's own memory: the engine-host process's peak
// anonymous memory less what the simulated Mac's screens, drivers and stream
// surfaces hold. The baseline codes with the encoder threads the engine sets up
// for the size, and once with one thread; its frames per second are capped at
// the screen mode's rate for the ratios. A static screen is measured once
// change detection holds (after four key frames and 170 unchanged pictures) as
// the share of one core. Other work on the machine slows both sides: compare
// within one run.
#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "display_encoder.h"
#include "os/sim/sim_display_picture.h"
#include "support/child_process.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = int64_t;

constexpr int kRefreshHz = 60;
constexpr int kDistinctPictures = 8;
constexpr char kLabel[] = "BENCH";
// The simulated Mac names the thread that draws its screens.
constexpr char kSimScreenThread[] = "sim-screen";

struct Config {
    int width, height, scale;
    int mode;  // 1 to 3
    bool moving;
};

int frameRateCap(int mode) { return mode == 1 ? 20 : mode == 3 ? 60 : 30; }

Micros nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// The whole process: the encoder's slice threads work for the coding thread.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[i];
}

// ---- baseline: conversion and coding alone ----

struct Baseline {
    int threads = 1;                  // the encoder's slice threads, as the engine sets them up
    double fps = 0, oneThreadFps = 0;  // with those threads, and with one
    double cpuMsPerFrame = 0, bytesPerFrame = 0, oneThreadBytesPerFrame = 0;
    // The same pictures one frame period apart, as the display thread takes
    // them: a core that idles between frames works more slowly on each.
    double pacedCpuMsPerFrame = 0;
    bool ok = false;
};

struct CodingRun {
    int64_t frames = 0, bytes = 0;
    double seconds = 0, cpu = 0;
};

// Codes pictures in turn for about seconds (one group of pictures at least);
// with a period, one picture per period.
std::optional<CodingRun> codePictures(const Config& c, const std::vector<std::vector<uint8_t>>& pictures,
                                      double seconds, std::chrono::microseconds period, int threads = 0) {
    DISP_ENCODER_SETUP setup;
    setup.Threads = threads;
    setup.Width = c.width;
    setup.Height = c.height;
    setup.ScreenMode = static_cast<uint8_t>(c.mode);
    setup.BoundNetworkTypes = {0};  // Wi-Fi
    std::atomic<int32_t> cap{30};
    _DISP_ENCODER encoder;
    if (NuvariCore_Display_FFmpegInit(encoder, setup, cap) != 0) return std::nullopt;
    CodingRun run;
    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const double cpu0 = processCpuSeconds();
    auto next = t0;
    bool ok = true;
    while (run.frames < 120 || (Clock::now() < until && run.frames < 5000)) {
        if (period.count() > 0) {
            std::this_thread::sleep_until(next);
            next += period;
        }
        const auto& picture = pictures[static_cast<size_t>(run.frames) % pictures.size()];
        if (NuvariCore_Display_Transcode(encoder.yuv_frame.get(), encoder.yuv_frame_buff.get(), AV_PIX_FMT_YUV420P,
                                         c.width, c.height, encoder.rgb_frame.get(), picture.data(), AV_PIX_FMT_BGRA,
                                         c.width, c.height) != 0) {
            ok = false;
            break;
        }
        const long n = NuvariCore_Display_Thread_Encode(encoder, 0);
        if (n < 0) {
            ok = false;
            break;
        }
        run.bytes += n;
        ++run.frames;
    }
    run.cpu = processCpuSeconds() - cpu0;
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    NuvariCore_Display_FFmpegCleanUp(encoder);
    if (!ok || run.frames == 0 || run.seconds <= 0) return std::nullopt;
    return run;
}

Baseline runBaseline(const Config& c, double seconds) {
    Baseline b;
    // The pictures a display thread at the cap takes of a moving screen.
    const int cap = frameRateCap(c.mode);
    const int step = std::max(1, kRefreshHz / cap);
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < (c.moving ? kDistinctPictures : 1); ++i)
        pictures.push_back(os::sim::renderTestPicture(c.width, c.height, static_cast<uint64_t>(i * step), kLabel));
    b.threads = NuvariCore_Display_EncoderThreads(c.width, c.height);
    const auto flat = codePictures(c, pictures, seconds, std::chrono::microseconds(0));
    const auto one = codePictures(c, pictures, seconds, std::chrono::microseconds(0), 1);
    const auto paced = codePictures(c, pictures, 0, std::chrono::microseconds(1000000 / cap));
    if (!flat || !one || !paced) return b;
    b.fps = static_cast<double>(flat->frames) / flat->seconds;
    b.oneThreadFps = static_cast<double>(one->frames) / one->seconds;
    b.oneThreadBytesPerFrame = static_cast<double>(one->bytes) / static_cast<double>(one->frames);
    b.cpuMsPerFrame = flat->cpu * 1000 / static_cast<double>(flat->frames);
    b.bytesPerFrame = static_cast<double>(flat->bytes) / static_cast<double>(flat->frames);
    b.pacedCpuMsPerFrame = paced->cpu * 1000 / static_cast<double>(paced->frames);
    b.ok = true;
    return b;
}

// ---- the pipeline ----

// CPU time of each thread of a process in seconds, by thread id, with its name.
struct ThreadCpu {
    std::string name;
    double seconds = 0;
};
using ProcessCpu = std::map<std::string, ThreadCpu>;

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

ProcessCpu processCpu(pid_t pid) {
    ProcessCpu cpu;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return cpu;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = dir + "/" + entry->d_name;
        // The first field: nanoseconds spent on a CPU.
        const std::string schedstat = firstLine(task + "/schedstat");
        if (schedstat.empty()) continue;
        cpu[entry->d_name] = {firstLine(task + "/comm"), std::strtod(schedstat.c_str(), nullptr) / 1e9};
    }
    closedir(d);
    return cpu;
}

// What each thread spent between two readings; threads that ended meanwhile are lost.
std::vector<ThreadCpu> spent(const ProcessCpu& before, const ProcessCpu& after) {
    std::vector<ThreadCpu> out;
    for (const auto& [tid, t] : after) {
        const auto b = before.find(tid);
        out.push_back({t.name + " (" + tid + ")", t.seconds - (b == before.end() ? 0 : b->second.seconds)});
    }
    std::sort(out.begin(), out.end(), [](const ThreadCpu& a, const ThreadCpu& b) { return a.seconds > b.seconds; });
    return out;
}

struct Arrival {
    Micros at;
    int64_t bytes;
    std::optional<uint64_t> counter;
};

struct Pipeline {
    bool ok = false;
    std::string why;
    double fps = 0, cpuMsPerFrame = 0, cpuShareOfCore = 0, bytesPerFrame = 0;
    double latencyMedianMs = 0, latencyP99Ms = 0;
    double firstFrameMs = 0;  // from the device's discovery probe to its first decoded frame
    double ownMiB = 0;        // the engine's peak anonymous memory, the simulated screens' pixels left out
    uint64_t repeated = 0, skipped = 0;  // moving: screen frames sent twice, and left out beyond the cap
    size_t frames = 0;
    double windowSeconds = 0;
    std::vector<ThreadCpu> threads;  // CPU seconds in the window, the largest first
    double deviceCpu = 0;            // device-sim's CPU seconds in the window
};

class PipelineRun {
public:
    explicit PipelineRun(const Config& c) : c_(c) {}

    Pipeline run(double warmupSeconds, double measureSeconds) {
        Pipeline p;
        if (!startHost(p)) return p;
        if (!readPictureClock(p)) return stop(p);
        launchedAt_ = nowMicros();
        device_ = std::make_unique<ChildProcess>(
            DEVICE_SIM_PATH,
            std::vector<std::string>{"--code=1234", "--frame-lines", "probe", "connect", "describe", "confirm",
                                     // The device asks for the screen mode too; its request decides.
                                     "resolution=" + std::to_string(c_.width) + "x" + std::to_string(c_.height) + ":" +
                                         std::to_string(c_.mode),
                                     "start", "wait", "stop", "disconnect"},
            env());
        if (!device_->started()) {
            p.why = "device-sim did not start";
            return stop(p);
        }
        measure(p, warmupSeconds, measureSeconds);
        if (p.ok) {
            const auto pixels = simPixelBytes();
            if (!pixels) {
                p.ok = false;
                p.why = "engine-host told nothing of its screens' memory";
            } else {
                p.ownMiB = (static_cast<double>(peakAnonKiB_) * 1024 - static_cast<double>(*pixels)) / (1024 * 1024);
            }
        }
        device_->signal(SIGTERM);
        for (int i = 0; i < 100000 && device_->readLine(std::chrono::seconds(10)); ++i) {
        }
        device_->wait();
        return stop(p);
    }

private:
    std::vector<std::string> env() const {
        return {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                "XDG_CONFIG_HOME=" + (home_ / "config").string()};
    }

    bool startHost(Pipeline& p) {
        std::string screen = "screen=" + std::to_string(c_.width) + "x" + std::to_string(c_.height) +
                             " scale=" + std::to_string(c_.scale) + " picture=" + (c_.moving ? "moving" : "static") +
                             " label=" + kLabel;
        host_ = std::make_unique<ChildProcess>(
            ENGINE_HOST_PATH,
            std::vector<std::string>{"--auto-connect", "1234", "--screen-mode", std::to_string(c_.mode), "--sim",
                                     screen},
            env());
        for (const char* expected : {"startup result=0", "settings result=0", "ready"}) {
            if (host_->readLine(std::chrono::seconds(20)) != std::string(expected)) {
                p.why = std::string("engine-host did not say ") + expected;
                return false;
            }
        }
        return true;
    }

    // The screen's refresh period: "picture display=ID frame=N period-ns=P".
    bool readPictureClock(Pipeline& p) {
        host_->send("picture-clock");
        const auto line = host_->readUntil("picture ", std::chrono::seconds(5));
        static const std::regex form(R"(^picture display=\d+ frame=\d+ period-ns=(\d+)$)");
        std::smatch m;
        if (!line || !std::regex_match(*line, m, form)) {
            p.why = "engine-host gave no picture clock";
            return false;
        }
        periodNs_ = std::stoll(m[1]);
        return true;
    }

    // When the screen's stream last handed a frame to the engine: "stream display=ID frame=N at=US".
    void readStreamClock() {
        host_->send("picture-clock");
        const auto line = host_->readUntil("stream ", std::chrono::seconds(5));
        static const std::regex form(R"(^stream display=\d+ frame=(\d+) at=(\d+)$)");
        std::smatch m;
        if (!line || !std::regex_match(*line, m, form)) return;
        streamFrame_ = std::stoull(m[1]);
        streamAt_ = std::stoll(m[2]);
    }

    // The bytes the simulated screens hold: "memory sim-pixels=N".
    std::optional<uint64_t> simPixelBytes() {
        host_->send("memory");
        const auto line = host_->readUntil("memory ", std::chrono::seconds(5));
        static const std::regex form(R"(^memory sim-pixels=(\d+)$)");
        std::smatch m;
        if (!line || !std::regex_match(*line, m, form)) return std::nullopt;
        return std::stoull(m[1]);
    }

    // The host's anonymous memory (heap, stacks, no mapped files) as it is now; the peak is kept.
    void sampleMemory() {
        std::ifstream in("/proc/" + std::to_string(host_->pid()) + "/status");
        std::string key;
        while (in >> key) {
            if (key == "RssAnon:") {
                long long kib = 0;
                if (in >> kib) peakAnonKiB_ = std::max(peakAnonKiB_, kib);
                return;
            }
            in.ignore(1 << 12, '\n');
        }
    }

    Pipeline& stop(Pipeline& p) {
        if (host_) {
            host_->send("quit");
            host_->readUntil("cleanup result=", std::chrono::seconds(20));
            host_->wait();
        }
        return p;
    }

    std::optional<Arrival> nextFrame(std::chrono::milliseconds limit) {
        static const std::regex form(R"(^frame n=\d+ bytes=(\d+) key=\d(?: size=\d+x\d+)?(?: counter=(\d+))? queue=\d+ at=(\d+))");
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto line = device_->readLine(std::max(left, std::chrono::milliseconds(1)));
            if (!line) {
                // An output that ends returns at once; a quiet one at the deadline.
                ended_ = Clock::now() + std::chrono::milliseconds(50) < deadline;
                return std::nullopt;
            }
            std::smatch m;
            if (!std::regex_search(*line, m, form)) {
                // Read as it comes: the device prints it once its discovery probe is out.
                if (!probeAt_ && line->rfind("send udp", 0) == 0) probeAt_ = nowMicros();
                if (line->rfind("FAIL", 0) == 0 || line->rfind("exit", 0) == 0) lastProblem_ = *line;
                continue;
            }
            Arrival a{std::stoll(m[3]), std::stoll(m[1]), std::nullopt};
            if (m[2].matched) a.counter = std::stoull(m[2]);
            if (++arrivals_ % 8 == 1) sampleMemory();
            return a;
        }
        return std::nullopt;
    }

    // A static screen holds once the frames stop coming for more than a second.
    bool waitForHold(Pipeline& p) {
        const int cap = frameRateCap(c_.mode);
        // Four groups of 120 pictures and 170 unchanged ones, with room to spare:
        // a still screen is taken at 30 pictures a second at most.
        const auto limit = Clock::now() + std::chrono::milliseconds(1000 * (4 * 120 + 170) / std::min(cap, 30) + 20000);
        while (Clock::now() < limit) {
            if (!nextFrame(std::chrono::milliseconds(1200))) {
                if (!ended_) return true;
                p.why = "the device ended" + (lastProblem_.empty() ? "" : ": " + lastProblem_);
                return false;
            }
        }
        p.why = "change detection never held";
        return false;
    }

    void measure(Pipeline& p, double warmupSeconds, double measureSeconds) {
        const pid_t pid = host_->pid();
        const auto first = nextFrame(std::chrono::seconds(20));
        if (!first) {
            p.why = "no frame came" + (lastProblem_.empty() ? "" : ": " + lastProblem_);
            return;
        }
        p.firstFrameMs = static_cast<double>(first->at - probeAt_.value_or(launchedAt_)) / 1e3;
        if (c_.moving) {
            const auto warm = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(warmupSeconds));
            while (Clock::now() < warm && nextFrame(std::chrono::seconds(5))) {
            }
            readStreamClock();
        } else if (!waitForHold(p)) {
            return;
        }
        const Micros from = nowMicros();
        const ProcessCpu cpu0 = processCpu(pid), device0 = processCpu(device_->pid());
        std::vector<Arrival> frames;
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(measureSeconds));
        while (Clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (auto a = nextFrame(left); a && a->at >= from) frames.push_back(*a);
        }
        const ProcessCpu cpu1 = processCpu(pid), device1 = processCpu(device_->pid());
        const Micros to = nowMicros();
        p.windowSeconds = static_cast<double>(to - from) / 1e6;
        p.frames = frames.size();
        double engineCpu = 0;
        p.threads = spent(cpu0, cpu1);
        // The device decodes every frame; when it cannot keep up, the engine's writes wait for it.
        for (const auto& t : spent(device0, device1)) p.deviceCpu += t.seconds;
        for (const auto& t : p.threads)
            if (t.name.rfind(kSimScreenThread, 0) != 0) engineCpu += t.seconds;
        p.cpuShareOfCore = engineCpu / p.windowSeconds;
        p.fps = static_cast<double>(frames.size()) / p.windowSeconds;
        if (!frames.empty()) {
            p.cpuMsPerFrame = engineCpu * 1000 / static_cast<double>(frames.size());
            int64_t bytes = 0;
            std::vector<double> latencies;
            // Frames of the screen's picture: one sent again, or one never sent.
            const uint64_t step = static_cast<uint64_t>(std::max(1, kRefreshHz / frameRateCap(c_.mode)));
            std::optional<uint64_t> previous;
            for (const auto& a : frames) {
                bytes += a.bytes;
                if (c_.moving && a.counter && previous) {
                    if (*a.counter == *previous) ++p.repeated;
                    if (*a.counter > *previous + step) p.skipped += *a.counter - *previous - step;
                }
                if (a.counter) previous = a.counter;
                // The stream hands frames over one period apart: frame N went
                // to the engine (N - N0) periods after frame N0.
                if (streamAt_ && a.counter) {
                    const double delivered =
                        static_cast<double>(*streamAt_) + (static_cast<double>(*a.counter) - static_cast<double>(streamFrame_)) *
                                                              static_cast<double>(periodNs_) / 1e3;
                    latencies.push_back((static_cast<double>(a.at) - delivered) / 1e3);
                }
            }
            p.bytesPerFrame = static_cast<double>(bytes) / static_cast<double>(frames.size());
            p.latencyMedianMs = percentile(latencies, 0.5);
            p.latencyP99Ms = percentile(latencies, 0.99);
        }
        p.ok = true;
    }

    Config c_;
    TempDir home_;
    std::unique_ptr<ChildProcess> host_, device_;
    int64_t periodNs_ = 0;
    uint64_t streamFrame_ = 0;
    std::optional<Micros> streamAt_;
    Micros launchedAt_ = 0;
    std::optional<Micros> probeAt_;
    uint64_t arrivals_ = 0;
    long long peakAnonKiB_ = 0;
    std::string lastProblem_;
    bool ended_ = false;  // the device's output ended
};

// ---- the table ----

void printHeader() {
    std::printf("%-10s %4s %-6s | %6s %8s %8s %6s %6s %6s %6s | %3s %7s %7s %8s %8s %8s | %5s %5s %5s\n", "size", "mode",
                "pic", "fps", "cpu ms/f", "bytes/f", "lat50", "lat99", "first", "MiB", "thr", "b.fps", "b1.fps",
                "b.cpu ms", "b.paced", "b.bytes", "fps", "fps1", "cpu");
    std::printf("%-22s | %-55s | %-48s | %s\n", "",
                "engine + device on loopback (lat, first: ms; MiB: engine's own)",
                "conversion + coding alone (b1: one thread)", "ratios");
}

void printRow(const Config& c, const Pipeline& p, const Baseline& b) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    if (!p.ok || !b.ok) {
        std::printf("%-10s %4d %-6s | failed: %s\n", size.c_str(), c.mode, c.moving ? "moving" : "static",
                    !b.ok ? "baseline encoder" : p.why.c_str());
        return;
    }
    const double cap = frameRateCap(c.mode);
    const double capped = std::min(b.fps, cap), cappedOne = std::min(b.oneThreadFps, cap);
    if (c.moving) {
        std::printf(
            "%-10s %4d %-6s | %6.1f %8.2f %8.0f %6.1f %6.1f %6.0f %6.1f | %3d %7.1f %7.1f %8.2f %8.2f %8.0f | %5.2f %5.2f "
            "%5.2f\n",
            size.c_str(), c.mode, "moving", p.fps, p.cpuMsPerFrame, p.bytesPerFrame, p.latencyMedianMs, p.latencyP99Ms,
            p.firstFrameMs, p.ownMiB, b.threads, b.fps, b.oneThreadFps, b.cpuMsPerFrame, b.pacedCpuMsPerFrame,
            b.bytesPerFrame, p.fps / capped, p.fps / cappedOne,
            p.cpuMsPerFrame > 0 ? b.pacedCpuMsPerFrame / p.cpuMsPerFrame : 0);
    } else {
        std::printf("%-10s %4d %-6s | %6.2f fps, %5.2f%% of one core (%.1f s) %6.0f %6.1f | %3d %7.1f %7.1f %8.2f %8.2f %8.0f |\n",
                    size.c_str(), c.mode, "static", p.fps, p.cpuShareOfCore * 100, p.windowSeconds, p.firstFrameMs,
                    p.ownMiB, b.threads, b.fps, b.oneThreadFps, b.cpuMsPerFrame, b.pacedCpuMsPerFrame, b.bytesPerFrame);
    }
    if (c.moving)
        std::printf("    screen frames sent twice: %llu, left out beyond the cap's step: %llu\n",
                    static_cast<unsigned long long>(p.repeated), static_cast<unsigned long long>(p.skipped));
    if (b.threads > 1 && b.oneThreadBytesPerFrame > 0)
        std::printf("    bytes per frame of the baseline with %d threads: %+.1f%% of one thread's\n", b.threads,
                    100 * (b.bytesPerFrame / b.oneThreadBytesPerFrame - 1));
    std::fflush(stdout);
}

void printThreads(const Pipeline& p) {
    if (p.windowSeconds > 0) std::printf("    device-sim, all threads        %6.1f%% of a core\n", 100 * p.deviceCpu / p.windowSeconds);
    for (size_t i = 0; i < p.threads.size() && i < 8; ++i) {
        const ThreadCpu& t = p.threads[i];
        if (t.seconds * 1000 < 1) break;
        std::printf("    %-28s %6.1f%% of a core", t.name.c_str(), 100 * t.seconds / p.windowSeconds);
        if (p.frames > 0) std::printf(", %6.2f ms per frame", t.seconds * 1000 / static_cast<double>(p.frames));
        std::printf("\n");
    }
    std::fflush(stdout);
}

struct Selection {
    std::vector<std::pair<int, int>> sizes = {{1280, 800}, {1920, 1080}, {2560, 1600}, {2880, 1800}};
    std::vector<int> modes = {1, 2, 3};
    std::vector<bool> pictures = {true, false};
    double warmup = 2, measure = 4, staticMeasure = 9, baseline = 2;
    bool threads = false;  // also the busiest threads of each run
    bool quick = false, chosen = false;  // chosen: a size, mode or picture was asked for

    // Every combination; a quick run without a choice takes mode 3 at every
    // size, the other modes at 1920x1080 and one static screen.
    std::vector<Config> cases() const {
        std::vector<Config> out;
        for (const auto& [w, h] : sizes)
            for (const int mode : modes)
                for (const bool moving : pictures) {
                    const bool quickCase = mode == 3 ? moving || w == 1920 : moving && w == 1920;
                    // The largest size is a HiDPI screen, as the Macs that have it.
                    if (!quick || chosen || quickCase) out.push_back({w, h, w >= 2880 ? 2 : 1, mode, moving});
                }
        return out;
    }
};

bool parseArgs(int argc, char** argv, Selection& s) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--quick") {
            s.warmup = 1, s.measure = 2, s.staticMeasure = 3, s.baseline = 1;
            s.quick = true;
        } else if (a == "--seconds" && hasValue) {
            const double v = std::atof(argv[++i]);
            if (v <= 0 || v > 3600) return false;
            s.measure = s.staticMeasure = v;
        } else if (a == "--threads") {
            s.threads = true;
        } else if (a == "--size" && hasValue) {
            int w = 0, h = 0;
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) return false;
            s.sizes = {{w, h}};
            s.chosen = true;
        } else if (a == "--mode" && hasValue) {
            const int m = std::atoi(argv[++i]);
            if (m < 1 || m > 3) return false;
            s.modes = {m};
            s.chosen = true;
        } else if (a == "--picture" && hasValue) {
            const std::string v = argv[++i];
            if (v != "moving" && v != "static") return false;
            s.pictures = {v == "moving"};
            s.chosen = true;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Selection selection;
    if (!parseArgs(argc, argv, selection)) {
        std::fprintf(stderr,
                     "usage: display_pipeline_bench [--quick] [--seconds S] [--threads] [--size WxH] [--mode 1|2|3] "
                     "[--picture moving|static]\n");
        return 2;
    }
    // Before any thread: the engine's fixed ports in a network of our own.
    if (const std::string why = enterPrivateNetwork(); !why.empty()) {
        std::fprintf(stderr, "display_pipeline_bench: %s\n", why.c_str());
        return 1;
    }
    // Other work on the machine takes cores from both sides; the figures are worth only as much as it allows.
    std::printf("load average before: %s\n", firstLine("/proc/loadavg").c_str());
    printHeader();
    for (const Config& c : selection.cases()) {
        const Baseline b = runBaseline(c, selection.baseline);
        const Pipeline p =
            PipelineRun(c).run(selection.warmup, c.moving ? selection.measure : selection.staticMeasure);
        printRow(c, p, b);
        if (selection.threads) printThreads(p);
    }
    std::printf("load average after: %s\n", firstLine("/proc/loadavg").c_str());
    return 0;
}
