// The display pipeline as a device sees it: engine-host shows one simulated
// screen, device-sim takes its video over loopback (in a network of its own),
// and between the device's sessions the same pictures go through ARGBToI420
// and the encoder with the same settings alone. Run by hand:
//
//   build/bench/display_pipeline_bench [--quick | --long] [--seconds S] [--threads]
//       [--size WxH] [--mode N] [--picture moving|full|static]
//
// Each case measures the pipeline over a window of 10 s (60 s with --long, or
// --seconds), cut into sessions of the device that take turns with the
// baseline's runs of the same length, so that whatever else the machine does
// weighs on both alike. --quick takes fewer cases, not shorter windows;
// --size, --mode and --picture choose the cases instead. The pictures: the
// simulated screen's test picture with its box moving ("moving", about 3 % of
// the screen changes), with the whole picture moving ("full"), or still.
//
// Per case: frames per second, the engine's CPU time per frame (the process
// without the simulated Mac's screen thread, which stands in for the system's
// compositor), bytes per frame; from capture (the display stream handing the
// frame to the engine) to the frame's arrival at the device, the median and
// 99th percentile, each frame placed by the stream's clock sampled four times
// a second; the frames torn (a decoded picture that is not the test picture
// of the frame its counter shows, as device-sim finds block by block), sent
// twice, or left out beyond the cap's step; the time from the device's
// discovery probe to its first decoded frame, for the engine's first session
// and the median of the later ones; the engine's own memory (the process's
// anonymous memory less what the simulated Mac's screens, drivers, stream
// surfaces and still images hold) at its peak, before the first session and
// after the last, beside the process's whole peak resident memory. The baseline codes with
// the encoder threads the engine sets up for the size, and a third of the
// time with one thread; the ratio caps it at the screen mode's rate. Beside
// them, how many of the process's cores the host took for others meanwhile, in
// the pipeline's windows and in the baseline's runs. A static
// screen is measured once change detection holds (after four key frames and
// 170 unchanged pictures) as the share of one core.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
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
// device-sim's largest block difference from the test picture: whole pictures
// stay below 12 after coding, half-redrawn ones reach 40 and more.
constexpr int kTornBlockDifference = 24;
// A session's first second (its first ten pictures are still images, and the
// encoder starts) is not measured.
constexpr double kSessionWarmupSeconds = 1.5;
constexpr auto kHostSampleInterval = std::chrono::milliseconds(250);

enum class Picture { Moving, Full, Static };

const char* pictureName(Picture p) {
    return p == Picture::Moving ? "moving" : p == Picture::Full ? "full" : "static";
}

struct Config {
    int width, height, scale;
    int mode;  // 1 to 3
    Picture picture;
};

int frameRateCap(int mode) {
    return mode == 1 ? 20 : mode == 3 ? 60 : 30;
}

Micros nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The whole process: the encoder's slice threads work for the coding thread.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU time the hypervisor gave to others while it was ours to run, over the
// cores this process may use, in seconds: on a shared virtual machine it can
// be a good share of what a case ran, and more of the pipeline's several busy
// threads than of the baseline's few, so the figures are read beside it.
double stolenSeconds() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return 0;
    std::ifstream in("/proc/stat");
    std::string line;
    unsigned long long ticks = 0;
    while (std::getline(in, line)) {
        unsigned cpu = 0;
        unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
        if (std::sscanf(line.c_str(), "cpu%u %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system,
                        &idle, &iowait, &irq, &softirq, &steal) == 9 &&
            cpu < CPU_SETSIZE && CPU_ISSET(cpu, &mine))
            ticks += steal;
    }
    const long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? static_cast<double>(ticks) / static_cast<double>(hz) : 0;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[i];
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A field of /proc/PID/status in KiB ("RssAnon:", "VmHWM:"); 0 when it cannot be read.
long long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == field) {
            long long kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

// ---- baseline: conversion and coding alone ----

struct CodingRun {
    int64_t frames = 0, bytes = 0;
    double seconds = 0, cpu = 0;
};

// The pictures a display thread at the cap takes of the screen.
std::vector<std::vector<uint8_t>> capturedPictures(const Config& c) {
    const int step = std::max(1, kRefreshHz / frameRateCap(c.mode));
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < (c.picture == Picture::Static ? 1 : kDistinctPictures); ++i)
        pictures.push_back(os::sim::renderTestPicture(c.width, c.height, static_cast<uint64_t>(i * step), kLabel,
                                                      c.picture == Picture::Full));
    return pictures;
}

