// What the simulated device does with the Mac's media: screen frames decoded
// and paced through a display queue, sound decoded and measured, cursor
// packets checked, each against the protocol; and the files written at the end.
#include <cmath>
#include <cstdio>

#include "os/sim/sim_display_picture.h"
#include "png_io.h"
#include "sim_device.h"

namespace devicesim {

namespace {

// A DATA/SOUND packet is built in a buffer of 16 395 bytes and always holds
// four MP3 frames.
constexpr uint32_t kSoundPayloadMax = 16385;
constexpr size_t kMp3FramesPerPacket = 4;
// Bounds waiting_: while frames come faster than one per displayMs, the queue would otherwise grow
// for the whole run.
constexpr size_t kMaxWaitingFrames = 10000;

// The steady clock counts from an arbitrary start, so these values can be subtracted from each
// other but do not give a time of day.
int64_t micros(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Rounds to the given number of decimals: fixed(29.966, 2) gives "29.97". A text too long for buf
// is cut short by snprintf, never written past its end.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string channelName(size_t channel, size_t channels) {
    if (channels == 2) return channel == 0 ? "left" : "right";
    return std::to_string(channel);
}

}  // namespace

// --- screen ---------------------------------------------------------------------------

void SimDevice::onScreen(MirvelPacket& packet) {
    const uint16_t minor = packet.header.MinorType;
    // Counted before any check, so n starts at 1 and a rejected frame still has a number for its
    // message. The one path that ignores a frame takes the count back.
    const uint64_t n = ++videoStats_.frames;
    // Checked both ways: with the flag set a plain frame is wrong, and without it an extended one
    // is. Until the Mac has been told a client_extra, either kind passes.
    if (describedExtra_) {
        const bool ex = (*describedExtra_ & kClientExtraScreenEx) != 0;
        if (ex != (minor == MIRVEL_DATA_SCREEN_EX))
            return violation(describe(packet) + " to a device whose client_extra is " +
                             std::to_string(*describedExtra_));
    }
    // A view into the packet, not a copy. For an extended frame it is narrowed below to what
    // follows the header, so later sizes leave the header out.
    std::span<const uint8_t> frame = packet.bytes();
    std::optional<ScreenExInfo> ex;
    if (minor == MIRVEL_DATA_SCREEN_EX) {
        ScreenExInfo info;
        if (!decodeRecord(frame, info)) return violation(describe(packet) + " is shorter than its 28-byte header");
        // The subtraction cannot wrap, since a payload too short for the header was turned away
        // just above. With the 28-byte header, a payload of 1028 bytes must announce 1000.
        if (info.frameLength != frame.size() - ScreenExInfo::kSize)
            return violation(describe(packet) + " says its frame has " + std::to_string(info.frameLength) + " bytes");
        for (uint8_t b : info.reserved)
            if (b != 0) return violation(describe(packet) + " has reserved bytes that are not zero");
        ex = info;
        frame = frame.subspan(ScreenExInfo::kSize);
    }
    if (frame.empty()) return violation("screen frame " + std::to_string(n) + " is empty");

    // Three outcomes: no value when the data holds no picture at all, otherwise whether it is a
    // key frame. Only the first is wrong for every frame.
    const std::optional<bool> key = isKeyFrame(frame);
    if (!key) return violation("screen frame " + std::to_string(n) + " holds no picture");
    if (n == 1 && !*key) {
        // The Mac codes on while a device is away from its display page and
        // sends it nothing: one that left it before its first frame came picks
        // the stream up at the next key frame.
        if (!leftDisplayPageEarly_) return violation("the first screen frame is not a key frame");
        // With the count back at 0 the next frame is number 1 again and meets the same test, so
        // frames are passed over until a key frame comes. Nothing else has been counted yet, and
        // the decoder has not seen the frame.
        --videoStats_.frames;
        return;
    }
    // A frame may decode without yielding a picture yet, so pictures can stay 0 on success. The
    // size comparison and the size in the frame line are then left out, as the decoder's size
    // would not be this frame's.
    int pictures = 0;
    std::string why;
    if (!video_.decode(frame, pictures, why))
        return violation("screen frame " + std::to_string(n) + " does not decode: " + why);
    if (ex && pictures > 0 &&
        (static_cast<uint32_t>(video_.width()) != ex->width || static_cast<uint32_t>(video_.height()) != ex->height))
        return violation("screen frame " + std::to_string(n) + " is " + std::to_string(ex->width) + "x" +
                         std::to_string(ex->height) + " by its header but decodes to " +
                         std::to_string(video_.width()) + "x" + std::to_string(video_.height()));

    // The figures below take in only frames that passed every check, while frames itself also
    // counts one that failed.
    auto& v = videoStats_;
    v.pictures += static_cast<uint64_t>(pictures);
    v.keyFrames += *key ? 1 : 0;
    v.bytes += frame.size();
    // Number 1 is the first frame kept, not the first received, because passed-over frames gave
    // their number back. The rate in finishMedia is measured from this moment.
    if (n == 1) v.firstBytes = frame.size(), v.firstAt = readAt_;
    v.lastBytes = frame.size();
    v.lastAt = readAt_;

    // The arrival time is all the display queue needs; the picture itself is not kept here.
    // Packets cut from one read share the same readAt_.
    waiting_.push_back(readAt_);
    // A device whose queue is full drops its oldest frame; the count stays what a device can hold.
    if (waiting_.size() > kMaxWaitingFrames) waiting_.pop_front();
    // Measured at the arrival time rather than the present, so the time spent decoding does not
    // make the queue look shorter.
    const int depth = queueDepth(readAt_);
    if (options_.frameLines) {
        std::string text = "frame n=" + std::to_string(n) + " bytes=" + std::to_string(frame.size()) +
                           " key=" + std::to_string(*key ? 1 : 0);
        if (pictures > 0) {
            text += " size=" + std::to_string(video_.width()) + "x" + std::to_string(video_.height());
            // A line per frame must not cost a whole picture's conversion: the counter sits at the top.
            const int rows = os::sim::frameCounterRows(video_.width(), video_.height());
            // Only the first rows are converted, yet the reader below is given the full picture
            // size. The row count must therefore come from that same size, or the reader could run
            // past the end of top.
            const std::vector<uint8_t> top = video_.bgraRows(rows);
            if (auto counter = os::sim::readFrameCounter(top.data(), video_.width() * 4, video_.width(), video_.height())) {
                text += " counter=" + std::to_string(*counter);
                // The counter tells the check which picture to compare with, so a frame whose
                // counter cannot be read gets no worst value.
                if (pictureCheck_)
                    if (const auto worst = pictureCheck_->worstBlock(video_.planes(), *counter))
                        text += " worst=" + std::to_string(*worst);
            }
        }
        line(text + " queue=" + std::to_string(depth) + " at=" + std::to_string(micros(readAt_)));
    }
    // With queueReport 5, reports follow frames 5, 10, 15 and so on. Testing for more than 0 first
    // turns reports off at 0 and keeps the remainder from dividing by zero.
    if (options_.queueReport > 0 && n % static_cast<uint64_t>(options_.queueReport) == 0) reportQueue();
}

// Works out the display on demand instead of running a timer: each call removes the frames whose
// showing has begun by now and returns how many still wait. It changes waiting_ and
// presenterFree_, so it is not a plain query.
int SimDevice::queueDepth(Clock::time_point now) {
    // The device shows one frame per displayMs; a frame leaves the queue when its showing begins.
    const auto period = std::chrono::milliseconds(options_.displayMs);
    while (!waiting_.empty()) {
        // A frame begins when it has arrived and the one before has had its period. With displayMs
        // 16 and arrivals at 0, 5 and 10 ms, the showings begin at 0, 16 and 32: at 10 ms two
        // frames wait, at 20 ms one.
        const auto begins = std::max(presenterFree_, waiting_.front());
        if (begins > now) break;
        waiting_.pop_front();
        // Counted from the beginning of the showing, not from now, so the result is the same
        // however seldom this is called.
        presenterFree_ = begins + period;
    }
    return static_cast<int>(waiting_.size());
}

void SimDevice::reportQueue() {
    Connection* control = connections_[CLIENT_SOCKET_CONTROL].get();
    // Reports travel only on the control connection; without an open one the report is dropped
    // silently and lastQueueReported_ stays as it was.
    if (!control || !control->open) return;
    // Uses the present time, unlike the depth in the frame line, so the two can differ for the
    // same frame.
    const int depth = queueDepth(Clock::now());
    // Every report goes out; only a changed count is worth a line.
    const bool changed = depth != lastQueueReported_;
    lastQueueReported_ = depth;
    sendPacket(*control,
               packetBytes(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_CLIENT_QUEUE_CNT,
                           encodeRecord(QueueCountInfo{depth})),
               changed || options_.verbose, " queue=" + std::to_string(depth));
}

// --- sound ----------------------------------------------------------------------------

void SimDevice::onSound(MirvelPacket& packet) {
    const uint64_t n = ++soundPackets_;
    if (packet.size() > kSoundPayloadMax)
        return violation("sound packet " + std::to_string(n) + " carries " + std::to_string(packet.size()) +
                         " bytes, more than 16385");
    // Views into the packet, so they must not outlive it.
    std::vector<std::span<const uint8_t>> frames;
    std::string why;
    if (!splitMp3Frames(packet.bytes(), frames, why))
        return violation("sound packet " + std::to_string(n) + ": " + why);
    if (frames.size() != kMp3FramesPerPacket)
        return violation("sound packet " + std::to_string(n) + " holds " + std::to_string(frames.size()) +
                         " MP3 frames, not 4");
    for (const auto& f : frames) {
        // The header is read again for its sample count and rate; the result is not tested because
        // the frame came out of the split above.
        Mp3Frame header;
        readMp3Header(f, header);
        if (!sound_.decode(f, why)) return violation("sound packet " + std::to_string(n) + " does not decode: " + why);
        // Playing time follows from the samples: 1152 at 44100 Hz add about 26.1 ms, so four such
        // frames add about 104.5 ms. awaitData and checkTone take this sum as their measure of
        // progress.
        soundMs_ += 1000.0 * header.samples / header.sampleRate;
        ++mp3Frames_;
    }
    // Reached only when all four frames decoded, whereas soundMs_ and mp3Frames_ grow frame by
    // frame.
    soundBytes_ += packet.size();
}

// --- cursor ---------------------------------------------------------------------------

void SimDevice::onCursor(MirvelPacket& packet) {
    const uint64_t n = ++cursors_;
    const std::span<const uint8_t> payload = packet.bytes();
    __CURSOR_INPUT_EX c;
    // The picture lies between the fixed fields and the trailer, so both parts are needed even
    // when there is no picture.
    const size_t fixedPart = __CURSOR_INPUT_EX::kSize + __CURSOR_INPUT_EX::kTrailerSize;
    // The size is tested before anything else so that the subtraction below cannot wrap. With a
    // fixed part of 18 bytes, a payload of 118 must announce a picture of 100.
    if (payload.size() < fixedPart || !decodeRecord(payload, c))
        return violation("cursor packet " + std::to_string(n) + " of " + std::to_string(payload.size()) +
                         " bytes, fewer than 18");
    if (c.imageLength != payload.size() - fixedPart)
        return violation("cursor packet " + std::to_string(n) + " of " + std::to_string(payload.size()) +
                         " bytes says its picture has " + std::to_string(c.imageLength));
    if (payload.back() != 0) return violation("cursor packet " + std::to_string(n) + " does not end in a 0 byte");
    if (c.bCursorFound > 1)
        return violation("cursor packet " + std::to_string(n) + " has bCursorFound " + std::to_string(c.bCursorFound));
    std::string text = "cursor n=" + std::to_string(n) + " found=" + std::to_string(c.bCursorFound) +
                       " x=" + std::to_string(c.x) + " y=" + std::to_string(c.y) +
                       " type=" + std::to_string(c.cursorType) + " png=" + std::to_string(c.imageLength);
    if (c.imageLength > 0) {
        const auto png = payload.subspan(__CURSOR_INPUT_EX::kSize, c.imageLength);
        PngPicture picture;
        std::string why;
        if (!inspectPng(png, picture, why)) {
            // The line is written before the violation, so the log shows the packet's fields even
            // when its picture is bad.
            line(text);
            return violation("cursor packet " + std::to_string(n) + ": " + why);
        }
        text += " picture=" + std::to_string(picture.width) + "x" + std::to_string(picture.height);
        // A copy, because png only points into the packet. A packet without a picture leaves the
        // former one in place, and finishMedia writes whichever came last.
        lastCursorPng_.assign(png.begin(), png.end());
    }
    // Set only after every check, so awaitCursorAt never matches a packet that broke the protocol.
    lastCursor_ = {c.x, c.y, c.bCursorFound};
    line(text);
}

bool SimDevice::awaitCursorAt(const Step& step) {
    // Looks at the latest packet only, which may have come before this step began. While no packet
    // has come there is no position to match.
    const auto there = [&] { return lastCursor_ == step.cursorAt; };
    // The result is not used: the wait also ends on a violation or an interruption, so those are
    // asked first and the condition is then tested again.
    pumpUntil(there, options_.timeoutMs);
    if (violated_ || interrupted_) return false;
    if (there()) return true;
    if (!lastCursor_) return fail(step, "no cursor packet within " + std::to_string(options_.timeoutMs) + " ms");
    const auto& [x, y, found] = *lastCursor_;
    return fail(step, "the latest cursor packet has x=" + std::to_string(x) + " y=" + std::to_string(y) +
                          " found=" + std::to_string(found));
}

// --- waiting for media ------------------------------------------------------------------

bool SimDevice::pumpWhileProgressing(const std::function<bool()>& done, const std::function<double()>& progress) {
    // The time limit starts afresh whenever progress() changes, so a long wait passes as long as
    // something keeps coming. With a limit of 5000 ms, one frame every 4 seconds is enough.
    while (!done()) {
        const double before = progress();
        pumpUntil([&] { return done() || progress() != before; }, options_.timeoutMs);
        if (violated_ || interrupted_) return false;
        // False means here that a whole limit passed without change. A violation or interruption
        // also returns false, so callers must test those flags before they report a stall.
        if (!done() && progress() == before) return false;
    }
    return true;
}

bool SimDevice::awaitData(const Step& step) {
    const char* what = step.kind == StepKind::Frames    ? "screen frames"
                       : step.kind == StepKind::Cursors ? "cursor packets"
                                                        : "ms of sound";
    // Each kind has its own mark, the count at the end of the last step that waited for it. What
    // came during other steps in between thus counts towards the next one.
    double* mark = step.kind == StepKind::Frames    ? &framesMark_
                   : step.kind == StepKind::Cursors ? &cursorsMark_
                                                    : &soundMark_;
    const std::function<double()> count = [this, &step] {
        return step.kind == StepKind::Frames    ? static_cast<double>(videoStats_.frames)
               : step.kind == StepKind::Cursors ? static_cast<double>(cursors_)
                                                : soundMs_;
    };
    // For an expected silence the count is compared with its value now, not with the mark, so data
    // that came before this step does not fail it.
    if (step.expect.kind == ExpectKind::None) {
        const double before = count();
        // Ends early at the first arrival; a step that succeeds takes the full quietMs.
        pumpUntil([&] { return count() != before; }, options_.quietMs);
        *mark = count();
        if (violated_ || interrupted_) return false;
        if (count() == before) return true;
        return fail(step, "expected no " + std::string(what) + " within " + std::to_string(options_.quietMs) + " ms");
    }
    // With a mark of 30 and 60 asked for, the target is 90. If 100 have already come the step
    // passes at once and the mark moves to 100, so the surplus is not credited to the next step.
    const double target = *mark + static_cast<double>(step.number);
    const bool reached = pumpWhileProgressing([&] { return count() >= target; }, count);
    // Must be taken before the mark moves, or it would come out as 0.
    const double got = count() - *mark;
    *mark = count();
    if (violated_ || interrupted_) return false;
    if (reached) return true;
    return fail(step, "got " + fixed(got, 0) + " of " + std::to_string(step.number) + " " + what + ", then none for " +
                          std::to_string(options_.timeoutMs) + " ms");
}

bool SimDevice::checkTone(const Step& step) {
    // Waits for enough sound to analyse and gives up only when soundMs_ stands still for the time
    // limit.
    const bool ready = pumpWhileProgressing([this] { return sound_.toneReady(); }, [this] { return soundMs_; });
    if (violated_ || interrupted_) return false;
    if (!ready) return fail(step, "too little sound to tell a tone (" + fixed(soundMs_, 0) + " ms decoded)");
    const std::vector<Tone> tones = sound_.tones();
    // Every channel is printed before any is judged, so a failed step still shows all that was
    // measured.
    for (size_t c = 0; c < tones.size(); ++c)
        line("tone channel=" + channelName(c, tones.size()) + " freq=" + fixed(tones[c].frequency, 1) +
             " share=" + fixed(tones[c].share, 2));
    // The sound may have more channels than the step names; the extra ones are printed but not
    // compared.
    if (tones.size() < step.tones.size())
        return fail(step, "the sound has " + std::to_string(tones.size()) + " channels");
    for (size_t c = 0; c < step.tones.size(); ++c) {
        // The allowed difference is one percent, but at least 2 Hz: 440 Hz accepts 435.6 to 444.4,
        // and 100 Hz accepts 98 to 102.
        const double want = step.tones[c];
        // A tone, not noise: most of the channel's power is at its frequency.
        if (std::abs(tones[c].frequency - want) > std::max(2.0, want / 100) || tones[c].share < 0.5)
            return fail(step, "channel " + channelName(c, tones.size()) + " carries " + fixed(tones[c].frequency, 1) +
                                  " Hz (share " + fixed(tones[c].share, 2) + "), expected " + fixed(want, 0) + " Hz");
    }
    return true;
}

// --- output ---------------------------------------------------------------------------

bool SimDevice::openOutputs() {
    std::string why;
    if (sound_.openOutputs(options_.soundWav, options_.soundRaw, why)) return true;
    line("FAIL sound output " + why);
    // Set outright, whereas the output failures further down give way to a status already set.
    exitCode_ = EXIT_OUTPUT_FAILURE;
    return false;
}

void SimDevice::writeOutput(const char* what, const std::string& path, std::span<const uint8_t> bytes) {
    std::string why;
    if (writeFile(path, bytes, why)) {
        line(std::string("wrote ") + what + " " + path + " bytes=" + std::to_string(bytes.size()));
        return;
    }
    line(std::string("FAIL ") + what + " " + path + ": " + why);
    // The first failure decides the exit status, so a protocol mismatch is not hidden by a file
    // that could not be written. The remaining outputs are still tried.
    if (exitCode_ == EXIT_AS_EXPECTED) exitCode_ = EXIT_OUTPUT_FAILURE;
}

void SimDevice::finishMedia() {
    const auto& v = videoStats_;
    if (v.frames > 0) {
        // Arrival times, so the rate below is that of the stream and not of decoding or display.
        const double span = std::chrono::duration<double>(v.lastAt - v.firstAt).count();
        std::string text = "video frames=" + std::to_string(v.frames) + " pictures=" + std::to_string(v.pictures) +
                           " keyframes=" + std::to_string(v.keyFrames) + " bytes=" + std::to_string(v.bytes) +
                           " first-bytes=" + std::to_string(v.firstBytes) +
                           " last-bytes=" + std::to_string(v.lastBytes);
        if (video_.hasPicture())
            text += " size=" + std::to_string(video_.width()) + "x" + std::to_string(video_.height());
        // The rate counts the gaps between frames: 61 frames over 2 seconds give 60 / 2 = 30.00. A
        // single frame, or frames that all came in one read, have no span and give 0.
        text += " first-at=" + std::to_string(micros(v.firstAt)) + " last-at=" + std::to_string(micros(v.lastAt)) +
                " fps=" + fixed(v.frames > 1 && span > 0 ? (v.frames - 1) / span : 0, 2);
        if (video_.hasPicture()) {
            // The whole picture is converted here, which happens once at the end and not for each
            // frame.
            const std::vector<uint8_t> bgra = video_.bgra();
            if (auto counter =
                    os::sim::readFrameCounter(bgra.data(), video_.width() * 4, video_.width(), video_.height()))
                text += " counter=" + std::to_string(*counter);
        }
        line(text);
    }
    if (soundPackets_ > 0) {
        line("audio packets=" + std::to_string(soundPackets_) + " frames=" + std::to_string(mp3Frames_) +
             " bytes=" + std::to_string(soundBytes_) + " ms=" + fixed(soundMs_, 0) +
             " rate=" + std::to_string(sound_.sampleRate()) + " channels=" + std::to_string(sound_.channels()));
        if (sound_.toneReady()) {
            const std::vector<Tone> tones = sound_.tones();
            for (size_t c = 0; c < tones.size(); ++c)
                line("tone channel=" + channelName(c, tones.size()) + " freq=" + fixed(tones[c].frequency, 1) +
                     " share=" + fixed(tones[c].share, 2));
        }
    }

    // Pointers to the options, not copies: the loop tells the formats apart by comparing
    // addresses, so two options with the same path text are still told apart.
    const std::pair<const char*, const std::string*> pictures[] = {
        {"frame-png", &options_.framePng}, {"frame-rgb", &options_.frameRgb}, {"frame-yuv", &options_.frameYuv}};
    for (const auto& [what, path] : pictures) {
        // An empty path means the file was not asked for, which is no failure.
        if (path->empty()) continue;
        if (!video_.hasPicture()) {
            line(std::string("FAIL ") + what + " " + *path + ": no screen picture was decoded");
            if (exitCode_ == EXIT_AS_EXPECTED) exitCode_ = EXIT_OUTPUT_FAILURE;
            continue;
        }
        std::vector<uint8_t> bytes;
        if (path == &options_.frameYuv) {
            bytes = video_.i420();
        } else {
            // The PNG is made from the same RGB bytes as the raw file, three per pixel, and
            // replaces them before writing.
            bytes = video_.rgb();
            if (path == &options_.framePng) {
                std::vector<uint8_t> png;
                if (!encodePng(bytes.data(), static_cast<uint32_t>(video_.width()),
                               static_cast<uint32_t>(video_.height()), 3, png)) {
                    line(std::string("FAIL ") + what + " " + *path + ": the picture does not encode");
                    if (exitCode_ == EXIT_AS_EXPECTED) exitCode_ = EXIT_OUTPUT_FAILURE;
                    continue;
                }
                bytes = std::move(png);
            }
        }
        writeOutput(what, *path, bytes);
    }
    if (!options_.cursorPng.empty()) {
        if (lastCursorPng_.empty()) {
            line("FAIL cursor-png " + options_.cursorPng + ": no cursor picture came");
            if (exitCode_ == EXIT_AS_EXPECTED) exitCode_ = EXIT_OUTPUT_FAILURE;
        } else {
            writeOutput("cursor-png", options_.cursorPng, lastCursorPng_);
        }
    }
    std::string why;
    // Closing can still fail, so the files are reported as written only after it succeeds.
    if (!sound_.closeOutputs(why)) {
        line("FAIL sound output: " + why);
        if (exitCode_ == EXIT_AS_EXPECTED) exitCode_ = EXIT_OUTPUT_FAILURE;
    } else {
        if (!options_.soundWav.empty()) line("wrote sound-wav " + options_.soundWav);
        if (!options_.soundRaw.empty()) line("wrote sound-raw " + options_.soundRaw);
    }
}

}  // namespace devicesim
