/*
 * Keeps a Mac's audio hardware in memory: a list of devices, input units that deliver generated
 * tones, and output units whose samples are recorded per device. A unit is given a device, a
 * format and a callback and is then started; a paced thread runs the callback once a period, where
 * input code pulls samples through render and output code fills a buffer that is then recorded.
 * One mutex guards devices, counts, ordered failures and listeners, and it is released before a
 * unit's thread is joined, because the cycles take it too. Changes of the default output are
 * counted and passed to listeners on a separate thread.
 */
#include "sim_audio.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <sstream>

#include "../machine.h"

namespace os::sim {
namespace {

constexpr size_t kPlayedSeconds = 10;

// The system's own threads never take the process's signals: a program that
// waits for them in one thread (blocking them before it starts others) must
// get them even when the simulated Mac was made first.
template <typename F>
std::thread systemThread(F&& body) {
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits the signal mask of the thread that makes it, so everything is blocked
    // before std::thread runs and the caller's own mask is put back afterwards. Blocking inside
    // the body instead would leave a moment in which the new thread could take a signal.
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread t(std::forward<F>(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return t;
}

// Runs a cycle every period on the machine's clock until stopped. Cycles that
// fell behind (a manual clock moved far ahead) are run back to back.
class PacedThread {
public:
    ~PacedThread() { stop(); }

    // Ends an earlier run first, so no thread reads stopping_ when it is cleared here. The first
    // cycle comes one period after the start, not at once.
    void start(Clock::Duration period, std::function<void()> cycle) {
        stop();
        stopping_ = false;
        thread_ = systemThread([this, period, cycle = std::move(cycle)] {
            Clock& clock = machine().clock();
            const auto start = clock.now();
            uint64_t n = 0;
            std::unique_lock<std::mutex> l(mutex_);
            while (!stopping_) {
                // Each due time is counted from the start rather than from the last cycle, so
                // delays don't add up. With a 10 ms period, a first cycle that runs from 10 to 35
                // ms is followed at once by those due at 20 and 30 ms, and then the thread waits
                // for 40 ms.
                if (clock.waitUntil(l, wake_, start + period * static_cast<int64_t>(n + 1), [&] { return stopping_; }))
                    break;
                ++n;
                // The cycle runs without the lock so that stop() can set stopping_ meanwhile; the
                // loop sees it when the cycle returns.
                l.unlock();
                cycle();
                l.lock();
            }
        });
    }

    // Waits for a cycle in progress, so once this returns no further cycle runs. For the same
    // reason it must not be called from within the cycle, which would be a thread joining itself,
    // nor with a lock held that the cycle needs.
    void stop() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// The time one cycle's frames last at the given rate: if a cycle had 480 frames, 48000 Hz would
// give 10 ms. A rate of zero or less falls back to the standard rate instead of dividing by it.
Clock::Duration cyclePeriod(double sampleRate) {
    const double seconds = SimAudio::kFramesPerCycle / (sampleRate > 0 ? sampleRate : SimAudio::kSampleRate);
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

// Reads a type, a channel count and a rate, such as "float32 2 48000". Up to 8 channels and rates
// from 1000 to 384000 are taken, and a further word after the rate makes the text invalid. format
// is written only on success.
bool parseFormat(const std::string& text, AudioStreamFormat& format) {
    std::istringstream in(text);
    std::string type;
    uint32_t channels = 0;
    double rate = 0;
    if (!(in >> type >> channels >> rate) || channels == 0 || channels > 8 || rate < 1000 || rate > 384000) return false;
    std::string rest;
    if (in >> rest) return false;
    if (type == "float32")
        format = floatPcmFormat(rate, channels);
    else if (type == "int16")
        format = int16PcmFormat(rate, channels);
    else
        return false;
    return true;
}

}  // namespace

// --- units ---

// What both kinds of unit share: the device and format they are set to, the
// running state with the counts the tests read, and the paced thread that runs
// the unit's cycle.
class SimUnitCore {
public:
    SimUnitCore(SimAudio& audio, AudioScope scope) : audio_(audio), scope_(scope) {}
    ~SimUnitCore() {
        // The thread is stopped before the lock is taken, since a cycle waiting for audio_.mutex_
        // could otherwise never finish and the join would hang.
        thread_.stop();
        std::lock_guard<std::mutex> g(audio_.mutex_);
        // A unit can still count as running here, when it was never stopped or its stop was made
        // to fail. The live count undoes the increment made when the unit was created.
        if (running_) --runningCount();
        --liveCount();
    }

    // What the system checks of a unit's set-up steps: only their failures.
    AudioStatus setUpStep(SimAudioCall call) {
        std::lock_guard<std::mutex> g(audio_.mutex_);
        return audio_.injected(call);
    }
    AudioStatus setCurrentDevice(AudioDeviceId device) {
        std::lock_guard<std::mutex> g(audio_.mutex_);
        if (auto s = audio_.injected(SimAudioCall::UnitSetDevice)) return s;
        auto* d = audio_.find(device);
        // The device must have a stream in the unit's direction. start() checks this again, as the
        // device may be removed in between.
        if (!d || !serves(*d)) return kAudioHardwareBadDeviceError;
        device_ = device;
        return kAudioOk;
    }
    AudioStatus setStreamFormat(const AudioStreamFormat& format) {
        std::lock_guard<std::mutex> g(audio_.mutex_);
        if (auto s = audio_.injected(SimAudioCall::UnitSetFormat)) return s;
        // Only the kind of format is checked here; whether it matches the device is decided in
        // start(), so format and device can be set in either order.
        if (format.formatId != kAudioFormatLinearPCM || format.bytesPerFrame == 0) return kAudioDeviceUnsupportedFormatError;
        format_ = format;
        return kAudioOk;
    }
    template <typename Callback>
    AudioStatus setCallback(Callback& slot, Callback callback) {
        std::lock_guard<std::mutex> g(audio_.mutex_);
        if (auto s = audio_.injected(SimAudioCall::UnitSetCallback)) return s;
        // The cycle reads the callback without a lock, so it may change only while no thread runs.
        // stop() clears running_ after the join, which keeps this true while the last cycle
        // finishes.
        if (running_) return kAudioParameterError;
        slot = std::move(callback);
        return kAudioOk;
    }
    // prepare runs under the lock with the device's format once every check
    // passed; cycle then runs on the unit's thread each period.
    template <typename Callback>
    AudioStatus start(const Callback& callback, const std::function<void(const AudioStreamFormat&)>& prepare,
                      std::function<void()> cycle) {
        Clock::Duration period;
        {
            std::lock_guard<std::mutex> g(audio_.mutex_);
            if (auto s = audio_.injected(SimAudioCall::UnitStart)) return s;
            // Starting a running unit succeeds and changes nothing; the given cycle is dropped.
            if (running_) return kAudioOk;
            auto* d = audio_.find(device_);
            if (!d || !serves(*d)) return kAudioHardwareBadDeviceError;
            if (!callback) return kAudioParameterError;
            // The unit converts nothing: it takes or delivers the device's own samples.
            const AudioStreamFormat& deviceFormat = scope_ == AudioScope::Input ? d->inputFormat : d->outputFormat;
            if (!(format_ == deviceFormat)) return kAudioDeviceUnsupportedFormatError;
            period = cyclePeriod(deviceFormat.sampleRate);
            if (prepare) prepare(deviceFormat);
            // The state and the count change under the same lock as the checks, so a refused start
            // leaves both untouched.
            running_ = true;
            ++runningCount();
        }
        // Started after the lock is released, because PacedThread::start joins any earlier thread,
        // whose cycle might need that lock.
        thread_.start(period, std::move(cycle));
        return kAudioOk;
    }
    AudioStatus stop() {
        {
            std::lock_guard<std::mutex> g(audio_.mutex_);
            if (!running_) return kAudioOk;
            // An ordered failure leaves the unit running, with its thread and count as they were.
            if (auto s = audio_.injected(SimAudioCall::UnitStop)) return s;
        }
        // Joined without the lock, so that a cycle inside inputCycle or recordPlayed can finish.
        // Only then does the unit stop counting as running.
        thread_.stop();
        std::lock_guard<std::mutex> g(audio_.mutex_);
        running_ = false;
        --runningCount();
        return kAudioOk;
    }

    AudioStatus inputCycle(uint32_t frames, uint64_t position, AudioBufferList& buffers) {
        return audio_.inputCycle(device_, frames, position, buffers);
    }
    void recordPlayed(const AudioBufferList& buffers) { audio_.recordPlayed(device_, buffers); }

private:
    bool serves(const SimAudio::Device& d) const { return scope_ == AudioScope::Input ? d.hasInput : d.hasOutput; }
    // This and runningCount() pick counters that live in SimAudio and are shared by all units of
    // one direction, so the caller must hold audio_.mutex_.
    int& liveCount() { return scope_ == AudioScope::Input ? audio_.liveInputUnits_ : audio_.liveOutputUnits_; }
    int& runningCount() { return scope_ == AudioScope::Input ? audio_.runningInputUnits_ : audio_.runningOutputUnits_; }

    SimAudio& audio_;
    const AudioScope scope_;
    AudioDeviceId device_ = 0;
    AudioStreamFormat format_;
    bool running_ = false;
    PacedThread thread_;
};

namespace {

class SimInputUnit final : public AudioInputUnit {
public:
    explicit SimInputUnit(SimAudio& audio) : core_(audio, AudioScope::Input) {}

    AudioStatus initialize() override { return core_.setUpStep(SimAudioCall::UnitInitialize); }
    // The on/off argument has no effect: the direction is fixed when the unit is made, and this
    // step only reports a failure ordered for that scope.
    AudioStatus enableIO(AudioScope scope, bool) override {
        return core_.setUpStep(scope == AudioScope::Input ? SimAudioCall::UnitEnableInput : SimAudioCall::UnitEnableOutput);
    }
    AudioStatus setCurrentDevice(AudioDeviceId device) override { return core_.setCurrentDevice(device); }
    AudioStatus setStreamFormat(const AudioStreamFormat& format) override { return core_.setStreamFormat(format); }
    AudioStatus setInputCallback(InputCallback callback) override {
        return core_.setCallback(callback_, std::move(callback));
    }
    AudioStatus start() override {
        // The callback gets just the number of frames that are ready; it fetches the samples
        // itself by calling render.
        return core_.start(callback_, nullptr, [this] { callback_(SimAudio::kFramesPerCycle); });
    }
    AudioStatus stop() override { return core_.stop(); }
    AudioStatus render(uint32_t frameCount, AudioBufferList& buffers) override {
        const AudioStatus s = core_.inputCycle(frameCount, position_, buffers);
        // A failed render doesn't advance the position, so the next good one continues the tone
        // where the last good one ended. The position is also kept across a stop and a new start.
        if (s == kAudioOk) position_ += frameCount;
        return s;
    }

private:
    InputCallback callback_;
    uint64_t position_ = 0;  // frames delivered, so the tones run on without a jump
    SimUnitCore core_;       // last: it stops the thread before the callback goes
};

class SimOutputUnit final : public AudioOutputUnit {
public:
    explicit SimOutputUnit(SimAudio& audio) : core_(audio, AudioScope::Output) {}

    AudioStatus setCurrentDevice(AudioDeviceId device) override { return core_.setCurrentDevice(device); }
    AudioStatus setStreamFormat(const AudioStreamFormat& format) override { return core_.setStreamFormat(format); }
    AudioStatus setRenderCallback(RenderCallback callback) override {
        return core_.setCallback(callback_, std::move(callback));
    }
    AudioStatus start() override {
        const auto prepare = [this](const AudioStreamFormat& format) {
            // One interleaved buffer for a whole cycle, built once per start from the device's
            // format and reused by each cycle.
            buffers_ = AudioBufferList::forLayout(
                {AudioBufferLayout{format.channelsPerFrame, SimAudio::kFramesPerCycle * format.bytesPerFrame}});
        };
        return core_.start(callback_, prepare, [this] {
            for (auto& b : buffers_.buffers) {
                // The callback may have shortened byteSize in the last cycle, so the full size is
                // restored. Clearing the data means that whatever the callback doesn't write is
                // heard as silence, not as the previous cycle's sound.
                b.byteSize = static_cast<uint32_t>(b.data.size());
                std::fill(b.data.begin(), b.data.end(), 0);
            }
            // What a failing callback left in the buffer is not recorded, so such a cycle adds
            // nothing to the played samples.
            if (callback_(SimAudio::kFramesPerCycle, buffers_) == kAudioOk) core_.recordPlayed(buffers_);
        });
    }
    AudioStatus stop() override { return core_.stop(); }

private:
    RenderCallback callback_;
    AudioBufferList buffers_;
    SimUnitCore core_;  // last: it stops the thread before the callback and buffers go
};

}  // namespace

// --- the hardware ---

SimAudio::SimAudio() {
    // The devices are set up before the notification thread exists, so it finds a complete state
    // from its first look.
    reset();
    notificationThread_ = systemThread([this] { notificationLoop(); });
}

// Listener calls in progress are waited for, while notices not yet begun are dropped. Units refer
// back to this object and lock its mutex when they are destroyed, so they must be gone before it.
SimAudio::~SimAudio() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
    }
    noticeChanged_.notify_all();
    if (notificationThread_.joinable()) notificationThread_.join();
}

// The error ordered for a call by failCall, or kAudioOk. The caller holds mutex_. Hardware calls
// ask this before checking their arguments, so an ordered failure wins over, say, an unknown
// device.
AudioStatus SimAudio::injected(SimAudioCall call) {
    for (const auto& [c, status] : failures_)
        if (c == call) return status;
    return kAudioOk;
}

// The caller holds mutex_, and the pointer is good only while devices_ isn't changed. An id of 0
// means no device and finds none, because ids are given out from 40.
SimAudio::Device* SimAudio::find(AudioDeviceId id) {
    for (auto& d : devices_)
        if (d.id == id) return &d;
    return nullptr;
}

// Names needn't be unique, as adding and renaming don't check for duplicates; the earliest device
// with the name is found.
SimAudio::Device* SimAudio::find(const std::string& name) {
    for (auto& d : devices_)
        if (d.name == name) return &d;
    return nullptr;
}

AudioStatus SimAudio::devices(std::vector<AudioDeviceId>& devices) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto s = injected(SimAudioCall::DeviceList)) return s;
    devices.clear();
    for (const auto& d : devices_) devices.push_back(d.id);
    return kAudioOk;
}

AudioStatus SimAudio::streamCount(AudioDeviceId device, AudioScope scope, uint32_t& count) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto s = injected(SimAudioCall::StreamCount)) return s;
    auto* d = find(device);
    if (!d) return kAudioHardwareBadDeviceError;
    count = (scope == AudioScope::Input ? d->hasInput : d->hasOutput) ? 1 : 0;
    return kAudioOk;
}