// Converts and codes the pictures in turn for about seconds (one group of
// pictures at least), as fast as it can; threads 0: as the engine sets up.
std::optional<CodingRun> codePictures(const Config& c, const std::vector<std::vector<uint8_t>>& pictures,
                                      double secondsToRun, int threads) {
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
    const auto until = t0 + seconds(secondsToRun);
    const double cpu0 = processCpuSeconds();
    bool ok = true;
    while (run.frames < 120 || (Clock::now() < until && run.frames < 100000)) {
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

// The baseline's runs added up over the case.
struct Baseline {
    int threads = 1;  // the encoder's slice threads, as the engine sets them up
    CodingRun sliced, single;
    double stolen = 0;  // CPU seconds stolen during the runs
    bool failed = false;

    void add(CodingRun& to, const std::optional<CodingRun>& run) {
        if (!run) {
            failed = true;
            return;
        }
        to.frames += run->frames, to.bytes += run->bytes, to.seconds += run->seconds, to.cpu += run->cpu;
    }
    double fps() const { return sliced.seconds > 0 ? static_cast<double>(sliced.frames) / sliced.seconds : 0; }
    double oneThreadFps() const { return single.seconds > 0 ? static_cast<double>(single.frames) / single.seconds : 0; }
    double bytesPerFrame() const {
        return sliced.frames > 0 ? static_cast<double>(sliced.bytes) / static_cast<double>(sliced.frames) : 0;
    }
    double cpuMsPerFrame() const {
        return sliced.frames > 0 ? sliced.cpu * 1000 / static_cast<double>(sliced.frames) : 0;
    }
    bool ok() const { return !failed && sliced.frames > 0; }
};

// ---- the pipeline ----

// CPU time of each thread of a process in seconds, by thread id, with its name.
struct ThreadCpu {
    std::string name;
    double seconds = 0;
};
using ProcessCpu = std::map<std::string, ThreadCpu>;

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

// What each thread spent between two readings, added to into; threads that
// ended meanwhile are lost.
void addSpent(const ProcessCpu& before, const ProcessCpu& after, std::map<std::string, ThreadCpu>& into) {
    for (const auto& [tid, t] : after) {
        const auto b = before.find(tid);
        ThreadCpu& sum = into[t.name + " (" + tid + ")"];
        sum.name = t.name + " (" + tid + ")";
        sum.seconds += t.seconds - (b == before.end() ? 0 : b->second.seconds);
    }
}

struct Arrival {
    Micros at;
    int64_t bytes;
    std::optional<uint64_t> counter;
    std::optional<int> worst;
};

// When the screen's stream handed frame `frame` to the engine.
struct StreamSample {
    uint64_t frame;
    Micros at;
};

struct Pipeline {
    bool ok = false;
    std::string why;
    double measuredSeconds = 0;
    size_t frames = 0;
    int64_t bytes = 0;
    double engineCpu = 0, deviceCpu = 0;  // CPU seconds in the measured parts
    double stolen = 0;                    // CPU seconds stolen in the measured parts
    std::vector<double> latencies;        // ms
    uint64_t torn = 0, checked = 0, repeated = 0, skipped = 0;
    std::optional<double> firstFrameMs;  // the engine's first session
    std::vector<double> laterFirstFrameMs;
    double ownPeakMiB = 0, ownIdleMiB = 0, ownAfterMiB = 0, processPeakMiB = 0;
    std::optional<double> ownAfterFirstMiB;    // after the first session, against the last
    std::map<std::string, ThreadCpu> threads;  // CPU seconds in the measured parts

    double fps() const { return measuredSeconds > 0 ? static_cast<double>(frames) / measuredSeconds : 0; }
    double cpuMsPerFrame() const { return frames > 0 ? engineCpu * 1000 / static_cast<double>(frames) : 0; }
};

class PipelineRun {
public:
    PipelineRun(const Config& c, Pipeline& p) : c_(c), p_(p) {}
    ~PipelineRun() { stopHost(); }

    bool startHost() {
        const std::string screen = "screen=" + std::to_string(c_.width) + "x" + std::to_string(c_.height) +
                                   " scale=" + std::to_string(c_.scale) + " picture=" + pictureName(c_.picture) +
                                   " label=" + kLabel;
        host_ = std::make_unique<ChildProcess>(ENGINE_HOST_PATH,
                                               std::vector<std::string>{"--auto-connect", "1234", "--screen-mode",
                                                                        std::to_string(c_.mode), "--sim", screen},
                                               env());
        for (const char* expected : {"startup result=0", "settings result=0", "ready"}) {
            if (host_->readLine(std::chrono::seconds(20)) != std::string(expected))
                return fail(std::string("engine-host did not say ") + expected);
        }
        if (!readPictureClock()) return fail("engine-host gave no picture clock");
        // Idle: the engine up, nothing watched yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!settledOwnMemory(p_.ownIdleMiB)) return fail("engine-host told nothing of its screens' memory");
        return true;
    }

    // One session of the device: measured for measureSeconds after its warm-up.
    bool session(double measureSeconds) {
        if (!startDevice()) return false;
        const auto first = nextFrame(std::chrono::seconds(20));
        if (!first) return fail("no frame came" + (lastProblem_.empty() ? "" : ": " + lastProblem_));
        const double firstMs = static_cast<double>(first->at - probeAt_.value_or(launchedAt_)) / 1e3;
        if (!p_.firstFrameMs)
            p_.firstFrameMs = firstMs;
        else
            p_.laterFirstFrameMs.push_back(firstMs);
        if (c_.picture == Picture::Static) {
            if (!waitForHold()) return false;
        } else {
            const auto warm = Clock::now() + seconds(kSessionWarmupSeconds);
            while (Clock::now() < warm && nextFrame(std::chrono::seconds(5))) {
            }
        }
        measure(measureSeconds);
        stopDevice();
        if (!settledOwnMemory(p_.ownAfterMiB)) return fail("engine-host told nothing of its screens' memory");
        if (!p_.ownAfterFirstMiB) p_.ownAfterFirstMiB = p_.ownAfterMiB;
        return p_.why.empty();
    }

    void finish() {
        p_.processPeakMiB = static_cast<double>(statusKiB(host_->pid(), "VmHWM:")) / 1024;
        p_.ok = p_.why.empty();
    }

private:
    bool fail(const std::string& why) {
        if (p_.why.empty()) p_.why = why;
        return false;
    }

    std::vector<std::string> env() const {
        return {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                "XDG_CONFIG_HOME=" + (home_ / "config").string()};
    }

    void stopHost() {
        if (device_) stopDevice();
        if (!host_) return;
        host_->send("quit");
        host_->readUntil("cleanup result=", std::chrono::seconds(20));
        host_->wait();
        host_.reset();
    }

    bool startDevice() {
        std::vector<std::string> args{"--code=1234", "--frame-lines", std::string("--check-picture=") + kLabel};
        if (c_.picture == Picture::Full) args.push_back("--full-motion");
        // The device asks for the screen mode too; its request decides.
        const std::string resolution =
            "resolution=" + std::to_string(c_.width) + "x" + std::to_string(c_.height) + ":" + std::to_string(c_.mode);
        for (const std::string& step : std::vector<std::string>{"probe", "connect", "describe", "confirm", resolution,
                                                                "start", "wait", "stop", "disconnect"})
            args.push_back(step);
        probeAt_.reset();
        ended_ = false;
        arrivals_ = 0;
        launchedAt_ = nowMicros();
        device_ = std::make_unique<ChildProcess>(DEVICE_SIM_PATH, args, env());
        if (!device_->started()) return fail("device-sim did not start");
        return true;
    }

    void stopDevice() {
        device_->signal(SIGTERM);
        for (int i = 0; i < 1000000 && device_->readLine(std::chrono::seconds(10)); ++i) {
        }
        device_->wait();
        device_.reset();
    }

    // The screen's refresh period: "picture display=ID frame=N period-ns=P".
    bool readPictureClock() {
        host_->send("picture-clock");
        const auto line = host_->readUntil("picture ", std::chrono::seconds(5));
        static const std::regex form(R"(^picture display=\d+ frame=\d+ period-ns=(\d+)$)");
        std::smatch m;
        if (!line || !std::regex_match(*line, m, form)) return false;
        periodNs_ = std::stoll(m[1]);
        return periodNs_ > 0;
    }

    // When the stream last handed a frame to the engine ("stream display=ID
    // frame=N at=US"), and what the simulated screens hold ("memory
    // sim-pixels=N"); the engine's own memory from both.
    void sampleHost() {
        lastHostSample_ = Clock::now();
        host_->send("picture-clock");
        static const std::regex stream(R"(^stream display=\d+ frame=(\d+) at=(\d+)$)");
        // The memory line comes after the clock's, whether or not a stream ran yet.
        const auto pixels = simPixelBytes([&](const std::string& line) {
            std::smatch m;
            if (std::regex_match(line, m, stream)) samples_.push_back({std::stoull(m[1]), std::stoll(m[2])});
        });
        // No stream starts or stops in the middle of a session: one count serves.
        if (pixels) {
            simPixels_ = *pixels;
            p_.ownPeakMiB = std::max(p_.ownPeakMiB, (static_cast<double>(statusKiB(host_->pid(), "RssAnon:")) * 1024 -
                                                     static_cast<double>(*pixels)) /
                                                        (1024 * 1024));
        }
    }

    // What the simulated screens hold; the lines before the answer go to seen.
    std::optional<uint64_t> simPixelBytes(const std::function<void(const std::string&)>& seen = nullptr) {
        host_->send("memory");
        static const std::regex form(R"(^memory sim-pixels=(\d+)$)");
        for (int i = 0; i < 1000; ++i) {
            const auto line = host_->readLine(std::chrono::seconds(5));
            if (!line) return std::nullopt;
            std::smatch m;
            if (std::regex_match(*line, m, form)) return std::stoull(m[1]);
            if (seen) seen(*line);
        }
        return std::nullopt;
    }

    // The engine's own memory now: the process's memory, read twice between
    // three counts of what the simulated Mac holds; nothing when they differ
    // (a stream's surface or a still image came or went meanwhile, which an
    // image that lives between two counts shows in the two readings).
    std::optional<double> ownMemoryNow() {
        const auto first = simPixelBytes();
        const long long kib1 = statusKiB(host_->pid(), "RssAnon:");
        const auto second = simPixelBytes();
        const long long kib2 = statusKiB(host_->pid(), "RssAnon:");
        const auto third = simPixelBytes();
        if (!first || !second || !third || *first != *second || *second != *third || std::abs(kib1 - kib2) > 1024)
            return std::nullopt;
        simPixels_ = *third;
        return (static_cast<double>(std::min(kib1, kib2)) * 1024 - static_cast<double>(*third)) / (1024 * 1024);
    }
    void sampleOwnMemory() {
        lastMemorySample_ = Clock::now();
        if (const auto own = ownMemoryNow()) p_.ownPeakMiB = std::max(p_.ownPeakMiB, *own);
    }

    // The engine's own memory once the display thread has let go of the
    // session's (its stream's surface is gone) and it came back to its idle
    // level or stopped changing for half a second: at most five seconds.
    bool settledOwnMemory(double& out) {
        std::optional<double> steadySince;
        int steady = 0;
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto now = ownMemoryNow();
            if (!now) continue;
            const bool idle = !idleSimPixels_;
            if (idle) idleSimPixels_ = simPixels_;
            p_.ownPeakMiB = std::max(p_.ownPeakMiB, *now);
            out = *now;
            if (simPixels_ > *idleSimPixels_) continue;
            if (!idle && *now <= p_.ownIdleMiB * 1.1) return true;
            steady = steadySince && std::abs(*now - *steadySince) < 0.05 ? steady + 1 : 0;
            if (!steady) steadySince = *now;
            if (steady >= 5) return true;
        }
        return steadySince.has_value();
    }

    std::optional<Arrival> nextFrame(std::chrono::milliseconds limit) {
        static const std::regex form(
            R"(^frame n=\d+ bytes=(\d+) key=\d(?: size=\d+x\d+)?(?: counter=(\d+))?(?: worst=(\d+))? queue=\d+ at=(\d+))");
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
            Arrival a{std::stoll(m[4]), std::stoll(m[1]), std::nullopt, std::nullopt};
            if (m[2].matched) a.counter = std::stoull(m[2]);
            if (m[3].matched) a.worst = std::stoi(m[3]);
            // While the session starts, its first pictures come with still images.
            if (arrivals_++ < 60 && Clock::now() - lastMemorySample_ >= std::chrono::milliseconds(20))
                sampleOwnMemory();
            return a;
        }
        return std::nullopt;
    }

    // A static screen holds once the frames stop coming for more than a second.
    bool waitForHold() {
        // Four groups of 120 pictures and 170 unchanged ones, with room to spare:
        // a still screen is taken at 30 pictures a second at most.
        const int cap = frameRateCap(c_.mode);
        const auto limit = Clock::now() + std::chrono::milliseconds(1000 * (4 * 120 + 170) / std::min(cap, 30) + 20000);
        while (Clock::now() < limit) {
            if (!nextFrame(std::chrono::milliseconds(1200))) {
                if (!ended_) return true;
                return fail("the device ended" + (lastProblem_.empty() ? "" : ": " + lastProblem_));
            }
        }
        return fail("change detection never held");
    }

    // Frame N was handed over (N - N0) refreshes after the latest sample's frame N0.
    std::optional<double> latencyMs(const Arrival& a) const {
        if (!a.counter) return std::nullopt;
        const StreamSample* base = nullptr;
        for (const StreamSample& s : samples_)
            if (s.frame <= *a.counter && (!base || s.frame >= base->frame)) base = &s;
        if (!base) return std::nullopt;
        const double delivered = static_cast<double>(base->at) +
                                 static_cast<double>(*a.counter - base->frame) * static_cast<double>(periodNs_) / 1e3;
        return (static_cast<double>(a.at) - delivered) / 1e3;
    }

    void measure(double measureSeconds) {
        const pid_t pid = host_->pid();
        samples_.clear();
        sampleHost();
        const Micros from = nowMicros();
        const ProcessCpu cpu0 = processCpu(pid), device0 = processCpu(device_->pid());
        const double stolen0 = stolenSeconds();
        std::vector<Arrival> frames;
        const auto end = Clock::now() + seconds(measureSeconds);
        while (Clock::now() < end) {
            if (Clock::now() - lastHostSample_ >= kHostSampleInterval) sampleHost();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(end, lastHostSample_ + kHostSampleInterval) - Clock::now());
            if (auto a = nextFrame(std::max(left, std::chrono::milliseconds(1))); a && a->at >= from)
                frames.push_back(*a);
            else if (!a && ended_) {
                fail("the device ended" + (lastProblem_.empty() ? "" : ": " + lastProblem_));
                break;
            }
        }
        const ProcessCpu cpu1 = processCpu(pid), device1 = processCpu(device_->pid());
        p_.stolen += stolenSeconds() - stolen0;
        sampleHost();
        p_.measuredSeconds += static_cast<double>(nowMicros() - from) / 1e6;
        std::map<std::string, ThreadCpu> spent, deviceSpent;
        addSpent(cpu0, cpu1, spent);
        addSpent(device0, device1, deviceSpent);
        for (const auto& [name, t] : spent) {
            p_.threads[name].name = name;
            p_.threads[name].seconds += t.seconds;
            if (name.rfind(kSimScreenThread, 0) != 0) p_.engineCpu += t.seconds;
        }
        // The device decodes every frame; when it cannot keep up, the engine's writes wait for it.
        for (const auto& [name, t] : deviceSpent) p_.deviceCpu += t.seconds;
        p_.frames += frames.size();
        // Frames of the screen's picture: one sent again, or one never sent.
        const uint64_t step = static_cast<uint64_t>(std::max(1, kRefreshHz / frameRateCap(c_.mode)));
        std::optional<uint64_t> previous;
        for (const auto& a : frames) {
            p_.bytes += a.bytes;
            if (a.worst) {
                ++p_.checked;
                if (*a.worst > kTornBlockDifference) ++p_.torn;
            }
            if (c_.picture != Picture::Static && a.counter && previous) {
                if (*a.counter == *previous) ++p_.repeated;
                if (*a.counter > *previous + step) p_.skipped += *a.counter - *previous - step;
            }
            if (a.counter) previous = a.counter;
            if (c_.picture != Picture::Static)
                if (const auto l = latencyMs(a)) p_.latencies.push_back(*l);
        }
    }

    Config c_;
    Pipeline& p_;
    TempDir home_;
    std::unique_ptr<ChildProcess> host_, device_;
    int64_t periodNs_ = 0;
    std::vector<StreamSample> samples_;
    Clock::time_point lastHostSample_{}, lastMemorySample_{};
    uint64_t simPixels_ = 0;
    std::optional<uint64_t> idleSimPixels_;  // before the first session
    Micros launchedAt_ = 0;
    std::optional<Micros> probeAt_;
    uint64_t arrivals_ = 0;
    std::string lastProblem_;
    bool ended_ = false;  // the device's output ended
};

