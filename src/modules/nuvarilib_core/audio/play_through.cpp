/*
 * Copies one audio device's input to another device's output through a byte ring shared by two
 * callbacks. Create builds the host in full or returns null, and nothing flows until Start. From
 * then on captured appends what the input unit delivers, render takes it out for the output unit,
 * and ringLock_ guards the ring between them. Stop halts both units and empties the ring, so a
 * later Start begins without old samples.
 */
#include "play_through.h"

#include <algorithm>
#include <cstring>

#include "os/machine.h"

namespace {

// Largest cycle buffer taken from a device's description.
constexpr uint32_t kMaxCycleBytes = 1 << 20;

std::string statusText(const char* step, os::AudioStatus status) {
    return std::string(step) + " failed, status " + std::to_string(status);
}

}  // namespace

std::unique_ptr<CAPlayThroughHost> CAPlayThroughHost::Create(os::AudioDeviceId input, os::AudioDeviceId output,
                                                             std::string& error) {
    auto& audio = os::machine().audio();
    std::unique_ptr<CAPlayThroughHost> host(new (std::nothrow) CAPlayThroughHost());
    if (!host) {
        error = "out of memory";
        return nullptr;
    }
    host->input_ = input;
    host->output_ = output;
    // Records the step that failed; the || chains below stop at the first failure, so error names
    // that one.
    const auto failed = [&](os::AudioStatus s, const char* step) {
        if (s != os::kAudioOk) error = statusText(step, s);
        return s != os::kAudioOk;
    };

    os::AudioStreamFormat inFormat, outFormat;
    if (failed(audio.streamFormat(input, os::AudioScope::Input, inFormat), "input format") ||
        failed(audio.streamFormat(output, os::AudioScope::Output, outFormat), "output format"))
        return nullptr;
    // Samples pass unchanged, so both ends must speak the same format.
    if (!(inFormat == outFormat) || inFormat.bytesPerFrame == 0 || inFormat.bytesPerFrame > 64) {
        error = "input and output formats differ";
        return nullptr;
    }
    // A frame size of zero was refused above because render takes the ring size modulo this value.
    host->bytesPerFrame_ = inFormat.bytesPerFrame;
    // The ring holds a whole number of frames: at 8 bytes per frame it is 4096 * 8 = 32768 bytes.
    host->ring_.set_capacity(kRingFrames * inFormat.bytesPerFrame);

    std::vector<os::AudioBufferLayout> layout;
    if (failed(audio.streamConfiguration(input, os::AudioScope::Input, layout), "input configuration")) return nullptr;
    if (layout.empty() ||
        std::any_of(layout.begin(), layout.end(), [](const auto& l) { return l.byteSize > kMaxCycleBytes; })) {
        error = "unusable input configuration";
        return nullptr;
    }
    host->inputBuffers_ = os::AudioBufferList::forLayout(layout);

    // The callbacks keep this raw pointer. It stays valid because the host is on the heap, owns
    // both units and destroys them first, also when a later step here returns null.
    CAPlayThroughHost* self = host.get();
    if (failed(audio.newInputUnit(host->inputUnit_), "input unit") ||
        failed(host->inputUnit_->setStreamFormat(inFormat), "input unit format") ||
        failed(host->inputUnit_->setCurrentDevice(input), "input unit device") ||
        failed(host->inputUnit_->setInputCallback([self](uint32_t frames) { return self->captured(frames); }),
               "input callback"))
        return nullptr;
    if (failed(audio.newOutputUnit(host->outputUnit_), "output unit") ||
        failed(host->outputUnit_->setStreamFormat(outFormat), "output unit format") ||
        failed(host->outputUnit_->setCurrentDevice(output), "output unit device") ||
        failed(host->outputUnit_->setRenderCallback(
                   [self](uint32_t frames, os::AudioBufferList& buffers) { return self->render(frames, buffers); }),
               "render callback"))
        return nullptr;
    return host;
}

CAPlayThroughHost::~CAPlayThroughHost() {
    // The units' threads must end before the ring and buffers they use.
    outputUnit_.reset();
    inputUnit_.reset();
}

os::AudioStatus CAPlayThroughHost::Start() {
    if (!inputUnit_ || !outputUnit_) return os::kAudioOk;
    if (auto s = inputUnit_->start()) return s;
    // Input is already running at this point, so it is stopped again if output cannot start; a
    // failed Start leaves neither side going.
    if (auto s = outputUnit_->start()) {
        inputUnit_->stop();
        return s;
    }
    return os::kAudioOk;
}

void CAPlayThroughHost::Stop() {
    if (outputUnit_) outputUnit_->stop();
    if (inputUnit_) inputUnit_->stop();
    // Cleared only after both units were told to stop, and under the lock that captured and render
    // take.
    std::lock_guard<std::mutex> g(ringLock_);
    ring_.clear();
}

os::AudioStatus CAPlayThroughHost::captured(uint32_t frames) {
    // The unit fills inputBuffers_ before the lock is taken, so render waits only for the copy
    // into the ring. Only the first buffer is passed on, which relies on Create having refused an
    // empty layout.
    if (auto s = inputUnit_->render(frames, inputBuffers_)) return s;
    const auto& b = inputBuffers_.buffers.front();
    const size_t bytes = std::min<size_t>(b.byteSize, b.data.size());
    std::lock_guard<std::mutex> g(ringLock_);
    // Inserting at the end of a full circular buffer overwrites from the front, which is how the
    // oldest samples are dropped.
    ring_.insert(ring_.end(), b.data.begin(), b.data.begin() + static_cast<std::ptrdiff_t>(bytes));
    return os::kAudioOk;
}

os::AudioStatus CAPlayThroughHost::render(uint32_t frames, os::AudioBufferList& buffers) {
    if (buffers.buffers.empty()) return os::kAudioParameterError;
    auto& out = buffers.buffers.front();
    // With 512 frames of 8 bytes, wanted is 4096. If the ring holds 1003 bytes, available is 1000,
    // so 1000 bytes are copied, 3 stay for the next cycle and the other 3096 are filled with
    // zeros.
    const size_t wanted = std::min<size_t>(size_t{frames} * bytesPerFrame_, out.data.size());
    std::lock_guard<std::mutex> g(ringLock_);
    // Whole frames only, so the channels never slip.
    const size_t available = ring_.size() - ring_.size() % bytesPerFrame_;
    const size_t n = std::min(wanted, available);
    std::copy(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(n), out.data.begin());
    ring_.erase_begin(n);
    std::fill(out.data.begin() + static_cast<std::ptrdiff_t>(n), out.data.begin() + static_cast<std::ptrdiff_t>(wanted), 0);
    out.byteSize = static_cast<uint32_t>(wanted);
    return os::kAudioOk;
}