AudioStatus SimAudio::deviceName(AudioDeviceId device, std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto s = injected(SimAudioCall::DeviceName)) return s;
    auto* d = find(device);
    if (!d) return kAudioHardwareBadDeviceError;
    name = d->name;
    return kAudioOk;
}

AudioStatus SimAudio::defaultOutputDevice(AudioDeviceId& device) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto s = injected(SimAudioCall::GetDefaultOutput)) return s;
    device = defaultOutput_;
    return kAudioOk;
}

AudioStatus SimAudio::setDefaultOutputDevice(AudioDeviceId device) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto s = injected(SimAudioCall::SetDefaultOutput)) return s;
    auto* d = find(device);
    if (!d || !d->hasOutput) return kAudioHardwareBadDeviceError;
    // Choosing the device that is already the default succeeds without a notice to the listeners.
    if (defaultOutput_ != device) {
        defaultOutput_ = device;
        noteDefaultOutputChange();
    }
    return kAudioOk;
}

// Called with mutex_ held. The condition variable serves both the notification thread and
// waitForNotifications, hence notify_all.
void SimAudio::noteDefaultOutputChange() {
    ++noticesPosted_;
    noticeChanged_.notify_all();
}

// Called with mutex_ held after a device has gone. If the default no longer exists, the first
// remaining device with an output takes over, or 0 if there is none. For example, with outputs 40
// and 41 and 41 as default, removing 41 makes 40 the default and posts one notice.
void SimAudio::keepDefaultOutputValid() {
    if (auto* d = find(defaultOutput_); d && d->hasOutput) return;
    const AudioDeviceId before = defaultOutput_;
    defaultOutput_ = 0;
    for (const auto& d : devices_) {
        if (d.hasOutput) {
            defaultOutput_ = d.id;
            break;
        }
    }
    if (defaultOutput_ != before) noteDefaultOutputChange();
}