// ---- the table ----

void printHeader() {
    std::printf(
        "%-10s %4s %-6s | %6s %8s %7s %6s %6s | %5s %5s %5s | %5s %5s | %6s %6s %6s %6s | %3s %7s %7s %8s | %5s\n",
        "size", "mode", "pic", "fps", "cpu ms/f", "bytes/f", "lat50", "lat99", "torn", "twice", "left", "first",
        "again", "own", "idle", "after", "proc", "thr", "b.fps", "b1.fps", "b.cpu ms", "fps/b");
    std::printf("%-22s | %-37s | %-17s | %-11s | %-27s | %-28s |\n", "", "engine + device on loopback (lat: ms)",
                "frames", "first (ms)", "MiB: own, idle, after, proc", "conversion + coding alone");
}

void printRow(const Config& c, const Pipeline& p, const Baseline& b, double window) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    if (!p.ok || (c.picture != Picture::Static && !b.ok())) {
        std::printf("%-10s %4d %-6s | failed: %s\n", size.c_str(), c.mode, pictureName(c.picture),
                    !p.ok ? p.why.c_str() : "baseline encoder");
        std::fflush(stdout);
        return;
    }
    const double again = percentile(p.laterFirstFrameMs, 0.5);
    if (c.picture == Picture::Static) {
        std::printf(
            "%-10s %4d %-6s | %6.2f fps, %5.2f%% of one core (%.0f s)        | %5s %5s %5s | %5.0f %5.0f | "
            "%6.1f %6.2f %6.2f %6.1f |\n",
            size.c_str(), c.mode, "static", p.fps(), 100 * p.engineCpu / p.measuredSeconds, p.measuredSeconds, "", "",
            "", p.firstFrameMs.value_or(0), again, p.ownPeakMiB, p.ownIdleMiB, p.ownAfterMiB, p.processPeakMiB);
    } else {
        const double capped = std::min(b.fps(), static_cast<double>(frameRateCap(c.mode)));
        std::printf(
            "%-10s %4d %-6s | %6.1f %8.2f %7.0f %6.1f %6.1f | %5llu %5llu %5llu | %5.0f %5.0f | %6.1f %6.2f %6.2f "
            "%6.1f | %3d %7.1f %7.1f %8.2f | %5.2f\n",
            size.c_str(), c.mode, pictureName(c.picture), p.fps(), p.cpuMsPerFrame(),
            p.frames ? static_cast<double>(p.bytes) / static_cast<double>(p.frames) : 0, percentile(p.latencies, 0.5),
            percentile(p.latencies, 0.99), static_cast<unsigned long long>(p.torn),
            static_cast<unsigned long long>(p.repeated), static_cast<unsigned long long>(p.skipped),
            p.firstFrameMs.value_or(0), again, p.ownPeakMiB, p.ownIdleMiB, p.ownAfterMiB, p.processPeakMiB, b.threads,
            b.fps(), b.oneThreadFps(), b.cpuMsPerFrame(), capped > 0 ? p.fps() / capped : 0);
        std::printf(
            "    %zu frames in %.1f s of %.0f s asked, %llu checked against the test picture; own MiB after "
            "the first session %.1f; baseline %.1f bytes/f, %.1f ms a frame",
            p.frames, p.measuredSeconds, window, static_cast<unsigned long long>(p.checked),
            p.ownAfterFirstMiB.value_or(0), b.bytesPerFrame(), b.fps() > 0 ? 1000 / b.fps() : 0);
        if (b.threads > 1 && b.single.frames > 0)
            std::printf(", with %d threads %+.1f%% bytes of one thread's", b.threads,
                        100 * (b.bytesPerFrame() /
                                   (static_cast<double>(b.single.bytes) / static_cast<double>(b.single.frames)) -
                               1));
        if (const double baselineSeconds = b.sliced.seconds + b.single.seconds;
            p.measuredSeconds > 0 && baselineSeconds > 0)
            std::printf("; cores stolen by the host: %.2f in the pipeline's windows, %.2f in the baseline's",
                        p.stolen / p.measuredSeconds, b.stolen / baselineSeconds);
        std::printf("\n");
    }
    std::fflush(stdout);
}

void printThreads(const Pipeline& p) {
    if (p.measuredSeconds <= 0) return;
    std::printf("    device-sim, all threads        %6.1f%% of a core\n", 100 * p.deviceCpu / p.measuredSeconds);
    std::vector<ThreadCpu> threads;
    for (const auto& [name, t] : p.threads) threads.push_back(t);
    std::sort(threads.begin(), threads.end(),
              [](const ThreadCpu& a, const ThreadCpu& b) { return a.seconds > b.seconds; });
    for (size_t i = 0; i < threads.size() && i < 8; ++i) {
        const ThreadCpu& t = threads[i];
        if (t.seconds * 1000 < 1) break;
        std::printf("    %-28s %6.1f%% of a core", t.name.c_str(), 100 * t.seconds / p.measuredSeconds);
        if (p.frames > 0) std::printf(", %6.2f ms per frame", t.seconds * 1000 / static_cast<double>(p.frames));
        std::printf("\n");
    }
    std::fflush(stdout);
}

struct Selection {
    std::vector<std::pair<int, int>> sizes = {{1280, 800}, {1920, 1080}, {2560, 1600}, {2880, 1800}};
    std::vector<int> modes = {1, 2, 3};
    std::vector<Picture> pictures = {Picture::Moving, Picture::Full, Picture::Static};
    double window = 10;  // seconds of the pipeline measured per case
    double sessionSeconds = 5;
    bool threads = false;                // also the busiest threads of each case
    bool quick = false, chosen = false;  // chosen: a size, mode or picture was asked for