AudioStatus SimAudio::addDefaultOutputListener(AudioListener listener, void* context) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto s = injected(SimAudioCall::AddListener)) return s;
    if (!listener) return kAudioParameterError;
    const auto entry = std::make_pair(listener, context);
    // Function and context together identify a listener. Adding the same pair twice keeps one
    // entry, so it is called once per notice and one removal is enough.
    if (std::find(listeners_.begin(), listeners_.end(), entry) == listeners_.end()) listeners_.push_back(entry);
    return kAudioOk;
}

AudioStatus SimAudio::removeDefaultOutputListener(AudioListener listener, void* context) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto s = injected(SimAudioCall::RemoveListener)) return s;
    const auto it = std::find(listeners_.begin(), listeners_.end(), std::make_pair(listener, context));
    if (it == listeners_.end()) return kAudioHardwareUnknownPropertyError;
    listeners_.erase(it);
    return kAudioOk;
}

void SimAudio::notificationLoop() {
    std::unique_lock<std::mutex> l(mutex_);
    while (true) {
        noticeChanged_.wait(l, [&] { return stopping_ || noticesDelivered_ < noticesPosted_; });
        if (stopping_) return;
        // The count is taken before the calls, so a change made during them isn't lost. If 3 are
        // posted and a fourth comes while the listeners run, 3 is stored as delivered, and 3 < 4
        // starts another round.
        const uint64_t upTo = noticesPosted_;
        // Changes in quick succession reach the listeners as one notice, as on the Mac.
        const auto listeners = listeners_;
        // Listeners run without the lock because they may call back into this object, for instance
        // to read the new default output. Working on a copy lets them add or remove entries
        // meanwhile, but a listener removed during a round can still be called in that round.
        l.unlock();
        for (const auto& [listener, context] : listeners) listener(context);
        l.lock();
        noticesDelivered_ = upTo;
        noticeChanged_.notify_all();
    }
}

bool SimAudio::waitForNotifications(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mutex_);
    // Waits only for notices posted before this call; later ones don't extend the wait. Called
    // from within a listener it can only time out, since a round counts as delivered after its
    // listeners have returned.
    const uint64_t target = noticesPosted_;
    return noticeChanged_.wait_for(l, timeout, [&] { return noticesDelivered_ >= target; });
}

AudioStatus SimAudio::streamFormat(AudioDeviceId device, AudioScope scope, AudioStreamFormat& format) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto s = injected(SimAudioCall::StreamFormat)) return s;
    auto* d = find(device);
    if (!d) return kAudioHardwareBadDeviceError;
    // A known device without a stream in this direction is an error here, whereas
    // streamConfiguration answers the same case with success and an empty layout.
    if (!(scope == AudioScope::Input ? d->hasInput : d->hasOutput)) return kAudioHardwareUnknownPropertyError;
    format = scope == AudioScope::Input ? d->inputFormat : d->outputFormat;
    return kAudioOk;
}

AudioStatus SimAudio::streamConfiguration(AudioDeviceId device, AudioScope scope,
                                          std::vector<AudioBufferLayout>& layout) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto s = injected(SimAudioCall::StreamConfiguration)) return s;
    auto* d = find(device);
    if (!d) return kAudioHardwareBadDeviceError;
    layout.clear();
    if (!(scope == AudioScope::Input ? d->hasInput : d->hasOutput)) return kAudioOk;
    const auto& f = scope == AudioScope::Input ? d->inputFormat : d->outputFormat;
    layout.push_back({f.channelsPerFrame, kFramesPerCycle * f.bytesPerFrame});
    return kAudioOk;
}