    // Without a choice: mode 3 at every size, full motion at 1920x1080 and
    // 2880x1800, the other modes at 1920x1080 and a static 1920x1080 screen;
    // --quick keeps 1920x1080 and 2880x1800 of those, modes 1 and 2 left out.
    std::vector<Config> cases() const {
        std::vector<Config> out;
        for (const auto& [w, h] : sizes)
            for (const int mode : modes)
                for (const Picture picture : pictures) {
                    const bool large = w == 1920 || w == 2880;
                    bool taken = mode == 3 ? picture == Picture::Moving || (large && picture == Picture::Full) ||
                                                 (w == 1920 && picture == Picture::Static)
                                           : w == 1920 && picture == Picture::Moving;
                    if (quick) taken = taken && large && mode == 3;
                    // The largest size is a HiDPI screen, as the Macs that have it.
                    if (chosen || taken) out.push_back({w, h, w >= 2880 ? 2 : 1, mode, picture});
                }
        return out;
    }
};

bool parseArgs(int argc, char** argv, Selection& s) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--quick") {
            s.quick = true;
        } else if (a == "--long") {
            s.window = 60, s.sessionSeconds = 10;
        } else if (a == "--seconds" && hasValue) {
            const double v = std::atof(argv[++i]);
            // Rare events need a window of some length to be seen at all.
            if (v < 10 || v > 3600) return false;
            s.window = v;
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
            if (v != "moving" && v != "full" && v != "static") return false;
            s.pictures = {v == "moving" ? Picture::Moving : v == "full" ? Picture::Full : Picture::Static};
            s.chosen = true;
        } else {
            return false;
        }
    }
    return true;
}