bool SimAudio::findHalOutputComponent() {
    std::lock_guard<std::mutex> g(mutex_);
    return injected(SimAudioCall::FindComponent) == kAudioOk;
}

AudioStatus SimAudio::newInputUnit(std::unique_ptr<AudioInputUnit>& unit) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto s = injected(SimAudioCall::NewInputUnit)) return s;
    // unit must come in empty: replacing a live unit would destroy it here, and its destructor
    // takes the mutex that is already held.
    unit = std::make_unique<SimInputUnit>(*this);
    ++liveInputUnits_;
    return kAudioOk;
}

AudioStatus SimAudio::newOutputUnit(std::unique_ptr<AudioOutputUnit>& unit) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto s = injected(SimAudioCall::NewOutputUnit)) return s;
    unit = std::make_unique<SimOutputUnit>(*this);
    ++liveOutputUnits_;
    return kAudioOk;
}

// Fills the first buffer with one tone per channel, computed from the absolute frame position so
// that successive calls join without a jump.
AudioStatus SimAudio::inputCycle(AudioDeviceId device, uint32_t frames, uint64_t position, AudioBufferList& buffers) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto s = injected(SimAudioCall::UnitRender)) return s;
    auto* d = find(device);
    if (!d || !d->hasInput) return kAudioHardwareBadDeviceError;
    const auto& f = d->inputFormat;
    // Multiplied in 64 bits so that a huge frame count can't wrap round and pass the size check
    // below.
    const uint64_t bytes = uint64_t{frames} * f.bytesPerFrame;
    if (buffers.buffers.empty() || bytes > buffers.buffers[0].data.size()) return kAudioParameterError;
    auto& out = buffers.buffers[0];
    const bool isFloat = (f.formatFlags & kAudioFormatFlagIsFloat) != 0;
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(position + i) / f.sampleRate;
        for (uint32_t c = 0; c < f.channelsPerFrame; ++c) {
            // The first channel carries the left tone and the second the right one; further
            // channels, and tones set to 0 Hz or less, are silent.
            const double hz = c == 0 ? leftHz_ : c == 1 ? rightHz_ : 0;
            const double v = hz > 0 ? amplitude_ * std::sin(2 * std::numbers::pi * hz * t) : 0;
            uint8_t* p = out.data.data() + size_t{i} * f.bytesPerFrame + size_t{c} * (f.bitsPerChannel / 8);
            if (isFloat) {
                const float s = static_cast<float>(v);
                std::memcpy(p, &s, 4);
            } else {
                // At 48000 Hz, frame 12 of a 1000 Hz tone is at 0.25 ms, the sine's peak:
                // amplitude 0.5 gives 0.5 * 32767 = 16383.5, rounded to 16384 and stored low byte
                // first as 00 40.
                const auto s = static_cast<int16_t>(std::lround(v * 32767));
                p[0] = static_cast<uint8_t>(s);
                p[1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
            }
        }
    }
    out.byteSize = static_cast<uint32_t>(bytes);
    // The samples are interleaved in the first buffer, so any others are marked as holding
    // nothing.
    for (size_t i = 1; i < buffers.buffers.size(); ++i) buffers.buffers[i].byteSize = 0;
    return kAudioOk;
}

void SimAudio::recordPlayed(AudioDeviceId device, const AudioBufferList& buffers) {
    std::lock_guard<std::mutex> g(mutex_);
    auto* d = find(device);
    // A unit keeps its device id when the device is removed; its cycles then go on, but their
    // samples are dropped here.
    if (!d || buffers.buffers.empty()) return;
    const auto& b = buffers.buffers[0];
    // The callback sets byteSize, so it is capped at the memory really there. The samples are read
    // as floats, the output format addDevice gives a device.
    const size_t count = std::min<size_t>(b.byteSize, b.data.size()) / sizeof(float);
    for (size_t i = 0; i < count; ++i) {
        float s;
        std::memcpy(&s, b.data.data() + i * sizeof(float), sizeof s);
        d->played.push_back(s);
    }
    // Only the newest samples are kept, counted over all channels: at 48000 Hz with two channels
    // that is 10 * 48000 * 2 = 960000 values.
    const size_t keep =
        kPlayedSeconds * static_cast<size_t>(d->outputFormat.sampleRate) * std::max<uint32_t>(1, d->outputFormat.channelsPerFrame);
    while (d->played.size() > keep) d->played.pop_front();
}

std::optional<std::vector<AudioDeviceInfo>> SimAudio::outputDevices() {
    std::lock_guard<std::mutex> g(mutex_);
    if (injected(SimAudioCall::DeviceList)) return std::nullopt;
    // When names are made to fail, the devices are still listed, only with empty names; a failing
    // device list gives no answer at all.
    const bool namesFail = injected(SimAudioCall::DeviceName) != kAudioOk;
    std::vector<AudioDeviceInfo> out;
    for (const auto& d : devices_) {
        if (!d.hasOutput) continue;
        AudioDeviceInfo info;
        info.id = d.id;
        if (!namesFail) info.name = d.name;
        out.push_back(info);
    }
    return out;
}