// One case: sessions of the device taking turns with the baseline's runs.
void runCase(const Config& c, const Selection& s) {
    Pipeline p;
    Baseline b;
    b.threads = NuvariCore_Display_EncoderThreads(c.width, c.height);
    const auto pictures = capturedPictures(c);
    {
        PipelineRun run(c, p);
        if (run.startHost()) {
            if (c.picture == Picture::Static) {
                // Change detection takes long to hold: one session, measured whole.
                run.session(s.window);
            } else {
                const int sessions = std::max(1, static_cast<int>(s.window / s.sessionSeconds + 0.5));
                const double each = s.window / sessions;
                for (int i = 0; i < sessions && run.session(each); ++i) {
                    const double stolen0 = stolenSeconds();
                    b.add(b.sliced, codePictures(c, pictures, each * 2 / 3, 0));
                    b.add(b.single, codePictures(c, pictures, each / 3, 1));
                    b.stolen += stolenSeconds() - stolen0;
                }
            }
            run.finish();
        }
    }
    printRow(c, p, b, s.window);
    if (s.threads) printThreads(p);
}

}  // namespace

int main(int argc, char** argv) {
    Selection selection;
    if (!parseArgs(argc, argv, selection)) {
        std::fprintf(stderr,
                     "usage: display_pipeline_bench [--quick | --long] [--seconds S (10 at least)] [--threads] "
                     "[--size WxH] [--mode 1|2|3] [--picture moving|full|static]\n");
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
    for (const Config& c : selection.cases()) runCase(c, selection);
    std::printf("load average after: %s\n", firstLine("/proc/loadavg").c_str());
    return 0;
}