// --- control ---

std::optional<bool> SimAudio::configure(const std::string& key, const std::string& value) {
    // Asking for the state that already holds succeeds without a change, so a repeated "present"
    // adds no second device. The helpers called here lock mutex_ themselves, so it must not be
    // held.
    auto presence = [&](const char* name, bool input, bool output) -> bool {
        if (value != "present" && value != "absent") return false;
        const bool present = deviceId(name) != 0;
        if (value == "present" && !present) addDevice(name, input, output);
        if (value == "absent" && present) removeDevice(name);
        return true;
    };
    if (key == "loopback_audio") return presence(kLoopbackName, true, true);
    if (key == "airplay_audio_device") return presence(kAirPlayDeviceName, false, true);
    if (key == "builtin_output_name") {
        if (value.empty()) return false;
        std::lock_guard<std::mutex> g(mutex_);
        // The built-in output is the first device, whatever it is called now.
        if (devices_.empty() || devices_.front().hasInput) return false;
        devices_.front().name = value;
        return true;
    }
    if (key == "loopback_audio_format") {
        AudioStreamFormat f;
        return parseFormat(value, f) && setInputFormat(kLoopbackName, f);
    }
    return std::nullopt;
}

// Both formats are filled in whatever the directions; hasInput and hasOutput decide which of them
// can be used. The default output stays as it is, even if there is none.
AudioDeviceId SimAudio::addDevice(const std::string& name, bool hasInput, bool hasOutput) {
    std::lock_guard<std::mutex> g(mutex_);
    Device d;
    d.id = nextId_++;
    d.name = name;
    d.hasInput = hasInput;
    d.hasOutput = hasOutput;
    d.inputFormat = floatPcmFormat(kSampleRate, 2);
    d.outputFormat = floatPcmFormat(kSampleRate, 2);
    devices_.push_back(std::move(d));
    return devices_.back().id;
}

bool SimAudio::removeDevice(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.name == name; });
    if (it == devices_.end()) return false;
    devices_.erase(it);
    // Must follow the erase, as it looks for the default among the devices that are left.
    keepDefaultOutputValid();
    return true;
}

bool SimAudio::renameDevice(const std::string& name, const std::string& newName) {
    std::lock_guard<std::mutex> g(mutex_);
    auto* d = find(name);
    if (!d || newName.empty()) return false;
    d->name = newName;
    return true;
}

AudioDeviceId SimAudio::deviceId(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    auto* d = find(name);
    return d ? d->id : 0;
}

bool SimAudio::setInputFormat(const std::string& name, const AudioStreamFormat& format) {
    const bool isFloat = format.formatFlags & kAudioFormatFlagIsFloat;
    const uint32_t bits = isFloat ? 32 : 16;
    // Accepts just what inputCycle can write: packed, interleaved, little-endian 32-bit float or
    // 16-bit integer samples. Two int16 channels, for example, need 2 * 16 / 8 = 4 bytes per
    // frame. The rate must be positive because the tone's time is divided by it.
    if (format.formatId != kAudioFormatLinearPCM || (format.formatFlags & kAudioFormatFlagIsNonInterleaved) ||
        (format.formatFlags & kAudioFormatFlagIsBigEndian) || format.bitsPerChannel != bits ||
        format.channelsPerFrame == 0 || format.bytesPerFrame != format.channelsPerFrame * bits / 8 ||
        format.sampleRate <= 0)
        return false;
    std::lock_guard<std::mutex> g(mutex_);
    auto* d = find(name);
    if (!d || !d->hasInput) return false;
    d->inputFormat = format;
    return true;
}

bool SimAudio::setDefaultOutputByName(const std::string& name) {
    // deviceId locks mutex_ itself, so it is called before the lock below. The device is then
    // looked up again by id, as it may have gone in between; an unknown name gives 0 and ends in
    // false.
    const AudioDeviceId id = deviceId(name);
    std::lock_guard<std::mutex> g(mutex_);
    auto* d = find(id);
    if (!d || !d->hasOutput) return false;
    if (defaultOutput_ != id) {
        defaultOutput_ = id;
        noteDefaultOutputChange();
    }
    return true;
}

std::string SimAudio::defaultOutputName() {
    std::lock_guard<std::mutex> g(mutex_);
    auto* d = find(defaultOutput_);
    return d ? d->name : std::string();
}

// The lock is let go in the middle because addDevice takes it. The live and running counts are
// left alone, since existing units outlive a reset and still count themselves down.
void SimAudio::reset() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        devices_.clear();
        nextId_ = 40;
        failures_.clear();
        leftHz_ = 1000;
        rightHz_ = 440;
        amplitude_ = 0.5;
        listeners_.clear();
    }
    // The built-in output must be added first: the default is taken from the front of the list,
    // and configure renames the device found there.
    addDevice(kBuiltInOutputName, false, true);
    addDevice(kLoopbackName, true, true);
    std::lock_guard<std::mutex> g(mutex_);
    const AudioDeviceId before = defaultOutput_;
    defaultOutput_ = devices_.front().id;
    // Ids start again at 40, so a built-in output that was already the default keeps its id and
    // causes no notice. The first call, from the constructor, has no earlier default and posts
    // none either.
    if (before != 0 && before != defaultOutput_) noteDefaultOutputChange();
}

void SimAudio::failCall(SimAudioCall call, AudioStatus status) {
    std::lock_guard<std::mutex> g(mutex_);
    // Each call has at most one ordered failure: a new one replaces the old, and kAudioOk just
    // removes it. A failure stays in force for every later call until it is removed.
    std::erase_if(failures_, [&](const auto& f) { return f.first == call; });
    if (status != kAudioOk) failures_.emplace_back(call, status);
}

void SimAudio::clearFailures() {
    std::lock_guard<std::mutex> g(mutex_);
    failures_.clear();
}

// Running input units use the new values from their next render on. An amplitude of at most 1
// keeps the 16-bit samples in range.
void SimAudio::setSignal(double leftHz, double rightHz, double amplitude) {
    std::lock_guard<std::mutex> g(mutex_);
    leftHz_ = leftHz;
    rightHz_ = rightHz;
    amplitude_ = amplitude;
}

std::vector<float> SimAudio::played(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    auto* d = find(name);
    return d ? std::vector<float>(d->played.begin(), d->played.end()) : std::vector<float>();
}

void SimAudio::clearPlayed(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto* d = find(name)) d->played.clear();
}

int SimAudio::liveInputUnits() {
    std::lock_guard<std::mutex> g(mutex_);
    return liveInputUnits_;
}

int SimAudio::runningInputUnits() {
    std::lock_guard<std::mutex> g(mutex_);
    return runningInputUnits_;
}

int SimAudio::liveOutputUnits() {
    std::lock_guard<std::mutex> g(mutex_);
    return liveOutputUnits_;
}

int SimAudio::runningOutputUnits() {
    std::lock_guard<std::mutex> g(mutex_);
    return runningOutputUnits_;
}

size_t SimAudio::listenerCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return listeners_.size();
}

}  // namespace os::sim
